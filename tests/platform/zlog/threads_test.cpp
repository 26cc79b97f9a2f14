// Many threads logging at once: every record arrives whole, on its own line,
// and each thread's records keep their order.
#include <cstdio>
#include <thread>

#include "zlog_fixture.h"

namespace {

TEST_F(ZlogTest, ConcurrentRecordsNeverInterleave)
{
    // Replaces the fake clock installed by SetUp, before any thread starts.
    zlog_sim_set_clock(nullptr);  // the real clock, read from every thread
    constexpr int k_threads = 8;
    constexpr int k_records = 300;
    const std::string filler(200, '=');
    // *.* brings both categories into one file, so the threads compete for it.
    std::string text = "[formats]\nf = \"%d(%H:%M:%S.%ms) [%V] %m%n\"\n[rules]\n*.* \"" + path("a.log") +
                       "\"; f\n";
    ASSERT_EQ(zlog_init(conf(text).c_str()), 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // t is copied because the loop changes it. filler can be a reference since it outlives the
        // joins.
        threads.emplace_back([t, &filler]() {
            zlog_category_t *c = zlog_get_category(t % 2 ? "odd" : "even");
            for (int n = 0; n < k_records; ++n) {
                TEST_LOG(c, ZLOG_LEVEL_NOTICE, "t%d n%d %s end", t, n, filler.c_str());
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }

    std::vector<std::string> lines = read_lines(path("a.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(k_threads * k_records));
    // The record number expected next from each thread.
    std::vector<int> next(k_threads, 0);
    for (const std::string &line : lines) {
        int t = -1, n = -1, rest = 0;
        // Starred fields and %n are not counted by sscanf, so 2 means that t and n were read. rest
        // receives the offset where the filler begins.
        ASSERT_EQ(std::sscanf(line.c_str(), "%*2d:%*2d:%*2d.%*3d [NOTICE] t%d n%d %n", &t, &n, &rest), 2) << line;
        // Must come before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < k_threads) << line;
        ASSERT_EQ(line.substr(static_cast<size_t>(rest)), filler + " end") << line;
        EXPECT_EQ(n, next[t]++) << "thread " << t << " out of order";
    }
}

}  // namespace
