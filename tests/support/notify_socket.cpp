/*
 * Receives datagrams on a Unix socket so that a test can look at them one by one. next does the
 * receiving, and wait, collect and drain are loops around it, so a message that one of them passes
 * over is used up and no later call sees it.
 */
#include "support/notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace testsupport {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

NotifySocket::NotifySocket(bool abstract)
{
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
        // The pid keeps names apart between test processes, the counter between sockets within
        // one.
        static int counter = 0;
        name_ = "@car-master-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        std::memcpy(address.sun_path + 1, name_.c_str() + 1, name_.size() - 1);
        // In an abstract address each counted byte belongs to the name, so the length stops right
        // after it. The first byte of sun_path stays zero and takes the place of the "@".
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
        char dir[] = "/tmp/car-notify-XXXXXX";
        dir_ = mkdtemp(dir);
        name_ = dir_ + "/notify";
        std::strcpy(address.sun_path, name_.c_str());
        len = sizeof address;
    }
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), len) != 0) {
        ADD_FAILURE() << "cannot bind " << name_ << ": " << std::strerror(errno);
    }
}

NotifySocket::~NotifySocket()
{
    close(fd_);
    // An abstract socket leaves nothing on disk. Otherwise the socket file goes first, since rmdir
    // takes only an empty folder.
    if (!dir_.empty()) {
        unlink(name_.c_str());
        rmdir(dir_.c_str());
    }
}

std::string NotifySocket::next(milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return "";
    }
    // A datagram longer than 512 bytes is cut to this size and its rest is lost.
    char buffer[512];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string NotifySocket::wait(const std::string &prefix, milliseconds timeout)
{
    auto end = clock_type::now() + timeout;
    while (clock_type::now() < end) {
        auto left = std::chrono::duration_cast<milliseconds>(end - clock_type::now());
        // The time left can round down to 0 ms just before the deadline; the minimum of 1 ms keeps
        // the loop from spinning.
        std::string message = next(std::max(left, milliseconds(1)));
        if (!message.empty() && message.rfind(prefix, 0) == 0) {
            return message;
        }
    }
    return "";
}

std::vector<clock_type::time_point> NotifySocket::collect(milliseconds window, const std::string &text)
{
    std::vector<clock_type::time_point> times;
    auto end = clock_type::now() + window;
    while (clock_type::now() < end) {
        auto left = std::chrono::duration_cast<milliseconds>(end - clock_type::now());
        if (next(std::max(left, milliseconds(1))) == text) {
            times.push_back(clock_type::now());
        }
    }
    return times;
}

void NotifySocket::drain()
{
    // A timeout of zero takes only what is already queued and does not wait for more.
    while (!next(milliseconds(0)).empty()) {
    }
}

}  // namespace testsupport
