// The saved-network file "/home/orangepi/car/master/device_wifi.conf" that
// remembers the network left by a change: "SSID=<ssid>\nPASSWORD=<password>\n",
// mode 0600; present while a change is pending.
#pragma once

#include <cstddef>

#include "network/wifi_manager.h"

// SSID and password read from the saved-network file by extract_wifi_file.
extern char wifi_Last_ssid[k_wifi_ssid_size];
extern char wifi_Last_password[k_wifi_ssid_size];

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
