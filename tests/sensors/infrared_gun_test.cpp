#include "sensors/infrared_gun.h"

#include <gtest/gtest.h>
#include <wiringPi.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "sim_board.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogSession;
using testsupport::ScratchRoot;

// Sleeps are never shorter than asked, but a loaded machine (the suite runs in
// parallel, under sanitizers) may stretch any of them. Lower bounds are exact;
// the timing-dependent reading is given a few attempts, so only a fault that
// shows every time fails the test.
constexpr int k_attempts = 3;
constexpr std::int64_t k_clock_slack_us = 2;      // microsecond truncation of the call log's clock
constexpr std::int64_t k_stretch_limit_us = 50000;  // no element may run this much over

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

struct edge {
    std::int64_t t_us;
    int level;
};

// The transmitter line's writes since the last take.
std::vector<edge> take_tx_edges()
{
    std::vector<edge> edges;
    for (const sim::Call &call : sim::take_calls()) {
        if (std::strcmp(call.name, "digitalWrite") == 0 && call.args[0] == k_ir_tx_pin) {
            edges.push_back({call.t_us, static_cast<int>(call.args[1])});
        }
    }
    return edges;
}

// What one sendHexString put on the line, read back as a receiver would.
struct sent {
    std::vector<uint32_t> codes;
    bool stretched = false;  // an element ran far over its length: retry
};

// Every frame is 33 mark/space pairs: the leader, then 32 bits. A space longer
// than the 1 bit's nominal length minus slack is a 1: a 0 is read as 1 only if
// its sleep overran by more than a millisecond. The last space of a frame runs
// into the half-second pause that follows it; end_us is when the send returned.
sent read_frames(const std::vector<edge> &edges, std::int64_t end_us, int frames)
{
    sent out;
    constexpr int k_pairs = 1 + k_nec_code_bits;
    EXPECT_EQ(edges.size(), static_cast<std::size_t>(2 * k_pairs * frames));
    if (edges.size() != static_cast<std::size_t>(2 * k_pairs * frames)) {
        out.stretched = true;
        return out;
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].level, i % 2 == 0 ? 1 : 0) << "write " << i;
    }
    auto check = [&](std::int64_t took, int nominal, const char *what, int frame, int bit) {
        EXPECT_GE(took, nominal - k_clock_slack_us) << what << " of frame " << frame << " bit " << bit;
        if (took > nominal + k_stretch_limit_us) {
            out.stretched = true;
        }
    };
    for (int f = 0; f < frames; ++f) {
        const edge *e = &edges[static_cast<std::size_t>(2 * k_pairs * f)];
        const std::int64_t frame_end = f + 1 < frames ? e[2 * k_pairs].t_us : end_us;
        check(e[1].t_us - e[0].t_us, k_nec_leader_mark_us, "leader mark", f, -1);
        check(e[2].t_us - e[1].t_us, k_nec_leader_space_us, "leader space", f, -1);
        uint32_t code = 0;
        for (int bit = 0; bit < k_nec_code_bits; ++bit) {
            const edge &rise = e[2 + 2 * bit];
            const edge &fall = e[3 + 2 * bit];
            const bool last = bit + 1 == k_nec_code_bits;
            check(fall.t_us - rise.t_us, k_nec_bit_mark_us, "mark", f, bit);
            std::int64_t space = (last ? frame_end : e[4 + 2 * bit].t_us) - fall.t_us;
            if (last) {
                EXPECT_GE(space, k_nec_frame_pause_us + k_nec_zero_space_us - k_clock_slack_us) << "pause of frame " << f;
                space -= k_nec_frame_pause_us;
            }
            check(space, k_nec_zero_space_us, "space", f, bit);
            const bool one = space >= k_nec_one_space_us - k_clock_slack_us;
            code = (code << 1) | (one ? 1u : 0u);
        }
        out.codes.push_back(code);
    }
    return out;
}

sent send_and_read(const char *text)
{
    sim::take_calls();
    const int rc = sendHexString(text);
    const std::int64_t end_us = sim::now_us();
    EXPECT_EQ(rc, 0);
    return read_frames(take_tx_edges(), end_us, 2);
}

struct send_case {
    const char *text;
    std::vector<uint32_t> codes;  // in the order sent
};

TEST_F(InfraredTest, HexTextIsSentAsTwoNecFramesHighHalfFirst)
{
    const send_case cases[] = {
        {"1", {0x00000000, 0x00000001}},
        {"00FF00FF11EE22DD", {0x00FF00FF, 0x11EE22DD}},
    };
    for (const send_case &c : cases) {
        SCOPED_TRACE(c.text);
        sent got;
        for (int attempt = 0; attempt < k_attempts; ++attempt) {
            got = send_and_read(c.text);
            if (!got.stretched && got.codes == c.codes) {
                break;
            }
        }
        EXPECT_FALSE(got.stretched);
        EXPECT_EQ(got.codes, c.codes);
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

// The receiver takes a bit's level 500 us after each rising edge of its line:
// high there is a 1. The waveform leaves wide margins around each sample and
// before each edge, and keeps every high long enough to be seen.
constexpr std::int64_t k_rx_one_high_us = 1500;
constexpr std::int64_t k_rx_one_low_us = 2500;
constexpr std::int64_t k_rx_zero_high_us = 450;  // gone before the 500 us sample
constexpr std::int64_t k_rx_zero_low_us = 2550;

void add_frame(std::vector<sim::InputStep> &wave, uint32_t code)
{
    wave.push_back({4000, 1});  // leader: the receiver skips 8500 us after its edge
    wave.push_back({8000, 0});
    for (int n = 31; n >= 0; --n) {
        const bool one = ((code >> n) & 1u) != 0;
        wave.push_back({one ? k_rx_one_high_us : k_rx_zero_high_us, 1});
        wave.push_back({one ? k_rx_one_low_us : k_rx_zero_low_us, 0});
    }
    wave.push_back({10000, 0});
}

// Drives the frames on the receiver line and returns what receiveNEC_Multi
// printed. A receiver that lost an edge would wait for ever on the line left
// low; past the deadline the line is held high so that the call ends.
std::string receive(const std::vector<uint32_t> &codes)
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
    auto done = std::async(std::launch::async, [&] { return receiveNEC_Multi(static_cast<int>(codes.size())); });
    if (done.wait_for(std::chrono::microseconds(wave_us) + 5s) != std::future_status::ready) {
        sim::set_input(k_ir_rx_pin, 1);
    }
    const int rc = done.get();
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    return printed;
}

TEST_F(InfraredTest, TwoDrivenFramesArePrintedInOrder)
{
    const std::string expected = "Received HEX: 00FF00FF0A1B2C3D\n";
    std::string printed;
    for (int attempt = 0; attempt < k_attempts && printed != expected; ++attempt) {
        printed = receive({0x00FF00FF, 0x0A1B2C3D});
    }
    EXPECT_EQ(printed, expected);
}

}  // namespace
