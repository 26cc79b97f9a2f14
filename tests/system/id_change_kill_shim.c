/* Preloaded into the controller by the id-change kill tests: it ends the process
 * with SIGKILL at one step of writing a new id, as a power cut or the OOM killer
 * would. The step is read from the file "$CAR_ROOT/kill_at", which is removed as
 * the shim fires, so the restart after it runs undisturbed:
 *   before_rename  the id file is about to be moved into the backup folder
 *   after_rename   it has been moved
 *   after_create   the new, still empty id file exists
 *   after_write    the new id has been handed to the kernel (not yet on disk)
 *   after_fsync    the new id is on disk
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static FILE *s_id_file;

static int ends_with_id_file(const char *path)
{
    static const char name[] = "/Deviceld.txt";
    size_t len = path ? strlen(path) : 0;
    return len >= sizeof name - 1 && strcmp(path + len - (sizeof name - 1), name) == 0;
}

/* Fires when the armed step is `step`. */
static void kill_at(const char *step)
{
    const char *root = getenv("CAR_ROOT");
    char path[4096];
    char armed[64] = "";
    snprintf(path, sizeof path, "%s/kill_at", root ? root : "");
    FILE *fp = fopen(path, "r");
    if (!fp) {
        return;
    }
    if (!fgets(armed, sizeof armed, fp)) {
        armed[0] = '\0';
    }
    fclose(fp);
    armed[strcspn(armed, "\r\n")] = '\0';
    if (strcmp(armed, step) == 0) {
        unlink(path);
        kill(getpid(), SIGKILL);
    }
}

/* The controller moves the id file by its name in the home folder's descriptor. */
int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static int (*real)(int, const char *, int, const char *);
    if (!real) {
        real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    }
    const int moving_id = from && (strcmp(from, "Deviceld.txt") == 0 || ends_with_id_file(from));
    if (moving_id) {
        kill_at("before_rename");
    }
    const int rc = real(from_dir, from, to_dir, to);
    if (moving_id) {
        kill_at("after_rename");
    }
    return rc;
}

/* The controller opens the files it writes by descriptor, then as a stream: the
 * id file is recognised when its descriptor becomes a stream for writing. */
FILE *fdopen(int fd, const char *mode)
{
    static FILE *(*real)(int, const char *);
    if (!real) {
        real = (FILE * (*)(int, const char *)) dlsym(RTLD_NEXT, "fdopen");
    }
    FILE *fp = real(fd, mode);
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (fp && mode && mode[0] == 'w' && n > 0) {
        path[n] = '\0';
        if (ends_with_id_file(path)) {
            s_id_file = fp;
            kill_at("after_create");
        }
    }
    return fp;
}

int fflush(FILE *fp)
{
    static int (*real)(FILE *);
    if (!real) {
        real = (int (*)(FILE *))dlsym(RTLD_NEXT, "fflush");
    }
    const int rc = real(fp);
    if (fp && fp == s_id_file) {
        kill_at("after_write");
    }
    return rc;
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    }
    const int rc = real(fd);
    if (s_id_file && fd == fileno(s_id_file)) {
        kill_at("after_fsync");
    }
    return rc;
}
