// The configuration file: the controller's built-in text, level selectors,
// strict and lenient loading, CAR_ROOT, file modes, and the life cycle.
#include <sys/stat.h>

#include <filesystem>

#include "zlog_fixture.h"

namespace {

// The controller's built-in configuration, byte for byte.
const char k_builtin[] =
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

TEST_F(ZlogTest, BuiltInConfigurationWritesMillisecondRecordsInA0600File)
{
    // sizeof also counts the closing zero byte, hence the minus one. The fixed length catches an
    // accidental edit of the text above.
    ASSERT_EQ(sizeof k_builtin - 1, 380u);
    UmaskGuard no_mask(0);  // a mode taken from open(2) alone would show here
    // Set before zlog_init so that the rule's absolute path lands below the test's folder. master
    // repeats that path, which is why the log is found at master + "/log/log.log".
    setenv("CAR_ROOT", dir_.c_str(), 1);
    std::string master = path("home/orangepi/car/master");
    // The logger creates no folders, so without this one no record could be written.
    std::filesystem::create_directories(master + "/log");
    write_file(master + "/zlog.conf", k_builtin);

    ASSERT_EQ(zlog_init((master + "/zlog.conf").c_str()), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    ASSERT_NE(c, nullptr);
    const struct {
        int level;
        const char *line;
    } cases[] = {
        {ZLOG_LEVEL_INFO, "2026-12-21 08:00:00.123 [INFO] 日志初始化成功"},
        {ZLOG_LEVEL_DEBUG, "2026-12-21 08:00:00.123 [DEBUG] 日志初始化成功"},
        {ZLOG_LEVEL_NOTICE, "2026-12-21 08:00:00.123 [NOTICE] 日志初始化成功"},
        {ZLOG_LEVEL_WARN, "2026-12-21 08:00:00.123 [WARN] 日志初始化成功"},
        {ZLOG_LEVEL_ERROR, "2026-12-21 08:00:00.123 [ERROR] 日志初始化成功"},
        {ZLOG_LEVEL_FATAL, "2026-12-21 08:00:00.123 [FATAL] 日志初始化成功"},
    };
    std::vector<std::string> expected;
    for (const auto &tc : cases) {
        TEST_LOG(c, tc.level, "%s", "日志初始化成功");
        expected.push_back(tc.line);
    }
    std::string log = master + "/log/log.log";
    EXPECT_EQ(read_lines(log), expected);
    EXPECT_EQ(file_mode(log), 0600u);
}

TEST_F(ZlogTest, SelectorsChooseTheLevelsEachRuleWrites)
{
    // A plain level takes itself and everything above it, "=" that level alone, "!" all but that
    // level, and "*" every level or category. Level names match in any case, as "notice" and
    // "Error" show.
    const struct {
        const char *selector;
        const char *written;  // the level names that reach the rule's file
    } cases[] = {
        {"c.*", "DEBUG INFO NOTICE WARN ERROR FATAL"},
        {"c.INFO", "INFO NOTICE WARN ERROR FATAL"},
        {"c.notice", "NOTICE WARN ERROR FATAL"},
        {"c.=WARN", "WARN"},
        {"c.=Error", "ERROR"},
        {"c.!ERROR", "DEBUG INFO NOTICE WARN FATAL"},
        {"*.=FATAL", "FATAL"},
        {"other.*", ""},
    };
    // The format ends in a space and has no line end, so a file reads as a list of level names:
    // "WARN " for the rule with "=WARN".
    std::string text = "[global]\nstrict init = true\n[formats]\nbare = \"%V \"\n[rules]\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        text += std::string(cases[i].selector) + " \"" + path("r" + std::to_string(i)) + "\"; bare\n";
    }
    zlog_category_t *c = init_with(text);
    ASSERT_NE(c, nullptr);
    // The six levels from DEBUG (20) to FATAL (120) in rising order, the order in which the
    // expected names are written.
    for (int level : {20, 40, 60, 80, 100, 120}) {
        TEST_LOG(c, level, "x");
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string got = read_file(path("r" + std::to_string(i)));
        // The rule for another category writes nothing, and pop_back on an empty string is
        // undefined. Otherwise this drops the last space.
        if (!got.empty()) {
            got.pop_back();
        }
        EXPECT_EQ(got, cases[i].written) << cases[i].selector;
    }
}

TEST_F(ZlogTest, StrictInitRejectsEveryKindOfErrorThatLenientInitSkips)
{
    const struct {
        const char *what;
        const char *text;
        // True puts the text ahead of the first section header, the only place where a line
        // belongs to no section.
        bool at_start;
    } cases[] = {
        {"unknown section", "[levels]\nTRACE = 10\n", false},
        {"unknown key", "[global]\nreload conf period = 10\n", false},
        {"bad size", "[global]\nbuffer max = lots\n", false},
        {"bad perms", "[global]\nfile perms = 689\n", false},
        {"bad boolean", "[global]\nstrict init = maybe\n", false},
        {"unknown directive", "[formats]\nodd = \"%Q %m\"\n", false},
        {"format without quotes", "[formats]\nodd = %m%n\n", false},
        {"unknown format in a rule", "[rules]\nc.* \"x.log\"; nosuch\n", false},
        {"unknown level", "[rules]\nc.TRACE >stdout\n", false},
        {"unknown output", "[rules]\nc.* |cat\n", false},
        {"selector without level", "[rules]\nc >stdout\n", false},
        {"bad rotation", "[rules]\nc.* \"x.log\", 3X\n", false},
        {"rotation on stdout", "[rules]\nc.* >stdout, 30D\n", false},
        {"line outside any section", "c.* >stdout\n", true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // A sound rule goes with each faulty text, so the lenient pass can show that only the
        // faulty part is skipped.
        std::string good = "[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + path("good.log") + "\"; plain\n";
        for (const char *strict : {"true", "false"}) {
            std::string head = std::string("[global]\nstrict init = ") + strict + "\n";
            // With at_start the error comes before the "strict init" line, yet that line still
            // decides whether the error counts.
            std::string text = tc.at_start ? tc.text + head + good : head + good + tc.text;
            // The logger appends, so a file left by an earlier case would read "kept\nkept\n".
            // Removing a file that is not there is no error.
            std::filesystem::remove(path("good.log"));
            zlog_category_t *c = init_with(text);
            if (std::string(strict) == "true") {
                EXPECT_EQ(c, nullptr);
                EXPECT_EQ(zlog_get_category("c"), nullptr) << "the logger must stay down";
            } else {
                ASSERT_NE(c, nullptr);
                TEST_LOG(c, ZLOG_LEVEL_INFO, "kept");
                EXPECT_EQ(read_file(path("good.log")), "kept\n");
            }
            // Ends every pass, because zlog_init refuses while the logger is up. It may also be
            // called after a failed init.
            zlog_fini();
        }
    }
}

TEST_F(ZlogTest, StrictIsTheDefaultAndItsLineMayComeLast)
{
    // The same unknown level is refused without a [global] section and accepted when "strict init
    // = false" follows it. The loader therefore cannot judge an error before it knows the setting
    // from the whole file.
    EXPECT_EQ(init_with("[rules]\nc.TRACE >stdout\n"), nullptr);
    EXPECT_NE(init_with("[rules]\nc.TRACE >stdout\n[global]\nstrict init = false\n"), nullptr);
}

TEST_F(ZlogTest, LifeCycle)
{
    EXPECT_EQ(zlog_get_category("c"), nullptr) << "before init";
    // Each of these failures has to leave the logger down, or the init_with below would be refused
    // as a second start.
    EXPECT_EQ(zlog_init(path("missing.conf").c_str()), -1);
    EXPECT_EQ(zlog_init(dir_.c_str()), -1) << "a folder is not a readable file";
    EXPECT_EQ(zlog_init(nullptr), -1);

    std::string text = "[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + path("a.log") + "\"; plain\n";
    zlog_category_t *c = init_with(text);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zlog_get_category("c"), c) << "one handle per name";
    EXPECT_NE(zlog_get_category("unruled"), nullptr) << "a category without rules still exists";
    // The refused second init must not disturb the running logger: the next record still reaches
    // a.log.
    EXPECT_EQ(zlog_init(conf(text).c_str()), -1) << "already initialised";
    TEST_LOG(c, ZLOG_LEVEL_INFO, "one %d", 1);
    TEST_LOG(nullptr, ZLOG_LEVEL_INFO, "no category");

    zlog_fini();
    // The handle is from before zlog_fini. Logging through it must be harmless and write nothing,
    // so a.log keeps its single line.
    TEST_LOG(c, ZLOG_LEVEL_INFO, "after fini");
    EXPECT_EQ(zlog_get_category("c"), nullptr);
    zlog_fini();
    EXPECT_EQ(read_file(path("a.log")), "one 1\n");

    // Handles are fetched again after a new init. The file is appended to, not emptied, so "one 1"
    // stays in front.
    c = init_with(text);
    ASSERT_NE(c, nullptr) << "init again after fini";
    TEST_LOG(c, ZLOG_LEVEL_INFO, "two");
    EXPECT_EQ(read_file(path("a.log")), "one 1\ntwo\n");
}

// Rules name the files the logger writes: run as root, it takes them only from
// a file that root owns and that is no link.
TEST_F(ZlogTest, RootTakesItsRulesOnlyFromItsOwnFile)
{
    std::string text = "[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + path("a.log") + "\"; plain\n";
    std::string file = conf(text);
    std::string link = path("linked.conf");
    // The link is refused for every account, so this check comes before the skip below.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(zlog_init(link.c_str()), -1) << "a link is not followed";
    if (geteuid() != 0) {
        GTEST_SKIP() << "the owner check applies to root only";
    }
    // 65534 stands for any account but root; only root can give a file away like this. The same
    // file is accepted once root owns it again, so it was the owner that caused the refusal.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(zlog_init(file.c_str()), -1) << "another account's rules";
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    EXPECT_EQ(zlog_init(file.c_str()), 0);
}

TEST_F(ZlogTest, CarRootPrefixesAbsoluteRulePathsOnly)
{
    std::string text = "[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"/logs/a.log\"; plain\n";
    // The rule's "/logs/a.log" becomes this folder's a.log once CAR_ROOT is put in front.
    std::filesystem::create_directories(path("logs"));
    setenv("CAR_ROOT", dir_.c_str(), 1);
    zlog_category_t *c = init_with(text);  // the configuration path is taken as given
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "below root");
    EXPECT_EQ(read_file(path("logs/a.log")), "below root\n");
    zlog_fini();

    // An empty CAR_ROOT counts as no prefix. The rule's path already starts with the test's
    // folder, so a prefix left over from before would double it and the record would miss b.log.
    setenv("CAR_ROOT", "", 1);
    c = init_with("[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + path("b.log") + "\"; plain\n");
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "no prefix");
    EXPECT_EQ(read_file(path("b.log")), "no prefix\n");
}

TEST_F(ZlogTest, FilesGetTheirModeWhateverTheUmaskAndNeedTheirFolder)
{
    // This mask would turn 0660 into 0640 if the mode were only passed to open, so the logger has
    // to set the mode itself.
    UmaskGuard mask(027);
    std::string text = "[global]\nfile perms = 660\n[formats]\nplain = \"%m%n\"\n[rules]\n"
                       "c.* \"" + path("a.log") + "\"; plain\n"
                       "c.* \"" + path("nofolder/b.log") + "\"; plain\n";
    zlog_category_t *c = init_with(text);
    ASSERT_NE(c, nullptr) << "files open on their first record, not at init";
    // Both records reach a.log although the second rule fails for want of its folder.
    TEST_LOG(c, ZLOG_LEVEL_INFO, "one");
    TEST_LOG(c, ZLOG_LEVEL_INFO, "two");
    EXPECT_EQ(read_file(path("a.log")), "one\ntwo\n") << "a failing output does not stop the others";
    EXPECT_EQ(file_mode(path("a.log")), 0660u);
    EXPECT_FALSE(path_exists(path("nofolder"))) << "folders are never created";
}

TEST_F(ZlogTest, CommentsBlanksAndSpacingAreTolerated)
{
    // Mixes an indented comment, a blank line, a CR LF line end, missing and repeated spaces
    // around "=", a tab and a space before ";". Strict init is on, so any of them taken for an
    // error would make init fail. The # inside the quotes must survive: "x" comes out as "#x#".
    std::string text = "  # leading comment\n\n[global]\r\nstrict   init=true   # trailing\n"
                       "[formats]\nhash = \"#%m#%n\"   # the quoted # is text\n"
                       "[rules]\nc.*\t\"" + path("a.log") + "\" ;   hash  \n";
    zlog_category_t *c = init_with(text);
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "x");
    EXPECT_EQ(read_file(path("a.log")), "#x#\n");
}

}  // namespace
