// Resource figures: the memory text, the /proc parsers, the host CPU window,
// the Resources table, and sampling of pm2 entries, a systemd unit through a
// stand-in systemctl and a pool's workers found by their process title.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "../testutil.h"
#include "cliapp/app.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;
using std::chrono::milliseconds;

constexpr int64_t MiB = int64_t{1} << 20;
constexpr int64_t GiB = int64_t{1} << 30;

TEST(Resources, FormatMemBytes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0.0M"},
      {512 * MiB, "512.0M"},
      {GiB - 1, "1024.0M"},  // still below 1 GiB: mebibytes, rounded
      {GiB, "1.0G"},
      {GiB + GiB / 2, "1.5G"},
      {37 * MiB + MiB / 4, "37.2M"},
      {16 * GiB, "16.0G"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatMemBytes(bytes), want) << bytes;
}

TEST(Resources, HostCPUTimes) {
  uint64_t busy = 0, total = 0;
  // user nice system idle iowait irq softirq steal guest guest_nice
  ASSERT_TRUE(parseHostCPUTimes("cpu  100 5 50 800 20 3 2 0 40 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n", &busy, &total));
  EXPECT_EQ(total, 980u);  // guest is part of user already
  EXPECT_EQ(busy, 160u);
  ASSERT_TRUE(parseHostCPUTimes("cpu 10 0 10 80\n", &busy, &total));  // an old kernel's four fields
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(busy, 20u);
  for (std::string_view bad : {"", "cpu0 1 2 3 4 5\n", "cpu 1 2 x 4 5\n", "cpu 1 2\n"}) {
    EXPECT_FALSE(parseHostCPUTimes(bad, &busy, &total)) << bad;
  }
}

TEST(Resources, MemoryAndProcessTexts) {
  int64_t total = 0, available = 0;
  ASSERT_TRUE(parseMeminfo("MemTotal:       16303252 kB\nMemFree:  100 kB\nMemAvailable:    8151626 kB\n", &total,
                           &available));
  EXPECT_EQ(total, int64_t{16303252} * 1024);
  EXPECT_EQ(available, int64_t{8151626} * 1024);
  EXPECT_FALSE(parseMeminfo("MemTotal: 100 kB\nMemFree: 50 kB\n", &total, &available));  // no MemAvailable
  EXPECT_FALSE(parseMeminfo("MemTotalX: 1 kB\nMemAvailable: 1 kB\n", &total, &available));

  uint64_t ticks = 0;
  // The command name holds blanks and a ")": fields count from the last one.
  ASSERT_TRUE(parseProcessCPUTicks("42 (php-fpm: pool a) b) S 1 42 42 0 -1 4194624 100 0 0 0 "
                                   "250 75 0 0 20 0 1 0 1000 100000 200\n",
                                   &ticks));
  EXPECT_EQ(ticks, 325u);
  EXPECT_FALSE(parseProcessCPUTicks("42 (x) S 1 2 3\n", &ticks));
  EXPECT_FALSE(parseProcessCPUTicks("no parenthesis", &ticks));

  int64_t rss = 0;
  ASSERT_TRUE(parseVmRSS("Name:\tphp-fpm8.2\nVmHWM:\t  20000 kB\nVmRSS:\t   12345 kB\nRssAnon: 1 kB\n", &rss));
  EXPECT_EQ(rss, int64_t{12345} * 1024);
  EXPECT_FALSE(parseVmRSS("Name:\tkthreadd\nState:\tS (sleeping)\n", &rss));  // kernel threads have none
}

TEST(Resources, HostCPUWindow) {
  auto t0 = std::chrono::steady_clock::now();
  hostCPUSample first{true, 1000, 10000, t0};
  struct Case {
    hostCPUSample second;
    bool known;
    double pct;
  };
  const std::vector<Case> cases = {
      {{true, 1250, 11000, t0 + milliseconds(300)}, true, 25},
      {{true, 1250, 11000, t0 + milliseconds(100)}, true, 25},
      {{true, 1250, 11000, t0 + milliseconds(99)}, false, 0},   // too close together
      {{true, 1000, 10000, t0 + milliseconds(300)}, false, 0},  // counters did not move
      {{true, 900, 11000, t0 + milliseconds(300)}, false, 0},   // busy went back
      {{false, 1250, 11000, t0 + milliseconds(300)}, false, 0},
  };
  for (const auto& c : cases) {
    double pct = -1;
    EXPECT_EQ(hostCPUPercent(first, c.second, &pct), c.known) << c.second.busy << " " << c.second.total;
    if (c.known) {
      EXPECT_DOUBLE_EQ(pct, c.pct);
    }
  }
  double pct = -1;
  EXPECT_FALSE(hostCPUPercent({false, 0, 0, t0}, {true, 10, 100, t0 + milliseconds(300)}, &pct));
}

// An App over in-memory streams; the search path holds only bin.
struct Fixture {
  Fixture() : app(makeConfig(dir), &out, &err, &in), path("PATH", dir / "bin") {
    fs::create_directories(dir / "bin");
  }
  static config::Config makeConfig(const TempDir& d) {
    config::Config cfg;
    cfg.Domains = d / "domains";
    return cfg;
  }
  TempDir dir;
  osutil::StringWriter out, err;
  osutil::LineReader in{std::string()};
  App app;
  ScopedEnv path;
};

domainmodel::ServiceRef ref(const std::string& domain, const std::string& name, const std::string& type,
                            const std::string& phpVersion = "") {
  domainmodel::ServiceRef r;
  r.Domain = domain;
  r.Service.Name = name;
  r.Service.Type = type;
  r.Service.Enabled = true;
  r.Service.PHPVersion = phpVersion;
  return r;
}

TEST(Resources, TableRowsAndColumns) {
  Fixture f;
  hostUsage host{true, 37.4, 8, true, 16 * GiB, 4 * GiB};
  usageMap usage = {
      {"com-example/api", {true, 2.31, true, 64 * MiB}},
      {"com-example/cpu-only", {true, 0.5, false, 0}},
  };
  std::vector<domainmodel::ServiceRef> refs = {ref("com-example", "api", "node"),
                                               ref("com-example", "cpu-only", "node"),
                                               ref("com-example", "stopped", "node")};
  f.app.renderResourcesSection(host, usage, refs);
  EXPECT_EQ(f.out.str(),
            "\n"
            "Resources\n"
            "---------------------------------\n"
            "  Host                  CPU 37% (8 cores)     Mem 4.0G / 16.0G (25%)\n"
            "  com-example/api       cpu 2.3%              mem 64.0M (0.4%)\n"
            "  com-example/cpu-only  cpu 0.5%              -\n"
            "  com-example/stopped   -                     -\n");
}

TEST(Resources, TableWithoutHostFigures) {
  Fixture f;
  std::vector<domainmodel::ServiceRef> refs = {ref("a", "b", "node")};
  // Nothing measured at all: no section.
  f.app.renderResourcesSection({}, {}, refs);
  EXPECT_EQ(f.out.str(), "");
  // A service figure alone: host cells "-", no share of the host's memory;
  // the first column is at least four wide.
  f.app.renderResourcesSection({}, {{"a/b", {false, 0, true, 3 * GiB}}}, refs);
  EXPECT_EQ(f.out.str(),
            "\n"
            "Resources\n"
            "---------------------------------\n"
            "  Host  -                     -\n"
            "  a/b   -                     mem 3.0G\n");
}

TEST(Resources, PM2EntriesFromTheTable) {
  Fixture f;
  pm2Table table;
  auto process = [](const std::string& status, double cpu, int64_t mem) {
    pm2::ProcessInfo p;
    p.Status = status;
    p.CPUPercent = cpu;
    p.MemoryBytes = mem;
    return p;
  };
  table["zun_d_up"] = process("online", 12.5, 40 * MiB);
  table["zun_d_down"] = process("stopped", 0, 0);
  std::vector<domainmodel::ServiceRef> refs = {ref("d", "up", "node"), ref("d", "down", "python"),
                                               ref("d", "absent", "go"), ref("d", "site", "static"),
                                               ref("d", "legacy", "php")};
  auto got = f.app.collectResources(refs, &table);
  ASSERT_EQ(got.usage.size(), 1u);
  const svcUsage& up = got.usage.at("d/up");
  EXPECT_TRUE(up.cpuKnown);
  EXPECT_DOUBLE_EQ(up.cpuPct, 12.5);
  EXPECT_TRUE(up.memKnown);
  EXPECT_EQ(up.memBytes, 40 * MiB);
  // No pause was made and no reading was taken earlier: the host CPU
  // window is empty, the memory is read.
  EXPECT_FALSE(got.host.cpuKnown);
  EXPECT_TRUE(got.host.memKnown);
  EXPECT_GT(got.host.memTotal, 0);
  EXPECT_GT(got.host.memUsed, 0);
  EXPECT_LE(got.host.memUsed, got.host.memTotal);
  EXPECT_EQ(got.host.cores, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

  // Without a table nothing of pm2 is measured.
  EXPECT_TRUE(f.app.collectResources(refs, nullptr).usage.empty());

  // A reading from the command's start opens the host window.
  hostCPUSample start = readHostCPU();
  ASSERT_TRUE(start.ok);
  start.busy -= std::min<uint64_t>(start.busy, 100);
  start.total -= 1000;
  start.at -= milliseconds(500);
  auto windowed = f.app.collectResources(refs, &table, &start);
  EXPECT_TRUE(windowed.host.cpuKnown);
  EXPECT_GE(windowed.host.cpuPct, 0);
  EXPECT_LE(windowed.host.cpuPct, 100);
}

std::string systemdForGo(std::string_view type) {
  return type == "go" ? "systemd" : domainmodel::ProcessProviderFor(type);
}

// The systemd batch: an active unit takes its figures, an inactive one and
// a unit without figures have no entry; the batch's wait is the pause, so
// the host window is open.
TEST(Resources, SystemdUnitsInOneBatch) {
  Fixture f;
  std::string calls = f.dir / "calls";
  testutil::writeText(
      f.dir / "bin/systemctl",
      "#!/bin/sh\necho \"$*\" >> " + calls +
          "\n"
          "n=0; [ -f " + calls + ".n ] && read n < " + calls + ".n; n=$((n + 1)); echo $n > " + calls + ".n\n"
          "case \"$2\" in\n"
          "zun_d_w.service) printf 'ActiveState=active\\nMainPID=7\\nCPUUsageNSec=%d\\nMemoryCurrent=10485760\\n' "
          "$((n * 50000000)) ;;\n"
          "zun_d_idle.service) printf 'ActiveState=inactive\\nCPUUsageNSec=5\\nMemoryCurrent=5\\n' ;;\n"
          "*) printf 'ActiveState=active\\nCPUUsageNSec=[not set]\\nMemoryCurrent=[not set]\\n' ;;\n"
          "esac\n");
  fs::permissions(f.dir / "bin/systemctl", fs::perms::owner_all);
  std::vector<domainmodel::ServiceRef> refs = {ref("d", "w", "go"), ref("d", "idle", "go"),
                                               ref("d", "blind", "go")};
  auto got = f.app.collectResources(refs, nullptr, nullptr, systemdForGo);
  ASSERT_EQ(got.usage.size(), 1u) << testutil::readText(calls);
  const svcUsage& w = got.usage.at("d/w");
  EXPECT_TRUE(w.cpuKnown);
  EXPECT_GT(w.cpuPct, 0);
  EXPECT_TRUE(w.memKnown);
  EXPECT_EQ(w.memBytes, 10 * MiB);
  EXPECT_TRUE(got.host.cpuKnown);
  std::string log = testutil::readText(calls);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;  // two samples of each unit
}

// A process titled as a pool's worker, spinning so it uses CPU time.
struct FakeWorker {
  explicit FakeWorker(const std::string& title) {
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", title.c_str(), "-c", "while :; do :; done", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~FakeWorker() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

TEST(Resources, PoolWorkersByTitle) {
  Fixture f;
  std::string domain = "t" + std::to_string(getpid());
  FakeWorker worker(phpfpm::poolWorkerTitle(phpfpm::PoolName(domain, "shop")));
  // Wait until the child runs under its title.
  std::vector<int> pids;
  for (int i = 0; i < 500 && pids.empty(); ++i) {
    pids = phpfpm::PoolWorkerPIDs(domain, "shop");
    if (pids.empty()) std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(pids, std::vector<int>{worker.pid});
  EXPECT_TRUE(phpfpm::PoolWorkerPIDs(domain, "sho").empty());  // exact title only

  std::vector<domainmodel::ServiceRef> refs = {ref(domain, "shop", "php", "8.2"), ref(domain, "legacy", "php")};
  auto got = f.app.collectResources(refs, nullptr);
  ASSERT_EQ(got.usage.size(), 1u);
  const svcUsage& shop = got.usage.at(domain + "/shop");
  EXPECT_TRUE(shop.cpuKnown);
  EXPECT_GT(shop.cpuPct, 0);
  EXPECT_TRUE(shop.memKnown);
  EXPECT_GT(shop.memBytes, 0);
  // The pool's pause opened the host window.
  EXPECT_TRUE(got.host.cpuKnown);
}

}  // namespace
}  // namespace zun::cliapp
