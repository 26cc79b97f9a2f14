// CAR_UPDATE and its times: defaults, ranges, and the default that follows the
// update source being filled in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace {

// clear() unsets exactly these. A variable that a new test sets must be added here, or its value
// stays in the process environment and reaches the tests that run after it.
const char *const k_names[] = {"CAR_ROOT", "CAR_UPDATE", "CAR_UPDATE_PARKED_S", "CAR_UPDATE_HEALTH_S",
                               "CAR_UPDATE_STABLE_S"};

// The shipped file, as the package installs it: inactive.
const char *const k_shipped_sources = "# the fleet's source\n"
                                      "Types: deb\n"
                                      "URIs: https://fleet.example.invalid/car-master/\n"
                                      "Suites: fleet\n"
                                      "Components: main\n"
                                      "Signed-By: /etc/car-master/fleet-archive-keyring.gpg\n"
                                      "Enabled: no\n";

// settings_load() reads the process environment and fills the global g_settings, so the variables
// are cleared on both sides of each test, whatever the calling shell had set.
class UpdateSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *name : k_names) {
            unsetenv(name);
        }
    }
    void write(const std::string &absolute, const std::string &text)
    {
        // Joined as text on purpose: the path operator / would drop the root in front of a name
        // that begins with a slash, and the file would land in the real /etc.
        const std::filesystem::path path = root_.path() + absolute;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    testsupport::TempDir root_{"update-settings"};
};

TEST_F(UpdateSettingsTest, DefaultsAndValuesTaken)
{
    setenv("CAR_ROOT", root_.path().c_str(), 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_FALSE(g_settings.update);
    EXPECT_EQ(g_settings.update_parked_s, 30);
    EXPECT_EQ(g_settings.update_health_s, 120);
    EXPECT_EQ(g_settings.update_stable_s, 60);

    // These values sit on the edges of their ranges: 5 is the lowest parked time, 3600 the highest
    // health time and 600 the highest stable time. The next test shows 4, 3601 and 601 refused.
    setenv("CAR_UPDATE", "on", 1);
    setenv("CAR_UPDATE_PARKED_S", "5", 1);
    setenv("CAR_UPDATE_HEALTH_S", "3600", 1);
    setenv("CAR_UPDATE_STABLE_S", "600", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_TRUE(g_settings.update);
    EXPECT_EQ(g_settings.update_parked_s, 5);
    EXPECT_EQ(g_settings.update_health_s, 3600);
    EXPECT_EQ(g_settings.update_stable_s, 600);
}

TEST_F(UpdateSettingsTest, BadValuesStopTheStartWithTheName)
{
    const std::vector<std::pair<const char *, const char *>> bad = {
        {"CAR_UPDATE", "yes"},          {"CAR_UPDATE", "ON"},          {"CAR_UPDATE_PARKED_S", "4"},
        {"CAR_UPDATE_PARKED_S", "3601"}, {"CAR_UPDATE_PARKED_S", "30s"}, {"CAR_UPDATE_HEALTH_S", "9"},
        {"CAR_UPDATE_HEALTH_S", "3601"}, {"CAR_UPDATE_STABLE_S", "4"},   {"CAR_UPDATE_STABLE_S", "601"},
        {"CAR_UPDATE_STABLE_S", "-5"},
    };
    for (const auto &[name, value] : bad) {
        // Leaves one bad variable per round, so the error can only come from the pair under test.
        clear();
        setenv(name, value, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(settings_load(), 2) << name << "=" << value;
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind() from position 0 is a prefix test. The colon matters: "CAR_UPDATE: " does not
        // match a message about CAR_UPDATE_PARKED_S.
        EXPECT_EQ(err.rfind(std::string(name) + ": ", 0), 0u) << err;
    }
}

TEST_F(UpdateSettingsTest, OnByDefaultOnlyOnceTheSourceIsFilledIn)
{
    setenv("CAR_ROOT", root_.path().c_str(), 1);
    const std::string sources = "/etc/car-master/car-master-update.sources";
    const std::string key = "/etc/car-master/fleet-archive-keyring.gpg";

    write(sources, k_shipped_sources);
    // The key is in place from the start, so "Enabled: no" is what keeps updates off in this first
    // step.
    write(key, "key");
    ASSERT_EQ(settings_load(), 0);
    EXPECT_FALSE(g_settings.update) << "shipped with Enabled: no";

    std::string filled = k_shipped_sources;
    // Erases to the end of the text, which works because Enabled is the last line of
    // k_shipped_sources; a field added after it would vanish too.
    filled.erase(filled.find("Enabled: no\n"));
    write(sources, filled);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_TRUE(g_settings.update) << "filled in";

    setenv("CAR_UPDATE", "off", 1);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_FALSE(g_settings.update) << "off says off";
    // Without this the steps below would read false because of the variable, whatever the files
    // say.
    unsetenv("CAR_UPDATE");

    std::filesystem::remove(root_.path() + key);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_FALSE(g_settings.update) << "no key where Signed-By says";
    write(key, "key");

    write(sources, filled + "Enabled: yes\n");
    ASSERT_EQ(settings_load(), 0);
    EXPECT_TRUE(g_settings.update);

    std::string no_uris = filled;
    // The length runs from "URIs:" to its newline, and the + 1 takes the newline as well. A blank
    // line left behind would end the stanza, and the test would no longer be about the missing
    // field alone.
    no_uris.erase(no_uris.find("URIs:"), no_uris.find('\n', no_uris.find("URIs:")) - no_uris.find("URIs:") + 1);
    write(sources, no_uris);
    ASSERT_EQ(settings_load(), 0);
    EXPECT_FALSE(g_settings.update) << "no URIs";
}

}  // namespace
