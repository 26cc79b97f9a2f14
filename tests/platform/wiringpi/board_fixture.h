// Shared fixture of the simulated board's tests: every test starts on a
// board fresh from power-on, with no trace and no set-up failure asked for.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_board.h"
#include "support/temp_dir.h"

namespace sim {

inline void PrintTo(const PinState& s, std::ostream* os)
{
    *os << "{mode " << s.mode << ", level " << s.level << ", read " << s.read_level << ", soft_pwm "
        << s.soft_pwm << " " << s.soft_pwm_range << "/" << s.soft_pwm_value << ", pwm clock " << s.pwm_clock
        << " range " << s.pwm_range << " value " << s.pwm_value << "}";
}

}  // namespace sim

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("CAR_SIM_TRACE");
        unsetenv("CAR_SIM_SETUP_FAIL");
        sim::reset();
    }

    void TearDown() override
    {
        unsetenv("CAR_SIM_TRACE");
        unsetenv("CAR_SIM_SETUP_FAIL");
        sim::reset();  // closes the trace file before its folder goes
        dir_.reset();
    }

    // A path in this test's own temporary folder.
    std::string temp_path(const std::string& name)
    {
        if (!dir_) {
            dir_.emplace("car-sim-board");
        }
        return dir_->file(name);
    }

    // Names a trace file in CAR_SIM_TRACE and has the board open it.
    std::string start_trace(const std::string& name = "trace.txt")
    {
        std::string path = temp_path(name);
        setenv("CAR_SIM_TRACE", path.c_str(), 1);
        sim::reset();
        return path;
    }

    static std::vector<std::string> read_lines(const std::string& path)
    {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::optional<testsupport::TempDir> dir_;  // made on first use
};
