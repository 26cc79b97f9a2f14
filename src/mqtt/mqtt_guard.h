// The broker's bytes are checked before the MQTT library reads them.
//
// libmosquitto 2.0.11 (Debian 12's libmosquitto1) ends the whole process when
// an MQTT 5 packet from the broker carries a property identifier the protocol
// does not define: property__read (lib/property_mosq.c, line 142) logs
// "Unsupported property type" through log__printf(NULL, ...), whose
// assert(mosq) (lib/logging_mosq.c, line 37) aborts. Every packet whose
// properties the client reads gets there: CONNACK, PUBLISH, PUBACK, PUBREC,
// PUBREL, PUBCOMP, SUBACK, UNSUBACK, DISCONNECT and AUTH; six bytes do it
// (20 04 00 00 01 00, a CONNACK with property 0x00). A property block whose
// declared length is shorter than its properties gets there too: the library's
// count wraps and it reads the bytes after the block as more properties.
// (Upstream put the call under WITH_BROKER in 2.0.16.)
//
// So the library never talks to the broker itself: it connects to a loopback
// port of this process (a connection that no socket of this process made is
// closed at once), and the guard relays the session to the broker and back. What the client sends passes unchanged. What the broker sends is cut
// into packets; a packet passes only once the part the library parses for
// properties has been read exactly as the library reads it and holds nothing
// but defined identifiers within its block. Any other packet ends the session:
// the library is handed a packet of the reserved type 0 instead, which it
// refuses as a protocol error (its network loop ends and the session is built
// anew, as after any broken packet), and both connections are closed.
#pragma once

#include <cstddef>
#include <string>

enum class mqtt_check_verdict {
    pass,       // the packet may go to the library
    need_more,  // the bytes so far decide nothing yet
    refuse,     // the library must not see this packet
};

struct mqtt_packet_check {
    mqtt_check_verdict verdict = mqtt_check_verdict::need_more;
    std::size_t packet_size = 0;   // pass: fixed header and remaining length
    const char *reason = nullptr;  // refuse: what is wrong, for the log
};

// Checks the broker packet that starts at data, of which len bytes have
// arrived (the rest of the packet may follow later), for an MQTT 5 client.
mqtt_packet_check mqtt_check_broker_packet(const unsigned char *data, std::size_t len);

// Opens the connection to the broker for the next session now (name lookup
// and TCP connect on the calling thread, the guard started on first use), so
// that an unreachable broker fails here with the library's codes:
// MOSQ_ERR_SUCCESS, MOSQ_ERR_ERRNO with errno set, MOSQ_ERR_EAI (lookup) or
// MOSQ_ERR_UNKNOWN when the guard cannot listen. Sessions the library opens on
// its own later (its reconnection) are connected to the same broker by the guard.
int mqtt_guard_open(const std::string &host, int port);

// The address the library connects to instead of the broker's: this port on
// k_mqtt_guard_host. Valid after mqtt_guard_open returned success.
inline constexpr const char *k_mqtt_guard_host = "127.0.0.1";
int mqtt_guard_port();

// Waits until every session the guard relays has ended and its last bytes (a
// DISCONNECT the library sent as it closed) have gone to the broker, at most
// timeout_ms. True when none is left. Before the process ends on purpose: a
// broker that sees the connection drop without the DISCONNECT sends the will.
bool mqtt_guard_wait_idle(int timeout_ms);
