#include "mqtt/session_thread.h"

#include <chrono>
#include <cstdio>

#include "identity/device_identity.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_init.h"
#include "support/broker.h"

namespace testsupport {

using namespace std::chrono_literals;

SessionThread::SessionThread()
    : thread_([this] {
          mqtt_set_message_handler(device_message_receive);
          if (mqtt_init() == 0) {
              while (!stop_) {
                  mqtt_reconnect_cycle();
              }
          }
          done_ = true;
      })
{
}

SessionThread::~SessionThread()
{
    stop_ = true;
    // A disconnect that comes between two passes is lost when the next connect
    // starts, so it is repeated until the thread is out.
    while (!done_) {
        mqtt_disconnect();
        std::this_thread::sleep_for(20ms);
    }
    thread_.join();
    if (mosq != nullptr) {  // one release for each client still standing
        mqtt_destroy_client();
    }
}

void set_topics(const char *device_id)
{
    std::snprintf(g_app2dev_topic, sizeof(g_app2dev_topic), "app2dev/%s", device_id);
    std::snprintf(g_dev2app_topic, sizeof(g_dev2app_topic), "dev2app/%s", device_id);
    std::snprintf(g_pure_topic, sizeof(g_pure_topic), "%s", device_id);
    std::snprintf(g_ser2dev_topic, sizeof(g_ser2dev_topic), "ser2dev/%s", device_id);
}

}  // namespace testsupport

namespace testsupport {

bool wait_session_up(MqttClient &listener, const char *topic, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!listener.wait_message(topic, std::chrono::milliseconds(200))) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        mqtt_publish(topic, "probe");
    }
    listener.clear();
    return true;
}

}  // namespace testsupport
