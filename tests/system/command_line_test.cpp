// The controller's command line: --help and --version answer and end the
// process before anything else, any other argument is refused with the usage.
// None of them reads a setting, writes a file, logs or calls the board: the
// vehicle's settings here do not even parse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;

// One row of the table: the arguments, the exit status and what each stream must hold. A non-empty
// text need only occur somewhere in the stream, while "" demands that the stream be empty.
struct ArgumentCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *on_stdout;  // must show there ("" for nothing at all)
    const char *on_stderr;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const ArgumentCase &c, std::ostream *os) { *os << c.name; }

// Any failure of stat counts as absent, and a symbolic link is followed, so a dangling one is
// absent too.
bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class CommandLineTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(CommandLineTest, AnswersAndTouchesNothing)
{
    const ArgumentCase &c = GetParam();
    Options o;
    o.args = c.args;
    o.env["CAR_MQTT_PORT"] = "70000";  // would end a start with status 2
    Vehicle v(o);
    v.start();
    // The output files are read only after the process has ended, so they hold all it wrote.
    EXPECT_EQ(v.wait_exit(20s), c.status);
    const std::string out = testsupport::read_file(v.stdout_path());
    const std::string err = testsupport::read_file(v.stderr_path());
    if (*c.on_stdout == '\0') {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_NE(out.find(c.on_stdout), std::string::npos) << out;
    }
    if (*c.on_stderr == '\0') {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
    }
    // The refused arguments end with status 2 as well, so the status alone cannot tell them from a
    // rejected port; the message can.
    EXPECT_EQ(err.find("not a port number"), std::string::npos) << "a setting was read";
    EXPECT_FALSE(exists(v.trace_path())) << "the board was called";
    EXPECT_FALSE(exists(v.home() + "/log")) << "the log was started";
    EXPECT_FALSE(exists(v.home() + "/zlog.conf"));
    EXPECT_FALSE(exists(v.root() + "/run")) << "the board lock was taken";
}

// The first argument is judged before the second: "-x --help" is refused for -x, but "--version
// --help" for the surplus --help, with nothing on standard output, so the version must not be
// printed before the count is checked. Each name becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        ArgumentCase{"help", {"--help"}, 0, "Usage: car-master [--help | --version]", ""},
        ArgumentCase{"help_names_the_settings_and_the_manual", {"--help"}, 0,
                     "/etc/car-master/car-master.env, where each is described.\n  --help     this text\n"
                     "  --version  the version\nMore in the manual page car-master(8) and in "
                     "/usr/share/doc/car-master/README.md.",
                     ""},
        ArgumentCase{"version", {"--version"}, 0, "car-master 1.", ""},
        ArgumentCase{"unknown_option", {"--start"}, 2, "", "car-master: unknown argument '--start'\nUsage: car-master"},
        ArgumentCase{"plain_word", {"run"}, 2, "", "Usage: car-master [--help | --version]"},
        ArgumentCase{"help_with_more", {"--help", "now"}, 2, "", "car-master: surplus argument 'now'\nUsage: car-master"},
        ArgumentCase{"version_then_help", {"--version", "--help"}, 2, "", "car-master: surplus argument '--help'\n"},
        ArgumentCase{"unknown_then_help", {"-x", "--help"}, 2, "", "car-master: unknown argument '-x'\n"},
        ArgumentCase{"version_twice", {"--version", "--version"}, 2, "", "surplus argument '--version'"}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return std::string(info.param.name); });

}  // namespace
