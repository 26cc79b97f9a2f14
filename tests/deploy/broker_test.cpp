// The fleet's broker as shipped in deploy/broker/: TLS, accounts and the ACL,
// against a real mosquitto started from those very files.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/fleet_broker.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ClientOptions;
using testsupport::FleetBroker;
using testsupport::FleetBrokerOptions;
using testsupport::MqttClient;

constexpr const char *k_a = "SM020200000001";
constexpr const char *k_b = "SM020200000002";
constexpr int k_refused = 0x87;  // MQTT 5 "not authorised"

FleetBrokerOptions fleet_accounts()
{
    FleetBrokerOptions options;
    options.accounts = {{k_a, "pw-a"},          {k_b, "pw-b"},     {"verifier", "pw-v"},
                        {"app-a", "pw-app"},    {"nobody", "pw-n"}, {"probe", "pw-probe"}};
    // An app account granted vehicle A, as README's fleet section tells an operator.
    options.acl_extra = std::string("user app-a\n") + "topic write app2dev/" + k_a + "\ntopic read " + k_a +
                        "\ntopic read dev2app/" + k_a + "\ntopic read dev_rtinfo/" + k_a +
                        "\ntopic read dev_state/" + k_a + "\n" +
                        // the test's own publisher, for the read checks
                        "user probe\ntopic write #\n";
    return options;
}

ClientOptions over_tls(const FleetBroker &broker, const std::string &user, const std::string &password)
{
    ClientOptions options;
    options.port = broker.tls_port();
    options.user = user;
    options.password = password;
    options.ca_file = broker.pki_file("ca.pem");
    return options;
}

class FleetBrokerAcl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { broker_ = new FleetBroker(fleet_accounts()); }
    static void TearDownTestSuite()
    {
        delete broker_;
        broker_ = nullptr;
    }
    static std::unique_ptr<MqttClient> login(const std::string &user, const std::string &password)
    {
        auto options = over_tls(*broker_, user, password);
        options.client_id = user;  // vehicles bind their session to their id
        return std::make_unique<MqttClient>(options);
    }
    static FleetBroker *broker_;
};

FleetBroker *FleetBrokerAcl::broker_ = nullptr;

std::string a(const char *prefix) { return std::string(prefix) + k_a; }
std::string b(const char *prefix) { return std::string(prefix) + k_b; }

struct Write {
    const char *user;
    const char *password;
    std::string topic;
    bool allowed;
};

// A publish outside the account's grants is refused in its acknowledgement
// (0x87); one inside is taken (0, or 0x10 when nobody listens yet).
TEST_F(FleetBrokerAcl, EveryPublishOutsideTheGrantsIsRefused)
{
    const std::vector<Write> matrix = {
        // vehicle A: its replies, heartbeat, turret angle and state
        {k_a, "pw-a", a(""), true},
        {k_a, "pw-a", a("dev2app/"), true},
        {k_a, "pw-a", a("dev_rtinfo/"), true},
        {k_a, "pw-a", a("dev_state/"), true},
        {k_a, "pw-a", a("ser2dev/"), false},
        {k_a, "pw-a", a("app2dev/"), false},
        {k_a, "pw-a", b("app2dev/"), false},
        {k_a, "pw-a", b(""), false},
        {k_a, "pw-a", b("dev2app/"), false},
        {k_a, "pw-a", b("dev_state/"), false},
        // the verification service: answers only
        {"verifier", "pw-v", a("ser2dev/"), true},
        {"verifier", "pw-v", b("ser2dev/"), true},
        {"verifier", "pw-v", a("app2dev/"), false},
        {"verifier", "pw-v", a(""), false},
        {"verifier", "pw-v", a("dev_state/"), false},
        // an app granted A drives A, never B, never in the server's place
        {"app-a", "pw-app", a("app2dev/"), true},
        {"app-a", "pw-app", a("ser2dev/"), false},
        {"app-a", "pw-app", b("app2dev/"), false},
        {"app-a", "pw-app", a(""), false},
        {"app-a", "pw-app", a("dev_state/"), false},
        // an account with no grants
        {"nobody", "pw-n", a("app2dev/"), false},
        {"nobody", "pw-n", a("ser2dev/"), false},
    };
    for (const Write &write : matrix) {
        SCOPED_TRACE(std::string(write.user) + " publishes on " + write.topic);
        auto client = login(write.user, write.password);
        const int reason = client->publish_reason(write.topic, "{}");
        if (write.allowed) {
            EXPECT_LT(reason, 0x80);
        } else {
            EXPECT_EQ(reason, k_refused);
        }
    }
}

struct Read {
    const char *user;
    const char *password;
    std::string filter;  // what the account subscribes to
    std::string topic;   // what is then published there
    bool allowed;
};

// mosquitto 2.0 acknowledges every subscription and enforces read rights on
// delivery: a message outside the grants never reaches the subscriber.
TEST_F(FleetBrokerAcl, NoMessageOutsideTheGrantsIsDelivered)
{
    const std::vector<Read> matrix = {
        {k_a, "pw-a", a("app2dev/"), a("app2dev/"), true},
        {k_a, "pw-a", a("ser2dev/"), a("ser2dev/"), true},
        {k_a, "pw-a", b("app2dev/"), b("app2dev/"), false},
        {k_a, "pw-a", b("ser2dev/"), b("ser2dev/"), false},
        {k_a, "pw-a", "app2dev/+", b("app2dev/"), false},
        {k_a, "pw-a", "#", b("app2dev/"), false},
        {k_a, "pw-a", b(""), b(""), false},
        {k_a, "pw-a", b("dev2app/"), b("dev2app/"), false},
        {"verifier", "pw-v", "+", a(""), true},
        {"verifier", "pw-v", "+", b(""), true},
        {"verifier", "pw-v", "#", a("app2dev/"), false},
        {"verifier", "pw-v", a("dev2app/"), a("dev2app/"), false},
        {"app-a", "pw-app", a(""), a(""), true},
        {"app-a", "pw-app", a("dev2app/"), a("dev2app/"), true},
        {"app-a", "pw-app", a("dev_rtinfo/"), a("dev_rtinfo/"), true},
        {"app-a", "pw-app", a("dev_state/"), a("dev_state/"), true},
        {"app-a", "pw-app", b(""), b(""), false},
        {"app-a", "pw-app", b("dev2app/"), b("dev2app/"), false},
        {"app-a", "pw-app", a("app2dev/"), a("app2dev/"), false},
        {"app-a", "pw-app", a("ser2dev/"), a("ser2dev/"), false},
        {"app-a", "pw-app", "#", b("dev_state/"), false},
        {"nobody", "pw-n", "+", a(""), false},
        {"nobody", "pw-n", "#", a("dev2app/"), false},
    };
    auto probe = login("probe", "pw-probe");
    for (const Read &read : matrix) {
        SCOPED_TRACE(std::string(read.user) + " reads " + read.filter + ", " + read.topic + " published");
        auto client = login(read.user, read.password);
        client->subscribe_reason(read.filter);
        probe->publish(read.topic, "probe");
        const auto got = client->wait_message(read.topic, read.allowed ? 5000ms : 300ms);
        EXPECT_EQ(got.has_value(), read.allowed);
    }
}

// A granted publish reaches the granted reader; a refused one reaches nobody.
TEST_F(FleetBrokerAcl, MessagesFlowAlongTheGrantsOnly)
{
    auto vehicle = login(k_a, "pw-a");
    auto other_vehicle = login(k_b, "pw-b");
    auto verifier = login("verifier", "pw-v");
    auto app = login("app-a", "pw-app");
    vehicle->subscribe(a("app2dev/"));
    vehicle->subscribe(a("ser2dev/"));
    verifier->subscribe("+");
    app->subscribe(a(""));

    app->publish(a("app2dev/"), "drive");
    EXPECT_TRUE(vehicle->wait_message(a("app2dev/"), 5s));
    verifier->publish(a("ser2dev/"), "verdict");
    EXPECT_TRUE(vehicle->wait_message(a("ser2dev/"), 5s));
    vehicle->publish(a(""), "request");
    EXPECT_TRUE(verifier->wait_message(a(""), 5s));
    EXPECT_TRUE(app->wait_message(a(""), 5s));

    // the other vehicle and the app cannot put words in the server's mouth
    EXPECT_EQ(other_vehicle->publish_reason(a("app2dev/"), "foreign drive"), k_refused);
    EXPECT_EQ(app->publish_reason(a("ser2dev/"), "forged verdict"), k_refused);
    EXPECT_FALSE(vehicle->wait_message(a("app2dev/"), 1s));
    EXPECT_FALSE(vehicle->wait_message(a("ser2dev/"), 100ms));
}

TEST_F(FleetBrokerAcl, NoAnonymousOrWrongPasswordLogin)
{
    EXPECT_THROW(login("", ""), std::runtime_error);
    EXPECT_THROW(login(k_a, "pw-b"), std::runtime_error);
    EXPECT_THROW(login("someone", "pw-a"), std::runtime_error);
}

// Without TLS nothing reaches the internet-facing port, and with it only a broker
// certificate from the expected CA is accepted.
TEST(FleetBrokerTls, TheTlsPortSpeaksTlsOnly)
{
    FleetBroker broker(fleet_accounts());
    ClientOptions plain = over_tls(broker, k_a, "pw-a");
    plain.ca_file.clear();
    EXPECT_THROW(MqttClient{plain}, std::runtime_error);

    ClientOptions wrong_ca = over_tls(broker, k_a, "pw-a");
    wrong_ca.ca_file = broker.pki_file("other-ca.pem");
    EXPECT_THROW(MqttClient{wrong_ca}, std::runtime_error);

    EXPECT_NO_THROW(MqttClient{over_tls(broker, k_a, "pw-a")});
}

TEST(FleetBrokerTls, ARequiredClientCertificateMustComeFromTheFleetCa)
{
    FleetBrokerOptions options = fleet_accounts();
    options.require_client_cert = true;
    FleetBroker broker(options);

    EXPECT_THROW(MqttClient{over_tls(broker, k_a, "pw-a")}, std::runtime_error);

    ClientOptions foreign = over_tls(broker, k_a, "pw-a");
    foreign.cert_file = broker.pki_file("client-other.pem");
    foreign.key_file = broker.pki_file("client-other.key");
    EXPECT_THROW(MqttClient{foreign}, std::runtime_error);

    ClientOptions fleet = over_tls(broker, k_a, "pw-a");
    fleet.cert_file = broker.pki_file("client.pem");
    fleet.key_file = broker.pki_file("client.key");
    MqttClient client(fleet);
    EXPECT_LT(client.publish_reason(a("dev2app/"), "{}"), 0x80);
    // the certificate is not a password: the account's rights stay what they were
    EXPECT_EQ(client.publish_reason(b("dev2app/"), "{}"), k_refused);
}

}  // namespace
