/*
 * Redirects tool lookups to recording links for as long as the object lives, then restores the
 * environment. PATH and CAR_FAKE_LOG belong to the whole process, so overlapping objects must be
 * destroyed in reverse order. The recorded arguments are read back from one log per tool in the
 * same folder.
 */
#include "mqtt/fake_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/scratch.h"

namespace testsupport {

namespace fs = std::filesystem;

FakePath::FakePath(const std::vector<std::string> &tools) : dir_("car-fakes")
{
    const std::string fake = std::string(CAR_SOURCE_DIR) + "/scripts/fakes/fake-tool";
    for (const std::string &tool : tools) {
        fs::create_symlink(fake, folder() + "/" + tool);  // throws: no test runs the real tool
        // A link can be created even when its target is missing; access follows it and notices.
        // Throwing here leaves the environment untouched, which matters because the destructor
        // won't run.
        if (access((folder() + "/" + tool).c_str(), X_OK) != 0) {
            throw std::runtime_error("stand-in not executable: " + tool);
        }
    }
    const char *path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (folder() + ":" + old_path_).c_str(), 1);
    if (const char *log = std::getenv("CAR_FAKE_LOG")) {
        had_fake_log_ = true;
        old_fake_log_ = log;
    }
    setenv("CAR_FAKE_LOG", folder().c_str(), 1);
}

FakePath::~FakePath()
{
    setenv("PATH", old_path_.c_str(), 1);
    if (had_fake_log_) {
        setenv("CAR_FAKE_LOG", old_fake_log_.c_str(), 1);
    } else {
        unsetenv("CAR_FAKE_LOG");
    }
}

std::vector<std::vector<std::string>> FakePath::calls(const std::string &tool) const
{
    std::vector<std::vector<std::string>> out;
    for (const std::string &line : read_lines(folder() + "/" + tool + ".log")) {
        std::vector<std::string> args;
        std::size_t start = 0;
        for (;;) {
            std::size_t tab = line.find('\t', start);
            // Without a further tab the length is huge and substr stops at the line's end; "a\tb"
            // gives "a", "b".
            args.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        out.push_back(args);
    }
    return out;
}

}  // namespace testsupport
