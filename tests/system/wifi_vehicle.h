// A whole-process vehicle for the Wi-Fi tests: nmcli, iwgetid and ping answer
// from a scenario (scripts/fakes/wifi-scenario), a broker carries the app's side,
// and restart() is the machine coming back after a "sudo reboot".
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/broker.h"
#include "system/harness.h"

namespace wifisystem {

using Args = std::vector<std::string>;

inline const std::string k_id = "LC0101A0000001";
inline const std::string k_conf = "/home/orangepi/car/master/device_wifi.conf";
inline const std::string k_profiles = "/etc/NetworkManager/system-connections/";

// Scenario lines: SSID, signal, password, internet, and optionally "fail".
inline const Args k_home = {"home", "80", "homepw", "yes"};
inline const Args k_home_offline = {"home", "80", "homepw", "no"};
inline const Args k_default = {"lurno", "70", "90817263", "yes"};

// Start-up takes about 15 s (the pause after the model set-up and the heartbeat's
// 5 s) and a switch adds 15 s or 30 s; the bounds leave room for a loaded machine.
using namespace std::chrono_literals;
inline constexpr auto k_to_check = 60s;
inline constexpr auto k_after_switch = 60s;

// The body of a 3004 reply.
struct Status {
    int status;
    std::string ssid;
    bool operator==(const Status &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Status &s);

// head.message_type of a payload, -1 when there is none.
int message_type(const testsupport::Message &m);

class WifiVehicle {
public:
    // extra_env: further settings of the controller (CAR_LOG_MAX_MB, ...).
    explicit WifiVehicle(const std::map<std::string, std::string> &extra_env = {});

    void networks(const std::vector<Args> &list);
    void active(const std::string &ssid);
    std::string active() const;
    void profile(const std::string &ssid, const std::string &psk);
    bool has_profile(const std::string &ssid) const;
    bool has_conf() const;
    std::string conf() const;

    // The next 3004 reply, or nothing before the deadline.
    std::optional<Status> wait_status(std::chrono::milliseconds timeout);
    // The start-up check is over once the first heartbeat comes after it.
    bool wait_check_done(std::chrono::milliseconds timeout);
    // A 3004 among the messages received so far.
    bool status_sent();
    void send_change(const std::string &ssid, const std::string &password);

    int reboots() const;
    bool wait_reboots(int count, std::chrono::milliseconds timeout);
    // The machine restarts: the controller runs again on the same files. Messages
    // of the earlier run are forgotten.
    void restart();
    // A log line of the current run holding the text.
    bool logged(const std::string &text) const;
    // "nmcli dev wifi connect ..." calls without those three words.
    std::vector<Args> connects() const;
    std::vector<std::string> deleted_profiles() const;

    testsupport::Broker broker;
    harness::Vehicle v;
    testsupport::MqttClient app;

private:
    void scenario(const std::string &name, const std::string &text) const;
    std::size_t log_mark_ = 0;
};

}  // namespace wifisystem
