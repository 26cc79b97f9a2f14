// When closes without a reason are taken for a second vehicle with the same id.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "mqtt/mqtt_clone_watch.h"

namespace {

// One connection history, fed in order to a single watch, with the answer expected at each close.
struct CloneCase {
    const char *name;
    // (CONNACK, close) in steady milliseconds, and whether that close is the conflict's
    std::vector<std::pair<std::pair<long, long>, bool>> closes;
};

TEST(CloneWatchTest, ThreeQuickClosesWithinTwoMinutesAreAClone)
{
    // A close is quick up to 10000 ms after its CONNACK: 2000 to 12001 lasts 10001 and is not
    // counted. Closes at 1000 and 121000 lie 120000 apart and still share a window; with 121001
    // the first has dropped out. A reported clone starts the count afresh, so the next report
    // needs three more quick closes.
    const CloneCase cases[] = {
        {"three quick closes", {{{0, 1000}, false}, {{3000, 5000}, false}, {{8000, 9000}, true}}},
        {"each at the quick limit", {{{0, 10000}, false}, {{20000, 30000}, false}, {{40000, 50000}, true}}},
        {"one just past the limit counts not",
         {{{0, 1000}, false}, {{2000, 12001}, false}, {{13000, 14000}, false}, {{15000, 16000}, true}}},
        {"spread over more than two minutes",
         {{{0, 1000}, false}, {{60000, 61000}, false}, {{121000, 121001}, false}, {{122000, 122500}, true}}},
        {"the window's edge", {{{0, 1000}, false}, {{60000, 61000}, false}, {{120000, 121000}, true}}},
        {"long sessions between change nothing",
         {{{0, 1000}, false}, {{2000, 600000}, false}, {{600001, 601000}, false}, {{602000, 603000}, false}}},
        {"told again after three more",
         {{{0, 1000}, false}, {{2000, 3000}, false}, {{4000, 5000}, true}, {{6000, 7000}, false},
          {{8000, 9000}, false}, {{10000, 11000}, true}}},
    };
    for (const CloneCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The watch remembers earlier closes, so each case needs its own.
        mqtt_clone_watch watch;
        int n = 0;
        for (const auto &[times, clone] : c.closes) {
            // The index tells which close of the history gave the wrong answer.
            SCOPED_TRACE(n++);
            EXPECT_EQ(watch.closed_without_reason(times.first, times.second), clone);
        }
    }
}

}  // namespace
