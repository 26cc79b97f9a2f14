// Simulated board: software PWM outputs. No thread toggles the pin; the
// board keeps the range and the duty value.
#include "softPwm.h"

#include <algorithm>
#include <mutex>

#include "sim_internal.h"

using sim::detail::Board;
using sim::detail::board;
using sim::detail::is_bus_line;

namespace {

int duty_within(int value, int range) { return std::max(0, std::min(value, range)); }

}  // namespace

// A software PWM output drives its pin: the pin becomes an output, starting
// low. Returns 0, or -1 for a pin outside 0..63.
int softPwmCreate(int pin, int initial_value, int pwm_range)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    sim::detail::Pin* p = b.pin(pin);
    const int rc = p != nullptr ? 0 : -1;
    b.note("softPwmCreate", {pin, initial_value, pwm_range}, rc, !is_bus_line(pin));
    if (p != nullptr) {
        p->state.soft_pwm = true;
        p->state.soft_pwm_range = pwm_range;
        p->state.soft_pwm_value = duty_within(initial_value, pwm_range);
        p->state.mode = 1;
        p->state.level = 0;
        b.pin_changed(pin);
    }
    return rc;
}

// Kept within 0..range; a pin without softPwmCreate keeps nothing.
void softPwmWrite(int pin, int value)
{
    Board& b = board();
    std::lock_guard lock(b.mu);
    b.note("softPwmWrite", {pin, value}, 0, !is_bus_line(pin));
    sim::detail::Pin* p = b.pin(pin);
    if (p != nullptr && p->state.soft_pwm) {
        p->state.soft_pwm_value = duty_within(value, p->state.soft_pwm_range);
    }
}
