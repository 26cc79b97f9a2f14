// The value bands shared by every drive table, and the three duty tables of the
// two-channel drives.
#pragma once

#include <array>
#include <cstdint>

// A drive value falls into one of 18 speed bands; each entry is the highest value
// of its band (the first band starts at 0). Above 200 a drive writes nothing.
inline constexpr int k_speed_band_count = 18;
inline constexpr std::array<int, k_speed_band_count> k_speed_band_top = {
    49, 55, 60, 65, 70, 75, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200};

// Index of the band holding val, or -1 when val is above the last band.
template <std::size_t N>
constexpr int value_band(const std::array<int, N> &tops, int val)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (val <= tops[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

constexpr int speed_band(std::uint8_t val) { return value_band(k_speed_band_top, val); }

// A value to write for each speed band, in band order.
using speed_table_t = std::array<int, k_speed_band_count>;

// Servo-style speed controllers: 75 is stop, the up table moves away from it
// upwards, the two down tables downwards (fast-down reaches further at the low
// bands). Fast-down is also car 0101's forward table and the tank recoil's table.
inline constexpr speed_table_t k_up_table = {
    75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94};
inline constexpr speed_table_t k_down_table = {
    75, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56};
inline constexpr speed_table_t k_fast_down_table = {
    75, 71, 70, 70, 70, 69, 68, 68, 66, 65, 64, 62, 60, 59, 58, 57, 56, 55};

// pwmWrite(pin, table value of val's band); nothing when val is above 200.
void speed_table_write(int pin, const speed_table_t &table, std::uint8_t val);
