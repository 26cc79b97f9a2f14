// How much the session takes from a broker: the packet size it announces in
// CONNECT, the payload size it hands on, and the heap given back after a large one.
#pragma once

#include <cstdint>
#include <memory>

struct mosquitto_message;
struct mqtt5__property;

// Largest packet the vehicle takes (MQTT 5 Maximum Packet Size, announced in
// every CONNECT): a broker keeps bigger messages back, and a connection on which
// one arrives anyway is ended by the library on its fixed header (a local patch
// of third_party/mosquitto: its README).
inline constexpr std::uint32_t k_mqtt_max_packet_bytes = 256 * 1024;
// Largest payload handed to the dispatcher. The largest designed message, a
// Wi-Fi change with a 32-byte SSID, a 64-byte password and a token, is under
// 1 KiB: anything near this is not one of ours.
inline constexpr int k_mqtt_max_payload_bytes = 64 * 1024;
// A refused payload is reported at most once in this time for each topic.
inline constexpr int k_mqtt_refused_warn_interval_s = 60;
// After a payload of this size or more the heap's free pages go back to the
// system: a burst of large messages would otherwise leave them with the process.
inline constexpr int k_mqtt_trim_after_payload_bytes = 16 * 1024;

// Owns a property list of the library.
struct mqtt_property_deleter {
    void operator()(mqtt5__property *list) const;
};
using mqtt_property_ptr = std::unique_ptr<mqtt5__property, mqtt_property_deleter>;

// The properties of every CONNECT: the Maximum Packet Size above. Null when the
// list cannot be made (the connection then goes without it).
mqtt_property_ptr mqtt_connect_properties(void);

// True when the message's payload is over the cap, and then it is not to be
// parsed; warns "收到过大的消息，已丢弃: ..." at most once a minute for a topic.
bool mqtt_payload_refused(const struct mosquitto_message *message);

// Called once a payload has been handled: after a large one, the heap's free
// pages go back to the system.
void mqtt_payload_released(int payload_bytes);
