#include "identity/device_fileopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "modules/logger/mylog.h"

namespace {

constexpr size_t k_path_buffer_len = 1024;
constexpr size_t k_copy_chunk_len = 1024;

}  // namespace

std::string errno_text(int err)
{
    char buf[128];
    // the GNU form: returns either buf or a constant text
    return strerror_r(err, buf, sizeof buf);
}

int file_exists(const char *path)
{
    struct stat st;
    return (path && stat_below_home(path, &st) == 0) ? 1 : 0;
}

int create_directory_if_not_exists(const char *path)
{
    if (!path) {
        return -1;
    }
    const size_t len = std::strlen(path);
    const bool ends_with_slash = len > 0 && path[len - 1] == '/';
    // the path, a closing "/" and the terminating zero must fit
    if (len + (ends_with_slash ? 0 : 1) + 1 > k_path_buffer_len) {
        my_zlog_error("路径过长: %s", path);
        return -1;
    }
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    // what exists under the name is passed over, whatever its kind
    struct stat st;
    if (stat_below_home(folder, &st) == 0) {
        return 0;
    }
    std::string replaced;
    std::string failed;
    std::vector<std::string> made;
    // made as the home's own folders are: nothing followed on the way
    const bool ok = static_cast<bool>(make_folders(folder, &replaced, &failed, &made));
    const int err = errno;
    for (const std::string &one : made) {
        my_zlog_debug("已创建目录: %s", one.c_str());
    }
    if (!ok) {
        my_zlog_error("创建目录失败: %s (%s)", failed.c_str(), errno_text(err).c_str());
        return -1;
    }
    return 0;
}

int copy_file(const char *src, const char *dst)
{
    file_ptr in(open_for_reading(src));
    if (!in) {
        my_zlog_warn("无法打开源文件: %s", src);
        return -1;
    }
    // Closes the file on the early returns; the last step takes it out with release(), so that it
    // is not closed twice.
    file_ptr out(open_for_writing(dst));
    if (!out) {
        my_zlog_warn("无法打开目标文件: %s", dst);
        return -1;
    }
    char chunk[k_copy_chunk_len];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) {
        if (std::fwrite(chunk, 1, n, out.get()) < n) {
            my_zlog_warn("写入文件出错: %s", dst);
            return -1;
        }
    }
    // a write that only fails when the buffer is flushed counts as a failed write too
    if (std::fclose(out.release()) != 0) {
        my_zlog_warn("写入文件出错: %s", dst);
        return -1;
    }
    return 0;
}

int rename_and_move_file(const char *src, const char *new_name, const char *dest_folder)
{
    char dest[k_path_buffer_len];
    const int n = std::snprintf(dest, sizeof dest, "%s/%s", dest_folder, new_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dest) {
        // a cut destination would put the file under a wrong name
        my_zlog_warn("移动文件失败: %s", errno_text(ENAMETOOLONG).c_str());
        return -1;
    }
    my_zlog_debug("尝试移动文件: %s -> %s", src, dest);

    if (rename_below_home(src, dest) == 0) {
        my_zlog_debug("文件已移动至 %s", dest);
        return 0;
    }
    const int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", src, dest, errno_text(err).c_str());

    // Only EXDEV means that a copy can succeed where the rename could not; the source stays in
    // place after other errors.
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", errno_text(err).c_str());
        return -1;
    }
    if (copy_file(src, dest) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", src, dest);
        return -1;
    }
    // Deleted only after a complete copy. If this fails, the file exists in both places and the
    // move still counts as failed.
    if (unlink_below_home(src) != 0) {
        my_zlog_warn("删除源文件失败: %s", src);
        return -1;
    }
    my_zlog_debug("跨文件系统移动成功: %s", dest);
    return 0;
}

int sync_to_disk(const char *path)
{
    // never waits on a FIFO put in a backup's place
    fd_holder fd = open_below_home(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        const int err = errno;
        my_zlog_warn("同步到磁盘失败: %s (%s)", path, errno_text(err).c_str());
        return -1;
    }
    int rc = 0;
    if (fsync(fd.get()) != 0) {
        const int err = errno;
        my_zlog_warn("同步到磁盘失败: %s (%s)", path, errno_text(err).c_str());
        rc = -1;
    }
    return rc;
}

int sync_parent_folder(const char *path)
{
    const std::string_view full(path);
    const size_t slash = full.find_last_of('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x"; without the middle case the
    // root would become an empty path.
    const std::string folder = slash == std::string_view::npos ? std::string(".")
                               : slash == 0                    ? std::string("/")
                                                               : std::string(full.substr(0, slash));
    return sync_to_disk(folder.c_str());
}
