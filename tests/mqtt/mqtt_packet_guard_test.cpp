// The packet guard's judgement over a connection's checks: over the cap only when
// more than one packet's worth was read with no packet finished, never on a
// reading that came out lower than an earlier one.
#include "mqtt/mqtt_packet_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t k_limit = k_mqtt_max_packet_bytes + k_mqtt_reading_slack_bytes;

struct Check {
    std::uint64_t packets_done;
    std::uint64_t bytes_read;
    bool over_cap;
};

struct ProgressCase {
    std::string name;
    std::vector<Check> checks;
};

class PacketProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(PacketProgressTest, JudgesEachCheckInTurn)
{
    mqtt_packet_progress progress;
    int n = 0;
    for (const Check &c : GetParam().checks) {
        EXPECT_EQ(progress.over_cap(c.packets_done, c.bytes_read), c.over_cap) << "check " << n;
        ++n;
    }
}

const ProgressCase k_cases[] = {
    {"first_reading_only_sets_the_start", {{0, 500000000, false}, {0, 500000000, false}}},
    {"one_packet_past_the_cap", {{0, 0, false}, {0, 100000, false}, {0, k_limit, false}, {0, k_limit + 1, true}}},
    // bytes that arrive between the two readings of a check make it come out
    // low; the difference must not wrap round to a huge packet
    {"lower_reading_is_no_progress", {{7, 1000, false}, {7, 832, false}, {7, 1000, false}}},
    {"finished_packet_starts_the_count_again",
     {{0, 0, false}, {0, 200000, false}, {1, 250000, false}, {1, 250000 + k_limit, false},
      {1, 250001 + k_limit, true}}},
    {"flood_of_small_packets",
     {{1, 168, false}, {40, 6720, false}, {90, 15120, false}, {90, 15120, false}, {400, 67200, false}}},
};

INSTANTIATE_TEST_SUITE_P(Checks, PacketProgressTest, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<ProgressCase> &info) { return info.param.name; });

}  // namespace
