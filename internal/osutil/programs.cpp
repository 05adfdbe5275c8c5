// Program lookup and version probes.
#include <cctype>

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

namespace {

// A run of digits, a dot and a digit: "1.22", "v20.1", "go1.21", "3.0".
bool holdsVersionNumber(std::string_view line) {
  for (size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '.' && std::isdigit(static_cast<unsigned char>(line[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
      return true;
    }
  }
  return false;
}

// What tools print before their version when something around them is
// off: apache2ctl's failed chown of its lock folder as an ordinary user,
// mariadbd's start-up warnings with their time stamps.
bool isDiagnostic(std::string_view line) {
  std::string lower = strfmt::ToLower(line);
  for (std::string_view word : {"warning", "error", "denied", "not permitted", "cannot", "failed"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string versionNumberLine(std::string_view text) {
  std::string normalized = strfmt::ReplaceAll(text, "\r\n", "\n");
  for (const auto& line : strfmt::Split(normalized, "\n")) {
    auto trimmed = strfmt::TrimSpace(line);
    if (holdsVersionNumber(trimmed) && !isDiagnostic(trimmed)) return std::string(trimmed);
  }
  return "";
}

}  // namespace

std::string VersionLine(std::string_view text) {
  std::string line = versionNumberLine(text);
  return line.empty() ? FirstLine(text) : line;
}

std::string RunVersion(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return "";
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  auto res = proc::Run(cmd);
  // A failed run's output names a version or nothing worth showing
  // (apache2ctl that may not make its run folder prints only that).
  std::string line = res.err ? versionNumberLine(res.out) : VersionLine(res.out);
  return line.empty() ? "installed" : line;
}

}  // namespace zun::osutil
