// The app's side of a drive: forward commands with a valid token, published
// every 50 ms on a thread of their own until the object goes away, so the
// vehicle keeps driving (the idle stop never comes) while a test acts on it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace harness {
class Vehicle;
}

namespace testsupport {

class MqttClient;

// Drive command: forward (mode 1) at val 100, with a token valid for an hour.
std::string forward_drive_command();

class DriveLoop {
public:
    DriveLoop(MqttClient &app, std::string topic);
    ~DriveLoop() { stop(); }
    DriveLoop(const DriveLoop &) = delete;
    DriveLoop &operator=(const DriveLoop &) = delete;
    void stop();

private:
    std::atomic<bool> driving_{true};
    std::thread thread_;
};

}  // namespace testsupport
