// Simulated board: state shared by the board's own files. Not for tests or
// the controller; they use sim_board.h and the WiringPi headers.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "sim_board.h"

namespace sim::detail {

inline bool is_bus_line(int pin) { return pin == k_sda_pin || pin == k_scl_pin; }
inline bool is_valid_pin(int pin) { return pin >= 0 && pin < k_pin_count; }

// What an outside source puts on an input pin: a steady level, or a
// schedule of levels on the monotonic clock that ends in a steady level.
struct ExternalInput {
    int level = 0;                                    // after the schedule
    std::vector<std::pair<std::int64_t, int>> steps;  // (end_us, level), ends ascending

    int at(std::int64_t t_us) const;
};

struct Pin {
    PinState state;  // read_level unused here; filled when a copy is handed out
    ExternalInput input;
};

// The trace file of CAR_SIM_TRACE: one write(2) per line, O_APPEND.
class Trace {
public:
    void open_from_env();  // closes a file already open
    void close();
    // "<wall seconds>.<micro> name arg arg": formatted and written at once.
    void line(const char* name, int argc, const long long* args) const;

private:
    int fd_ = -1;
};

// The two I2C lines and the devices on them (open-drain, pulled up).
class LineBus {
public:
    void attach_chips();                // the rows of g_sim_chips
    void attach(LineDevice* device, std::int64_t now_us);  // tells it the levels
    void detach(LineDevice* device);
    void power_on();                    // chips to power-on, test devices off, lines idle

    // Wired levels now, from the master's pins and the devices' pulls.
    int sda(const Pin& sda_pin) const;
    int scl(const Pin& scl_pin) const;
    // Tells the devices of every change since the last call, until still.
    void settle(const Pin& sda_pin, const Pin& scl_pin, std::int64_t now_us);

private:
    bool any_pull() const;

    std::vector<LineDevice*> chips_;
    std::vector<LineDevice*> devices_;
    int sda_ = 1;  // levels the devices were last told
    int scl_ = 1;
};

// The board's lock. The controller's idle-stop ticker writes the outputs at a
// real-time priority while the MQTT thread, at a normal one, writes them too:
// with priority inheritance a holder that the load keeps off the processor
// runs at the ticker's priority until it lets go, so the stop never waits for
// the scheduler to come round to it. Where the system has no such mutexes it
// is a plain one.
class board_mutex {
public:
    board_mutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 ||
            pthread_mutex_init(&mutex_, &attr) != 0) {
            pthread_mutex_init(&mutex_, nullptr);
        }
        pthread_mutexattr_destroy(&attr);
    }
    board_mutex(const board_mutex&) = delete;
    board_mutex& operator=(const board_mutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// The whole board. Every member is used with mu held.
struct Board {
    Board();  // reads the environment: the board's first call

    Pin* pin(int number) { return is_valid_pin(number) ? &pins[number] : nullptr; }
    // Appends to the call log, and to the trace when traced is set.
    void note(const char* name, std::initializer_list<long long> args, int result, bool traced);
    // After a pin's mode or level changed: moves the I2C lines if it is one.
    void pin_changed(int number);
    // The level a digitalRead of the pin gives now.
    int read_level(int number);
    void power_on();
    // The test interface is in use: the call log keeps its full length from now on.
    Board& for_tests();

    board_mutex mu;
    std::array<Pin, k_pin_count> pins;
    std::deque<Call> log;
    std::size_t log_capacity;  // entries kept; set by the constructor
    Trace trace;
    LineBus bus;
};

// The one board; created at the first call and never destroyed, so worker
// threads still running while the process exits find it intact.
Board& board();
// The board, for a function of the test interface (takes mu for a moment).
Board& board_for_tests();

}  // namespace sim::detail
