#include "sensors/infrared_gun.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <wiringPi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "sim_board.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogSession;
using testsupport::ScratchRoot;

// Sleeps are never shorter than asked, but a loaded machine (the suite runs in
// parallel, under sanitizers) may stretch any of them by milliseconds.
constexpr std::int64_t k_clock_slack_us = 2;  // microsecond truncation of the call log's clock

class InfraredTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        EXPECT_EQ(infrared_Init(), 0);
        EXPECT_EQ(sim::pin_state(k_ir_tx_pin).mode, OUTPUT);
        EXPECT_EQ(sim::pin_state(k_ir_rx_pin).mode, INPUT);
        sim::take_calls();
    }
    void TearDown() override { sim::reset(); }

    ScratchRoot root;
    LogSession log{root};
};

// ---- Sending ----

// One element of a frame on the transmitter line: a mark (high) or a space (low).
struct element {
    const char *what;
    int frame;
    int bit;               // -1 for the leader
    std::int64_t nominal;  // microseconds
};

// The elements a frame of each code must show, in order. The last space of a
// frame runs into the half-second pause that follows it.
std::vector<element> frame_elements(const std::vector<uint32_t> &codes)
{
    std::vector<element> out;
    for (int f = 0; f < static_cast<int>(codes.size()); ++f) {
        out.push_back({"leader mark", f, -1, k_nec_leader_mark_us});
        out.push_back({"leader space", f, -1, k_nec_leader_space_us});
        for (int bit = 0; bit < k_nec_code_bits; ++bit) {
            const bool one = ((codes[static_cast<std::size_t>(f)] >> (31 - bit)) & 1u) != 0;
            out.push_back({"mark", f, bit, k_nec_bit_mark_us});
            std::int64_t space = one ? k_nec_one_space_us : k_nec_zero_space_us;
            if (bit + 1 == k_nec_code_bits) {
                space += k_nec_frame_pause_us;
            }
            out.push_back({one ? "space of a 1" : "space of a 0", f, bit, space});
        }
    }
    return out;
}

// Durations between successive writes of the transmitter line since the last
// take, the last one up to end_us (when the send returned); empty unless the
// writes alternate high and low starting high.
std::vector<std::int64_t> take_durations(std::int64_t end_us)
{
    std::vector<std::int64_t> times;
    int expected_level = 1;
    for (const sim::Call &call : sim::take_calls()) {
        if (std::strcmp(call.name, "digitalWrite") != 0 || call.args[0] != k_ir_tx_pin) {
            continue;
        }
        EXPECT_EQ(call.args[1], expected_level) << "write " << times.size();
        if (call.args[1] != expected_level) {
            return {};
        }
        expected_level ^= 1;
        times.push_back(call.t_us);
    }
    std::vector<std::int64_t> durations;
    for (std::size_t i = 0; i < times.size(); ++i) {
        durations.push_back((i + 1 < times.size() ? times[i + 1] : end_us) - times[i]);
    }
    return durations;
}

// A sleep is never shorter than asked, so every element must last at least
// its nominal length, in every send. A stretched element is not evidence of a
// fault: an element counts as confirmed once one send showed it within a
// millisecond of its nominal length (a 0's space then reads shorter than a
// 1's ever can, and the leader's mark and space cannot have been swapped).
// Sends are repeated until every element has been confirmed.
constexpr std::int64_t k_confirm_within_us = 1000;
constexpr int k_send_attempts = 5;

void expect_frames(const char *text, const std::vector<uint32_t> &codes)
{
    const std::vector<element> elements = frame_elements(codes);
    std::vector<bool> confirmed(elements.size(), false);
    std::vector<std::int64_t> shortest(elements.size(), INT64_MAX);
    for (int attempt = 0; attempt < k_send_attempts; ++attempt) {
        sim::take_calls();
        ASSERT_EQ(sendHexString(text), 0);
        const std::vector<std::int64_t> durations = take_durations(sim::now_us());
        ASSERT_EQ(durations.size(), elements.size());
        bool all = true;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const element &e = elements[i];
            EXPECT_GE(durations[i], e.nominal - k_clock_slack_us)
                << e.what << " of frame " << e.frame << " bit " << e.bit << ", attempt " << attempt;
            shortest[i] = std::min(shortest[i], durations[i]);
            confirmed[i] = confirmed[i] || durations[i] < e.nominal + k_confirm_within_us;
            all = all && confirmed[i];
        }
        if (all || ::testing::Test::HasFailure()) {
            break;
        }
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const element &e = elements[i];
        EXPECT_TRUE(confirmed[i]) << e.what << " of frame " << e.frame << " bit " << e.bit << ": nominal "
                                  << e.nominal << " us, shortest seen " << shortest[i] << " us";
    }
}

TEST_F(InfraredTest, HexTextIsSentAsTwoNecFramesHighHalfFirst)
{
    {
        SCOPED_TRACE("1");
        expect_frames("1", {0x00000000, 0x00000001});
    }
    {
        SCOPED_TRACE("00FF00FF11EE22DD");
        expect_frames("00FF00FF11EE22DD", {0x00FF00FF, 0x11EE22DD});
    }
}

struct convert_case {
    const char *text;
    std::vector<uint32_t> values;  // empty: refused
};

TEST_F(InfraredTest, TextIsPaddedToSixteenDigitsOrRefused)
{
    const convert_case cases[] = {
        {"1", {0x00000000, 0x00000001}},
        {"", {0x00000000, 0x00000000}},
        {"abcDEF", {0x00000000, 0x00ABCDEF}},
        {"123456789", {0x00000001, 0x23456789}},
        {"deadbeef00000001", {0xDEADBEEF, 0x00000001}},
        {"00FF00FF11EE22DD0", {}},  // 17 characters
        {"12G4", {}},
        {"0x12", {}},
        {" 12", {}},
        {"1234567-", {}},
    };
    for (const convert_case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t values[2] = {0xAAAAAAAA, 0xAAAAAAAA};
        int count = -1;
        pad_and_convert(c.text, values, &count);
        EXPECT_EQ(count, static_cast<int>(c.values.size()));
        if (c.values.empty()) {
            EXPECT_EQ(values[0], 0xAAAAAAAAu);
            EXPECT_EQ(values[1], 0xAAAAAAAAu);
        } else {
            EXPECT_EQ(std::vector<uint32_t>(values, values + 2), c.values);
        }
    }
}

TEST_F(InfraredTest, InvalidRequestsAreRefusedWithAWarningAndTouchNothing)
{
    for (const char *text : {"00FF00FF11EE22DD0", "12G4", "0x12"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sendHexString(text), -1);
    }
    EXPECT_EQ(sendHexString(nullptr), -1);
    for (int frames : {5, 0, -1}) {
        SCOPED_TRACE(frames);
        EXPECT_EQ(receiveNEC_Multi(frames), -1);
    }
    EXPECT_TRUE(sim::take_calls().empty());

    int send_warnings = 0;
    for (const std::string &line : log.lines()) {
        send_warnings += line.find("[WARN] 红外发送文本无效") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(send_warnings, 4);
    EXPECT_TRUE(log.has("WARN", "红外接收帧数超出范围: 5"));
    EXPECT_TRUE(log.has("WARN", "红外接收帧数超出范围: 0"));
}

// ---- Receiving ----

// The receiver takes a bit's level 500 us after each rising edge of its line
// (high there is a 1), then waits 1500 us after a 1 and 500 us after a 0
// before it looks for the next edge. The waveform is built around that: a 1's
// high lasts past the sample but ends before the 2000 us, a 0's high ends
// before the sample, and every low lasts milliseconds past the receiver's
// waits. Only a 0's high is short: a receiver taken off the processor for its
// 450 us misses the edge and loses step. So a wrong result counts only from a
// run in which the receiving thread was never preempted; preempted runs are
// repeated, and a machine too busy to give one clean run skips the check.
constexpr std::int64_t k_rx_leader_high_us = 4000;  // ends before the receiver's 8500 us skip
constexpr std::int64_t k_rx_leader_low_us = 12000;
constexpr std::int64_t k_rx_one_high_us = 1800;
// The lows are long so that a receiver waking late from one of its waits (a
// loaded machine) still finds the next rising edge ahead of it.
constexpr std::int64_t k_rx_one_low_us = 15000;
constexpr std::int64_t k_rx_zero_high_us = 450;
constexpr std::int64_t k_rx_zero_low_us = 15000;
constexpr std::int64_t k_rx_frame_gap_us = 10000;
constexpr int k_receive_attempts = 10;

void add_frame(std::vector<sim::InputStep> &wave, uint32_t code)
{
    wave.push_back({k_rx_leader_high_us, 1});
    wave.push_back({k_rx_leader_low_us, 0});
    for (int n = 31; n >= 0; --n) {
        const bool one = ((code >> n) & 1u) != 0;
        wave.push_back({one ? k_rx_one_high_us : k_rx_zero_high_us, 1});
        wave.push_back({one ? k_rx_one_low_us : k_rx_zero_low_us, 0});
    }
    wave.push_back({k_rx_frame_gap_us, 0});
}

long involuntary_switches()
{
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

struct received {
    std::string printed;
    bool preempted = false;
};

// Drives the frames on the receiver line and returns what receiveNEC_Multi
// printed. A receiver that lost an edge would wait for ever on the line left
// low; past the deadline the line is held high so that the call ends.
received receive(const std::vector<uint32_t> &codes)
{
    std::vector<sim::InputStep> wave = {{20000, 0}};
    for (uint32_t code : codes) {
        add_frame(wave, code);
    }
    std::int64_t wave_us = 0;
    for (const sim::InputStep &step : wave) {
        wave_us += step.duration_us;
    }

    ::testing::internal::CaptureStdout();
    sim::drive_input(k_ir_rx_pin, wave);
    auto done = std::async(std::launch::async, [&] {
        const long before = involuntary_switches();
        const int rc = receiveNEC_Multi(static_cast<int>(codes.size()));
        return std::make_pair(rc, involuntary_switches() != before);
    });
    if (done.wait_for(std::chrono::microseconds(wave_us) + 1s) != std::future_status::ready) {
        sim::set_input(k_ir_rx_pin, 1);
    }
    const auto [rc, preempted] = done.get();
    received out{::testing::internal::GetCapturedStdout(), preempted};
    EXPECT_EQ(rc, 0);
    return out;
}

TEST_F(InfraredTest, TwoDrivenFramesArePrintedInOrder)
{
    const std::string expected = "Received HEX: 00FF00FF0A1B2C3D\n";
    for (int attempt = 0; attempt < k_receive_attempts; ++attempt) {
        const received got = receive({0x00FF00FF, 0x0A1B2C3D});
        if (got.printed == expected) {
            return;
        }
        if (!got.preempted) {
            EXPECT_EQ(got.printed, expected) << "attempt " << attempt << ", not preempted";
            return;
        }
    }
    GTEST_SKIP() << "the receiving thread was preempted in each of " << k_receive_attempts
                 << " runs: the machine is too busy to time the receiver";
}

}  // namespace
