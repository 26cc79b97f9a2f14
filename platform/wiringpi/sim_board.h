// Simulated board: what tests use to look at and drive the pins, and the
// seam where models of the chips on the two I2C lines attach.
//
// The board's state sits behind one lock: these functions and the WiringPi
// calls may be made from any thread, and the last write wins.
//
// Environment: CAR_SIM_TRACE is read at the board's first call (whichever
// call that is; the controller's first is wiringPiSetup) and again by
// sim::reset(). CAR_SIM_SETUP_FAIL is read by every wiringPiSetup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr int k_pin_count = 64;  // WiringPi numbers 0..63; other numbers are ignored
constexpr int k_sda_pin = 0;     // I2C data line
constexpr int k_scl_pin = 1;     // I2C clock line

// One pin as the board keeps it. Power-on values are the member defaults.
struct PinState {
    int mode = 0;             // 0 input, 1 output, 2 hardware PWM output
    int level = 0;            // output latch: the last digitalWrite, 0 or 1
    int read_level = 0;       // what digitalRead gives at the moment pin_state is taken
    bool soft_pwm = false;    // softPwmCreate has run on the pin
    int soft_pwm_range = 0;
    int soft_pwm_value = 0;   // kept within 0..soft_pwm_range
    int pwm_clock = 0;        // hardware PWM divisor; 0 until pwmSetClock
    unsigned pwm_range = 0;   // hardware PWM range; 0 until pwmSetRange
    int pwm_value = 0;        // last pwmWrite count

    bool operator==(const PinState&) const = default;
};

// One entry of the in-memory call log. Every board call is logged, pins 0
// and 1 included. Successive digitalRead calls of one pin giving the same
// level fold into one entry (a polling loop would flood the log otherwise).
struct Call {
    std::int64_t t_us = 0;     // monotonic time of the call (now_us)
    const char* name = "";     // "pinMode", "digitalRead", "delayMicroseconds", ...
    int argc = 0;
    long long args[3] = {0, 0, 0};
    int result = 0;            // of wiringPiSetup, digitalRead, softPwmCreate; else 0
    unsigned repeat = 1;       // digitalRead: how many identical reads this entry stands for
};

// "pinMode 21 2": the call as a trace line has it, without the time stamp.
std::string to_string(const Call& call);

// Monotonic clock in microseconds: the clock of the call log and of drive_input.
std::int64_t now_us();

// Every pin back to power-on, external inputs cleared, call log emptied,
// test devices detached, the board's chips back to power-on, and
// CAR_SIM_TRACE read again (the old trace file is closed).
void reset();

// The state of one pin; a default PinState for a number outside 0..63.
PinState pin_state(int pin);

// The call log, oldest first. take_calls empties it, calls leaves it. The
// log keeps the newest 262144 entries and drops older ones; until a function
// of this interface has been called (the controller running on its own) it
// keeps only the newest 4096.
std::vector<Call> take_calls();
std::vector<Call> calls();

// The level an outside source puts on an input pin from now on (0 or 1;
// any other value counts as 1). Cancels a running drive_input. An input pin
// that no source drives reads 0. Pins 0 and 1 read the I2C lines instead.
void set_input(int pin, int level);

// A waveform for an input pin: level of the first step for its duration
// from now on the monotonic clock, then the next step, and so on; after the
// last step its level stays. An empty waveform changes nothing.
struct InputStep {
    std::int64_t duration_us;
    int level;
};
void drive_input(int pin, const std::vector<InputStep>& waveform);

// What the board's chips measure: the members of the CAR_SIM_SENSORS file,
// with the file's defaults.
struct SensorValues {
    double bus_voltage = 12.0;         // volts on the INA226's bus input
    double current = 0.5;              // amperes through its 0.01 ohm shunt
    double adc[4] = {0.0, 0.0, 0.0, 0.0};  // volts on ADS1115 AIN0..AIN3 against GND
    bool ina226_present = true;        // an absent chip never acknowledges
    bool ads1115_present = true;
};

// Sets the measured values at once. A CAR_SIM_SENSORS file takes over again
// only when it changes after this call. reset() goes back to the defaults
// (and to the file, when one is named).
void set_sensors(const SensorValues& values);

// A device wired to the I2C lines: SDA (pin 0) and SCL (pin 1).
//
// The lines have the board's pull-ups. The master drives SDA only while pin 0
// is not an input (pinMode 1), SCL only while pin 1 is not; pinMode(pin, 0)
// releases the line. A driven line carries the master's level; the devices
// act on SDA only while the master has released it, and a released line is
// low while any device pulls it low, else high. A digitalRead of pin 0 or 1
// gives the line's level.
//
// The board calls a device with its lock held, on the thread whose GPIO call
// moved a line, so a device must not call back into the board (neither the
// WiringPi calls nor sim::). After telling the devices of a change the board
// asks every device whether it pulls SDA low; if that moves SDA, the devices
// are told again, until the lines are still.
struct LineDevice {
    virtual ~LineDevice() = default;
    // The levels of both lines after either changed (0 or 1); now_us is the
    // time of the change on the monotonic clock.
    virtual void on_lines(int sda, int scl, std::int64_t now_us) = 0;
    // Whether the device holds SDA low now.
    virtual bool pulls_sda_low() const = 0;
    // Back to the state after power-on; reset() calls it on the board's chips.
    virtual void power_on() {}
};

// Puts a device on the lines (it is told the present levels at once) or
// takes it off. reset() takes off every device attached here; the board's
// own chips (sim_chips.h) stay.
void attach_line_device(LineDevice& device);
void detach_line_device(LineDevice& device);

// Holds a device on the lines for the holder's lifetime.
class AttachedLineDevice {
public:
    explicit AttachedLineDevice(LineDevice& device) : device_(device) { attach_line_device(device_); }
    ~AttachedLineDevice() { detach_line_device(device_); }
    AttachedLineDevice(const AttachedLineDevice&) = delete;
    AttachedLineDevice& operator=(const AttachedLineDevice&) = delete;

private:
    LineDevice& device_;
};

}  // namespace sim
