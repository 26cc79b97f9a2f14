// A fresh folder for one test, removed with everything in it at the end.
// Header-only, so that the tests of the simulated board and of the bundled
// logger, which link nothing of the controller, share it too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// Creates "<base>/<prefix>-XXXXXX" and returns its path; base defaults to
// $TMPDIR, or /tmp when that is unset or empty. Throws std::runtime_error
// when the folder cannot be made.
inline std::string make_temp_dir(std::string_view prefix, std::string base = "")
{
    if (base.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/" + std::string(prefix) + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder " + pattern);
    }
    return buf.data();
}

class TempDir {
public:
    explicit TempDir(std::string_view prefix, std::string base = "") : path_(make_temp_dir(prefix, std::move(base))) {}
    ~TempDir()
    {
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // A path inside the folder.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Leaves the folder in place at the end, for a look after the test.
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace testsupport
