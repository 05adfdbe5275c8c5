// The resource readers on Linux: /proc/stat and /proc/meminfo for the host,
// /proc/<pid>/stat and /proc/<pid>/status for a process. Elsewhere the files
// are missing and every figure stays not measured.
#include <unistd.h>

#include "osutil/osutil.h"
#include "resources.h"

namespace zun::cliapp {

namespace {

std::string procPath(int pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

hostCPUSample readHostCPU() {
  hostCPUSample s;
  s.at = std::chrono::steady_clock::now();
  auto text = osutil::ReadFile("/proc/stat");
  if (text) s.ok = parseHostCPUTimes(*text, &s.busy, &s.total);
  return s;
}

bool readHostMemory(int64_t* total, int64_t* used) {
  auto text = osutil::ReadFile("/proc/meminfo");
  int64_t available = 0;
  if (!text || !parseMeminfo(*text, total, &available) || available > *total) return false;
  *used = *total - available;
  return true;
}

int onlineCores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

bool readProcessCPUTime(int pid, std::chrono::nanoseconds* cpu) {
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return false;
  auto text = osutil::ReadFile(procPath(pid, "stat"));
  uint64_t ticks = 0;
  if (!text || !parseProcessCPUTicks(*text, &ticks)) return false;
  *cpu = std::chrono::nanoseconds(static_cast<int64_t>(ticks * (1000000000ULL / static_cast<uint64_t>(ticksPerSecond))));
  return true;
}

bool readProcessRSS(int pid, int64_t* bytes) {
  auto text = osutil::ReadFile(procPath(pid, "status"));
  return text && parseVmRSS(*text, bytes);
}

}  // namespace zun::cliapp
