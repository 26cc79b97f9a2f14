// Simulated board: the two I2C lines, open-drain with pull-ups, and the
// devices on them.
#include <algorithm>

#include "sim_chips.h"
#include "sim_internal.h"

namespace sim::detail {

namespace {

// A device that answers every change of SDA with a change of its own pull
// would never let the lines rest; a real bus would oscillate. Give up after
// this many rounds and keep the last levels.
constexpr int k_max_settle_rounds = 16;

// The master drives a line while its pin is not an input.
bool master_drives(const Pin& pin) { return pin.state.mode != 0; }

}  // namespace

void LineBus::attach_chips()
{
    for (const ChipEntry* row = g_sim_chips; row->address != -1; ++row) {
        chips_.push_back(&row->instance());
    }
}

void LineBus::attach(LineDevice* device, std::int64_t now_us)
{
    if (std::find(devices_.begin(), devices_.end(), device) != devices_.end()) {
        return;
    }
    devices_.push_back(device);
    device->on_lines(sda_, scl_, now_us);
}

void LineBus::detach(LineDevice* device)
{
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

void LineBus::power_on()
{
    devices_.clear();
    for (LineDevice* chip : chips_) {
        chip->power_on();
    }
    sda_ = 1;
    scl_ = 1;
}

bool LineBus::any_pull() const
{
    for (const LineDevice* chip : chips_) {
        if (chip->pulls_sda_low()) {
            return true;
        }
    }
    for (const LineDevice* device : devices_) {
        if (device->pulls_sda_low()) {
            return true;
        }
    }
    return false;
}

// The chips drive SDA only while the master has it as an input: while the master
// drives the line, it carries the master's level. A master that keeps SDA as an
// output through an acknowledge clock therefore never sees the chip's answer.
int LineBus::sda(const Pin& sda_pin) const
{
    if (master_drives(sda_pin)) {
        return sda_pin.state.level == 0 ? 0 : 1;
    }
    return any_pull() ? 0 : 1;
}

int LineBus::scl(const Pin& scl_pin) const
{
    return master_drives(scl_pin) ? scl_pin.state.level : 1;
}

void LineBus::settle(const Pin& sda_pin, const Pin& scl_pin, std::int64_t now_us)
{
    for (int round = 0; round < k_max_settle_rounds; ++round) {
        const int sda_now = sda(sda_pin);
        const int scl_now = scl(scl_pin);
        if (sda_now == sda_ && scl_now == scl_) {
            return;
        }
        sda_ = sda_now;
        scl_ = scl_now;
        for (LineDevice* chip : chips_) {
            chip->on_lines(sda_, scl_, now_us);
        }
        for (LineDevice* device : devices_) {
            device->on_lines(sda_, scl_, now_us);
        }
    }
}

}  // namespace sim::detail
