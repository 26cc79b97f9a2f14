// Wi-Fi through NetworkManager: the active network, the scan answer (2003 ->
// 3003), connecting with a classified result and a return to the previous
// network, the internet test and profile deletion.
#pragma once

inline constexpr int k_wifi_ssid_size = 128;  // 127 bytes and the terminator

// The SSID of the active connection as last read by get_current_wifi; kept when a
// read finds no active connection. Initially empty.
extern char current_ssid[k_wifi_ssid_size];

// One network of a scan: NetworkManager's signal strength is 0 to 100.
struct wifi_info_t {
    char ssid[k_wifi_ssid_size];
    int signal;
};
inline constexpr int k_wifi_scan_max = 100;
inline constexpr int k_wifi_listed_min_signal = 50;

// Results of a connection attempt.
inline constexpr int k_wifi_connected = 0;
inline constexpr int k_wifi_not_started = -1;
inline constexpr int k_wifi_no_such_ssid = -2;
inline constexpr int k_wifi_bad_password = -3;
inline constexpr int k_wifi_other_failure = -4;
inline constexpr int k_wifi_return_failed = -5;

// Refreshes current_ssid from "nmcli -t -f ACTIVE,SSID dev wifi".
void get_current_wifi(void);
// Handler of 2003 (takes g_wifi_mutex): publishes the 3003 reply on the pure topic.
void scan_wifi_json(void);
// The formatted 3003 text (released with cJSON_free), or null when the scan could
// not be run or printed. Refreshes current_ssid.
char *scan_wifi_reply(void);
// Index of the first record whose SSID equals ssid, or -1.
int find_ssid(const wifi_info_t *list, int count, const char *ssid);
// qsort order of wifi_info_t, strongest first: b's signal minus a's.
int cmp_signal_desc(const void *a, const void *b);
// 0, -1, -2, -3 or -4 as above.
int connect_wifi(const char *ssid, const char *password);
// connect_wifi, and after a failure a return to prev_ssid (null or empty: none):
// 0; the failure's own code when the return worked or there was none; -5.
int connect_wifi_with_fallback(const char *ssid, const char *password, const char *prev_ssid);
// Refreshes current_ssid and switches with it as the previous network; afterwards
// current_ssid still names the network that was active before the switch.
int change_wifi_connect(const char *ssid, const char *password);
// Up to four pings of the internet-check host: 0 when one answered, else 1.
int can_access_internet(void);
// "nmcli connection delete <ssid>": its exit status, or -1 for a null or empty SSID.
int delete_wifi_by_ssid(const char *ssid);
