// Who is on line: the vehicle's state on dev_state/<id>, retained with QoS 1, so
// that a fleet reads every vehicle's state at rest. "online" on each connection,
// "offline" at an orderly end, and "lost" from the broker itself, as the MQTT 5
// will of the connection, when the link goes without a word. A bare JSON object,
// members in this order: state, id, model (four digits), version (the heartbeat's
// text, "" when none), since (Unix seconds at which that connection was made).
#pragma once

#include <string>

struct mosquitto;

inline constexpr const char *k_state_topic_prefix = "dev_state/";
inline constexpr const char *k_state_online = "online";
inline constexpr const char *k_state_offline = "offline";
inline constexpr const char *k_state_lost = "lost";
inline constexpr int k_state_qos = 1;
// The broker holds the will back this long after the link went: a link that comes
// back within it shows no loss.
inline constexpr int k_mqtt_will_delay_s = 10;
// The session outlives its connection this long, so that the will delay, not the
// end of the session, decides when the will goes. Every connection starts clean,
// so nothing the broker kept for the old session is ever delivered.
inline constexpr int k_mqtt_session_expiry_s = 30;

// "dev_state/" and the device id the vehicle runs under.
std::string mqtt_state_topic(void);
// The state record for a connection made at since_s.
std::string mqtt_state_record(const char *state, long long since_s);

// Before each connect: the "lost" record for a connection made at since_s as the
// client's will, retained, QoS 1, with the will delay. The library's result.
int mqtt_state_will_set(struct mosquitto *client, long long since_s);
// Publishes the record, retained, QoS 1, on the client given (the caller makes
// sure it cannot be destroyed meanwhile); mid receives the message id. The
// library's result.
int mqtt_state_publish(struct mosquitto *client, const char *state, long long since_s, int *mid);
