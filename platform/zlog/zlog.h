// zlog-compatible logger: the calls the controller makes of zlog 1.2, over a
// configuration file in zlog's syntax.
//
// Every call may come from any thread. A record is in the kernel's hands, whole,
// before vzlog returns: a crash of the process loses nothing already logged.
// Read by zlog_init from the environment: CAR_ROOT, put before every absolute
// file path of a rule, and CAR_LOG_MAX_MB, the disk budget in MiB (1..100000,
// default 200) that a rule's file and its rotated files share with the other
// files of the configuration: past its share the current file rotates by size,
// and the oldest rotated files are removed. A record that finds no room on the
// disk is dropped and counted; the next one tries again. One process at a time
// writes a log file: another writer is noticed within a tenth of a second.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

typedef enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120
} zlog_level;

// 0 on success, -1 when the file cannot be read, when (with strict init, the
// default) it holds an error, or when the logger is already up.
int zlog_init(const char *config);
// zlog_init, trusting the folders up to `trusted` (a folder that holds config;
// null: config's own folder) and no further: the configuration and every file
// of a rule that lies below `trusted` are reached from it one part at a time,
// never through a link, when they are opened and whenever the open file is
// compared with its path. A part swapped for a link makes that file one that
// cannot be opened. (An extension of this project; zlog has no such call.)
int zlog_init_trusting(const char *config, const char *trusted);
// null when the logger is not initialised; the same handle for the same name
zlog_category_t *zlog_get_category(const char *cname);
// Closes the files and frees every category; later calls do nothing.
void zlog_fini(void);

// Does nothing for a null category or one obtained before the last zlog_fini.
void vzlog(zlog_category_t *category,
           const char *file, size_t filelen,
           const char *func, size_t funclen,
           long line, int level,
           const char *format, va_list args);

void zlog(zlog_category_t *category,
          const char *file, size_t filelen,
          const char *func, size_t funclen,
          long line, int level,
          const char *format, ...) __attribute__((format(printf, 8, 9)));

#ifdef __cplusplus
}
#endif
