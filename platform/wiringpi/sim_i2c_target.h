// Simulated board: the bus side of a chip with an 8-bit register pointer and
// 16-bit registers, as the INA226 and ADS1115 data sheets describe it.
//
// Protocol, as the chip sees the two lines:
// - START: SDA falls while SCL is high (also a repeated start); STOP: SDA
//   rises while SCL is high. Either ends what went before; a partly written
//   register is dropped.
// - A bit is taken on the rising edge of SCL. After eight bits the chip
//   pulls SDA low from the falling edge of the eighth clock to the falling
//   edge of the ninth: the acknowledge.
// - Address byte: 7-bit address, then R/W (1 = read). Another address, or a
//   chip that is not present, is not acknowledged and the chip ignores the
//   bus until the next START.
// - Write: the first byte sets the register pointer; then pairs of bytes,
//   most significant first, each pair written to the pointed register.
//   Every byte is acknowledged, also those that a read-only register refuses.
// - Read: the pointed register (as set by the last write, in this or an
//   earlier transaction) is taken when the address is acknowledged and sent
//   most significant byte first, each bit put on SDA while SCL is low. The
//   master acknowledging a byte asks for the next (MSB and LSB alternate);
//   a not-acknowledge ends the chip's part until the next START.
// The chip changes SDA only while SCL is low, so it never makes a START or
// STOP of its own.
#pragma once

#include <cstdint>

#include "sim_board.h"

namespace sim::detail {

class RegisterTarget : public LineDevice {
public:
    explicit RegisterTarget(int address) : address_(address) {}

    void on_lines(int sda, int scl, std::int64_t now_us) final;
    bool pulls_sda_low() const final { return pull_; }
    void power_on() final;

protected:
    // Asked when the chip's own address is on the bus.
    virtual bool present() = 0;
    // The registers as after power-on.
    virtual void registers_power_on() = 0;
    // A register's value when a read of it begins; now_us as on_lines gives it.
    virtual std::uint16_t read_register(std::uint8_t pointer, std::int64_t now_us) = 0;
    // A complete register write (both bytes received and acknowledged).
    virtual void write_register(std::uint8_t pointer, std::uint16_t value, std::int64_t now_us) = 0;

private:
    enum class Phase {
        idle,         // not addressed: waits for a START
        address,      // taking the address byte
        address_ack,  // acknowledging it
        receive,      // taking a pointer or data byte
        receive_ack,  // acknowledging it
        send,         // putting a byte on SDA
        master_ack,   // the master's acknowledge of that byte
    };

    void start();
    void rising_edge(int sda);
    void falling_edge(std::int64_t now_us);
    void byte_received(std::uint8_t byte, std::int64_t now_us);
    void begin_byte_out();  // first bit of the current outgoing byte on SDA
    void drive_bit();

    const int address_;
    Phase phase_ = Phase::idle;
    bool pull_ = false;
    int prev_sda_ = 1;
    int prev_scl_ = 1;
    int bits_ = 0;                // bits taken (receiving) or sent (sending) of this byte
    std::uint8_t shift_ = 0;      // bits taken so far, first one highest
    bool reading_ = false;        // R/W of the address byte
    int bytes_written_ = 0;       // bytes after the address byte in this write
    std::uint8_t pointer_ = 0;    // register pointer; kept across transactions
    std::uint8_t high_byte_ = 0;  // first byte of a register write
    std::uint16_t out_word_ = 0;  // register being read
    bool out_low_byte_ = false;   // sending its least significant byte
    bool master_acked_ = false;
};

}  // namespace sim::detail
