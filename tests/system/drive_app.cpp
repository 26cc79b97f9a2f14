#include "system/drive_app.h"

#include <chrono>

#include "support/broker.h"
#include "system/harness.h"

namespace testsupport {

namespace {

std::size_t forward_calls(const harness::Vehicle &v)
{
    std::size_t n = 0;
    for (const std::string &line : v.trace_lines()) {
        n += harness::trace_call(line) == k_forward_call_0101 ? 1 : 0;
    }
    return n;
}

}  // namespace

std::chrono::milliseconds obey_time(const harness::Vehicle &v, int port, const std::string &device_id,
                                    std::chrono::milliseconds within)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::size_t before = forward_calls(v);
    MqttClient app(port);
    while (Clock::now() - start < within) {
        app.publish("app2dev/" + device_id, forward_drive_command());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (forward_calls(v) > before) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        }
    }
    return std::chrono::milliseconds(-1);
}

std::string forward_drive_command()
{
    return R"({"head":{"message_type":3},"body":{"token":"app-token","token_time":")" +
           std::to_string(unix_now() + 3600) + R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})";
}

DriveLoop::DriveLoop(MqttClient &app, std::string topic)
    : thread_([this, &app, topic = std::move(topic)] {
          while (driving_) {
              app.publish(topic, forward_drive_command());
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
      })
{
}

void DriveLoop::stop()
{
    driving_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace testsupport
