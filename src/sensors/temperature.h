// CPU temperature from the kernel's thermal zone, held as display text for the
// heartbeat.
#pragma once

inline constexpr int k_temperature_len = 20;
inline constexpr const char *k_thermal_zone_path = "/sys/class/thermal/thermal_zone0/temp";

// Last reading as "%.2f°C" (for example "47.25°C"); empty until the first one.
// Written and read on the heartbeat thread only.
extern char g_temperature[k_temperature_len];

// Reads the thermal zone (millidegrees Celsius) into g_temperature.
// 0 when updated (an empty file reads as 0.00°C); 1 when the file cannot be
// opened, after the reason on standard error, with g_temperature unchanged.
int heat_tem(void);
