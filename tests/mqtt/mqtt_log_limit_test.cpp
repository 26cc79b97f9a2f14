// One line a minute for each kind of a repeated event, with the count held back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/mqtt_log_limit.h"

namespace {

struct Event {
    const char *kind;
    long long at_ms;
    bool logged;
    int held_back;  // told with a logged one
};

TEST(LogLimitTest, OneLineAPeriodForEachKindWithTheCountHeldBack)
{
    const std::vector<Event> events = {
        {"0x86 admin", 0, true, 0},          {"0x86 admin", 1000, false, 0},
        {"0x87 admin", 1500, true, 0},       // another reason: a line of its own
        {"0x86 car-1", 1600, true, 0},       // another user name too
        {"0x86 admin", 59999, false, 0},     {"0x86 admin", 60000, true, 2},
        {"0x86 admin", 60001, false, 0},     {"0x87 admin", 200000, true, 0},
        {"0x86 admin", 500000, true, 1},
    };
    mqtt_log_limit limit(60000);
    for (const Event &e : events) {
        SCOPED_TRACE(std::string(e.kind) + " at " + std::to_string(e.at_ms));
        int held_back = -1;
        EXPECT_EQ(limit.due(e.kind, e.at_ms, &held_back), e.logged);
        EXPECT_EQ(held_back, e.held_back);
    }
}

}  // namespace
