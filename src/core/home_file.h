// Opening the files of the controller's home folder. The service runs as root,
// but "/home/orangepi/car", "/home/orangepi/car/master" and everything below
// belong to the desktop account, which can rename them and put a link, a FIFO
// or a file of its own in any place there. Only "/home/orangepi" (a name in
// root's "/home") and the folders above it are trusted; below it no link is
// followed in any part of the path, a file read is a regular file, and a file
// written is one this process owns or creates itself. A home that is no folder
// of its own (a link put in the place of "master" or "car") is refused whole:
// nothing is read or written through it, and that is told once, as an error,
// until the home can be reached again. A path outside the home is trusted up
// to its last part, which is still never followed as a link.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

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

// lstat(2) of a name reached as above: 0, or -1 with errno.
int stat_below_home(const std::string &path, struct stat *st);

// The folder path, each missing folder on the way made (mode 0755, from the
// outside in). Strictly below the home, whatever else lies in a folder's place
// (a link, a file, a FIFO) is removed by name and the folder made, said in
// *replaced ("<path> is a link", "<path> is not a folder"); the home and the
// folders that hold it are never replaced. An invalid descriptor with errno
// and the folder that could not be made or reached in *failed. The folders
// made are added to *made, when given, from the outside in.
fd_holder make_folders(const std::string &path, std::string *replaced, std::string *failed,
                       std::vector<std::string> *made = nullptr);

// True while the home was last found to be no folder of its own.
bool home_refused();
