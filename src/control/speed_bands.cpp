#include "control/speed_bands.h"

#include <wiringPi.h>

void speed_table_write(int pin, const speed_table_t &table, std::uint8_t val)
{
    const int band = speed_band(val);
    if (band < 0) {
        return;  // the output keeps its last value
    }
    pwmWrite(pin, table[static_cast<std::size_t>(band)]);
}
