// The Windows build measures no host or process figures yet: every reader
// answers not measured, so health and info leave those lines out.
#include "resources.h"

namespace zun::cliapp {

hostCPUSample readHostCPU() {
  hostCPUSample s;
  s.at = std::chrono::steady_clock::now();
  return s;
}

bool readHostMemory(int64_t*, int64_t*) { return false; }

int onlineCores() { return 0; }

bool readProcessCPUTime(int, std::chrono::nanoseconds*) { return false; }

bool readProcessRSS(int, int64_t*) { return false; }

}  // namespace zun::cliapp
