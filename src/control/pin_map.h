// WiringPi numbers of the outputs that keep one role on every model that has them.
// Which digital and soft-PWM pins a model owns is its row of the model table;
// the two I2C lines (0 and 1) belong to the bus unit.
#pragma once

// The two hardware PWM outputs. They are in no model's pin lists: every model's
// PWM set-up configures them and its drive writes them.
inline constexpr int k_pwm_pin_a = 21;
inline constexpr int k_pwm_pin_b = 2;

// The low-voltage alarm, listed as digital outputs by every model.
inline constexpr int k_alarm_warn_pin = 16;    // high below the warning threshold
inline constexpr int k_alarm_err_pin = 20;     // high below the critical threshold
inline constexpr int k_alarm_buzzer_pin = 22;  // with the critical one, when the buzzer is enabled

constexpr bool is_alarm_pin(int pin)
{
    return pin == k_alarm_warn_pin || pin == k_alarm_err_pin || pin == k_alarm_buzzer_pin;
}

// The firing output of the tanks, a soft-PWM pin.
inline constexpr int k_tank_fire_pin = 27;

// Car 0102's drive direction, a digital pin: high forward, low backward.
inline constexpr int k_car0102_direction_pin = 26;
