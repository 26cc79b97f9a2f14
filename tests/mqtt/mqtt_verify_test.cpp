// Control access: the token check with its adoption and server-verdict state
// machines, the 60 s re-verification, the answer 2006, and the request 3006 as it
// reaches a real broker.
#include "mqtt/mqtt_verify.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "control/board_calls.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/session_thread.h"
#include "support/broker.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::unix_now;

// The pure topic is this id with nothing in front of it, so the broker tests listen on the id
// itself.
constexpr const char *k_device_id = "LC0101A0000001";

// Owns a parsed tree for the length of one call; the functions under test only get the pointer.
// Text that does not parse leaves root null, which cJSON_Delete accepts.
struct Json {
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    cJSON *root;
};

// The time goes in as a quoted string, because the check refuses a bare number. The token is
// pasted in without escaping, so it must not hold quotes or backslashes.
std::string body_with(const std::string &token, long long token_time)
{
    return R"({"token":")" + token + R"(","token_time":")" + std::to_string(token_time) + "\"}";
}

// A whole message with head and body, as device_message_receive needs it, while body_with gives
// only what receive_jwt reads. The pwm_ctrl member gives an accepted command a visible effect: it
// is recorded as one pwmWrite call.
std::string drive_with(const std::string &token, long long token_time)
{
    return R"({"head":{"message_type":3},"body":{"token":")" + token + R"(","token_time":")" +
           std::to_string(token_time) + R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})";
}

// The check keeps its state in globals that outlive a test, so each test starts from the values
// set here. No broker or session runs at this level; a request is noticed by the change of
// g_only_id_middle.
class VerifyTest : public ::testing::Test {
protected:
    VerifyTest() : log_(root_) {}

    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        // The state before any message: nothing is refused, no server refusal stands, and the set
        // g_secret_key_index makes the next token be adopted without a comparison. A count of 0
        // keeps the timed request from firing until a test raises it.
        g_verify_index = 0;
        g_service_verify = true;
        g_secret_key_index = true;
        g_secret_key[0] = '\0';
        g_only_id_middle[0] = '\0';
        g_verify_count = 0;
    }

    // receive_jwt on a body; the result, with g_verify_index left as it is.
    int check(const std::string &body)
    {
        Json json(body);
        // The result only says whether the members could be read: 1 when one is missing or
        // unusable, 0 otherwise. The judgement on the command is in g_verify_index, 0 for pass and
        // 1 for refuse, so an expired token still returns 0.
        return receive_jwt(json.root);
    }
    int check(const std::string &token, long long token_time) { return check(body_with(token, token_time)); }

    int answer(const std::string &body)
    {
        Json json(body);
        // Gives 0 for an accepted answer, 1 when a member is missing or not a string, and 2 for a
        // refusal, which includes an answer with the wrong id.
        return message2006_verify(json.root);
    }
    int answer(const std::string &status, const std::string &only_id)
    {
        return answer(R"({"status":")" + status + R"(","only_id":")" + only_id + "\"}");
    }

    // Whether a verification request went out: each one draws a fresh request id.
    bool request_sent_since(const std::string &id_before) const { return id_before != g_only_id_middle; }

    // Must stand before log_, which is built from it; members are made in this order and destroyed
    // in reverse.
    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
};

TEST_F(VerifyTest, MissingOrMalformedTokenMembersAreRefused)
{
    const long long later = unix_now() + 3600;
    // Missing members, then wrong types for each of the two, then a token of 1024 characters, one
    // more than the longest that is accepted.
    const std::string cases[] = {
        "{}",
        R"({"token":"a"})",
        R"({"token_time":"9999999999"})",
        R"({"token":7,"token_time":"9999999999"})",
        R"({"token":"a","token_time":9999999999})",
        R"({"token":null,"token_time":"9999999999"})",
        body_with(std::string(1024, 'k'), later),
    };
    for (const std::string &body : cases) {
        SCOPED_TRACE(body.substr(0, 60));
        // Set back each round, so that the 1 expected below comes from this body and not from the
        // one before.
        g_verify_index = 0;
        EXPECT_EQ(check(body), 1);
        EXPECT_EQ(g_verify_index, 1);
        EXPECT_TRUE(g_secret_key_index) << "nothing may be adopted from such a body";
    }
    EXPECT_TRUE(log_.has("DEBUG", "验证为空"));

    // the longest token that fits is taken whole
    const std::string longest(1023, 'k');
    // The refused bodies left g_secret_key_index set, so this token is adopted at once and can be
    // compared in full.
    EXPECT_EQ(check(longest, later), 0);
    EXPECT_EQ(g_verify_index, 0);
    EXPECT_EQ(std::string(g_secret_key), longest);
}

TEST_F(VerifyTest, FirstUnexpiredTokenPassesAndAsksAtOnce)
{
    // One above 12000, the count the timed request has to exceed. The same check therefore both
    // adopts the token and asks about it.
    g_verify_count = 12001;  // as right after start, once the counter has ticked
    const long long later = unix_now() + 3600;
    EXPECT_EQ(check("tok-A", later), 0);
    EXPECT_EQ(g_verify_index, 0);
    EXPECT_STREQ(g_secret_key, "tok-A");
    EXPECT_FALSE(g_secret_key_index);
    // SetUp emptied the id, so ten characters here mean that a request was made.
    EXPECT_EQ(std::strlen(g_only_id_middle), 10u);
    EXPECT_EQ(g_verify_count.load(), 0);
    EXPECT_TRUE(log_.has("NOTICE", "topic相同"));
    EXPECT_TRUE(log_.has("DEBUG", "在有效期内"));
    EXPECT_TRUE(log_.has("DEBUG", "g_verify_count=0"));
    EXPECT_TRUE(log_.has("INFO", "token_time: " + std::to_string(later)));
}

TEST_F(VerifyTest, ExpiredEqualSecondAndNonNumericTimesAreRefused)
{
    // A token holds only while its time is later than now. With now at 1000, a token_time of 1000
    // is already refused, and the clock moving on between building the case and checking it cannot
    // change that. Text without leading digits reads as 0 and an oversized number as -1, both long
    // past.
    struct Case {
        const char *name;
        std::string token_time;
    } cases[] = {
        {"an hour ago", std::to_string(unix_now() - 3600)},
        {"this very second", std::to_string(unix_now())},
        {"not a number", "soon"},
        {"negative", "-99999999999"},
        {"beyond 64 bits", "99999999999999999999999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_verify_index = 0;
        // All these members are present strings, so the result is 0 although every command is
        // refused.
        EXPECT_EQ(check(R"({"token":"tok-A","token_time":")" + c.token_time + "\"}"), 0);
        EXPECT_EQ(g_verify_index, 1);
    }
    EXPECT_TRUE(log_.has("DEBUG", "不在有效期内"));
    EXPECT_TRUE(log_.has("DEBUG", "g_verify_index= 1 "));
    // a time with digits and then other characters is read up to them
    EXPECT_EQ(check(R"({"token":"tok-A","token_time":"  )" + std::to_string(unix_now() + 60) + "xyz\"}"), 0);
    // The leading blanks are skipped and reading stops at the x, which leaves a time one minute
    // ahead.
    EXPECT_EQ(g_verify_index, 0);
}

// The parser reports no errors. Unusable text has to come out as a value that the comparison with
// the present time refuses by itself, which 0 and negative numbers do.
TEST(TokenTimeTest, ReadsLeadingDigitsOnly)
{
    EXPECT_EQ(token_time_value("1766304000"), 1766304000);
    EXPECT_EQ(token_time_value(" \t1766304000abc"), 1766304000);
    EXPECT_EQ(token_time_value("12.5"), 12);
    EXPECT_EQ(token_time_value(""), 0);
    EXPECT_EQ(token_time_value("abc"), 0);
    EXPECT_EQ(token_time_value("+5"), 0);
    EXPECT_EQ(token_time_value("-5"), 0);
    // This is 2^64 - 1. It fits the unsigned reading with all bits set, and the same bits as a
    // signed 64-bit value are -1.
    EXPECT_EQ(token_time_value("18446744073709551615"), -1);
    EXPECT_EQ(token_time_value("99999999999999999999999"), -1);  // saturates, then negative: expired
    EXPECT_EQ(token_time_value("9223372036854775807"), INT64_MAX);
}

// Takes the adoption through a full round: tok-A is stored, tok-B differs and only sets
// g_secret_key_index again, and tok-C is stored because that flag is set. tok-B itself is never
// kept.
TEST_F(VerifyTest, ADifferentTokenPassesAsksAndTheNextOneIsAdopted)
{
    const long long later = unix_now() + 3600;
    ASSERT_EQ(check("tok-A", later), 0);  // adopted, no request: the count is low
    EXPECT_EQ(g_only_id_middle[0], '\0');

    // Well below 12000, so the request that follows can only come from the changed token and not
    // from the timer.
    g_verify_count = 3000;
    std::string id_before = g_only_id_middle;
    ASSERT_EQ(check("tok-B", later), 0);
    EXPECT_EQ(g_verify_index, 0) << "a new token is trusted at once";
    EXPECT_TRUE(request_sent_since(id_before));
    EXPECT_EQ(g_verify_count.load(), 0);
    EXPECT_TRUE(g_secret_key_index);
    EXPECT_STREQ(g_secret_key, "tok-A") << "the new token is adopted by the next check, not this one";
    EXPECT_TRUE(log_.has("NOTICE", "topic不同，验证完成"));

    // the next check adopts whatever it carries, without comparing or asking
    id_before = g_only_id_middle;
    ASSERT_EQ(check("tok-C", later), 0);
    EXPECT_STREQ(g_secret_key, "tok-C");
    EXPECT_FALSE(g_secret_key_index);
    EXPECT_FALSE(request_sent_since(id_before));

    // and the same token again changes nothing
    ASSERT_EQ(check("tok-C", later), 0);
    EXPECT_FALSE(request_sent_since(id_before));

    // a different token asks even when it has expired; the command is still refused
    ASSERT_EQ(check("tok-D", unix_now() - 1), 0);
    EXPECT_EQ(g_verify_index, 1);
    EXPECT_TRUE(request_sent_since(id_before));
}

// A refusal outlasts the command it answered: g_service_verify stays false until an answer brings
// both status "1" and the id of the latest request. Until then a matching, unexpired token does
// not help.
TEST_F(VerifyTest, ARefusalBlocksEveryCommandUntilTheLatestRequestIsAccepted)
{
    const long long later = unix_now() + 3600;
    // Makes the first check send a request, so there is an id for the server to answer.
    g_verify_count = 12001;
    ASSERT_EQ(check("tok-A", later), 0);
    const std::string first_id = g_only_id_middle;
    ASSERT_EQ(first_id.size(), 10u);

    EXPECT_EQ(answer("0", first_id), 2);
    EXPECT_FALSE(g_service_verify);
    EXPECT_EQ(g_verify_index, 1);
    for (int i = 0; i < 3; ++i) {
        check("tok-A", later);
        EXPECT_EQ(g_verify_index, 1) << "still distrusted";
    }

    // more than 60 s later the token is sent again; an answer to the old request is a refusal
    g_verify_count = 12001;
    // The timed request must still go out while commands are refused, or no later answer could
    // lift the refusal. It replaces the id, which makes first_id stale.
    check("tok-A", later);
    const std::string second_id = g_only_id_middle;
    ASSERT_NE(second_id, first_id);
    EXPECT_EQ(answer("1", first_id), 2);
    check("tok-A", later);
    EXPECT_EQ(g_verify_index, 1);

    // status texts other than exactly "1" refuse
    EXPECT_EQ(answer("1 ", second_id), 2);
    EXPECT_EQ(answer("true", second_id), 2);
    EXPECT_EQ(answer(R"({"status":1,"only_id":")" + second_id + "\"}"), 1);  // not a string: missing
    check("tok-A", later);
    EXPECT_EQ(g_verify_index, 1);

    // The refused answers in between did not use up second_id, so the right status with it is
    // still accepted.
    EXPECT_EQ(answer("1", second_id), 0);
    EXPECT_TRUE(g_service_verify);
    EXPECT_EQ(g_verify_index, 1) << "the answer leaves the index to the next check";
    check("tok-A", later);
    EXPECT_EQ(g_verify_index, 0);
    EXPECT_TRUE(log_.has("DEBUG", "获得验证正确"));
    EXPECT_TRUE(log_.has("DEBUG", "获得验证c错误，禁止使用"));
    EXPECT_TRUE(log_.has("DEBUG", "onlyid: " + second_id));
}

TEST_F(VerifyTest, AnAnswerWithAMemberMissingDistrusts)
{
    const std::string cases[] = {R"({"status":"1"})", R"({"only_id":"abcdefghij"})", "{}",
                                 R"({"status":"1","only_id":5})"};
    for (const std::string &body : cases) {
        SCOPED_TRACE(body);
        // Both are set back to the good state each round, to show that each body alone is enough
        // to bring the refusal.
        g_service_verify = true;
        g_verify_index = 0;
        EXPECT_EQ(answer(body), 1);
        EXPECT_FALSE(g_service_verify);
        EXPECT_EQ(g_verify_index, 1);
    }
    // before any request there is no id to match, not even an empty one
    EXPECT_EQ(answer("1", ""), 2);
    EXPECT_FALSE(g_service_verify);
}

// The counter stands for time at 200 counts a second: 6000 is 30 s and 12000 is 60 s. The
// comparison is strict, so 12000 sends nothing and 12001 does.
TEST_F(VerifyTest, ReverificationComesOnlyAfterSixtySeconds)
{
    const long long later = unix_now() + 3600;
    ASSERT_EQ(check("tok-A", later), 0);
    std::string id_before = g_only_id_middle;

    g_verify_count = 6000;  // 30 s after the last request
    check("tok-A", later);
    EXPECT_FALSE(request_sent_since(id_before));
    g_verify_count = 12000;  // exactly 60 s: not yet
    check("tok-A", later);
    EXPECT_FALSE(request_sent_since(id_before));
    // Only a request sets the count back to 0. If a check without one did so, steady commands
    // would put the re-verification off for ever.
    EXPECT_EQ(g_verify_count.load(), 12000);

    g_verify_count = 12001;
    check("tok-A", later);
    EXPECT_TRUE(request_sent_since(id_before));
    EXPECT_EQ(g_verify_count.load(), 0);

    // an expired token never triggers the timed request
    id_before = g_only_id_middle;
    // Far past the limit, and the token is the stored one, so neither the timer nor a changed
    // token gives a reason to ask once it has expired.
    g_verify_count = 20000;
    check("tok-A", unix_now() - 1);
    EXPECT_FALSE(request_sent_since(id_before));
    EXPECT_EQ(g_verify_count.load(), 20000);
}

// Goes through the paths that log something: adoption with a request, a different token, an
// expired one, and the server's refusal.
TEST_F(VerifyTest, TokensNeverReachTheLog)
{
    const long long later = unix_now() + 3600;
    g_verify_count = 12001;
    check("secret-token-one", later);
    check("secret-token-two", later);
    check("secret-token-three", unix_now() - 1);
    answer("0", g_only_id_middle);
    // Without any lines the next check would pass on an empty log.
    EXPECT_FALSE(log_.lines().empty());
    EXPECT_FALSE(log_.contains("secret-token"));
}

TEST(RandomIdTest, TenCharactersFromTheWholeAlphabetAndNeverRepeated)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<std::string> ids;
    std::set<char> seen;
    // 2000 ids give 20000 characters, about 322 for each of the 62 in the alphabet, so one that
    // never turns up means it cannot be drawn. Among 62^10 possible ids, a repeat within 2000 is
    // practically ruled out too.
    for (int i = 0; i < 2000; ++i) {
        char *id = generate_random_id();
        ASSERT_NE(id, nullptr);
        std::string text(id);
        // The caller owns the id and releases it with free. It is copied first and released before
        // the checks, so a failing ASSERT does not leak it.
        std::free(id);
        ASSERT_EQ(text.size(), 10u);
        for (char c : text) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << text;
            seen.insert(c);
        }
        ids.insert(text);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(seen.size(), alphabet.size()) << "every character of the alphabet turns up";
}

// The request as it leaves the device: a real broker, the session in this process,
// and a listener on the pure topic.
class VerifyRequestTest : public VerifyTest {
protected:
    // The order matters: topics and port have to be set before the session thread starts and reads
    // them, and the listener has to be subscribed before the probes that show the session is up.
    void SetUp() override
    {
        VerifyTest::SetUp();
        controltest::start_model(101);
        testsupport::set_topics(k_device_id);
        g_settings.mqtt_port = broker_.port();
        listener_ = std::make_unique<testsupport::MqttClient>(broker_.port());
        listener_->subscribe(k_device_id);
        session_ = std::make_unique<testsupport::SessionThread>();
        ASSERT_TRUE(testsupport::wait_session_up(*listener_, k_device_id)) << "the session did not connect";
    }

    // Ends the session while the broker, the listener and the log are still there.
    void TearDown() override { session_.reset(); }

    // On the app's topic unless told otherwise, as commands come.
    int receive(const std::string &json, const char *topic = mqtt_topic_app2dev_number())
    {
        // Runs the handler in the test's own thread instead of sending the command through the
        // broker. Its effects can be read as soon as it returns; only the request it publishes
        // travels over the network.
        Json parsed(json);
        return device_message_receive(parsed.root, topic);
    }

    // Anything but the probes of SetUp.
    static bool is_request(const testsupport::Message &m) { return m.payload != "probe"; }

    // The next 3006 on the pure topic, parsed; checks its exact shape.
    std::pair<std::string, std::string> next_request()
    {
        // The filter is needed because several probes may be under way when SetUp sees the first
        // one, and a late one can arrive after the listener was cleared.
        auto msg = listener_->wait_message(k_device_id, 10s, is_request);
        if (!msg) {
            // The ASSERT macros need a function returning void, so the failure is recorded by hand
            // and an empty pair goes back.
            ADD_FAILURE() << "no verification request";
            return {};
        }
        // The broker would hand a retained request, token included, to whoever subscribes later.
        EXPECT_FALSE(msg->retain);
        std::smatch m;
        static const std::regex shape(
            R"re(\{"body":\{"data":"([^"]*)","only_id":"([a-zA-Z0-9]{10})"\},"head":\{"message_type":3006\}\})re");
        if (!std::regex_match(msg->payload, m, shape)) {
            ADD_FAILURE() << "not a verification request: " << msg->payload;
            return {};
        }
        return {m[1], m[2]};
    }

    // Declared first so that it is destroyed last, after the clients connected to it.
    testsupport::Broker broker_;
    std::unique_ptr<testsupport::MqttClient> listener_;
    std::unique_ptr<testsupport::SessionThread> session_;
};

TEST_F(VerifyRequestTest, FirstDriveCommandPassesAndSendsItsTokenForConfirmation)
{
    g_verify_count = 12001;
    EXPECT_EQ(receive(drive_with("tok-A", unix_now() + 3600)), 0);
    EXPECT_EQ(controltest::take_calls(), controltest::Calls{"pwmWrite 21 68"}) << "the command does not wait";
    auto [token, id] = next_request();
    EXPECT_EQ(token, "tok-A");
    EXPECT_EQ(id, std::string(g_only_id_middle));

    // a different token: another request, with a new id
    EXPECT_EQ(receive(drive_with("tok-B", unix_now() + 3600)), 0);
    auto [token2, id2] = next_request();
    EXPECT_EQ(token2, "tok-B");
    EXPECT_NE(id2, id);
    EXPECT_EQ(id2, std::string(g_only_id_middle));

    // the server's refusal of that request stops the next command
    EXPECT_EQ(receive(R"({"head":{"message_type":2006},"body":{"status":"0","only_id":")" + id2 + "\"}}",
                      mqtt_topic_ser2dev_number()),
              0);
    // Drops what the tok-B command recorded, so the reading below shows only the command after the
    // refusal.
    controltest::take_calls();
    EXPECT_EQ(receive(drive_with("tok-B", unix_now() + 3600)), 0);
    EXPECT_TRUE(controltest::take_calls().empty());
    EXPECT_FALSE(listener_->wait_message(k_device_id, 300ms, is_request)) << "no request without a reason";
}

}  // namespace
