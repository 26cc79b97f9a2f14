#include "sensors/temperature.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/file_holder.h"
#include "core/settings.h"
#include "modules/logger/mylog.h"

char g_temperature[k_temperature_len];

namespace {

constexpr float k_millidegrees_per_degree = 1000.0f;

}  // namespace

int heat_tem(void)
{
    const std::string path = car_path(k_thermal_zone_path);
    file_ptr fp(std::fopen(path.c_str(), "re"));
    if (!fp) {
        std::perror("无法打开温度文件");
        return 1;
    }

    char line[k_temperature_len];
    float temperature = 0.0f;
    if (std::fgets(line, sizeof line, fp.get())) {
        // The kernel's text is millidegrees; the reading is kept in single precision.
        temperature = static_cast<float>(std::atof(line)) / k_millidegrees_per_degree;
    }
    std::snprintf(g_temperature, sizeof g_temperature, "%.2f°C", temperature);
    my_zlog_debug("CPU 温度: %.2f°C", temperature);
    return 0;
}
