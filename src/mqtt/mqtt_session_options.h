// What the session presents to the broker and how it reads the broker's answers:
// the client id, the credentials, TLS, and the reasons a session is refused or
// ended that call for more than the ordinary retry.
#pragma once

#include <string>

struct mosquitto;
struct mqtt5__property;

// MQTT 5 reason codes the session acts on.
inline constexpr int k_mqtt_rc_bad_username_or_password = 0x86;  // CONNACK
inline constexpr int k_mqtt_rc_not_authorized = 0x87;            // CONNACK
inline constexpr int k_mqtt_rc_session_taken_over = 0x8E;        // DISCONNECT from the broker

// The client id: the device id the vehicle runs under (as in its topics), so that
// the broker can bind the session and its ACL to it; null before the topics exist
// (the library then asks the broker for one).
const char *mqtt_session_client_id(void);

// The user name of the next connection: CAR_MQTT_USERNAME, or the device id when
// it says "{id}".
std::string mqtt_session_username(void);

// The credentials for a client before it connects; read afresh for every
// client. (TLS is set for each attempt's broker: mqtt_tls.h.)
// The library's result: 0, or the code after an error line naming what the
// library refused.
int mqtt_session_options_set(struct mosquitto *client);

// Once at start: a warning when commands and passwords would travel in clear to
// a broker beyond this machine.
void mqtt_session_warn_plain_transport(void);

// The broker's answer to a connection, as on_connect receives it: a refusal of the
// credentials is logged as an error naming the user name (never the password).
void mqtt_session_check_connack(int reason_code) noexcept;

// The library's v5 disconnect callback: a broker that ends the session because
// another client connected with the same id means two vehicles share this id.
void on_disconnect_v5(struct mosquitto *client, void *userdata, int reason_code,
                      const struct mqtt5__property *properties);
// True once after the broker ended the session for another client with this id:
// the next attempt then waits the longest reconnect pause.
bool mqtt_session_take_id_conflict(void);
