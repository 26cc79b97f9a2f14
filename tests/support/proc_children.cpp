/*
 * Finds the direct children of a process by walking the numeric folders of /proc and comparing the
 * parent pid in each stat file. A process that vanishes during the walk yields an empty text from
 * read_proc and is passed over.
 */
#include "support/proc_children.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

namespace {

std::string read_proc(const std::string &pid, const char *what)
{
    std::ifstream in("/proc/" + pid + "/" + what);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<ProcChild> children_of(pid_t parent)
{
    std::vector<ProcChild> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (dirent *entry = readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        // "pid (comm) state ppid ...": the command name may hold spaces and parentheses
        const std::string stat = read_proc(name, "stat");
        // In "7 (a) b) S 3" the last ")" ends the name; two characters on, the stream reads the
        // state S and the parent 3.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        if (!(rest >> state >> ppid) || ppid != parent) {
            continue;
        }
        std::string command = read_proc(name, "cmdline");
        // The kernel ends each argument with a zero byte, the last one too, so "sleep" and "5"
        // become "sleep 5 " with a space at the end.
        std::replace(command.begin(), command.end(), '\0', ' ');
        children.push_back({static_cast<pid_t>(std::stol(name)), state, command});
    }
    closedir(proc);
    return children;
}

}  // namespace testsupport
