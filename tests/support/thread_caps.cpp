#include "support/thread_caps.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace testsupport {

bool run_without_capabilities(std::initializer_list<int> caps, const std::function<void()> &fn)
{
    const std::vector<int> cleared(caps);
    bool dropped = false;
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            return;
        }
        for (int cap : cleared) {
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

}  // namespace testsupport
