// The owner of an open stdio file, for every unit that reads or writes one.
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
