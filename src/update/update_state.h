// The vehicle's side of an update, as pure functions: the desired version read
// from ota2dev/<id>, the update unit's state file, and the decision what to
// report on dev_ota/<id> and whether to ask the unit for the install now.
#pragma once

#include <string>
#include <string_view>

// The longest version the heartbeat can carry (version.conf's field) and the
// longest rollout id; the update unit takes the same.
inline constexpr std::size_t k_update_version_max = 29;
inline constexpr std::size_t k_update_rollout_max = 64;
// A desired-version payload longer than this is malformed without being parsed.
inline constexpr std::size_t k_update_desired_max_bytes = 1024;

struct update_desired {
    enum class kind { none, wanted, malformed };
    kind what = kind::none;
    std::string version;
    std::string rollout;
    bool downgrade = false;
    std::string reason;  // malformed: what is wrong
};

// An ota2dev payload: empty is "nothing wanted"; otherwise a JSON object with a
// "version" (a Debian version of at most 29 bytes), an optional "rollout" (text
// without white space, at most 64) and an optional "downgrade" (true or false).
update_desired update_desired_parse(std::string_view payload);

// What dev_ota/<id> says, members in this order.
struct update_report {
    std::string state;  // idle, pending, downloading, installing, verifying, done, rolled_back, failed
    std::string rollout;
    std::string from;
    std::string to;
    std::string reason;
    long long since = 0;  // Unix seconds at which the state was entered

    bool same_state(const update_report &other) const
    {
        return state == other.state && rollout == other.rollout && from == other.from && to == other.to &&
               reason == other.reason;
    }
};

// The JSON text of a report: {"state","rollout","from","to","reason","since"}.
std::string update_report_text(const update_report &report);

// The update unit's state file (update.json); present false when it is missing
// or not a state the unit writes.
struct update_unit_state {
    bool present = false;
    update_report report;
    std::string step;  // the unit's step; a finished state's name once it has ended
    // Whether the unit is part-way through an update (it carries on at its next start).
    bool busy() const;
};
update_unit_state update_unit_state_parse(std::string_view text);

// Everything the decision looks at, at one moment.
struct update_inputs {
    update_desired desired;
    update_unit_state unit;
    std::string running;         // the controller's own version
    bool parked = false;         // no drive or pin command for long enough, outputs neutral
    bool held = false;           // a Wi-Fi change, an id change, a reboot or a stop under way
    bool requested = false;      // this desired version has been asked of the unit already
    std::string start_failure;   // why asking the unit for it failed, "" when it did not
};

struct update_decision {
    update_report report;  // since left 0: the caller keeps the time a state was entered
    bool request = false;  // ask the unit for the desired version now
};

update_decision update_decide(const update_inputs &in);
