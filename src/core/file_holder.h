// The owner of an open stdio file, for every unit that reads or writes one, and
// the owner of a bare descriptor (sockets).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

// Closes a stdio file when it goes out of scope. A file whose close result
// matters (one just written) is closed by hand: std::fclose(fp.release()).
struct file_closer {
    void operator()(std::FILE *fp) const { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// What fopen(path, "w") gives, for a regular file only: the service runs as
// root in folders another account owns, so a symbolic link put in the file's
// place is not followed (ELOOP) and a FIFO or device there is not opened or
// waited on (ENXIO, EINVAL); nothing outside the folder is written or emptied.
inline file_ptr open_for_writing(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::FILE *fp = nullptr;
    if (fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0 || (fp = fdopen(fd, "w")) == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    return file_ptr(fp);
}

// Closes a descriptor when it goes out of scope; moves, never copies.
class fd_holder {
public:
    fd_holder() = default;
    explicit fd_holder(int fd) : fd_(fd) {}
    fd_holder(fd_holder &&other) noexcept : fd_(other.release()) {}
    fd_holder &operator=(fd_holder &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() { reset(); }

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
