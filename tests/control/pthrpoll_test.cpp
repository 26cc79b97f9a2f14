#include "control/pthrpoll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto k_deadline = 30s;            // generous: loaded machine, sanitizers
constexpr int k_test_reap_period_ms = 10;  // the reaper's rest in these tests

// What the tasks did: how many began, the values of those that ended (in order), and
// a gate that holds the gated tasks until the test opens it.
class Probe {
public:
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_);
        started_ = 0;
        seen_.clear();
        open_ = false;
    }
    void begin()
    {
        std::lock_guard<std::mutex> lock(m_);
        ++started_;
        cv_.notify_all();
    }
    void end(int value)
    {
        std::lock_guard<std::mutex> lock(m_);
        seen_.push_back(value);
        cv_.notify_all();
    }
    void pass_gate()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }
    void set_gate(bool open)
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = open;
        cv_.notify_all();
    }
    bool wait_started(int n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, k_deadline, [&] { return started_ >= n; });
    }
    bool wait_finished(int n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, k_deadline, [&] { return static_cast<int>(seen_.size()) >= n; });
    }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> lock(m_);
        return seen_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int started_ = 0;
    std::vector<int> seen_;
    bool open_ = false;
};

Probe s_probe;

void quick_task(void *arg)
{
    s_probe.begin();
    s_probe.end(*static_cast<int *>(arg));
}

void gated_task(void *arg)
{
    s_probe.begin();
    s_probe.pass_gate();
    s_probe.end(*static_cast<int *>(arg));
}

int submit(thread_pool *pool, void (*function)(void *), int value)
{
    return thread_pool_add_task(pool, function, &value);
}

// Thread creation seen by the pool: counts calls, fails the chosen one, and counts
// the threads that have run to their end.
std::atomic<int> s_create_calls{0};
std::atomic<int> s_fail_call{-1};
std::atomic<int> s_threads_started{0};
std::atomic<int> s_threads_ended{0};

struct launch {
    void *(*entry)(void *);
    void *arg;
};

void *counted_thread(void *p)
{
    const launch l = *static_cast<launch *>(p);
    delete static_cast<launch *>(p);
    void *result = l.entry(l.arg);
    ++s_threads_ended;
    return result;
}

int counting_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *),
                    void *arg)
{
    if (s_create_calls++ == s_fail_call) {
        return EAGAIN;
    }
    auto *l = new launch{entry, arg};
    const int rc = pthread_create(thread, attr, counted_thread, l);
    if (rc != 0) {
        delete l;
        return rc;
    }
    ++s_threads_started;
    return 0;
}

template <class Pred>
bool eventually(Pred pred)
{
    const auto until = std::chrono::steady_clock::now() + k_deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Long enough for the reaper to have made several passes if it were going to.
void rest_reaper_periods(int n)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(n * k_test_reap_period_ms));
}

// Opens the gate and destroys the pool when a test ends, however it ends.
struct pool_holder {
    thread_pool *pool;
    ~pool_holder()
    {
        s_probe.set_gate(true);
        thread_pool_destroy(pool);
    }
};

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_probe.reset();
        s_create_calls = 0;
        s_fail_call = -1;
        s_threads_started = 0;
        s_threads_ended = 0;
        g_thread_pool_thread_create = counting_create;
        g_thread_pool_reap_period_ms = k_test_reap_period_ms;
    }
    void TearDown() override
    {
        // Every pool is destroyed by now, so each of its threads has been joined.
        EXPECT_EQ(s_threads_ended.load(), s_threads_started.load());
        g_thread_pool_thread_create = pthread_create;
        g_thread_pool_reap_period_ms = 1000;
    }
};

TEST_F(ThreadPoolTest, RefusesBadSizesWithEinval)
{
    const std::pair<int, int> bad[] = {{0, 1}, {1, 0}, {2, 1}, {-1, 3}, {0, 0}};
    for (const auto &[min, max] : bad) {
        errno = 0;
        EXPECT_EQ(thread_pool_init(min, max), nullptr) << min << "," << max;
        EXPECT_EQ(errno, EINVAL) << min << "," << max;
    }
    EXPECT_EQ(s_create_calls.load(), 0);
}

TEST_F(ThreadPoolTest, FailedCreationJoinsWhatWasStarted)
{
    // Calls 0 and 1 create the two workers, call 2 the reaper.
    for (int fail_call = 0; fail_call <= 2; ++fail_call) {
        s_create_calls = 0;
        s_fail_call = fail_call;
        EXPECT_EQ(thread_pool_init(2, 3), nullptr) << "failing call " << fail_call;
        EXPECT_EQ(s_create_calls.load(), fail_call + 1);
        EXPECT_EQ(s_threads_started.load(), s_threads_ended.load()) << "failing call " << fail_call;
    }
}

TEST_F(ThreadPoolTest, RefusesMissingPoolFunctionOrArgument)
{
    pool_holder h{thread_pool_init(1, 1)};
    ASSERT_NE(h.pool, nullptr);
    int value = 5;
    EXPECT_EQ(thread_pool_add_task(nullptr, quick_task, &value), -1);
    EXPECT_EQ(thread_pool_add_task(h.pool, nullptr, &value), -1);
    EXPECT_EQ(thread_pool_add_task(h.pool, quick_task, nullptr), -1);
    EXPECT_EQ(h.pool->queue.count.load(), 0);

    // Nothing refused was queued: the one worker still serves the next task alone.
    EXPECT_EQ(submit(h.pool, quick_task, 6), 0);
    ASSERT_TRUE(s_probe.wait_finished(1));
    EXPECT_EQ(s_probe.seen(), std::vector<int>({6}));

    thread_pool_destroy(nullptr);
}

TEST_F(ThreadPoolTest, TaskSeesTheValueAtSubmission)
{
    pool_holder h{thread_pool_init(1, 1)};
    ASSERT_NE(h.pool, nullptr);
    ASSERT_EQ(submit(h.pool, gated_task, 0), 0);
    ASSERT_TRUE(s_probe.wait_started(1));
    {
        int value = 7;
        ASSERT_EQ(thread_pool_add_task(h.pool, quick_task, &value), 0);
        value = 99;
    }
    s_probe.set_gate(true);
    ASSERT_TRUE(s_probe.wait_finished(2));
    EXPECT_EQ(s_probe.seen(), std::vector<int>({0, 7}));
}

TEST_F(ThreadPoolTest, FailedGrowthStillQueuesTheTask)
{
    pool_holder h{thread_pool_init(1, 2)};
    ASSERT_NE(h.pool, nullptr);
    ASSERT_EQ(submit(h.pool, gated_task, 0), 0);
    ASSERT_TRUE(s_probe.wait_started(1));
    ASSERT_EQ(submit(h.pool, quick_task, 1), 0);
    ASSERT_EQ(submit(h.pool, quick_task, 2), 0);

    s_fail_call = s_create_calls.load();  // the growth this submission asks for fails
    EXPECT_EQ(submit(h.pool, quick_task, 3), 0);
    EXPECT_EQ(s_create_calls.load(), s_fail_call.load() + 1);
    EXPECT_EQ(thread_pool_thread_count(h.pool), 1);
    EXPECT_EQ(thread_pool_live_threads(h.pool), 1);

    s_probe.set_gate(true);
    ASSERT_TRUE(s_probe.wait_finished(4));
    EXPECT_EQ(s_probe.seen(), std::vector<int>({0, 1, 2, 3}));
}

// One long task and two queued: the next submission adds a worker. Once the backlog
// is gone the surplus retires down to the minimum and no further, and the pool never
// creates more than its maximum, however often it retires.
TEST_F(ThreadPoolTest, GrowsOnBacklogAndNeverCreatesMoreThanItsMaximum)
{
    pool_holder h{thread_pool_init(1, 3)};
    thread_pool *pool = h.pool;
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(submit(pool, gated_task, 0), 0);
    ASSERT_TRUE(s_probe.wait_started(1));
    ASSERT_EQ(submit(pool, quick_task, 1), 0);
    ASSERT_EQ(submit(pool, quick_task, 2), 0);
    EXPECT_EQ(thread_pool_thread_count(pool), 1);
    ASSERT_EQ(submit(pool, gated_task, 3), 0);  // queue count 2 > 1 live
    EXPECT_EQ(thread_pool_thread_count(pool), 2);
    EXPECT_EQ(thread_pool_live_threads(pool), 2);

    // The new worker runs 1 and 2 and then blocks on 3, so both workers are busy and
    // the queue is empty: the reaper queues one retirement, and only one, however many
    // passes it makes while they stay busy.
    ASSERT_TRUE(s_probe.wait_started(4));
    ASSERT_TRUE(eventually([&] { return pool->queue.count.load() == 1; }));
    rest_reaper_periods(20);
    EXPECT_EQ(pool->queue.count.load(), 1);

    s_probe.set_gate(true);
    ASSERT_TRUE(s_probe.wait_finished(4));
    ASSERT_TRUE(eventually([&] { return thread_pool_live_threads(pool) == 1; }));
    rest_reaper_periods(20);
    EXPECT_EQ(thread_pool_live_threads(pool), 1);
    EXPECT_EQ(pool->queue.count.load(), 0);

    // Second backlog: the third and last slot is used.
    s_probe.set_gate(false);
    int next = 4;
    ASSERT_EQ(submit(pool, gated_task, next++), 0);
    ASSERT_TRUE(s_probe.wait_started(5));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(submit(pool, gated_task, next++), 0);
    }
    EXPECT_EQ(thread_pool_thread_count(pool), 3);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(submit(pool, gated_task, next++), 0);
    }
    EXPECT_EQ(thread_pool_thread_count(pool), 3);
    EXPECT_EQ(thread_pool_live_threads(pool), 2);
    s_probe.set_gate(true);
    ASSERT_TRUE(s_probe.wait_finished(next));
    ASSERT_TRUE(eventually([&] { return thread_pool_live_threads(pool) == 1; }));

    // Third backlog: every slot has been used, so the one worker left serves it alone.
    s_probe.set_gate(false);
    const int third_start = next;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(submit(pool, gated_task, next++), 0);
    }
    ASSERT_TRUE(s_probe.wait_started(third_start + 1));
    EXPECT_EQ(thread_pool_thread_count(pool), 3);
    EXPECT_EQ(thread_pool_live_threads(pool), 1);
    s_probe.set_gate(true);
    ASSERT_TRUE(s_probe.wait_finished(next));

    EXPECT_EQ(s_create_calls.load(), 3 + 1);  // three workers and the reaper, ever
}

class ThreadPoolSizesTest : public ThreadPoolTest,
                            public ::testing::WithParamInterface<std::pair<int, int>> {};

// Any sizes: the minimum starts at once, a backlog grows the pool to its maximum and
// not beyond, every task runs once, and afterwards the pool retires back to its
// minimum (never below) and keeps serving.
TEST_P(ThreadPoolSizesTest, GrowsToMaximumAndRetiresToMinimum)
{
    const auto [min, max] = GetParam();
    pool_holder h{thread_pool_init(min, max)};
    thread_pool *pool = h.pool;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_thread_count(pool), min);
    EXPECT_EQ(thread_pool_live_threads(pool), min);
    EXPECT_EQ(s_create_calls.load(), min + 1);

    int next = 0;
    for (; next < min; ++next) {
        ASSERT_EQ(submit(pool, gated_task, next), 0);
    }
    ASSERT_TRUE(s_probe.wait_started(min));  // the minimum serves at once
    EXPECT_EQ(thread_pool_thread_count(pool), min);

    // Each worker holds one gated task, so the queue outgrows the workers.
    const int backlog = 3 * max + 3;
    for (int i = 0; i < backlog; ++i) {
        ASSERT_EQ(submit(pool, gated_task, next++), 0);
        ASSERT_LE(thread_pool_thread_count(pool), max);
    }
    EXPECT_EQ(thread_pool_thread_count(pool), max);
    EXPECT_EQ(thread_pool_live_threads(pool), max);
    ASSERT_TRUE(s_probe.wait_started(max));

    s_probe.set_gate(true);
    ASSERT_TRUE(s_probe.wait_finished(next));
    std::vector<int> seen = s_probe.seen();
    std::sort(seen.begin(), seen.end());
    std::vector<int> all(next);
    for (int i = 0; i < next; ++i) {
        all[i] = i;
    }
    EXPECT_EQ(seen, all);

    ASSERT_TRUE(eventually([&] { return thread_pool_live_threads(pool) == min; }));
    rest_reaper_periods(20);
    EXPECT_EQ(thread_pool_live_threads(pool), min);
    EXPECT_EQ(thread_pool_thread_count(pool), max);
    EXPECT_EQ(s_create_calls.load(), max + 1);

    ASSERT_EQ(submit(pool, quick_task, next), 0);
    EXPECT_TRUE(s_probe.wait_finished(next + 1));
}

std::string sizes_name(const ::testing::TestParamInfo<std::pair<int, int>> &info)
{
    return "min" + std::to_string(info.param.first) + "_max" + std::to_string(info.param.second);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolSizesTest,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 2}, std::pair{1, 2},
                                           std::pair{1, 3}, std::pair{2, 5}),
                         sizes_name);

class ThreadPoolDestroyTest : public ThreadPoolTest,
                              public ::testing::WithParamInterface<std::pair<int, int>> {};

// Destruction waits for the running tasks, runs every task queued before it began,
// and refuses submissions from then on.
TEST_P(ThreadPoolDestroyTest, RunsQueuedTasksAndRefusesLateOnes)
{
    const auto [min, max] = GetParam();
    thread_pool *pool = thread_pool_init(min, max);
    ASSERT_NE(pool, nullptr);
    std::vector<int> expected;
    for (int i = 0; i < min; ++i) {
        ASSERT_EQ(submit(pool, gated_task, 1000 + i), 0);
        expected.push_back(1000 + i);
    }
    ASSERT_TRUE(s_probe.wait_started(min));
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(submit(pool, quick_task, i), 0);
        expected.push_back(i);
    }

    std::thread destroyer([pool] { thread_pool_destroy(pool); });
    // The workers on the gate keep the pool alive until the gate opens.
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + k_deadline;
    for (int value = 2000; !refused && std::chrono::steady_clock::now() < until; ++value) {
        if (submit(pool, quick_task, value) == 0) {
            expected.push_back(value);
        } else {
            refused = true;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(submit(pool, quick_task, 1), -1);

    s_probe.set_gate(true);
    destroyer.join();
    std::vector<int> seen = s_probe.seen();
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolDestroyTest,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 3}), sizes_name);

}  // namespace
