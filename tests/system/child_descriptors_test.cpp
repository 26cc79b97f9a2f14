// What the controller's children start with: standard input, output and error,
// nothing else. Each kind of child (the browser, nmcli, the player, pactl, the
// reboot, the window commands) is started while the vehicle's session to the
// broker is live, and its stand-in lists the descriptors it found open.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/local_process.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;

constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;

struct fd_record {
    double at_s = 0;
    std::string first_arg;
    std::string inherited;  // " 3=socket:[123] ..." or empty
};

std::vector<fd_record> fd_records(const Vehicle &v, const std::string &tool)
{
    std::vector<fd_record> records;
    for (const std::string &line : harness::read_lines(v.fake_dir() + "/" + tool + ".fds")) {
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) {
            continue;
        }
        records.push_back({std::stod(line.substr(0, tab1)), line.substr(tab1 + 1, tab2 - tab1 - 1),
                           line.substr(tab2 + 1)});
    }
    return records;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ChildDescriptorsTest, EveryKindOfChildStartsWithOnlyItsStandardDescriptors)
{
    Broker broker;
    MqttClient app(broker.port());
    Options o;
    o.device_id = k_device_id;
    o.use_broker(broker.port());
    Vehicle v(o);
    std::ofstream(v.fake_dir() + "/record-fds").put('\n');
    // The audio thread's second pactl comes 3 s after its first: with each
    // taking 4 s, it starts once the session is up.
    std::ofstream(v.fake_dir() + "/pactl.sleep") << "4\n";
    v.start();
    ASSERT_TRUE(harness::wait_subscribed(v, app, k_app2dev, 99, 60s));
    const double live_s = now_s();

    app.publish(k_app2dev, R"({"head":{"message_type":2003},"body":{}})");
    app.publish(k_app2dev, R"({"head":{"message_type":2012},"body":{}})");
    app.publish(k_app2dev, R"({"head":{"message_type":2001},"body":{"audioLink":"http://clips/a.mp3",)"
                           R"("key":"k","status":0,"volume":0.5}})");
    // The clip's player has started before the reboot asks for the end of the session.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (const fd_record &r : fd_records(v, "sudo")) {
                if (r.first_arg == "ffplay") {
                    return true;
                }
            }
            return false;
        },
        20s));
    app.publish(k_app2dev, R"({"head":{"message_type":2011},"body":{}})");

    struct expected_child {
        const char *tool;
        const char *first_arg;  // "" for any
    };
    const expected_child kinds[] = {
        {"su", "-"},          // the camera page's browser, started again and again
        {"nmcli", ""},        // the Wi-Fi scan
        {"sudo", "ffplay"},   // the player
        {"pactl", ""},        // the sound routing
        {"sudo", "reboot"},   // the reboot
        {"xdotool", ""},      // the refresh's window commands
    };
    for (const expected_child &kind : kinds) {
        SCOPED_TRACE(std::string(kind.tool) + " " + kind.first_arg);
        auto live_ones = [&] {
            std::vector<fd_record> found;
            for (const fd_record &r : fd_records(v, kind.tool)) {
                if (r.at_s >= live_s && (*kind.first_arg == '\0' || r.first_arg == kind.first_arg)) {
                    found.push_back(r);
                }
            }
            return found;
        };
        ASSERT_TRUE(testsupport::wait_until([&] { return !live_ones().empty(); }, 20s))
            << "not started while the session was live";
        for (const fd_record &r : live_ones()) {
            EXPECT_EQ(r.inherited, "") << "started with descriptors of the controller";
        }
    }
}

}  // namespace
