// The owner of an open stdio file, for every unit that reads or writes one, and
// the owner of a bare descriptor (sockets).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>

// Closes a stdio file when it goes out of scope. A file whose close result
// matters (one just written) is closed by hand: std::fclose(fp.release()).
struct file_closer {
    void operator()(std::FILE *fp) const { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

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
    explicit operator bool() const { return fd_ >= 0; }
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
