/*
 * Runs the controller among scripted Wi-Fi tools and tells a test what it did. The test describes
 * the networks in text files, starts the process through v and talks to it through app. Results
 * come back as messages the app received, as files the run leaves, and as tool calls recorded by
 * the fakes. After restart(), messages and log lines count from the new run, while the recorded
 * calls still include the earlier one.
 */
#include "system/wifi_vehicle.h"

#include <cjson/cJSON.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace wifisystem {

namespace fs = std::filesystem;
using testsupport::Message;

namespace {

// The root owns the whole tree: pointers to items and strings in it hold only while the cjson_ptr
// lives, so wait_status() copies the SSID into its result.
struct cjson_deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

harness::Options vehicle_options(int broker_port, const std::map<std::string, std::string> &extra_env)
{
    harness::Options o;
    o.device_id = k_id;
    o.use_broker(broker_port);
    for (const auto &[name, value] : extra_env) {
        o.env[name] = value;
    }
    return o;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const Status &s) { return out << s.status << " on " << s.ssid; }

// The cJSON lookups pass a null on, so a payload that is not JSON, or one without a head, reaches
// the number test as null and gives -1.
int message_type(const Message &m)
{
    cjson_ptr root(cJSON_Parse(m.payload.c_str()));
    const cJSON *type = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "head"), "message_type");
    return cJSON_IsNumber(type) ? type->valueint : -1;
}

// broker is declared before v and app, so its port is known when they are built. Both
// subscriptions are made before the test starts the process, so its first messages are not missed.
WifiVehicle::WifiVehicle(const std::map<std::string, std::string> &extra_env)
    : v(vehicle_options(broker.port(), extra_env)), app(broker.port())
{
    for (const char *tool : {"nmcli", "iwgetid", "ping"}) {
        const std::string link = v.root() + "/fakebin/" + tool;
        fs::remove(link);
        fs::create_symlink(CAR_SOURCE_DIR "/scripts/fakes/wifi-scenario", link);
    }
    app.subscribe(k_id);
    app.subscribe("dev2app/" + k_id);
}

void WifiVehicle::networks(const std::vector<Args> &list)
{
    std::string text;
    for (const Args &n : list) {
        for (std::size_t i = 0; i < n.size(); ++i) {
            // The tab goes between fields only. An empty password leaves two tabs together, so the
            // internet field stays fourth.
            text += (i ? "\t" : "") + n[i];
        }
        text += "\n";
    }
    scenario("wifi.networks", text);
}

void WifiVehicle::active(const std::string &ssid) { scenario("wifi.active", ssid); }

std::string WifiVehicle::active() const { return read_text(v.fake_dir() + "/wifi.active"); }

void WifiVehicle::profile(const std::string &ssid, const std::string &psk)
{
    v.write_file(k_profiles + ssid + ".nmconnection", "[connection]\nid=" + ssid + "\n\n[wifi-security]\npsk=" + psk + "\n");
}

bool WifiVehicle::has_profile(const std::string &ssid) const
{
    return fs::exists(v.root() + k_profiles + ssid + ".nmconnection");
}

bool WifiVehicle::has_conf() const { return fs::exists(v.root() + k_conf); }

std::string WifiVehicle::conf() const { return v.read_file(k_conf); }

// Nothing means that no 3004 came in time. A 3004 with fields missing still returns, with -1 or
// "(none)", so the test sees a wrong status and not a timeout.
std::optional<Status> WifiVehicle::wait_status(std::chrono::milliseconds timeout)
{
    auto m = app.wait_message(k_id, timeout, [](const Message &m) { return message_type(m) == 3004; });
    if (!m) {
        return std::nullopt;
    }
    cjson_ptr root(cJSON_Parse(m->payload.c_str()));
    const cJSON *body = cJSON_GetObjectItem(root.get(), "body");
    const cJSON *status = cJSON_GetObjectItem(body, "wifi_status");
    const char *ssid = cJSON_GetStringValue(cJSON_GetObjectItem(body, "wifi_ssid"));
    return Status{cJSON_IsNumber(status) ? status->valueint : -1, ssid ? ssid : "(none)"};
}

// The topic alone decides. A heartbeat left from before a restart would end the wait at once,
// which is why restart() clears the messages.
bool WifiVehicle::wait_check_done(std::chrono::milliseconds timeout)
{
    return app.wait_message("dev2app/" + k_id, timeout).has_value();
}

bool WifiVehicle::status_sent()
{
    for (const Message &m : app.messages()) {
        if (m.topic == k_id && message_type(m) == 3004) {
            return true;
        }
    }
    return false;
}

// Both values go into the JSON unescaped, so they must hold no double quote or backslash.
void WifiVehicle::send_change(const std::string &ssid, const std::string &password)
{
    app.publish("app2dev/" + k_id, R"({"head":{"message_type":2004},"body":{"wifi_ssid":")" + ssid +
                                       R"(","wifi_password":")" + password + R"("}})");
}

int WifiVehicle::reboots() const
{
    int n = 0;
    for (const Args &call : v.fake_calls("sudo")) {
        // Adds 1 only when "reboot" is the sole argument; other sudo commands add 0.
        n += call == Args{"reboot"};
    }
    return n;
}

bool WifiVehicle::wait_reboots(int count, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (reboots() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void WifiVehicle::restart()
{
    // Taken before the new process can write: with 40 lines logged so far, logged() searches from
    // index 40, the new run's first line.
    log_mark_ = v.log_lines().size();
    v.restart();
    // what the killed run had still in flight is dropped too: the new run sends
    // nothing before its start-up pause is over
    std::this_thread::sleep_for(2s);
    app.clear();
}

bool WifiVehicle::logged(const std::string &text) const
{
    const std::vector<std::string> lines = v.log_lines();
    for (std::size_t i = log_mark_; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<Args> WifiVehicle::connects() const
{
    std::vector<Args> list;
    for (const Args &call : v.fake_calls("nmcli")) {
        if (call.size() >= 4 && call[0] == "dev" && call[1] == "wifi" && call[2] == "connect") {
            // "dev wifi connect home password homepw" becomes {"home", "password", "homepw"}; the
            // size test above ensures at least a network name.
            list.emplace_back(call.begin() + 3, call.end());
        }
    }
    return list;
}

// Lists what nmcli was asked to delete, over all runs; has_profile() tells whether the file is
// really gone.
std::vector<std::string> WifiVehicle::deleted_profiles() const
{
    std::vector<std::string> list;
    for (const Args &call : v.fake_calls("nmcli")) {
        if (call.size() == 3 && call[0] == "connection" && call[1] == "delete") {
            list.push_back(call[2]);
        }
    }
    return list;
}

void WifiVehicle::scenario(const std::string &name, const std::string &text) const
{
    std::ofstream(v.fake_dir() + "/" + name, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace wifisystem
