// Versions compared as dpkg compares them: a table of pairs, each checked
// against dpkg --compare-versions itself where dpkg is installed, so the table
// cannot drift from what apt and the update unit will do.
#include "update/debian_version.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Pair {
    const char *a;
    const char *b;
    int order;  // -1, 0 or 1: a before, equal to, after b
};

const std::vector<Pair> k_pairs = {
    {"1.0", "1.0", 0},
    {"1.0", "1.1", -1},
    {"1.10", "1.9", 1},            // numbers, not text
    {"1.01", "1.1", 0},            // leading zeros ignored
    {"1.0", "1.0.0", -1},
    {"1.0~rc1", "1.0", -1},        // ~ before the end
    {"1.0~rc1", "1.0~rc2", -1},
    {"1.0~~", "1.0~", -1},
    {"1.0+b1", "1.0", 1},
    {"1.0a", "1.0+", -1},          // letters before the other signs
    {"1.0a", "1.0b", -1},
    {"1.0-1", "1.0-2", -1},
    {"1.0-10", "1.0-9", 1},
    {"1.0", "1.0-0", 0},           // an absent revision is "0"
    {"1:0.1", "2.0", 1},           // the epoch first
    {"0:2.0", "2.0", 0},
    {"2:1.0", "10:0.1", -1},
    {"1.2-3-4", "1.2-3-5", -1},    // the revision after the last '-'
    {"1.1.0+git20270104.d662093", "1.1.0+git20270104.0abc123", 1},  // the hash decides: why versions now count
    {"1.1.0+git1234.e3050d4", "1.1.0+git1235.0abc123", -1},
    {"1.1.0+git1234.e3050d4~dirty", "1.1.0+git1234.e3050d4", -1},
    {"1.1.0+git1234.e3050d4~dirty", "1.1.0+git1233.ffffff0", 1},
    {"1.4.0", "1.10.0", -1},
    {"1.4.0", "1.4", 1},
    {"9", "10", -1},
};

struct Validity {
    const char *version;
    bool valid;
};

const std::vector<Validity> k_validity = {
    {"1.4.0", true},     {"1:1.4.0-2", true},  {"1.0~rc1+b2", true},   {"1.2-3-4", true},
    {"0", true},         {"1:2.0:3", true},      {"1.0:2", false},       {"", false},            {"abc", false},
    {"v1.0", false},     {"1.0-", false},       {":1.0", false},        {"a:1.0", false},
    {"1:a", false},      {"1_0", false},        {"1 .0", false},
    {"1.0-a_b", false},  {"1.0-a:b", false},    {"99999999999:1", false}, {"1.0\"", false},
};

TEST(DebianVersionTest, BlanksAroundAreRefusedThoughDpkgTrimsThem)
{
    // the text is compared as it stands with the unit's state and the heartbeat's version
    EXPECT_FALSE(debian_version_valid("1.0 "));
    EXPECT_FALSE(debian_version_valid(" 1.0"));
}

bool have_dpkg() { return std::system("dpkg --version >/dev/null 2>&1") == 0; }

int dpkg_status(const std::string &args)
{
    const int rc = std::system(("dpkg " + args + " 2>/dev/null").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(DebianVersionTest, OrdersAsTheTableSays)
{
    for (const Pair &p : k_pairs) {
        EXPECT_EQ(sign(debian_version_compare(p.a, p.b)), p.order) << p.a << " vs " << p.b;
        EXPECT_EQ(sign(debian_version_compare(p.b, p.a)), -p.order) << p.b << " vs " << p.a;
    }
}

TEST(DebianVersionTest, TheTableIsWhatDpkgSays)
{
    if (!have_dpkg()) {
        GTEST_SKIP() << "no dpkg on this machine";
    }
    for (const Pair &p : k_pairs) {
        const char *op = p.order < 0 ? "lt" : (p.order > 0 ? "gt" : "eq");
        EXPECT_EQ(dpkg_status(std::string("--compare-versions '") + p.a + "' " + op + " '" + p.b + "'"), 0)
            << p.a << " " << op << " " << p.b;
    }
}

TEST(DebianVersionTest, ValidityAsTheTableAndDpkgSay)
{
    const bool dpkg = have_dpkg();
    for (const Validity &v : k_validity) {
        EXPECT_EQ(debian_version_valid(v.version), v.valid) << '"' << v.version << '"';
        if (dpkg) {
            EXPECT_EQ(dpkg_status(std::string("--validate-version -- '") + v.version + "'") == 0, v.valid)
                << "dpkg on \"" << v.version << '"';
        }
    }
}

}  // namespace
