// The controller's log: six printf-style wrappers over zlog's category "my_log".
// Until mylog_init has succeeded, and after my_log_close, every message is dropped.
#pragma once

#include <cstddef>
#include <string>

#define CAR_PRINTF_LIKE __attribute__((format(printf, 1, 2)))

// 0 on success; 1 when zlog.conf cannot be created; 2 when the logger cannot be set up.
// A home that the desktop account swapped for a link is no failure: the logger
// is up then, writing to standard error alone (levels info and worse).
int mylog_init(void);
void my_log_close(void);
// Whether records go anywhere now.
bool my_zlog_ready(void);
// An error that must be seen even when the log file is what cannot be written
// (its own folder is the one refused): logged, and also written on standard
// error unless errors go there already (under systemd, or without a home).
void my_zlog_error_seen(const char *fmt, ...) CAR_PRINTF_LIKE;

void my_zlog_debug(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_info(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_notice(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_warn(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_error(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_fatal(const char *fmt, ...) CAR_PRINTF_LIKE;

// A value from outside as a log line shows it: whole up to max_bytes, else its
// first max_bytes (cut at the start of a character) and its full length, so a
// 30 KB field costs a line, not a rotation. Null reads as empty.
std::string log_text_cut(const char *text, std::size_t max_bytes);
// The cut of an id, a user name or a date in the log.
inline constexpr std::size_t k_log_value_bytes = 64;

// The built-in configuration, written to zlog.conf when it does not exist.
extern const char *const c_config_content;
