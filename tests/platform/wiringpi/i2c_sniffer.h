// A passive listener on the simulated board's I2C lines: decodes what goes
// over the wires, whoever drives them, into one text per transaction:
//   "S 80+ 02+ S 81+ 25+ 80- P"
// S = start (also repeated), P = stop, a byte in hex followed by its ninth
// bit: + acknowledged (SDA low), - not acknowledged. Bits are taken on the
// rising edge of SCL, as a chip takes them. A transaction ends at its stop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim_board.h"

class I2cSniffer : public sim::LineDevice {
public:
    void on_lines(int sda, int scl, std::int64_t) override
    {
        if (scl && prev_scl_ && sda != prev_sda_) {
            if (sda == 0) {
                current_ += current_.empty() ? "S" : " S";
                bits_ = 0;
                shift_ = 0;
            } else if (!current_.empty()) {
                transactions_.push_back(current_ + " P");
                current_.clear();
            }
        } else if (scl && !prev_scl_ && !current_.empty()) {
            if (bits_ < 8) {
                shift_ = (shift_ << 1) | (sda ? 1u : 0u);
                ++bits_;
            } else {
                char text[8];
                std::snprintf(text, sizeof text, " %02X%c", shift_ & 0xFFu, sda ? '-' : '+');
                current_ += text;
                bytes_.push_back(static_cast<std::uint8_t>(shift_));
                bits_ = 0;
                shift_ = 0;
            }
        }
        prev_sda_ = sda;
        prev_scl_ = scl;
    }
    bool pulls_sda_low() const override { return false; }

    // Completed transactions, oldest first.
    const std::vector<std::string>& transactions() const { return transactions_; }
    // Every byte seen, whichever side sent it.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::string> transactions_;
    std::vector<std::uint8_t> bytes_;
    std::string current_;
    int prev_sda_ = 1;
    int prev_scl_ = 1;
    int bits_ = 0;
    unsigned shift_ = 0;
};
