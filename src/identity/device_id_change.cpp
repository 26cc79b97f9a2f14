#include "identity/device_id_change.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/child_process.h"
#include "core/settings.h"
#include "identity/device_fileopen.h"
#include "modules/logger/mylog.h"

char buffer_device_change_fail[k_backup_line_len];

namespace {

constexpr const char *k_id_file_name = "Deviceld.txt";
constexpr const char *k_backup_folder_name = "deviceback";
constexpr size_t k_backup_name_len = 256;     // "Deviceld.txt.<date>" cut to 255 bytes
constexpr size_t k_stamp_max_chars = 19;      // looked at after the last dot
constexpr const char *k_stamp_format = "%Y%m%d%H%M";

}  // namespace

int device_mqttchange_name(const cJSON *body)
{
    const cJSON *id = cJSON_IsObject(body) ? cJSON_GetObjectItem(body, "id") : nullptr;
    const cJSON *date = cJSON_IsObject(body) ? cJSON_GetObjectItem(body, "date") : nullptr;
    if (!cJSON_IsString(id) || !id->valuestring || !cJSON_IsString(date) || !date->valuestring) {
        my_zlog_warn("修改设备号消息缺少字符串id或date，已忽略");
        return 0;
    }
    device_changename_back(date->valuestring, id->valuestring);
    // after a successful change the reboot is already under way
    my_zlog_debug("设备ID: %s", id->valuestring);
    my_zlog_debug("日期: %s", date->valuestring);
    return 0;
}

int device_changename_back(const char *date, const char *id)
{
    const std::string id_path = car_home_path(k_id_file_name);
    if (!file_exists(id_path.c_str())) {
        my_zlog_warn("设备文件不存在: %s", id_path.c_str());
        return 0;
    }
    my_zlog_debug("设备文件存在，准备备份");

    // the date becomes part of a file name: a "/" would lead out of the backup folder
    if (!date || !id || std::strchr(date, '/')) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    const std::string folder = car_home_path(k_backup_folder_name);
    if (create_directory_if_not_exists(folder.c_str()) != 0) {
        my_zlog_error("创建备份目录失败");
        return -1;
    }
    char backup_name[k_backup_name_len];
    std::snprintf(backup_name, sizeof backup_name, "%s.%s", k_id_file_name, date);
    my_zlog_debug("新文件名: %s", backup_name);

    if (rename_and_move_file(id_path.c_str(), backup_name, folder.c_str()) != 0) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    // The backup is the way back if the new id does not make it: on disk before the reboot.
    const std::string backup_path = folder + "/" + backup_name;
    sync_to_disk(backup_path.c_str());
    sync_to_disk(folder.c_str());

    return write_device_id(id_path.c_str(), id);
}

int write_device_id(const char *path, const char *id)
{
    file_ptr fp(std::fopen(path, "w"));
    if (!fp) {
        my_zlog_error("无法写入文件: %s", path);
        return -1;
    }
    // the reboot follows at once: the id and the folder entry must be on disk first
    if (std::fputs(id, fp.get()) < 0 || std::fflush(fp.get()) != 0 || fsync(fileno(fp.get())) != 0) {
        my_zlog_warn("同步到磁盘失败: %s", path);
    }
    fp.reset();
    sync_parent_folder(path);

    my_zlog_debug("成功写入设备ID到 %s", path);
    reboot_device();
    return 0;
}

int64_t extract_timestamp(const char *filename)
{
    const char *dot = filename ? std::strrchr(filename, '.') : nullptr;
    if (!dot) {
        return 0;
    }
    char stamp[k_stamp_max_chars + 1] = {};
    std::strncat(stamp, dot + 1, k_stamp_max_chars);

    struct tm tm = {};
    // characters behind a complete stamp are ignored
    if (!strptime(stamp, k_stamp_format, &tm)) {
        return 0;
    }
    tm.tm_sec = 0;
    tm.tm_isdst = 0;  // standard time, whatever the season
    return static_cast<int64_t>(std::mktime(&tm));
}

char *find_latest_file(const char *folder)
{
    DIR *dir = opendir(folder);
    if (!dir) {
        my_zlog_error("无法打开目录: %s", folder);
        return nullptr;
    }
    int64_t best_stamp = 0;
    std::string best_name;
    bool found = false;
    while (const struct dirent *entry = readdir(dir)) {
        if (entry->d_type != DT_REG) {
            continue;
        }
        const int64_t stamp = extract_timestamp(entry->d_name);
        // strictly greater: among equal stamps the first listed stays
        if (stamp > best_stamp) {
            best_stamp = stamp;
            best_name = entry->d_name;
            found = true;
        }
    }
    closedir(dir);
    return found ? strdup(best_name.c_str()) : nullptr;
}

char *device_changename_back_fail(void)
{
    const std::string folder = car_home_path(k_backup_folder_name);
    char *name = find_latest_file(folder.c_str());
    if (!name) {
        my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    const size_t len = folder.size() + 1 + std::strlen(name) + 1;
    char *path = static_cast<char *>(std::malloc(len));
    if (!path) {
        my_zlog_error("内存分配失败");
        std::free(name);
        return nullptr;
    }
    std::snprintf(path, len, "%s/%s", folder.c_str(), name);
    std::free(name);
    my_zlog_debug("回退路径为: %s", path);
    return path;
}

char *read_device_back_fail(void)
{
    char *path = device_changename_back_fail();
    if (!path) {
        return nullptr;
    }
    file_ptr fp(std::fopen(path, "r"));
    if (!fp) {
        // start-up then waits for the id file as without a backup
        const int err = errno;
        my_zlog_warn("无法打开备份文件: %s (%s)", path, errno_text(err).c_str());
        std::free(path);
        return nullptr;
    }
    std::free(path);
    if (!std::fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, fp.get())) {
        my_zlog_debug("读取备份文件失败");
        return nullptr;
    }
    fp.reset();
    my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
    return buffer_device_change_fail;
}
