// Resource sampling for health and info: pm2's own figures, one systemd
// batch, and the CPU time and resident memory of each own PHP-FPM pool's
// workers, all around at most one pause; the host's CPU and memory beside.
#include "resources.h"

#include <algorithm>
#include <thread>

#include "domainmodel/names.h"
#include "phpfpm/phpfpm.h"
#include "procfs/procfs.h"
#include "strfmt/strfmt.h"
#include "systemd/systemd.h"

namespace zun::diagnosis {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// First reading of one PHP-FPM pool: its workers' summed CPU time, and whether every worker could
// be read.
struct PoolSample {
  std::string target;
  std::vector<int> pids;
  std::chrono::nanoseconds first{0};
  bool firstOK = false;
};

// The workers' CPU time together; false when any of them could not be read
// (one that ended in between would make the sum go back).
bool poolCPUTime(const std::vector<int>& pids, std::chrono::nanoseconds* sum) {
  *sum = std::chrono::nanoseconds{0};
  for (int pid : pids) {
    auto one = procfs::CPUTime(pid);
    if (!one) return false;
    *sum += *one;
  }
  return true;
}

// All or nothing as well: false as soon as any worker's resident size cannot be read.
bool poolRSS(const std::vector<int>& pids, int64_t* sum) {
  *sum = 0;
  for (int pid : pids) {
    auto one = procfs::ResidentBytes(pid);
    if (!one) return false;
    *sum += *one;
  }
  return true;
}

}  // namespace

// Below 1 GiB, shown in MiB, else in GiB, with one decimal: 536870912 gives "512.0M" and
// 1610612736 gives "1.5G".
std::string formatMemBytes(int64_t b) {
  if (b < kGiB) return strfmt::Sprintf("%.1fM", static_cast<double>(b) / static_cast<double>(kMiB));
  return strfmt::Sprintf("%.1fG", static_cast<double>(b) / static_cast<double>(kGiB));
}

// Needs two good samples at least minHostCPUWindow apart, a growing total and a busy count that
// did not fall. Example: busy up 50 of total up 200 gives 25, capped at 100.
bool hostCPUPercent(const HostCPUSample& first, const HostCPUSample& second, double* pct) {
  if (!first.ok || !second.ok) return false;
  if (second.at - first.at < minHostCPUWindow) return false;
  if (second.total <= first.total || second.busy < first.busy) return false;
  uint64_t busy = second.busy - first.busy;
  uint64_t total = second.total - first.total;
  *pct = std::min(100.0, static_cast<double>(busy) * 100.0 / static_cast<double>(total));
  return true;
}

HostCPUSample readHostCPU() {
  HostCPUSample s;
  // The time is taken even when the read fails; ok is set only when procfs gives the times.
  s.at = std::chrono::steady_clock::now();
  if (auto times = procfs::HostCPU()) {
    s.ok = true;
    s.busy = times->busy;
    s.total = times->total;
  }
  return s;
}

// Each service goes to one source by its manager. pm2 figures are taken as they stand for online
// processes, systemd units are batched, and PHP services with a version and live workers are
// sampled twice. Anything else gets no usage entry.
ResourceSample collectResources(const std::vector<domainmodel::ServiceRef>& refs, const PM2Table* pm2Procs,
                                const HostCPUSample* start, const ProcessRule& managerOf) {
  ResourceSample out;
  std::vector<systemd::Ref> units;
  std::map<systemd::Ref, std::string> unitTargets;
  std::vector<PoolSample> pools;
  for (const auto& ref : refs) {
    const auto& s = ref.Service;
    std::string target = ref.Domain + "/" + s.Name;
    std::string manager = managerOf(s.Type);
    if (manager == "pm2") {
      if (!pm2Procs) continue;
      auto it = pm2Procs->find(pm2::Name(ref.Domain, s.Name));
      if (it == pm2Procs->end() || it->second.Status != "online") continue;
      out.usage[target] = {true, it->second.CPUPercent, true, it->second.MemoryBytes};
    } else if (manager == "systemd") {
      units.push_back({ref.Domain, s.Name});
      unitTargets[units.back()] = target;
    } else if (domainmodel::TemplateRequiresPHP(s.Type) && !s.PHPVersion.empty()) {
      auto pids = phpfpm::PoolWorkerPIDs(ref.Domain, s.Name);
      if (!pids.empty()) pools.push_back({target, std::move(pids)});
    }
  }

  // Pool and host first readings come before the pause, so one pause serves every pool and the
  // host.
  for (auto& p : pools) p.firstOK = poolCPUTime(p.pids, &p.first);
  HostCPUSample hostFirst = start ? *start : readHostCPU();

  auto before = std::chrono::steady_clock::now();
  std::map<systemd::Ref, systemd::Info> batch;
  // The pause is systemd's own interval when there are units, a sleep only when there are pools,
  // and none at all otherwise.
  if (!units.empty()) {
    batch = systemd::GetInfoBatch(units);  // waits its own interval
  } else if (!pools.empty()) {
    std::this_thread::sleep_for(resourceSampleInterval);
  }
  auto elapsed = std::chrono::steady_clock::now() - before;

  for (const auto& p : pools) {
    std::chrono::nanoseconds second{0};
    // A pool with a failed reading, a total that went back, or no measured time gets no usage
    // entry.
    if (!p.firstOK || !poolCPUTime(p.pids, &second) || second < p.first || elapsed.count() <= 0) continue;
    svcUsage u;
    u.cpuKnown = true;
    // Pool CPU time over wall time: 0.05 s of CPU in 0.5 s gives 10%. It is not capped, so several
    // busy workers can pass 100.
    u.cpuPct = std::chrono::duration<double>(second - p.first).count() /
               std::chrono::duration<double>(elapsed).count() * 100.0;
    u.memKnown = poolRSS(p.pids, &u.memBytes);
    out.usage[p.target] = u;
  }
  for (const auto& [ref, info] : batch) {
    // An inactive unit, or one with neither figure known, gets no entry.
    if (!info.Active || (!info.CPUKnown && !info.MemKnown)) continue;
    svcUsage u;
    u.cpuKnown = info.CPUKnown;
    u.cpuPct = info.CPUPercent;
    u.memKnown = info.MemKnown;
    u.memBytes = info.MemoryBytes;
    out.usage[unitTargets[ref]] = u;
  }

  // The host window runs from the caller's earlier sample when one is given, else from the reading
  // taken before the pause.
  out.host.cpuKnown = hostCPUPercent(hostFirst, readHostCPU(), &out.host.cpuPct);
  out.host.cores = procfs::OnlineCores();
  // Memory counts only when the total is positive and available does not exceed it; used is total
  // minus available.
  if (auto mem = procfs::HostMemory(); mem && mem->total > 0 && mem->available <= mem->total) {
    out.host.memKnown = true;
    out.host.memTotal = mem->total;
    out.host.memUsed = mem->total - mem->available;
  }
  return out;
}

void renderResourcesSection(osutil::Writer* out, const hostUsage& host, const UsageMap& usage,
                            const std::vector<domainmodel::ServiceRef>& refs) {
  // Prints nothing when no host figure and no service usage are known. The first column fits the
  // widest target, and never goes below the 4 that "Host" needs.
  if (!host.cpuKnown && !host.memKnown && usage.empty()) return;
  int width = 4;
  for (const auto& ref : refs) {
    width = std::max(width, static_cast<int>(strfmt::RuneCount(ref.Domain + "/" + ref.Service.Name)));
  }
  auto row = [&](const std::string& a, const std::string& b, const std::string& c) {
    return strfmt::Sprintf("  %-*s  %-20s  %s\n", width, a, b, c);
  };
  std::string text = "\nResources\n" + std::string(33, '-') + "\n";
  std::string cpu = "-";
  if (host.cpuKnown) cpu = strfmt::Sprintf("CPU %.0f%% (%d cores)", host.cpuPct, host.cores);
  std::string mem = "-";
  if (host.memKnown) {
    mem = strfmt::Sprintf("Mem %s / %s (%.0f%%)", formatMemBytes(host.memUsed), formatMemBytes(host.memTotal),
                          static_cast<double>(host.memUsed) / static_cast<double>(host.memTotal) * 100.0);
  }
  text += row("Host", cpu, mem);
  for (const auto& ref : refs) {
    std::string target = ref.Domain + "/" + ref.Service.Name;
    std::string scpu = "-";
    std::string smem = "-";
    // A service without usage still gets a row, with "-" in both columns.
    if (auto it = usage.find(target); it != usage.end()) {
      const svcUsage& u = it->second;
      if (u.cpuKnown) scpu = strfmt::Sprintf("cpu %.1f%%", u.cpuPct);
      if (u.memKnown) {
        smem = "mem " + formatMemBytes(u.memBytes);
        // A service's share of memory is given only when the host total is known.
        if (host.memKnown) {
          smem += strfmt::Sprintf(" (%.1f%%)",
                                  static_cast<double>(u.memBytes) / static_cast<double>(host.memTotal) * 100.0);
        }
      }
    }
    text += row(target, scpu, smem);
  }
  out->Write(text);
}

}  // namespace zun::diagnosis
