// The steps of the privileged writes that both platforms share, and the
// platform calls they are made of (privileged_unix.cpp,
// privileged_windows.cpp).
#pragma once

#include <string>
#include <string_view>

#include "osutil.h"

namespace zun::osutil {

// Something other than a folder or a regular file where a file is written.
extern const Error errNotRegular;
Error notRegular(const std::string& path);
// A write onto something that is not a file: no elevation changes that.
bool isWrongKind(const Error& err);
// What every refusal of root's walk wraps (never made on Windows).
extern const Error errRefusedForRoot;
// A refusal of the walk, or a target of the wrong kind: elevation cannot
// mend it, so the message carries no hint about it.
bool sudoCannotMend(const Error& err);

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
