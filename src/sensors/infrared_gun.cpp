/*
 * Sends and receives 32-bit codes by holding or sampling GPIO lines for measured times. For
 * sending, a text is checked, padded to 16 digits and cut into two codes, and each goes out bit by
 * bit. Receiving waits for the line to be high, samples it after a delay and builds the code in
 * the same bit order. The pins must be configured first, and both directions block the calling
 * thread until they finish.
 */
#include "sensors/infrared_gun.h"

#include <wiringPi.h>

#include <cstdio>
#include <cstring>

#include "core/delay.h"
#include "modules/logger/mylog.h"

namespace {

constexpr int k_code_digits = k_nec_hex_digits / 2;

// Receiver sampling, microseconds after the edges it waits for.
constexpr int k_rx_leader_skip_us = 8500;  // after the leader's rising edge
constexpr int k_rx_sample_us = 500;        // a bit's level is read this long after its rising edge
constexpr int k_rx_one_rest_us = 1500;     // rest of a 1 bit after the sample
constexpr int k_rx_zero_rest_us = 500;     // rest of a 0 bit after the sample

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length limit also keeps the fill count in pad_and_convert from wrapping below zero. An empty
// text passes and yields two zero codes.
bool valid_hex_text(const char *text)
{
    if (text == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(k_nec_hex_digits)) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_hex_digit(text[i])) {
            return false;
        }
    }
    return true;
}

// Expects digits already checked by valid_hex_text; the comparisons rely on the ASCII order of
// digits, capitals and small letters. Each step moves the value up four bits, so "1A" gives 1 * 16
// + 10 = 26, and eight digits fill the 32 bits exactly.
uint32_t hex_value(const char *digits, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = digits[i];
        const uint32_t digit = c <= '9' ? static_cast<uint32_t>(c - '0')
                               : c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                          : static_cast<uint32_t>(c - 'a' + 10);
        value = (value << 4) | digit;
    }
    return value;
}

void mark(int us)
{
    digitalWrite(k_ir_tx_pin, HIGH);
    delay_us(us);
}

void space(int us)
{
    digitalWrite(k_ir_tx_pin, LOW);
    delay_us(us);
}

// Polls the receiver line without pause and without a limit: the codec has no
// timeout, a frame that never comes is waited for for ever.
void wait_rx_high()
{
    while (digitalRead(k_ir_rx_pin) != HIGH) {
    }
}

uint32_t receive_frame()
{
    uint32_t value = 0;
    wait_rx_high();
    delay_us(k_rx_leader_skip_us);
    for (int n = k_nec_code_bits - 1; n >= 0; --n) {
        wait_rx_high();
        delay_us(k_rx_sample_us);
        // A line still high at the sample counts as a 1; the first bit received lands in bit 31.
        if (digitalRead(k_ir_rx_pin) == HIGH) {
            delay_us(k_rx_one_rest_us);
            value |= 1u << n;
        } else {
            delay_us(k_rx_zero_rest_us);
        }
    }
    return value;
}

}  // namespace

int64_t infrared_Init(void)
{
    pinMode(k_ir_tx_pin, OUTPUT);
    pinMode(k_ir_rx_pin, INPUT);
    return 0;
}

void sendNEC(uint32_t code)
{
    mark(k_nec_leader_mark_us);
    space(k_nec_leader_space_us);
    for (int n = k_nec_code_bits - 1; n >= 0; --n) {
        mark(k_nec_bit_mark_us);
        // The length of the low phase carries the bit: with its mark, a 1 takes 2250 us and a 0
        // takes 1120 us.
        space(((code >> n) & 1u) != 0 ? k_nec_one_space_us : k_nec_zero_space_us);
    }
    delay_us(k_nec_frame_pause_us);
}

void pad_and_convert(const char *text, uint32_t *values, int *count)
{
    *count = 0;
    if (!valid_hex_text(text)) {
        return;
    }
    char padded[k_nec_hex_digits + 1];
    const std::size_t length = std::strlen(text);
    const std::size_t fill = static_cast<std::size_t>(k_nec_hex_digits) - length;
    std::memset(padded, '0', fill);
    // The extra byte is the terminator. "1A" becomes fourteen zeros and 1A, so the two values are
    // 0 and 0x1A.
    std::memcpy(padded + fill, text, length + 1);
    for (int offset = 0; offset < k_nec_hex_digits; offset += k_code_digits) {
        values[*count] = hex_value(padded + offset, k_code_digits);
        ++*count;
    }
}

int sendHexString(const char *text)
{
    uint32_t values[2];
    int count = 0;
    pad_and_convert(text, values, &count);
    if (count == 0) {
        my_zlog_warn("红外发送文本无效，需为不超过16位的十六进制数");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        sendNEC(values[i]);
    }
    return 0;
}

int receiveNEC_Multi(int frames)
{
    if (frames < 1 || frames > k_nec_max_frames) {
        my_zlog_warn("红外接收帧数超出范围: %d", frames);
        return -1;
    }
    // The range check above keeps the index inside this array. Printing waits until the last frame
    // is in, so no output delays the sampling between frames.
    uint32_t values[k_nec_max_frames];
    for (int i = 0; i < frames; ++i) {
        values[i] = receive_frame();
    }
    std::printf("Received HEX: ");
    for (int i = 0; i < frames; ++i) {
        std::printf("%08X", static_cast<unsigned>(values[i]));
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}
