// Small helpers for the motion-control tests: the simulated board's call log as
// trace-style lines, and a model freshly set up on a clean board.
#pragma once

#include <string>
#include <vector>

#include "control/device_init.h"
#include "sim_board.h"
#include "support/scratch.h"

namespace controltest {

using Calls = std::vector<std::string>;

// Board calls since the last take, oldest first, as "pwmWrite 21 75".
inline Calls take_calls()
{
    Calls lines;
    for (const sim::Call &call : sim::take_calls()) {
        lines.push_back(sim::to_string(call));
    }
    return lines;
}

// The pin tables and the model as at process start (device_init runs once per
// process, so a model without soft-PWM pins would keep an earlier model's).
inline void forget_model()
{
    g_gpiocount = 0;
    g_gpio_softpwmcount = 0;
    g_device_type = 0;
}

// A clean board with model set up by device_init, and an empty call log.
inline void start_model(int model)
{
    sim::reset();
    forget_model();
    device_init(model);
    sim::take_calls();
}

// Log records written after the mark was taken.
class LogMark {
public:
    explicit LogMark(const testsupport::LogSession &log) : log_(log), start_(log.lines().size()) {}
    std::vector<std::string> since() const
    {
        std::vector<std::string> all = log_.lines();
        return std::vector<std::string>(all.begin() + static_cast<long>(start_), all.end());
    }

private:
    const testsupport::LogSession &log_;
    std::size_t start_;
};

// The message parts ("[DEBUG] pin:26,1") of log records, without the time stamp;
// empty lines (left by messages that end in a line feed) are dropped.
inline std::vector<std::string> without_stamps(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        const std::size_t bracket = line.find(" [");
        if (bracket != std::string::npos) {
            out.push_back(line.substr(bracket + 1));
        }
    }
    return out;
}

}  // namespace controltest
