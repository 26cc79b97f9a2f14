// The table of vehicle models with their pins, and the pin writers.
#pragma once

#include <atomic>

// Model number of this vehicle (101, 102, 103, 104, 202, 203 or 401); 0 while unknown.
// Written once during start-up, read-only afterwards; atomic because the stop-signal
// thread may already read it while start-up sets it.
extern std::atomic<int> g_device_type;

inline constexpr int k_device_name_len = 20;
inline constexpr int k_device_pin_slots = 20;  // a pin list holds at most 19 pins and its -1

using device_op_t = void (*)(void);

// One vehicle model. Pin lists are WiringPi numbers ended by -1; the hardware PWM
// pins 21 and 2 are not listed, every model's pwm_init sets them up.
struct device_config {
    int id;                             // lookup key; -1 ends the table
    char name[k_device_name_len];       // for the start-up log line
    int gpiowpi[k_device_pin_slots];    // digital outputs
    int gpiopwm[k_device_pin_slots];    // soft-PWM outputs; -1 first means none
    device_op_t pwm_init;               // hardware PWM set-up
    device_op_t middle;                 // motors or servos to neutral
    int device_type;                    // stored in g_device_type
};

inline constexpr int k_device_config_rows = 8;
extern const device_config device_configs[k_device_config_rows];

// The current model's digital and soft-PWM pins, copied from its row by device_init.
inline constexpr int k_gpiowpi_slots = 40;
inline constexpr int k_gpiopwm_slots = 30;
extern int g_gpiowpi[k_gpiowpi_slots];
extern int g_gpiocount;
extern int g_gpioPwm[k_gpiopwm_slots];
extern int g_gpio_softpwmcount;

// Sets up the model's pins and outputs and records the model in g_device_type.
// An unknown model is logged and changes nothing.
void device_init(int id);

// True when the -1-terminated list holds at least one pin (it does not count them).
bool get_array_length(const int *list);

// Copies the list into g_gpiowpi and makes each pin an output at low level.
void init_gpiowpi(const int *list);
// Copies the list into g_gpioPwm and creates each soft-PWM output at 0 of 100.
void init_gpiopwm(const int *list);

// Idle-stop resets: every listed digital pin low except the alarm outputs 16, 20
// and 22; every listed soft-PWM pin to 0.
void pin_all_default(void);
void pwm_all_default(void);

// Writers for pin commands: only pins the current model lists are touched, only
// val 0 or 1 has an effect.
void pin_value(int pin, int val);
void pwm_value(int pin, int val);
