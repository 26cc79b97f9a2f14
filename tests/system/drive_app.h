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

// What that command puts on the board of a model 0101.
inline constexpr const char *k_forward_call_0101 = "pwmWrite 21 68";

// Publishes the forward command on app2dev/<device_id> through a broker on the
// port every 300 ms until the board of the vehicle (a 0101) shows a new forward
// output: the time it took, or a negative duration when `within` passed.
std::chrono::milliseconds obey_time(const harness::Vehicle &v, int port, const std::string &device_id,
                                    std::chrono::milliseconds within);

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
