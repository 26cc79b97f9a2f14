// The fleet's broker as shipped in deploy/broker/: TLS, accounts and the ACL,
// against a real mosquitto started from those very files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/fleet_broker.h"
#include "support/local_process.h"
#include "support/temp_dir.h"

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
                        {"app-a", "pw-app"},    {"nobody", "pw-n"}, {"probe", "pw-probe"},
                        {"updater", "pw-u"}};
    // An app account granted vehicle A, as deploy/broker/acl and docs/operations.md tell an operator.
    options.acl_extra = std::string("user app-a\n") + "topic write app2dev/" + k_a + "\ntopic read " + k_a +
                        "\ntopic read ser2dev/" + k_a + "\ntopic read dev2app/" + k_a + "\ntopic read dev_rtinfo/" + k_a +
                        "\ntopic read dev_state/" + k_a + "\ntopic read dev_ota/" + k_a + "\n" +
                        // the test's own publisher, for the read checks
                        "user probe\ntopic write #\n";
    return options;
}

// Connection settings that should succeed against the broker when user and password match. Tests
// that expect a refusal start from these and spoil one field, so that field is the cause of the
// failure. The client id is left unset here; login() fills it in.
ClientOptions over_tls(const FleetBroker &broker, const std::string &user, const std::string &password)
{
    ClientOptions options;
    options.port = broker.tls_port();
    options.user = user;
    options.password = password;
    options.ca_file = broker.pki_file("ca.pem");
    return options;
}

// One broker serves the whole suite and is started before its first test and stopped after its
// last. The tests change no accounts or ACL lines, so sharing it is enough; tests that need other
// broker options or edit the password file start their own.
class FleetBrokerAcl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { broker_ = new FleetBroker(fleet_accounts()); }
    static void TearDownTestSuite()
    {
        delete broker_;
        broker_ = nullptr;
    }
    // Opens a new session for the account. A refused login comes out as std::runtime_error from
    // the MqttClient constructor, so a returned pointer means the session is up. The caller owns
    // the client.
    static std::unique_ptr<MqttClient> login(const std::string &user, const std::string &password)
    {
        auto options = over_tls(*broker_, user, password);
        options.client_id = user;  // vehicles bind their session to their id
        return std::make_unique<MqttClient>(options);
    }
    static FleetBroker *broker_;
};

FleetBroker *FleetBrokerAcl::broker_ = nullptr;

// Topic of vehicle A under a prefix: a("dev2app/") is "dev2app/SM020200000001". An empty prefix
// gives the bare id, which is itself a topic, the one a vehicle sends its requests on.
std::string a(const char *prefix) { return std::string(prefix) + k_a; }
std::string b(const char *prefix) { return std::string(prefix) + k_b; }

// One row of the publish matrix: who publishes, where, and whether the broker should take it.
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
        // its update reports, never the version wanted of it or another's report
        {k_a, "pw-a", a("dev_ota/"), true},
        {k_a, "pw-a", b("dev_ota/"), false},
        {k_a, "pw-a", a("ota2dev/"), false},
        {k_a, "pw-a", b("ota2dev/"), false},
        // the rollouts' account: the desired versions only
        {"updater", "pw-u", a("ota2dev/"), true},
        {"updater", "pw-u", b("ota2dev/"), true},
        {"updater", "pw-u", a("dev_ota/"), false},
        {"updater", "pw-u", a("dev_state/"), false},
        {"updater", "pw-u", a("app2dev/"), false},
        {"updater", "pw-u", a("ser2dev/"), false},
        {"updater", "pw-u", a(""), false},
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
        {"app-a", "pw-app", a("dev_ota/"), false},
        {"app-a", "pw-app", a("ota2dev/"), false},
        {"verifier", "pw-v", a("ota2dev/"), false},
        // an account with no grants
        {"nobody", "pw-n", a("app2dev/"), false},
        {"nobody", "pw-n", a("ser2dev/"), false},
        {"nobody", "pw-n", a("ota2dev/"), false},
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

// One row of the delivery matrix. Filter and topic differ where a wildcard is tested: with filter
// "#" and a message on B's app2dev topic, the filter matches, so only the ACL can hold the message
// back.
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
        {k_a, "pw-a", a("ota2dev/"), a("ota2dev/"), true},
        {k_a, "pw-a", b("ota2dev/"), b("ota2dev/"), false},
        {k_a, "pw-a", "ota2dev/+", b("ota2dev/"), false},
        {k_a, "pw-a", b("dev_ota/"), b("dev_ota/"), false},
        {"updater", "pw-u", "dev_ota/+", a("dev_ota/"), true},
        {"updater", "pw-u", "dev_ota/+", b("dev_ota/"), true},
        {"updater", "pw-u", "dev_state/+", b("dev_state/"), true},
        {"updater", "pw-u", a("ota2dev/"), a("ota2dev/"), false},
        {"updater", "pw-u", a("app2dev/"), a("app2dev/"), false},
        {"updater", "pw-u", "+", a(""), false},
        {"updater", "pw-u", a("dev2app/"), a("dev2app/"), false},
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
        {"app-a", "pw-app", a("ser2dev/"), a("ser2dev/"), true},   // the verdict on its token
        {"app-a", "pw-app", b("ser2dev/"), b("ser2dev/"), false},
        {"app-a", "pw-app", "ser2dev/+", b("ser2dev/"), false},
        {"app-a", "pw-app", "#", b("dev_state/"), false},
        {"app-a", "pw-app", a("dev_ota/"), a("dev_ota/"), true},
        {"app-a", "pw-app", b("dev_ota/"), b("dev_ota/"), false},
        {"app-a", "pw-app", "dev_ota/+", b("dev_ota/"), false},
        {"app-a", "pw-app", a("ota2dev/"), a("ota2dev/"), false},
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
    app->subscribe(a("ser2dev/"));

    app->publish(a("app2dev/"), "drive");
    EXPECT_TRUE(vehicle->wait_message(a("app2dev/"), 5s));
    verifier->publish(a("ser2dev/"), "verdict");
    EXPECT_TRUE(vehicle->wait_message(a("ser2dev/"), 5s));
    EXPECT_TRUE(app->wait_message(a("ser2dev/"), 5s)) << "a refused app could not see why";
    vehicle->publish(a(""), "request");
    EXPECT_TRUE(verifier->wait_message(a(""), 5s));
    EXPECT_TRUE(app->wait_message(a(""), 5s));

    // the other vehicle and the app cannot put words in the server's mouth
    EXPECT_EQ(other_vehicle->publish_reason(a("app2dev/"), "foreign drive"), k_refused);
    EXPECT_EQ(app->publish_reason(a("ser2dev/"), "forged verdict"), k_refused);
    EXPECT_FALSE(vehicle->wait_message(a("app2dev/"), 1s));
    EXPECT_FALSE(vehicle->wait_message(a("ser2dev/"), 100ms));
}

struct Takeover {
    const char *user;  // the account that asks for another's client id
    const char *password;
    const char *victim;  // that client id: a vehicle's, or the verification service's
    const char *victim_password;
    std::string victim_topic;  // what the victim reads
};

// A client id belongs to its account: whoever connects under a vehicle's or the
// verifier's id gets a session under its own name, and the owner's session
// stays up (a taken-over session would come back without its subscription and
// miss the next message).
TEST_F(FleetBrokerAcl, NoAccountEndsAnotherAccountsSession)
{
    const std::vector<Takeover> cases = {
        {k_a, "pw-a", k_b, "pw-b", b("app2dev/")},
        {"app-a", "pw-app", k_b, "pw-b", b("app2dev/")},
        {k_a, "pw-a", "verifier", "pw-v", a("")},
        {"app-a", "pw-app", "verifier", "pw-v", a("")},
        {"nobody", "pw-n", "verifier", "pw-v", a("")},
    };
    auto probe = login("probe", "pw-probe");
    for (const Takeover &take : cases) {
        SCOPED_TRACE(std::string(take.user) + " connects as " + take.victim);
        auto victim = login(take.victim, take.victim_password);
        victim->subscribe(take.victim_topic);
        for (int round = 0; round < 4; ++round) {
            // on either listener: the internet's and the services' on loopback
            auto options = over_tls(*broker_, take.user, take.password);
            if (round % 2 == 1) {
                options.port = broker_->plain_port();
                options.ca_file.clear();
            }
            options.client_id = take.victim;
            MqttClient intruder(options);
            probe->publish(take.victim_topic, "after round " + std::to_string(round));
            EXPECT_TRUE(victim->wait_message(take.victim_topic, 5s)) << "round " << round;
        }
    }
    EXPECT_EQ(broker_->log().find("already connected, closing old connection"), std::string::npos) << broker_->log();
}

TEST_F(FleetBrokerAcl, NoAnonymousOrWrongPasswordLogin)
{
    // Three different causes: no user name at all, a known account with another vehicle's
    // password, and an unknown name with a password that belongs to someone else.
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
    // With no CA file the client connects without TLS. The port number stays that of the TLS
    // listener, so the failure comes from the protocol and not from a closed port.
    plain.ca_file.clear();
    EXPECT_THROW(MqttClient{plain}, std::runtime_error);

    ClientOptions wrong_ca = over_tls(broker, k_a, "pw-a");
    wrong_ca.ca_file = broker.pki_file("other-ca.pem");
    EXPECT_THROW(MqttClient{wrong_ca}, std::runtime_error);

    // The control case: with the right CA the same broker accepts the same account, so the two
    // refusals above come from the changed settings.
    EXPECT_NO_THROW(MqttClient{over_tls(broker, k_a, "pw-a")});
}

TEST(FleetBrokerTls, ARequiredClientCertificateMustComeFromTheFleetCa)
{
    FleetBrokerOptions options = fleet_accounts();
    options.require_client_cert = true;
    FleetBroker broker(options);

    // Account, password and CA are right; what is lacking is a client certificate, and that alone
    // must stop the login.
    EXPECT_THROW(MqttClient{over_tls(broker, k_a, "pw-a")}, std::runtime_error);

    // A certificate with its matching key, but from another CA. It shows that the broker checks
    // who issued the certificate and not merely that one was sent.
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

namespace {

// Result of one run of the provision script. The status stays -1 when the script did not end by
// exiting, for example when a signal killed it, so it cannot be mistaken for an exit code.
struct Provisioned {
    int status = -1;
    std::string out;
};

// Runs the script through the shell and collects its standard output. The arguments are one shell
// string: spaces split them and quotes group them, which the refusal test below makes use of. With
// a redirect the output goes to that file and out stays empty. Error messages are dropped, so
// callers judge by the status.
Provisioned provision(const std::string &arguments, const std::string &redirect = "")
{
    const std::string command = std::string(CAR_SOURCE_DIR) + "/scripts/provision " + arguments + " 2>/dev/null" +
                                (redirect.empty() ? "" : " >" + redirect);
    Provisioned result;
    FILE *pipe = popen(command.c_str(), "r");
    char buf[256];
    // Reads to the end of the output before pclose() waits for the child, so the child cannot hang
    // on a full pipe. fread() does not end the buffer with a zero, hence the append by length.
    for (size_t n = 0; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) {
        result.out.append(buf, n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Value of a NAME=value line, or an empty string when there is none. The search includes the line
// break before the name, so a longer name ending in the same letters does not match, and a setting
// on the very first line is not found.
std::string setting(const std::string &env, const std::string &name)
{
    const auto at = env.find("\n" + name + "=");
    if (at == std::string::npos) {
        return "";
    }
    // The 2 covers the line break and the "=". In "\nCAR_MQTT_TLS=on\n" the match is at 0 and the
    // name has 12 characters, so the value starts at 14.
    const auto start = at + name.size() + 2;
    return env.substr(start, env.find('\n', start) - start);
}

// Turns the exception of a failed login into false, so that it can be polled. The trial session
// ends with the try block.
bool logs_in(const FleetBroker &broker, const std::string &user, const std::string &password)
{
    try {
        MqttClient client(over_tls(broker, user, password));
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

TEST(FleetProvision, AProvisionedVehicleLogsInUnderItsIdAndASecondRunReplacesThePassword)
{
    FleetBroker broker(fleet_accounts());
    // The script edits the password file of the running broker itself. The broker takes up the
    // change on reload(), so each run of the script below is followed by one.
    const std::string passwd = broker.folder() + "/passwd";
    const std::string id = "SM010100000042";

    const Provisioned first = provision(id + " --password-file " + passwd);
    ASSERT_EQ(first.status, 0);
    // The user name is printed as the literal text "{id}", not as this vehicle's id, while the
    // account in the broker carries the id itself.
    EXPECT_EQ(setting(first.out, "CAR_MQTT_USERNAME"), "{id}");
    EXPECT_EQ(setting(first.out, "CAR_MQTT_TLS"), "on");
    const std::string password = setting(first.out, "CAR_MQTT_PASSWORD");
    EXPECT_GE(password.size(), 32u);  // 128 bits at least, in hex
    broker.reload();
    // The reload does not have to be finished when reload() returns, so the login is tried
    // repeatedly for up to 5 s.
    ASSERT_TRUE(testsupport::wait_until([&] { return logs_in(broker, id, password); }, 5000ms));
    {
        MqttClient vehicle(over_tls(broker, id, password));
        // No ACL line was added for this id, and the script is given just the password file. The
        // right to its own topic therefore comes from rules that apply to a vehicle by its name.
        EXPECT_LT(vehicle.publish_reason("dev2app/" + id, "{}"), 0x80);
        EXPECT_EQ(vehicle.publish_reason(a("app2dev/"), "{}"), k_refused);
    }

    const Provisioned second = provision(id + " --password-file " + passwd);
    ASSERT_EQ(second.status, 0);
    const std::string replaced = setting(second.out, "CAR_MQTT_PASSWORD");
    EXPECT_NE(replaced, password);
    broker.reload();
    // Waits for the new password first: once it works the reload is done, and the refusal of the
    // old one on the next line means something. In the other order the old password could still be
    // valid for a moment.
    ASSERT_TRUE(testsupport::wait_until([&] { return logs_in(broker, id, replaced); }, 5000ms));
    EXPECT_FALSE(logs_in(broker, id, password));
    EXPECT_TRUE(logs_in(broker, "verifier", "pw-v"));  // the other accounts are kept
}

// --out: the settings file is the owner's alone and its password is the one the
// broker takes (tests/scripts/secrets_test.py tries to read it as another account).
TEST(FleetProvision, SettingsWrittenWithOutAreTheOwnersAloneAndLogIn)
{
    FleetBroker broker(fleet_accounts());
    const std::string env = broker.folder() + "/car-master.env";
    const std::string id = "SM020200000043";
    const Provisioned made = provision(id + " --password-file " + broker.folder() + "/passwd --out " + env);
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(made.out, "");  // nothing on standard output
    struct stat info {};
    ASSERT_EQ(stat(env.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string settings;
    {
        FILE *file = fopen(env.c_str(), "r");
        ASSERT_NE(file, nullptr);
        char buf[512];
        for (size_t n = 0; (n = fread(buf, 1, sizeof buf, file)) > 0;) {
            settings.append(buf, n);
        }
        fclose(file);
    }
    const std::string password = setting(settings, "CAR_MQTT_PASSWORD");
    ASSERT_EQ(password.size(), 40u);
    broker.reload();
    EXPECT_TRUE(testsupport::wait_until([&] { return logs_in(broker, id, password); }, 5000ms));
    EXPECT_EQ(provision(id + " --password-file " + broker.folder() + "/passwd --out " + env).status, 2)
        << "an existing file is kept";
}

TEST(FleetProvision, WhatIsNoDeviceIdIsRefused)
{
    testsupport::TempDir dir("car-provision");
    const std::string passwd = " --password-file " + dir.path() + "/passwd";
    // A device id is "SM" and twelve digits. The list has no argument at all, a plain name, too
    // few digits, thirteen digits, and a colon, which separates the fields of a password file. The
    // space makes the shell pass two arguments, and the single quotes carry the "$" through it
    // unchanged.
    for (const char *id : {"", "verifier", "SM0202", "SM0202000000011", "SM02020000000:", "SM0202000000 1",
                                  "'SM02020000000$'"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(provision(std::string(id) + passwd).status, 2);
    }
    // Two valid ids in one call and an unknown option end with the same status 2 as a bad id.
    EXPECT_EQ(provision("SM020200000001 SM020200000002" + passwd).status, 2);
    EXPECT_EQ(provision("SM020200000001 --colour" + passwd).status, 2);
    struct stat info {};
    EXPECT_NE(stat((dir.path() + "/passwd").c_str(), &info), 0);  // nothing was written
    EXPECT_EQ(provision("--help").status, 0);
}

}  // namespace
