// The programs a step with root rights may run: none that an account other
// than root could change, whatever the operator's search path or settings
// name.
#include <sys/stat.h>

#include <cstdlib>

#include "pathutil/pathutil.h"
#include "rootstep.h"
#include "strfmt/strfmt.h"

namespace zun::rootstep {
namespace {

const char* const kSystemFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// An existing non-folder (links followed) with an execute bit.
bool executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

bool RootMayRun(const std::string& path) {
  return pathutil::IsAbs(path) && executable(path) && !NonRootCanChange(path);
}

std::string RootProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  const char* searchPath = getenv("PATH");
  std::vector<std::string> folders = strfmt::Split(searchPath ? searchPath : "", ":");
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
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && !NonRootCanChange(dir)) folders.emplace_back(dir);
  }
  return strfmt::Join(folders, ":");
}

}  // namespace zun::rootstep
