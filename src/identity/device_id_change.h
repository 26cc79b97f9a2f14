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
// new id and requests the reboot. The id must be valid (device_id_valid) and the
// date twelve digits naming an existing minute, later than the newest backup's
// stamp, with no backup of that name yet; otherwise nothing is moved or written.
// 0 when the id file was absent (nothing done) or the new id was written; -1 when
// the id or date was refused or a step failed.
int device_changename_back(const char *date, const char *id);
// Writes the id without a line end, flushes it to disk and runs "sudo reboot".
// 0 after requesting the reboot; -1 without a reboot when the file cannot be
// opened, written or synced (a failed write leaves no file at path).
int write_device_id(const char *path, const char *id);

// Seconds since the epoch of the "%Y%m%d%H%M" stamp after the name's last dot, as
// local standard time; 0 when the name carries no such stamp.
int64_t extract_timestamp(const char *filename);
// A malloc'd copy of the name of the regular file with the greatest stamp (> 0;
// the first one listed among equals), or null.
char *find_latest_file(const char *folder);
// A malloc'd full path of the newest backup, or null.
char *device_changename_back_fail(void);
// buffer_device_change_fail holding the first line of the newest backup whose id
// can form topics (empty and unusable ones are passed over), or null when there
// is none or the newest one met cannot be opened.
char *read_device_back_fail(void);
