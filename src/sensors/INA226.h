// INA226 power monitor on the sensor bus (7-bit address 0x40): set-up at
// start, battery voltage and current afterwards.
//
// Set-up runs once on the main thread before the worker threads start; the
// readings run on the heartbeat thread only. Each reading is one register
// read on the bus (start, pointer, repeated start, two bytes, stop).
#pragma once

#include <atomic>
#include <cstdint>

// Amperes per bit of the current register; 0 until ina226_calibrate.
extern std::atomic<float> currentLSB;

// Configures and calibrates the chip for a 0.01 ohm shunt and 5 A.
// 0 = set up; -1 = configuration not acknowledged (logs warning
// "INA226初始化失败"); -2 = calibration not acknowledged (logs warning
// "INA226校准失败").
int ina225_init(void);

// Writes the configuration word 0x4127 to register 0x00.
// 1 when the chip acknowledged every byte, 0 when not.
std::uint8_t ina226_configure(void);

// Sets currentLSB = max_current / 32767 and writes the calibration word
// 0.00512 / (currentLSB x shunt) to register 0x05 (3355 for 0.01 ohm, 5 A).
// 1 when the chip acknowledged every byte, 0 when not.
std::uint8_t ina226_calibrate(float shunt_ohm, float max_current_a);

// Bus voltage in volts, 1.25 mV per bit.
float ina226_readbusvoltage(void);

// Current in amperes: the register's value negated, times currentLSB, so a
// negative register value is a positive current.
float ina226_readcurrent(void);
