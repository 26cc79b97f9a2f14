// The board's IPv4 address as text, for the heartbeat.
#pragma once

struct ifaddrs;

inline constexpr int k_ip_address_len = 16;  // "255.255.255.255" and its terminator

// Last IPv4 address found, dotted decimal; empty until the first one.
// Written and read on the heartbeat thread only.
extern char g_ip_address[k_ip_address_len];

// The interface list comes through these (getifaddrs and freeifaddrs by
// default); tests put a list of their own here.
extern int (*g_ipaddr_list_get)(struct ifaddrs **list);
extern void (*g_ipaddr_list_free)(struct ifaddrs *list);

// Walks the whole interface list in its order and keeps the address of the last
// IPv4 entry, loopback included (no filter by name or flags); without any IPv4
// entry g_ip_address keeps its text. 0, or -1 after "getifaddrs() error" when
// the list cannot be read.
int ipaddr_obtain(void);
