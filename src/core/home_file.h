// Opening the files of the controller's home folder. The service runs as root,
// but everything below "/home/orangepi/car/master" belongs to the desktop
// account, which can put a link, a FIFO or a file of its own in any place
// there. The home folder itself and the folders above it are the installer's
// and are trusted; below it no link is followed in any part of the path, a
// file read is a regular file, and a file written is one this process owns or
// creates itself. A path outside the home is trusted up to its last part,
// which is still never followed as a link.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>

#include "core/file_holder.h"

struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// The folder that holds `path`, reached as said above, and the last part's
// name in *name. An invalid descriptor with errno set when a part below the
// home is a link or no folder (ENOTDIR, ELOOP) or missing (ENOENT).
fd_holder open_parent_folder(const std::string &path, std::string *name);

// A regular file for reading, as fopen(path, "r") but never through a link and
// never waiting on a FIFO. Null with errno set (ENOENT when it is missing).
// A file refused for what it is (a link, not a regular file) is told with one
// warning naming the path and the reason, until it can be read again; the
// caller treats it as missing.
file_ptr open_for_reading(const std::string &path);

// What fopen(path, "w") gives, for a regular file only: nothing outside the
// folder is written or emptied. Below the home, a file that is not this
// process's own (a link, a FIFO, another account's file, one with a second
// hard link) is removed by name and created afresh, so the write never reaches
// what it names or shares it with anyone; outside the home such a file is
// refused (ELOOP, ENXIO, EINVAL).
file_ptr open_for_writing(const std::string &path);

// A folder to list; the same refusals as open_for_reading, told the same way.
dir_ptr open_folder(const std::string &path);

// Any kind of file, opened with flags (O_NOFOLLOW and O_CLOEXEC added), for
// what needs only a descriptor (fsync of a file or a folder).
fd_holder open_below_home(const std::string &path, int flags);

// rename(2) and unlink(2) of names reached as above. 0, or -1 with errno.
int rename_below_home(const std::string &from, const std::string &to);
int unlink_below_home(const std::string &path);
