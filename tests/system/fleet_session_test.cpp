// The whole controller against the fleet's broker as shipped (deploy/broker/),
// with certificates made for the test: a drive command over TLS with and without
// a client certificate, every way the handshake can fail (no session, the
// reason in the log, no plain fallback, a session once the fault is mended),
// the device id as user name across an id change, another account asking for
// the vehicle's id as its client id, two vehicles with one id, and
// TLS settings that stop the controller at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/fleet_broker.h"
#include "support/local_process.h"
#include "support/takeover_broker.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using harness::wait_subscribed;
using testsupport::ClientOptions;
using testsupport::FleetBroker;
using testsupport::FleetBrokerOptions;
using testsupport::MqttClient;
using Cert = FleetBrokerOptions::Cert;

constexpr const char *k_id = "LC0101A0000001";
constexpr const char *k_new_id = "LC0101A0000002";
constexpr const char *k_car_password = "pw-car";
// Start-up holds for 10 s after the model set-up before the topics exist.
constexpr auto k_start_wait = 40s;
constexpr const char *k_tls_warning = "[WARN] 与代理的TLS握手失败: ";
// The drive command of support/broker.h on model 0101: pin 21 from neutral 75 to 68.
constexpr const char *k_moved = "pwmWrite 21 68";

// The vehicles' accounts and an app granted both ids, plus the shipped verifier.
FleetBrokerOptions fleet(Cert cert = Cert::good, bool require_client_cert = false)
{
    FleetBrokerOptions options;
    options.cert = cert;
    options.require_client_cert = require_client_cert;
    options.accounts = {{k_id, k_car_password}, {k_new_id, k_car_password}, {"app", "pw-app"}};
    for (const char *id : {k_id, k_new_id}) {
        options.acl_extra += std::string("user app\ntopic write app2dev/") + id + "\ntopic read " + id + "\n";
    }
    return options;
}

// A vehicle on the broker's TLS port, logging in under its id.
Options over_tls(const FleetBroker &broker, const std::string &id = k_id)
{
    Options o;
    o.device_id = id;
    o.use_broker(broker.tls_port());
    o.env["CAR_MQTT_TLS"] = "on";
    o.env["CAR_MQTT_CA_FILE"] = broker.pki_file("ca.pem");
    o.env["CAR_MQTT_USERNAME"] = "{id}";
    o.env["CAR_MQTT_PASSWORD"] = k_car_password;
    return o;
}

// The app, on the broker's loopback listener.
ClientOptions app_client(const FleetBroker &broker)
{
    ClientOptions c;
    c.port = broker.plain_port();
    c.user = "app";
    c.password = "pw-app";
    return c;
}

// The broker's line for a session of this client id and user name, MQTT 5, clean start.
std::string session_line(const std::string &id, const std::string &user)
{
    return "as " + id + " (p5, c1, k60, u'" + user + "')";
}

bool wait_count(Vehicle &v, const std::string &text, std::size_t count, std::chrono::milliseconds timeout)
{
    return testsupport::wait_until([&] { return harness::count_containing(v.log_lines(), text) >= count; }, timeout);
}

class TlsDriveTest : public ::testing::TestWithParam<bool> {};

TEST_P(TlsDriveTest, AVehicleObeysADriveCommandOverTls)
{
    const bool client_cert = GetParam();
    FleetBroker broker(fleet(Cert::good, client_cert));
    MqttClient app(app_client(broker));
    Options o = over_tls(broker);
    if (client_cert) {
        o.env["CAR_MQTT_CERT_FILE"] = broker.pki_file("client.pem");
        o.env["CAR_MQTT_KEY_FILE"] = broker.pki_file("client.key");
    }
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty()) << broker.log();
    ASSERT_TRUE(wait_subscribed(v, app, std::string("app2dev/") + k_id, 99));
    app.publish(std::string("app2dev/") + k_id, testsupport::drive_message(1, 100));
    EXPECT_FALSE(v.wait_trace(k_moved, 10s).empty());
    EXPECT_NE(broker.log().find(session_line(k_id, k_id)), std::string::npos) << broker.log();
    EXPECT_EQ(harness::count_containing(v.log_lines(), k_car_password), 0u);
    EXPECT_EQ(harness::count_containing(v.log_lines(), "未加密"), 0u) << "no clear-text warning with TLS";
}

INSTANTIATE_TEST_SUITE_P(ClientCertificate, TlsDriveTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Required") : std::string("NotRequired");
                         });

struct HandshakeFault {
    const char *name;
    Cert broker_cert;       // what the broker presents at first
    const char *vehicle_ca;  // the vehicle's CA file at first
    const char *reason;     // in the warning
};

void PrintTo(const HandshakeFault &f, std::ostream *os) { *os << f.name; }

class TlsHandshakeFaultTest : public ::testing::TestWithParam<HandshakeFault> {};

// No session while the fault lasts, one warning with the library's reason per
// attempt, never a plain session; once the broker (or the vehicle's CA file) is
// mended the vehicle connects by itself.
TEST_P(TlsHandshakeFaultTest, NoSessionNoFallbackAndASessionOnceMended)
{
    const HandshakeFault &fault = GetParam();
    FleetBroker broker(fleet(fault.broker_cert));
    testsupport::TempDir vehicle_files("car-ca");
    const std::string ca_file = vehicle_files.file("ca.pem");
    std::filesystem::copy_file(broker.pki_file(fault.vehicle_ca), ca_file);
    Options o = over_tls(broker);
    o.env["CAR_MQTT_CA_FILE"] = ca_file;
    Vehicle v(o);
    v.start();

    ASSERT_TRUE(wait_count(v, k_tls_warning, 3, k_start_wait + 20s)) << broker.log();
    const std::vector<std::string> lines = v.log_lines();
    EXPECT_EQ(harness::count_containing(lines, "Connected to broker"), 0u);
    EXPECT_EQ(broker.log().find(session_line(k_id, k_id)), std::string::npos) << "a session without TLS";
    std::size_t warnings = 0;
    std::size_t attempts = 0;
    for (const std::string &line : lines) {
        if (line.find(k_tls_warning) != std::string::npos) {
            ++warnings;
            EXPECT_NE(line.find(fault.reason), std::string::npos) << line;
        } else if (line.find("[WARN] mqtt fail ...") != std::string::npos) {
            ++attempts;
            EXPECT_GE(warnings, attempts) << "an attempt failed without its reason";
        }
    }
    EXPECT_LE(warnings, attempts + 1) << "one warning per attempt";

    if (fault.broker_cert == Cert::good) {
        std::filesystem::copy_file(broker.pki_file("ca.pem"), ca_file,
                                   std::filesystem::copy_options::overwrite_existing);
    } else {
        broker.restart(fleet(Cert::good));
    }
    ASSERT_FALSE(v.wait_log("Connected to broker", 30s).empty()) << broker.log();
    MqttClient app(app_client(broker));
    ASSERT_TRUE(wait_subscribed(v, app, std::string("app2dev/") + k_id, 99));
    app.publish(std::string("app2dev/") + k_id, testsupport::drive_message(1, 100));
    EXPECT_FALSE(v.wait_trace(k_moved, 10s).empty());
    EXPECT_TRUE(v.running());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TlsHandshakeFaultTest,
    // (which words name an unknown CA depends on whether the broker sends its CA along)
    ::testing::Values(HandshakeFault{"UnknownCa", Cert::good, "other-ca.pem", "certificate verify failed: "},
                      HandshakeFault{"WrongHostName", Cert::wrong_host, "ca.pem",
                                     "certificate verify failed: IP address mismatch"},
                      HandshakeFault{"ExpiredBrokerCertificate", Cert::expired, "ca.pem",
                                     "certificate verify failed: certificate has expired"},
                      HandshakeFault{"PlainBrokerOnTheTlsPort", Cert::plain, "ca.pem", "handshake failed"}),
    [](const ::testing::TestParamInfo<HandshakeFault> &info) { return std::string(info.param.name); });

// "{id}" as the user name: after an id change and the reboot that follows, the
// vehicle logs in under the new id, which the broker's access list binds to the
// new id's topics.
TEST(FleetIdentityTest, AfterAnIdChangeTheVehicleComesBackUnderItsNewIdsCredentials)
{
    FleetBroker broker(fleet());
    MqttClient app(app_client(broker));
    Vehicle v(over_tls(broker));
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty()) << broker.log();
    ASSERT_TRUE(wait_subscribed(v, app, std::string("app2dev/") + k_id, 99));
    EXPECT_NE(broker.log().find(session_line(k_id, k_id)), std::string::npos);

    app.publish(std::string("app2dev/") + k_id, std::string(R"({"head":{"message_type":2002},"body":{"id":")") +
                                                    k_new_id + R"(","date":"202612212300"}})");
    ASSERT_FALSE(v.wait_log("进入修改设备号", 10s).empty());
    ASSERT_EQ(v.fake_calls("sudo"), (std::vector<std::vector<std::string>>{{"reboot"}}));
    v.restart();  // what the reboot does; the log and the trace are kept

    ASSERT_TRUE(wait_count(v, "Connected to broker", 2, k_start_wait)) << broker.log();
    EXPECT_NE(broker.log().find(session_line(k_new_id, k_new_id)), std::string::npos) << broker.log();
    ASSERT_TRUE(wait_subscribed(v, app, std::string("app2dev/") + k_new_id, 98));
    const std::size_t moves = harness::count_containing(v.trace_lines(), k_moved);
    app.publish(std::string("app2dev/") + k_new_id, testsupport::drive_message(1, 100));
    EXPECT_TRUE(testsupport::wait_until([&] { return harness::count_containing(v.trace_lines(), k_moved) > moves; },
                                        10s))
        << "the new id's command obeyed";
}

// Another vehicle's account asking for this vehicle's id as its client id, again
// and again: the broker gives it a session under its own name, so this vehicle
// keeps its one session and obeys every command sent meanwhile.
TEST(FleetIdentityTest, AnotherAccountUnderThisIdLeavesTheSessionAlone)
{
    FleetBroker broker(fleet());
    MqttClient app(app_client(broker));
    Vehicle v(over_tls(broker));
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty()) << broker.log();
    ASSERT_TRUE(wait_subscribed(v, app, std::string("app2dev/") + k_id, 99));

    ClientOptions intruder_options;
    intruder_options.port = broker.tls_port();
    intruder_options.user = k_new_id;  // a vehicle's account, not this one's
    intruder_options.password = k_car_password;
    intruder_options.ca_file = broker.pki_file("ca.pem");
    intruder_options.client_id = k_id;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        MqttClient intruder(intruder_options);
        const std::size_t moves = harness::count_containing(v.trace_lines(), k_moved);
        app.publish(std::string("app2dev/") + k_id, testsupport::drive_message(1, 100));
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return harness::count_containing(v.trace_lines(), k_moved) > moves; }, 5s));
    }
    EXPECT_EQ(harness::count_containing(v.log_lines(), "Connected to broker"), 1u) << "the session was lost";
    EXPECT_EQ(broker.log().find(std::string("Client ") + k_id + " already connected"), std::string::npos)
        << broker.log();
}

// Two vehicles with one id (a cloned SD card): the broker hands the session to
// whichever connected last and ends the other's with "session taken over". Both
// say so in the log, and each waits the longest reconnect pause before taking it
// back, instead of throwing the other off at once. (Debian's mosquitto 2.0.11
// closes the old connection without that reason, hence the small broker.)
TEST(FleetIdentityTest, TwoVehiclesWithOneIdBothLogTheConflictAndBackOff)
{
    testsupport::TakeoverBroker broker;
    Options o;
    o.device_id = k_id;
    o.use_broker(broker.port());
    Vehicle first(o);
    Vehicle second(o);
    first.start();
    ASSERT_FALSE(first.wait_log("Connected to broker", k_start_wait).empty());
    second.start();

    const std::string conflict = "[ERROR] 另一个客户端以同一设备号 LC0101A0000001 登录，代理断开了本会话：两台车共用一个设备号";
    ASSERT_FALSE(first.wait_log(conflict, k_start_wait).empty());
    ASSERT_FALSE(second.wait_log(conflict, 30s).empty()) << "the first one never took the session back";
    std::this_thread::sleep_for(12s);  // a few more turns

    EXPECT_GE(broker.takeovers(), 3);
    for (Vehicle *v : {&first, &second}) {
        SCOPED_TRACE(v == &first ? "first" : "second");
        std::vector<long long> connected_ms;
        for (const std::string &line : v->log_lines()) {
            if (line.find("Connected to broker") != std::string::npos) {
                connected_ms.push_back(harness::log_stamp_ms(line));
            }
        }
        ASSERT_GE(connected_ms.size(), 2u);
        for (std::size_t i = 1; i < connected_ms.size(); ++i) {
            EXPECT_GE(connected_ms[i] - connected_ms[i - 1], 9500) << "connection " << i;
        }
        EXPECT_TRUE(v->running());
    }
}

// The same on the shipped broker, whose mosquitto (Debian's 2.0.11) closes the
// taken-over session without saying why: the closes soon after each CONNACK,
// again and again, are taken for the conflict, told once with the id, and the
// pause after them is the longest.
TEST(FleetIdentityTest, TwoVehiclesWithOneIdOnTheShippedBrokerAreToldAndBackOff)
{
    FleetBroker broker(fleet());
    Options o = over_tls(broker);
    o.env["CAR_MQTT_RECONNECT_MAX_S"] = "10";
    Vehicle first(o);
    Vehicle second(o);
    first.start();
    ASSERT_FALSE(first.wait_log("Connected to broker", k_start_wait).empty());
    second.start();

    const std::string clone = "[ERROR] 代理在会话建立后不久一再无故断开设备号 LC0101A0000001 的会话：可能另一台车在用同一设备号";
    Vehicle *told = nullptr;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (Vehicle *v : {&first, &second}) {
                if (harness::count_containing(v->log_lines(), clone) > 0) {
                    told = v;
                    return true;
                }
            }
            return false;
        },
        90s))
        << "no vehicle told of the clone";
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const std::vector<std::string> lines = told->log_lines();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find(clone) != std::string::npos) {
                    for (std::size_t j = i + 1; j < lines.size(); ++j) {
                        if (lines[j].find("毫秒后连接代理") != std::string::npos) {
                            return true;
                        }
                    }
                }
            }
            return false;
        },
        5s));
    const std::vector<std::string> lines = told->log_lines();
    bool after = false;
    for (const std::string &line : lines) {
        if (line.find(clone) != std::string::npos) {
            after = true;
        } else if (after && line.find("毫秒后连接代理") != std::string::npos) {
            EXPECT_NE(line.find("[INFO] 10000 毫秒后连接代理"), std::string::npos) << line;
            break;
        }
    }
    EXPECT_EQ(harness::count_containing(lines, clone), 1u) << "told once";
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
}

struct BadTlsSetting {
    const char *name;
    const char *named;  // the variable standard error must start with
    std::vector<std::pair<std::string, std::string>> env;  // "{dir}": a folder holding good.pem
};

void PrintTo(const BadTlsSetting &b, std::ostream *os) { *os << b.name; }

class BadTlsSettingTest : public ::testing::TestWithParam<BadTlsSetting> {};

TEST_P(BadTlsSettingTest, EndsWith2NamingTheVariable)
{
    testsupport::TempDir files("car-tls-files");
    { std::ofstream(files.file("good.pem")) << "-----BEGIN CERTIFICATE-----\n"; }
    Options o;
    for (auto [name, value] : GetParam().env) {
        const std::size_t at = value.find("{dir}");
        if (at != std::string::npos) {
            value.replace(at, 5, files.path());
        }
        o.env[name] = value;
    }
    Vehicle v(o);
    v.start();
    EXPECT_EQ(v.wait_exit(20s), 2);
    EXPECT_FALSE(v.wait_line_in_stderr(std::string(GetParam().named) + ": ", 1s).empty());
    EXPECT_TRUE(v.trace_lines().empty()) << "nothing done before the settings";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadTlsSettingTest,
    ::testing::Values(
        BadTlsSetting{"MissingCaFile", "CAR_MQTT_CA_FILE",
                      {{"CAR_MQTT_TLS", "on"}, {"CAR_MQTT_CA_FILE", "{dir}/missing.pem"}}},
        BadTlsSetting{"CertificateWithoutKey", "CAR_MQTT_KEY_FILE",
                      {{"CAR_MQTT_TLS", "on"}, {"CAR_MQTT_CERT_FILE", "{dir}/good.pem"}}},
        BadTlsSetting{"TlsFileWithTlsOff", "CAR_MQTT_CA_FILE",
                      {{"CAR_MQTT_TLS", "off"}, {"CAR_MQTT_CA_FILE", "{dir}/good.pem"}}}),
    [](const ::testing::TestParamInfo<BadTlsSetting> &info) { return std::string(info.param.name); });

}  // namespace
