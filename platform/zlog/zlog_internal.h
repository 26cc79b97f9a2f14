// Inner pieces of the zlog-compatible logger, shared by its units: levels,
// compiled formats, log files with their rotation, and the loaded configuration.
// Nothing here is thread-safe on its own; the API unit holds one mutex around
// every use.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zlog_internal {

// ---- levels (zlog_values.cpp)

// "DEBUG" ... "FATAL"; "UNKNOWN" for a value that is none of the six.
const char *level_upper(int level);
const char *level_lower(int level);
// The value of a level name in any case; -1 when there is no such level.
int level_from_name(std::string_view name);

// ---- value syntax of the configuration (zlog_values.cpp)

struct rotation;

std::string_view trim(std::string_view s);
bool equals_nocase(std::string_view a, std::string_view b);
// Letters, digits and '_', at least one.
bool is_identifier(std::string_view s);
// The text between the double quotes that open and close value.
bool unquote(std::string_view value, std::string *out);
// Decimal digits only, at most limit.
bool parse_digits(std::string_view s, unsigned long long limit, unsigned long long *out);
// 1024, 1KB, 2MB, 1G ...: K, M and G with or without B, any case, powers of 1024.
bool parse_size(std::string_view s, unsigned long long *out);
// An octal mode such as 600 or 0640.
bool parse_perms(std::string_view s, mode_t *out);
// "30D" keeps thirty days; "10MB * 5" rotates past 10MB keeping five; "10MB" keeps all.
bool parse_rotation(std::string_view s, rotation *out);

// ---- formats (zlog_format.cpp)

enum class item_kind { literal, date, level_upper, level_lower, message, newline, category, file, line, func, pid };

// One piece of a %d(...) directive: strftime text, or the sub-second digits
// of %ms (3 digits) or %us (6 digits).
struct date_piece {
    std::string strftime_text;
    int subsec_digits = 0;
    // The text of the last second rendered: it changes once a second, records
    // come many times more often. Rendering runs under the logger's mutex.
    mutable time_t rendered_sec = -1;
    mutable std::string rendered;
};

struct format_item {
    item_kind kind = item_kind::literal;
    bool left_align = false;
    int width = 0;
    int precision = -1;  // the most bytes kept of the item's text; -1 no limit
    std::string text;    // literal text
    std::vector<date_piece> date;
};

struct format {
    std::string name;
    std::vector<format_item> items;
    bool ends_with_newline = false;
};

// 0 and the compiled pattern, or -1 with the reason in *why.
int format_compile(const std::string &pattern, format *out, std::string *why);

// What one record holds while its formats are rendered.
struct record {
    std::string_view category;
    std::string_view file;
    std::string_view func;
    long line = 0;
    int level = 0;
    struct timespec now {};
    const struct tm *local = nullptr;  // now, broken down in local time
    std::string_view message;
};

// Appends the record in format f to *out (which the caller has cleared).
void format_render(const format &f, const record &r, std::string *out);

// Cuts a rendered record to at most max bytes without splitting a UTF-8
// character; when keep_newline, the last byte kept is a line end.
void record_cut(std::string *out, size_t max, bool keep_newline);

// ---- log files and rotation (zlog_output.cpp)

struct rotation {
    int keep_days = 0;     // ND: one file per local day, N days kept; 0 off
    off_t max_size = 0;    // SIZE * COUNT: rotate before passing SIZE; 0 off
    int keep_count = 0;    // rotated files kept by size; 0 no limit
};

struct log_file {
    std::string path;  // CAR_ROOT already applied
    // The folder up to which the path is trusted: the trusted folder given at
    // start (by default the configuration's own folder) when the file lies
    // below it, else the file's own folder. Below it the folders may belong to
    // another account: no link there is followed.
    std::string trusted;
    rotation rot;
    mode_t perms = 0600;
    // What this file and its rotated files may hold on disk together; 0 no limit.
    // The current file takes at most a quarter of it before it rotates by size.
    off_t budget = 0;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;       // end of the records in the file
    off_t alloc_end = 0;  // length of the file: the records, then room taken ahead in a flood
    off_t ahead = 0;      // room taken at the last growth in this flood
    int burst = 0;        // records since the last pause
    char *map = nullptr;  // shared mapping of the file from map_off; records are copied into it
    off_t map_off = 0;
    size_t map_len = 0;
    int guard_slot = -1;  // the mapping's place in the fault guard, -1 none
    bool mapped_io = true;       // false after a mapping failed: records go out with write(2)
    long long last_write_ns = 0; // monotonic time of the last record written
    long long last_check_ns = 0; // monotonic time the path was last compared with the open file
    long day = 0;         // YYYYMMDD of the latest record in the file
    unsigned long long dropped = 0;        // records lost since the last one written
    unsigned long long dropped_total = 0;  // records lost since the logger started
    bool noted = false;          // an open or write failure was reported since the last record written
    bool rotate_noted = false;   // a rotation failure was reported since the last rotation done
};

// The folder part of a path: "." without a "/", "/" for a file in the root.
std::string folder_of(std::string_view path);
// Whether path names something inside folder (not folder itself).
bool is_below(std::string_view path, std::string_view folder);
// The folder that holds path, reached from trusted one part at a time, never
// through a link; when path is not below trusted, its folder by path. -1 with
// errno (ENOTDIR, ELOOP or ENOENT) when a part is a link, no folder or missing.
int open_folder_of(const std::string &path, const std::string &trusted);

// Writes one whole record, opening the file on first use and rotating it as
// its rule and its budget say. 0 when written, -1 when the record was dropped
// (and counted in dropped_total).
int file_write(log_file *f, const char *data, size_t len, const struct tm &local_now);
// Unmaps and closes the file, giving back the room taken ahead of the records.
void file_close(log_file *f);

// write(2) until every byte is out (normally one call); 0 or -1.
int write_all(int fd, const char *data, size_t len);

// YYYYMMDD of a broken-down local time.
long day_number(const struct tm &t);

// ---- configuration (zlog_conf.cpp)

enum class selector_op { all, at_least, only, all_but };
enum class output_kind { file, to_stdout, to_stderr };

struct rule {
    std::string category;  // "*" for every category
    selector_op op = selector_op::all;
    int level = 0;
    output_kind out = output_kind::file;
    size_t file_index = 0;
    size_t format_index = 0;
};

struct config {
    bool strict = true;
    size_t buf_min = 1024;
    size_t buf_max = 2 * 1024 * 1024;  // 0: no limit
    mode_t perms = 0600;
    std::vector<format> formats;       // [0] is the default format
    std::vector<rule> rules;
    std::vector<log_file> files;       // one per distinct path
};

// Whether rule r takes a record of this level; its category is matched when the
// category handle is made (zlog_values.cpp).
bool level_takes(const rule &r, int level);

// Reads the configuration at path; absolute rule paths are put below root.
// When path lies below trusted (empty: the configuration's own folder), the
// configuration is reached from trusted without following a link, and so is
// every file of a rule below it. 0 on success; -1 when unreadable, or when
// strict and any line is in error.
int config_load(const char *path, const std::string &root, const std::string &trusted, config *out);

}  // namespace zlog_internal
