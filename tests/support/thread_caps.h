// Capabilities are per thread on Linux: a test that must see what an account
// without some privilege sees runs that part on a thread of its own with them
// cleared from its effective set, and the rest of the process keeps them.
#pragma once

#include <functional>
#include <initializer_list>

namespace testsupport {

// Runs fn on a new thread without the capabilities `caps` (CAP_DAC_OVERRIDE, ...)
// in its effective set, and waits for it. False when they could not be
// cleared; fn has not run then.
bool run_without_capabilities(std::initializer_list<int> caps, const std::function<void()> &fn);

// Whether this process may run a thread first-in first-out at `priority`:
// CAP_SYS_NICE in its effective set, or an RLIMIT_RTPRIO that reaches it.
bool may_run_realtime(int priority);

}  // namespace testsupport
