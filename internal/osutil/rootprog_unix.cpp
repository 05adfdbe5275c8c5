// The programs a step with root rights may run: none that an account other
// than root could change, whatever the operator's search path or settings
// name.
#include "osutil.h"
#include "pathutil/pathutil.h"
#include "strfmt/strfmt.h"

namespace zun::osutil {
namespace {

const char* const kSystemFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

}  // namespace

bool RootMayRun(const std::string& path) {
  return pathutil::IsAbs(path) && IsExecutableFile(path) && !NonRootCanChange(path);
}

std::string RootProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  std::vector<std::string> folders = strfmt::Split(Getenv("PATH"), ":");
  folders.insert(folders.end(), std::begin(kSystemFolders), std::end(kSystemFolders));
  for (const auto& dir : folders) {
    if (!pathutil::IsAbs(dir)) continue;
    std::string path = pathutil::Join({dir, name});
    if (RootMayRun(path)) return path;
  }
  return "";
}

std::string RootSearchPath() {
  std::vector<std::string> folders;
  for (const char* dir : kSystemFolders) {
    auto info = Stat(dir);
    if (info && info->isDir && !NonRootCanChange(dir)) folders.emplace_back(dir);
  }
  return strfmt::Join(folders, ":");
}

}  // namespace zun::osutil
