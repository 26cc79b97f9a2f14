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

ScratchRoot::ScratchRoot(bool make_home)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/car-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = buf.data();
    if (make_home) {
        fs::create_directories(home());
    }
    setenv("CAR_ROOT", root_.c_str(), 1);
    settings_load();
}

ScratchRoot::~ScratchRoot()
{
    unsetenv("CAR_ROOT");
    settings_load();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void ScratchRoot::write(const std::string &absolute_path, const std::string &content) const
{
    fs::path p(root_ + absolute_path);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ScratchRoot::read(const std::string &absolute_path) const
{
    return read_file(root_ + absolute_path);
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
