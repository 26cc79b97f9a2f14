// The desired version as it comes on ota2dev/<id>, the unit's state file, and
// the decision what the vehicle reports and when it asks for the install.
#include "update/update_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kind = update_desired::kind;

// With kind none the loop compares the kind alone, so the third string has no effect there.
struct DesiredCase {
    std::string payload;
    kind what;
    std::string version_or_reason;  // the version when wanted, a part of the reason when malformed
};

// The table holds kinds, versions and reason fragments but not the rollout or downgrade of an
// accepted payload, so a separate parse after the loop covers those two.
TEST(UpdateDesiredTest, PayloadsAsTheTableSays)
{
    // The 2000-digit version makes a payload of 2014 bytes and is expected to fail on the
    // 1024-byte limit, not on the 29-byte version limit, so the total size has to be reported
    // first. The unknown member extra is accepted, while a rollout or downgrade of the wrong JSON
    // type spoils a payload whose version is good.
    const std::vector<DesiredCase> cases = {
        {"", kind::none, ""},
        {R"({"version":"1.4.0","rollout":"r20270105a","downgrade":false})", kind::wanted, "1.4.0"},
        {R"({"version":"1:1.4.0-2"})", kind::wanted, "1:1.4.0-2"},
        {R"({"version":"1.4.0","rollout":"r1","downgrade":true,"extra":1})", kind::wanted, "1.4.0"},
        {"not json", kind::malformed, "not JSON"},
        {R"(["1.4.0"])", kind::malformed, "not a JSON object"},
        {R"({"rollout":"r1"})", kind::malformed, "version missing"},
        {R"({"version":140})", kind::malformed, "version missing"},
        {R"({"version":""})", kind::malformed, "version missing"},
        {R"({"version":"v1.4"})", kind::malformed, "not a Debian version"},
        {R"({"version":"1.4.0.0.0.0.0.0.0.0.0.0.0.0.0.0"})", kind::malformed, "at most 29 bytes"},
        {R"({"version":"1.4.0","rollout":"r 1"})", kind::malformed, "rollout"},
        {R"({"version":"1.4.0","rollout":7})", kind::malformed, "rollout"},
        {R"({"version":"1.4.0","rollout":")" + std::string(65, 'r') + "\"}", kind::malformed, "rollout"},
        {R"({"version":"1.4.0","downgrade":"yes"})", kind::malformed, "downgrade must be true or false"},
        {R"({"version":"1.4.0","downgrade":1})", kind::malformed, "downgrade"},
        {"{\"version\":\"" + std::string(2000, '1') + "\"}", kind::malformed, "longer than 1024 bytes"},
    };
    for (const DesiredCase &c : cases) {
        const update_desired d = update_desired_parse(c.payload);
        EXPECT_EQ(d.what, c.what) << c.payload;
        if (c.what == kind::wanted) {
            EXPECT_EQ(d.version, c.version_or_reason) << c.payload;
        } else if (c.what == kind::malformed) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // starts-with test; the prefix occurring later in the text would give npos and fail.
            EXPECT_EQ(d.reason.rfind("malformed desired version: ", 0), 0u) << d.reason;
            EXPECT_NE(d.reason.find(c.version_or_reason), std::string::npos) << c.payload << " -> " << d.reason;
        }
    }
    const update_desired full = update_desired_parse(R"({"version":"1.4.0","rollout":"r2","downgrade":true})");
    EXPECT_EQ(full.rollout, "r2");
    EXPECT_TRUE(full.downgrade);
}

TEST(UpdateReportTest, MembersInTheirOrder)
{
    // The expected text is compared byte for byte, so member order and the absence of spaces
    // count. An empty reason is still written, and since appears as a number without quotes.
    EXPECT_EQ(update_report_text({"pending", "r1", "1.3.0", "1.4.0", "", 1799118000}),
              R"({"state":"pending","rollout":"r1","from":"1.3.0","to":"1.4.0","reason":"","since":1799118000})");
}

TEST(UpdateUnitStateTest, TheUnitsFileIsTakenOrLeft)
{
    // step and packages lie outside the report's own members, and their presence must not make the
    // file unreadable.
    const update_unit_state unit = update_unit_state_parse(
        R"({"state":"verifying","rollout":"r1","from":"1.3.0","to":"1.4.0","reason":"","since":17,"step":"verify","packages":["car-master"]})");
    ASSERT_TRUE(unit.present);
    EXPECT_EQ(unit.report.state, "verifying");
    EXPECT_EQ(unit.report.since, 17);
    EXPECT_TRUE(unit.busy());
    EXPECT_FALSE(update_unit_state_parse(
                     R"({"state":"rolled_back","rollout":"r1","from":"1.3.0","to":"1.4.0","reason":"x","since":1,"step":"rolled_back"})")
                     .busy());
    // The breaks are, in order: no text, cut-off JSON, an array instead of an object, an unknown
    // state, a missing since, and a number where to needs a string.
    for (const char *bad : {"", "{", "[]", R"({"state":"sleeping","since":1})", R"({"state":"done"})",
                            R"({"state":"done","since":1,"to":4})"}) {
        EXPECT_FALSE(update_unit_state_parse(bad).present) << bad;
    }
}

// Builds a unit state that counts as present, coming from 1.3.0 with since 99. Only rolled_back
// gets a reason, which lets a row prove that the unit's own reason reaches the report. Without a
// step argument the step repeats the state, so done gives step done.
update_unit_state unit_of(const std::string &state, const std::string &to, const std::string &rollout,
                          const std::string &step = "")
{
    update_unit_state u;
    u.present = true;
    u.report = {state, rollout, "1.3.0", to, state == "rolled_back" ? "no heartbeat in 120 s" : "", 99};
    u.step = step.empty() ? state : step;
    return u;
}

// Members from desired to start_failure are inputs copied into update_inputs; state, reason and
// request are the expected outcome, and what only labels a failed row.
struct DecisionCase {
    const char *what;
    std::string desired;
    update_unit_state unit;
    bool parked;
    bool held;
    bool requested;
    std::string start_failure;
    std::string state;   // reported
    std::string reason;  // reported
    bool request;
};

TEST(UpdateDecisionTest, ReportsAndRequestsAsTheTableSays)
{
    const std::string wanted = R"({"version":"1.4.0","rollout":"r1"})";
    const std::vector<DecisionCase> cases = {
        {"nothing wanted, no unit state", "", {}, true, false, false, "", "idle", "", false},
        {"nothing wanted, the unit's last word", "", unit_of("done", "1.3.0", "r0"), true, false, false, "", "done", "",
         false},
        {"driven: pending and waiting", wanted, {}, false, false, false, "", "pending", "", false},
        {"parked: asked for", wanted, {}, true, false, false, "", "pending", "", true},
        {"parked but a Wi-Fi change or a reboot under way", wanted, {}, true, true, false, "", "pending", "", false},
        {"asked already: not again", wanted, {}, true, false, true, "", "pending", "", false},
        {"the unit could not be started", wanted, {}, true, false, true, "systemctl start failed", "failed",
         "systemctl start failed", false},
        {"lower version refused", R"({"version":"1.2.9","rollout":"r1"})", {}, true, false, false, "", "failed",
         "downgrade not allowed", false},
        {"lower version with downgrade", R"({"version":"1.2.9","rollout":"r1","downgrade":true})", {}, true, false,
         false, "", "pending", "", true},
        {"the running version: done at once", R"({"version":"1.3.0","rollout":"r1"})", {}, true, false, false, "",
         "done", "", false},
        {"the running version in another form", R"({"version":"0:1.3.0-0","rollout":"r1"})", {}, true, false, false,
         "", "done", "", false},
        {"malformed: failed, nothing asked", R"({"version":"1.4.0","downgrade":"no"})", {}, true, false, false, "",
         "failed", "malformed desired version: downgrade must be true or false", false},
        {"the unit under way: its state, nothing asked", wanted, unit_of("installing", "1.4.0", "r1", "install"),
         true, false, false, "", "installing", "", false},
        {"the unit busy with another version", R"({"version":"1.5.0","rollout":"r2"})",
         unit_of("downloading", "1.4.0", "r1", "download"), true, false, false, "", "downloading", "", false},
        {"answered: rolled back in this rollout, not again", wanted, unit_of("rolled_back", "1.4.0", "r1"), true,
         false, false, "", "rolled_back", "no heartbeat in 120 s", false},
        {"rolled back before, a new rollout asks again", R"({"version":"1.4.0","rollout":"r2"})",
         unit_of("rolled_back", "1.4.0", "r1"), true, false, false, "", "pending", "", true},
        {"the unit's done for an older version: a new one", wanted, unit_of("done", "1.3.0", "r0"), true, false,
         false, "", "pending", "", true},
    };
    for (const DecisionCase &c : cases) {
        // Inputs are built afresh per row, so nothing set for one row leaks into the next.
        update_inputs in;
        in.desired = update_desired_parse(c.desired);
        in.unit = c.unit;
        // With 1.3.0 running in each row, 1.2.9 is a downgrade, 1.4.0 an upgrade, and 0:1.3.0-0
        // has to compare equal although its text differs.
        in.running = "1.3.0";
        in.parked = c.parked;
        in.held = c.held;
        in.requested = c.requested;
        in.start_failure = c.start_failure;
        const update_decision d = update_decide(in);
        EXPECT_EQ(d.report.state, c.state) << c.what;
        EXPECT_EQ(d.report.reason, c.reason) << c.what;
        // Pending alone does not mean a request: the driven, held and already requested rows
        // report pending with request false.
        EXPECT_EQ(d.request, c.request) << c.what;
        // The report must name a starting version in every row, the malformed and idle ones
        // included.
        EXPECT_FALSE(d.report.from.empty()) << c.what;
    }
}

TEST(UpdateDecisionTest, APendingReportNamesTheWay)
{
    // Only desired and running are set; the other members keep their defaults, and the resulting
    // state and request are not checked here.
    update_inputs in;
    in.desired = update_desired_parse(R"({"version":"1.4.0","rollout":"r7"})");
    in.running = "1.3.0";
    const update_report r = update_decide(in).report;
    EXPECT_EQ(r.rollout, "r7");
    EXPECT_EQ(r.from, "1.3.0");
    EXPECT_EQ(r.to, "1.4.0");
}

}  // namespace
