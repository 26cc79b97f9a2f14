// A reference I2C master for the chip tests, written out bit by bit on the
// simulated board's pins. It drives both lines open-drain (low = output at
// latch 0, high = released to the pull-up), unlike the controller's
// push-pull SDA, and never waits: the chip models follow edges, not time.
//
// run() takes a script of tokens and answers in the sniffer's notation, so
// a test can send exactly what a faulty driver would:
//   "S"   start (repeated start too)      "P"   stop
//   "80"  write this byte (hex)           answered "80+" (ACK) or "80-" (NACK)
//   "R+"  read a byte and acknowledge     answered "25+"
//   "R-"  read a byte, not acknowledged   answered "80-"
#pragma once

#include <wiringPi.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "sim_board.h"

namespace bitmaster {

inline void line(int pin, int level)
{
    pinMode(pin, level ? INPUT : OUTPUT);
}

// Latches at 0, lines released: the bus idles high.
inline void init()
{
    pinMode(sim::k_sda_pin, INPUT);
    pinMode(sim::k_scl_pin, INPUT);
    digitalWrite(sim::k_sda_pin, LOW);
    digitalWrite(sim::k_scl_pin, LOW);
}

inline void start()
{
    line(sim::k_sda_pin, 1);
    line(sim::k_scl_pin, 1);
    line(sim::k_sda_pin, 0);
    line(sim::k_scl_pin, 0);
}

inline void stop()
{
    line(sim::k_sda_pin, 0);
    line(sim::k_scl_pin, 1);
    line(sim::k_sda_pin, 1);
}

// SCL low on entry and exit; returns the level SDA had while SCL was high.
inline int clock_bit(int level)
{
    line(sim::k_sda_pin, level);
    line(sim::k_scl_pin, 1);
    const int seen = digitalRead(sim::k_sda_pin);
    line(sim::k_scl_pin, 0);
    return seen;
}

// True when acknowledged.
inline bool write(std::uint8_t value)
{
    for (int n = 7; n >= 0; --n) {
        clock_bit((value >> n) & 1);
    }
    return clock_bit(1) == 0;
}

inline std::uint8_t read(bool ack)
{
    unsigned value = 0;
    for (int n = 7; n >= 0; --n) {
        value = (value << 1) | static_cast<unsigned>(clock_bit(1));
    }
    clock_bit(ack ? 0 : 1);
    line(sim::k_sda_pin, 1);
    return static_cast<std::uint8_t>(value);
}

inline std::string hex(unsigned byte, bool ack)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X%c", byte & 0xFFu, ack ? '+' : '-');
    return text;
}

inline std::string run(const std::string& script)
{
    std::istringstream tokens(script);
    std::string out;
    for (std::string token; tokens >> token;) {
        std::string answer = token;
        if (token == "S") {
            start();
        } else if (token == "P") {
            stop();
        } else if (token == "R+" || token == "R-") {
            const bool ack = token == "R+";
            answer = hex(read(ack), ack);
        } else {
            const auto value = static_cast<std::uint8_t>(std::stoul(token, nullptr, 16));
            answer = hex(value, write(value));
        }
        out += out.empty() ? answer : " " + answer;
    }
    return out;
}

// Register access the way the data sheets draw it.
inline bool write_register(int address, std::uint8_t reg, std::uint16_t value)
{
    start();
    bool acked = write(static_cast<std::uint8_t>(address << 1));
    acked = write(reg) && acked;
    acked = write(static_cast<std::uint8_t>(value >> 8)) && acked;
    acked = write(static_cast<std::uint8_t>(value & 0xFF)) && acked;
    stop();
    return acked;
}

inline std::uint16_t read_register(int address, std::uint8_t reg)
{
    start();
    write(static_cast<std::uint8_t>(address << 1));
    write(reg);
    start();
    write(static_cast<std::uint8_t>((address << 1) | 1));
    const unsigned msb = read(true);
    const unsigned lsb = read(false);
    stop();
    return static_cast<std::uint16_t>((msb << 8) | lsb);
}

}  // namespace bitmaster
