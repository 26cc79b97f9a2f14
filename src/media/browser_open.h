// The camera page: a Chromium browser on the board, run as the desktop account
// orangepi, showing the video service's page for this device ("?dev=" and the
// id), kept open by the camera-page thread and reloaded on command (messages 2
// and 2012) in every browser window with xdotool.
#pragma once

#include <string>
#include <string_view>

inline constexpr int k_gwebcam_size = 2048;
// The browser command text last built, kept for the log. Camera-page thread only.
extern char gwebcam[k_gwebcam_size];

// While the browser runs, the camera-page thread wakes this often to collect the
// finished key commands of refreshes.
inline constexpr int k_browser_wait_tick_ms = 200;

// Logs "Mode 1: 执行代码A" and opens the domestic camera page. Returns when the
// browser ends. Camera-page thread.
void opencamsh(void);
// Runs the browser on page URL + "?dev=" + id (or page URL + "/?dev=" + id for the
// abroad form) and waits for it to end; always 0.
int opencamsh_china(void);
int opencamsh_abroad(void);

// The end of the controller: the browser running now gets SIGTERM, and none is
// started after. Any thread.
void camera_browser_end(void);

// Reloads the page in every browser window: one "xdotool windowactivate --sync
// <id> key Ctrl+r" per window id that "xdotool search --class chromium-browser"
// lists, all started at once and not waited for. On the MQTT thread; it is held
// only for the search.
void refresh_cam(void);

// Puts XAUTHORITY (the desktop account's authority file, under CAR_ROOT) into the
// environment. Called once at start-up, before the worker threads exist, so the
// environment never changes under a thread that reads it; a refresh finds it set.
void browser_env_init(void);

// Collects the key commands of earlier refreshes that have ended, without
// waiting for the others; the number still running. Called by each refresh and
// whenever the camera-page thread wakes, so none stays a finished child entry.
int refresh_cam_reap(void);

// The text in single quotes for the account's shell, each embedded single quote
// written as '\'' : the shell hands it on unchanged, whatever it holds.
std::string camera_shell_quote(std::string_view text);
