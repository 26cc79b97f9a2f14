// Simulated board: the chips soldered to its I2C lines.
//
// A chip model lives in a file of its own in this folder and offers one
// function returning its single instance; its row in g_sim_chips (in
// sim_chips.cpp) puts it on the lines at the board's first call. The table
// is explicit rather than filled by static constructors because the board is
// a static library: the linker would drop a chip file that nothing names.
#pragma once

#include "sim_board.h"

namespace sim {

struct ChipEntry {
    int address;                  // 7-bit bus address; -1 ends the table
    LineDevice& (*instance)();    // the chip; it lives as long as the process
};

// Ended by the row whose address is -1. An instance function runs before the
// board is usable and must not call the board.
extern const ChipEntry g_sim_chips[];

// The board's chips and their 7-bit addresses (address pins as wired).
constexpr int k_ina226_address = 0x40;   // power monitor, sim_ina226.cpp
constexpr int k_ads1115_address = 0x48;  // four-input ADC, sim_ads1115.cpp
LineDevice& ina226_chip();
LineDevice& ads1115_chip();

}  // namespace sim
