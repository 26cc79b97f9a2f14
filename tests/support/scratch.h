// A scratch CAR_ROOT for one test: a fresh folder with the controller's home in it,
// applied to the settings, and removed again at the end.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

class ScratchRoot {
public:
    // Creates the folder, sets CAR_ROOT to it and reloads the settings.
    // With make_home, "<root>/home/orangepi/car/master" exists too.
    explicit ScratchRoot(bool make_home = true);
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    const std::string &path() const { return dir_.path(); }
    std::string home() const { return path() + "/home/orangepi/car/master"; }
    std::string log_path() const { return home() + "/log/log.log"; }

    void write(const std::string &absolute_path, const std::string &content) const;
    std::string read(const std::string &absolute_path) const;

private:
    TempDir dir_;
};

// Starts the logger in the current scratch root (mylog_init) and closes it at the end.
class LogSession {
public:
    explicit LogSession(const ScratchRoot &root);
    ~LogSession();
    int init_result() const { return rc_; }
    // Records logged so far, and those whose message part (after "] ") equals `message`.
    std::vector<std::string> lines() const;
    bool has(const std::string &level, const std::string &message) const;
    bool contains(const std::string &text) const;

private:
    std::string path_;
    int rc_;
};

std::vector<std::string> read_lines(const std::string &path);
std::string read_file(const std::string &path);

}  // namespace testsupport
