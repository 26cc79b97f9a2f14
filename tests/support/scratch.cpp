#include "support/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/settings.h"
#include "modules/logger/mylog.h"

namespace testsupport {

namespace fs = std::filesystem;

ScratchRoot::ScratchRoot(bool make_home) : dir_("car-test")
{
    if (make_home) {
        fs::create_directories(home());
    }
    setenv("CAR_ROOT", path().c_str(), 1);
    // the stand-ins keep their files below the same root; the controller's own
    // CAR_ROOT never reaches a child
    setenv("CAR_FAKE_ROOT", path().c_str(), 1);
    // no service manager's journal: a test that wants one sets it
    unsetenv("JOURNAL_STREAM");
    settings_load();
}

ScratchRoot::~ScratchRoot()
{
    unsetenv("CAR_ROOT");
    unsetenv("CAR_FAKE_ROOT");
    settings_load();
}

void ScratchRoot::write(const std::string &absolute_path, const std::string &content) const
{
    fs::path p(path() + absolute_path);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ScratchRoot::read(const std::string &absolute_path) const
{
    return read_file(path() + absolute_path);
}

LogSession::LogSession(const ScratchRoot &root) : path_(root.log_path()), rc_(mylog_init()) {}

LogSession::~LogSession() { my_log_close(); }

std::vector<std::string> LogSession::lines() const { return read_lines(path_); }

bool LogSession::has(const std::string &level, const std::string &message) const
{
    const std::string tail = "[" + level + "] " + message;
    for (const std::string &line : lines()) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

bool LogSession::contains(const std::string &text) const
{
    for (const std::string &line : lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::stringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    // A live log ends in the room its logger has taken ahead of the records: zero
    // bytes after the last line end, which are no line.
    if (!lines.empty() && lines.back().find_first_not_of('\0') == std::string::npos) {
        lines.pop_back();
    }
    return lines;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport
