// Retention: a day folder's age is its modification time, which every file
// added to it renews. Links are never followed: a link in the profile folder
// is not a day folder, and removal does not descend through links.
#include "internal.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::dbbackup {

Error ApplyRetention(const std::string& backupsDir, const std::string& domain, const std::string& profile, int days) {
  if (days <= 0) return {};
  std::string dir = pathutil::Join({backupsDir, domain, "database", profile});
  auto entries = osutil::ReadDir(dir);
  if (!entries) {
    if (errors::IsNotExist(entries.error())) return {};
    return entries.error();
  }
  int64_t cutoff = DaysBefore(Now(), days);
  for (const auto& entry : *entries) {
    if (!entry.isDir) continue;
    std::string path = pathutil::Join({dir, entry.name});
    auto info = osutil::Lstat(path);
    if (!info || !info->isDir) continue;
    if (info->mtime < cutoff) osutil::RemoveAll(path);
  }
  return {};
}

}  // namespace zun::dbbackup
