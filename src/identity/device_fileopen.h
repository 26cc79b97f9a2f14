// File helpers of the id change and its backups: existence, folders, copying,
// moving across file systems, and flushing to disk.
#pragma once

#include <string>

#include "core/home_file.h"

// The system's text for an error number (thread-safe, unlike strerror).
std::string errno_text(int err);

// 1 when something of that name exists (any kind of file), else 0.
int file_exists(const char *path);

// Creates every missing folder along the path with mode 0755. 0 when the path and
// all its parents exist afterwards (a path that exists is passed over, whatever
// its kind); -1 when the path is too long or a folder cannot be made or reached
// (no link is followed below the desktop account's home).
int create_directory_if_not_exists(const char *path);

// Copies the source byte for byte into the destination, which is created or
// truncated. 0 on success, -1 on failure.
int copy_file(const char *src, const char *dst);

// Moves the source into the folder under the new name, replacing a file of that
// name; across file systems by copying and deleting the source. 0 when the source
// now lies in the folder under the new name, -1 otherwise.
int rename_and_move_file(const char *src, const char *new_name, const char *dest_folder);

// fsync of a file or folder (opened read-only for it). 0, or -1 after a warning.
int sync_to_disk(const char *path);
// fsync of the folder that holds the path.
int sync_parent_folder(const char *path);
