// The reports' and maintenance commands' Windows side: access lists instead
// of modes and owners, host files copied rather than linked, no install.sh
// and no distribution.
#include "osutil/access_windows.h"
#include "report_platform.h"

namespace zun::cliapp {

const bool kLinkedHostFiles = false;
const bool kSelfUpgrade = false;

std::pair<std::string, bool> readDistro() { return {"", false}; }

Result<bool> readableByAllLocalUsers(const std::string& path) { return osutil::FileAdmitsLocalUsers(path); }

}  // namespace zun::cliapp
