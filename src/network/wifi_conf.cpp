// The saved-network file "/home/orangepi/car/master/device_wifi.conf": the network
// the device left for a change, with that network's saved password. Its existence
// means a change is pending; it outlives the process and reboots.
#include "network/wifi_conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/home_file.h"
#include "core/settings.h"
#include "modules/logger/mylog.h"
#include "network/wifi_process.h"

char wifi_Last_ssid[k_wifi_ssid_size] = "";
char wifi_Last_password[k_wifi_ssid_size] = "";

namespace {

constexpr int k_conf_line_size = 256;  // lines of up to 255 bytes
constexpr mode_t k_conf_mode = 0600;   // holds a password: owner only

std::string conf_path() { return car_home_path(k_wifi_conf_name); }

void copy_bounded(char *dst, std::size_t size, const char *src)
{
    std::size_t n = std::strlen(src);
    if (n > size - 1) {
        n = size - 1;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The SSID used as a POSIX basic expression against "path:line"; an empty SSID
// matches everything, an SSID that does not compile matches nothing.
class ssid_matcher {
public:
    explicit ssid_matcher(const char *ssid)
    {
        if (ssid[0] == '\0') {
            match_all_ = true;
            return;
        }
        const int rc = regcomp(&re_, ssid, REG_NOSUB);
        compiled_ = rc == 0;
        usable_ = rc != REG_ESPACE;
    }
    ~ssid_matcher()
    {
        if (compiled_) {
            regfree(&re_);
        }
    }
    ssid_matcher(const ssid_matcher &) = delete;
    ssid_matcher &operator=(const ssid_matcher &) = delete;

    bool usable() const { return usable_; }
    bool matches(const std::string &text) const
    {
        return match_all_ || (compiled_ && regexec(&re_, text.c_str(), 0, nullptr, 0) == 0);
    }

private:
    regex_t re_{};
    bool compiled_ = false;
    bool match_all_ = false;
    bool usable_ = true;
};

// Walks a profile folder the way a recursive search does: entries in directory
// order, sub-folders at the point where they are met, symbolic links skipped.
// `shown` is the path as it appears in the combined line (without CAR_ROOT, so
// the match does not depend on where the tree is rooted). True once a line matched.
bool search_profiles(const std::string &real, const std::string &shown, const ssid_matcher &matcher,
                     std::string *found)
{
    dir_ptr dir(opendir(real.c_str()));
    if (!dir) {
        return false;
    }
    while (dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string real_path = real + (real.back() == '/' ? "" : "/") + name;
        const std::string shown_path = shown + (shown.back() == '/' ? "" : "/") + name;
        struct stat st {};
        if (lstat(real_path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (search_profiles(real_path, shown_path, matcher, found)) {
                return true;
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        file_ptr fp(std::fopen(real_path.c_str(), "re"));
        if (!fp) {
            continue;
        }
        char *line = nullptr;
        std::size_t cap = 0;
        ssize_t len;
        bool hit = false;
        while ((len = getline(&line, &cap, fp.get())) >= 0) {
            if (len > 0 && line[len - 1] == '\n') {
                line[len - 1] = '\0';
            }
            if (!starts_with(line, "psk=")) {
                continue;
            }
            std::string combined = shown_path + ":" + line;
            if (matcher.matches(combined)) {
                *found = std::move(combined);
                hit = true;
                break;
            }
        }
        std::free(line);
        if (hit) {
            return true;
        }
    }
    return false;
}

// Writes the whole file aside and renames it into place: a power cut leaves the
// old file or the new one, never half a password line. The home is reached as
// every file of it is, so no part of the way is a link. 0, or -1.
int replace_conf(const std::string &path, const std::string &content)
{
    std::string name;
    fd_holder dir = open_parent_folder(path, &name);
    if (!dir) {
        return -1;
    }
    std::string temp;
    fd_holder fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(now.tv_nsec + attempt);
        fd.reset(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_conf_mode));
        if (!fd && errno != EEXIST) {
            return -1;
        }
    }
    if (!fd) {
        return -1;
    }
    bool ok = fchmod(fd.get(), k_conf_mode) == 0;  // whatever the umask
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && fsync(fd.get()) == 0;
    ok = close(fd.release()) == 0 && ok;
    ok = ok && renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0;
    if (!ok) {
        unlinkat(dir.get(), temp.c_str(), 0);
        return -1;
    }
    fsync(dir.get());  // the new name itself must survive the reboot that often follows
    return 0;
}

}  // namespace

int check_or_create_wifi_conf(void)
{
    const std::string path = conf_path();
    std::string name;
    fd_holder dir = open_parent_folder(path, &name);
    struct stat st;
    if (dir && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return 0;
    }
    fd_holder fd(dir ? openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_conf_mode)
                     : -1);
    if (!fd) {
        if (errno == EEXIST) {
            return 0;
        }
        std::perror("Failed to create device_wifi.conf");
        return -1;
    }
    fchmod(fd.get(), k_conf_mode);  // whatever the umask
    return 0;
}

int find_saved_password(const char *ssid, char *password, std::size_t size)
{
    if (ssid == nullptr || password == nullptr || size == 0) {
        return -1;
    }
    password[0] = '\0';
    ssid_matcher matcher(ssid);
    if (!matcher.usable()) {
        return -1;
    }
    std::string combined;
    if (!search_profiles(car_path(k_nm_connections_dir), k_nm_connections_dir, matcher, &combined)) {
        return 0;
    }
    // between the first and the second '=' of the combined line, or to its end
    const std::size_t first = combined.find('=');
    const std::size_t second = combined.find('=', first + 1);
    const std::string value = combined.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    copy_bounded(password, size, value.c_str());
    return 0;
}

int write_wifi_conf(void)
{
    char ssid[k_wifi_ssid_size] = "";
    if (get_command_output("iwgetid -r", ssid, sizeof ssid) == nullptr) {
        std::fputs("获取当前连接的 SSID 失败\n", stderr);
        return -1;
    }
    char password[k_wifi_ssid_size] = "";
    if (find_saved_password(ssid, password, sizeof password) != 0) {
        std::fputs("获取 WiFi 密码失败（可能无权限或未使用 NetworkManager）\n", stderr);
        return -1;
    }
    const std::string path = conf_path();
    const std::string content = std::string("SSID=") + ssid + "\nPASSWORD=" + password + "\n";
    if (replace_conf(path, content) != 0) {
        my_zlog_error("打开配置文件失败");
        return -1;
    }
    my_zlog_debug("已写入到配置文件: %s\n", path.c_str());
    return 0;
}

void delete_wifi_conf(void)
{
    const std::string home = car_path(k_car_home);
    dir_ptr dir = open_folder(home);
    if (!dir) {
        my_zlog_warn("opendir failed");
        return;
    }
    while (dirent *entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, k_wifi_conf_name) != 0) {
            continue;
        }
        const std::string path = home + "/" + entry->d_name;
        if (unlinkat(dirfd(dir.get()), entry->d_name, 0) == 0) {
            my_zlog_debug("Deleted: %s\n", path.c_str());
        } else {
            my_zlog_warn("Failed to delete");
        }
        break;
    }
}

int extract_wifi_file(void)
{
    file_ptr fp(open_for_reading(conf_path()));
    if (!fp) {
        std::perror("无法打开配置文件");
        return -1;
    }
    char line[k_conf_line_size];
    while (std::fgets(line, sizeof line, fp.get()) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (starts_with(line, "SSID=")) {
            copy_bounded(wifi_Last_ssid, sizeof wifi_Last_ssid, line + 5);
        } else if (starts_with(line, "PASSWORD=")) {
            copy_bounded(wifi_Last_password, sizeof wifi_Last_password, line + 9);
        }
    }
    my_zlog_debug("SSID: %s", wifi_Last_ssid);
    return 0;
}

int compare_ssid_with_file(void)
{
    get_current_wifi();
    file_ptr fp(open_for_reading(conf_path()));
    if (!fp) {
        std::perror("Failed to open device_wifi.conf");
        return -1;
    }
    char saved[k_wifi_ssid_size] = "";
    char line[k_conf_line_size];
    while (std::fgets(line, sizeof line, fp.get()) != nullptr) {
        if (starts_with(line, "SSID=")) {
            copy_bounded(saved, sizeof saved, line + 5);
            saved[std::strcspn(saved, "\n")] = '\0';
            break;
        }
    }
    my_zlog_debug("File SSID: %s", saved);
    my_zlog_debug("Current SSID: %s", current_ssid);
    if (std::strcmp(saved, current_ssid) != 0) {
        my_zlog_debug("wifi发生改变或其他问题");
        return 1;
    }
    my_zlog_debug("wifi没有发生改变或其他问题");
    return 0;
}
