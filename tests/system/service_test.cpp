// The controller under a service manager: the test's datagram socket stands in
// for systemd's NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/broker.h"
#include "system/harness.h"

namespace {

using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class NotifySocket {
public:
    NotifySocket()
    {
        char dir[] = "/tmp/car-service-XXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~NotifySocket()
    {
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

    // Waits for a message that starts with `prefix`; "" at the deadline.
    std::string wait(const std::string &prefix, std::chrono::milliseconds timeout)
    {
        auto end = clock_type::now() + timeout;
        while (clock_type::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max(left, 1ms).count())) != 1) {
                continue;
            }
            char buffer[512];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            std::string message = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
            if (message.rfind(prefix, 0) == 0) {
                return message;
            }
        }
        return "";
    }

private:
    int fd_ = -1;
    std::string dir_;
    std::string path_;
};

std::string drive_forward()
{
    return R"({"head":{"message_type":3},"body":{"token":"app-token","token_time":")" +
           std::to_string(testsupport::unix_now() + 3600) +
           R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})";
}

TEST(ServiceTest, ReadyOnceSubscribedSoTheFirstCommandIsObeyedThenPingsAtHalfTheWatchdogPeriod)
{
    Broker broker;
    MqttClient app(broker.port());
    NotifySocket manager;
    Options o;  // model 0101
    o.use_broker(broker.port());
    o.env["NOTIFY_SOCKET"] = manager.path();
    o.env["WATCHDOG_USEC"] = "1000000";
    Vehicle v(o);
    v.start();

    std::string ready = manager.wait("READY=1", 60s);
    ASSERT_FALSE(ready.empty()) << "never ready";
    EXPECT_FALSE(v.wait_log("Connected to broker", 1s).empty()) << "ready before the session was up";

    // Ready means subscribed: one command, sent once, moves the car.
    app.publish("app2dev/LC0101A0000001", drive_forward());
    EXPECT_FALSE(v.wait_trace("pwmWrite 21 68", 10s).empty()) << "the first command after READY was lost";

    // Pings every 0.5 s: counted over 4 s, bounds generous for a loaded machine.
    ASSERT_FALSE(manager.wait("WATCHDOG=1", 5s).empty());
    int pings = 0;
    auto end = clock_type::now() + 4s;
    while (clock_type::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
        pings += !manager.wait("WATCHDOG=1", std::max(left, 1ms)).empty();
    }
    EXPECT_GE(pings, 4);
    EXPECT_LE(pings, 9);
}

}  // namespace
