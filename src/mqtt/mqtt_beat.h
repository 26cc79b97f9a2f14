// Telemetry of the heartbeat thread: the heartbeat (message type 1) every 30
// ticks and, on the tanks 202 and 203, the turret angle on every tick.
// Everything here runs on the heartbeat thread, the only user of the sensor bus
// once start-up is over.
#pragma once

// A heartbeat goes out once the tick count is above this: every 30 ticks.
inline constexpr int k_heartbeat_after_ticks = 29;

// Below or at this INA226 bus voltage the INA226 counts as absent and the
// battery is read on ADS1115 channels 0 (voltage) and 1 (after the shunt).
inline constexpr float k_ina226_absent_volts = 0.5f;

// The alarm is evaluated only while the vehicle stands stopped for idleness.
inline constexpr int k_alarm_idle_count = 5;

// One telemetry tick, called while g_mqtt_grc is 0: the heartbeat when 30 ticks
// have gathered (then the count starts again), the angle on the tank models.
void mqtt_beat_wirte(void);

// Measures, builds and publishes one heartbeat on the dev2app topic and on the
// pure topic; evaluates the low-voltage alarm while the vehicle is idle.
void heartbeat_send(void);

// Reads the turret angle on ADS1115 channel 2 and publishes it on
// "dev_rtinfo/<id>"; a reading of 0 V or less (or not a number) sends nothing.
void angle_mqtt_send(void);
