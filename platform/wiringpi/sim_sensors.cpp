// Simulated board: the measured quantities and the CAR_SIM_SENSORS file.
#include "sim_sensors.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace sim {

namespace detail {

namespace {

// What identifies one version of the file. File times tick with the
// kernel's coarse clock, so two writes within a few milliseconds can share a
// modification time; size and inode catch most of those.
struct FileStamp {
    std::string path;
    struct timespec mtime = {0, 0};
    off_t size = -1;
    ino_t inode = 0;

    bool operator==(const FileStamp& other) const
    {
        return path == other.path && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
               size == other.size && inode == other.inode;
    }
};

struct SensorEnv {
    std::mutex mu;
    SensorValues values;
    bool stamp_known = false;  // the file as of `stamp` is what `values` holds
    FileStamp stamp;
};

SensorEnv& env()
{
    static SensorEnv* const s_env = new SensorEnv;  // outlives threads still using the board at exit
    return *s_env;
}

const char* sensors_path()
{
    const char* path = std::getenv("CAR_SIM_SENSORS");
    return (path != nullptr && path[0] != '\0') ? path : nullptr;
}

bool stamp_of(const char* path, FileStamp& out)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    out.path = path;
    out.mtime = st.st_mtim;
    out.size = st.st_size;
    out.inode = st.st_ino;
    return true;
}

double number_or(const cJSON* root, const char* name, double fallback)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsNumber(item) ? item->valuedouble : fallback;
}

bool bool_or(const cJSON* root, const char* name, bool fallback)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsBool(item) ? cJSON_IsTrue(item) : fallback;
}

// Every member is optional and takes its default when missing or of another
// type. False when the text is not a JSON object (a file caught half-written
// reads as that too).
bool parse(const std::string& text, SensorValues& out)
{
    cJSON* root = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    const SensorValues defaults;
    SensorValues v;
    v.bus_voltage = number_or(root, "bus_voltage", defaults.bus_voltage);
    v.current = number_or(root, "current", defaults.current);
    const cJSON* adc = cJSON_GetObjectItemCaseSensitive(root, "adc");
    if (cJSON_IsArray(adc)) {
        for (int i = 0; i < 4; ++i) {
            const cJSON* item = cJSON_GetArrayItem(adc, i);
            v.adc[i] = cJSON_IsNumber(item) ? item->valuedouble : defaults.adc[i];
        }
    }
    v.ina226_present = bool_or(root, "ina226_present", defaults.ina226_present);
    v.ads1115_present = bool_or(root, "ads1115_present", defaults.ads1115_present);
    cJSON_Delete(root);
    out = v;
    return true;
}

bool read_file(const char* path, std::string& out)
{
    // "e": a child started meanwhile by another thread must not hold it
    std::FILE* in = std::fopen(path, "rbe");
    if (in == nullptr) {
        return false;
    }
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        text.append(chunk, n);
    }
    const bool ok = std::ferror(in) == 0;
    std::fclose(in);
    if (ok) {
        out = std::move(text);
    }
    return ok;
}

}  // namespace

SensorValues sensors_refresh()
{
    SensorEnv& e = env();
    std::lock_guard<std::mutex> lock(e.mu);
    const char* path = sensors_path();
    FileStamp now;
    if (path == nullptr || !stamp_of(path, now) || (e.stamp_known && now == e.stamp)) {
        return e.values;
    }
    std::string text;
    SensorValues parsed;
    // An unreadable version is not remembered: it is tried again next time,
    // so a file caught while being written is read once it is complete.
    if (read_file(path, text) && parse(text, parsed)) {
        e.values = parsed;
        e.stamp = now;
        e.stamp_known = true;
    }
    return e.values;
}

SensorValues sensors_last()
{
    SensorEnv& e = env();
    std::lock_guard<std::mutex> lock(e.mu);
    return e.values;
}

void sensors_power_on()
{
    SensorEnv& e = env();
    std::lock_guard<std::mutex> lock(e.mu);
    e.values = SensorValues{};
    e.stamp_known = false;
}

}  // namespace detail

void set_sensors(const SensorValues& values)
{
    detail::SensorEnv& e = detail::env();
    std::lock_guard<std::mutex> lock(e.mu);
    e.values = values;
    // The file as it is now stays overridden; only its next change counts.
    const char* path = detail::sensors_path();
    e.stamp_known = path != nullptr && detail::stamp_of(path, e.stamp);
}

}  // namespace sim
