// Infrared codec in the NEC pulse-distance format: 32-bit codes sent on the
// transmitter line and received from the receiver line by timing GPIO levels.
// Nothing in the process calls it yet; it must not run on two threads at once,
// since both directions use fixed lines.
#pragma once

#include <cstdint>

inline constexpr int k_ir_tx_pin = 25;  // transmitter: high = burst, low = pause
inline constexpr int k_ir_rx_pin = 6;   // receiver

// Frame as sent, in microseconds (mark = line high, space = line low).
inline constexpr int k_nec_leader_mark_us = 9000;
inline constexpr int k_nec_leader_space_us = 4500;
inline constexpr int k_nec_bit_mark_us = 560;
inline constexpr int k_nec_one_space_us = 1690;
inline constexpr int k_nec_zero_space_us = 560;
inline constexpr int k_nec_frame_pause_us = 500000;  // after the 32 bits; no closing mark

inline constexpr int k_nec_code_bits = 32;
inline constexpr int k_nec_hex_digits = 16;  // two codes of 8 digits
inline constexpr int k_nec_max_frames = 4;

// Transmitter line to output, receiver line to input; always 0. Runs before
// the first send or receive.
int64_t infrared_Init(void);

// One frame: leader, the 32 bits most significant first, then the half-second pause.
void sendNEC(uint32_t code);

// Left-pads the text with "0" to 16 hexadecimal digits and reads the two
// halves, high half first, into values[0] and values[1]; count becomes 2.
// A text longer than 16 characters or holding a non-hex character writes no
// value and sets count to 0.
void pad_and_convert(const char *text, uint32_t *values, int *count);

// Sends the text's two codes, high half first. 0; -1 with a warning, and
// nothing sent, for a text that pad_and_convert refuses.
int sendHexString(const char *text);

// Receives the given number of frames (1 to 4) and prints "Received HEX: "
// and each code as "%08X", then a line break, on standard output. Waits for
// ever for a frame that does not come (there is no timeout on purpose: the
// codec has no clock of its own). 0; -1 with a warning, and nothing read, for
// a count outside 1 to 4.
int receiveNEC_Multi(int frames);
