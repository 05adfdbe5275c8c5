// Program lookup and version probes.
#include "osutil.h"
#include "strfmt/strfmt.h"

namespace zun::osutil {

bool Exists(const std::string& name) { return proc::LookPath(name).has_value(); }

std::string Which(const std::string& name) {
  auto path = proc::LookPath(name);
  return path ? *path : "";
}

bool IsExecutableFile(const std::string& path) {
  auto info = Stat(path);
  if (!info) return false;
  return !info->isDir && execCheck(path, *info);
}

std::string FirstLine(std::string_view text) {
  std::string normalized = strfmt::ReplaceAll(text, "\r\n", "\n");
  for (const auto& line : strfmt::Split(normalized, "\n")) {
    auto trimmed = strfmt::TrimSpace(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string RunVersion(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return "";
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  auto res = proc::Run(cmd);
  std::string line = FirstLine(res.out);
  return line.empty() ? "installed" : line;
}

}  // namespace zun::osutil
