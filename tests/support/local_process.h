// Small helpers for tests that start local servers (brokers) as processes of
// their own: shell quoting, running a command for its output, watching a
// process and a loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

std::string shell_quote(const std::string &text);
// Runs a shell command and returns its standard output; throws when it fails.
std::string run_capture(const std::string &command);
// Something accepts TCP connections on 127.0.0.1:port.
bool port_answers(int port);
// A loopback TCP port that nothing listens on right now.
int free_port();
// Alive and not a zombie (a broker is not the test's child: nobody reaps it soon).
bool process_alive(pid_t pid);
// Polls every 20 ms; false when the deadline came first.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout);
// Starts `command` (a program and its arguments, already quoted) in the
// background with its output appended to log_path, watched so that it ends when
// this test process does even if the test dies first; returns its pid.
pid_t start_watched(const std::string &command, const std::string &log_path);
// SIGTERM, then SIGKILL if it is still there after a few seconds.
void end_process(pid_t pid);

}  // namespace testsupport
