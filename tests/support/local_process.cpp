/*
 * Lets a test start a server as a separate process and follow it through the shell, signals, /proc
 * and loopback connections. start_watched runs its script through run_capture and takes the pid
 * that the shell prints. process_alive and end_process then work from that pid alone, and
 * wait_until gives them polling with a deadline.
 */
#include "support/local_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string run_capture(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    std::string out;
    char buf[256];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return out;
}

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

bool port_answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

bool process_alive(pid_t pid)
{
    // Signal 0 only asks whether the process exists. A pid of 0 or below would address process
    // groups instead of one process.
    if (pid <= 0 || kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name may itself contain ")", so the last one ends it, and the state letter
    // stands two characters on. When the line cannot be read, the answer of kill stands and the
    // process counts as alive.
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Checked only after done() has failed, so the condition is tried at least once even with
        // a timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t start_watched(const std::string &command, const std::string &log_path)
{
    // The subshell is the watcher: once a second it checks this test process and the server, and
    // when either is gone it sends the server a kill. Its output goes to /dev/null because
    // run_capture reads until the last holder of the pipe closes it, which would otherwise block
    // for as long as the watcher lives.
    const std::string script = command + " >>" + shell_quote(log_path) + " 2>&1 & pid=$!; ( while kill -0 " +
                               std::to_string(getpid()) +
                               " 2>/dev/null && kill -0 $pid 2>/dev/null; do sleep 1; done; kill $pid 2>/dev/null )"
                               " </dev/null >/dev/null 2>&1 & echo $pid";
    return static_cast<pid_t>(std::stol(run_capture(script)));
}

void end_process(pid_t pid)
{
    if (!process_alive(pid)) {
        return;
    }
    kill(pid, SIGTERM);
    if (!wait_until([pid] { return !process_alive(pid); }, 10s)) {
        kill(pid, SIGKILL);
        wait_until([pid] { return !process_alive(pid); }, 10s);
    }
}

}  // namespace testsupport
