// The controller's MQTT thread inside a test process: the same passes as the
// real thread (mqtt_init once, then mqtt_reconnect_cycle), but it can be ended.
#pragma once

#include <atomic>
#include <thread>

namespace testsupport {

class SessionThread {
public:
    // Starts the thread; settings and topics must be in place before.
    SessionThread();
    // Ends the network loop until the thread has left it, then drops the client.
    ~SessionThread();
    SessionThread(const SessionThread &) = delete;
    SessionThread &operator=(const SessionThread &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Points the four topics at a device id (normally done at start-up).
void set_topics(const char *device_id);

class MqttClient;
// Waits until the session publishes: sends "probe" on `topic` through the shared
// client until `listener` (subscribed to it) receives one, then clears the
// listener. False when that has not happened within `timeout_ms`.
bool wait_session_up(MqttClient &listener, const char *topic, int timeout_ms = 20000);

}  // namespace testsupport
