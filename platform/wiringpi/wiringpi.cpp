// Simulated board: the WiringPi pin, PWM and set-up calls.
#include "wiringPi.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sim_internal.h"

using sim::detail::Board;
using sim::detail::board;
using sim::detail::is_bus_line;

// Returns -1 only when CAR_SIM_SETUP_FAIL is exactly "1"; unset, empty or "01" gives 0. None of
// the other calls here checks whether set-up ran or succeeded.
int wiringPiSetup(void)
{
    const char* fail = std::getenv("CAR_SIM_SETUP_FAIL");
    const int rc = (fail != nullptr && std::strcmp(fail, "1") == 0) ? -1 : 0;
    Board& b = board();
    std::lock_guard lock(b.mu);
    // Traced even when it fails: the trace shows the controller tried.
    b.note("wiringPiSetup", {}, rc, true);
    return rc;
}

// The call is noted before the pin is looked up, so a number with no pin behind it is still noted
// but changes no state. The mode is stored as given, without a range check.
void pinMode(int pin, int mode)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    b.note("pinMode", {pin, mode}, 0, !is_bus_line(pin));
    if (sim::detail::Pin* p = b.pin(pin)) {
        p->state.mode = mode;
        b.pin_changed(pin);
    }
}

void digitalWrite(int pin, int value)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    b.note("digitalWrite", {pin, value}, 0, !is_bus_line(pin));
    if (sim::detail::Pin* p = b.pin(pin)) {
        // Any non-zero value counts as HIGH: 5 and -1 are both stored as 1.
        p->state.level = value != LOW ? HIGH : LOW;
        b.pin_changed(pin);
    }
}

int digitalRead(int pin)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    // A device may have let go of SDA since the last change; tell the others first.
    b.pin_changed(pin);
    // Read under the same lock as the update above, so no other call here can change the pin in
    // between.
    const int level = b.read_level(pin);
    b.note("digitalRead", {pin}, level, false);
    return level;
}

// The value is not clamped to pwm_range, so pwmWrite and pwmSetRange may come in either order.
// Mode and level stay as they were, hence no pin_changed.
void pwmWrite(int pin, int value)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    b.note("pwmWrite", {pin, value}, 0, !is_bus_line(pin));
    if (sim::detail::Pin* p = b.pin(pin)) {
        p->state.pwm_value = value;
    }
}

void pwmSetClock(int pin, int divisor)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    b.note("pwmSetClock", {pin, divisor}, 0, !is_bus_line(pin));
    if (sim::detail::Pin* p = b.pin(pin)) {
        p->state.pwm_clock = divisor;
    }
}

void pwmSetRange(int pin, unsigned int range)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    // Widened to a signed 64-bit value, so a range such as 4294967295 does not turn negative.
    b.note("pwmSetRange", {pin, static_cast<long long>(range)}, 0, !is_bus_line(pin));
    if (sim::detail::Pin* p = b.pin(pin)) {
        p->state.pwm_range = range;
    }
}
