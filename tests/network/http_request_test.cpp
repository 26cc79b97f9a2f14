/*
 * Drives the device settings request against loopback HTTP servers and checks its effect on the
 * global settings, the log and standard error. The fixture puts the globals into a known state and
 * sets the device id; run_request then aims the client at a server, calls request_date and hands
 * back what went to standard error. Since request_date returns 0 even when the transfer fails, the
 * tests judge the outcome by the globals, the log records and that captured text. The answer table
 * also feeds each text straight to the parser, whose result code tells which branch was taken.
 * Settings, device id and server address are process-wide, so a test has to start from reset
 * values.
 */
#include "network/http_request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "identity/device_identity.h"
#include "support/http_server.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::http_answer;
using testsupport::LogSession;
using testsupport::LoopbackHttpServer;
using testsupport::recorded_request;
using testsupport::ScratchRoot;

// Member order matters: the answer table fills this by position, so {true, 11.1, 10.2, 0.8} means
// buzzer on, warning at 11.1, error at 10.2, shot speed 0.8.
struct settings_snapshot {
    bool enable_buzzer;
    double warn_voltage;
    double err_voltage;
    double shot_speed;
};

settings_snapshot take_settings()
{
    return {g_enable_buzzer_value, g_warn_voltage_value, g_err_voltage_value, g_shot_speed_value};
}

void put_settings(const settings_snapshot &s)
{
    g_enable_buzzer_value = s.enable_buzzer;
    g_warn_voltage_value = s.warn_voltage;
    g_err_voltage_value = s.err_voltage;
    g_shot_speed_value = s.shot_speed;
}

// Taken before any test runs: the values the process starts with.
const settings_snapshot k_initial_settings = take_settings();
// Written out as literals instead of being copied from the globals, so the tests reset to known
// values whatever the process started with.
constexpr settings_snapshot k_defaults = {false, 10.7, 9.7, 0.5};

// Uses EXPECT throughout, so one wrong setting does not hide the others. The doubles are compared
// with a few units of rounding tolerance, not bit for bit.
void expect_settings(const settings_snapshot &expected)
{
    EXPECT_EQ(g_enable_buzzer_value, expected.enable_buzzer);
    EXPECT_DOUBLE_EQ(g_warn_voltage_value, expected.warn_voltage);
    EXPECT_DOUBLE_EQ(g_err_voltage_value, expected.err_voltage);
    EXPECT_DOUBLE_EQ(g_shot_speed_value, expected.shot_speed);
}

// Sends this process's standard error into a file while it lives.
class StderrCapture {
public:
    // Redirects at descriptor level, so text written through stdio and text written straight to
    // descriptor 2 both land in the file. The flush comes first so that anything already buffered
    // still goes to the old target.
    explicit StderrCapture(std::string path) : path_(std::move(path))
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        // O_TRUNC lets the same path serve several captures in one test: each starts empty, so the
        // text read back belongs to the latest one.
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        // After dup2, descriptor 2 keeps the file open by itself, so the extra descriptor can go.
        // O_CLOEXEC is not carried over by dup2, so a child process would also write its standard
        // error into the file.
        close(fd);
    }
    // Puts standard error back when a test leaves early or does not call finish itself, as with
    // the capture around the direct parser call.
    ~StderrCapture() { finish(); }
    // Two copies would share one saved descriptor, and both would restore and close it.
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // May be called more than once: the first call restores standard error, and later ones, the
    // destructor's included, just read the file again.
    std::string finish()
    {
        if (saved_ >= 0) {
            // Must come before the dup2, or text still in the buffer would be written to the
            // restored target and be absent from the file.
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            // Marks the capture as ended, so a later call does not close a descriptor number that
            // may by then belong to something else.
            saved_ = -1;
        }
        return testsupport::read_file(path_);
    }

private:
    std::string path_;
    int saved_ = -1;
};

constexpr const char *k_device_id = "AB010112345678";

class HttpRequestTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test goes on without a working
    // log. Settings and id are set again for each test because the previous one may have changed
    // them.
    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        put_settings(k_defaults);
        set_pure_topic(k_device_id);
    }

    // The sizeof works because g_pure_topic is an array: a longer id is cut to fit and still
    // terminated. The id goes through "%s" so that a percent sign in it is not taken as a format.
    void set_pure_topic(const char *id) { std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", id); }

    // Runs the request against `server` with standard error captured.
    std::string run_request(const std::string &authority, int *result = nullptr)
    {
        // The authority is the host and port part alone; the client adds the scheme and the path,
        // as the check of c_post shows.
        g_settings.settings_server = authority;
        // The file name is the same for each call, so a test that needs the text of two runs has
        // to keep the returned strings.
        StderrCapture capture(root_.path() + "/stderr.txt");
        const int rc = request_date();
        if (result) {
            *result = rc;
        }
        return capture.finish();
    }

    // The message parts (after "] ") of every record logged so far.
    std::vector<std::string> messages() const
    {
        // Cuts at the first "] ", so a line ending in "[DEBUG] enable_buzzer: true" yields
        // "enable_buzzer: true", and a later "] " inside the message stays. A line without that
        // mark is kept whole.
        std::vector<std::string> out;
        for (const std::string &line : log_.lines()) {
            const std::size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }

    // Must be declared before log_, which is built from it. Members are destroyed in reverse
    // order, so the log session ends while its folder still exists.
    ScratchRoot root_;
    LogSession log_{root_};
};

// Looks at the snapshot taken during static initialisation and not at the globals, so the result
// does not depend on which tests ran earlier.
TEST(HttpSettingsDefaults, ProcessStartsWithTheBuiltInDefaults)
{
    EXPECT_EQ(k_initial_settings.enable_buzzer, false);
    EXPECT_DOUBLE_EQ(k_initial_settings.warn_voltage, 10.7);
    EXPECT_DOUBLE_EQ(k_initial_settings.err_voltage, 9.7);
    EXPECT_DOUBLE_EQ(k_initial_settings.shot_speed, 0.5);
}

TEST_F(HttpRequestTest, PostsTheDeviceIdAsJsonToTheConfigPath)
{
    const std::string answer = R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0.75}})";
    LoopbackHttpServer server(http_answer(200, answer));
    // Starts at -1 so that the later check for 0 proves request_date's result was really stored.
    int rc = -1;
    EXPECT_EQ(run_request(server.authority(), &rc), "");
    EXPECT_EQ(rc, 0);
    // The server is stopped before its recorded requests are read; its authority is still needed
    // for the URL check below.
    server.stop();

    EXPECT_EQ(c_post, "http://" + server.authority() + "/api/v1/device/config");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const recorded_request &request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/device/config");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The whole body is compared as text, so added spaces or a further member would fail as well.
    EXPECT_EQ(request.body, std::string(R"({"device_id":")") + k_device_id + R"("})");
    // Content-Type is the one header added; the rest are the library's own.
    const std::set<std::string> library_headers = {"host", "accept", "content-length", "content-type"};
    // The allowed names are in lower case, as the recorded ones are expected to be. A user-agent
    // header, for example, would be reported here with its value.
    for (const auto &[name, value] : request.headers) {
        EXPECT_TRUE(library_headers.count(name)) << "unexpected header " << name << ": " << value;
    }

    // 0.75 differs from the default 0.5, so it can only have come from the answer.
    EXPECT_DOUBLE_EQ(g_shot_speed_value, 0.75);
    EXPECT_TRUE(log_.has("INFO", "HTTP Mode 1: 执行代码A"));
    EXPECT_TRUE(log_.has("DEBUG", request.body));
    EXPECT_TRUE(log_.has("DEBUG", answer));
}

TEST_F(HttpRequestTest, UnknownModelSendsTheZeroId)
{
    // The zero id is put in by hand: the point is that the client sends it like any other id and
    // does not hold the request back.
    set_pure_topic("00000000000000");
    LoopbackHttpServer server(http_answer(200, R"({"errCode":0,"errMsg":"","data":{}})"));
    run_request(server.authority());
    server.stop();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"device_id":"00000000000000"})");
}

// The library hands the answer over in pieces of at most 16 KiB; all of them
// must end up in one text, the last member included.
TEST_F(HttpRequestTest, LongAnswerArrivingInPiecesIsReadWhole)
{
    // 200000 bytes of padding need at least 13 pieces of 16384. The settings stand after the
    // padding, so they can be parsed only if the last piece arrived and was joined correctly.
    const std::string answer = R"({"errCode":0,"errMsg":")" + std::string(200000, 'x') +
                               R"(","data":{"warn_voltage":12.5,"shot_speed":0.3}})";
    LoopbackHttpServer server(http_answer(200, answer));
    EXPECT_EQ(run_request(server.authority()), "");
    EXPECT_DOUBLE_EQ(g_warn_voltage_value, 12.5);
    EXPECT_DOUBLE_EQ(g_shot_speed_value, 0.3);
}

// A well-formed answer that passes the size limit is cut off as a transfer
// error and nothing of it is applied: megabytes from a broken service must not
// take the vehicle's memory. One piece more than the limit is enough.
TEST_F(HttpRequestTest, AnswerPastTheSizeLimitIsCutOffAndNothingApplied)
{
    // The settings stand at the front this time, so they have long been received when the limit is
    // hit; that they are still not applied shows that a failed transfer is not parsed.
    const std::string head = R"({"errCode":0,"data":{"warn_voltage":12.5,"shot_speed":0.3},"errMsg":")";
    // The 2 leaves room for the closing quote and brace, which makes the text exactly
    // k_settings_answer_max bytes long.
    const std::string at_limit = head + std::string(k_settings_answer_max - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), k_settings_answer_max);
    {
        // Exactly at the limit is still accepted. This run changes the settings, which is why they
        // are reset before the next one.
        LoopbackHttpServer server(http_answer(200, at_limit));
        EXPECT_EQ(run_request(server.authority()), "");
        EXPECT_DOUBLE_EQ(g_warn_voltage_value, 12.5);
    }
    put_settings(k_defaults);
    // A trailing space keeps the JSON valid, so the one byte over the limit is the sole reason for
    // refusing it.
    LoopbackHttpServer server(http_answer(200, at_limit + " "));
    int rc = -1;
    const std::string err = run_request(server.authority(), &rc);
    EXPECT_EQ(rc, 0);
    // The library reports a write error when the write callback takes fewer bytes than it was
    // handed, which is how the callback stops the transfer.
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_WRITE_ERROR) + "\n");
    expect_settings(k_defaults);
    const std::vector<std::string> logged = messages();
    // Both runs share one log, so a count of 1 also shows that the answer exactly at the limit did
    // not cause the record.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "settings answer longer than 1048576 bytes: not taken"), 1);
}

// A long answer within the size limit is applied whole, but the log and standard
// error show its first 4 KiB and how long it was.
TEST_F(HttpRequestTest, HugeAnswerIsCutInTheLogAndOnStandardErrorWithItsLength)
{
    // 512 << 10 is 524288 bytes of padding, about half the size limit but far above what the log
    // shows.
    const std::string answer = R"({"errCode":0,"errMsg":")" + std::string(512 << 10, 'x') +
                               R"(","data":{"warn_voltage":12.5}})";
    LoopbackHttpServer server(http_answer(200, answer));
    EXPECT_EQ(run_request(server.authority()), "");
    EXPECT_DOUBLE_EQ(g_warn_voltage_value, 12.5);
    const std::string note = "...(已截断，全长" + std::to_string(answer.size()) + "字节)";
    // The start of the answer is plain ASCII, so the cut falls exactly at the limit, and the note
    // carries the byte length of the whole answer.
    EXPECT_TRUE(log_.has("DEBUG", answer.substr(0, k_settings_answer_log_bytes) + note));
    EXPECT_LT(std::filesystem::file_size(root_.path() + "/home/orangepi/car/master/log/log.log"), 64u << 10);

    const std::string junk = "<html>" + std::string(512 << 10, 'y');  // not JSON
    LoopbackHttpServer html(http_answer(200, junk));
    const std::string err = run_request(html.authority());
    // Leaves room for the 4 KiB excerpt plus the text around it, while half a megabyte written out
    // in full would fail.
    EXPECT_LT(err.size(), 8u << 10);
    // rfind with position 0 tests for a prefix: it can match at the very start or not at all.
    EXPECT_EQ(err.rfind("Error before: [<html>yyy", 0), 0u) << err.substr(0, 100);
    EXPECT_NE(err.find("...(已截断，全长" + std::to_string(junk.size()) + "字节)]\n"), std::string::npos);
}

TEST(SettingsAnswerForLog, CutsAtACharacterBoundary)
{
    // A null pointer is accepted and gives an empty text.
    EXPECT_EQ(settings_answer_for_log(nullptr), "");
    EXPECT_EQ(settings_answer_for_log("short"), "short");
    const std::string exact(k_settings_answer_log_bytes, 'a');
    // A text of exactly the limit is shown whole and gets no note; the cut starts one byte later.
    EXPECT_EQ(settings_answer_for_log(exact.c_str()), exact);
    // a three-byte character across the cut stays whole or goes whole
    const std::string text = std::string(k_settings_answer_log_bytes - 1, 'a') + "中" + "bbb";
    // With a limit of 4096 the text is 4095 + 3 + 3 = 4101 bytes. A cut at 4096 would keep just
    // the first byte of the three-byte character, so the cut moves back to 4095, while the note
    // still says 4101.
    const std::string shown = settings_answer_for_log(text.c_str());
    EXPECT_EQ(shown, std::string(k_settings_answer_log_bytes - 1, 'a') + "...(已截断，全长" +
                         std::to_string(text.size()) + "字节)");
}

TEST_F(HttpRequestTest, RedirectIsNotFollowed)
{
    // Serves a usable answer, so following the redirect would show up twice: as a recorded request
    // and as a warning voltage of 11.1.
    LoopbackHttpServer elsewhere(http_answer(200, R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.1}})"));
    LoopbackHttpServer redirecting(
        http_answer(302, "", "Location: http://" + elsewhere.authority() + "/api/v1/device/config\r\n"));
    // The 302 itself counts as a finished transfer. Its empty body goes to the parser, which
    // reports it as text that is not JSON.
    EXPECT_EQ(run_request(redirecting.authority()), "Error before: []\n");
    elsewhere.stop();
    redirecting.stop();
    EXPECT_EQ(redirecting.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
    expect_settings(k_defaults);
}

TEST_F(HttpRequestTest, ClosedPortIsATransferError)
{
    LoopbackHttpServer closed(LoopbackHttpServer::mode::refusing);
    int rc = -1;
    const std::string err = run_request(closed.authority(), &rc);
    // A failed connection still gives 0; the failure shows in the standard error text and in the
    // unchanged settings.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT) + "\n");
    expect_settings(k_defaults);
}

// The 10 s total limit: a service that takes the request and never answers.
TEST_F(HttpRequestTest, SilentServiceIsGivenUpAfterTheTotalLimit)
{
    LoopbackHttpServer server(LoopbackHttpServer::mode::silent);
    // The steady clock is used because a change of the system time during the wait must not alter
    // the measured span.
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    const std::string err = run_request(server.authority(), &rc);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    server.stop();

    EXPECT_EQ(rc, 0);
    // Half a second below the 10 s limit allows for timer rounding, and the wide upper bound
    // allows for a slow machine.
    EXPECT_GE(elapsed, 9500ms);
    EXPECT_LT(elapsed, 40s);
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n");
    EXPECT_EQ(server.requests().size(), 1u);  // the request itself went through
    expect_settings(k_defaults);
}

// The 5 s connect limit: a listening socket whose queue is full drops further
// connection attempts, so the connection is never established.
TEST_F(HttpRequestTest, UnansweredConnectIsGivenUpAfterTheConnectLimit)
{
    // With 0 the kernel silently drops connection attempts on a full queue; otherwise it resets
    // them, and the connect would fail at once instead of timing out. Anything not starting with
    // "0" skips the test.
    if (testsupport::read_file("/proc/sys/net/ipv4/tcp_abort_on_overflow").rfind("0", 0) != 0) {
        GTEST_SKIP() << "this kernel refuses instead of dropping when the queue is full";
    }
    LoopbackHttpServer busy(LoopbackHttpServer::mode::full_queue);
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    const std::string err = run_request(busy.authority(), &rc);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(rc, 0);
    // Both limits end in the same curl error, so the elapsed time is what tells the 5 s connect
    // limit from the 10 s total limit.
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 9500ms);  // well before the total limit
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n");
    expect_settings(k_defaults);
}

// The buffer grows piece by piece and always ends in a terminator; a piece
// that cannot be held is refused with the text on standard output and leaves
// the buffer as it was (the library then ends the transfer as failed).
TEST(HttpWriteCallback, AppendsPiecesAndRefusesWhatCannotBeHeld)
{
    // The buffer has to come from malloc because the callback reallocates it. The size leaves out
    // the terminator, so an empty buffer is one byte holding '\0' with size 0.
    http_response_t response{static_cast<char *>(std::malloc(1)), 0};
    ASSERT_NE(response.memory, nullptr);
    response.memory[0] = '\0';
    char piece[] = "{\"errCode\":0}";
    EXPECT_EQ(WriteMemoryCallback(piece, 1, 5, &response), 5u);
    // The literal has 13 characters. After the first 5, the 3 * 3 = 9 bytes here take the other 8
    // and the literal's own terminator, which is why the size ends up as 14.
    EXPECT_EQ(WriteMemoryCallback(piece + 5, 3, 3, &response), 9u);
    // An empty piece returns 0, which equals the bytes handed over, so this 0 is not a refusal.
    EXPECT_EQ(WriteMemoryCallback(piece, 1, 0, &response), 0u);
    EXPECT_EQ(response.size, 14u);
    EXPECT_STREQ(response.memory, piece);

    // Two different overflows. In the first pair the product itself wraps. In the second it fits,
    // but adding the 14 bytes held and a terminator wraps round to 10, a size realloc could grant
    // although it is far too small.
    for (const auto &[size, nmemb] : {std::pair<std::size_t, std::size_t>{SIZE_MAX / 2, 3}, {1, SIZE_MAX - 4}}) {
        ::testing::internal::CaptureStdout();
        // The huge lengths are only claimed: the piece must be refused before any byte is copied,
        // or the read would run far past its end.
        EXPECT_EQ(WriteMemoryCallback(piece, size, nmemb, &response), 0u);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "not enough memory (realloc returned NULL)\n");
        EXPECT_EQ(response.size, 14u);
        EXPECT_STREQ(response.memory, piece);
    }
    std::free(response.memory);
}

// ---- Answers of the settings service ----

struct logged_line {
    const char *level;
    const char *message;
};

// One row of the answer table. The test sends the body through a real request, then gives the same
// text to the parser alone.
struct response_case {
    const char *name;
    int status;
    const char *body;
    int analysis_result;  // of analysis_request_json on the same text
    settings_snapshot after;
    // Complete for the watched messages: an empty list means that no record beginning with one of
    // them may appear.
    std::vector<logged_line> logged;
    const char *stderr_text = "";
    // Set in rows where the buzzer must be cleared or left on; starting from the default false,
    // neither could be told from doing nothing.
    bool buzzer_before = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const response_case &c, std::ostream *os) { *os << c.name; }

// Short form for table rows in which the settings must come out unchanged.
constexpr settings_snapshot D = k_defaults;

// Every record these texts begin with must be one the case expects.
const std::vector<std::string> k_watched_messages = {
    "date数据段为空",        "errCode数据段为空",     "errMsg数据段为空",      "enable_buzzer: ",
    "g_force_versionptr: ", "g_warn_voltage_value: ", "g_err_voltage_value: ", "g_shot_speed_value: "};

// The parser's results here are 0 for accepted, 1 for not JSON, 2 for no data member, 3 for no
// errCode and 6 for a non-zero errCode. Data is checked first: a text lacking both gives 2.
// Accepted does not mean changed, since members of the wrong type are skipped without a record.
// Shot speed is taken from 0 to 1 inclusive; for 1.01 the record shows the value still in force,
// 0.50, not the one received.
const response_case k_response_cases[] = {
    {"AllSettingsApplied", 200,
     R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"force_version":"2.4.1","warn_voltage":11.1,"err_voltage":10.2,"shot_speed":0.8}})",
     0, {true, 11.1, 10.2, 0.8},
     {{"DEBUG", "enable_buzzer: true"},
      {"DEBUG", "g_force_versionptr: 2.4.1"},
      {"DEBUG", "g_warn_voltage_value: 11.10"},
      {"DEBUG", "g_err_voltage_value: 10.20"},
      {"DEBUG", "g_shot_speed_value: 0.80"}}},
    {"DataMissing", 200, R"({"errCode":0,"errMsg":"ok","warn_voltage":11.1})", 2, D,
     {{"WARN", "date数据段为空"}}},
    {"DataAndErrCodeMissing", 200, R"({"errMsg":"ok"})", 2, D, {{"WARN", "date数据段为空"}}},
    {"ErrCodeMissing", 200, R"({"errMsg":"ok","data":{"warn_voltage":11.1}})", 3, D,
     {{"WARN", "errCode数据段为空"}}},
    {"ErrCodeNonZero", 200,
     R"({"errCode":1,"errMsg":"no such device","data":{"enable_buzzer":true,"warn_voltage":11.1}})", 6, D, {}},
    {"ErrCodeNotANumberCountsAsSuccess", 200, R"({"errCode":"1","errMsg":"","data":{"warn_voltage":11.1}})", 0,
     {false, 11.1, 9.7, 0.5}, {{"DEBUG", "g_warn_voltage_value: 11.10"}}},
    {"ErrCodeTrueCountsAsSuccess", 200, R"({"errCode":true,"errMsg":"","data":{"warn_voltage":11.1}})", 0,
     {false, 11.1, 9.7, 0.5}, {{"DEBUG", "g_warn_voltage_value: 11.10"}}},
    {"ErrMsgMissingStillApplies", 200, R"({"errCode":0,"data":{"err_voltage":10.2}})", 0, {false, 10.7, 10.2, 0.5},
     {{"WARN", "errMsg数据段为空"}, {"DEBUG", "g_err_voltage_value: 10.20"}}},
    {"BuzzerFalseClears", 200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":false}})", 0, D,
     {{"DEBUG", "enable_buzzer: false"}}, "", true},
    {"BuzzerTextTrueIgnored", 200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":"true"}})", 0, D, {}},
    {"BuzzerTextFalseIgnored", 200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":"false"}})", 0,
     {true, 10.7, 9.7, 0.5}, {}, "", true},
    {"BuzzerNumberIgnored", 200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":1}})", 0, D, {}},
    {"VoltagesOfWrongTypeIgnored", 200,
     R"({"errCode":0,"errMsg":"","data":{"warn_voltage":"11.1","err_voltage":true}})", 0, D, {}},
    {"VoltagesTakenWithoutOrderCheck", 200, R"({"errCode":0,"errMsg":"","data":{"warn_voltage":5,"err_voltage":20.5}})",
     0, {false, 5.0, 20.5, 0.5},
     {{"DEBUG", "g_warn_voltage_value: 5.00"}, {"DEBUG", "g_err_voltage_value: 20.50"}}},
    {"ShotSpeedZeroTaken", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":0}})", 0, {false, 10.7, 9.7, 0.0},
     {{"DEBUG", "g_shot_speed_value: 0.00"}}},
    {"ShotSpeedOneTaken", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":1}})", 0, {false, 10.7, 9.7, 1.0},
     {{"DEBUG", "g_shot_speed_value: 1.00"}}},
    {"ShotSpeedAboveOneKept", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":1.01}})", 0, D,
     {{"DEBUG", "g_shot_speed_value: 0.50"}}},
    {"ShotSpeedNegativeKept", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":-0.1}})", 0, D,
     {{"DEBUG", "g_shot_speed_value: 0.50"}}},
    {"ShotSpeedTextIgnored", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":"0.8"}})", 0, D, {}},
    {"ForceVersionOnlyLogged", 200, R"({"errCode":0,"errMsg":"","data":{"force_version":"3.0.0"}})", 0, D,
     {{"DEBUG", "g_force_versionptr: 3.0.0"}}},
    {"ForceVersionNotTextIgnored", 200, R"({"errCode":0,"errMsg":"","data":{"force_version":3}})", 0, D, {}},
    {"MemberNamesInAnyLetterCase", 200,
     R"({"ERRCODE":0,"ErrMsg":"ok","DATA":{"Enable_Buzzer":true,"FORCE_VERSION":"v9","Warn_Voltage":11.1,"ERR_VOLTAGE":10.2,"Shot_Speed":0.25}})",
     0, {true, 11.1, 10.2, 0.25},
     {{"DEBUG", "enable_buzzer: true"},
      {"DEBUG", "g_force_versionptr: v9"},
      {"DEBUG", "g_warn_voltage_value: 11.10"},
      {"DEBUG", "g_err_voltage_value: 10.20"},
      {"DEBUG", "g_shot_speed_value: 0.25"}}},
    {"DataNotAnObject", 200, R"({"errCode":0,"errMsg":"","data":[{"warn_voltage":11.1}]})", 0, D, {}},
    {"NotJson", 200, "device config", 1, D, {}, "Error before: [device config]\n"},
    {"EmptyBody", 200, "", 1, D, {}, "Error before: []\n"},
    {"ErrorStatusWithHtmlPage", 502, "<html><body>Bad Gateway</body></html>", 1, D, {},
     "Error before: [<html><body>Bad Gateway</body></html>]\n"},
    // The status line is not looked at: a readable answer counts whatever it says.
    {"ErrorStatusWithSettingsStillRead", 500, R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.1}})", 0,
     {false, 11.1, 9.7, 0.5}, {{"DEBUG", "g_warn_voltage_value: 11.10"}}},
};

class HttpResponseCaseTest : public HttpRequestTest, public ::testing::WithParamInterface<response_case> {};

TEST_P(HttpResponseCaseTest, AnswerIsAppliedAsTheTableSays)
{
    const response_case &c = GetParam();
    settings_snapshot before = k_defaults;
    before.enable_buzzer = c.buzzer_before;
    // Replaces the defaults set by SetUp, so that a row can start with the buzzer on.
    put_settings(before);

    LoopbackHttpServer server(http_answer(c.status, c.body));
    int rc = -1;
    EXPECT_EQ(run_request(server.authority(), &rc), c.stderr_text);
    EXPECT_EQ(rc, 0);
    server.stop();
    EXPECT_EQ(server.requests().size(), 1u);
    expect_settings(c.after);

    // Checked in both directions: first each expected record must be there, then no watched record
    // may be there that the row does not list.
    for (const logged_line &line : c.logged) {
        EXPECT_TRUE(log_.has(line.level, line.message)) << "missing [" << line.level << "] " << line.message;
    }
    for (const std::string &message : messages()) {
        for (const std::string &watched : k_watched_messages) {
            if (message.rfind(watched, 0) != 0) {
                continue;
            }
            // Compares the whole message, so a record with the right name but another value, such
            // as "g_shot_speed_value: 0.80" where 0.50 is expected, is caught too.
            const bool expected = std::any_of(c.logged.begin(), c.logged.end(),
                                              [&](const logged_line &l) { return message == l.message; });
            EXPECT_TRUE(expected) << "unexpected record: " << message;
        }
    }

    // The parser alone tells which way it went.
    put_settings(before);
    // Keeps the parser's complaints about bad texts out of the test output; the destructor
    // restores standard error. The direct call comes after the log checks, so its own records
    // cannot satisfy or upset them.
    StderrCapture quiet(root_.path() + "/stderr-direct.txt");
    EXPECT_EQ(analysis_request_json(c.body), c.analysis_result);
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Answers, HttpResponseCaseTest, ::testing::ValuesIn(k_response_cases),
                         [](const ::testing::TestParamInfo<response_case> &info) { return info.param.name; });

}  // namespace
