// Rotation by day (driven through the logger's clock) and by size.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "zlog_fixture.h"

namespace {

class ZlogRotationTest : public ZlogTest {
protected:
    // Each line begins with the date of the test's clock, so the contents of a file show which
    // day's records it received.
    zlog_category_t *init_daily()
    {
        return init_with("[formats]\nday = \"%d(%Y-%m-%d) %m%n\"\n[rules]\nc.* \"" + path("log.log") +
                         "\", 30D; day\n");
    }
};

TEST_F(ZlogRotationTest, NewDayMovesTheFileAsideAndRemovesDaysPastThirty)
{
    const struct {
        const char *name;
        bool kept;
    } old_files[] = {
        {"log.log.2026-11-21", true},    // thirty days before 2026-12-21
        {"log.log.2026-11-20", false},   // thirty-one
        {"log.log.2025-01-01", false},
        {"log.log.2026-10-01.2", false}, // a numbered one of an old day
        {"log.log.2026-10-01.tmp", true}, // not one of ours
        {"other.log.2026-10-01", true},
    };
    // The files are all written now, whatever day they carry, so the date in the name is what must
    // decide their age.
    for (const auto &f : old_files) {
        write_file(path(f.name), "old\n");
    }
    // With no mask, the 0600 checked below must come from the logger itself. The guard has to be
    // in place before the log file is created.
    UmaskGuard no_mask(0);
    zlog_category_t *c = init_daily();
    ASSERT_NE(c, nullptr);

    // The two times are only 200 ms apart but lie on either side of midnight: it is the change of
    // date that rotates, not the time elapsed.
    set_fake_time(2026, 12, 20, 23, 59, 59, 900000);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "a");
    TEST_LOG(c, ZLOG_LEVEL_INFO, "b");
    EXPECT_FALSE(path_exists(path("log.log.2026-12-20")));
    for (const auto &f : old_files) {
        EXPECT_TRUE(path_exists(path(f.name))) << "nothing is removed before a rotation: " << f.name;
    }

    set_fake_time(2026, 12, 21, 0, 0, 0, 100000);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "c");
    TEST_LOG(c, ZLOG_LEVEL_INFO, "d");
    // The rotated file bears the day of its records, not the day on which it was moved.
    EXPECT_EQ(read_file(path("log.log.2026-12-20")), "2026-12-20 a\n2026-12-20 b\n");
    EXPECT_EQ(read_file(path("log.log")), "2026-12-21 c\n2026-12-21 d\n");
    EXPECT_EQ(file_mode(path("log.log")), 0600u);
    for (const auto &f : old_files) {
        EXPECT_EQ(path_exists(path(f.name)), f.kept) << f.name;
    }
}

TEST_F(ZlogRotationTest, ExistingFileIsDatedByItsModificationTime)
{
    write_file(path("log.log"), "from an earlier run\n");
    write_file(path("log.log.2026-12-18"), "taken\n");
    // This must follow the write, which would set the modification time to the present again.
    ASSERT_TRUE(set_file_day(path("log.log"), 2026, 12, 18));

    zlog_category_t *c = init_daily();
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "today");
    // The dated name is in use, so the old log has to take the next free one, with .1 added.
    EXPECT_EQ(read_file(path("log.log.2026-12-18")), "taken\n") << "a rotated file is never overwritten";
    EXPECT_EQ(read_file(path("log.log.2026-12-18.1")), "from an earlier run\n");
    EXPECT_EQ(read_file(path("log.log")), "2026-12-21 today\n");
}

TEST_F(ZlogRotationTest, ClockGoingBackDoesNotRotate)
{
    zlog_category_t *c = init_daily();
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "a");
    // The file was begun on the 21st. A record from the 20th joins it, and coming back to the 21st
    // is not a new day either.
    set_fake_time(2026, 12, 20, 9, 0, 0);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "b");
    set_fake_time(2026, 12, 21, 10, 0, 0);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "c");
    EXPECT_EQ(read_file(path("log.log")), "2026-12-21 a\n2026-12-20 b\n2026-12-21 c\n");

    set_fake_time(2026, 12, 22, 0, 0, 1);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "d");
    // The name comes from the 21st, although the file also holds a record of the 20th.
    EXPECT_EQ(read_file(path("log.log.2026-12-21")), "2026-12-21 a\n2026-12-20 b\n2026-12-21 c\n");
    EXPECT_EQ(read_file(path("log.log")), "2026-12-22 d\n");
}

TEST_F(ZlogRotationTest, SizeLimitShiftsNumberedFilesKeepingTheNewest)
{
    // The limit is 100 bytes with three old files kept. Ten records make five pairs and four
    // rotations, and the last of these pushes records 1 and 2 out of s.log.3.
    zlog_category_t *c = init_with("[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + path("s.log") +
                                   "\", 100 * 3; plain\n");
    ASSERT_NE(c, nullptr);
    // 40 bytes a record: two fit in 100, the third rotates.
    auto rec = [](int n) { return "record " + std::to_string(n) + std::string(32 - std::to_string(n).size(), '.'); };
    // The padding shrinks as the number grows, so record 10 is as long as record 9 and the pairs
    // stay even.
    for (int n = 1; n <= 10; ++n) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", rec(n).c_str());
    }
    auto two = [&](int n) { return rec(n) + "\n" + rec(n + 1) + "\n"; };
    EXPECT_EQ(read_file(path("s.log")), two(9));
    EXPECT_EQ(read_file(path("s.log.1")), two(7));
    EXPECT_EQ(read_file(path("s.log.2")), two(5));
    EXPECT_EQ(read_file(path("s.log.3")), two(3));
    EXPECT_FALSE(path_exists(path("s.log.4")));
}

TEST_F(ZlogRotationTest, RemovedFileIsCreatedAgain)
{
    zlog_category_t *c = init_daily();
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "a");
    // On POSIX an open file lives on without its name, so a logger that kept its descriptor would
    // write where no reader can look.
    ASSERT_EQ(unlink(path("log.log").c_str()), 0);
    // Only real time passes here, as the test's clock stands still. The logger's check for the
    // file cannot depend on that clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the next record comes after a pause
    TEST_LOG(c, ZLOG_LEVEL_INFO, "b");
    EXPECT_EQ(read_file(path("log.log")), "2026-12-21 b\n");

    // Within a burst the file is looked for again at least every tenth of a second.
    ASSERT_EQ(unlink(path("log.log").c_str()), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int n = 0;
    while (std::chrono::steady_clock::now() < until) {
        // n ends one past the last number logged, hence n - 1 below.
        TEST_LOG(c, ZLOG_LEVEL_INFO, "burst %d", n++);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> lines = read_lines(path("log.log"));
    ASSERT_FALSE(lines.empty());
    // Early records of the burst may have gone into the removed file, so only the last one is
    // certain to be here.
    EXPECT_EQ(lines.back(), "2026-12-21 burst " + std::to_string(n - 1));
}

}  // namespace
