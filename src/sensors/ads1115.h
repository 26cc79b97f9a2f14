// ADS1115 analogue-to-digital converter on the sensor bus (7-bit address
// 0x48): one single-shot conversion per channel reading, four inputs
// against GND at the +-6.144 V range.
//
// Used by the heartbeat thread only. A channel reading blocks for the 10 ms
// conversion wait plus two bus transactions.
#pragma once

#include <cstdint>

// S W(0x90) W(pointer) W(MSB) W(LSB) P.
void ads1115_write_register(std::uint8_t pointer, std::uint16_t value);

// The conversion register (pointer 0x00), as a signed value.
std::int16_t ads1115_read_conversion(void);

// Volts on input AIN<channel> against GND: starts a conversion at 128
// samples per second, waits 10 ms (the status bit is not polled) and reads
// it. -1.0 for a channel outside 0..3, with nothing on the bus and no wait.
float ads1115_read_channel(int channel);
