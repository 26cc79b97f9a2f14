// TLS to the broker, made by the MQTT library on its own connection, with a
// context of ours (the library's MOSQ_OPT_SSL_CTX): TLS 1.2 or later; the
// broker's certificate must chain to CAR_MQTT_CA_FILE and name the host the
// vehicle was told to reach (a DNS name, or an IP address for a literal),
// checked by OpenSSL itself; a client certificate and key go with it when set.
// There is no fallback to plain TCP. The context also keeps what went wrong in a
// handshake, in the TLS library's words, for the attempt's one warning.
#pragma once

#include <string>

struct mosquitto;

// For the next connect of the client, to host: a fresh context (the files are
// read again, so that a renewed certificate is taken without a restart), and
// what the last handshake noted is forgotten. The library's result; a file that
// cannot be used leaves its reason for mqtt_tls_failure.
int mqtt_tls_set(struct mosquitto *client, const std::string &host);

// The handshake of the current connection has finished.
bool mqtt_tls_handshake_done(void);

// Why the handshake failed, in the TLS library's words ("certificate verify
// failed: ...", "handshake failed: ..."); "" when nothing was noted. The
// fallback describes the failure that the TLS library itself did not name (the
// broker closed the connection, no answer in time).
std::string mqtt_tls_failure(const std::string &fallback);
