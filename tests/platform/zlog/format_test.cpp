// Pattern directives, the record cut at buffer max, and the standard streams.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zlog_fixture.h"

namespace {

// One WARN record is logged through every pattern at once: each pattern gets its own format and
// its own rule writing to out0, out1 and so on, so a mismatch points at one directive.
TEST_F(ZlogTest, DirectivesWithWidthAndAlignment)
{
    // A minus sign pads on the right, so %-6V makes "WARN" plus two spaces, while a plain width
    // pads on the left. A precision cuts, so %.2V leaves "WA".
    const struct {
        const char *pattern;
        const char *expected;
    } cases[] = {
        {"%d(%Y-%m-%d %H:%M:%S.%ms)", "2026-12-21 08:00:00.045"},
        {"%d", "2026-12-21 08:00:00"},
        {"%d(%H%M %us)", "0800 045678"},
        {"%V|%v", "WARN|warn"},
        {"[%-6V]", "[WARN  ]"},
        {"[%6v]", "[  warn]"},
        {"[%10c]", "[         c]"},
        {"[%-3c]", "[c  ]"},
        {"[%.2V]", "[WA]"},
        {"%F:%L %U", "src/x.cpp:7 func"},
        {"100%% %m%n", "100% hi there\n"},
        {"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n",
         "2026-12-21 08:00:00.045 WARN   (c:src/x.cpp:7) - hi there\n"},
    };
    // 45678 microseconds must print with leading zeros: 045 for %ms and 045678 for %us.
    set_fake_time(2026, 12, 21, 8, 0, 0, 45678);
    std::string formats = "[formats]\n";
    std::string rules = "[rules]\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string n = std::to_string(i);
        formats += "f" + n + " = \"" + cases[i].pattern + "\"\n";
        rules += "c.* \"" + path("out" + n) + "\"; f" + n + "\n";
    }
    zlog_category_t *c = init_with("[global]\nstrict init = true\n" + formats + rules);
    ASSERT_NE(c, nullptr);
    // TEST_LOG passes "src/x.cppXYZ" with length 9, so %F gives src/x.cpp only if the length is
    // honoured.
    TEST_LOG(c, ZLOG_LEVEL_WARN, "hi %s", "there");
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(read_file(path("out" + std::to_string(i))), cases[i].expected) << cases[i].pattern;
    }
}

TEST_F(ZlogTest, MessageTextsComeOutAsPrintfMakesThem)
{
    zlog_category_t *c = init_with("[global]\nbuffer min = 64\nbuffer max = 80\n[formats]\nplain = \"%m%n\"\n"
                                   "[rules]\nc.* \"" + path("m.log") + "\"; plain\n");
    ASSERT_NE(c, nullptr);
    const std::string long_text(200, 'x');  // past buffer min, cut at buffer max
    const char *no_text = std::getenv("CAR_NO_SUCH_VARIABLE");  // null, unseen by the compiler
    // The longest text below is 3 + 200 + 200 + 4 = 407 characters, so snprintf itself cuts
    // nothing.
    char expected[512];
    std::vector<std::string> want;
    // Sends the same arguments to the logger and to snprintf, so the expected text needs no
    // hand-written copy. Each call adds one line to the file and one entry to want.
    auto both = [&](auto... args) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, args...);
        std::snprintf(expected, sizeof expected, args...);
        // Of the 80 bytes in buffer max, one goes to the newline, which leaves 79 for text.
        // Shorter texts pass through substr unchanged.
        want.push_back(std::string(expected).substr(0, 79));
    };
    both("message_type: %d", 3);
    // INT_MIN is written as a subtraction because 2147483648 does not fit an int, and the argument
    // must be an int for %d.
    both("g_verify_index= %d ", -2147483647 - 1);
    both("%s|%s|%d%%", "速度", no_text, 0);
    both("%s", long_text.c_str());
    // "id " and 76 x's already fill the 79 bytes, so the second string and " end" must vanish
    // without harm to the next record.
    both("id %s%s end", long_text.c_str(), long_text.c_str());
    both("[%5d|%-3s|%x|%.2f]", 42, "a", 255, 1.5);  // directives printf alone knows
    both("100%% done");
    EXPECT_EQ(read_lines(path("m.log")), want);
}

TEST_F(ZlogTest, DefaultFormatServesRulesWithoutOne)
{
    zlog_category_t *c = init_with("[global]\ndefault format = \"<%V> %m%n\"\n[rules]\nc.* \"" +
                                   path("a.log") + "\"\n");
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_ERROR, "x");
    EXPECT_EQ(read_file(path("a.log")), "<ERROR> x\n");
}

TEST_F(ZlogTest, RecordLongerThanBufferMaxIsCutKeepingTheLineEnd)
{
    zlog_category_t *c = init_with("[global]\nbuffer min = 64\nbuffer max = 1KB\n"
                                   "[formats]\nplain = \"[%V] %m%n\"\n[rules]\nc.* \"" +
                                   path("a.log") + "\"; plain\n");
    ASSERT_NE(c, nullptr);
    std::string fits(900, 'f');
    std::string ascii(5000, 'a');
    std::string wide;
    for (int i = 0; i < 2000; ++i) {
        wide += "日";
    }
    // 7 + 900 + 1 = 908 bytes.
    TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", fits.c_str());  // past buffer min, within buffer max
    TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", ascii.c_str());
    TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", wide.c_str());
    // Shows that the record after a cut one still starts on its own line.
    TEST_LOG(c, ZLOG_LEVEL_INFO, "after");

    std::vector<std::string> lines = read_lines(path("a.log"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[INFO] " + fits);
    // 1 KB is 1024 bytes. The newline takes one and "[INFO] " seven, leaving 1016 for the message.
    EXPECT_EQ(lines[1], "[INFO] " + ascii.substr(0, 1023 - 7));
    // A character is never split: the cut falls before the one that would not fit.
    size_t whole_chars = (1023 - 7) / 3;
    // Each character is three bytes in UTF-8, so 338 of them take 1014 bytes and the last two
    // bytes of room stay unused.
    EXPECT_EQ(lines[2], "[INFO] " + wide.substr(0, whole_chars * 3));
    EXPECT_EQ(lines[3], "[INFO] after");
}

// Sends fd to a file for the life of the object.
class Redirect {
public:
    Redirect(int fd, const std::string &file) : fd_(fd)
    {
        // Text already buffered belongs to the old target, so it is flushed before the descriptor
        // is switched.
        std::fflush(nullptr);
        saved_ = dup(fd);
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, fd);
        // fd now refers to the file too, so the first descriptor is no longer needed.
        close(out);
    }
    ~Redirect()
    {
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    // Duplicate of the original target, owned by the object and closed after it is put back.
    int saved_;
};

TEST_F(ZlogTest, StandardStreamOutputs)
{
    // c.INFO takes INFO and above, c.=ERROR takes ERROR alone. So the debug record goes nowhere
    // and the error record goes to both streams. The logger is set up before the streams are
    // redirected, so it has to write to whatever they refer to when a record is logged.
    zlog_category_t *c = init_with("[formats]\nplain = \"%v %m%n\"\n[rules]\n"
                                   "c.INFO >stdout; plain\nc.=ERROR >stderr; plain\n");
    ASSERT_NE(c, nullptr);
    {
        // The inner block ends the redirection before the checks, so that failure messages reach
        // the real output.
        Redirect out(1, path("stdout"));
        Redirect err(2, path("stderr"));
        TEST_LOG(c, ZLOG_LEVEL_DEBUG, "d");
        TEST_LOG(c, ZLOG_LEVEL_INFO, "i");
        TEST_LOG(c, ZLOG_LEVEL_ERROR, "e");
    }
    EXPECT_EQ(read_file(path("stdout")), "info i\nerror e\n");
    EXPECT_EQ(read_file(path("stderr")), "error e\n");
}

}  // namespace
