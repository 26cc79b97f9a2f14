// What sets a model apart outside its drive operations and its pin lists: one row
// per model, read by every unit that behaves differently by model, so that no unit
// tests model numbers by hand.
#pragma once

struct model_traits {
    int id;            // model number; -1 ends the table and holds the defaults
    bool tank;         // firing output on pin 27; soft-PWM pins at fixed duties
    bool turret_angle; // streams the turret angle on every heartbeat tick
    int beat_tick_ms;  // period of the heartbeat thread
};

inline constexpr int k_beat_tick_ms = 100;

// In the order of the model table. Model 0202 streams its angle fastest.
inline constexpr model_traits k_model_traits[] = {
    {101, false, false, k_beat_tick_ms},
    {102, false, false, k_beat_tick_ms},
    {103, false, false, k_beat_tick_ms},
    {104, false, false, k_beat_tick_ms},
    {202, true, true, 45},
    {203, true, true, k_beat_tick_ms},
    {401, false, false, k_beat_tick_ms},
    {-1, false, false, k_beat_tick_ms},
};

// The row of model, or the closing row's defaults for a model without one (0
// before the model is known).
constexpr const model_traits &model_traits_of(int model)
{
    const model_traits *row = k_model_traits;
    while (row->id != -1 && row->id != model) {
        ++row;
    }
    return *row;
}
