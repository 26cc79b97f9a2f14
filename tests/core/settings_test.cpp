/*
 * Checks how settings_load() turns the CAR_* environment variables into the global g_settings, and
 * how broker lists and file paths are made from the result. The fixtures clear those variables
 * around a test, which then sets its own, calls settings_load() and reads g_settings after a 0, or
 * the captured standard error after a 2. Refused values sit in parameter tables, one for single
 * variables and one for combinations of the TLS settings, which need files in a temporary folder.
 * The environment and g_settings belong to the whole process, so a test relies on the clearing and
 * on its own load, not on what ran before it.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

// A variable that a test here sets has to be in this list. Otherwise its value would stay for the
// tests that follow in the same process, and one exported in the developer's shell would upset the
// test of the defaults.
const std::vector<const char *> k_variables = {
    "CAR_ROOT", "CAR_MQTT_HOST", "CAR_MQTT_PORT", "CAR_MQTT_USERNAME", "CAR_MQTT_PASSWORD",
    "CAR_SETTINGS_SERVER", "CAR_CAMERA_PAGE_URL", "CAR_CAMERA_PAGE_URL_ABROAD",
    "CAR_INTERNET_CHECK_HOST", "CAR_DEFAULT_WIFI_SSID", "CAR_DEFAULT_WIFI_PASSWORD", "CAR_LOG_MAX_MB",
    "CAR_MQTT_TLS", "CAR_MQTT_CA_FILE", "CAR_MQTT_CERT_FILE", "CAR_MQTT_KEY_FILE", "CAR_VERDICT_ANY_TOPIC",
    "CAR_MQTT_KEEPALIVE_S", "CAR_MQTT_RECONNECT_MAX_S"};

class SettingsTest : public ::testing::Test {
protected:
    // Only the environment is reset. g_settings keeps what the last load put there, so a test has
    // to call settings_load() before it looks at a field.
    void SetUp() override
    {
        for (const char *name : k_variables) {
            unsetenv(name);
        }
    }
    // SetUp() is virtual, so in a derived fixture this runs the derived version too:
    // TlsSettingsTest writes its files once more here, while its folder member still exists.
    void TearDown() override { SetUp(); }
};

TEST_F(SettingsTest, UnsetAndEmptyVariablesGiveTheDefaults)
{
    // A variable set to "" is not the same to getenv() as one that is unset. Host and port are
    // empty here and the others unset, so one load covers both ways to reach a default.
    setenv("CAR_MQTT_HOST", "", 1);
    setenv("CAR_MQTT_PORT", "", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(g_settings.root, "");
    EXPECT_EQ(g_settings.mqtt_host, "127.0.0.1");
    EXPECT_EQ(g_settings.mqtt_port, 1883);
    EXPECT_EQ(g_settings.mqtt_username, "admin");
    EXPECT_EQ(g_settings.mqtt_password, "qorvu");
    EXPECT_EQ(g_settings.settings_server, "127.0.0.1");
    // rfind() with position 0 can match only at the start, so a result of 0 means "begins with".
    // Only the scheme is held fixed for the two page addresses, and their defaults may change
    // without touching this test.
    EXPECT_EQ(g_settings.camera_page_url.rfind("https://", 0), 0u);
    EXPECT_EQ(g_settings.camera_page_url_abroad.rfind("https://", 0), 0u);
    EXPECT_FALSE(g_settings.internet_check_host.empty());
    EXPECT_EQ(g_settings.default_wifi_ssid, "lurno");
    EXPECT_EQ(g_settings.default_wifi_password, "90817263");
    EXPECT_EQ(g_settings.log_max_mb, 200);
    EXPECT_FALSE(g_settings.mqtt_tls);
    EXPECT_EQ(g_settings.mqtt_ca_file, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(g_settings.mqtt_cert_file, "");
    EXPECT_EQ(g_settings.mqtt_key_file, "");
    EXPECT_FALSE(g_settings.verdict_any_topic);
    EXPECT_EQ(g_settings.mqtt_keepalive_s, 60);
    EXPECT_EQ(g_settings.mqtt_reconnect_max_s, 10);
}

TEST_F(SettingsTest, EveryVariableIsTaken)
{
    // The slash at the end must go: the root is stored as "/tmp/scratch", so that putting it
    // before "/sys/..." gives no double slash.
    setenv("CAR_ROOT", "/tmp/scratch/", 1);
    setenv("CAR_MQTT_HOST", "broker.local", 1);
    // 65535 is the highest port taken, as 65536 is refused in the table below. In the same way
    // 100000 MB and 3600 s are the upper ends of their ranges, and 2 s is the lower end for the
    // reconnect limit.
    setenv("CAR_MQTT_PORT", "65535", 1);
    setenv("CAR_MQTT_USERNAME", "car", 1);
    setenv("CAR_MQTT_PASSWORD", "p@ss word", 1);
    setenv("CAR_SETTINGS_SERVER", "10.0.0.2:8080", 1);
    setenv("CAR_CAMERA_PAGE_URL", "https://cam.example/page", 1);
    setenv("CAR_CAMERA_PAGE_URL_ABROAD", "http://cam2.example/page", 1);
    setenv("CAR_INTERNET_CHECK_HOST", "example.org", 1);
    // Spaces and colons are ordinary characters in a network name and must come through unchanged,
    // whereas a space inside a broker's host name is refused.
    setenv("CAR_DEFAULT_WIFI_SSID", "My Net: 2", 1);
    setenv("CAR_DEFAULT_WIFI_PASSWORD", "secret", 1);
    setenv("CAR_LOG_MAX_MB", "100000", 1);
    setenv("CAR_MQTT_KEEPALIVE_S", "3600", 1);
    setenv("CAR_MQTT_RECONNECT_MAX_S", "2", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(g_settings.mqtt_keepalive_s, 3600);
    EXPECT_EQ(g_settings.mqtt_reconnect_max_s, 2);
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

// One variable with a value that must make the load fail by itself, the other variables being
// unset.
struct BadValue {
    const char *variable;
    const char *value;
};

// Test names show the setting and its value, not the bytes of the record.
void PrintTo(const BadValue &bad, std::ostream *os) { *os << bad.variable << " = [" << bad.value << "]"; }

// Deriving from SettingsTest gives each table entry a cleared environment, so the failure can come
// only from the entry's own variable.
class SettingsBadValueTest : public SettingsTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(SettingsBadValueTest, IsReportedWithTheVariableName)
{
    setenv(GetParam().variable, GetParam().value, 1);
    testing::internal::CaptureStderr();
    int rc = settings_load();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 2);
    // The report has to open with the name and a colon, such as "CAR_MQTT_PORT:", with nothing
    // printed before it. The wording after the colon is left free.
    EXPECT_EQ(err.rfind(std::string(GetParam().variable) + ":", 0), 0u) << err;
}

// The numeric entries stand one step outside the accepted ranges (port 0 and 65536, keepalive 4
// and 3601, reconnect 1 and 301, log size 0 and 100001) or are not plain digits: "18x3", " 1883",
// "60s". The broker entries cover an empty list element, port 0, a bad port in a later element, an
// unclosed bracket, a missing colon after the bracket and brackets around something that is no
// IPv6 address.
INSTANTIATE_TEST_SUITE_P(Values, SettingsBadValueTest,
                         ::testing::Values(BadValue{"CAR_MQTT_PORT", "0"}, BadValue{"CAR_MQTT_PORT", "65536"},
                                           BadValue{"CAR_MQTT_PORT", "18x3"}, BadValue{"CAR_MQTT_PORT", "-1"},
                                           BadValue{"CAR_MQTT_PORT", " 1883"},
                                           BadValue{"CAR_ROOT", "relative/dir"},
                                           BadValue{"CAR_MQTT_HOST", "host name"},
                                           BadValue{"CAR_MQTT_HOST", "a,,b"},
                                           BadValue{"CAR_MQTT_HOST", "a,"},
                                           BadValue{"CAR_MQTT_HOST", "a:0"},
                                           BadValue{"CAR_MQTT_HOST", "a:1883,b:x"},
                                           BadValue{"CAR_MQTT_HOST", "[::1"},
                                           BadValue{"CAR_MQTT_HOST", "[::1]1883"},
                                           BadValue{"CAR_MQTT_HOST", "[host]:1883"},
                                           BadValue{"CAR_MQTT_KEEPALIVE_S", "4"},
                                           BadValue{"CAR_MQTT_KEEPALIVE_S", "3601"},
                                           BadValue{"CAR_MQTT_KEEPALIVE_S", "60s"},
                                           BadValue{"CAR_MQTT_RECONNECT_MAX_S", "1"},
                                           BadValue{"CAR_MQTT_RECONNECT_MAX_S", "301"},
                                           BadValue{"CAR_SETTINGS_SERVER", "host:99999"},
                                           BadValue{"CAR_SETTINGS_SERVER", "host/path"},
                                           BadValue{"CAR_CAMERA_PAGE_URL", "ftp://x"},
                                           BadValue{"CAR_CAMERA_PAGE_URL_ABROAD", "https://a b"},
                                           BadValue{"CAR_INTERNET_CHECK_HOST", "-f"},
                                           BadValue{"CAR_LOG_MAX_MB", "0"}, BadValue{"CAR_LOG_MAX_MB", "100001"},
                                           BadValue{"CAR_LOG_MAX_MB", "20MB"}, BadValue{"CAR_LOG_MAX_MB", "-5"},
                                           BadValue{"CAR_LOG_MAX_MB", "99999999999"}),
                         [](const ::testing::TestParamInfo<BadValue> &info) {
                             // Skips the four characters of "CAR_", so the first entry is named
                             // MQTT_PORT_0. The index keeps names unique where a variable appears
                             // more than once, and the value cannot serve because GoogleTest
                             // allows only letters, digits and underscores in a name. Inserting an
                             // entry renumbers the ones after it.
                             return std::string(info.param.variable + 4) + "_" + std::to_string(info.index);
                         });

// A user name or password over the limit is refused by its length: the variable
// named, the value never shown; at the limit it is taken.
TEST_F(SettingsTest, OverlongUserNameAndPasswordAreRefusedWithoutShowingThem)
{
    // The limits come from the constants in the settings header, so the test follows when one of
    // them changes.
    const struct {
        const char *variable;
        std::size_t max_bytes;
    } limits[] = {{"CAR_MQTT_USERNAME", k_mqtt_username_max_bytes}, {"CAR_MQTT_PASSWORD", k_mqtt_password_max_bytes}};
    for (const auto &limit : limits) {
        SCOPED_TRACE(limit.variable);
        setenv(limit.variable, std::string(limit.max_bytes, 'u').c_str(), 1);
        EXPECT_EQ(settings_load(), 0);
        // One byte over shows that the limit itself is the last length taken. 70000 is more than
        // the 16-bit length field of an MQTT string can hold (65535), and the report must still
        // give the full count.
        for (std::size_t bytes : {limit.max_bytes + 1, std::size_t{70000}}) {
            setenv(limit.variable, std::string(bytes, 'u').c_str(), 1);
            testing::internal::CaptureStderr();
            EXPECT_EQ(settings_load(), 2);
            const std::string err = testing::internal::GetCapturedStderr();
            // The whole text is compared, not just its start, so a report that included any part
            // of the value would fail here.
            EXPECT_EQ(err, std::string(limit.variable) + ": " + std::to_string(bytes) + " bytes, longer than the " +
                               std::to_string(limit.max_bytes) + " allowed\n");
        }
        // Without this the overlong user name would still be set when the password's turn comes,
        // and the load at the password's limit would be refused for the wrong variable.
        unsetenv(limit.variable);
    }
}

// The TLS settings with files that are there: a fixture folder holds them.
class TlsSettingsTest : public SettingsTest {
protected:
    // The base version has to be called, since this one replaces it and the variables would
    // otherwise stay set. The files hold only a header line, the key file included, so the tests
    // that expect a 0 with them would fail if settings_load() began to parse certificates. Each
    // stream is a temporary, closed at the end of its statement, so the text is on disk before a
    // load.
    void SetUp() override
    {
        SettingsTest::SetUp();
        for (const char *name : {"ca.pem", "client.pem", "client.key"}) {
            std::ofstream(dir_.file(name)) << "-----BEGIN CERTIFICATE-----\n";
        }
    }
    // "{dir}" in a value stands for the fixture's folder.
    std::string in_dir(const std::string &value) const
    {
        // Only the first mark is replaced, and 5 is its length: "{dir}/ca.pem" becomes the
        // folder's path followed by "/ca.pem". A value without the mark, such as "on", is returned
        // unchanged.
        const std::size_t at = value.find("{dir}");
        return at == std::string::npos ? value : value.substr(0, at) + dir_.path() + value.substr(at + 5);
    }
    testsupport::TempDir dir_{"car-settings"};
};

TEST_F(TlsSettingsTest, TlsOnTakesItsFilesAndMovesThePortDefaultTo8883)
{
    setenv("CAR_MQTT_TLS", "on", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_TRUE(g_settings.mqtt_tls);
    EXPECT_EQ(g_settings.mqtt_port, 8883);
    EXPECT_EQ(g_settings.mqtt_ca_file, "/etc/ssl/certs/ca-certificates.crt");

    // A port that is set wins over the default that TLS brings: 18883 stays, not 8883.
    setenv("CAR_MQTT_PORT", "18883", 1);
    setenv("CAR_MQTT_CA_FILE", in_dir("{dir}/ca.pem").c_str(), 1);
    setenv("CAR_MQTT_CERT_FILE", in_dir("{dir}/client.pem").c_str(), 1);
    setenv("CAR_MQTT_KEY_FILE", in_dir("{dir}/client.key").c_str(), 1);
    setenv("CAR_VERDICT_ANY_TOPIC", "1", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(g_settings.mqtt_port, 18883);
    EXPECT_EQ(g_settings.mqtt_ca_file, in_dir("{dir}/ca.pem"));
    EXPECT_EQ(g_settings.mqtt_cert_file, in_dir("{dir}/client.pem"));
    EXPECT_EQ(g_settings.mqtt_key_file, in_dir("{dir}/client.key"));
    EXPECT_TRUE(g_settings.verdict_any_topic);

    // The variables of the previous load are still set. The file settings must go because they are
    // refused while TLS is off, and the port must go because it would hide the return of the
    // default to 1883.
    setenv("CAR_MQTT_TLS", "off", 1);
    for (const char *name : {"CAR_MQTT_PORT", "CAR_MQTT_CA_FILE", "CAR_MQTT_CERT_FILE", "CAR_MQTT_KEY_FILE"}) {
        unsetenv(name);
    }
    setenv("CAR_VERDICT_ANY_TOPIC", "0", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_FALSE(g_settings.mqtt_tls);
    EXPECT_EQ(g_settings.mqtt_port, 1883);
    EXPECT_FALSE(g_settings.verdict_any_topic);
}

// A combination of variables that must be refused. case_name becomes part of the test's name, so
// it has to be unique and made of letters, digits or underscores.
struct BadTlsSettings {
    const char *case_name;
    // It need not be among those set: in CertWithoutKey it is CAR_MQTT_KEY_FILE, the half of the
    // pair that is absent.
    const char *named;  // the variable the report must start with
    std::vector<std::pair<const char *, const char *>> env;
};

void PrintTo(const BadTlsSettings &bad, std::ostream *os) { *os << bad.case_name; }

class TlsSettingsBadTest : public TlsSettingsTest, public ::testing::WithParamInterface<BadTlsSettings> {};

TEST_P(TlsSettingsBadTest, IsReportedWithTheVariableName)
{
    // The mark is replaced here and not in the table, because the table is built before any
    // fixture, and so before its folder exists.
    for (const auto &[name, value] : GetParam().env) {
        setenv(name, in_dir(value).c_str(), 1);
    }
    testing::internal::CaptureStderr();
    const int rc = settings_load();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(err.rfind(std::string(GetParam().named) + ":", 0), 0u) << err;
}

// Certificate and key go together, and the report names the missing half. TLS files given while
// TLS is off or unset are an error rather than ignored; with both certificate and key set, the
// certificate is the one named. CaFileIsAFolder shows that a path which merely exists is not
// enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsSettingsBadTest,
    ::testing::Values(
        BadTlsSettings{"TlsNeitherOnNorOff", "CAR_MQTT_TLS", {{"CAR_MQTT_TLS", "yes"}}},
        BadTlsSettings{"MissingCaFile", "CAR_MQTT_CA_FILE",
                       {{"CAR_MQTT_TLS", "on"}, {"CAR_MQTT_CA_FILE", "{dir}/no-such.pem"}}},
        BadTlsSettings{"CaFileIsAFolder", "CAR_MQTT_CA_FILE", {{"CAR_MQTT_TLS", "on"}, {"CAR_MQTT_CA_FILE", "{dir}"}}},
        BadTlsSettings{"MissingCertFile", "CAR_MQTT_CERT_FILE",
                       {{"CAR_MQTT_TLS", "on"},
                        {"CAR_MQTT_CERT_FILE", "{dir}/no-such.pem"},
                        {"CAR_MQTT_KEY_FILE", "{dir}/client.key"}}},
        BadTlsSettings{"MissingKeyFile", "CAR_MQTT_KEY_FILE",
                       {{"CAR_MQTT_TLS", "on"},
                        {"CAR_MQTT_CERT_FILE", "{dir}/client.pem"},
                        {"CAR_MQTT_KEY_FILE", "{dir}/no-such.key"}}},
        BadTlsSettings{"CertWithoutKey", "CAR_MQTT_KEY_FILE",
                       {{"CAR_MQTT_TLS", "on"}, {"CAR_MQTT_CERT_FILE", "{dir}/client.pem"}}},
        BadTlsSettings{"KeyWithoutCert", "CAR_MQTT_CERT_FILE",
                       {{"CAR_MQTT_TLS", "on"}, {"CAR_MQTT_KEY_FILE", "{dir}/client.key"}}},
        BadTlsSettings{"CaFileWithTlsUnset", "CAR_MQTT_CA_FILE", {{"CAR_MQTT_CA_FILE", "{dir}/ca.pem"}}},
        BadTlsSettings{"ClientCertWithTlsOff", "CAR_MQTT_CERT_FILE",
                       {{"CAR_MQTT_TLS", "off"},
                        {"CAR_MQTT_CERT_FILE", "{dir}/client.pem"},
                        {"CAR_MQTT_KEY_FILE", "{dir}/client.key"}}},
        BadTlsSettings{"KeyWithTlsOff", "CAR_MQTT_KEY_FILE",
                       {{"CAR_MQTT_TLS", "off"}, {"CAR_MQTT_KEY_FILE", "{dir}/client.key"}}},
        BadTlsSettings{"VerdictSwitchNotZeroOrOne", "CAR_VERDICT_ANY_TOPIC", {{"CAR_VERDICT_ANY_TOPIC", "yes"}}}),
    [](const ::testing::TestParamInfo<BadTlsSettings> &info) { return std::string(info.param.case_name); });

TEST_F(SettingsTest, RootIsPutBeforeEveryAbsolutePath)
{
    setenv("CAR_ROOT", "/scratch", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(car_path("/sys/class/thermal/thermal_zone0/temp"), "/scratch/sys/class/thermal/thermal_zone0/temp");
    EXPECT_EQ(car_home_path("Deviceld.txt"), "/scratch/home/orangepi/car/master/Deviceld.txt");
    // The root applies to absolute paths only; a relative one comes back as it was, even with
    // CAR_ROOT set.
    EXPECT_EQ(car_path("relative"), "relative");

    unsetenv("CAR_ROOT");
    ASSERT_EQ(settings_load(), 0);
    EXPECT_EQ(car_home_path("zlog.conf"), "/home/orangepi/car/master/zlog.conf");
}

// CAR_MQTT_HOST as a list: each entry's host as the library takes it and its
// port, CAR_MQTT_PORT (here 1999) where the entry has none.
struct BrokerListCase {
    const char *text;
    std::vector<std::pair<std::string, int>> brokers;
};

TEST(BrokerListTest, EntriesAreTakenInOrderWithTheirPorts)
{
    // Brackets are removed from the host and spaces around an entry are dropped. In "[::1]:1885"
    // the port follows the bracket, while in the bare "::1" no colon is read as a port separator,
    // so it gets 1999.
    const BrokerListCase cases[] = {
        {"127.0.0.1", {{"127.0.0.1", 1999}}},
        {"a.example:1884,b.example", {{"a.example", 1884}, {"b.example", 1999}}},
        {" a , b:2 ", {{"a", 1999}, {"b", 2}}},
        {"[::1]:1885,[fe80::1]", {{"::1", 1885}, {"fe80::1", 1999}}},
        {"::1", {{"::1", 1999}}},  // a lone IPv6 address, as one broker was always given
        {"10.0.0.1:65535,10.0.0.2:1,10.0.0.3", {{"10.0.0.1", 65535}, {"10.0.0.2", 1}, {"10.0.0.3", 1999}}},
    };
    for (const BrokerListCase &c : cases) {
        std::vector<mqtt_broker_t> got;
        ASSERT_TRUE(mqtt_brokers_parse(c.text, 1999, &got)) << c.text;
        // Copied into pairs so that hosts, ports and their order are compared in a single check.
        std::vector<std::pair<std::string, int>> seen;
        for (const mqtt_broker_t &b : got) {
            seen.emplace_back(b.host, b.port);
        }
        EXPECT_EQ(seen, c.brokers) << c.text;
    }
    // Starts with an entry so that a parser which cleared or partly filled the output before
    // finding the empty element after the comma would be noticed.
    std::vector<mqtt_broker_t> kept = {{"x", 1}};
    EXPECT_FALSE(mqtt_brokers_parse("a,", 1999, &kept));
    ASSERT_EQ(kept.size(), 1u) << "a refused list leaves the output alone";
    // The reverse of parsing: a host that contains colons gets its brackets back, so that the port
    // can be told apart from the address.
    EXPECT_EQ(mqtt_broker_text({"::1", 1883}), "[::1]:1883");
    EXPECT_EQ(mqtt_broker_text({"broker", 8883}), "broker:8883");
}

TEST_F(SettingsTest, ABrokerListTakesThePortSetForEntriesWithoutOne)
{
    setenv("CAR_MQTT_HOST", "127.0.0.1:1884,localhost", 1);
    setenv("CAR_MQTT_PORT", "1999", 1);
    ASSERT_EQ(settings_load(), 0);
    // settings_load() checks the list but stores it as text. It is split only by
    // mqtt_brokers_parse(), which is where mqtt_port fills in for "localhost".
    EXPECT_EQ(g_settings.mqtt_host, "127.0.0.1:1884,localhost");
    std::vector<mqtt_broker_t> brokers;
    ASSERT_TRUE(mqtt_brokers_parse(g_settings.mqtt_host, g_settings.mqtt_port, &brokers));
    // Must stop the test on failure, as the next line indexes the second element.
    ASSERT_EQ(brokers.size(), 2u);
    EXPECT_EQ(brokers[1].port, 1999);
}

}  // namespace
