#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::vector<const char *> k_variables = {
    "CAR_ROOT", "CAR_MQTT_HOST", "CAR_MQTT_PORT", "CAR_MQTT_USERNAME", "CAR_MQTT_PASSWORD",
    "CAR_SETTINGS_SERVER", "CAR_CAMERA_PAGE_URL", "CAR_CAMERA_PAGE_URL_ABROAD",
    "CAR_INTERNET_CHECK_HOST", "CAR_DEFAULT_WIFI_SSID", "CAR_DEFAULT_WIFI_PASSWORD", "CAR_LOG_MAX_MB"};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : k_variables) {
            unsetenv(name);
        }
    }
    void TearDown() override { SetUp(); }
};

TEST_F(SettingsTest, UnsetAndEmptyVariablesGiveTheDefaults)
{
    setenv("CAR_MQTT_HOST", "", 1);
    setenv("CAR_MQTT_PORT", "", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(g_settings.root, "");
    EXPECT_EQ(g_settings.mqtt_host, "127.0.0.1");
    EXPECT_EQ(g_settings.mqtt_port, 1883);
    EXPECT_EQ(g_settings.mqtt_username, "admin");
    EXPECT_EQ(g_settings.mqtt_password, "qorvu");
    EXPECT_EQ(g_settings.settings_server, "127.0.0.1");
    EXPECT_EQ(g_settings.camera_page_url.rfind("https://", 0), 0u);
    EXPECT_EQ(g_settings.camera_page_url_abroad.rfind("https://", 0), 0u);
    EXPECT_FALSE(g_settings.internet_check_host.empty());
    EXPECT_EQ(g_settings.default_wifi_ssid, "lurno");
    EXPECT_EQ(g_settings.default_wifi_password, "90817263");
    EXPECT_EQ(g_settings.log_max_mb, 200);
}

TEST_F(SettingsTest, EveryVariableIsTaken)
{
    setenv("CAR_ROOT", "/tmp/scratch/", 1);
    setenv("CAR_MQTT_HOST", "broker.local", 1);
    setenv("CAR_MQTT_PORT", "65535", 1);
    setenv("CAR_MQTT_USERNAME", "car", 1);
    setenv("CAR_MQTT_PASSWORD", "p@ss word", 1);
    setenv("CAR_SETTINGS_SERVER", "10.0.0.2:8080", 1);
    setenv("CAR_CAMERA_PAGE_URL", "https://cam.example/page", 1);
    setenv("CAR_CAMERA_PAGE_URL_ABROAD", "http://cam2.example/page", 1);
    setenv("CAR_INTERNET_CHECK_HOST", "example.org", 1);
    setenv("CAR_DEFAULT_WIFI_SSID", "My Net: 2", 1);
    setenv("CAR_DEFAULT_WIFI_PASSWORD", "secret", 1);
    setenv("CAR_LOG_MAX_MB", "100000", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(g_settings.root, "/tmp/scratch");
    EXPECT_EQ(g_settings.mqtt_host, "broker.local");
    EXPECT_EQ(g_settings.mqtt_port, 65535);
    EXPECT_EQ(g_settings.mqtt_username, "car");
    EXPECT_EQ(g_settings.mqtt_password, "p@ss word");
    EXPECT_EQ(g_settings.settings_server, "10.0.0.2:8080");
    EXPECT_EQ(g_settings.camera_page_url, "https://cam.example/page");
    EXPECT_EQ(g_settings.camera_page_url_abroad, "http://cam2.example/page");
    EXPECT_EQ(g_settings.internet_check_host, "example.org");
    EXPECT_EQ(g_settings.default_wifi_ssid, "My Net: 2");
    EXPECT_EQ(g_settings.default_wifi_password, "secret");
    EXPECT_EQ(g_settings.log_max_mb, 100000);
}

struct BadValue {
    const char *variable;
    const char *value;
};

// Test names show the setting and its value, not the bytes of the record.
void PrintTo(const BadValue &bad, std::ostream *os) { *os << bad.variable << " = [" << bad.value << "]"; }

class SettingsBadValueTest : public SettingsTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(SettingsBadValueTest, IsReportedWithTheVariableName)
{
    setenv(GetParam().variable, GetParam().value, 1);
    testing::internal::CaptureStderr();
    int rc = settings_load();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(err.rfind(std::string(GetParam().variable) + ":", 0), 0u) << err;
}

INSTANTIATE_TEST_SUITE_P(Values, SettingsBadValueTest,
                         ::testing::Values(BadValue{"CAR_MQTT_PORT", "0"}, BadValue{"CAR_MQTT_PORT", "65536"},
                                           BadValue{"CAR_MQTT_PORT", "18x3"}, BadValue{"CAR_MQTT_PORT", "-1"},
                                           BadValue{"CAR_MQTT_PORT", " 1883"},
                                           BadValue{"CAR_ROOT", "relative/dir"},
                                           BadValue{"CAR_MQTT_HOST", "host name"},
                                           BadValue{"CAR_SETTINGS_SERVER", "host:99999"},
                                           BadValue{"CAR_SETTINGS_SERVER", "host/path"},
                                           BadValue{"CAR_CAMERA_PAGE_URL", "ftp://x"},
                                           BadValue{"CAR_CAMERA_PAGE_URL_ABROAD", "https://a b"},
                                           BadValue{"CAR_INTERNET_CHECK_HOST", "-f"},
                                           BadValue{"CAR_LOG_MAX_MB", "0"}, BadValue{"CAR_LOG_MAX_MB", "100001"},
                                           BadValue{"CAR_LOG_MAX_MB", "20MB"}, BadValue{"CAR_LOG_MAX_MB", "-5"},
                                           BadValue{"CAR_LOG_MAX_MB", "99999999999"}),
                         [](const ::testing::TestParamInfo<BadValue> &info) {
                             return std::string(info.param.variable + 4) + "_" + std::to_string(info.index);
                         });

TEST_F(SettingsTest, RootIsPutBeforeEveryAbsolutePath)
{
    setenv("CAR_ROOT", "/scratch", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(car_path("/sys/class/thermal/thermal_zone0/temp"), "/scratch/sys/class/thermal/thermal_zone0/temp");
    EXPECT_EQ(car_home_path("Deviceld.txt"), "/scratch/home/orangepi/car/master/Deviceld.txt");
    EXPECT_EQ(car_path("relative"), "relative");

    unsetenv("CAR_ROOT");
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(car_home_path("zlog.conf"), "/home/orangepi/car/master/zlog.conf");
}

}  // namespace
