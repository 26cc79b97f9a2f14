/*
 * Runs the logger's set-up, level wrappers and close inside a scratch folder that stands in for
 * the vehicle's root, then compares the log, the configuration and the captured output with
 * expected texts. Making a LogSession runs the set-up, so a test first plants its files, links or
 * environment and starts the capture, and only then makes the session; the session's end closes
 * the logger. ScratchRoot's read and write take paths as the vehicle knows them, while path(),
 * home() and log_path() give the real places for system calls.
 */
#include "modules/logger/mylog.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/scratch.h"
#include "support/thread_caps.h"

namespace {

using testsupport::LogSession;
using testsupport::read_file;
using testsupport::read_lines;
using testsupport::ScratchRoot;

// Seen from the vehicle; below the scratch root this is the same file as root.home() +
// "/zlog.conf".
const std::string k_conf = "/home/orangepi/car/master/zlog.conf";

// The configuration a vehicle writes on its first start, line by line.
const std::string k_expected_conf =
    "[global]\n"
    "strict init = true\n"
    "buffer min = 1024\n"
    "buffer max = 2MB\n"
    "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
    "file perms = 600              # 设置文件权限\n"
    "\n"
    "[formats]\n"
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
    "\n"
    "[rules]\n"
    "# 日志文件路径，30天轮询，自动创建目录\n"
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond\n";

// Keeps the permission bits alone: a regular file's st_mode of 0100600 becomes 0600. A failed stat
// gives 0, which equals none of the modes expected here, so a missing path fails the comparison.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

TEST(MylogTest, FirstStartWritesTheConfigurationAndTheFirstRecord)
{
    ScratchRoot root;
    testing::internal::CaptureStdout();
    LogSession log(root);
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(log.init_result(), 0);
    EXPECT_EQ(out, "zlog.conf has been created.\n");
    std::string conf = root.read(k_conf);
    // size() counts bytes: each Chinese character in the configuration's comments takes three in
    // UTF-8.
    EXPECT_EQ(conf.size(), 380u);
    EXPECT_EQ(conf, k_expected_conf);
    // k_expected_conf is a separate copy of the built-in text, so a deliberate change there needs
    // the same change here and a new byte count above.
    EXPECT_EQ(std::string(c_config_content), k_expected_conf);
    EXPECT_EQ(mode_of(root.home() + "/log"), 0755u);
    // The mode comes from "file perms = 600" in the configuration.
    EXPECT_EQ(mode_of(root.log_path()), 0600u);

    std::vector<std::string> lines = log.lines();
    // The set-up writes one record of its own, so a log with no calls from the test holds one
    // line, not none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] 日志初始化成功)")))
        << lines[0];
}

// The rule my_log.* names no lowest level, so even DEBUG must reach the file. The arguments are
// formatted as by printf: 1.5 through %.2f arrives as "1.50".
TEST(MylogTest, EveryLevelReachesTheFileInTheMillisecondFormat)
{
    ScratchRoot root;
    LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    my_zlog_debug("d %d", 1);
    my_zlog_info("i %s", "two");
    my_zlog_notice("n");
    my_zlog_warn("w");
    my_zlog_error("e");
    my_zlog_fatal("f %.2f", 1.5);
    EXPECT_TRUE(log.has("DEBUG", "d 1"));
    EXPECT_TRUE(log.has("INFO", "i two"));
    EXPECT_TRUE(log.has("NOTICE", "n"));
    EXPECT_TRUE(log.has("WARN", "w"));
    EXPECT_TRUE(log.has("ERROR", "e"));
    EXPECT_TRUE(log.has("FATAL", "f 1.50"));
}

TEST(MylogTest, AnExistingConfigurationIsLeftUntouched)
{
    ScratchRoot root;
    // an edited configuration: another format, still valid
    const std::string edited =
        "[global]\nstrict init = true\n[formats]\nplain = \"%V %m%n\"\n[rules]\n"
        "my_log.*    \"/home/orangepi/car/master/log/log.log\"; plain\n";
    root.write(k_conf, edited);
    testing::internal::CaptureStdout();
    LogSession log(root);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(log.init_result(), 0);
    EXPECT_EQ(out, "zlog.conf already exists.\n");
    EXPECT_EQ(root.read(k_conf), edited);
    // The edited format has no time, so the whole line can be compared. It also shows that the
    // edited configuration was loaded, not merely kept.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO 日志初始化成功"});
}

// The home folder belongs to the desktop account while the service may run as
// root: links put in place of the configuration or the log are never followed.
TEST(MylogTest, LinksInPlaceOfTheConfigurationOrTheLogAreReplacedNotFollowed)
{
    ScratchRoot root;
    // The target of both links lies outside the home folder; writing through either link would
    // change its text.
    root.write("/victim", "precious\n");
    const std::string victim_path = root.path() + "/victim";
    std::string log_dir = root.home() + "/log";
    // The folder has to exist before a link can be planted at the log's path inside it.
    ASSERT_EQ(mkdir(log_dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim_path.c_str(), (root.home() + "/zlog.conf").c_str()), 0);
    ASSERT_EQ(symlink(victim_path.c_str(), root.log_path().c_str()), 0);

    testing::internal::CaptureStderr();
    LogSession log(root);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(log.init_result(), 0);
    EXPECT_NE(err.find("zlog.conf is a link"), std::string::npos) << err;
    EXPECT_EQ(read_file(victim_path), "precious\n");
    EXPECT_EQ(root.read(k_conf), k_expected_conf);
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link left in place and report the
    // regular file behind it, so the check would pass wrongly.
    ASSERT_EQ(lstat(root.log_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(log.has("INFO", "日志初始化成功"));
}

// Under systemd (JOURNAL_STREAM set) warnings and worse also go to standard
// error, one line each with the journal's priority prefix, so that journalctl
// shows them; the file keeps every record either way.
TEST(MylogTest, UnderSystemdWarningsAndWorseAlsoGoToStandardErrorOneLineEach)
{
    // The prefixes are syslog priorities: 4 warning, 3 error, 2 critical. In the ERROR record
    // "two\nlines\n" becomes "two lines", as a line break inside a message would start a journal
    // entry without a prefix. An empty variable counts as unset.
    const struct {
        const char *name;
        const char *journal_stream;  // null: unset
        std::string standard_error;
    } cases[] = {
        {"under systemd", "8:12345", "<4>[WARN] w 1\n<3>[ERROR] e two lines\n<2>[FATAL] f\n"},
        {"without systemd", nullptr, ""},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        if (c.journal_stream) {
            setenv("JOURNAL_STREAM", c.journal_stream, 1);
        }
        testing::internal::CaptureStderr();
        {
            // The inner scope closes the logger before the capture is read, so output written
            // while closing would be compared too.
            LogSession log(root);
            ASSERT_EQ(log.init_result(), 0);
            my_zlog_debug("d");
            my_zlog_info("i");
            my_zlog_notice("n");
            my_zlog_warn("w %d", 1);
            my_zlog_error("e %s", "two\nlines\n");
            my_zlog_fatal("f");
            EXPECT_TRUE(log.has("DEBUG", "d"));
            EXPECT_TRUE(log.has("WARN", "w 1"));
            EXPECT_TRUE(log.has("FATAL", "f"));
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standard_error);
        // The next case with a null value sets nothing and relies on the variable being gone.
        unsetenv("JOURNAL_STREAM");
    }
}

// %F, %U and %L print the source file, function and line handed to zlog. They name the wrapper,
// not this test, and the numbers 121 to 171 are part of the expected text. The first record is the
// set-up's own, which also goes through my_zlog_info.
TEST(MylogTest, EveryRecordNamesTheLoggerItselfWithTheWrappersFixedLine)
{
    ScratchRoot root;
    root.write(k_conf,
               "[global]\nstrict init = true\n[formats]\nsource = \"%F %U %L [%V] %m%n\"\n[rules]\n"
               "my_log.*    \"/home/orangepi/car/master/log/log.log\"; source\n");
    LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    my_zlog_debug("m");
    my_zlog_info("m");
    my_zlog_notice("m");
    my_zlog_warn("m");
    my_zlog_error("m");
    my_zlog_fatal("m");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "modules/logger/mylog my_zlog_info 131 [INFO] 日志初始化成功",
                               "modules/logger/mylog my_zlog_debug 121 [DEBUG] m",
                               "modules/logger/mylog my_zlog_info 131 [INFO] m",
                               "modules/logger/mylog my_zlog_notice 141 [NOTICE] m",
                               "modules/logger/mylog my_zlog_warn 151 [WARN] m",
                               "modules/logger/mylog my_zlog_error 161 [ERROR] m",
                               "modules/logger/mylog my_zlog_fatal 171 [FATAL] m",
                           }));
}

// Result 2 means the configuration was there but the logger could not start with it. The refused
// file stays as it was, and a later call must drop its record without failing.
TEST(MylogTest, AConfigurationTheLoggerRefusesFailsTheSetUp)
{
    ScratchRoot root;
    root.write(k_conf, "[global]\nno such key = 1\n");
    testing::internal::CaptureStderr();
    LogSession log(root);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.init_result(), 2);
    EXPECT_NE(err.find("zlog init failed\n"), std::string::npos) << err;
    EXPECT_EQ(root.read(k_conf), "[global]\nno such key = 1\n");
    my_zlog_error("dropped");
    EXPECT_TRUE(log.lines().empty());
}

// Passing false leaves out the home folder, so creating the configuration fails with ENOENT and
// the set-up ends with 1. The whole text is compared, so no second message may follow.
TEST(MylogTest, AMissingHomeFolderMeansNoConfiguration)
{
    ScratchRoot root(false);
    testing::internal::CaptureStderr();
    LogSession log(root);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.init_result(), 1);
    // the usual text, then the path that could not be made and the reason
    EXPECT_EQ(err, "Failed to create zlog.conf " + root.home() + "/zlog.conf: No such file or directory\n");
}

TEST(MylogTest, ALogFolderThatCannotBeMadeIsReported)
{
    ScratchRoot root;
    root.write(k_conf, k_expected_conf);  // the folder alone cannot be made
    // Mode 0555 takes away the right to create entries in the home folder. Root passes over such
    // modes through the two capabilities named below, so the set-up runs without them.
    ASSERT_EQ(chmod(root.home().c_str(), 0555), 0);
    int rc = 0;
    std::string err;
    const bool ran = testsupport::run_without_capabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, [&] {
        testing::internal::CaptureStderr();
        LogSession log(root);
        err = testing::internal::GetCapturedStderr();
        rc = log.init_result();
    });
    // Restored before the skip and the checks, so that the scratch folder is writable again on
    // either way out.
    chmod(root.home().c_str(), 0755);
    if (!ran) {
        GTEST_SKIP() << "file modes cannot be made to hold for this user";
    }
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(err, "Failed to create directory: " + root.home() +
                       "/log/\nFailed to create log directory\n");
}

// What the desktop account puts where the log folder belongs does not stop the
// start: it is removed and the folder made.
TEST(MylogTest, AFileOrAFifoNamedLogIsReplacedByTheFolder)
{
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a file");
        ScratchRoot root;
        const std::string plant = root.home() + "/log";
        if (fifo) {
            // mkfifo needs the real path, while root.write below takes the vehicle's path for the
            // same place.
            ASSERT_EQ(mkfifo(plant.c_str(), 0666), 0);
        } else {
            root.write("/home/orangepi/car/master/log", "a file where the folder should be");
        }
        testing::internal::CaptureStderr();
        LogSession log(root);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.init_result(), 0);
        EXPECT_NE(err.find(plant + " is not a folder: replaced by a folder\n"), std::string::npos) << err;
        // The record can only be found if log.log was made inside the new folder.
        EXPECT_TRUE(log.has("INFO", "日志初始化成功"));
    }
}

// The home swapped for a link to a root-only folder: nothing is created, read
// or written there; the logger runs on standard error, saying why once.
TEST(MylogTest, AHomeSwappedForALinkIsNotUsedAndTheLogGoesToStandardError)
{
    // Without the ready-made home, the parents are built by hand down to "car", leaving the name
    // "master" free for the link.
    ScratchRoot root(false);
    const std::string elsewhere = root.path() + "/root-only";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root.path() + "/home").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.path() + "/home/orangepi").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.path() + "/home/orangepi/car").c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), root.home().c_str()), 0);
    testing::internal::CaptureStderr();
    int rc = 0;
    {
        LogSession log(root);
        rc = log.init_result();
        my_zlog_debug("dropped");
        my_zlog_warn("on standard error");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Falling back to standard error counts as a successful set-up. INFO is shown here, unlike
    // under systemd where the file holds it, but DEBUG is still dropped.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "<3>[ERROR] 拒绝使用主目录: " + root.home() +
                       " (a symbolic link in the path)，不读写其中的文件\n"
                       "<5>[NOTICE] 日志只写到标准错误\n"
                       "<6>[INFO] 日志初始化成功\n"
                       "<4>[WARN] on standard error\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(MylogTest, RecordsOutsideTheSessionAreDroppedAndCloseTwiceIsHarmless)
{
    ScratchRoot root;
    my_zlog_info("before");
    {
        LogSession log(root);
        ASSERT_EQ(log.init_result(), 0);
    }
    my_zlog_info("after");
    // The session's end has already closed the logger, so this is the second close.
    my_log_close();
    std::vector<std::string> lines = read_lines(root.log_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("日志初始化成功"), std::string::npos);
}

}  // namespace
