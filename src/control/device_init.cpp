#include "control/device_init.h"

#include <softPwm.h>
#include <wiringPi.h>

#include "control/car0101_control.h"
#include "control/car0102_control.h"
#include "control/car0103_control.h"
#include "control/car0104_control.h"
#include "control/gpio_init.h"
#include "control/model_traits.h"
#include "control/ptz0401_control.h"
#include "control/tank0202_control.h"
#include "control/tank0203_control.h"
#include "modules/logger/mylog.h"
#include "network/http_request.h"

std::atomic<int> g_device_type{0};

int g_gpiowpi[k_gpiowpi_slots];
int g_gpiocount = 0;
int g_gpioPwm[k_gpiopwm_slots];
int g_gpio_softpwmcount = 0;

// Every model lists the alarm outputs 16, 20 and 22; on the tanks soft-PWM pin 27 is
// the firing output. The slots behind each -1 hold 0.
const device_config device_configs[k_device_config_rows] = {
    {101, "car0101", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
     physics_pwm_init, car0101_middle_pwm, 101},
    {102, "car0102", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
     physics_pwm_init, car0102_speed_stop, 102},
    {103, "car0103", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
     physics_pwm_init, car0103_middle, 103},
    {104, "car0104", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
     physics_pwm_init, car0104_stop, 104},
    {202, "tank0202", {6, 16, 20, 22, 23, -1}, {5, 7, 24, 26, 27, -1},
     physics_pwm_init, tank0202_middle, 202},
    {203, "tank0203", {6, 16, 20, 22, 23, -1}, {5, 7, 24, 26, 27, -1},
     physics_pwm_init, tank0203_middle, 203},
    {401, "ptz0401", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1}, {27, -1},
     pwm_PTZ_hz, PTZ_pwm_init, 401},
    {-1, "", {-1}, {-1}, nullptr, nullptr, 0},
};

namespace {

constexpr int k_soft_pwm_range = 100;

// The tanks write their soft-PWM outputs at fixed duties; the other models use the
// duty setting for every pin.
constexpr int k_tank_shot_duty = 50;
constexpr int k_tank_soft_pwm_duty = 35;

// Copies the pins of a -1-terminated list into table (at most slots of them) and
// returns how many there are.
int copy_pin_list(const int *list, int *table, int slots)
{
    int count = 0;
    while (count < slots && list[count] != -1) {
        table[count] = list[count];
        ++count;
    }
    return count;
}

bool is_listed(const int *table, int count, int pin)
{
    for (int i = 0; i < count; ++i) {
        if (table[i] == pin) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool get_array_length(const int *list)
{
    return list[0] != -1;
}

void init_gpiowpi(const int *list)
{
    g_gpiocount = copy_pin_list(list, g_gpiowpi, k_gpiowpi_slots);
    for (int i = 0; i < g_gpiocount; ++i) {
        pinMode(g_gpiowpi[i], OUTPUT);
        digitalWrite(g_gpiowpi[i], LOW);
    }
}

void init_gpiopwm(const int *list)
{
    g_gpio_softpwmcount = copy_pin_list(list, g_gpioPwm, k_gpiopwm_slots);
    for (int i = 0; i < g_gpio_softpwmcount; ++i) {
        (void)softPwmCreate(g_gpioPwm[i], 0, k_soft_pwm_range);
    }
}

void device_init(int id)
{
    const device_config *row = device_configs;
    while (row->id != -1 && row->id != id) {
        ++row;
    }
    if (row->id == -1) {
        my_zlog_error("Error: Device ID %d not found!", id);
        return;
    }
    if (get_array_length(row->gpiowpi)) {
        init_gpiowpi(row->gpiowpi);
    }
    if (get_array_length(row->gpiopwm)) {
        init_gpiopwm(row->gpiopwm);
    }
    row->pwm_init();
    row->middle();
    g_device_type = row->device_type;
    my_zlog_debug("%s initialized successfully!", row->name);
}

void pin_all_default(void)
{
    // The alarm outputs keep their state, so an idle vehicle keeps warning.
    for (int i = 0; i < g_gpiocount; ++i) {
        if (!is_alarm_pin(g_gpiowpi[i])) {
            digitalWrite(g_gpiowpi[i], LOW);
        }
    }
}

void pwm_all_default(void)
{
    for (int i = 0; i < g_gpio_softpwmcount; ++i) {
        softPwmWrite(g_gpioPwm[i], 0);
    }
}

void pin_value(int pin, int val)
{
    if (!is_listed(g_gpiowpi, g_gpiocount, pin)) {
        return;
    }
    if (val == 1 || val == 0) {
        digitalWrite(pin, val);
        my_zlog_debug("pin:%d,%d", pin, val);
    }
}

void pwm_value(int pin, int val)
{
    if (!is_listed(g_gpioPwm, g_gpio_softpwmcount, pin)) {
        return;
    }
    // Read on every call, so a changed setting applies from the next write on.
    // Truncation matters: 0.29 gives 28, since 0.29 * 100 is just below 29.
    const int duty = static_cast<int>(g_shot_speed_value * 100);
    if (val == 1) {
        if (model_traits_of(g_device_type).tank) {
            softPwmWrite(pin, pin == k_tank_fire_pin ? k_tank_shot_duty : k_tank_soft_pwm_duty);
        } else {
            softPwmWrite(pin, duty);
            if (pin == k_tank_fire_pin) {
                my_zlog_debug("pin:%d,%d", pin, duty);
            }
        }
    } else if (val == 0) {
        softPwmWrite(pin, 0);
        my_zlog_debug("pin:%d,0", pin);
    }
}
