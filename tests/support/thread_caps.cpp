/*
 * Uses the raw capget and capset calls on a short-lived thread, and reads the process's status and
 * limits to tell whether a real-time priority is allowed.
 */
#include "support/thread_caps.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

bool run_without_capabilities(std::initializer_list<int> caps, const std::function<void()> &fn)
{
    const std::vector<int> cleared(caps);
    bool dropped = false;
    std::thread worker([&] {
        // Pid 0 means the calling thread, so the caller's own set is untouched.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            return;
        }
        for (int cap : cleared) {
            // Version 3 splits the set into two 32-bit words: capability 33 is bit 1 of data[1].
            data[cap / 32].effective &= ~(1u << (cap % 32));
        }
        if (syscall(SYS_capset, &header, data) != 0) {
            return;
        }
        dropped = true;
        fn();
    });
    worker.join();
    return dropped;
}

bool may_run_realtime(int priority)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is hexadecimal; shifting brings the wanted capability to bit 0.
        if (line.rfind("CapEff:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_NICE) & 1) {
            return true;
        }
    }
    rlimit limit{};
    return getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= static_cast<rlim_t>(priority);
}

}  // namespace testsupport
