#include "media/browser_open.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/child_process.h"
#include "core/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"

char gwebcam[k_gwebcam_size];

namespace {

constexpr const char *k_browser_account = "orangepi";
constexpr const char *k_browser_program = "chromium-browser --use-fake-ui-for-media-stream";
// The fixed search command; it goes through the shell as it is.
constexpr const char *k_search_command = "xdotool search --class \"chromium-browser\"";
constexpr const char *k_xauthority_path = "/home/orangepi/.Xauthority";
constexpr int k_window_id_read_size = 32;     // at most 31 characters of a line
constexpr int k_key_command_text_size = 128;  // at most 127 characters

// Key commands started by refreshes and not yet collected. A refresh (MQTT thread)
// adds to it; the refresh and the camera-page thread collect.
std::mutex s_key_children_mutex;
std::vector<pid_t> s_key_children;

// The browser running now, for the end of the controller; the start and the
// end take the lock, so no browser starts after the end.
std::mutex s_browser_mutex;
pid_t s_browser_pid = -1;
bool s_browser_ended = false;

int open_camera_page(const std::string &page_url, const char *query)
{
    const std::string address = page_url + query + mqtt_topic_pure_number();
    std::snprintf(gwebcam, sizeof(gwebcam), "su - %s -c \"%s %s\"", k_browser_account, k_browser_program,
                  address.c_str());

    // su hands the command text to the account's shell: the address goes in
    // quoted for that shell, so no character of the id is read by it.
    std::string inner = std::string(k_browser_program) + " " + camera_shell_quote(address);
    std::unique_lock<std::mutex> hold(s_browser_mutex);
    if (s_browser_ended) {
        return 0;  // the controller is ending: no browser is started any more
    }
    child_process browser({"su", "-", k_browser_account, "-c", inner}, child_output::inherit);
    s_browser_pid = browser.pid();
    hold.unlock();
    // The browser runs for long: the key commands of refreshes meanwhile are
    // collected while waiting.
    browser.wait_ticking(k_browser_wait_tick_ms, [] { refresh_cam_reap(); });
    hold.lock();
    s_browser_pid = -1;
    hold.unlock();
    my_zlog_debug("%s", gwebcam);
    my_zlog_debug("open cam");
    return 0;
}

}  // namespace

void camera_browser_end(void)
{
    std::lock_guard<std::mutex> hold(s_browser_mutex);
    s_browser_ended = true;
    if (s_browser_pid > 0) {
        // su hands the signal on to the browser it runs
        kill(s_browser_pid, SIGTERM);
        s_browser_pid = -1;
    }
}

// The X authority of the desktop account, for the window commands. Written only
// when it differs: after start-up the environment is never changed.
void browser_env_init(void)
{
    const std::string path = car_path(k_xauthority_path);
    const char *current = std::getenv("XAUTHORITY");
    if (current == nullptr || path != current) {
        setenv("XAUTHORITY", path.c_str(), 1);
    }
}

namespace {

bool is_window_id(const char *text)
{
    if (*text == '\0') {
        return false;
    }
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// One key command for a window, started and left running.
void start_key_command(const char *window_id)
{
    char text[k_key_command_text_size];
    std::snprintf(text, sizeof(text), "xdotool windowactivate --sync %s key Ctrl+r", window_id);

    child_process key({"xdotool", "windowactivate", "--sync", window_id, "key", "Ctrl+r"}, child_output::inherit);
    const int rc = key.start_error();
    if (rc == EAGAIN || rc == ENOMEM) {
        std::fprintf(stderr, "Failed to fork: %s\n", std::strerror(rc));
        return;
    }
    std::printf("Executing in child process: %s\n", text);
    std::fflush(stdout);
    if (rc != 0) {
        // the child existed but could not run the program
        std::fprintf(stderr, "Failed to execute command: %s\n", std::strerror(rc));
        return;
    }
    std::lock_guard<std::mutex> lock(s_key_children_mutex);
    s_key_children.push_back(key.release());
}

}  // namespace

std::string camera_shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

void opencamsh(void)
{
    my_zlog_info("Mode 1: 执行代码A");
    opencamsh_china();
}

int opencamsh_china(void) { return open_camera_page(g_settings.camera_page_url, "?dev="); }

int opencamsh_abroad(void) { return open_camera_page(g_settings.camera_page_url_abroad, "/?dev="); }

int refresh_cam_reap(void)
{
    std::lock_guard<std::mutex> lock(s_key_children_mutex);
    std::vector<pid_t> running;
    for (pid_t pid : s_key_children) {
        if (!child_reaped(pid)) {
            running.push_back(pid);
        }
    }
    s_key_children.swap(running);
    return static_cast<int>(s_key_children.size());
}

void refresh_cam(void)
{
    refresh_cam_reap();
    browser_env_init();

    child_process search({"sh", "-c", k_search_command}, child_output::capture_stdout);
    if (search.output() == nullptr) {
        const int error = search.start_error();
        std::fprintf(stderr, "Failed to execute search command: %s\n", std::strerror(error != 0 ? error : errno));
        return;
    }

    // A window id is a number: a line that is not all digits, or longer than the
    // read size, is no window of the browser and is skipped.
    char line[k_window_id_read_size];
    bool in_long_line = false;
    while (std::fgets(line, sizeof(line), search.output()) != nullptr) {
        const bool whole = std::strchr(line, '\n') != nullptr || std::feof(search.output());
        const bool skip = in_long_line || !whole;
        in_long_line = !whole;
        line[std::strcspn(line, "\n")] = '\0';
        if (skip || !is_window_id(line)) {
            continue;
        }
        start_key_command(line);
    }
    search.wait();
    my_zlog_debug("刷新成功");
}
