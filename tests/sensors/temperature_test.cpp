/*
 * Feeds heat_tem() a thermal zone file inside a scratch root and checks the return value, the text
 * left in g_temperature and the message reported. The fixture presets that text, so a failed read
 * can be shown to leave it untouched.
 */
#include "sensors/temperature.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/scratch.h"

namespace {

using testsupport::LogSession;
using testsupport::ScratchRoot;

class TemperatureTest : public ::testing::Test {
protected:
    void SetUp() override { std::strcpy(g_temperature, "previous"); }
    ScratchRoot root;
};

struct thermal_case {
    const char *file;  // content of the thermal zone file
    const char *text;  // g_temperature afterwards
    const char *logged;
};

TEST_F(TemperatureTest, ThermalFileBecomesDegreesText)
{
    // The file holds thousandths of a degree: 47250 becomes 47.25, with or without a line end. The
    // empty file has to stay last, because the byte check after the loop looks at the text it
    // left.
    const thermal_case cases[] = {
        {"47250\n", "47.25°C", "CPU 温度: 47.25°C"},
        {"47250", "47.25°C", "CPU 温度: 47.25°C"},
        {"-5250\n", "-5.25°C", "CPU 温度: -5.25°C"},
        {"", "0.00°C", "CPU 温度: 0.00°C"},  // empty file: 0 degrees, still a success
    };
    LogSession log(root);
    for (const thermal_case &c : cases) {
        SCOPED_TRACE(c.file);
        root.write(k_thermal_zone_path, c.file);
        EXPECT_EQ(heat_tem(), 0);
        EXPECT_STREQ(g_temperature, c.text);
        EXPECT_TRUE(log.has("DEBUG", c.logged));
    }
    // The degree sign is the two UTF-8 bytes C2 B0.
    EXPECT_EQ(std::string(g_temperature), std::string("0.00\xC2\xB0" "C"));
}

TEST_F(TemperatureTest, MissingFileKeepsTheTextAndReportsOnStandardError)
{
    ::testing::internal::CaptureStderr();
    // No file has been written under the root here, so opening it fails with ENOENT, and the
    // return value is 1, not -1.
    const int rc = heat_tem();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(g_temperature, "previous");
    // A reverse search limited to position 0 matches at the start or not at all, so this is a
    // prefix test.
    EXPECT_EQ(err.rfind("无法打开温度文件: ", 0), 0u) << err;
    EXPECT_NE(err.find(std::strerror(ENOENT)), std::string::npos) << err;
}

}  // namespace
