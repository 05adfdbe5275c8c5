// Where the workspace lives by default, and what its root says about the
// environment, on Windows: production in the machine-wide data folder,
// anything else in the user's home folder.
#include "config.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::config {

namespace {

std::string programData() {
  std::string dir = osutil::Getenv("ProgramData");
  return dir.empty() ? "C:\\ProgramData" : dir;
}

}  // namespace

// A plain byte prefix of ProgramData: letter case counts and no separator
// needs to follow.
std::string inferEnvironmentFromZunHome(const std::string& root) {
  std::string dir = osutil::Getenv("ProgramData");
  if (!dir.empty() && root.starts_with(dir)) return "production";
  return "development";
}

std::string DefaultZunHome(const std::string& env) {
  if (env == "production") return pathutil::Join({programData(), "zun"});
  return pathutil::Join({osutil::HomeDir(), "zun"});
}

}  // namespace zun::config
