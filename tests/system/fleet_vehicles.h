// Whole-process vehicles seen the way a fleet sees them: whether each obeys a
// drive command through a given broker and how soon, their retained state on
// dev_state/<id>, and when the broker saw them connect.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/harness.h"

namespace harness {

// The forward drive of model 0101 (val 100) and its output on pin 21.
inline constexpr const char *k_forward_call = "pwmWrite 21 68";

// How many forward outputs the vehicle's board has shown so far.
std::size_t forward_calls(const Vehicle &v);

// Sends the forward drive to every vehicle (vehicles[i] runs under ids[i])
// through the broker on port, every 300 ms, until each board shows a new forward
// output: per vehicle the time that took, or -1 ms when the deadline passed first.
std::vector<std::chrono::milliseconds> obey_times(const std::vector<Vehicle *> &vehicles,
                                                  const std::vector<std::string> &ids, int port,
                                                  std::chrono::milliseconds within);
std::chrono::milliseconds obey_time(Vehicle &v, const std::string &id, int port, std::chrono::milliseconds within);

// A dev_state payload with exactly its members in their order; nullopt otherwise.
struct StateRecord {
    std::string state;
    std::string id;
    std::string model;
    std::string version;  // as it stands in the JSON text, escapes kept
    long long since = -1;
};
std::optional<StateRecord> parse_state(const std::string &payload);

// The broker's log (mosquitto.log in its folder): for each Unix second, how many
// connections of clients whose id starts with id_prefix it accepted, from
// from_s on.
std::map<long long, int> connects_per_second(const std::string &broker_folder, const std::string &id_prefix,
                                             long long from_s);

}  // namespace harness
