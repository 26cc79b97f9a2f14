// The settings file the package installs shows every setting at its default:
// taking every commented-out line as it stands must change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings.h"

namespace {

// Returns name and value of lines that begin exactly with "#CAR_" and hold a '='. Prose comments
// and active lines are passed over, and an unreadable file gives an empty list.
std::vector<std::pair<std::string, std::string>> documented_settings()
{
    std::vector<std::pair<std::string, std::string>> settings;
    std::ifstream file(CAR_SOURCE_DIR "/deploy/car-master.env");
    std::string line;
    while (std::getline(file, line)) {
        size_t eq = line.find('=');
        if (line.rfind("#CAR_", 0) == 0 && eq != std::string::npos) {
            // For "#CAR_LOG_MAX_MB=200" the '=' is at 15, so 14 characters from position 1 give
            // the name without '#'. Splitting at the first '=' lets a value contain more of them.
            settings.emplace_back(line.substr(1, eq - 1), line.substr(eq + 1));
        }
    }
    return settings;
}

TEST(SettingsFileTest, EveryDocumentedValueIsTheDefault)
{
    std::vector<std::pair<std::string, std::string>> documented = documented_settings();
    // Without this floor an empty list would let the test pass with nothing compared.
    ASSERT_GE(documented.size(), 11u) << "deploy/car-master.env not read";
    // Values inherited from the caller's environment would otherwise pass for defaults.
    for (const auto &[name, value] : documented) {
        unsetenv(name.c_str());
    }
    ASSERT_EQ(settings_load(), 0);
    // A copy, since the second load overwrites g_settings.
    const car_settings_t defaults = g_settings;

    for (const auto &[name, value] : documented) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    ASSERT_EQ(settings_load(), 0) << "a documented default does not parse";
    // Fields are compared one by one, so a new setting needs its own line here.
    EXPECT_EQ(g_settings.root, defaults.root);
    EXPECT_EQ(g_settings.mqtt_host, defaults.mqtt_host);
    EXPECT_EQ(g_settings.mqtt_port, defaults.mqtt_port);
    EXPECT_EQ(g_settings.mqtt_username, defaults.mqtt_username);
    EXPECT_EQ(g_settings.mqtt_password, defaults.mqtt_password);
    EXPECT_EQ(g_settings.settings_server, defaults.settings_server);
    EXPECT_EQ(g_settings.camera_page_url, defaults.camera_page_url);
    EXPECT_EQ(g_settings.camera_page_url_abroad, defaults.camera_page_url_abroad);
    EXPECT_EQ(g_settings.internet_check_host, defaults.internet_check_host);
    EXPECT_EQ(g_settings.default_wifi_ssid, defaults.default_wifi_ssid);
    EXPECT_EQ(g_settings.default_wifi_password, defaults.default_wifi_password);
    EXPECT_EQ(g_settings.mqtt_tls, defaults.mqtt_tls);
    EXPECT_EQ(g_settings.mqtt_ca_file, defaults.mqtt_ca_file);
    EXPECT_EQ(g_settings.mqtt_cert_file, defaults.mqtt_cert_file);
    EXPECT_EQ(g_settings.mqtt_key_file, defaults.mqtt_key_file);
    EXPECT_EQ(g_settings.verdict_any_topic, defaults.verdict_any_topic);

    // Later tests in this process should find the variables unset again.
    for (const auto &[name, value] : documented) {
        unsetenv(name.c_str());
    }
}

}  // namespace
