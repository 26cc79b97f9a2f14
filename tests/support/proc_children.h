// The children of a process as /proc shows them, finished ones (zombies) included.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ProcChild {
    pid_t pid;
    char state;           // 'Z' for a finished child not yet collected
    std::string command;  // the arguments joined by spaces (empty for a zombie)
};

std::vector<ProcChild> children_of(pid_t parent);

}  // namespace testsupport
