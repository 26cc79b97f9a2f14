#include "sim_chips.h"

namespace sim {

const ChipEntry g_sim_chips[] = {
    {-1, nullptr},
};

}  // namespace sim
