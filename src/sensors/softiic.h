// The sensor bus: an I2C master made in software on two GPIO lines.
//
// Line discipline: SCL is always an output, driven high and low, never read
// back (no clock stretching). SDA is driven high and low while the master
// sends and is an input only while a chip drives it: the acknowledge after
// a written byte and the eight bits of a read byte. No pull-ups configured.
//
// Every wait is i2c_delay, a half-phase of k_i2c_half_period_us. In waits:
// a start or a stop is 3, a written byte 27, a read byte 19; a register read
// is 128 (640 us), a four-byte register write 114 (570 us), plus the GPIO
// calls. Nothing is allocated.
//
// No lock: after start-up only the heartbeat thread uses the bus, and the
// set-up runs on the main thread before the worker threads exist. A second
// user on another thread would need one lock held from i2c_start to i2c_stop.
#pragma once

#include <cstdint>

inline constexpr int sda_pin = 0;  // WiringPi pin of the data line
inline constexpr int scl_pin = 1;  // WiringPi pin of the clock line
inline constexpr unsigned k_i2c_half_period_us = 5;

// Both lines outputs at high (bus idle). Always 0.
int softiic_init(void);

// One half-phase wait.
void i2c_delay(void);

// Start condition, also the repeated start: SDA falls while SCL is high.
// Leaves SCL low and SDA an output at low.
void i2c_start(void);

// Stop condition: SDA rises while SCL is high. Leaves both lines high outputs.
void i2c_stop(void);

// SCL low on entry. Sends value most significant bit first, then releases
// SDA for the ninth clock and samples it while SCL is high. Leaves SCL low
// and SDA an output at the level of the byte's bit 0.
// Returns 1 when a chip acknowledged (SDA low), 0 when none did.
std::uint8_t i2c_write_byte(std::uint8_t value);

// SCL low on entry. Reads eight bits, most significant first, then answers
// in the ninth clock: ack 1 drives SDA low (more bytes wanted), ack 0 drives
// it high (last byte). Leaves SCL low and SDA an input. Returns the byte.
std::uint8_t i2c_read_byte(std::uint8_t ack);

// The two register transactions of the chips on the bus, with their 7-bit
// address and 16-bit registers sent most significant byte first.
//
// S W(address<<1) W(reg) W(MSB) W(LSB) P. The whole transaction runs even when
// a byte goes unanswered; 1 when every byte was acknowledged, 0 when not.
std::uint8_t i2c_write_register(std::uint8_t address, std::uint8_t reg, std::uint16_t value);

// S W(address<<1) W(reg) S W(address<<1|1) MSB=R(ack) LSB=R(no ack) P, as a
// signed value; a chip that does not answer reads as all ones (-1).
std::int16_t i2c_read_register(std::uint8_t address, std::uint8_t reg);
