// The reports' and maintenance commands' unix side: permissions, links,
// install.sh and /etc/os-release.
#include "app.h"
#include "cliapp/version_internal.h"
#include "osutil/file.h"
#include "report_platform.h"

namespace zun::cliapp {

const bool kLinkedHostFiles = true;
const bool kSelfUpgrade = true;

std::pair<std::string, bool> readDistro() {
  auto text = osutil::ReadRegularFile("/etc/os-release", 64 << 10);
  if (!text) return {"", false};
  return osReleasePrettyName(*text);
}

Result<bool> readableByAllLocalUsers(const std::string& path) {
  auto info = osutil::Stat(path);
  if (!info) return Fail(info.error());
  return (info->mode & 0004) != 0;
}

}  // namespace zun::cliapp
