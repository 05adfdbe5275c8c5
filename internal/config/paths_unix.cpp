// Where the workspace lives by default, and what its root says about the
// environment, on unix systems.
#include "config.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::config {

std::string inferEnvironmentFromZunHome(const std::string& root) {
  for (const char* prefix : {"/opt/", "/srv/", "/var/"}) {
    if (hasPathPrefix(root, prefix)) return "production";
  }
  return "development";
}

std::string DefaultZunHome(const std::string&) { return pathutil::Join({osutil::HomeDir(), "zun"}); }

}  // namespace zun::config
