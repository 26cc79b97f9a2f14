/*
 * Times how soon vehicles obey by publishing forward drives and polling their traces for new
 * forward calls, and reads two text formats: state records and the broker's connection log. The
 * timing rests on call counts taken before the first publish, so traces may already hold earlier
 * drives.
 */
#include "system/fleet_vehicles.h"

#include <fstream>
#include <regex>
#include <thread>

#include "support/broker.h"
#include "system/drive_app.h"

namespace harness {

using Clock = std::chrono::steady_clock;

std::size_t forward_calls(const Vehicle &v)
{
    std::size_t n = 0;
    for (const std::string &line : v.trace_lines()) {
        n += trace_call(line) == k_forward_call ? 1 : 0;
    }
    return n;
}

std::vector<std::chrono::milliseconds> obey_times(const std::vector<Vehicle *> &vehicles,
                                                  const std::vector<std::string> &ids, int port,
                                                  std::chrono::milliseconds within)
{
    const auto start = Clock::now();
    std::vector<std::size_t> before;
    // Without this baseline, a drive obeyed before a broker restart would count as obeyed after
    // it.
    for (Vehicle *v : vehicles) {
        before.push_back(forward_calls(*v));
    }
    // -1 marks a vehicle still waiting, and stays as its result when time runs out.
    std::vector<std::chrono::milliseconds> took(vehicles.size(), std::chrono::milliseconds(-1));
    testsupport::MqttClient app(port);
    std::size_t waiting = vehicles.size();
    while (waiting > 0 && Clock::now() - start < within) {
        for (std::size_t i = 0; i < vehicles.size(); ++i) {
            if (took[i].count() < 0) {
                app.publish_unacked("app2dev/" + ids[i], testsupport::forward_drive_command());
            }
        }
        // Times are seen only once per round, so they come out in steps of roughly 300 ms. The
        // limit is checked before a round, not after: with 15 s, a round begun at 14.9 s still
        // counts a drive seen at 15.2 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::size_t i = 0; i < vehicles.size(); ++i) {
            if (took[i].count() < 0 && forward_calls(*vehicles[i]) > before[i]) {
                took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                --waiting;
            }
        }
    }
    return took;
}

std::chrono::milliseconds obey_time(Vehicle &v, const std::string &id, int port, std::chrono::milliseconds within)
{
    return obey_times({&v}, {id}, port, within).front();
}

std::optional<StateRecord> parse_state(const std::string &payload)
{
    // Must match the whole payload, with the keys in this order and no spaces between them.
    // Escapes in the version are accepted and returned still escaped.
    static const std::regex k_record(
        R"re(^\{"state":"([a-z]+)","id":"([^"\\]*)","model":"(\d{4})","version":"((?:[^"\\]|\\.)*)","since":(\d+)\}$)re");
    std::smatch m;
    if (!std::regex_match(payload, m, k_record)) {
        return std::nullopt;
    }
    return StateRecord{m[1], m[2], m[3], m[4], std::stoll(m[5])};
}

// Seconds without a connection are absent from the map, and an unreadable log gives an empty one.
// The sample line below, with prefix LC0101A and from_s 1766304000, counts 1 under 1766304000;
// with from_s 1766304001 it is skipped.
std::map<long long, int> connects_per_second(const std::string &broker_folder, const std::string &id_prefix,
                                             long long from_s)
{
    // "1766304000: New client connected from 127.0.0.1:40000 as LC0101A0000001 (p5, c1, k5, u'admin')."
    const std::regex line_re("^(\\d+): New client connected from \\S+ as " + id_prefix + "\\S* ");
    std::map<long long, int> seconds;
    std::ifstream in(broker_folder + "/mosquitto.log");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, line_re)) {
            const long long at = std::stoll(m[1]);
            if (at >= from_s) {
                ++seconds[at];
            }
        }
    }
    return seconds;
}

}  // namespace harness
