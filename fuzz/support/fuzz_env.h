// What every fuzz target shares: a scratch home for the controller, the logger
// writing into it (size-bounded), instant waits, and the answers of the tools
// that the controller would start as child processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// How a stand-in tool behaves for one start.
struct tool_answer {
    bool starts = true;   // false: the start fails as for a program not on PATH
    std::string output;   // what the tool prints (standard output and error)
    int exit_code = 0;    // 0..255
};

// Decides each start from its argument list; null: every tool starts, prints
// nothing and succeeds.
using tool_table_fn = tool_answer (*)(const std::vector<std::string> &argv);
void fuzz_set_tools(tool_table_fn table);
// Every tool from now on prints this output and ends with this exit code.
void fuzz_set_tool_output(std::string output, int exit_code = 0);
tool_answer fuzz_tool_answer(const std::vector<std::string> &argv);

// Once per process: a fresh scratch folder as CAR_ROOT (the controller's home,
// its log folder and NetworkManager's profile folder made), the settings read,
// every whole-second wait instant, and the working folder moved into the
// scratch so relative paths land there too. With `with_log`, the logger is set
// up with a size-bounded file in the scratch folder.
void fuzz_env_init(bool with_log);

// The scratch folder (CAR_ROOT).
const std::string &fuzz_root();

// Writes the bytes to the file (created or truncated): true when all were written.
bool fuzz_write_file(const std::string &path, std::string_view bytes);
// write(2) until every byte is out: true, or false on an error.
bool fuzz_write_all(int fd, std::string_view bytes);

// Removes every entry of the folder (not the folder itself), recursively.
void fuzz_clear_folder(const std::string &path);

// How many whole-second waits the controller asked for since the last call.
int fuzz_take_sleeps();
