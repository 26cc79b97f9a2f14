// Sound: the request handler's storing rules, the player run through sudo with
// its argument list, the result message 3001 as it reaches a real broker, a
// request during a playback, and the sound routing with failing commands.
#include "media/audioplay.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/delay.h"
#include "core/settings.h"
#include "mqtt/fake_path.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/session_thread.h"
#include "support/broker.h"
#include "support/emulation.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// This bare id is also the topic on which the playback tests listen for results.
constexpr const char *k_device_id = "LC0101A0000001";

// Ties the parse tree to a scope, so it is freed even when a failed ASSERT leaves the function
// early. A failed parse leaves root null, which cJSON_Delete accepts.
struct Json {
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    cJSON *root;
};

// Feeds a request to the handler as the parsed tree. The tree is gone when this returns, so the
// checks that follow see only what the handler stored. The ASSERT leaves this helper alone, not
// the calling test; text that does not parse never reaches the handler.
void receive(const std::string &body)
{
    Json json(body);
    ASSERT_NE(json.root, nullptr) << body;
    audioplay_mqtt_receive(json.root);
}

// The request state is global and would carry over from one test to the next. The status goes back
// to the never-asked value so that no playback is pending, and the lock keeps the change whole for
// other threads.
void reset_audio_state()
{
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    urlbuf[0] = '\0';
    keybuf[0] = '\0';
    audio_volume = 0.8;
    audio_status = k_audio_never_asked;
}

// The returned string is built before the lock is released, so the caller gets a copy that a later
// request cannot change.
std::string stored_link()
{
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    return urlbuf;
}
std::string stored_key()
{
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    return keybuf;
}
double stored_volume()
{
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    return audio_volume;
}

// The temporary stream closes at the end of the statement, so the file is complete before a fake
// command can read it.
void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The argument list expected after sudo. The volume is the whole filter text, such as
// "volume=0.500000", and the link comes last as a single argument.
Args player_args(const std::string &volume, const std::string &link)
{
    return {"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af", volume, link};
}

std::vector<int> s_sleeps;
// Notes the seconds asked for and returns at once, so tests can check the pauses without waiting
// for them.
void record_sleep(int s) { s_sleeps.push_back(s); }

class AudioTest : public ::testing::Test {
protected:
    AudioTest() : log_(root_), fakes_({"sudo", "pactl"}) {}

    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        reset_audio_state();
        s_sleeps.clear();
        g_sleep_s = record_sleep;
    }
    void TearDown() override { reset_audio_state(); }

    // Path of a file beside the fakes. A test steers a fake through it: "sudo.status" holds the
    // exit code, "sudo.sleep" the seconds it keeps running.
    std::string fake(const std::string &name) const { return fakes_.folder() + "/" + name; }

    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
    testsupport::FakePath fakes_;
};

// ---- The request handler ----

struct RequestCase {
    const char *name;
    std::string body;
    std::string link;  // expected after the request (the link before it: "old.mp3")
    std::string key;   // (before: "old-key")
    int32_t status;    // (before: 1)
    double volume;     // (before: 0.8)
    // Expected warning texts in log order. The whole list is compared, so an extra warning fails
    // the case just as a missing one does.
    std::vector<std::string> warnings;
};

// Pins the order in which members are handled. A missing or mistyped key sets the status to 5, and
// only then is the status member read, so a valid status replaces the 5. With a key but no status,
// the old status stays: 1 before, 1 after.
TEST_F(AudioTest, RequestMembersAreStoredByTypeInOrder)
{
    const std::string long_link(600, 'a');
    const std::vector<RequestCase> cases = {
        {"full request", R"({"audioLink":"new.mp3","key":"k1","status":0,"volume":0.5})", "new.mp3", "k1", 0, 0.5, {}},
        {"no key: 5, then the status overrides it", R"({"audioLink":"new.mp3","status":0})", "new.mp3",
         "old-key", 0, 0.8, {"错误：无法解析音频链接", "错误：无法解析声量字段"}},
        {"no key and no status: 5", R"({"audioLink":"new.mp3"})", "new.mp3", "old-key", 5, 0.8,
         {"错误：无法解析音频链接", "错误：无法解析标志字段", "错误：无法解析声量字段"}},
        {"key without status: nothing pending", R"({"key":"k2"})", "old.mp3", "k2", 1, 0.8,
         {"错误：无法解析音频链接字段", "错误：无法解析标志字段", "错误：无法解析声量字段"}},
        {"wrong types keep the stored values", R"({"audioLink":7,"key":false,"status":"0","volume":"1"})",
         "old.mp3", "old-key", 5, 0.8,
         {"错误：无法解析音频链接字段", "错误：无法解析音频链接", "错误：无法解析标志字段", "错误：无法解析声量字段"}},
        {"empty strings count", R"({"audioLink":"","key":"","status":3,"volume":0})", "", "", 3, 0.0, {}},
        {"names are case-sensitive", R"({"AudioLink":"x","KEY":"y","Status":0,"VOLUME":2})", "old.mp3",
         "old-key", 5, 0.8,
         {"错误：无法解析音频链接字段", "错误：无法解析音频链接", "错误：无法解析标志字段", "错误：无法解析声量字段"}},
        {"a fractional status is cut", R"({"key":"k","status":0.9})", "old.mp3", "k", 0, 0.8,
         {"错误：无法解析音频链接字段", "错误：无法解析声量字段"}},
        {"600-byte link keeps 511 bytes", R"({"audioLink":")" + long_link + R"(","key":"k","status":4})",
         long_link.substr(0, 511), "k", 4, 0.8, {"错误：无法解析声量字段"}},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same stored values, whatever the case before it left behind.
        // Status 1 means that nothing is pending.
        receive(R"({"audioLink":"old.mp3","key":"old-key","status":1,"volume":0.8})");
        // Counted after the baseline request, so only lines logged by the case's own request are
        // examined.
        const std::size_t before = log_.lines().size();
        receive(c.body);
        EXPECT_EQ(stored_link(), c.link);
        EXPECT_EQ(stored_key(), c.key);
        EXPECT_EQ(audio_status.load(), c.status);
        EXPECT_DOUBLE_EQ(stored_volume(), c.volume);
        std::vector<std::string> warnings;
        const auto lines = log_.lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            const std::size_t at = lines[i].find("[WARN] ");
            if (at != std::string::npos) {
                // Skips the 7 characters of "[WARN] " to keep the bare message.
                warnings.push_back(lines[i].substr(at + 7));
            }
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST_F(AudioTest, RequestLogsItsMembers)
{
    receive(R"({"audioLink":"http://clips/a.mp3","key":"k-7","status":0,"volume":0.25})");
    EXPECT_TRUE(log_.has("DEBUG", "音频链接: http://clips/a.mp3"));
    EXPECT_TRUE(log_.has("DEBUG", "音频链接: k-7"));
    EXPECT_TRUE(log_.has("DEBUG", "标志: 0"));
    EXPECT_TRUE(log_.has("DEBUG", "声量大小: 0.250000"));
}

TEST_F(AudioTest, WaitReturnsOnlyForAPendingRequest)
{
    EXPECT_FALSE(audioplay_wait_request(50)) << "7 at start is idle";
    // A stored request is not enough: status 1 leaves the wait to run out, and only 0 makes it
    // return true.
    receive(R"({"key":"k","status":1})");
    EXPECT_FALSE(audioplay_wait_request(50));
    // a request stored while the audio thread waits wakes it
    std::thread sender([] {
        // Gives the main thread time to enter its wait first, so the request arrives while it is
        // blocked.
        std::this_thread::sleep_for(100ms);
        receive(R"({"key":"k","status":0})");
    });
    EXPECT_TRUE(audioplay_wait_request(20000));
    sender.join();
    // With a zero timeout this only looks at the state: waiting does not use the request up.
    EXPECT_TRUE(audioplay_wait_request(0)) << "still pending until it is played";
}

// ---- Playback, on the in-process audio thread loop ----

// The audio thread's loop, but one that can be ended.
class AudioLoop {
public:
    // Waits in slices of 50 ms so that an idle loop soon notices the stop flag. The playback runs
    // on this same thread, so no new request is picked up until it has ended.
    AudioLoop()
        : thread_([this] {
              while (!stop_) {
                  if (audioplay_wait_request(50)) {
                      audioplay_play_once();
                  }
              }
          })
    {
    }
    // The join also waits for a playback still under way, so no player call outlives the fixture.
    ~AudioLoop()
    {
        stop_ = true;
        thread_.join();
    }

private:
    // Must stay declared before the thread: members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PlaybackTest : public AudioTest {
protected:
    // The order matters. Topics and port are set before the session thread starts, the listener
    // subscribes before anything can be published, and the audio loop comes last, once the session
    // is known to be up, so a result has a connection to go out on.
    void SetUp() override
    {
        AudioTest::SetUp();
        testsupport::set_topics(k_device_id);
        g_settings.mqtt_port = broker_.port();
        listener_ = std::make_unique<testsupport::MqttClient>(broker_.port());
        listener_->subscribe(k_device_id);
        session_ = std::make_unique<testsupport::SessionThread>();
        ASSERT_TRUE(testsupport::wait_session_up(*listener_, k_device_id)) << "the session did not connect";
        loop_ = std::make_unique<AudioLoop>();
    }
    // Stops in reverse: the audio loop first, as it publishes through the session, and the stored
    // state last, when no thread here plays from it. Resetting an empty pointer is harmless, so
    // this also works after a SetUp that failed halfway.
    void TearDown() override
    {
        loop_.reset();
        session_.reset();
        AudioTest::TearDown();
    }

    // Returns the payload of the next result, or an empty string when none comes in time, which is
    // how tests check that nothing was reported. Messages reading "probe" are passed over so that
    // they are not taken for a result.
    std::string next_result(std::chrono::milliseconds timeout = 20s)
    {
        auto msg = listener_->wait_message(k_device_id, timeout,
                                           [](const testsupport::Message &m) { return m.payload != "probe"; });
        if (!msg) {
            return "";
        }
        EXPECT_FALSE(msg->retain);
        return msg->payload;
    }

    testsupport::Broker broker_;
    std::unique_ptr<testsupport::MqttClient> listener_;
    std::unique_ptr<testsupport::SessionThread> session_;
    std::unique_ptr<AudioLoop> loop_;
};

TEST_F(PlaybackTest, HalfVolumeRequestPlaysAndReportsCompletion)
{
    receive(R"({"audioLink":"http://clips/a.mp3","key":"k1","status":0,"volume":0.5})");
    EXPECT_EQ(next_result(),
              R"({"body":{"type":"audio","audioLink":"http://clips/a.mp3","key":"k1","status":1,"volume":0.5},)"
              R"("head":{"message_type":3001}})");
    // The same volume takes two forms: six decimals in the player's filter, the plain number 0.5
    // in the result.
    EXPECT_EQ(fakes_.calls("sudo"), std::vector<Args>{player_args("volume=0.500000", "http://clips/a.mp3")});
    EXPECT_EQ(audio_status.load(), 1);
    // the message carries its own line end: the record, then an empty line
    const auto lines = log_.lines();
    const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
        // The first 24 characters of a record come before its level tag. The size check comes
        // first because substr throws when the start lies beyond the end, as it would for the
        // empty line.
        return line.size() > 24 && line.substr(24) == "[DEBUG] 播放地址: http://clips/a.mp3";
    });
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "");
    EXPECT_TRUE(log_.has("DEBUG", "播放已成功完成 : http://clips/a.mp3 "));
    EXPECT_TRUE(log_.contains(R"("head":{"message_type":3001})")) << "the result is logged too";
    EXPECT_FALSE(listener_->wait_message(k_device_id, 300ms)) << "one result per playback";
}

TEST_F(PlaybackTest, StatusZeroWithoutKeyPlaysAndEchoesThePreviousKey)
{
    // Status 3 stores the link and key without starting a playback. The next request has no key,
    // so the stored one is reported, and the volume is still the 0.8 set by the fixture.
    receive(R"({"audioLink":"one.mp3","key":"first-key","status":3})");
    receive(R"({"audioLink":"two.mp3","status":0})");
    EXPECT_EQ(next_result(),
              R"({"body":{"type":"audio","audioLink":"two.mp3","key":"first-key","status":1,"volume":0.8},)"
              R"("head":{"message_type":3001}})");
    EXPECT_EQ(fakes_.calls("sudo"), std::vector<Args>{player_args("volume=0.800000", "two.mp3")});
}

TEST_F(PlaybackTest, KeyWithoutStatusPlaysNothing)
{
    receive(R"({"audioLink":"one.mp3","key":"k"})");
    // The request has a key, so the status is not set to 5 and stays at its idle value; the loop
    // gets a full second to prove that it starts nothing.
    EXPECT_EQ(next_result(1s), "");
    EXPECT_TRUE(fakes_.calls("sudo").empty());
}

TEST_F(PlaybackTest, LinkReachesThePlayerUnchangedAsOneArgument)
{
    // Holds quotes, spaces, a variable, command substitutions and shell operators. If a shell saw
    // the link, it would be split or expanded and the recorded argument would differ.
    const std::string link = R"(http://clips/it's "a";b $HOME $(id) `id`&c|d>e.mp3)";
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "audioLink", link.c_str());
    cJSON_AddStringToObject(body, "key", "k");
    cJSON_AddNumberToObject(body, "status", 0);
    audioplay_mqtt_receive(body);
    cJSON_Delete(body);
    ASSERT_NE(next_result(), "");
    EXPECT_EQ(fakes_.calls("sudo"), std::vector<Args>{player_args("volume=0.800000", link)});
}

// The player runs as root: a link it would take as an option never reaches it.
TEST_F(PlaybackTest, LinkBeginningWithADashIsRefusedWithTheFailureResult)
{
    for (const char *link : {"-i", "--version", "-f lavfi"}) {
        SCOPED_TRACE(link);
        cJSON *body = cJSON_CreateObject();
        cJSON_AddStringToObject(body, "audioLink", link);
        cJSON_AddStringToObject(body, "key", "k");
        cJSON_AddNumberToObject(body, "status", 0);
        audioplay_mqtt_receive(body);
        cJSON_Delete(body);
        // Status 2 is reported although no player was started, so the sender gets an answer to a
        // refused link too.
        const std::string result = next_result();
        EXPECT_NE(result.find(R"("status":2)"), std::string::npos) << result;
        EXPECT_TRUE(log_.has("WARN", std::string("音频链接以'-'开头，已拒绝: ") + link));
    }
    EXPECT_TRUE(fakes_.calls("sudo").empty());
    receive(R"({"audioLink":"a-b.mp3","key":"k","status":0})");  // a dash inside is fine
    EXPECT_NE(next_result().find(R"("status":1)"), std::string::npos);
}

TEST_F(PlaybackTest, PlayerExitingWithOneReportsFailure)
{
    // Written before the request, because the loop may start the player as soon as the request is
    // stored.
    write_text(fake("sudo.status"), "1");
    receive(R"({"audioLink":"broken.mp3","key":"k","status":0,"volume":1})");
    EXPECT_EQ(next_result(),
              R"({"body":{"type":"audio","audioLink":"broken.mp3","key":"k","status":2,"volume":1},)"
              R"("head":{"message_type":3001}})");
    EXPECT_TRUE(log_.has("WARN", "播放失败或中断: broken.mp3 "));
    EXPECT_FALSE(log_.contains("播放已成功完成"));
}

TEST_F(PlaybackTest, MissingPlayerReportsFailure)
{
    CAR_SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAM();
    // only an empty folder on PATH: no sudo at all
    const char *path = std::getenv("PATH");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = path ? path : "";
    const std::string empty = root_.path() + "/empty-bin";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    setenv("PATH", empty.c_str(), 1);
    receive(R"({"audioLink":"a.mp3","key":"k","status":0})");
    const std::string result = next_result();
    // PATH belongs to the whole process. It is restored only after the result has arrived, when
    // the attempt to start the player is over, and before the checks.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(result.find(R"("status":2)"), std::string::npos) << result;
    EXPECT_TRUE(log_.has("ERROR", "播放失败"));
    EXPECT_TRUE(log_.has("WARN", "播放失败或中断: a.mp3 "));
}

// The player keeps the link and volume it was started with, but the report is built from what is
// stored when it ends. The second request overwrites those values and sets status 0; the end of
// the first playback then sets 1 over it, so the loop finds nothing pending.
TEST_F(PlaybackTest, RequestDuringPlaybackChangesTheReportAndStartsNothing)
{
    write_text(fake("sudo.sleep"), "1.5");
    receive(R"({"audioLink":"first.mp3","key":"k1","status":0,"volume":0.5})");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The second request must arrive while the player runs, so the test waits until the fake has
    // recorded its call.
    while (fakes_.calls("sudo").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player did not start";
        std::this_thread::sleep_for(10ms);
    }
    receive(R"({"audioLink":"second.mp3","key":"k2","status":0,"volume":0.9})");
    EXPECT_EQ(next_result(),
              R"({"body":{"type":"audio","audioLink":"second.mp3","key":"k2","status":1,"volume":0.9},)"
              R"("head":{"message_type":3001}})");
    // The wait is longer than the 1.5 s a playback takes here, so a second one would have reported
    // within it.
    EXPECT_EQ(next_result(2500ms), "") << "the second request was dropped";
    EXPECT_EQ(fakes_.calls("sudo"), std::vector<Args>{player_args("volume=0.500000", "first.mp3")});
    // the outcome line names the stored link, like the result
    EXPECT_TRUE(log_.has("DEBUG", "播放已成功完成 : second.mp3 "));
}

// ---- Sound routing ----

TEST_F(AudioTest, SoundRoutingLoadsSourceThenSink)
{
    EXPECT_EQ(audio_init(), 0);
    EXPECT_EQ(fakes_.calls("pactl"), (std::vector<Args>{{"load-module", "module-alsa-source", "device=hw:2,0"},
                                                        {"load-module", "module-alsa-sink", "device=hw:2,0"}}));
    // Exactly one pause of 3 seconds is requested, and the hook makes it pass at once.
    EXPECT_EQ(s_sleeps, std::vector<int>{3});
    EXPECT_TRUE(log_.has("DEBUG", "命令执行成功！"));
}

TEST_F(AudioTest, FailingSoundRoutingLogsTheRawStatuses)
{
    write_text(fake("pactl.status"), "1");
    EXPECT_EQ(audio_init(), -1);
    // The logged number is the raw wait status, which holds the exit code in its high byte: exit
    // code 1 gives 1 * 256 = 256.
    EXPECT_TRUE(log_.has("WARN", "麦命令执行失败，返回状态码: 256"));
    EXPECT_TRUE(log_.has("WARN", "喇叭命令执行失败，返回状态码: 256"));
    EXPECT_FALSE(log_.contains("命令执行成功"));
    EXPECT_EQ(fakes_.calls("pactl").size(), 2u) << "the second command runs after a failed first";
}

}  // namespace
