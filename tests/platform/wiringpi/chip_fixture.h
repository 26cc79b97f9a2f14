// Fixture of the chip-model tests: a board fresh from power-on, no sensor
// file, the default sensor values, and the reference master's lines idle.
#pragma once

#include <stdlib.h>

#include "bit_master.h"
#include "board_fixture.h"

class ChipTest : public BoardTest {
protected:
    void SetUp() override
    {
        unsetenv("CAR_SIM_SENSORS");
        BoardTest::SetUp();
        bitmaster::init();
    }

    void TearDown() override
    {
        unsetenv("CAR_SIM_SENSORS");
        BoardTest::TearDown();
    }
};
