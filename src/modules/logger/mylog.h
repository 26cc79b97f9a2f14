// The controller's log: six printf-style wrappers over zlog's category "my_log".
// Until mylog_init has succeeded, and after my_log_close, every message is dropped.
#pragma once

#define CAR_PRINTF_LIKE __attribute__((format(printf, 1, 2)))

// 0 on success; 1 when zlog.conf cannot be created; 2 when the logger cannot be set up.
int mylog_init(void);
void my_log_close(void);

void my_zlog_debug(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_info(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_notice(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_warn(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_error(const char *fmt, ...) CAR_PRINTF_LIKE;
void my_zlog_fatal(const char *fmt, ...) CAR_PRINTF_LIKE;

// The built-in configuration, written to zlog.conf when it does not exist.
extern const char *const c_config_content;
