// The envelope checks, the idle-count reset, the routing by type and the drive and
// pin commands, driven through device_message_receive (and the message callback for
// what happens before it) on model 0101 of the simulated board.
#include "mqtt/mqtt_infor_handle.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "control/board_calls.h"
#include "control/devcontrol_common.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "mqtt/fake_path.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "mqtt/session_thread.h"
#include "support/broker.h"
#include "support/scratch.h"

namespace {

using controltest::LogMark;
using controltest::take_calls;
using controltest::without_stamps;
using testsupport::unix_now;

// Holds the id that SetUp passes to set_topics. The two topic constants below repeat it, so a
// change here must be made in all three or the verdict's topic check would compare different
// names.
constexpr const char *k_device_id = "LC0101A0000001";
constexpr const char *k_app2dev = "app2dev/LC0101A0000001";
constexpr const char *k_ser2dev = "ser2dev/LC0101A0000001";

// Returns two bare JSON members without braces, ready to be spliced into a body. The expiry is
// written as a quoted string and lies an hour after the call, so a command built here stays valid
// for the whole test.
std::string valid_token_members()
{
    return R"("token":"tok-1","token_time":")" + std::to_string(unix_now() + 3600) + "\"";
}

// Builds a type 3 command around pwm_ctrl, which goes in as raw JSON so a case can also pass a
// value that is no object, such as 5. The zeroed pin_setctrl has to be there: a drive command
// without it is ignored.
std::string drive(const std::string &pwm_ctrl)
{
    return R"({"head":{"message_type":3},"body":{)" + valid_token_members() + R"(,"pwm_ctrl":)" + pwm_ctrl +
           R"(,"pin_setctrl":{"pin":0,"val":0}}})";
}

// The counterpart of drive() for type 4: here pin_setctrl is the raw part and pwm_ctrl the filler
// that must be present.
std::string pin(const std::string &pin_setctrl)
{
    return R"({"head":{"message_type":4},"body":{)" + valid_token_members() +
           R"(,"pwm_ctrl":{"type":0,"mode":0,"val":0},"pin_setctrl":)" + pin_setctrl + "}}";
}

// Gives each test a scratch root, a log session and a recording sudo, then puts the process-wide
// globals into a known state. The globals outlive a test, so whatever a new test changes and later
// ones depend on belongs in SetUp.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : log_(root_), fakes_({"sudo"}) {}

    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        controltest::start_model(101);
        testsupport::set_topics(k_device_id);
        g_settings.verdict_any_topic = false;
        // A verdict with status "0" clears this flag, so it has to be raised again before every
        // test.
        g_service_verify = true;
        g_secret_key_index = true;
        g_verify_count = 0;  // no verification request in these tests
        // 0xAA is a marker: no command here carries it, so a field that still reads 0xAA
        // afterwards was not written.
        g_valt = {0xAA, 0xAA, 0xAA, 0};
    }

    // On the app's topic unless told otherwise, as commands come.
    int receive(const std::string &json, const char *topic = k_app2dev)
    {
        cJSON *root = cJSON_Parse(json.c_str());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns an int. Execution therefore goes on after a parse failure.
        EXPECT_NE(root, nullptr) << json;
        int rc = device_message_receive(root, topic);
        // The tree stays the caller's: it is freed here once the dispatcher has returned, so a
        // handler must neither delete it nor keep pointers into it.
        cJSON_Delete(root);
        return rc;
    }

    // The message callback as the network loop calls it.
    void deliver(const std::string &payload, bool retain = false)
    {
        // The message struct takes a non-const char pointer, hence a local copy that lives until
        // the callback has returned.
        std::string topic = k_app2dev;
        mosquitto_message m{};
        m.topic = topic.data();
        // An empty payload is handed over as a null pointer with length 0, not as a pointer to an
        // empty string.
        m.payload = payload.empty() ? nullptr : const_cast<char *>(payload.data());
        m.payloadlen = static_cast<int>(payload.size());
        m.retain = retain;
        mqtt_set_message_handler(device_message_receive);  // as the start-up hands it
        on_message(nullptr, nullptr, &m);
    }

    // Drops the time stamps so that records can be compared as whole strings.
    std::vector<std::string> records_since(const LogMark &mark) { return without_stamps(mark.since()); }

    // Must stay declared before log_, which is constructed from it. Members are built in
    // declaration order and destroyed in reverse, so the log session also ends before its root
    // goes.
    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
    testsupport::FakePath fakes_;  // a reboot or id change here only reaches the recording sudo
};

// One envelope and its outcome: 1 when the body is missing or no object, 3 when the head or the
// type cannot be used, 0 when the message was routed, even to no handler.
struct EnvelopeCase {
    const char *name;
    const char *json;
    int rc;
    int routed_type;  // g_message_type afterwards; only checked when rc is 0
};

TEST_F(DispatchTest, EnvelopeChecksAndTheIdleCountReset)
{
    // Member names match without regard to case and the first match counts, so "Head" with type 3
    // loses to the earlier "head" with 97. Numbers become ints by cutting the fraction (-96.9
    // gives -96) and by clamping at the int limits (1e12 gives INT_MAX).
    const EnvelopeCase cases[] = {
        {"no body", R"({"head":{"message_type":99}})", 1, 0},
        {"string body", R"({"head":{"message_type":99},"body":"x"})", 1, 0},
        {"string type", R"({"head":{"message_type":"99"},"body":{}})", 3, 0},
        {"no head", R"({"body":{}})", 3, 0},
        {"string head", R"({"head":"99","body":{}})", 3, 0},
        {"no type", R"({"head":{},"body":{}})", 3, 0},
        {"array root", R"([{"head":{"message_type":99},"body":{}}])", 3, 0},
        {"unknown type", R"({"head":{"message_type":99},"body":{}})", 0, 99},
        {"other spellings", R"({"HEAD":{"Message_Type":98},"Body":{}})", 0, 98},
        {"first match wins", R"({"head":{"message_type":97},"Head":{"message_type":3},"body":{}})", 0, 97},
        {"fraction cut toward zero", R"({"head":{"message_type":-96.9},"body":{}})", 0, -96},
        {"clamped above", R"({"head":{"message_type":1e12},"body":{}})", 0, INT_MAX},
        {"clamped below", R"({"head":{"message_type":-1e12},"body":{}})", 0, INT_MIN},
        {"extra members ignored", R"({"x":1,"head":{"message_type":95,"y":2},"body":{}})", 0, 95},
    };
    for (const EnvelopeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // 5 and 12345 are start values that no case expects as a result, so a reset count or a
        // stored type shows up at once.
        g_devcontrol_exit_count = 5;
        g_message_type = 12345;
        LogMark mark(log_);
        EXPECT_EQ(receive(c.json), c.rc);
        // none of these types is known: none holds the idle stop off
        EXPECT_EQ(g_devcontrol_exit_count.load(), 5);
        if (c.rc == 0) {
            EXPECT_EQ(g_message_type, c.routed_type);
            // An unknown type leaves exactly this one record, since without a route there is no
            // closing text to log.
            EXPECT_EQ(records_since(mark),
                      std::vector<std::string>{"[DEBUG] message_type: " + std::to_string(c.routed_type)});
        } else {
            // A refused envelope must leave the previous type in place and write nothing to the
            // log.
            EXPECT_EQ(g_message_type, 12345);
            EXPECT_TRUE(records_since(mark).empty());
        }
    }
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(DispatchTest, EmptyBodyOfADriveCommandIsRefusedAndLeavesTheIdleCountRunning)
{
    // Non-zero on purpose: a restart would set the count to 0.
    g_devcontrol_exit_count = 3;
    LogMark mark(log_);
    // The return code is 0 although the command is refused. It reports on the envelope only, so a
    // refusal has to be read from the log, the count and the board calls.
    EXPECT_EQ(receive(R"({"head":{"message_type":3},"body":{}})"), 0);
    EXPECT_EQ(g_devcontrol_exit_count.load(), 3);
    // The order is part of the check: type, the gate's reason, the refusal, then the route's
    // closing text, which is logged whether or not the handler ran.
    EXPECT_EQ(records_since(mark), (std::vector<std::string>{"[DEBUG] message_type: 3", "[DEBUG] 验证为空",
                                                             "[WARN] 验证不通过", "[DEBUG] 进入pwm控制"}));
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(DispatchTest, ATypeOf3Point9DrivesLikeType3)
{
    std::string json = drive(R"({"type":1,"mode":1,"val":100})");
    // 16 is the length of the text replaced: 14 characters for the quoted name, one for the colon,
    // one for the 3.
    json.replace(json.find("\"message_type\":3"), 16, "\"message_type\":3.9");
    LogMark mark(log_);
    EXPECT_EQ(receive(json), 0);
    EXPECT_EQ(g_message_type, 3);
    EXPECT_EQ(take_calls(), controltest::Calls{"pwmWrite 21 68"});
    std::vector<std::string> records = records_since(mark);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "[DEBUG] 进入pwm控制");
}

TEST_F(DispatchTest, DriveCommandFillsTheRecordWithLowBytes)
{
    // Each field keeps the low 8 bits of the integer: 300 is 256 + 44 and gives 44, 257 gives 1,
    // and -255 + 256 gives 1 too. A JSON true counts as 1, while a string or null counts as 0,
    // even the string "1". The record's fourth member is not compared.
    struct Case {
        const char *pwm_ctrl;
        device_valt_t expected;
    } cases[] = {
        {R"({"type":1,"mode":1,"val":100})", {1, 1, 100, 0}},
        {R"({"type":1,"mode":1,"val":300})", {1, 1, 44, 0}},
        {R"({"type":257,"mode":-255,"val":99.9})", {1, 1, 99, 0}},
        {R"({"type":true,"mode":"1","val":null})", {1, 0, 0, 0}},
        {R"({"TYPE":2,"Mode":2,"VAL":7})", {2, 2, 7, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pwm_ctrl);
        // Refilled for each case, or a field left unwritten could pass on the value of the case
        // before.
        g_valt = {0xAA, 0xAA, 0xAA, 0};
        EXPECT_EQ(receive(drive(c.pwm_ctrl)), 0);
        EXPECT_EQ(g_valt.type, c.expected.type);
        EXPECT_EQ(g_valt.mode, c.expected.mode);
        EXPECT_EQ(g_valt.val, c.expected.val);
    }
    // The log shows the value after the cut, 44, not the 300 that was sent.
    EXPECT_TRUE(log_.has("DEBUG", "valTemp:44"));
}

TEST_F(DispatchTest, DriveModeOneReachesTheModelOutput)
{
    LogMark mark(log_);
    EXPECT_EQ(receive(drive(R"({"type":1,"mode":1,"val":100})")), 0);
    EXPECT_EQ(take_calls(), controltest::Calls{"pwmWrite 21 68"});
    // Besides the recorded call, the simulated pin itself must hold the value.
    EXPECT_EQ(sim::pin_state(21).pwm_value, 68);
    std::vector<std::string> records = records_since(mark);
    // Searches the whole list, so these checks do not depend on where among the records a line
    // stands.
    auto has = [&](const std::string &r) { return std::find(records.begin(), records.end(), r) != records.end(); };
    EXPECT_TRUE(has("[DEBUG] typeTemp:1"));
    EXPECT_TRUE(has("[DEBUG] modeTemp:1"));
    EXPECT_TRUE(has("[DEBUG] valTemp:100"));
    EXPECT_FALSE(has("[WARN] 验证不通过"));
}

TEST_F(DispatchTest, IncompleteCommandsAreIgnoredAfterTheirCheck)
{
    // Written out by hand because drive() and pin() always supply both members, and here one has
    // to be missing.
    const std::string no_pin_setctrl = R"({"head":{"message_type":3},"body":{)" + valid_token_members() +
                                       R"(,"pwm_ctrl":{"type":1,"mode":1,"val":100}}})";
    const std::string no_pwm_ctrl = R"({"head":{"message_type":4},"body":{)" + valid_token_members() +
                                    R"(,"pin_setctrl":{"pin":26,"val":1}}})";
    // All of these carry a valid token, so what stops them is the missing or mistyped member and
    // not the gate.
    const std::string cases[] = {
        no_pin_setctrl,
        no_pwm_ctrl,
        drive(R"({"type":1,"mode":1})"),
        drive(R"({"mode":1,"val":100})"),
        drive(R"(5)"),
        pin(R"({"pin":26})"),
        pin(R"({"val":1})"),
    };
    for (const std::string &json : cases) {
        SCOPED_TRACE(json);
        g_valt = {0xAA, 0xAA, 0xAA, 0};
        g_devcontrol_exit_count = 4;
        LogMark mark(log_);
        EXPECT_EQ(receive(json), 0);
        // The count goes from 4 to 0 although nothing moves: the token check accepts the command,
        // and restarts the count, regardless of its members.
        EXPECT_EQ(g_devcontrol_exit_count.load(), 0);
        // The record is filled completely or not at all. With type and mode given but val missing,
        // even the two present values must not be stored.
        EXPECT_EQ(g_valt.type, 0xAA);
        EXPECT_EQ(g_valt.mode, 0xAA);
        EXPECT_EQ(g_valt.val, 0xAA);
        EXPECT_TRUE(take_calls().empty());
        std::vector<std::string> records = records_since(mark);
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(records.back() == "[DEBUG] 进入pwm控制" || records.back() == "[DEBUG] 进入引脚控制");
    }
}

TEST_F(DispatchTest, PinCommandTurnsAnyNonZeroValueIntoOne)
{
    // The low 8 bits are taken first and only then is any non-zero value made 1. So 5 gives 1, but
    // 256 gives 0 because its low byte is 0, and pin 282 is 256 + 26, which means pin 26.
    struct Case {
        const char *pin_setctrl;
        int pin;
        int val;
        controltest::Calls calls;
    } cases[] = {
        {R"({"pin":26,"val":5})", 26, 1, {"digitalWrite 26 1"}},
        {R"({"pin":26,"val":0})", 26, 0, {"digitalWrite 26 0"}},
        {R"({"pin":26,"val":true})", 26, 1, {"digitalWrite 26 1"}},
        {R"({"pin":282,"val":256})", 26, 0, {"digitalWrite 26 0"}},  // low 8 bits of both
        {R"({"pin":0,"val":1})", 0, 1, {}},   // in neither of the model's tables
        {R"({"pin":21,"val":1})", 21, 1, {}}, // hardware PWM: not a pin command's
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin_setctrl);
        LogMark mark(log_);
        EXPECT_EQ(receive(pin(c.pin_setctrl)), 0);
        // A pin command shares the drive command's record: type is 0, mode holds the pin number
        // and val the level. It is filled even for pins that lead to no board call.
        EXPECT_EQ(g_valt.type, 0);
        EXPECT_EQ(g_valt.mode, c.pin);
        EXPECT_EQ(g_valt.val, c.val);
        // Taking the calls also empties the list, so each case sees only its own.
        EXPECT_EQ(take_calls(), c.calls);
        std::vector<std::string> records = records_since(mark);
        auto has = [&](const std::string &r) { return std::find(records.begin(), records.end(), r) != records.end(); };
        EXPECT_TRUE(has("[DEBUG] pinTemp:" + std::to_string(c.pin)));
        EXPECT_TRUE(has("[DEBUG] valTemp:" + std::to_string(c.val)));
        EXPECT_EQ(records.back(), "[DEBUG] 进入引脚控制");
    }
    // The last case that reached pin 26 was 282 with 256, which wrote 0; the two after it touch no
    // output.
    EXPECT_EQ(sim::pin_state(26).level, 0);
}

TEST_F(DispatchTest, OnceTheServiceIsStoppingNoCommandSwitchesAnOutput)
{
    g_stop_requested = true;
    EXPECT_EQ(receive(drive(R"({"type":1,"mode":1,"val":100})")), 0);
    EXPECT_EQ(receive(pin(R"({"pin":26,"val":1})")), 0);
    // Lowered before the checks, since the flag is global and would block the commands of later
    // tests in this process.
    g_stop_requested = false;
    EXPECT_EQ(take_calls(), controltest::Calls{});
    EXPECT_EQ(sim::pin_state(26).level, 0);
}

TEST_F(DispatchTest, RefusedTokenDropsTheCommand)
{
    // Differs from an accepted pin command by its expiry, five seconds in the past; both command
    // members are present, so the refusal can only come from the token.
    const std::string expired = R"({"head":{"message_type":4},"body":{"token":"tok-1","token_time":")" +
                                std::to_string(unix_now() - 5) +
                                R"(","pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":1}}})";
    LogMark mark(log_);
    EXPECT_EQ(receive(expired), 0);
    EXPECT_TRUE(take_calls().empty());
    std::vector<std::string> records = records_since(mark);
    // Guards the index below, which would wrap around with fewer than two records.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], "[WARN] 验证不通过");
    EXPECT_EQ(records.back(), "[DEBUG] 进入引脚控制");
}

// Only an accepted command restarts the idle count: a refused token, an unknown
// type or a verdict from the app's topic leave it running, so no publisher
// holds the outputs on without a valid token; an accepted command that moves
// nothing restarts it all the same.
TEST_F(DispatchTest, OnlyAnAcceptedCommandRestartsTheIdleCount)
{
    struct Case {
        const char *name;
        std::string json;
        const char *topic;
        // True when the count must drop from 5 to 0, false when it must still be 5.
        bool restarts;
    };
    const std::string expired_token = R"("token":"tok-1","token_time":")" + std::to_string(unix_now() - 5) + "\"";
    const Case cases[] = {
        {"drive", drive(R"({"type":1,"mode":1,"val":100})"), k_app2dev, true},
        {"drive with an expired token",
         R"({"head":{"message_type":3},"body":{)" + expired_token +
             R"(,"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})",
         k_app2dev, false},
        {"drive without a token", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},)"
                                  R"("pin_setctrl":{}}})",
         k_app2dev, false},
        {"pin without a token", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":1}}})",
         k_app2dev, false},
        {"refresh without a token", R"({"head":{"message_type":2},"body":{}})", k_app2dev, false},
        {"unknown type with a body", R"({"head":{"message_type":9999},"body":{"pwm_ctrl":{"val":100}}})", k_app2dev,
         false},
        {"verdict on the app's topic", R"({"head":{"message_type":2006},"body":{"status":"1","only_id":"x"}})",
         k_app2dev, false},
        {"id change (moves nothing)", R"({"head":{"message_type":2002},"body":{"id":"x","date":"1"}})", k_app2dev,
         true},
        {"reboot (moves nothing)", R"({"head":{"message_type":2011},"body":{}})", k_app2dev, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_service_verify = true;
        g_devcontrol_exit_count = 5;
        EXPECT_EQ(receive(c.json, c.topic), 0);
        EXPECT_EQ(g_devcontrol_exit_count.load(), c.restarts ? 0 : 5);
        // Discards the board calls of the case; only the idle count is judged here.
        take_calls();
    }
}

TEST_F(DispatchTest, RebootRunsSudoRebootAndNothingElse)
{
    LogMark mark(log_);
    EXPECT_EQ(receive(R"({"head":{"message_type":2011},"body":{}})"), 0);
    // One run of sudo with the single argument "reboot"; a second run or a further argument would
    // fail the comparison.
    EXPECT_EQ(fakes_.calls("sudo"), (std::vector<std::vector<std::string>>{{"reboot"}}));
    EXPECT_EQ(records_since(mark), (std::vector<std::string>{"[DEBUG] message_type: 2011", "[DEBUG] 重启成功"}));
}

TEST_F(DispatchTest, IdChangeGoesToTheIdentityHandler)
{
    // No id file: the handler of the id change warns and changes nothing.
    LogMark mark(log_);
    EXPECT_EQ(receive(R"({"head":{"message_type":2002},"body":{"id":"LC0102A0000002","date":"202601011200"}})"), 0);
    std::vector<std::string> records = records_since(mark);
    ASSERT_GE(records.size(), 2u);
    // rfind with position 0 tests for a prefix, because the rest of the warning is not fixed here.
    EXPECT_NE(std::find_if(records.begin(), records.end(),
                           [](const std::string &r) { return r.rfind("[WARN] 设备文件不存在: ", 0) == 0; }),
              records.end());
    EXPECT_EQ(records.back(), "[DEBUG] 进入修改设备号");
    EXPECT_TRUE(fakes_.calls("sudo").empty());
}

TEST_F(DispatchTest, VerificationAnswerIsRouted)
{
    LogMark mark(log_);
    EXPECT_EQ(receive(R"({"head":{"message_type":2006},"body":{"status":"0","only_id":"x"}})", k_ser2dev), 0);
    // Status "0" withdraws the service's approval by clearing the flag.
    EXPECT_FALSE(g_service_verify);
    EXPECT_EQ(records_since(mark).back(), "[DEBUG] 进入消息为2006验证");
}

// A refusal answered on the app's topic (or on none) must not count: an app
// could otherwise lift or impose the server's verdict. The switch restores the
// rule that either command topic may carry it.
TEST_F(DispatchTest, TheVerdictCountsOnlyOnTheServerTopicUnlessEitherIsAllowed)
{
    struct Case {
        const char *topic;
        bool any_topic;
        bool counts;
    };
    // The null topic stands for a message without one; with the switch off it is treated like the
    // app's topic and not like the server's.
    const Case cases[] = {
        {k_app2dev, false, false}, {nullptr, false, false}, {k_ser2dev, false, true},
        {k_app2dev, true, true},   {k_ser2dev, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.topic ? c.topic : "(none)") + (c.any_topic ? ", any topic" : ""));
        g_settings.verdict_any_topic = c.any_topic;
        g_service_verify = true;
        g_devcontrol_exit_count = 5;
        LogMark mark(log_);
        EXPECT_EQ(receive(R"({"head":{"message_type":2006},"body":{"status":"0","only_id":"x"}})", c.topic), 0);
        // The message carries a refusal, so the flag ends up false exactly when the verdict
        // counted.
        EXPECT_EQ(g_service_verify, !c.counts);
        // only a verdict taken from its topic holds the idle stop off
        EXPECT_EQ(g_devcontrol_exit_count.load(), c.counts ? 0 : 5);
        const std::vector<std::string> records = records_since(mark);
        ASSERT_FALSE(records.empty());
        if (c.counts) {
            EXPECT_EQ(records.back(), "[DEBUG] 进入消息为2006验证");
        } else {
            EXPECT_EQ(records.back().rfind("[DEBUG] 消息类型2006只认验证服务的主题", 0), 0u) << records.back();
        }
    }
    // every other type still arrives on both topics
    g_settings.verdict_any_topic = false;
    // The last case above counted and left the flag false, which would make the gate refuse the
    // drive commands that follow.
    g_service_verify = true;
    for (const char *topic : {k_app2dev, k_ser2dev}) {
        SCOPED_TRACE(topic);
        // Stops the outputs, then drops the calls this records, so the comparison below sees only
        // what the command on this topic caused.
        device_stop(101);
        take_calls();
        EXPECT_EQ(receive(drive(R"({"type":1,"mode":1,"val":100})"), topic), 0);
        EXPECT_EQ(take_calls(), controltest::Calls{"pwmWrite 21 68"});
    }
}

TEST_F(DispatchTest, MessageCallbackDropsEmptyNonJsonAndRetainedPayloadsSilently)
{
    // The same text is delivered twice, first retained and then not. Since the second one drives
    // the output, the retain flag alone explains why the first was dropped.
    const std::string drive_text = drive(R"({"type":1,"mode":1,"val":100})");
    g_devcontrol_exit_count = 5;
    LogMark mark(log_);
    deliver("");
    deliver("abc");
    deliver("{\"head\":");
    deliver(drive_text, true);  // retained: a stale command replayed on subscription
    EXPECT_TRUE(records_since(mark).empty());
    EXPECT_EQ(g_devcontrol_exit_count.load(), 5);
    EXPECT_TRUE(take_calls().empty());

    deliver(R"({"head":{"message_type":3}})");  // JSON, not an envelope: reaches the dispatcher, refused there
    EXPECT_TRUE(records_since(mark).empty());

    deliver(drive_text);
    EXPECT_EQ(take_calls(), controltest::Calls{"pwmWrite 21 68"});
    EXPECT_EQ(records_since(mark).back(), "[DEBUG] 进入设备接收mqtt");
}

// Every incoming type of the catalogue has its row, with the text logged after
// its action; exactly 2, 3 and 4 go through a token gate (2012 refreshes unchecked).
TEST(RoutingTableTest, EveryIncomingTypeWithItsTextAndOnlyTheControlTypesGated)
{
    // Compared as a sequence, so an added, missing or reordered row fails as well as a changed
    // text.
    const std::vector<std::pair<int, std::string>> expected = {
        {2, "进入刷新"},         {3, "进入pwm控制"},    {4, "进入引脚控制"},
        {2001, "进入音频播放"},  {2002, "进入修改设备号"}, {2003, "进入查询WiFi"},
        {2004, "进入修改WiFi"},  {2006, "进入消息为2006验证"}, {2011, "重启成功"},
        {2012, "刷新成功"},
    };
    std::vector<std::pair<int, std::string>> rows;
    // The table has no length; the row with type -1 ends it, and without that row this loop would
    // run past the end.
    for (const message_route *route = message_routes; route->type != -1; ++route) {
        SCOPED_TRACE(route->type);
        ASSERT_NE(route->handler, nullptr);
        ASSERT_NE(route->done_text, nullptr);
        rows.emplace_back(route->type, route->done_text);
        const bool gated = route->type >= 2 && route->type <= 4;
        EXPECT_EQ(route->gate, gated ? judyverify_pass : nullptr);
    }
    EXPECT_EQ(rows, expected);
    // Rows 1 and 2 are types 3 and 4, as the sequence check above establishes.
    EXPECT_EQ(message_routes[1].handler, message_3);
    EXPECT_EQ(message_routes[2].handler, message_4);
}

}  // namespace
