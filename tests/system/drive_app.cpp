/*
 * Builds the drive command with a fresh expiry time on each call and republishes it from a
 * background thread until stopped.
 */
#include "system/drive_app.h"

#include <chrono>

#include "support/broker.h"
#include "system/harness.h"

namespace testsupport {

std::string forward_drive_command()
{
    return R"({"head":{"message_type":3},"body":{"token":"app-token","token_time":")" +
           std::to_string(unix_now() + 3600) + R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})";
}

// The thread holds `app` by reference, so the client must outlive the loop.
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
    // Lets the destructor call stop() again after an explicit one.
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace testsupport
