// Simulated board: the I2C target state machine shared by the board's chips.
#include "sim_i2c_target.h"

namespace sim::detail {

void RegisterTarget::power_on()
{
    phase_ = Phase::idle;
    pull_ = false;
    // Idle lines are high; starting from these levels, the first fall of SDA is recognised as a
    // START.
    prev_sda_ = 1;
    prev_scl_ = 1;
    bits_ = 0;
    shift_ = 0;
    pointer_ = 0;
    bytes_written_ = 0;
    registers_power_on();
}

void RegisterTarget::on_lines(int sda, int scl, std::int64_t now_us)
{
    // SCL must be high both before and now; if SDA and SCL change in the same call, it counts as a
    // clock edge.
    if (scl && prev_scl_ && sda != prev_sda_) {
        if (sda == 0) {
            start();
        } else {
            phase_ = Phase::idle;  // STOP
            pull_ = false;
        }
    } else if (scl && !prev_scl_) {
        rising_edge(sda);
    } else if (!scl && prev_scl_) {
        falling_edge(now_us);
    }
    prev_sda_ = sda;
    prev_scl_ = scl;
}

void RegisterTarget::start()
{
    // pointer_ is left alone, so a pointer write followed by a repeated start reads the register
    // just chosen.
    phase_ = Phase::address;
    pull_ = false;
    bits_ = 0;
    shift_ = 0;
    bytes_written_ = 0;
}

void RegisterTarget::rising_edge(int sda)
{
    switch (phase_) {
    case Phase::address:
    case Phase::receive:
        if (bits_ < 8) {
            shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda ? 1 : 0));
            ++bits_;
        }
        return;
    case Phase::master_ack:
        master_acked_ = sda == 0;
        return;
    default:
        return;
    }
}

// SCL has just fallen: the moment to change SDA.
void RegisterTarget::falling_edge(std::int64_t now_us)
{
    switch (phase_) {
    case Phase::idle:
        return;
    case Phase::address:
        // The fall of SCL that follows START arrives here with no bits taken and must not end the
        // byte.
        if (bits_ < 8) {
            return;
        }
        // For chip 0x40 a read arrives as 0x81: shifted right it gives 0x40, and the low bit 1
        // selects reading. present() is asked only once the address matches.
        if ((shift_ >> 1) != address_ || !present()) {
            phase_ = Phase::idle;
            return;
        }
        reading_ = (shift_ & 1) != 0;
        phase_ = Phase::address_ack;
        pull_ = true;
        return;
    case Phase::receive:
        if (bits_ < 8) {
            return;
        }
        byte_received(shift_, now_us);
        phase_ = Phase::receive_ack;
        pull_ = true;
        return;
    case Phase::address_ack:
        if (reading_) {
            // Latched once per read, so both bytes belong to the same sample; a master that keeps
            // acknowledging gets this word again, not a fresh one.
            out_word_ = read_register(pointer_, now_us);
            out_low_byte_ = false;
            begin_byte_out();
            return;
        }
        [[fallthrough]];
    case Phase::receive_ack:
        pull_ = false;
        phase_ = Phase::receive;
        bits_ = 0;
        shift_ = 0;
        return;
    case Phase::send:
        ++bits_;
        if (bits_ < 8) {
            drive_bit();
        } else {
            pull_ = false;  // the ninth clock is the master's
            phase_ = Phase::master_ack;
        }
        return;
    case Phase::master_ack:
        if (master_acked_) {
            out_low_byte_ = !out_low_byte_;
            begin_byte_out();
        } else {
            phase_ = Phase::idle;
        }
        return;
    }
}

void RegisterTarget::byte_received(std::uint8_t byte, std::int64_t now_us)
{
    if (bytes_written_ == 0) {
        pointer_ = byte;
    } else if (bytes_written_ % 2 == 1) {
        // Odd counts are high bytes, even ones low: 05 0A 00 writes 0x0A00 to register 5. pointer_
        // does not advance, so a further pair goes to the same register.
        high_byte_ = byte;
    } else {
        write_register(pointer_, static_cast<std::uint16_t>((high_byte_ << 8) | byte), now_us);
    }
    ++bytes_written_;
}

void RegisterTarget::begin_byte_out()
{
    phase_ = Phase::send;
    bits_ = 0;
    drive_bit();
}

void RegisterTarget::drive_bit()
{
    const unsigned byte = out_low_byte_ ? (out_word_ & 0xFFu) : (out_word_ >> 8);
    // A 0 bit pulls the line and a 1 releases it, highest bit first: 0x41 pulls at bits_ 0 and
    // releases at bits_ 1.
    pull_ = ((byte >> (7 - bits_)) & 1u) == 0;
}

}  // namespace sim::detail
