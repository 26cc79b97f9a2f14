/*
 * Follows a desired version received over MQTT, has a systemd unit install it when the vehicle
 * allows, and keeps a health file and a retained report up to date. The MQTT and heartbeat hooks
 * just record what happened, in atomics and, for the desired version, under a mutex with a serial
 * number. The tick then writes the health file, rereads the unit's state, lets update_decide
 * choose and publishes the report when its text or the connection is new. A hook that sets
 * s_changed makes the next tick call do its work without waiting out the second.
 */
#include "update/update_vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/child_process.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/version.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "network/device_wifi_change.h"
#include "update/update_state.h"

namespace {

constexpr int k_drive_message_type = 3;
constexpr int k_pin_message_type = 4;
constexpr int k_id_change_message_type = 2002;
constexpr int k_reboot_message_type = 2011;
constexpr int k_tick_every_ms = 1000;
constexpr std::size_t k_tool_output_max = 512;

// Intervals and deadlines use this clock because setting the wall clock does not move it; times
// that are written out come from unix_now.
std::int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long long unix_now() { return static_cast<long long>(std::time(nullptr)); }

// Set before main: the process's start, from which it must first be parked.
const long long s_started_s = unix_now();
std::atomic<std::int64_t> s_last_command_ms{steady_ms()};
// A steady_ms deadline; 0 lies in the past, so nothing is held at start.
std::atomic<std::int64_t> s_hold_until_ms{0};

// The session as the health file tells it. MQTT thread writes, any thread reads.
std::atomic<bool> s_connected{false};
std::atomic<int> s_command_acks{0};
// -1 while no desired-version subscription is pending; mosquitto's message ids are positive, so no
// acknowledgement matches it.
std::atomic<int> s_desired_mid{-1};
// The broker has answered the desired version's subscription (its retained
// version comes right after): reporting waits for it, so that a connection does
// not first say "idle" for a vehicle that has a version to follow.
std::atomic<bool> s_desired_answered{false};
std::atomic<unsigned> s_connection{0};  // counts connections: each one hears the report again
std::atomic<bool> s_first_heartbeat{false};
std::atomic<bool> s_changed{false};      // something for the tick to look at at once

// The desired version, written by the MQTT thread, read by the tick.
std::mutex s_desired_mutex;
update_desired s_desired;
// Goes up with every delivery, even of the same version, so the tick notices a repeat that
// comparing contents would miss.
unsigned s_desired_serial = 0;

// The tick's own (heartbeat thread only).
struct tick_state {
    // One period before zero, so the first call is due whatever the clock says.
    std::int64_t last_tick_ms = -k_tick_every_ms;
    std::string health_written;  // without "updated"
    long long health_written_s = 0;
    bool health_failed_logged = false;
    struct timespec unit_mtime {};
    // No real file has this size, so the next one found is read.
    off_t unit_size = -1;
    ino_t unit_ino = 0;
    update_unit_state unit;
    // Differs from the initial serial 0, so the first pass copies the desired version even if none
    // has arrived.
    unsigned desired_serial = ~0u;
    update_desired desired;
    bool requested = false;
    std::string start_failure;
    update_report report;
    bool reported = false;
    std::string published;
    unsigned published_connection = ~0u;
};
tick_state s_tick;

std::string vehicle_topic(const char *prefix) { return std::string(prefix) + mqtt_topic_pure_number(); }

bool outputs_neutral() { return g_devcontrol_exit_count.load() >= k_idle_stopped_count; }

// Replaces path by text: a new file renamed over the old one, so a reader sees
// the old or the new whole. durable: on the disk, folder included, before it returns.
bool replace_file(const std::string &path, const std::string &text, bool durable)
{
    // Beside the target, hence on the same file system, which rename needs to swap the two in one
    // step.
    const std::string tmp = path + ".new";
    // O_TRUNC clears what an interrupted write left behind; O_NOFOLLOW makes the open fail if the
    // temporary name is a symbolic link.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    // A short write counts as a failure, so a cut-off text never replaces the old file.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Synced before the rename, or a power cut could leave the final name on a file whose data
    // never reached the disk. With ok tested last here and below, the descriptor is closed even
    // after a failure.
    ok = (!durable || fsync(fd) == 0) && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    if (durable) {
        // The new name is an entry in the folder, so the folder needs its own sync for the rename
        // to outlast a power cut.
        const std::string folder = path.substr(0, path.rfind('/'));
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return true;
}

// Every missing level of an absolute folder below CAR_ROOT (the levels of CAR_ROOT must exist).
void make_folders(std::string_view folder)
{
    std::string path = g_settings.root;
    while (!folder.empty()) {
        // Searching from 1 skips the leading slash: "/var/lib/car-master" is taken as "/var",
        // "/lib", "/car-master", each appended to path and created in turn.
        const std::size_t next = folder.find('/', 1);
        path.append(folder.substr(0, next));
        folder = next == std::string_view::npos ? std::string_view{} : folder.substr(next);
        // The result is not looked at: a level that exists already is the normal case, and a
        // missing folder shows when the file in it is opened.
        mkdir(path.c_str(), 0755);
    }
}

void write_health(long long now_s)
{
    std::string text = update_health_text(now_s);
    // Compared without the time, which would otherwise make the text differ every second and
    // defeat the check below.
    const std::string unchanging = text.substr(0, text.rfind(",\"updated\""));
    if (unchanging == s_tick.health_written && now_s - s_tick.health_written_s < k_update_health_refresh_s) {
        return;
    }
    if (replace_file(car_path(k_update_health_path), text, false)) {
        // Remembered after a successful write only, so a failed one is tried again at the next
        // pass, while the flag keeps the log to one warning until a write succeeds.
        s_tick.health_written = unchanging;
        s_tick.health_written_s = now_s;
        s_tick.health_failed_logged = false;
    } else if (!s_tick.health_failed_logged) {
        s_tick.health_failed_logged = true;
        my_zlog_warn("健康文件写入失败: %s (%s)", car_path(k_update_health_path).c_str(), std::strerror(errno));
    }
}

// The unit's state file, read again only when it changed.
void read_unit_state()
{
    const std::string path = car_path(k_update_state_path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        s_tick.unit = update_unit_state{};
        s_tick.unit_size = -1;
        return;
    }
    // A file renamed into place normally shows a new inode even if size and time agree, so all
    // four values must match to skip the read.
    if (st.st_size == s_tick.unit_size && st.st_ino == s_tick.unit_ino &&
        st.st_mtim.tv_sec == s_tick.unit_mtime.tv_sec && st.st_mtim.tv_nsec == s_tick.unit_mtime.tv_nsec) {
        return;
    }
    std::string text;
    // O_NONBLOCK keeps the heartbeat thread from hanging in open should the path be a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        char buffer[4096];
        ssize_t n;
        // The size is tested before each read, so the text can pass 64 KiB by at most 4095 bytes.
        while (text.size() < 65536 && (n = read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    }
    s_tick.unit = update_unit_state_parse(text);
    // These values were taken before the read: a file replaced in between differs from them at the
    // next pass and is read again.
    s_tick.unit_size = st.st_size;
    s_tick.unit_ino = st.st_ino;
    s_tick.unit_mtime = st.st_mtim;
}

// The request, then the unit started through systemd (its own unit: the install
// restarts this controller, which must not end it). "" when both went; else why not.
std::string ask_unit(const update_desired &d)
{
    const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> record(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddStringToObject(record.get(), "version", d.version.c_str());
    cJSON_AddStringToObject(record.get(), "rollout", d.rollout.c_str());
    cJSON_AddBoolToObject(record.get(), "downgrade", d.downgrade);
    cJSON_AddNumberToObject(record.get(), "health_s", g_settings.update_health_s);
    cJSON_AddNumberToObject(record.get(), "stable_s", g_settings.update_stable_s);
    const std::unique_ptr<char, decltype(&cJSON_free)> printed(
        record ? cJSON_PrintUnformatted(record.get()) : nullptr, &cJSON_free);
    if (!printed) {
        return "out of memory";
    }
    const std::string request = std::string(printed.get()) + "\n";
    const std::string path = car_path(k_update_request_path);
    make_folders(std::string_view(k_update_request_path).substr(0, std::string_view(k_update_request_path).rfind('/')));
    // The request has to be in place before systemctl runs, or the unit could start without it.
    if (!replace_file(path, request, true)) {
        return std::string("cannot write ") + k_update_request_path + ": " + std::strerror(errno);
    }
    // With --no-block systemctl returns once the job is queued, so an exit code of 0 means
    // accepted, not installed; the install's progress is learned from the state file.
    child_process systemctl({"systemctl", "start", "--no-block", k_update_unit}, child_output::capture);
    if (!systemctl.started()) {
        return std::string("cannot run systemctl: ") + std::strerror(systemctl.start_error());
    }
    std::string out = systemctl.read_at_most(k_tool_output_max);
    const int rc = systemctl.wait();
    if (rc != 0) {
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
            out.pop_back();
        }
        // Just the first line is kept, for a one-line reason: code 5 with "Unit x not found."
        // gives "systemctl start car-master-update.service failed (5): Unit x not found."
        out = out.substr(0, out.find('\n'));
        return "systemctl start " + std::string(k_update_unit) + " failed (" + std::to_string(rc) + ")" +
               (out.empty() ? "" : ": " + out);
    }
    my_zlog_info("已请求更新单元安装 %s（rollout %s）", d.version.c_str(), d.rollout.c_str());
    return {};
}

// Whatever stops an install from being asked for now: a Wi-Fi change (its lock
// is held: the caller keeps it while asking), an id change or a reboot, a stop.
bool held(std::unique_lock<std::mutex> &wifi)
{
    if (g_stop_requested || steady_ms() < s_hold_until_ms.load()) {
        return true;
    }
    // Tried, never waited for, so a Wi-Fi change under way cannot stall the heartbeat thread; it
    // counts as held and the next pass asks again. On a false return the caller owns the lock.
    wifi = std::unique_lock<std::mutex>(g_wifi_mutex, std::try_to_lock);
    return !wifi.owns_lock();
}

// Decides up to three times in one pass: on the plain inputs, again with held filled in if an
// install would be asked for, and once more if asking failed, so that the report carries the
// reason at once.
void follow_desired(long long now_s)
{
    {
        std::lock_guard<std::mutex> hold(s_desired_mutex);
        if (s_desired_serial != s_tick.desired_serial) {
            s_tick.desired_serial = s_desired_serial;
            s_tick.desired = s_desired;
            // A new delivery wipes the earlier attempt and its failure, so update_decide judges it
            // afresh.
            s_tick.requested = false;
            s_tick.start_failure.clear();
        }
    }
    read_unit_state();

    update_inputs in;
    in.desired = s_tick.desired;
    in.unit = s_tick.unit;
    in.running = car_version();
    // Parked needs both a quiet time and neutral outputs: with update_parked_s at 300, the last
    // drive or pin command must be at least 300000 ms old. Widened before multiplying so the
    // product cannot overflow an int.
    in.parked = steady_ms() - s_last_command_ms.load() >= static_cast<std::int64_t>(g_settings.update_parked_s) * 1000 &&
                outputs_neutral();
    in.requested = s_tick.requested;
    in.start_failure = s_tick.start_failure;
    update_decision decision = update_decide(in);
    if (decision.request) {
        // Declared out here so that the Wi-Fi lock lasts through ask_unit and no change can begin
        // between the decision and the request.
        std::unique_lock<std::mutex> wifi;
        in.held = held(wifi);
        decision = update_decide(in);
        if (decision.request) {
            // Set before asking and kept if that fails; a new desired serial is what clears it.
            s_tick.requested = true;
            s_tick.start_failure = ask_unit(in.desired);
            if (!s_tick.start_failure.empty()) {
                my_zlog_error("更新请求失败: %s", s_tick.start_failure.c_str());
                in.start_failure = s_tick.start_failure;
                decision = update_decide(in);
            }
        }
    }

    update_report report = decision.report;
    // The time belongs to the state, not to the pass: a state first seen at 1000 still says 1000
    // at 1005. Right after a restart nothing has been reported, so a matching state in the unit's
    // file lends its time instead.
    if (s_tick.reported && report.same_state(s_tick.report)) {
        report.since = s_tick.report.since;
    } else if (s_tick.unit.present && report.same_state(s_tick.unit.report)) {
        report.since = s_tick.unit.report.since;  // the unit's own word, with its time
    } else {
        report.since = now_s;
    }
    // Must come before s_tick.report is overwritten below, since it compares against the previous
    // report.
    if (!s_tick.reported || !report.same_state(s_tick.report)) {
        my_zlog_info("更新状态: %s %s -> %s%s%s", report.state.c_str(), report.from.c_str(), report.to.c_str(),
                     report.reason.empty() ? "" : ": ", report.reason.c_str());
    }
    s_tick.report = report;
    s_tick.reported = true;

    const std::string text = update_report_text(report);
    // Read before publishing: if the session is replaced meanwhile, the older number is stored and
    // the report goes out again on the new connection.
    const unsigned connection = s_connection.load();
    if (!s_connected || !s_desired_answered || (text == s_tick.published && connection == s_tick.published_connection)) {
        return;
    }
    const std::string topic = vehicle_topic(k_update_report_prefix);
    const int rc = mqtt_with_client([&](struct mosquitto *client) {
        return mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(),
                                 k_update_qos, true);
    });
    if (rc == MOSQ_ERR_SUCCESS) {
        // A failed publish leaves both values alone, so the next pass sends the report again.
        s_tick.published = text;
        s_tick.published_connection = connection;
    }
}

}  // namespace

std::string update_health_text(long long now_s)
{
    // One accepted command acknowledgement is not enough; the session counts from the second on.
    const bool session = s_connected.load() && s_command_acks.load() >= 2;
    // "updated" has to stay the last field, as write_health cuts the text there to see whether
    // anything else changed.
    std::string text = "{\"pid\":" + std::to_string(getpid()) + ",\"version\":\"" + car_version() +
                       "\",\"started\":" + std::to_string(s_started_s) +
                       ",\"broker_session\":" + (session ? "true" : "false") +
                       ",\"first_heartbeat\":" + (s_first_heartbeat.load() ? "true" : "false") +
                       ",\"outputs_neutral\":" + (outputs_neutral() ? "true" : "false") +
                       ",\"updated\":" + std::to_string(now_s) + "}\n";
    return text;
}

void update_session_connected(struct mosquitto *client)
{
    // The old session's answers are cleared before s_connected turns true, or the tick on its own
    // thread could publish on the strength of a previous subscription.
    s_command_acks = 0;
    s_desired_mid = -1;
    s_desired_answered = false;
    s_connected = true;
    ++s_connection;
    s_changed = true;
    if (!g_settings.update) {
        return;
    }
    int mid = -1;
    const std::string topic = vehicle_topic(k_update_desired_prefix);
    const int rc = mosquitto_subscribe(client, &mid, topic.c_str(), k_update_qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("订阅失败: %s (%s)", topic.c_str(), mosquitto_strerror(rc));
        s_desired_answered = true;  // the state is reported all the same
        return;
    }
    // Stored after the subscribe call, yet in time: the acknowledgement is handled on this same
    // thread, after this function returns.
    s_desired_mid = mid;
}

bool update_subscribed(int mid, int qos_count, const int *granted_qos)
{
    if (mid == s_desired_mid.load()) {
        // Set on a refusal too, otherwise the report would wait forever for a version that cannot
        // come.
        s_desired_answered = true;
        // In MQTT, codes from 0x80 up are refusals; an acknowledgement without any code is treated
        // likewise and logged as -1.
        if (qos_count < 1 || granted_qos[0] >= 0x80) {
            my_zlog_error("代理拒绝了订阅 %s，原因码 %d：不会收到更新", vehicle_topic(k_update_desired_prefix).c_str(),
                          qos_count < 1 ? -1 : granted_qos[0]);
        }
        return true;
    }
    for (int i = 0; i < qos_count; ++i) {
        // 0 to 2 are granted QoS levels. One refused topic discards the whole acknowledgement: {1,
        // 0x80} adds nothing to the count.
        if (granted_qos[i] < 0 || granted_qos[i] > 2) {
            return false;
        }
    }
    ++s_command_acks;
    s_changed = true;
    return false;
}

void update_session_closed(void)
{
    s_connected = false;
    s_command_acks = 0;
    s_changed = true;
}

bool update_message(const struct mosquitto_message *message)
{
    if (!g_settings.update || message == nullptr || message->topic == nullptr ||
        vehicle_topic(k_update_desired_prefix) != message->topic) {
        return false;
    }
    try {
        // A null or zero-length payload becomes an empty view and still goes to the parser, so an
        // empty retained message replaces the previous version too.
        const std::string_view payload(static_cast<const char *>(message->payload),
                                       message->payload != nullptr && message->payloadlen > 0
                                           ? static_cast<std::size_t>(message->payloadlen)
                                           : 0);
        update_desired desired = update_desired_parse(payload);
        // Parsed before locking, so the mutex covers just the move and the serial; changed
        // together, they never let the tick pair a new serial with an old version.
        std::lock_guard<std::mutex> hold(s_desired_mutex);
        s_desired = std::move(desired);
        ++s_desired_serial;
        s_changed = true;
    } catch (...) {
        // out of memory: this one message is lost, the retained one comes again at the next connection
    }
    return true;
}

void update_command_seen(int message_type)
{
    if (message_type == k_drive_message_type || message_type == k_pin_message_type) {
        s_last_command_ms = steady_ms();
    } else if (message_type == k_id_change_message_type || message_type == k_reboot_message_type) {
        // Each such command restarts the full hold: 600 s becomes a deadline 600000 ms from now.
        s_hold_until_ms = steady_ms() + static_cast<std::int64_t>(k_update_reboot_hold_s) * 1000;
    }
}

void update_heartbeat_sent(void)
{
    // exchange returns the old value, so the first heartbeat alone triggers an early pass.
    if (!s_first_heartbeat.exchange(true)) {
        s_changed = true;
    }
}

void update_tick(void)
{
    const std::int64_t now_ms = steady_ms();
    // The flag is cleared before the work, so a change arriving during the pass is kept for the
    // next call. With the last pass at 5000, a call at 5400 returns unless the flag was set.
    if (!s_changed.exchange(false) && now_ms - s_tick.last_tick_ms < k_tick_every_ms) {
        return;
    }
    s_tick.last_tick_ms = now_ms;
    try {
        const long long now_s = unix_now();
        write_health(now_s);
        if (g_settings.update) {
            follow_desired(now_s);
        }
    } catch (...) {
        // out of memory: the next tick tries again
    }
}
