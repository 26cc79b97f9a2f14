// Simulated board: the board's state, its call log and the test interface.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim_internal.h"

namespace sim {

namespace detail {

namespace {

// Once a test has used the test interface: enough for several seconds of the
// controller's bus traffic. Before that (the controller on its own, which
// nobody reads the log of) only the newest few calls are kept, so that a
// process running for hours stays small.
constexpr std::size_t k_test_log_capacity = 262144;
constexpr std::size_t k_process_log_capacity = 4096;

bool is_digital_read(const char* name) { return std::strcmp(name, "digitalRead") == 0; }

}  // namespace

// Each step is stored with its end time, in ascending order, so the first step ending after t_us
// is the current one. With steps (1000, 1) and (3000, 0), time 999 gives 1, 1000 gives 0, and from
// 3000 on the resting level applies.
int ExternalInput::at(std::int64_t t_us) const
{
    auto step = std::upper_bound(steps.begin(), steps.end(), t_us,
                                 [](std::int64_t t, const std::pair<std::int64_t, int>& s) { return t < s.first; });
    return step == steps.end() ? level : step->second;
}

Board::Board() : log_capacity(k_process_log_capacity)
{
    trace.open_from_env();
    bus.attach_chips();
}

// Takes no lock, so the caller must hold the board's. Arguments after the third are dropped.
void Board::note(const char* name, std::initializer_list<long long> args, int result, bool traced)
{
    Call call;
    call.t_us = now_us();
    call.name = name;
    call.result = result;
    for (long long arg : args) {
        if (call.argc == 3) {
            break;
        }
        call.args[call.argc++] = arg;
    }
    if (traced) {
        trace.line(call.name, call.argc, call.args);
    }

    // A folded read keeps the time of the first one. Any other call in between, or a changed
    // level, starts a new entry. The trace line is already written by now, so folding thins only
    // the log.
    if (is_digital_read(name) && !log.empty()) {
        Call& last = log.back();
        if (is_digital_read(last.name) && last.args[0] == call.args[0] && last.result == result) {
            ++last.repeat;
            return;
        }
    }
    while (log.size() >= log_capacity) {
        log.pop_front();
    }
    log.push_back(call);
}

// The larger capacity stays for the life of the process; power_on does not lower it again.
Board& Board::for_tests()
{
    log_capacity = k_test_log_capacity;
    return *this;
}

// Either bus line settles both, since the bus is given the two pins together.
void Board::pin_changed(int number)
{
    if (is_bus_line(number)) {
        bus.settle(pins[k_sda_pin], pins[k_scl_pin], now_us());
    }
}

int Board::read_level(int number)
{
    if (!is_valid_pin(number)) {
        return 0;
    }
    if (number == k_sda_pin) {
        return bus.sda(pins[k_sda_pin]);
    }
    if (number == k_scl_pin) {
        return bus.scl(pins[k_scl_pin]);
    }
    const Pin& p = pins[number];
    // An output reads back its own latch, as on the real pins.
    return p.state.mode == 0 ? p.input.at(now_us()) : p.state.level;
}

void Board::power_on()
{
    pins = {};
    bus.power_on();
    log.clear();
    trace.open_from_env();
}

Board& board()
{
    // Never deleted, so a thread or static destructor still running at exit finds a live board.
    static Board* const s_board = new Board;
    return *s_board;
}

// The lock is released on return, so the caller must take it again for its own work.
Board& board_for_tests()
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    return b.for_tests();
}

}  // namespace detail

using detail::board;
using detail::Board;

std::int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The result and the repeat count are left out, so a folded entry prints like a single read.
std::string to_string(const Call& call)
{
    std::string text = call.name;
    for (int i = 0; i < call.argc; ++i) {
        text += ' ';
        text += std::to_string(call.args[i]);
    }
    return text;
}

void reset()
{
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    b.power_on();
}

PinState pin_state(int pin)
{
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    const detail::Pin* p = b.pin(pin);
    if (p == nullptr) {
        return PinState{};
    }
    PinState state = p->state;
    state.read_level = b.read_level(pin);
    return state;
}

// Copying and clearing under one lock means no call from another thread is lost between them.
std::vector<Call> take_calls()
{
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    std::vector<Call> out(b.log.begin(), b.log.end());
    b.log.clear();
    return out;
}

std::vector<Call> calls()
{
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    return std::vector<Call>(b.log.begin(), b.log.end());
}

void set_input(int pin, int level)
{
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    detail::Pin* p = b.pin(pin);
    if (p == nullptr || detail::is_bus_line(pin)) {
        return;
    }
    // Leftover steps would override the level until their end times had passed.
    p->input.steps.clear();
    p->input.level = level != 0 ? 1 : 0;
}

void drive_input(int pin, const std::vector<InputStep>& waveform)
{
    if (waveform.empty()) {
        return;
    }
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    detail::Pin* p = b.pin(pin);
    if (p == nullptr || detail::is_bus_line(pin)) {
        return;
    }
    std::int64_t end_us = now_us();
    p->input.steps.clear();
    for (const InputStep& step : waveform) {
        // Durations add up to absolute end times: (1000, 1), (2000, 0) started at T become T+1000
        // and T+3000. A negative duration counts as zero, which keeps the times sorted for the
        // search in at(); a zero-length step before the last is never read.
        end_us += std::max<std::int64_t>(step.duration_us, 0);
        p->input.steps.emplace_back(end_us, step.level != 0 ? 1 : 0);
    }
    p->input.level = p->input.steps.back().second;
}

void attach_line_device(LineDevice& device)
{
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    b.bus.attach(&device, now_us());
    b.pin_changed(k_sda_pin);
}

void detach_line_device(LineDevice& device)
{
    Board& b = detail::board_for_tests();
    std::lock_guard lock(b.mu);
    b.bus.detach(&device);
    // The device may have been holding SDA low, so the lines are settled again without it.
    b.pin_changed(k_sda_pin);
}

}  // namespace sim
