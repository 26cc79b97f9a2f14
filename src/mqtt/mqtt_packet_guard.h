// Holds the broker to the packet size the session announces. The library reads
// a packet's length and sets aside room for all of it before anyone sees it, and
// does not check that length against the Maximum Packet Size the client sent: a
// broker that declares 268 MB gets 268 MB, filled as fast as it sends. The guard
// watches from a thread of its own how far the library has read on the session's
// socket since it last finished a packet; past the announced size it ends the
// session (the client is rebuilt), so a packet that big is never taken whole.
#pragma once

struct mosquitto;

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
