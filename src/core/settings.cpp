/*
 * Turns the process environment into g_settings, checking each value before it is kept and
 * stopping at the first bad one with a line on standard error and the code 2. settings_load drives
 * the work: it resets to defaults, takes CAR_ROOT first, then the broker, TLS, page, Wi-Fi, log
 * and update settings. The order matters, because car_path prefixes paths with the root already
 * stored, and the TLS step needs to know whether a port was given. The small parsers share one
 * habit: they answer true or false and write their result only on success, so a refused value
 * leaves the default in place. The broker list parser and the path helpers are also open to the
 * rest of the program.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

// Its root is empty until settings_load has taken CAR_ROOT, so car_path returns paths without a
// prefix before that.
car_settings_t g_settings;

namespace {

// The value of a variable, or null when it is unset or empty (both mean the default).
const char *setting_text(const char *name)
{
    const char *value = std::getenv(name);
    // The pointer leads into the environment itself; callers copy the text into a std::string when
    // they keep it.
    return (value && *value) ? value : nullptr;
}

// Prints the variable and the reason but not the value, which keeps secrets out of the output. The
// 2 it returns is the result settings_load hands back, so callers can return this call directly.
int report_bad(const char *name, const char *reason)
{
    std::fprintf(stderr, "%s: %s\n", name, reason);
    return 2;
}

// A value longer than the limit: its length, never the value itself.
int report_too_long(const char *name, std::size_t bytes, std::size_t max_bytes)
{
    std::fprintf(stderr, "%s: %zu bytes, longer than the %zu allowed\n", name, bytes, max_bytes);
    return 2;
}

// A whole number of decimal digits only, in min..max.
bool parse_bounded(std::string_view text, int min, int max, int *out)
{
    // Nine digits at most keep the sum below within an int: the largest is 999999999. Leading
    // zeros count towards the nine.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        // A sign, a blank or a decimal point ends the parse here, so "+5", " 5" and "5.0" are all
        // refused.
        if (c < '0' || c > '9') {
            return false;
        }
        // For "120" the value goes 1, 12, 120.
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) {
        return false;
    }
    *out = value;
    return true;
}

// A TCP port: decimal digits only, 1..65535.
bool parse_port(std::string_view text, int *port)
{
    return parse_bounded(text, 1, 65535, port);
}

// Plain ASCII comparisons, independent of the locale. Colon, slash and brackets are left out, so a
// host that passes cannot carry a port or a path along.
bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// A host name or IPv4 address, or an IPv6 address in brackets when a port may follow.
bool parse_host(std::string_view text, bool bracketed_ipv6_ok)
{
    if (text.empty() || text.size() > 253) {
        return false;
    }
    if (bracketed_ipv6_ok && text.front() == '[') {
        // Three characters are the least that leaves something between the brackets; "[]" is
        // refused.
        if (text.back() != ']' || text.size() < 3) {
            return false;
        }
        for (char c : text.substr(1, text.size() - 2)) {
            // The cast matters: isxdigit is undefined for a negative char, which a byte of 0x80 or
            // more can be where char is signed.
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
                return false;
            }
        }
        return true;
    }
    for (char c : text) {
        if (!is_host_char(c)) {
            return false;
        }
    }
    return true;
}

// host or host:port, as it stands between "http://" and the request path.
bool parse_host_port(std::string_view text)
{
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    // A last colon inside the brackets belongs to the address, not to a port. "[::1]" has its last
    // colon before the bracket and is taken whole as a host; "[::1]:8080" has it after and splits
    // into "[::1]" and 8080.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        return parse_host(text, true);
    }
    int port = 0;
    // The port is only checked and then dropped, since the caller stores the whole text. An IPv6
    // address without brackets fails here: "::1" splits into the host ":", which holds no host
    // character.
    return parse_host(text.substr(0, colon), true) && parse_port(text.substr(colon + 1), &port);
}

// True for bytes below 0x20 and for 0x7f. The cast to unsigned keeps bytes of 0x80 and above, as
// in UTF-8 names, from comparing as negative numbers and being taken for control characters.
bool has_control_chars(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A page URL opened in the browser: https:// or http:// and no spaces or control characters.
bool parse_page_url(std::string_view text)
{
    if (!(text.starts_with("https://") || text.starts_with("http://"))) {
        return false;
    }
    return !has_control_chars(text) && text.find(' ') == std::string_view::npos;
}

// A file the controller can open for reading now (a folder cannot be read as a file).
bool file_readable(const char *path)
{
    // O_NONBLOCK keeps the open from waiting, as it would on a named pipe without a writer.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    char byte = 0;
    // Opening a folder read-only succeeds, so one byte is read to tell: a folder gives an error,
    // an empty file gives 0 and counts as readable.
    const bool readable = read(fd, &byte, 1) >= 0;
    close(fd);
    return readable;
}

// A PEM file named by a TLS setting: it must be there and readable at start,
// since a vehicle that finds out at its first connection only logs and retries.
int take_tls_file(const char *name, const char *v, std::string *out)
{
    // Unset is no error: the field keeps its default, which is the system store for the CA file
    // and empty for the certificate and the key.
    if (v == nullptr) {
        return 0;
    }
    // Depends on mqtt_tls being settled already, which is why load_tls_settings reads CAR_MQTT_TLS
    // before any of the files.
    if (!g_settings.mqtt_tls) {
        return report_bad(name, "only with CAR_MQTT_TLS=on");
    }
    if (!file_readable(v)) {
        return report_bad(name, "no readable file there");
    }
    *out = v;
    return 0;
}

// CAR_MQTT_TLS and the files that go with it; after CAR_MQTT_PORT, whose default depends on it.
int load_tls_settings(bool port_given)
{
    if (const char *v = setting_text("CAR_MQTT_TLS")) {
        if (std::strcmp(v, "on") == 0) {
            g_settings.mqtt_tls = true;
        } else if (std::strcmp(v, "off") != 0) {
            // "off" falls through without an assignment, because settings_load has just reset the
            // flag to false. The match is exact, so "ON" or "1" is refused.
            return report_bad("CAR_MQTT_TLS", "not off or on");
        }
    }
    // A port given by the operator wins even with TLS on: CAR_MQTT_PORT=1883 stays 1883, and only
    // an unset one moves to 8883.
    if (g_settings.mqtt_tls && !port_given) {
        g_settings.mqtt_port = 8883;
    }
    if (int rc = take_tls_file("CAR_MQTT_CA_FILE", setting_text("CAR_MQTT_CA_FILE"), &g_settings.mqtt_ca_file);
        rc != 0) {
        return rc;
    }
    if (int rc = take_tls_file("CAR_MQTT_CERT_FILE", setting_text("CAR_MQTT_CERT_FILE"), &g_settings.mqtt_cert_file);
        rc != 0) {
        return rc;
    }
    if (int rc = take_tls_file("CAR_MQTT_KEY_FILE", setting_text("CAR_MQTT_KEY_FILE"), &g_settings.mqtt_key_file);
        rc != 0) {
        return rc;
    }
    // Certificate and key come as a pair or not at all; with both empty the session has no client
    // certificate. The check has to follow both takes above.
    if (!g_settings.mqtt_cert_file.empty() && g_settings.mqtt_key_file.empty()) {
        return report_bad("CAR_MQTT_KEY_FILE", "needed with CAR_MQTT_CERT_FILE");
    }
    if (g_settings.mqtt_cert_file.empty() && !g_settings.mqtt_key_file.empty()) {
        return report_bad("CAR_MQTT_CERT_FILE", "needed with CAR_MQTT_KEY_FILE");
    }
    return 0;
}

// An IPv6 address's own characters (no brackets).
bool is_ipv6_text(std::string_view text)
{
    if (text.size() < 2 || text.size() > 45) {
        return false;
    }
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
            return false;
        }
    }
    return true;
}

// Strips spaces, tabs and carriage returns from both ends, so a sources file with CRLF line ends
// gives the same values as one with LF. The view returned points into the caller's text.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Strips spaces alone: a tab around a broker entry stays and makes the entry fail its character
// check.
std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Splits one list entry into host and port, telling the forms apart by a leading bracket and the
// number of colons. With a default of 1883, "[::1]:1884" gives "::1" and 1884, "broker:1884" gives
// "broker" and 1884, and "broker" gives 1883. out is written only once everything has passed.
bool parse_broker_entry(std::string_view entry, int default_port, mqtt_broker_t *out)
{
    entry = trim_spaces(entry);
    std::string_view host = entry;
    std::string_view port_text;
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = entry.substr(1, close - 1);
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port_text = rest.substr(1);
            // A colon with nothing after it is refused here. Otherwise the empty port_text would
            // later read as "no port given" and quietly become the default.
            if (port_text.empty()) {
                return false;
            }
        }
        if (!is_ipv6_text(host)) {
            return false;
        }
    } else if (const std::size_t colon = entry.find(':'); colon != std::string_view::npos) {
        if (entry.find(':', colon + 1) != std::string_view::npos) {
            // several colons and no brackets: a lone IPv6 address, which cannot carry a port
            if (!is_ipv6_text(entry)) {
                return false;
            }
        } else {
            host = entry.substr(0, colon);
            port_text = entry.substr(colon + 1);
            if (port_text.empty() || !parse_host(host, false)) {
                return false;
            }
        }
    } else if (!parse_host(host, false)) {
        return false;
    }
    int port = default_port;
    // Empty port_text means the entry named no port, so default_port stands.
    if (!port_text.empty() && !parse_port(port_text, &port)) {
        return false;
    }
    out->host = std::string(host);
    out->port = port;
    return true;
}

// The deb822 file of the update unit's source, "" when it cannot be read.
std::string read_update_sources()
{
    std::string text;
    const int fd = open(car_path(k_update_sources_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t n;
    // The size is tested before each read, so reading stops once 65536 bytes have gathered,
    // however large the file is. End of file and a read error both end the loop with what has been
    // read so far.
    while (text.size() < 65536 && (n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// Needs g_settings.root in place, since both the sources file and the key it names are looked up
// through car_path. An explicit CAR_UPDATE decides alone; the sources file is read only when the
// variable is unset or empty.
int load_update_settings()
{
    if (const char *v = setting_text("CAR_UPDATE")) {
        if (std::strcmp(v, "on") == 0) {
            g_settings.update = true;
        } else if (std::strcmp(v, "off") != 0) {
            return report_bad("CAR_UPDATE", "not off or on");
        }
    } else {
        // a vehicle whose deployment configures no update source behaves as before
        g_settings.update = update_source_configured(read_update_sources());
    }
    if (const char *v = setting_text("CAR_UPDATE_PARKED_S")) {
        if (!parse_bounded(v, 5, 3600, &g_settings.update_parked_s)) {
            return report_bad("CAR_UPDATE_PARKED_S", "not a whole number of seconds in 5..3600");
        }
    }
    if (const char *v = setting_text("CAR_UPDATE_HEALTH_S")) {
        if (!parse_bounded(v, 10, 3600, &g_settings.update_health_s)) {
            return report_bad("CAR_UPDATE_HEALTH_S", "not a whole number of seconds in 10..3600");
        }
    }
    if (const char *v = setting_text("CAR_UPDATE_STABLE_S")) {
        if (!parse_bounded(v, 5, 600, &g_settings.update_stable_s)) {
            return report_bad("CAR_UPDATE_STABLE_S", "not a whole number of seconds in 5..600");
        }
    }
    return 0;
}

}  // namespace

bool mqtt_brokers_parse(std::string_view text, int default_port, std::vector<mqtt_broker_t> *out)
{
    // Collected locally and moved to out at the end, so a bad entry late in the list leaves the
    // caller's vector as it was.
    std::vector<mqtt_broker_t> brokers;
    for (;;) {
        const std::size_t comma = text.find(',');
        mqtt_broker_t broker;
        // Without a comma, substr takes all the remaining text. Empty text, a doubled comma or a
        // trailing one yields an empty entry, which parse_broker_entry refuses.
        if (!parse_broker_entry(text.substr(0, comma), default_port, &broker)) {
            return false;
        }
        brokers.push_back(std::move(broker));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    *out = std::move(brokers);
    return true;
}

std::string mqtt_broker_text(const mqtt_broker_t &broker)
{
    // A colon is enough to recognise IPv6, because the parser stores such hosts without brackets
    // and admits no colon in other names.
    const bool v6 = broker.host.find(':') != std::string::npos;
    return (v6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(broker.port);
}

bool is_setting_entry(std::string_view entry)
{
    const std::size_t eq = entry.find('=');
    // An entry without "=" is compared whole, as substr up to npos takes everything. The name must
    // match in full, so "CAR_ROOTS=x" is not a setting.
    const std::string_view name = entry.substr(0, eq);
    for (const char *const *setting = k_setting_variables; *setting; ++setting) {
        if (name == *setting) {
            return true;
        }
    }
    return false;
}

int settings_load(void)
{
    // Starts from the defaults again, so a second call keeps nothing from the first. The three
    // values set next have no initialiser in the struct.
    g_settings = car_settings_t{};
    g_settings.camera_page_url = "https://camera.example.com/webrtc";
    g_settings.camera_page_url_abroad = "https://camera-abroad.example.com/webrtc";
    g_settings.internet_check_host = "8.8.8.8";

    if (const char *v = setting_text("CAR_ROOT")) {
        std::string root = v;
        if (root.front() != '/' || has_control_chars(root)) {
            return report_bad("CAR_ROOT", "must be an absolute folder path");
        }
        // Trailing slashes go because car_path simply joins root and path: "/srv/car//" becomes
        // "/srv/car", and "/etc/x" then gives "/srv/car/etc/x". The size test leaves a lone "/"
        // for the line after the loop.
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        // "/" as the root is the same as no prefix
        g_settings.root = (root == "/") ? "" : root;
    }
    if (const char *v = setting_text("CAR_MQTT_HOST")) {
        std::vector<mqtt_broker_t> brokers;
        // Only a check: the parsed list is dropped and the text itself is stored. The default port
        // does not affect whether an entry parses, so this can run before CAR_MQTT_PORT is read.
        if (!mqtt_brokers_parse(v, g_settings.mqtt_port, &brokers)) {
            return report_bad("CAR_MQTT_HOST", "not a host, host:port or [ipv6]:port, or a comma-separated list of them");
        }
        g_settings.mqtt_host = v;
    }
    const char *port = setting_text("CAR_MQTT_PORT");
    if (port != nullptr && !parse_port(port, &g_settings.mqtt_port)) {
        return report_bad("CAR_MQTT_PORT", "not a port number in 1..65535");
    }
    // Whether the port was given is passed on, because the number alone cannot tell an explicit
    // 1883 from the default.
    if (int rc = load_tls_settings(port != nullptr); rc != 0) {
        return rc;
    }
    if (const char *v = setting_text("CAR_MQTT_KEEPALIVE_S")) {
        if (!parse_bounded(v, 5, 3600, &g_settings.mqtt_keepalive_s)) {
            return report_bad("CAR_MQTT_KEEPALIVE_S", "not a whole number of seconds in 5..3600");
        }
    }
    if (const char *v = setting_text("CAR_MQTT_RECONNECT_MAX_S")) {
        if (!parse_bounded(v, 2, 300, &g_settings.mqtt_reconnect_max_s)) {
            return report_bad("CAR_MQTT_RECONNECT_MAX_S", "not a whole number of seconds in 2..300");
        }
    }
    // MQTT carries either up to 65535 bytes; a fleet's are a device id and 40 hex
    // digits. A longer value is a mistake, refused by length alone: a password
    // is never shown, a user name would fill the log at every refused login.
    if (const char *v = setting_text("CAR_MQTT_USERNAME")) {
        if (std::strlen(v) > k_mqtt_username_max_bytes) {
            return report_too_long("CAR_MQTT_USERNAME", std::strlen(v), k_mqtt_username_max_bytes);
        }
        g_settings.mqtt_username = v;
    }
    if (const char *v = setting_text("CAR_MQTT_PASSWORD")) {
        if (std::strlen(v) > k_mqtt_password_max_bytes) {
            return report_too_long("CAR_MQTT_PASSWORD", std::strlen(v), k_mqtt_password_max_bytes);
        }
        g_settings.mqtt_password = v;
    }
    if (const char *v = setting_text("CAR_VERDICT_ANY_TOPIC")) {
        if (std::strcmp(v, "1") == 0) {
            g_settings.verdict_any_topic = true;
        } else if (std::strcmp(v, "0") != 0) {
            return report_bad("CAR_VERDICT_ANY_TOPIC", "not 0 or 1");
        }
    }
    if (const char *v = setting_text("CAR_SETTINGS_SERVER")) {
        if (!parse_host_port(v)) {
            return report_bad("CAR_SETTINGS_SERVER", "not host or host:port");
        }
        g_settings.settings_server = v;
    }
    if (const char *v = setting_text("CAR_CAMERA_PAGE_URL")) {
        if (!parse_page_url(v)) {
            return report_bad("CAR_CAMERA_PAGE_URL", "not an http:// or https:// address");
        }
        g_settings.camera_page_url = v;
    }
    if (const char *v = setting_text("CAR_CAMERA_PAGE_URL_ABROAD")) {
        if (!parse_page_url(v)) {
            return report_bad("CAR_CAMERA_PAGE_URL_ABROAD", "not an http:// or https:// address");
        }
        g_settings.camera_page_url_abroad = v;
    }
    if (const char *v = setting_text("CAR_INTERNET_CHECK_HOST")) {
        // handed to ping as one argument: a leading '-' would be read as an option
        if (!parse_host(v, false) || v[0] == '-') {
            return report_bad("CAR_INTERNET_CHECK_HOST", "not a host name or address");
        }
        g_settings.internet_check_host = v;
    }
    if (const char *v = setting_text("CAR_DEFAULT_WIFI_SSID")) {
        g_settings.default_wifi_ssid = v;
    }
    if (const char *v = setting_text("CAR_DEFAULT_WIFI_PASSWORD")) {
        g_settings.default_wifi_password = v;
    }
    // The logger reads the same variable when it starts; a value it would not take
    // ends the process here, before anything is logged.
    if (const char *v = setting_text("CAR_LOG_MAX_MB")) {
        if (!parse_bounded(v, 1, 100000, &g_settings.log_max_mb)) {
            return report_bad("CAR_LOG_MAX_MB", "not a whole number of MiB in 1..100000");
        }
    }
    // Comes after CAR_ROOT has been stored, as the search for an update source goes through it.
    if (int rc = load_update_settings(); rc != 0) {
        return rc;
    }
    return 0;
}

// Reads the text line by line and keeps the last value seen for each of three fields; blank lines
// do not start a new set. An absent Enabled field counts as yes.
bool update_source_configured(std::string_view text)
{
    std::string enabled = "yes";
    std::string uris;
    std::string signed_by;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t colon = line.find(':');
        // Comments, lines without a colon and lines that begin with a blank, which deb822 uses to
        // continue a field, are passed over.
        if (line.empty() || line.front() == '#' || line.front() == ' ' || line.front() == '\t' ||
            colon == std::string_view::npos) {
            continue;
        }
        // Field names are matched without regard to case. The split is at the first colon, so a
        // URI keeps the colons of its own.
        std::string key(trim_blanks(line.substr(0, colon)));
        for (char &c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string value(trim_blanks(line.substr(colon + 1)));
        if (key == "enabled") {
            enabled = value;
        } else if (key == "uris") {
            uris = value;
        } else if (key == "signed-by") {
            signed_by = value;
        }
    }
    for (char &c : enabled) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Signed-By must be an absolute path here; a key fingerprint in that field does not count as a
    // configured source.
    if (enabled == "no" || uris.empty() || signed_by.empty() || signed_by.front() != '/') {
        return false;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts and a folder does not.
    return stat(car_path(signed_by).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Joins by plain concatenation, which works because the stored root is either empty or ends
// without a slash. A path already returned from here must not be passed in again, or a set root
// would be added twice.
std::string car_path(std::string_view absolute_path)
{
    if (absolute_path.empty() || absolute_path.front() != '/') {
        return std::string(absolute_path);
    }
    std::string path = g_settings.root;
    path.append(absolute_path);
    return path;
}

// An empty name gives the home folder itself, without a trailing slash. With the root "/srv", the
// name "log" gives "/srv/home/orangepi/car/master/log".
std::string car_home_path(std::string_view name_in_home)
{
    std::string path(k_car_home);
    if (!name_in_home.empty()) {
        path.push_back('/');
        path.append(name_in_home);
    }
    return car_path(path);
}
