// Deployment settings: environment variables read once at start, before
// anything else. An unset or empty variable means the default.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The CAs a TLS session trusts when CAR_MQTT_CA_FILE names none: the system's store.
inline constexpr std::string_view k_system_ca_file = "/etc/ssl/certs/ca-certificates.crt";
// CAR_MQTT_USERNAME with this text logs in under the device id the vehicle runs under.
inline constexpr std::string_view k_username_is_device_id = "{id}";
// The longest CAR_MQTT_USERNAME and CAR_MQTT_PASSWORD taken, in bytes.
inline constexpr std::size_t k_mqtt_username_max_bytes = 256;
inline constexpr std::size_t k_mqtt_password_max_bytes = 256;

struct car_settings_t {
    std::string root;                    // CAR_ROOT: prefix of every absolute path
    std::string mqtt_host = "127.0.0.1"; // CAR_MQTT_HOST: one broker or a list, see mqtt_brokers_parse
    int mqtt_port = 1883;                // CAR_MQTT_PORT, 1..65535 (8883 by default with TLS)
    std::string mqtt_username = "admin"; // CAR_MQTT_USERNAME; k_username_is_device_id: the device id
    std::string mqtt_password = "qorvu"; // CAR_MQTT_PASSWORD, never logged
    bool mqtt_tls = false;               // CAR_MQTT_TLS: off / on
    std::string mqtt_ca_file = std::string(k_system_ca_file);  // CAR_MQTT_CA_FILE, TLS only
    std::string mqtt_cert_file;          // CAR_MQTT_CERT_FILE, TLS only, with the key
    std::string mqtt_key_file;           // CAR_MQTT_KEY_FILE, TLS only, with the certificate
    int mqtt_keepalive_s = 60;           // CAR_MQTT_KEEPALIVE_S, 5..3600
    int mqtt_reconnect_max_s = 10;       // CAR_MQTT_RECONNECT_MAX_S, 2..300: longest pause between attempts
    bool verdict_any_topic = false;      // CAR_VERDICT_ANY_TOPIC=1: a verdict counts on app2dev too
    std::string settings_server = "127.0.0.1";  // CAR_SETTINGS_SERVER, host[:port]
    std::string camera_page_url;         // CAR_CAMERA_PAGE_URL
    std::string camera_page_url_abroad;  // CAR_CAMERA_PAGE_URL_ABROAD
    std::string internet_check_host;     // CAR_INTERNET_CHECK_HOST
    std::string default_wifi_ssid = "lurno";         // CAR_DEFAULT_WIFI_SSID
    std::string default_wifi_password = "90817263";  // CAR_DEFAULT_WIFI_PASSWORD, never logged
    int log_max_mb = 200;                // CAR_LOG_MAX_MB, 1..100000: disk budget of the log folder in MiB
    // CAR_UPDATE: off / on; unset, on once the update source (k_update_sources_path) is filled in
    bool update = false;
    int update_parked_s = 30;            // CAR_UPDATE_PARKED_S, 5..3600: no drive or pin command that long first
    int update_health_s = 120;           // CAR_UPDATE_HEALTH_S, 10..3600: the new version's time to prove healthy
    int update_stable_s = 60;            // CAR_UPDATE_STABLE_S, 5..600: then to run without a restart
};

// The update unit's source of packages (deb822); below CAR_ROOT.
inline constexpr std::string_view k_update_sources_path = "/etc/car-master/car-master-update.sources";
// Whether the deb822 text names a source the update unit would use: not marked
// "Enabled: no", with URIs and a Signed-By key file that exists below CAR_ROOT.
bool update_source_configured(std::string_view sources_text);

// Written by settings_load at start, before any worker thread exists; read-only afterwards.
extern car_settings_t g_settings;

// Reads every CAR_* variable into g_settings (defaults first). Returns 0, or 2
// after printing "<VARIABLE>: <reason>" on standard error for a value that
// does not parse; g_settings keeps its defaults for that variable then.
int settings_load(void);

// One broker of the list: the host as the library takes it (an IPv6 address
// without its brackets) and the port.
struct mqtt_broker_t {
    std::string host;
    int port = 0;
};

// A broker list as CAR_MQTT_HOST gives it: comma-separated entries "host",
// "host:port", "[ipv6]" or "[ipv6]:port" (a lone IPv6 address without brackets
// is taken too, without a port), spaces around entries ignored; entries without
// a port get default_port. False, with out untouched, when any entry does not
// parse or there is none. The settings check the variable with it at start, the
// session reads its list and a broker's Server Reference with it.
bool mqtt_brokers_parse(std::string_view text, int default_port, std::vector<mqtt_broker_t> *out);
// "host:port", "[ipv6]:port" for an IPv6 host: how logs name a broker.
std::string mqtt_broker_text(const mqtt_broker_t &broker);

// The names of the controller's own settings, the board's and the logger's
// included; null ends the list. Children never see them (passwords among them).
inline constexpr const char *k_setting_variables[] = {
    "CAR_ROOT", "CAR_MQTT_HOST", "CAR_MQTT_PORT", "CAR_MQTT_USERNAME", "CAR_MQTT_PASSWORD",
    "CAR_MQTT_KEEPALIVE_S", "CAR_MQTT_RECONNECT_MAX_S",
    "CAR_MQTT_TLS", "CAR_MQTT_CA_FILE", "CAR_MQTT_CERT_FILE", "CAR_MQTT_KEY_FILE", "CAR_VERDICT_ANY_TOPIC",
    "CAR_SETTINGS_SERVER", "CAR_CAMERA_PAGE_URL", "CAR_CAMERA_PAGE_URL_ABROAD",
    "CAR_INTERNET_CHECK_HOST", "CAR_DEFAULT_WIFI_SSID", "CAR_DEFAULT_WIFI_PASSWORD",
    "CAR_LOG_MAX_MB", "CAR_UPDATE", "CAR_UPDATE_PARKED_S", "CAR_UPDATE_HEALTH_S", "CAR_UPDATE_STABLE_S",
    "CAR_SIM_TRACE", "CAR_SIM_SENSORS", "CAR_SIM_SETUP_FAIL", nullptr,
};
// True for an environment entry "NAME=value" whose NAME is one of them.
bool is_setting_entry(std::string_view entry);

// The one place where CAR_ROOT is applied: "/home/orangepi/car/master/x"
// becomes CAR_ROOT + that path. Relative paths are returned unchanged.
std::string car_path(std::string_view absolute_path);

// The controller's home folder and a file within it, both under CAR_ROOT.
inline constexpr std::string_view k_car_home = "/home/orangepi/car/master";
std::string car_home_path(std::string_view name_in_home);
