/*
 * Checks the logger's set-up, record format and shutdown against real files under a scratch root.
 * Most tests prepare the root first and then construct a LogSession, because the constructor
 * already runs the set-up: its messages can only be caught by a capture started earlier, and its
 * result is kept in init_result(). A successful set-up writes one INFO record of its own, which
 * comes first in the file and counts in every exact comparison of lines.
 */
#include "modules/logger/mylog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "support/scratch.h"

namespace {

using testsupport::LogSession;
using testsupport::read_file;
using testsupport::read_lines;
using testsupport::ScratchRoot;

// The absolute path as the logger names it. root.read and root.write place it under the scratch
// root, so it is the same file as root.home() + "/zlog.conf".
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

// Gives the permission bits alone: the mask 07777 cuts off the file type, so a folder reads as
// 0755. A path that can't be examined gives 0, which matches none of the expected modes and so
// fails the comparison.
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
    // Bytes, not characters: each Chinese character or full-width comma in the two comments takes
    // three in UTF-8.
    EXPECT_EQ(conf.size(), 380u);
    EXPECT_EQ(conf, k_expected_conf);
    EXPECT_EQ(std::string(c_config_content), k_expected_conf);
    EXPECT_EQ(mode_of(root.home() + "/log"), 0755u);
    // Follows from "file perms = 600" in the configuration just written.
    EXPECT_EQ(mode_of(root.log_path()), 0600u);

    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] 日志初始化成功)")))
        << lines[0];
}

// Relies on the default rule my_log.*, whose star lets each level through; a rule with a minimum
// level would lose the debug record.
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
    // The bare "INFO" without a time stamp shows that the edited format was really loaded, not
    // merely left on disk.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO 日志初始化成功"});
}

// The home folder belongs to the desktop account while the service may run as
// root: links put in place of the configuration or the log are never followed.
TEST(MylogTest, LinksInPlaceOfTheConfigurationOrTheLogAreReplacedNotFollowed)
{
    ScratchRoot root;
    root.write("/victim", "precious\n");
    const std::string victim_path = root.path() + "/victim";
    std::string log_dir = root.home() + "/log";
    // The folder has to exist beforehand, or the link at the log file's place could not be
    // created.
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
    // lstat looks at the entry itself. With stat, a link left in place would pass as a regular
    // file, because its target is one.
    struct stat st {};
    ASSERT_EQ(lstat(root.log_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(log.has("INFO", "日志初始化成功"));
}

// Under systemd (JOURNAL_STREAM set) warnings and worse also go to standard
// error, one line each with the journal's priority prefix, so that journalctl
// shows them; the file keeps every record either way.
TEST(MylogTest, UnderSystemdWarningsAndWorseAlsoGoToStandardErrorOneLineEach)
{
    // In the error record the inner line break of "two\nlines\n" becomes a space and the last one
    // disappears, giving "e two lines". The prefixes are syslog priorities: 4 warning, 3 error, 2
    // critical. An empty JOURNAL_STREAM counts the same as an unset one.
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
        // Tests the pointer, not the text, so the "empty" case does set the variable to "". The
        // null case depends on the unsetenv that ends the round before it, which also removes a
        // value inherited from the environment.
        if (c.journal_stream) {
            setenv("JOURNAL_STREAM", c.journal_stream, 1);
        }
        testing::internal::CaptureStderr();
        {
            // The session ends with this inner block, before the captured text is read, so output
            // written while closing would be compared as well.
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
        unsetenv("JOURNAL_STREAM");
    }
}

// The format prints file, function and line of the logging call. These belong to the wrapper in
// mylog, from 121 for debug in steps of ten to 171 for fatal, and stay the same wherever the
// caller stands.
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

// Result 2 means the configuration file was there but logging could not start; result 1, in the
// next test, means the file itself could not be made. After the failed start a record is dropped
// without creating any log line.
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
    // A regular file takes the folder's name, so creating the folder fails even for root, which a
    // permission-based obstacle would not guarantee.
    root.write("/home/orangepi/car/master/log", "a file where the folder should be");
    testing::internal::CaptureStderr();
    LogSession log(root);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.init_result(), 2);
    EXPECT_EQ(err, "Failed to create directory: " + root.home() + "/log/\nFailed to create log directory\n");
}

// Covers a record before the session, one after it, and a further close once the session has
// ended. The file is read directly because the session object is gone by then; only the set-up
// record may be in it.
TEST(MylogTest, RecordsOutsideTheSessionAreDroppedAndCloseTwiceIsHarmless)
{
    ScratchRoot root;
    my_zlog_info("before");
    {
        LogSession log(root);
        ASSERT_EQ(log.init_result(), 0);
    }
    my_zlog_info("after");
    my_log_close();
    std::vector<std::string> lines = read_lines(root.log_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("日志初始化成功"), std::string::npos);
}

}  // namespace
