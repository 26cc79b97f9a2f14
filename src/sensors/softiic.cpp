/*
 * Drives an I2C bus as master by switching two GPIO lines in software, with a fixed delay between
 * level changes. Register transfers are built from start, byte and stop steps; a start and each
 * byte leave SCL low, so that SDA can then change without being taken for a start or stop. SDA
 * turns to input whenever the chip has to answer. softiic_init must run first, as it makes SCL an
 * output and leaves both lines high.
 */
#include "sensors/softiic.h"

#include <wiringPi.h>

int softiic_init(void)
{
    pinMode(sda_pin, OUTPUT);
    pinMode(scl_pin, OUTPUT);
    digitalWrite(sda_pin, HIGH);
    digitalWrite(scl_pin, HIGH);
    return 0;
}

void i2c_delay(void)
{
    delayMicroseconds(k_i2c_half_period_us);
}

void i2c_start(void)
{
    pinMode(sda_pin, OUTPUT);
    // On a repeated start SCL is still low here, so SDA has to rise first; the other order would
    // signal a stop.
    digitalWrite(sda_pin, HIGH);
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    digitalWrite(sda_pin, LOW);
    i2c_delay();
    digitalWrite(scl_pin, LOW);
    i2c_delay();
}

void i2c_stop(void)
{
    pinMode(sda_pin, OUTPUT);
    digitalWrite(sda_pin, LOW);
    digitalWrite(scl_pin, LOW);
    i2c_delay();
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    // SDA rising while SCL is high is the stop condition.
    digitalWrite(sda_pin, HIGH);
    i2c_delay();
}

namespace {

// One clock with SDA driven to level: set up, SCL high, SCL low, a half-phase each.
void clock_out_bit(int level)
{
    digitalWrite(sda_pin, level);
    i2c_delay();
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    digitalWrite(scl_pin, LOW);
    i2c_delay();
}

}  // namespace

std::uint8_t i2c_write_byte(std::uint8_t value)
{
    pinMode(sda_pin, OUTPUT);
    for (int n = 7; n >= 0; --n) {
        clock_out_bit((value >> n) & 1);
    }
    // Ninth clock: the chip holds SDA low to acknowledge.
    pinMode(sda_pin, INPUT);
    i2c_delay();
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    const int level = digitalRead(sda_pin);
    digitalWrite(scl_pin, LOW);
    // Output again, at the latch's last level: bit 0 of the byte.
    pinMode(sda_pin, OUTPUT);
    i2c_delay();
    return level == LOW ? 1 : 0;
}

std::uint8_t i2c_read_byte(std::uint8_t ack)
{
    pinMode(sda_pin, INPUT);
    unsigned result = 0;
    for (int n = 7; n >= 0; --n) {
        digitalWrite(scl_pin, HIGH);
        i2c_delay();
        result |= static_cast<unsigned>(digitalRead(sda_pin) & 1) << n;
        digitalWrite(scl_pin, LOW);
        i2c_delay();
    }
    pinMode(sda_pin, OUTPUT);
    // The level is the inverse of ack, which must be 0 or 1: 1 drives SDA low to ask for another
    // byte, 0 drives it high to end the read.
    clock_out_bit(ack ^ 1);
    pinMode(sda_pin, INPUT);
    return static_cast<std::uint8_t>(result & 0xFFu);
}

namespace {

// The address byte: the 7-bit address, then the R/W bit.
constexpr std::uint8_t k_i2c_write_bit = 0;
constexpr std::uint8_t k_i2c_read_bit = 1;

// 0x40 becomes 0x80 for a write and 0x81 for a read.
std::uint8_t address_byte(std::uint8_t address, std::uint8_t rw)
{
    return static_cast<std::uint8_t>((address << 1) | rw);
}

}  // namespace

std::uint8_t i2c_write_register(std::uint8_t address, std::uint8_t reg, std::uint16_t value)
{
    i2c_start();
    std::uint8_t acked = i2c_write_byte(address_byte(address, k_i2c_write_bit));
    // The result stays 1 only if each byte is acknowledged; the remaining bytes are sent even
    // after a refusal.
    acked &= i2c_write_byte(reg);
    acked &= i2c_write_byte(static_cast<std::uint8_t>(value >> 8));
    acked &= i2c_write_byte(static_cast<std::uint8_t>(value & 0xFF));
    i2c_stop();
    return acked;
}

std::int16_t i2c_read_register(std::uint8_t address, std::uint8_t reg)
{
    i2c_start();
    i2c_write_byte(address_byte(address, k_i2c_write_bit));
    i2c_write_byte(reg);
    // A repeated start turns the transfer to reading without giving up the bus after the register
    // pointer is written.
    i2c_start();
    i2c_write_byte(address_byte(address, k_i2c_read_bit));
    const std::uint8_t msb = i2c_read_byte(1);
    const std::uint8_t lsb = i2c_read_byte(0);
    i2c_stop();
    // The high byte comes first and the sign is kept: 0xFF then 0xFE gives -2.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((msb << 8) | lsb));
}
