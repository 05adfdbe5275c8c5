// The reports' and maintenance commands' Windows side: access lists instead
// of modes and owners, host files copied rather than linked, no install.sh
// and no distribution.
#include "osutil/access_windows.h"
#include "report_platform.h"

namespace zun::cliapp {

const bool kUnixPermissions = false;
const bool kLinkedHostFiles = false;
const bool kSelfUpgrade = false;

std::vector<std::string> programEntryNames(const std::string& entry) {
  // Asked to run "app", the program search starts "app.exe"; a dot in the
  // last element stops it from adding anything.
  size_t slash = entry.find_last_of("/\\");
  std::string_view base = std::string_view(entry).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.find('.') != std::string_view::npos) return {entry};
  return {entry, entry + ".exe"};
}

std::pair<std::string, bool> readDistro() { return {"", false}; }

Result<bool> readableByAllLocalUsers(const std::string& path) { return osutil::FileAdmitsLocalUsers(path); }

}  // namespace zun::cliapp
