#include "windows_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zun::e2e {

namespace fs = std::filesystem;

std::string required(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run this from the Windows build's CTest");
  return v;
}

std::string winPath(const std::string& unixPath) {
  // Example: "/tmp/a/b" becomes "Z:\tmp\a\b".
  std::string out = "Z:" + unixPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

WinSandbox::WinSandbox() {
  std::string base = "/tmp/zun-win-e2e-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so base needs a writable buffer.
  root = mkdtemp(base.data());
  for (const char* sub : {"home", "tmp", "bin", "ProgramData"}) fs::create_directories(root + "/" + sub);
  StandIn("net", 2);
  vars = {
      {"USERPROFILE", winPath(root + "/home")},
      {"ProgramData", winPath(root + "/ProgramData")},
      {"TMPDIR", winPath(root + "/tmp")},
      {"PATH", winPath(root + "/bin") + ";C:\\windows\\system32;C:\\windows"},
      {"NO_COLOR", "1"},
  };
}

WinSandbox::~WinSandbox() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(root, ec);
}

void WinSandbox::StandIn(const std::string& name, int exitCode) {
  fs::copy_file(required("ZUN_WIN_TOOLS") + "/standin.exe", root + "/bin/" + name + ".exe",
                fs::copy_options::overwrite_existing);
  std::ofstream(root + "/bin/" + name + ".exit") << exitCode;
}

void WinSandbox::InitWorkspace(const std::string& zunHome) const {
  for (const char* sub : {"domains", "backups", "configs", "logs", "ssl"}) fs::create_directories(zunHome + "/" + sub);
}

std::vector<std::string> WinSandbox::launch(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> out = {required("ZUN_WIN_TOOLS") + "/launcher.exe"};
  // A nullopt entry is passed as "-NAME", and any other entry as "NAME=value".
  for (const auto& [k, v] : vars) out.push_back(v ? k + "=" + *v : "-" + k);
  out.push_back("--");
  out.push_back(winPath(program));
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

RunResult WinSandbox::Zun(const std::vector<std::string>& args) const {
  return RunProgram("wine", launch(required("ZUN_WIN_BIN"), args));
}

}  // namespace zun::e2e
