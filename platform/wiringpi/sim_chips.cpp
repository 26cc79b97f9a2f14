/*
 * Binds each chip's bus address to the function returning its instance.
 */
#include "sim_chips.h"

namespace sim {

const ChipEntry g_sim_chips[] = {
    {k_ina226_address, &ina226_chip},
    {k_ads1115_address, &ads1115_chip},
    {-1, nullptr},
};

}  // namespace sim
