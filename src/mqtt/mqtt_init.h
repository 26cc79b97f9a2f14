// The process's one MQTT session: the client `mosq`, its connect and network-loop
// cycle on the MQTT thread, and the publish call every other unit goes through.
#pragma once

#include <functional>

struct cJSON;
struct mosquitto;
struct mosquitto_message;

// The one client of the process; null while no client exists. Only the MQTT thread
// creates and destroys it, and it changes only under the publish guard, so a
// publish never meets a client being destroyed. Other threads never use it
// directly: they publish through mqtt_publish.
extern struct mosquitto *mosq;

inline constexpr int k_mqtt_protocol_version = 5;    // MQTT 5.0
// A connection attempt whose session is not up this long after it (the broker
// took the connection and never answered) is given up: the client is rebuilt as
// after a failed connect.
inline constexpr int k_mqtt_session_up_timeout_s = 10;

// Library initialisation and a new client (the device id as client id, clean session, no user data,
// MQTT 5, safe for publishing from other threads) stored in `mosq`. 0, or -1 after
// the fatal line when the client cannot be created (`mosq` stays null).
int mqtt_init(void);

// Callbacks, TLS and credentials from the settings, then the connect of this
// attempt (mqtt_session_connect: its broker, the will, the session). The
// library's result: 0, or the code after a warning.
int mqtt_create(struct mosquitto *client);

// The network loop of one connection (mqtt_session_loop.cpp); it returns when
// the connection ends: 0 when this side ended it, else the library's code after
// a warning. A session not up within k_mqtt_session_up_timeout_s is given up.
int mqtt_cycle(struct mosquitto *client);

// Destroys the client (null is allowed) and releases the library once. It does not
// touch `mosq`: mqtt_destroy_client is the way to drop the shared client.
void mqtt_clean(struct mosquitto *client);

// Takes the client out of `mosq` under the publish guard, then destroys it through
// mqtt_clean. Waits for a publish under way; publishes after it are refused.
void mqtt_destroy_client(void);

// One pass of the MQTT thread's loop (mqtt_session_loop.cpp): a client if there
// is none, connect, the network loop, and the rebuild after a failure with its
// random pause. Blocks while the client stays connected.
void mqtt_reconnect_cycle(void);

// Ends the network loop of the current client on purpose (the next pass connects
// it again, without a pause; one under way is cut short). The library's result;
// MOSQ_ERR_INVAL when there is no client.
int mqtt_disconnect(void);

// What the session does with an incoming message once it is parsed: the root of
// the tree, kept by the session and deleted after the call, and the topic it came
// on. 0 when the message was taken (the session logs that at debug level),
// non-zero when it was not.
using mqtt_message_handler_t = int (*)(cJSON *root, const char *topic);

// Hands the session its message handler; the start-up does this before the MQTT
// thread runs. A message that arrives while there is none is dropped.
void mqtt_set_message_handler(mqtt_message_handler_t handler);

// Library callbacks. They run on the MQTT thread inside the network loop. A
// subscription refused by the library (on_connect) or by the broker (on_subscribe)
// is logged as an error and the session is rebuilt.
void on_connect(struct mosquitto *client, void *userdata, int rc);
void on_disconnect(struct mosquitto *client, void *userdata, int rc);
void on_subscribe(struct mosquitto *client, void *userdata, int mid, int qos_count, const int *granted_qos);
void on_message(struct mosquitto *client, void *userdata, const struct mosquitto_message *message);

// Runs fn with the shared client under the publish guard, so that it cannot be
// destroyed meanwhile: fn's result, or MOSQ_ERR_INVAL when there is no client.
int mqtt_with_client(const std::function<int(struct mosquitto *)> &fn);

// Publishes len bytes of payload to the topic, QoS 0, not retained, through the
// shared client; any thread may call it. The library's result; MOSQ_ERR_INVAL
// (refused) while no client exists, MOSQ_ERR_NO_CONN while it is not connected.
int mqtt_publish(const char *topic, const void *payload, int len);
// The same for a zero-terminated text.
int mqtt_publish(const char *topic, const char *text);
