// Resource sampling on Linux: pm2 entries with the host figures of /proc, a
// systemd unit through a stand-in systemctl and a pool's workers found by
// their process title.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "phpfpm/phpfpm.h"
#include "resources_support.h"

namespace zun::diagnosis {
namespace {

using std::chrono::milliseconds;

TEST(Resources, PM2EntriesFromTheTable) {
  Fixture f;
  PM2Table table;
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
  auto got = collectResources(refs, &table);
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
  EXPECT_TRUE(collectResources(refs, nullptr).usage.empty());

  // A reading from the command's start opens the host window.
  HostCPUSample start = readHostCPU();
  ASSERT_TRUE(start.ok);
  start.busy -= std::min<uint64_t>(start.busy, 100);
  start.total -= 1000;
  start.at -= milliseconds(500);
  auto windowed = collectResources(refs, &table, &start);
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
  auto got = collectResources(refs, nullptr, nullptr, systemdForGo);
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
  // Wait until the child runs under its title, for at most 20 s.
  auto titled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<int> pids;
  while ((pids = phpfpm::PoolWorkerPIDs(domain, "shop")).empty() && std::chrono::steady_clock::now() < titled) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(pids, std::vector<int>{worker.pid});
  EXPECT_TRUE(phpfpm::PoolWorkerPIDs(domain, "sho").empty());  // exact title only

  std::vector<domainmodel::ServiceRef> refs = {ref(domain, "shop", "php", "8.2"), ref(domain, "legacy", "php")};
  auto got = collectResources(refs, nullptr);
  // On a busy machine the spinning worker may get no whole clock tick in
  // one pause: sampled again until its time shows, for at most 20 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.usage.size() == 1 && got.usage.begin()->second.cpuPct == 0 && std::chrono::steady_clock::now() < until) {
    got = collectResources(refs, nullptr);
  }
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
}  // namespace zun::diagnosis
