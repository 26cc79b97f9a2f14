// Holds the broker to the packet size the session announces. The library reads
// a packet's length and sets aside room for all of it before anyone sees it, and
// does not check that length against the Maximum Packet Size the client sent: a
// broker that declares 268 MB gets 268 MB, filled as fast as it sends. The guard
// watches from a thread of its own how far the library has read on the session's
// socket since it last finished a packet; past the announced size it ends the
// session (the client is rebuilt), so a packet that big is never taken whole.
#pragma once

#include <cstdint>

#include "mqtt/mqtt_limits.h"

struct mosquitto;

// Room for what the two readings of a check can be apart: bytes that arrive
// between them (microseconds) make a packet look that much longer.
inline constexpr std::uint64_t k_mqtt_reading_slack_bytes = 16 * 1024;

// The guard's judgement over the checks of one connection, each with the count
// of finished packets and then the bytes the library has read (a reading that
// may come out below the truth, never above). Over the cap when the library
// has read more than one packet's worth since a check that found a packet
// finished, and none has finished since: the library reads one packet at a
// time and says so once it has all of it.
class mqtt_packet_progress {
public:
    bool over_cap(std::uint64_t packets_done, std::uint64_t bytes_read);

private:
    bool started_ = false;
    std::uint64_t packets_done_ = 0;
    std::uint64_t packet_start_ = 0;
};

// Watches the client's current connection from now on; called on the MQTT
// thread once the socket is connected and again on each new connection. The
// guard holds a descriptor of its own for the socket until the next watch or
// mqtt_packet_guard_forget. A client without a socket stops the watch.
void mqtt_packet_guard_watch(struct mosquitto *client);

// The library has finished reading a packet: every callback of an incoming
// packet (connect, subscribe, message) says so. Cheap: one atomic count.
void mqtt_packet_guard_packet_done(void);

// The connection is gone (the library has closed it, or the client is being
// destroyed): the guard closes its descriptor and watches nothing until the next.
void mqtt_packet_guard_forget(void);
