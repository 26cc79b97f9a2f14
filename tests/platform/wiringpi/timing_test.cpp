// Delays and timed input waveforms of the simulated board. Bounds are
// generous: the suite runs in parallel and under sanitizers.
#include <time.h>
#include <wiringPi.h>

#include <algorithm>
#include <thread>

#include "board_fixture.h"

namespace {

using TimingTest = BoardTest;

std::int64_t thread_cpu_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

template <typename F>
std::int64_t elapsed_us(F&& wait)
{
    const std::int64_t start = sim::now_us();
    wait();
    return sim::now_us() - start;
}

TEST_F(TimingTest, ShortMicrosecondWaitIsNeitherCutNorStretched)
{
    std::int64_t fastest = INT64_MAX;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t took = elapsed_us([] { delayMicroseconds(5); });
        EXPECT_GE(took, 5);
        fastest = std::min(fastest, took);
    }
    // A sleep would be scheduled out for tens of microseconds at best; the
    // bound only has to catch a wait that went the wrong way by far.
    EXPECT_LT(fastest, 5000);
}

TEST_F(TimingTest, ShortWaitsSpin)
{
    // Spinning spends the wait on the CPU; a sleep would spend almost none.
    // A spinning thread may be preempted now and then, hence the wide margin.
    const std::int64_t cpu_before = thread_cpu_us();
    for (int i = 0; i < 200; ++i) {
        delayMicroseconds(50);
    }
    EXPECT_GT(thread_cpu_us() - cpu_before, 4000);
}

TEST_F(TimingTest, WaitsLastAtLeastTheirLength)
{
    EXPECT_GE(elapsed_us([] { delayMicroseconds(99); }), 99);
    EXPECT_GE(elapsed_us([] { delayMicroseconds(200); }), 200);
    EXPECT_GE(elapsed_us([] { delayMicroseconds(1500); }), 1500);
    EXPECT_GE(elapsed_us([] { delay(10); }), 10000);
    EXPECT_LT(elapsed_us([] { delayMicroseconds(0); }), 5000);
}

TEST_F(TimingTest, LongWaitsSleepInsteadOfSpinning)
{
    // A spinning wait burns its whole length in CPU time; a sleep almost none.
    const std::int64_t cpu_before = thread_cpu_us();
    delayMicroseconds(20000);
    delay(20);
    EXPECT_LT(thread_cpu_us() - cpu_before, 10000);
}

// Reads pin 6 until the waveform is over, then checks every read whose
// whole time window fell inside one step.
TEST_F(TimingTest, WaveformIsReadBackAtTheRightTimes)
{
    constexpr std::int64_t k_step_us = 50000;
    const std::vector<sim::InputStep> waveform = {{k_step_us, 1}, {k_step_us, 0}, {k_step_us, 1}, {k_step_us, 0}};
    const int levels[] = {1, 0, 1, 0};

    pinMode(6, INPUT);
    const std::int64_t start_min = sim::now_us();
    sim::drive_input(6, waveform);
    const std::int64_t start_max = sim::now_us();

    struct Sample {
        std::int64_t from, to;
        int level;
    };
    std::vector<Sample> samples;
    const std::int64_t end = start_max + 4 * k_step_us + 20000;
    while (sim::now_us() < end) {
        Sample s;
        s.from = sim::now_us();
        s.level = digitalRead(6);
        s.to = sim::now_us();
        samples.push_back(s);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    std::vector<int> seen;
    int checked = 0;
    for (const Sample& s : samples) {
        const std::int64_t first = (s.from - start_max) / k_step_us;
        const std::int64_t last = (s.to - start_min) / k_step_us;
        if (s.from - start_max < 0 || first != last) {
            continue;  // the read may have fallen on a step boundary
        }
        const int expected = levels[std::min<std::int64_t>(first, 3)];
        EXPECT_EQ(s.level, expected) << "at " << (s.from - start_min) << " us";
        ++checked;
        if (seen.empty() || seen.back() != s.level) {
            seen.push_back(s.level);
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(TimingTest, LastStepStaysAndSetInputCancelsTheWaveform)
{
    sim::drive_input(6, {{1000, 0}, {1000, 1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(digitalRead(6), 1);

    sim::drive_input(6, {{1000000, 1}, {1, 0}});
    EXPECT_EQ(digitalRead(6), 1);
    sim::set_input(6, 0);
    EXPECT_EQ(digitalRead(6), 0);

    sim::drive_input(6, {});  // changes nothing
    EXPECT_EQ(digitalRead(6), 0);
}

}  // namespace
