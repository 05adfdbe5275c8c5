// What the tests of the Windows privileged routines reach into.
#pragma once

#include <functional>

namespace zun::osutil {

// Called between a failed first attempt and the retry of WriteFilePrivileged
// and RemoveFilePrivileged; tests use it to end what made the first fail.
extern std::function<void()> testHookBeforeRetry;

}  // namespace zun::osutil
