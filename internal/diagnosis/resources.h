// Host and per-service resource figures shared by health and info: one
// sampling routine (collectResources), the Resources table of info
// (renderResourcesSection) and the memory size text. A figure the platform
// cannot read travels with a false known flag and is left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domainmodel/names.h"
#include "domainmodel/store.h"
#include "osutil/stream.h"
#include "pm2/pm2.h"

namespace zun::diagnosis {

// Host figures of one sampling.
struct hostUsage {
  bool cpuKnown = false;
  double cpuPct = 0;  // percent of the whole host
  int cores = 0;
  bool memKnown = false;
  int64_t memTotal = 0;  // bytes
  int64_t memUsed = 0;   // bytes
};

// One service's figures.
struct svcUsage {
  bool cpuKnown = false;
  double cpuPct = 0;  // percent of one processor, as pm2 and systemd count it
  bool memKnown = false;
  int64_t memBytes = 0;
};

// "<domain>/<service>" -> figures; a service without any figure has no entry.
using UsageMap = std::map<std::string, svcUsage>;

// What one sampling found.
struct ResourceSample {
  hostUsage host;
  UsageMap usage;
};

// pm2's process table as pm2::List gives it.
using PM2Table = std::map<std::string, pm2::ProcessInfo>;

// The one pause of a sampling when pools are measured and no systemd batch
// waits instead.
inline constexpr std::chrono::milliseconds resourceSampleInterval{250};
// Host CPU readings closer together than this say nothing and are dropped.
inline constexpr std::chrono::milliseconds minHostCPUWindow{100};

// One reading of the host's CPU time counters. A command takes the first
// one when it starts, so the work it does before sampling (pm2 jlist) is the
// measuring window and no pause is added for the host alone.
struct HostCPUSample {
  bool ok = false;
  uint64_t busy = 0;   // clock ticks spent working, all processors
  uint64_t total = 0;  // clock ticks in all, all processors
  std::chrono::steady_clock::time_point at;
};

// "%.1fM" below 1 GiB, else "%.1fG" (units of 2^20 and 2^30 bytes).
std::string formatMemBytes(int64_t b);

// Host CPU use between two readings in percent of the whole host; false
// when either reading failed, they lie under minHostCPUWindow apart, or the
// counters did not advance.
bool hostCPUPercent(const HostCPUSample& first, const HostCPUSample& second, double* pct);

// A reading of the host's counters now (not ok where they cannot be read).
HostCPUSample readHostCPU();

// The process manager a service type runs under ("pm2", "systemd" or "").
using ProcessRule = std::function<std::string(std::string_view)>;

// The figures of the services: pm2's of its table, systemd's in one batch,
// each own PHP-FPM pool's workers' around one pause; the host's beside.
// start: the host reading the command took when it began (none: one is
// taken now).
ResourceSample collectResources(const std::vector<domainmodel::ServiceRef>& refs, const PM2Table* pm2Procs,
                                const HostCPUSample* start = nullptr,
                                const ProcessRule& managerOf = domainmodel::ProcessProviderFor);
// info's Resources table.
void renderResourcesSection(osutil::Writer* out, const hostUsage& host, const UsageMap& usage,
                            const std::vector<domainmodel::ServiceRef>& refs);

}  // namespace zun::diagnosis
