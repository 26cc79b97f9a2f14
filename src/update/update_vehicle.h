// The controller's side of an update, on a running vehicle. With CAR_UPDATE on
// it follows the desired version on ota2dev/<id> (QoS 1, retained), reports the
// update's state on dev_ota/<id> (retained, QoS 1) from its own decisions and
// from the update unit's state file, and asks the unit for the install, through
// systemd, only while the vehicle is parked. Whatever the setting it writes the
// controller's health file, which the unit's health gate reads after an install.
//
// The session, the dispatcher and the heartbeat call the hooks below; each is
// cheap, takes no lock that a handler holds, and nothing escapes it.
#pragma once

#include <string>

struct mosquitto;
struct mosquitto_message;

// Files below CAR_ROOT, as the update unit names them.
inline constexpr const char *k_update_request_path = "/var/lib/car-master/update-request.json";
inline constexpr const char *k_update_state_path = "/var/lib/car-master/update.json";
inline constexpr const char *k_update_health_path = "/run/car-master/health.json";
inline constexpr const char *k_update_unit = "car-master-update.service";
inline constexpr const char *k_update_desired_prefix = "ota2dev/";
inline constexpr const char *k_update_report_prefix = "dev_ota/";
inline constexpr int k_update_qos = 1;
// The health file is rewritten at least this often, so that its "updated" moves.
inline constexpr int k_update_health_refresh_s = 10;
// After an id change or a reboot asked for, no install is asked for this long
// (the reboot comes first; a refused one leaves the vehicle as it was).
inline constexpr int k_update_reboot_hold_s = 600;

// The MQTT thread, on a connection taken (after the command subscriptions were
// asked for): the subscription of the desired version, when updates are on.
void update_session_connected(struct mosquitto *client);
// The MQTT thread's subscribe callback: true when the acknowledgement is the
// desired version's, taken here (a broker refusing it leaves the vehicle
// drivable: it is logged, not rebuilt); false for any other, which counts
// towards the health file's broker session.
bool update_subscribed(int mid, int qos_count, const int *granted_qos);
// The connection is gone.
void update_session_closed(void);
// An incoming message: true when it is the desired version (retained and empty
// ones included), taken here; false for any other.
bool update_message(const struct mosquitto_message *message);
// A well-formed command of this type arrived: drive and pin commands (firing and
// the turret among them) restart the wait for being parked; an id change or a
// reboot holds updates off.
void update_command_seen(int message_type);
// A heartbeat was published.
void update_heartbeat_sent(void);
// The heartbeat thread, every beat tick: the health file, then (updates on) the
// unit's state, the decision and the report; at most once a second unless
// something changed.
void update_tick(void);

// The text of the health file at this moment (for the tests and the tick).
std::string update_health_text(long long now_s);
