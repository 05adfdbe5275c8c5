// The steps of the privileged writes that both platforms share, and the
// platform calls they are made of (privileged_unix.cpp, which hands them to
// the root boundary, and privileged_windows.cpp).
#pragma once

#include <string>
#include <string_view>

#include "osutil.h"

namespace zun::osutil {

// ---- platform calls ----

// The atomic write shared by the plain and the privileged routine.
Error atomicWrite(const std::string& path, std::string_view data, const WriteSpec& spec);
// Whether the plain write's failure is one that the fallback may mend
// (unix: a lack of permission, which sudo may have; Windows: anything but
// a target of the wrong kind, for one plain retry).
bool fallbackMayMend(const Error& err);
// The write again, elevated (unix) or once more (Windows).
Error writeFilePrivilegedFallback(const std::string& path, std::string_view data, const WriteSpec& spec);

}  // namespace zun::osutil
