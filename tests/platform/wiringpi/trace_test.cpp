// The trace file of the simulated board and the set-up result.
#include <softPwm.h>
#include <wiringPi.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "board_fixture.h"

namespace {

// One trace line: whole seconds, a dot, exactly six digits of microseconds, a space, then the
// call. Groups 1 and 2 make up the time stamp and group 3 is the text the tests compare:
// "1700000000.000123 pinMode 2 1" leaves "pinMode 2 1".
const std::regex k_line(R"(^([0-9]+)\.([0-9]{6}) (.*)$)");

// Returns the file unsplit, so a caller can still see whether it ends in a line end. A file that
// cannot be opened gives an empty string.
std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using TraceTest = BoardTest;

TEST_F(TraceTest, EveryOutputCallIsOneLineWithWallClockTime)
{
    const std::string path = start_trace();
    // Taken before the first call, as the lower bound of every stamp. It has whole seconds only,
    // so the checks below allow a second of slack on each side.
    const std::time_t before = std::time(nullptr);

    EXPECT_EQ(wiringPiSetup(), 0);
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1000);
    pwmWrite(21, 75);
    digitalWrite(16, HIGH);
    EXPECT_EQ(softPwmCreate(27, 0, 100), 0);
    softPwmWrite(27, 50);
    // The largest 32-bit unsigned value: printed as a signed number it would come out as -1.
    pwmSetRange(2, 4294967295u);
    pinMode(6, INPUT);
    // Reads and waits are not output calls.
    (void)digitalRead(6);
    delay(1);
    delayMicroseconds(3);
    digitalWrite(16, LOW);

    // Constants are traced by value: PWM_OUTPUT as 2, INPUT and LOW as 0, HIGH as 1.
    const std::vector<std::string> expected = {
        "wiringPiSetup",      "pinMode 21 2",         "pwmSetClock 21 480",
        "pwmSetRange 21 1000", "pwmWrite 21 75",      "digitalWrite 16 1",
        "softPwmCreate 27 0 100", "softPwmWrite 27 50", "pwmSetRange 2 4294967295",
        "pinMode 6 0",        "digitalWrite 16 0",
    };
    // Read while the board still has the file open: nothing may sit in a buffer.
    const std::string text = file_text(path);
    // back() on an empty string is undefined, so the test has to stop here.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    const std::vector<std::string> lines = read_lines(path);
    std::vector<std::string> rest;
    double previous = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, k_line)) << line;
        // At about 1.7e9 seconds a double still resolves roughly 0.24 microseconds, so
        // neighbouring stamps stay distinct.
        const double stamp = std::stod(m[1].str() + "." + m[2].str());
        EXPECT_GE(stamp, static_cast<double>(before) - 1) << line;
        EXPECT_LE(stamp, static_cast<double>(std::time(nullptr)) + 1) << line;
        // Equal stamps pass, since two calls may fall in the same microsecond.
        EXPECT_GE(stamp, previous) << line;
        previous = stamp;
        rest.push_back(m[3]);
    }
    EXPECT_EQ(rest, expected);
}

TEST_F(TraceTest, I2cLinesAreNotTracedButLogged)
{
    const std::string path = start_trace();
    for (int line = 0; line <= 1; ++line) {
        pinMode(line, OUTPUT);
        digitalWrite(line, HIGH);
        digitalWrite(line, LOW);
        pwmSetClock(line, 480);
        pwmSetRange(line, 1000);
        pwmWrite(line, 1);
        softPwmCreate(line, 0, 100);
        softPwmWrite(line, 1);
        pinMode(line, INPUT);
    }
    pinMode(2, OUTPUT);

    std::vector<std::string> rest;
    for (const std::string& line : read_lines(path)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, k_line)) << line;
        rest.push_back(m[3]);
    }
    EXPECT_EQ(rest, std::vector<std::string>{"pinMode 2 1"});

    const std::vector<sim::Call> log = sim::take_calls();
    ASSERT_EQ(log.size(), 19u);
    EXPECT_EQ(sim::to_string(log[0]), "pinMode 0 1");
    EXPECT_EQ(sim::to_string(log[9]), "pinMode 1 1");
    EXPECT_EQ(sim::to_string(log[16]), "softPwmWrite 1 1");
}

TEST_F(TraceTest, ThreadsNeverMixLines)
{
    const std::string path = start_trace();
    constexpr int k_threads = 8;
    constexpr int k_calls = 400;
    std::vector<std::thread> threads;
    // Each thread writes to a pin of its own, 10 to 17, so the pin in a line tells which thread
    // wrote it. The lambda copies t because the loop goes on changing it.
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_calls; ++i) {
                pwmWrite(10 + t, 100000 + i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    const std::regex pwm_line(R"(^[0-9]+\.[0-9]{6} pwmWrite ([0-9]+) ([0-9]+)$)");
    const std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(k_threads * k_calls));
    // The value each pin must show next. try_emplace starts a pin at 100000 and leaves a known one
    // alone; the reference taken from it carries the update back into the map. With the total of
    // 3200 lines checked above, no line can be lost, doubled or out of order within its thread.
    std::map<int, int> next_value;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pwm_line)) << line;
        const int pin = std::stoi(m[1]);
        const int value = std::stoi(m[2]);
        ASSERT_GE(pin, 10);
        ASSERT_LT(pin, 10 + k_threads);
        // Each thread's lines appear in the order it made the calls.
        int& expected = next_value.try_emplace(pin, 100000).first->second;
        EXPECT_EQ(value, expected) << line;
        expected = value + 1;
    }
    for (int t = 0; t < k_threads; ++t) {
        EXPECT_EQ(sim::pin_state(10 + t).pwm_value, 100000 + k_calls - 1);
    }
}

TEST_F(TraceTest, ResetReadsTheVariableAgainAndAppends)
{
    const std::string first = temp_path("first.txt");
    {
        // The temporary stream closes at the end of the statement, so the line is on disk before
        // the board opens the file.
        std::ofstream(first) << "earlier run\n";
    }
    setenv("CAR_SIM_TRACE", first.c_str(), 1);
    // The variable is set before the reset that takes it up. The line already in the file must
    // survive, hence two lines at the end.
    sim::reset();
    digitalWrite(16, 1);

    const std::string second = start_trace("second.txt");
    digitalWrite(17, 1);

    unsetenv("CAR_SIM_TRACE");
    // With the variable unset, the reset ends tracing: the write to pin 18 may show up in neither
    // file, which the two size checks prove.
    sim::reset();
    digitalWrite(18, 1);

    const std::vector<std::string> a = read_lines(first);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], "earlier run");
    EXPECT_TRUE(a[1].ends_with(" digitalWrite 16 1")) << a[1];
    const std::vector<std::string> b = read_lines(second);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(b[0].ends_with(" digitalWrite 17 1")) << b[0];
}

TEST_F(TraceTest, TraceFileThatCannotBeOpenedIsReportedAndSkipped)
{
    const std::string path = temp_path("no-such-folder/trace.txt");
    setenv("CAR_SIM_TRACE", path.c_str(), 1);
    // Capturing starts before the reset, because that is where the failed open is reported.
    testing::internal::CaptureStderr();
    sim::reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CAR_SIM_TRACE"), std::string::npos) << err;

    digitalWrite(16, 1);
    EXPECT_EQ(sim::pin_state(16).level, 1);
}

TEST_F(TraceTest, SetupFailsOnlyWhenAskedWithOne)
{
    struct Case {
        const char* value;  // nullptr: unset
        int result;
    };
    // Only the exact text "1" makes set-up fail. "11" would catch a comparison of the first
    // character alone, "yes" and "0" a test for any non-empty value.
    const Case cases[] = {{nullptr, 0}, {"1", -1}, {"0", 0}, {"", 0}, {"yes", 0}, {"11", 0}};
    const std::string path = start_trace();
    for (const Case& c : cases) {
        if (c.value == nullptr) {
            unsetenv("CAR_SIM_SETUP_FAIL");
        } else {
            // No reset follows, so wiringPiSetup has to look at the variable on each call.
            setenv("CAR_SIM_SETUP_FAIL", c.value, 1);
        }
        EXPECT_EQ(wiringPiSetup(), c.result) << (c.value ? c.value : "(unset)");
    }

    // A failed set-up is traced like any other.
    const std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(^[0-9]+\.[0-9]{6} wiringPiSetup$)"))) << line;
    }
    const std::vector<sim::Call> log = sim::take_calls();
    ASSERT_EQ(log.size(), std::size(cases));
    // Index 1 is the case with "1": the log keeps the result, which the trace line does not show.
    EXPECT_EQ(log[1].result, -1);
}

}  // namespace
