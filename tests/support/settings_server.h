// A tiny HTTP settings service for whole-process tests: listens on a loopback
// port chosen by the kernel and answers every request with the same JSON body.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class SettingsServer {
public:
    // body: the JSON text of every answer, e.g.
    // {"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true}}
    explicit SettingsServer(std::string body);
    ~SettingsServer();
    SettingsServer(const SettingsServer &) = delete;
    SettingsServer &operator=(const SettingsServer &) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", the value for CAR_SETTINGS_SERVER.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Requests answered so far.
    int requests() const { return requests_; }

private:
    void run();
    void answer(int connection);

    std::string body_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace testsupport
