// The service manager's end of NOTIFY_SOCKET for a test: a bound datagram
// socket, by path (in a fresh folder) or by abstract name, that the test reads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class NotifySocket {
public:
    explicit NotifySocket(bool abstract = false);
    ~NotifySocket();
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    // The value for NOTIFY_SOCKET: a path, or "@name" for an abstract socket.
    const std::string &name() const { return name_; }

    // The next message, or "" when none comes within the timeout.
    std::string next(std::chrono::milliseconds timeout);
    // The first message that starts with `prefix`, others skipped; "" at the deadline.
    std::string wait(const std::string &prefix, std::chrono::milliseconds timeout);
    // Arrival times of the messages equal to `text` within the window.
    std::vector<std::chrono::steady_clock::time_point> collect(std::chrono::milliseconds window,
                                                               const std::string &text);
    void drain();

private:
    int fd_ = -1;
    std::string dir_;
    std::string name_;
};

}  // namespace testsupport
