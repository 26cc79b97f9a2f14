// The simulated board's sensor file: any text written to the CAR_SIM_SENSORS
// file is taken (a JSON object) or leaves the values as they were, and the
// controller's drivers then read the chips over the bit-banged bus without
// fault, whatever the numbers (huge, negative, fractional).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sensors/INA226.h"
#include "sensors/ads1115.h"
#include "sensors/softiic.h"
#include "sim_sensors.h"
#include "support/fuzz_env.h"
#include "wiringPi.h"

namespace {

std::string s_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(false);
    s_path = fuzz_root() + "/sensors.json";
    setenv("CAR_SIM_SENSORS", s_path.c_str(), 1);
    wiringPiSetup();
    softiic_init();
    ina225_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // a new file each time (a new inode), so the board reads it whatever its time stamp
    const std::string temp = s_path + ".new";
    fuzz_write_file(temp, std::string_view(reinterpret_cast<const char *>(data), size));
    rename(temp.c_str(), s_path.c_str());
    const sim::SensorValues values = sim::detail::sensors_refresh();
    (void)values;

    const float volts = ina226_readbusvoltage();
    const float amps = ina226_readcurrent();
    if (!std::isfinite(volts) || !std::isfinite(amps)) {
        std::abort();  // a 16-bit register always gives a finite reading
    }
    // a single-shot conversion of input 0..3 at the +-6.144 V range, then its register
    const std::uint16_t channel = size > 0 ? data[0] & 3 : 0;
    ads1115_write_register(0x01, static_cast<std::uint16_t>(0xC183 | (channel << 12)));
    ads1115_read_conversion();
    return 0;
}
