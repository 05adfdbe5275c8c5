// Unix-domain sockets on unix systems; the process table from /proc.
#include "osutil/osutil.h"
#include "platform.h"

namespace zun::phpfpm {

Error dialUnix(const std::string& path, int timeoutMs) { return osutil::DialLocal(path, timeoutMs); }

std::string findSystemProgram(const std::string& name, const std::vector<std::string>& fallbacks) {
  return osutil::FindBinary(name, fallbacks);
}

// A retitled process keeps its command-line buffer: the title, then NUL
// padding (php-fpm 8.2). The title is the text before the first NUL.
std::vector<int> processesTitled(const std::string& title) {
  std::vector<int> pids;
  auto entries = osutil::ReadDir("/proc");
  if (!entries) return pids;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos || e.name.size() > 9) continue;
    auto cmdline = osutil::ReadFile("/proc/" + e.name + "/cmdline");
    if (!cmdline) continue;
    std::string_view text(*cmdline);
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text == title) pids.push_back(std::stoi(e.name));
  }
  return pids;
}

bool processLive(const std::string& pid) {
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  auto stat = osutil::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

}  // namespace zun::phpfpm
