// Running the Wi-Fi tools (nmcli, ping, sudo) as child processes with an argument
// list, never through a shell, and reading nmcli's terse output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Where a child's standard output and standard error go.
enum class wifi_output {
    capture,  // both into one pipe that the parent reads (standard error merged)
    discard,  // both to /dev/null
    inherit,  // the controller's own
};

// One child process. Standard input is /dev/null; the child starts with the
// default signal dispositions and an empty signal mask, whatever the thread that
// starts it had. The destructor drains the pipe and reaps the child if wait()
// was not called, so no zombie and no blocked writer is left behind.
class wifi_process {
public:
    // argv[0] is looked up on PATH.
    wifi_process(const std::vector<std::string> &argv, wifi_output mode);
    ~wifi_process();
    wifi_process(const wifi_process &) = delete;
    wifi_process &operator=(const wifi_process &) = delete;

    bool started() const { return pid_ > 0; }
    // The captured output, for reading line by line; null unless capturing.
    FILE *output() const { return out_; }
    // At most max_bytes of the captured output (less when the child ends first).
    std::string read_at_most(std::size_t max_bytes);
    // Drops what is left of the output and waits for the end: the exit status,
    // 128 + n for a child ended by signal n, -1 when it never started.
    int wait();

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    int status_ = -1;
};

// Runs argv to its end with the given output; the exit status as wifi_process::wait.
int wifi_run(const std::vector<std::string> &argv, wifi_output mode);

// nmcli's terse output (-t) separates fields by ':' and escapes a ':' or '\'
// inside a value with a backslash. Splits the line at its first unescaped ':':
// the part before it, unescaped, into `first`, everything after it unchanged into
// `rest`. False when there is no unescaped ':'.
bool nmcli_terse_split(std::string_view line, std::string *first, std::string *rest);
// Removes the escaping backslashes of one terse value.
std::string nmcli_terse_unescape(std::string_view value);
