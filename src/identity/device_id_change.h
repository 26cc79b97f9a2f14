// The id change of message 2002 with its dated backups, and the way back to the
// newest backup when the id file is missing at start.
#pragma once

#include <cstdint>

struct cJSON;

inline constexpr int k_backup_line_len = 40;
// The newest backup's first line, as last read by read_device_back_fail.
extern char buffer_device_change_fail[k_backup_line_len];

// Message 2002: the body's "id" and "date" strings go to device_changename_back.
// A body without both as strings is ignored with a warning. Always 0.
int device_mqttchange_name(const cJSON *body);
// Moves the id file into the backup folder as "Deviceld.txt.<date>", writes the
// new id and requests the reboot. 0 when the id file was absent (nothing done) or
// the new id was written; -1 when the date holds a "/" or a step failed.
int device_changename_back(const char *date, const char *id);
// Writes the id without a line end, flushes it to disk and runs "sudo reboot".
// 0 after requesting the reboot, -1 when the file cannot be opened for writing.
int write_device_id(const char *path, const char *id);

// Seconds since the epoch of the "%Y%m%d%H%M" stamp after the name's last dot, as
// local standard time; 0 when the name carries no such stamp.
int64_t extract_timestamp(const char *filename);
// A malloc'd copy of the name of the regular file with the greatest stamp (> 0;
// the first one listed among equals), or null.
char *find_latest_file(const char *folder);
// A malloc'd full path of the newest backup, or null.
char *device_changename_back_fail(void);
// buffer_device_change_fail holding the newest backup's first line, or null when
// there is no backup or it cannot be opened or read.
char *read_device_back_fail(void);
