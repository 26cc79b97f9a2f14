// The Wi-Fi tools for unit tests: nmcli, iwgetid and ping answer from a scenario
// (scripts/fakes/wifi-scenario), sudo records its calls (scripts/fakes/fake-tool).
// PATH holds nothing but these stand-ins and the few programs they need, so no
// test can reach the machine's own nmcli, ping or sudo, even where they exist.
// Build it after the ScratchRoot: the stand-ins keep their profiles below CAR_ROOT.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/delay.h"
#include "core/settings.h"
#include "network/device_wifi_change.h"
#include "network/wifi_conf.h"
#include "network/wifi_manager.h"
#include "support/temp_dir.h"

namespace wifitest {

namespace fs = std::filesystem;

inline std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// One network of the scenario: a line of wifi.networks.
struct Network {
    Network(std::string ssid_, int signal_ = 70, std::string password_ = "", bool internet_ = true, bool fails_ = false)
        : ssid(std::move(ssid_)), signal(signal_), password(std::move(password_)), internet(internet_), fails(fails_)
    {
    }
    std::string ssid;
    int signal;
    std::string password;  // empty: open, any password is taken
    bool internet;
    bool fails;            // every connection to it fails with an unknown error
};

class WifiFakes {
public:
    WifiFakes() : temp_("car-wifi"), dir_(temp_.path())
    {
        const char *path = std::getenv("PATH");
        old_path_ = path ? path : "";
        fs::create_directories(bin());
        for (const char *tool : {"nmcli", "iwgetid", "ping"}) {
            link(tool, k_scenario);
        }
        link("sudo", k_generic);
        // what the bash stand-ins themselves run
        for (const char *program : {"bash", "rm", "mkdir", "cat", "basename", "sleep"}) {
            for (const char *folder : {"/usr/bin/", "/bin/"}) {
                const std::string target = std::string(folder) + program;
                if (access(target.c_str(), X_OK) == 0) {
                    fs::create_symlink(target, bin() + "/" + program);
                    break;
                }
            }
        }
        setenv("PATH", bin().c_str(), 1);
        setenv("CAR_FAKE_LOG", dir_.c_str(), 1);
    }
    ~WifiFakes()
    {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("CAR_FAKE_LOG");
    }
    WifiFakes(const WifiFakes &) = delete;
    WifiFakes &operator=(const WifiFakes &) = delete;

    const std::string &dir() const { return dir_; }
    std::string bin() const { return dir_ + "/bin"; }

    void networks(const std::vector<Network> &list) const
    {
        std::ostringstream out;
        for (const Network &n : list) {
            out << n.ssid << '\t' << n.signal << '\t' << n.password << '\t' << (n.internet ? "yes" : "no") << '\t'
                << (n.fails ? "fail" : "ok") << '\n';
        }
        write("wifi.networks", out.str());
    }
    // The network the device is on; empty: none.
    void active(const std::string &ssid) const { write("wifi.active", ssid); }
    std::string active() const { return read("wifi.active"); }
    // A saved NetworkManager profile below CAR_ROOT, as nmcli would leave it.
    void profile(const std::string &ssid, const std::string &psk) const
    {
        const std::string folder = car_path(k_nm_connections_dir);
        fs::create_directories(folder);
        std::ofstream(folder + ssid + ".nmconnection")
            << "[connection]\nid=" << ssid << "\n\n[wifi-security]\npsk=" << psk << "\n";
    }
    bool has_profile(const std::string &ssid) const
    {
        return fs::exists(car_path(k_nm_connections_dir) + ssid + ".nmconnection");
    }
    // Every ping fails (1) or answers (0) from now on, whatever the network.
    void ping_status(int status) const { write("ping.status", std::to_string(status)); }
    // The tool answers like fake-tool from now on: this output and status.
    void generic(const std::string &tool, const std::string &output, int status = 0) const
    {
        fs::remove(bin() + "/" + tool);
        link(tool.c_str(), k_generic);
        write(tool + ".stdout", output);
        write(tool + ".status", std::to_string(status));
    }
    // The tool is gone: starting it fails.
    void remove(const std::string &tool) const { fs::remove(bin() + "/" + tool); }

    // Forgets the calls recorded so far.
    void clear_calls() const
    {
        for (const auto &entry : fs::directory_iterator(dir_)) {
            if (entry.path().extension() == ".log") {
                fs::remove(entry.path());
            }
        }
    }
    // Each call of a stand-in: its arguments.
    std::vector<std::vector<std::string>> calls(const std::string &tool) const
    {
        std::vector<std::vector<std::string>> list;
        std::istringstream in(read(tool + ".log"));
        std::string line;
        while (std::getline(in, line)) {
            list.push_back(split_tabs(line));
        }
        return list;
    }
    // The "nmcli dev wifi connect ..." calls only, each without those three words.
    std::vector<std::vector<std::string>> connects() const
    {
        std::vector<std::vector<std::string>> list;
        for (const auto &call : calls("nmcli")) {
            if (call.size() >= 4 && call[0] == "dev" && call[1] == "wifi" && call[2] == "connect") {
                list.emplace_back(call.begin() + 3, call.end());
            }
        }
        return list;
    }
    std::vector<std::string> deleted_profiles() const
    {
        std::vector<std::string> list;
        for (const auto &call : calls("nmcli")) {
            if (call.size() == 3 && call[0] == "connection" && call[1] == "delete") {
                list.push_back(call[2]);
            }
        }
        return list;
    }
    int reboots() const
    {
        int n = 0;
        for (const auto &call : calls("sudo")) {
            n += call == std::vector<std::string>{"reboot"};
        }
        return n;
    }

private:
    static constexpr const char *k_scenario = CAR_SOURCE_DIR "/scripts/fakes/wifi-scenario";
    static constexpr const char *k_generic = CAR_SOURCE_DIR "/scripts/fakes/fake-tool";

    void link(const char *tool, const char *target) const { fs::create_symlink(target, bin() + "/" + tool); }
    void write(const std::string &name, const std::string &content) const
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testsupport::TempDir temp_;
    std::string dir_;
    std::string old_path_;
};

// Records the waits of the change command and the start-up check instead of sleeping.
inline std::vector<int> &recorded_waits()
{
    static std::vector<int> waits;
    return waits;
}
inline void record_wait(int s) { recorded_waits().push_back(s); }

// Resets the Wi-Fi globals and takes over the waits for one test.
class WifiState {
public:
    WifiState()
    {
        current_ssid[0] = '\0';
        wifi_Last_ssid[0] = '\0';
        wifi_Last_password[0] = '\0';
        recorded_waits().clear();
        g_sleep_s = record_wait;
    }
    ~WifiState() { g_sleep_s = saved_; }
    WifiState(const WifiState &) = delete;
    WifiState &operator=(const WifiState &) = delete;

private:
    void (*saved_)(int) = g_sleep_s;
};

}  // namespace wifitest
