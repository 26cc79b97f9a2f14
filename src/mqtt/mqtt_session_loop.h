// The MQTT thread's loop: which broker each attempt goes to, the connection's
// will and session, the network loop, the pause before the next attempt, and the
// orderly end that says "offline" before the vehicle goes. One place decides what
// a failure means for the next attempt:
// - a failed attempt (no connection, a refusal, no answer in time) moves on to
//   the next broker of CAR_MQTT_HOST's list; a lost connection starts the list
//   from its first broker again, so a vehicle goes back to it once it is back;
// - a broker that names another one ("use another server", "server moved", with
//   a Server Reference) sends the next attempt there;
// - every pause comes from mqtt_backoff (random, growing with failures); a broker
//   that says it is busy, over quota or over its connection rate, or that threw
//   this session off for another client with this id, gets the longest at once.
#pragma once

struct mosquitto;
struct mqtt5__property;

// MQTT 5 reason codes the loop acts on (CONNACK or DISCONNECT).
inline constexpr int k_mqtt_rc_server_busy = 0x89;
inline constexpr int k_mqtt_rc_quota_exceeded = 0x97;
inline constexpr int k_mqtt_rc_use_another_server = 0x9C;
inline constexpr int k_mqtt_rc_server_moved = 0x9D;
inline constexpr int k_mqtt_rc_connection_rate_exceeded = 0x9F;

// The orderly end waits this long for the broker's acknowledgement of "offline",
// and this long again for the disconnect to leave, so a dead broker cannot hold
// up a stop.
inline constexpr int k_mqtt_end_wait_ms = 1000;
inline constexpr int k_mqtt_end_close_wait_ms = 500;

// The loop's own callbacks on a new client (connect and disconnect with their
// MQTT 5 properties, publish acknowledgements).
void mqtt_session_callbacks_set(struct mosquitto *client);

// The connect of one attempt: picks its broker, sets the "lost" will for a
// connection made now, TLS when CAR_MQTT_TLS is on, and connects with a clean
// start, the session expiry and CAR_MQTT_KEEPALIVE_S. It returns once the TCP
// connection is made, or failed, or k_mqtt_session_up_timeout_s after the
// attempt began: the TLS handshake and the CONNACK follow in the network loop,
// within the same deadline. The library's result.
int mqtt_session_connect(struct mosquitto *client);

// A connect that failed (rc): "Failed to connect to broker: <why>", or, when
// its TLS set-up failed, the attempt's one TLS warning. Every reason the
// session logs says what happened (the broker's reason, the errno text,
// "keepalive timeout", "truncated packet", a deadline passed), never the
// library's "Success" nor "Unknown error.".
void mqtt_session_report_connect_failure(int rc);

// The session must be built again from scratch (a refused subscription): the
// network loop ends and the pass treats it as a failure. On the MQTT thread.
void mqtt_session_rebuild(struct mosquitto *client);

// A disconnect this side asked for (mqtt_disconnect) is coming: the pass that
// sees its network loop end takes it as an end, not a failure, and a pause under
// way is cut short.
void mqtt_session_disconnect_asked(void);

// The library told us the connection is gone (its disconnect callback).
void mqtt_session_closed(int rc);

// The orderly end (a stop by signal, a reboot): publishes "offline" and
// disconnects normally, so that the broker drops the will, and keeps the session
// down from then on. From another thread it waits for the broker's
// acknowledgement and the disconnect, each bounded; inside a message handler on
// the MQTT thread both are queued and leave when the handler returns. Nothing
// happens without a connection.
void mqtt_session_end(void);
// The end did not happen after all (the reboot was refused): the session comes back.
void mqtt_session_resume(void);
