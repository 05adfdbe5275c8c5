// Placeholder until the resource sampling lands: nothing is measured.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zun::cliapp {

struct hostUsage {
  bool cpuKnown = false;
  double cpuPct = 0;
  int cores = 0;
  bool memKnown = false;
  int64_t memTotal = 0;
  int64_t memUsed = 0;
};

struct svcUsage {
  bool cpuKnown = false;
  double cpuPct = 0;
  bool memKnown = false;
  int64_t memBytes = 0;
};

using usageMap = std::map<std::string, svcUsage>;

std::string formatMemBytes(int64_t b);

}  // namespace zun::cliapp
