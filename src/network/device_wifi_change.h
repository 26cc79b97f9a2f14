// Wi-Fi through NetworkManager: the active network, the scan answer (2003 ->
// 3003), connecting with a classified result and a return to the previous
// network, the internet test, profile deletion, the saved-network file that
// remembers the network left by a change, and the change command (2004 -> 3004)
// with the start-up check that completes a change after a reboot.
#pragma once

#include <cstddef>
#include <mutex>

struct cJSON;

// ---- State ----

inline constexpr int k_wifi_ssid_size = 128;  // 127 bytes and the terminator

// The SSID of the active connection as last read by get_current_wifi; kept when a
// read finds no active connection. Initially empty.
extern char current_ssid[k_wifi_ssid_size];
// SSID and password read from the saved-network file by extract_wifi_file.
extern char wifi_Last_ssid[k_wifi_ssid_size];
extern char wifi_Last_password[k_wifi_ssid_size];

// Held around each whole Wi-Fi procedure (the scan, the change command, the
// start-up check), so that a change arriving during the start-up check waits for
// it. The functions below without a lock note run under it or on one thread only.
extern std::mutex g_wifi_mutex;


// Pause after a switch before the internet is tested, and after falling back to
// the default network when the changed network had no internet.
inline constexpr int k_wifi_settle_s = 15;
inline constexpr int k_wifi_fallback_settle_s = 10;

// ---- Manager ----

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

// The first output line of a fixed command (no outside values in it) without its
// line feed; buffer unchanged when it printed nothing; null when it could not start.
char *get_command_output(const char *cmd, char *buffer, std::size_t size);

// ---- Saved-network file "/home/orangepi/car/master/device_wifi.conf" ----
// "SSID=<ssid>\nPASSWORD=<password>\n", mode 0600; present while a change is pending.

inline constexpr const char *k_wifi_conf_name = "device_wifi.conf";
inline constexpr const char *k_nm_connections_dir = "/etc/NetworkManager/system-connections/";

// 0 when the file exists or was created empty, -1 when it could not be created.
int check_or_create_wifi_conf(void);
// Writes the active network ("iwgetid -r") and its saved password: 0, or -1.
int write_wifi_conf(void);
// The saved password of a network from NetworkManager's profile files (the
// "psk=" lines, each as "path:line", the first matching ssid as a basic regular
// expression). 0 with the password (possibly empty), -1 when the lookup could not run.
int find_saved_password(const char *ssid, char *password, std::size_t size);
// Deletes the file if present.
void delete_wifi_conf(void);
// Reads the file into wifi_Last_ssid and wifi_Last_password: 0, or -1.
int extract_wifi_file(void);
// Refreshes current_ssid: -1 without a file, 0 when its SSID is the active one, 1 otherwise.
int compare_ssid_with_file(void);

// ---- Change command and start-up check ----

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
