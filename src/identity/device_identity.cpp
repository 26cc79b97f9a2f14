#include "identity/device_identity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/device_init.h"
#include "core/delay.h"
#include "core/settings.h"
#include "identity/device_fileopen.h"
#include "identity/device_id_change.h"
#include "modules/logger/mylog.h"

char *g_device_id = nullptr;
unsigned char g_device_name_exists = 0;
char g_app2dev_topic[k_device_topic_len];
char g_dev2app_topic[k_device_topic_len];
char g_pure_topic[k_device_id_len + 1];
char g_ser2dev_topic[k_device_topic_len];


namespace {

constexpr int k_first_line_len = 30;  // at most 29 bytes of a first line, line feed kept if it fits
constexpr int k_id_wait_s = 1;
constexpr int k_model_setup_pause_s = 10;
constexpr int k_model_code_offset = 2;  // characters 3 to 6 of the id
constexpr int k_model_code_len = 4;
constexpr const char *k_substitute_id = "00000000000000";

// The model codes in their insertion order, each with the index it stands for.
struct model_code_row {
    const char *code;  // null ends the table
    int index;
};
constexpr model_code_row k_model_codes[] = {
    {"0101", 1}, {"0102", 2}, {"0103", 3}, {"0104", 4}, {"0201", 5},
    {"0202", 6}, {"0203", 7}, {"0301", 8}, {"0401", 9}, {nullptr, -1},
};

// Which model each index sets up; indexes not listed (5, 8, -1) are unknown models.
struct model_index_row {
    int index;  // -1 ends the table
    int model;
};
constexpr model_index_row k_model_by_index[] = {
    {1, 101}, {2, 102}, {3, 103}, {4, 104}, {6, 202}, {7, 203}, {9, 401}, {-1, 0},
};

int model_for_index(int index)
{
    for (const model_index_row *row = k_model_by_index; row->index != -1; ++row) {
        if (row->index == index) {
            return row->model;
        }
    }
    return 0;
}

// The id as the topics carry it, cut in place: a line end ("\n" or "\r\n") goes,
// then anything beyond 14 characters, which is told with a warning when asked.
void trim_device_id(char *id, bool warn)
{
    size_t len = std::strlen(id);
    if (len > 0 && id[len - 1] == '\n') {
        id[--len] = '\0';
        if (len > 0 && id[len - 1] == '\r') {
            id[--len] = '\0';
        }
    }
    if (len <= static_cast<size_t>(k_device_id_len)) {
        return;
    }
    id[k_device_id_len] = '\0';
    if (warn) {
        my_zlog_warn("设备ID超过%d个字符，已截为: %s", k_device_id_len, id);
    }
}

}  // namespace

bool device_id_valid(const char *id)
{
    if (id == nullptr || *id == '\0') {
        return false;
    }
    size_t len = 0;
    for (const char *p = id; *p; ++p, ++len) {
        const char c = *p;
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (!safe || len >= static_cast<size_t>(k_device_id_len)) {
            return false;
        }
    }
    return true;
}

bool device_id_line_usable(const char *line)
{
    if (line == nullptr) {
        return false;
    }
    std::string id = line;
    trim_device_id(id.data(), false);
    return device_id_valid(id.c_str());
}

namespace {

enum class id_file_state { missing, unusable, usable };

// The id file's first line into buffer (at most 29 bytes, line feed kept).
id_file_state read_id_file(const std::string &path, char *buffer, int size)
{
    file_ptr fp(open_for_reading(path));
    if (!fp) {
        return id_file_state::missing;  // a link or no regular file counts as none
    }
    buffer[0] = '\0';
    const bool read = std::fgets(buffer, size, fp.get()) != nullptr;
    fp.reset();
    if (!read) {
        return id_file_state::unusable;  // empty
    }
    my_zlog_debug("读取到文件内容: %s", buffer);
    return device_id_line_usable(buffer) ? id_file_state::usable : id_file_state::unusable;
}

char s_buffer_device[k_first_line_len];

}  // namespace

char *device_inspect(void)
{
    const std::string path = car_home_path("Deviceld.txt");

    // asked on every start, whether or not the id file is in order
    char *backup = read_device_back_fail();
    bool unusable_told = false;
    // Without an id the vehicle has no topics to be reached on: wait for ever.
    for (;;) {
        const id_file_state state = read_id_file(path, s_buffer_device, sizeof s_buffer_device);
        if (state == id_file_state::usable) {
            return s_buffer_device;
        }
        if (state == id_file_state::missing) {
            if (backup) {
                return backup;
            }
            my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
            g_sleep_s(k_id_wait_s);
            continue;
        }
        // An id that cannot form topics would leave the vehicle deaf: it counts
        // as no id at all, so the newest usable backup takes its place.
        if (s_buffer_device[0] != '\0' && !unusable_told) {
            my_zlog_warn("设备ID无法组成主题，按空文件处理: %s", s_buffer_device);
            unusable_told = true;
        }
        if (backup) {
            backup = read_device_back_fail();
            if (backup) {
                return backup;
            }
            // the backup went away since the first look: wait as without one
        }
        my_zlog_debug("文件为空，等待中...");
        g_sleep_s(k_id_wait_s);
    }
}

char *device_id_read_once(void)
{
    s_buffer_device[0] = '\0';
    if (read_id_file(car_home_path("Deviceld.txt"), s_buffer_device, sizeof s_buffer_device) ==
        id_file_state::usable) {
        return s_buffer_device;
    }
    return read_device_back_fail();
}

int device_id_file_init(void)
{
    g_device_id = device_inspect();
    return 0;
}

char *device_id_function(void) { return g_device_id; }

HashTable *createHashTable(int size)
{
    if (size < 1) {
        return nullptr;
    }
    HashTable *table = static_cast<HashTable *>(std::malloc(sizeof(HashTable)));
    if (!table) {
        return nullptr;
    }
    table->buckets = static_cast<HashEntry **>(std::calloc(static_cast<size_t>(size), sizeof(HashEntry *)));
    if (!table->buckets) {
        std::free(table);
        return nullptr;
    }
    table->size = size;
    return table;
}

void freeHashTable(HashTable *table)
{
    if (!table) {
        return;
    }
    for (int i = 0; i < table->size; ++i) {
        HashEntry *entry = table->buckets[i];
        while (entry) {
            HashEntry *next = entry->next;
            std::free(entry);
            entry = next;
        }
    }
    std::free(table->buckets);
    std::free(table);
}

unsigned int hash(const char *key, unsigned int size)
{
    if (!key || size == 0) {
        return 0;
    }
    uint32_t value = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
        value = value * 32u + *p;  // wraps modulo 2^32
    }
    return value % size;
}

void insert(HashTable *table, const char *key, int value)
{
    if (!table || !key) {
        return;
    }
    HashEntry *entry = static_cast<HashEntry *>(std::malloc(sizeof(HashEntry)));
    if (!entry) {
        my_zlog_error("内存分配失败");
        return;
    }
    const unsigned int bucket = hash(key, static_cast<unsigned int>(table->size));
    entry->key = key;
    entry->value = value;
    entry->next = table->buckets[bucket];
    table->buckets[bucket] = entry;
}

int find(HashTable *table, const char *key)
{
    if (!table || !key) {
        return -1;
    }
    const unsigned int bucket = hash(key, static_cast<unsigned int>(table->size));
    for (const HashEntry *entry = table->buckets[bucket]; entry; entry = entry->next) {
        if (std::strcmp(entry->key, key) == 0) {
            return entry->value;
        }
    }
    return -1;
}

void hash_insert_init(HashTable *table)
{
    for (const model_code_row *row = k_model_codes; row->code; ++row) {
        insert(table, row->code, row->index);
    }
}

int device_judg(int index, const char *code)
{
    const int model = model_for_index(index);
    if (model == 0) {
        my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
        g_device_name_exists = 1;
        return 0;
    }
    device_init(model);
    my_zlog_info("使用型号%s", code);
    return 0;
}

namespace {

// The table index of a model code, -1 when the code is not in the table.
int model_code_index(const char *code)
{
    HashTable *table = createHashTable(k_device_model_bucket_count);
    if (!table) {
        // treated as an unknown code: the vehicle stays reachable on the substitute id
        my_zlog_error("内存分配失败");
        return -1;
    }
    hash_insert_init(table);
    const int index = find(table, code);
    freeHashTable(table);
    return index;
}

// Characters 3 to 6 of the id; a shorter id gives a shorter code, which no row matches.
void model_code_of(const char *id, char (&code)[k_model_code_len + 1])
{
    std::memset(code, 0, sizeof code);
    const size_t id_len = std::strlen(id);
    if (id_len > static_cast<size_t>(k_model_code_offset)) {
        const size_t n = std::min(id_len - k_model_code_offset, static_cast<size_t>(k_model_code_len));
        std::memcpy(code, id + k_model_code_offset, n);
    }
}

}  // namespace

int device_model_of(const char *id)
{
    if (!id) {
        return 0;
    }
    std::string trimmed = id;
    trim_device_id(trimmed.data(), false);
    char code[k_model_code_len + 1];
    model_code_of(trimmed.c_str(), code);
    return model_for_index(model_code_index(code));
}

int device_mqtt_topic_init(void)
{
    char *id = device_id_function();
    char empty_id[1] = "";
    if (!id) {
        id = empty_id;  // only when called before device_id_file_init: an unknown model
    }
    trim_device_id(id, true);

    char code[k_model_code_len + 1];
    model_code_of(id, code);
    my_zlog_info("开始初始化了");

    const int index = model_code_index(code);

    if (device_judg(index, code) == 0) {
        my_zlog_info("判断成功了");
    }

    g_sleep_s(k_model_setup_pause_s);

    const char *topic_id = g_device_name_exists == 1 ? k_substitute_id : id;
    std::snprintf(g_app2dev_topic, sizeof g_app2dev_topic, "app2dev/%s", topic_id);
    std::snprintf(g_dev2app_topic, sizeof g_dev2app_topic, "dev2app/%s", topic_id);
    std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", topic_id);
    std::snprintf(g_ser2dev_topic, sizeof g_ser2dev_topic, "ser2dev/%s", topic_id);
    my_zlog_info("1:%s,2:%s,3:%s,4:%s", g_app2dev_topic, g_dev2app_topic, g_pure_topic, g_ser2dev_topic);
    return 0;
}

char *mqtt_topic_pure_number(void) { return g_pure_topic; }
char *mqtt_topic_app2dev_number(void) { return g_app2dev_topic; }
char *mqtt_topic_dev2app_number(void) { return g_dev2app_topic; }
char *mqtt_topic_ser2dev_number(void) { return g_ser2dev_topic; }

namespace {

// The first line of version.conf into buffer: 1 when read, 0 when the file is
// empty, -1 when it cannot be opened.
int read_version_line(char *buffer, int size)
{
    const std::string path = car_home_path("version.conf");
    file_ptr fp(open_for_reading(path));
    if (!fp) {
        return -1;
    }
    return std::fgets(buffer, size, fp.get()) != nullptr ? 1 : 0;
}

}  // namespace

char *program_version(void)
{
    static char s_buffer_version[k_first_line_len];
    const int got = read_version_line(s_buffer_version, sizeof s_buffer_version);
    if (got < 0) {
        my_zlog_debug("版本文件无");
        return nullptr;
    }
    if (got > 0) {
        my_zlog_debug("读取到文件内容: %s", s_buffer_version);
        return s_buffer_version;
    }
    my_zlog_debug("文件为空，等待中...");
    return nullptr;
}

std::string program_version_text(void)
{
    char buffer[k_first_line_len];
    return read_version_line(buffer, sizeof buffer) > 0 ? std::string(buffer) : std::string();
}
