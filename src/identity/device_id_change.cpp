#include "identity/device_id_change.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/settings.h"
#include "core/home_file.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"

char buffer_device_change_fail[k_backup_line_len];

namespace {

constexpr const char *k_id_file_name = "Deviceld.txt";
constexpr const char *k_backup_folder_name = "deviceback";
constexpr size_t k_stamp_max_chars = 19;      // looked at after the last dot
constexpr const char *k_stamp_format = "%Y%m%d%H%M";
constexpr size_t k_stamp_digits = 12;

// A regular file of the backup folder with the stamp of its name.
struct backup_entry {
    int64_t stamp;
    std::string name;
};

// The backups that count (stamp > 0), newest first; among equal stamps in
// directory order. False when the folder cannot be opened.
bool list_backups(const char *folder, std::vector<backup_entry> &out)
{
    dir_ptr dir = open_folder(folder);
    if (!dir) {
        return false;
    }
    while (const struct dirent *entry = readdir(dir.get())) {
        if (entry->d_type != DT_REG) {
            continue;
        }
        const int64_t stamp = extract_timestamp(entry->d_name);
        if (stamp > 0) {
            out.push_back({stamp, entry->d_name});
        }
    }
    dir.reset();
    std::stable_sort(out.begin(), out.end(),
                     [](const backup_entry &a, const backup_entry &b) { return a.stamp > b.stamp; });
    return true;
}

// Twelve digits naming a minute that exists ("%Y%m%d%H%M"; 30 February does not).
bool backup_date_valid(const char *date)
{
    if (std::strlen(date) != k_stamp_digits) {
        return false;
    }
    for (const char *p = date; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    struct tm tm = {};
    const char *end = strptime(date, k_stamp_format, &tm);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    struct tm normal = tm;
    if (timegm(&normal) == -1 && errno == EOVERFLOW) {
        return false;
    }
    return normal.tm_year == tm.tm_year && normal.tm_mon == tm.tm_mon && normal.tm_mday == tm.tm_mday &&
           normal.tm_hour == tm.tm_hour && normal.tm_min == tm.tm_min;
}

// The date names the backup that is the way back: it must be later than every
// backup already there, or the rollback would take another id than the one moved
// now, and it must not replace a backup.
bool backup_date_acceptable(const char *date, const std::string &folder, const std::string &backup_name)
{
    if (!backup_date_valid(date)) {
        my_zlog_warn("备份日期无效，已拒绝: %s", log_text_cut(date, k_log_value_bytes).c_str());
        return false;
    }
    const std::string backup_path = folder + "/" + backup_name;
    if (file_exists(backup_path.c_str())) {
        my_zlog_warn("备份文件已存在，已拒绝: %s", backup_path.c_str());
        return false;
    }
    std::vector<backup_entry> backups;
    list_backups(folder.c_str(), backups);  // no folder yet: no backup to be later than
    if (!backups.empty() && extract_timestamp(backup_name.c_str()) <= backups.front().stamp) {
        my_zlog_warn("备份日期不晚于最新备份%s，已拒绝: %s", backups.front().name.c_str(),
                     log_text_cut(date, k_log_value_bytes).c_str());
        return false;
    }
    return true;
}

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
    my_zlog_debug("设备ID: %s", log_text_cut(id->valuestring, k_log_value_bytes).c_str());
    my_zlog_debug("日期: %s", log_text_cut(date->valuestring, k_log_value_bytes).c_str());
    return 0;
}

int device_changename_back(const char *date, const char *id)
{
    // Nothing is moved or written for an id that could not form topics or a date
    // that would not make the backup the way back.
    if (!id || !device_id_valid(id)) {
        my_zlog_warn("新设备ID无效，已拒绝: %s", log_text_cut(id, k_log_value_bytes).c_str());
        return -1;
    }
    const std::string id_path = car_home_path(k_id_file_name);
    if (!file_exists(id_path.c_str())) {
        my_zlog_warn("设备文件不存在: %s", id_path.c_str());
        return 0;
    }
    my_zlog_debug("设备文件存在，准备备份");

    const std::string folder = car_home_path(k_backup_folder_name);
    // twelve digits: never a "/" leading out of the backup folder
    const std::string backup_name = std::string(k_id_file_name) + "." + (date ? date : "");
    if (!date || !backup_date_acceptable(date, folder, backup_name)) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    if (create_directory_if_not_exists(folder.c_str()) != 0) {
        my_zlog_error("创建备份目录失败");
        return -1;
    }
    my_zlog_debug("新文件名: %s", backup_name.c_str());

    if (rename_and_move_file(id_path.c_str(), backup_name.c_str(), folder.c_str()) != 0) {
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
    file_ptr fp(open_for_writing(path));
    if (!fp) {
        my_zlog_error("无法写入文件: %s", path);
        return -1;
    }
    // The reboot follows at once: the id and the folder entry must be on disk
    // first. A write or sync that fails (a full card) leaves no empty or partial
    // id file: without one the next start takes the backup just made, the old id.
    const bool written = std::fputs(id, fp.get()) >= 0 && std::fflush(fp.get()) == 0 && fsync(fileno(fp.get())) == 0;
    const int write_error = errno;
    const bool closed = std::fclose(fp.release()) == 0;
    if (!written || !closed) {
        my_zlog_warn("同步到磁盘失败: %s (%s)", path, errno_text(written ? errno : write_error).c_str());
        if (unlink_below_home(path) != 0 && errno != ENOENT) {
            my_zlog_warn("无法删除未写完的文件: %s (%s)", path, errno_text(errno).c_str());
        }
        sync_parent_folder(path);
        my_zlog_error("无法写入文件: %s", path);
        return -1;
    }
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
    std::vector<backup_entry> backups;
    if (!list_backups(folder, backups)) {
        my_zlog_error("无法打开目录: %s", folder);
        return nullptr;
    }
    return backups.empty() ? nullptr : strdup(backups.front().name.c_str());
}

namespace {

// The full path of a backup, logged as the way back.
std::string backup_path_of(const std::string &folder, const std::string &name)
{
    std::string path = folder + "/" + name;
    my_zlog_debug("回退路径为: %s", path.c_str());
    return path;
}

}  // namespace

char *device_changename_back_fail(void)
{
    const std::string folder = car_home_path(k_backup_folder_name);
    char *name = find_latest_file(folder.c_str());
    if (!name) {
        my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    const std::string path = backup_path_of(folder, name);
    std::free(name);
    return strdup(path.c_str());
}

char *read_device_back_fail(void)
{
    const std::string folder = car_home_path(k_backup_folder_name);
    std::vector<backup_entry> backups;
    if (!list_backups(folder.c_str(), backups)) {
        my_zlog_error("无法打开目录: %s", folder.c_str());
    }
    if (backups.empty()) {
        my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    // The newest backup whose id can form topics; an empty or broken one is
    // passed over for the one before it.
    for (const backup_entry &backup : backups) {
        const std::string path = backup_path_of(folder, backup.name);
        file_ptr fp(open_for_reading(path));
        if (!fp) {
            // start-up then waits for the id file as without a backup: an older
            // backup would bring back an id older than the one moved last
            const int err = errno;
            my_zlog_warn("无法打开备份文件: %s (%s)", path.c_str(), errno_text(err).c_str());
            return nullptr;
        }
        if (!std::fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, fp.get())) {
            my_zlog_debug("读取备份文件失败");
            continue;
        }
        fp.reset();
        my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
        if (device_id_line_usable(buffer_device_change_fail)) {
            return buffer_device_change_fail;
        }
        my_zlog_warn("备份文件中的设备ID无法组成主题: %s", path.c_str());
    }
    return nullptr;
}
