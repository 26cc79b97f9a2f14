// The traits table against the other per-model tables, so that a model added later
// cannot be left half set up, and the defaults of a model without a row.
#include "control/model_traits.h"

#include <gtest/gtest.h>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/tank_common.h"

namespace {

bool has_firing_row(int id)
{
    for (const tank_common_config *row = tank_common_config_t; row->id != -1; ++row) {
        if (row->id == id) {
            return true;
        }
    }
    return false;
}

TEST(ModelTraitsTest, EveryModelHasItsRowAndATankIsATankEverywhere)
{
    int rows = 0;
    for (; device_configs[rows].id != -1; ++rows) {
        const int id = device_configs[rows].id;
        SCOPED_TRACE(device_configs[rows].name);
        EXPECT_EQ(k_model_traits[rows].id, id);
        const model_traits &traits = model_traits_of(id);
        EXPECT_EQ(traits.id, id);
        // the tanks fire, close their firing pool at shutdown and stream the turret angle
        EXPECT_EQ(has_firing_row(id), traits.tank);
        EXPECT_EQ(devcontrol_config_t[rows].close == &tank_thread_close, traits.tank);
        EXPECT_EQ(traits.turret_angle, traits.tank);
        // the heartbeat thread ticks every 45 ms on model 202 only
        EXPECT_EQ(traits.beat_tick_ms, id == 202 ? 45 : 100);
    }
    EXPECT_EQ(std::size(k_model_traits), static_cast<std::size_t>(rows + 1));
}

TEST(ModelTraitsTest, AModelWithoutARowGetsTheDefaults)
{
    for (int model : {0, 105, 201, -1}) {
        SCOPED_TRACE(model);
        const model_traits &traits = model_traits_of(model);
        EXPECT_EQ(traits.id, -1);
        EXPECT_FALSE(traits.tank);
        EXPECT_FALSE(traits.turret_angle);
        EXPECT_EQ(traits.beat_tick_ms, 100);
    }
}

}  // namespace
