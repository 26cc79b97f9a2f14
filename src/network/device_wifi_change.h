// The Wi-Fi change command (2004 -> 3004) with the start-up check that completes
// a change after a reboot.
#pragma once

#include <mutex>

struct cJSON;

// Held around each whole Wi-Fi procedure (the scan, the change command, the
// start-up check), so that a change arriving during the start-up check waits for
// it. The manager and saved-file functions run under it or on one thread only.
extern std::mutex g_wifi_mutex;

// Pause after a switch before the internet is tested, and after falling back to
// the default network when the changed network had no internet.
inline constexpr int k_wifi_settle_s = 15;
inline constexpr int k_wifi_fallback_settle_s = 10;

// Statuses of the 3004 reply.
inline constexpr int k_wifi_status_default = 0;      // no change pending, on the default network
inline constexpr int k_wifi_status_changed = 1;      // the change took effect
inline constexpr int k_wifi_status_kept_old = 2;     // still on the previous network, internet reachable
inline constexpr int k_wifi_status_old_offline = 3;  // still on the previous network, no internet
inline constexpr int k_wifi_status_not_started = 4;
inline constexpr int k_wifi_status_no_ssid = 5;
inline constexpr int k_wifi_status_bad_password = 6;
inline constexpr int k_wifi_status_failed = 7;       // the device reboots
inline constexpr int k_wifi_status_no_internet = 8;  // moved to the default network

// Publishes {"body":{"wifi_status":status,"wifi_ssid":current_ssid},"head":{"message_type":3004}}.
void wifichange_sendmqtt(int status);
// Saves the active network, moves to the default one and reboots when the
// internet is then reachable.
void connect_wifi_lurno(void);
// The start-up check (takes g_wifi_mutex); always 0.
int wifi_change_sendmqtt_init(void);
// Handler of 2004 with the message body (takes g_wifi_mutex).
void wifi_change_recmqtt(cJSON *body);
