// Recording stand-ins in front of PATH for an in-process test: every tool named
// is a link to scripts/fakes/fake-tool in a scratch folder, which records its
// arguments in CAR_FAKE_LOG (the same folder) instead of running anything.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

class FakePath {
public:
    explicit FakePath(const std::vector<std::string> &tools);
    ~FakePath();
    FakePath(const FakePath &) = delete;
    FakePath &operator=(const FakePath &) = delete;

    // Each recorded call of the tool: its arguments.
    std::vector<std::vector<std::string>> calls(const std::string &tool) const;
    const std::string &folder() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_path_;
    bool had_fake_log_ = false;
    std::string old_fake_log_;
};

}  // namespace testsupport
