// zun info through the real binary as the test account: a static service
// with hosts and certificate records, a php service with its own pool on
// the real php-fpm8.2 (the stand-in Homebrew at /opt/homebrew, a tmpfs over
// /opt), node services under the real pm2, git working trees, and the
// argument errors. The systemd branch runs through the diagnosis driver
// with a stand-in systemctl (systemd is not the init system here). Each test
// runs in its own network, mount and process namespaces (netns-run.sh).
#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>

#include "jsonio/jsonio.h"
#include "service_support.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The Resources table of an info page, checked for its layout (first
// column as wide as the target, the CPU column 20 wide) and given back one
// row a line as "<cell> | <cell> | <cell>", the host's figures replaced by
// "<cpu>" and "<mem>" and the services' numbers by "<n>".
std::string resourcesTable(const std::string& out, size_t width) {
  const std::string head = "\nResources\n" + std::string(33, '-') + "\n";
  size_t at = out.find(head);
  if (at == std::string::npos) return "(none)";
  std::string table;
  for (const auto& line : lines(out.substr(at + head.size()))) {
    if (line.empty()) break;
    EXPECT_GE(line.size(), 2 + width + 2 + 20 + 2) << line;
    EXPECT_EQ(line.substr(0, 2), "  ") << line;
    EXPECT_EQ(line.substr(2 + width, 2), "  ") << line;
    EXPECT_EQ(line.substr(2 + width + 2 + 20, 2), "  ") << line;
    std::string a = rtrim(line.substr(2, width));
    std::string b = rtrim(line.substr(2 + width + 2, 20));
    std::string c = line.substr(2 + width + 2 + 20 + 2);
    if (a == "Host") {
      EXPECT_TRUE(b == "-" || std::regex_match(b, std::regex(R"(CPU \d+% \(\d+ cores\))"))) << b;
      EXPECT_TRUE(std::regex_match(c, std::regex(R"(Mem \d+\.\d[MG] / \d+\.\d[MG] \(\d+%\))"))) << c;
      b = "<cpu>";
      c = "<mem>";
    }
    static const std::regex number(R"(\d+(\.\d+)?)");
    table += a + " | " + std::regex_replace(b, number, "<n>") + " | " + std::regex_replace(c, number, "<n>") + "\n";
  }
  return table;
}

// The memory figure of a service's row in bytes (to a tenth of its unit).
double rowMemory(const std::string& out, const std::string& target) {
  std::smatch m;
  std::regex re("\n  " + target + R"( +cpu \d+\.\d%  +mem (\d+\.\d)([MG]) \()");
  if (!std::regex_search(out, m, re)) return -1;
  return std::stod(m[1].str()) * (m[2].str() == "G" ? 1 << 30 : 1 << 20);
}

class InfoTest : public ServiceSandboxTest {
 protected:
  void SetUp() override {
    ServiceSandboxTest::SetUp();
    if (IsSkipped()) return;
    reaper = std::make_unique<OrphanReaper>();
    mustSh("mount -t tmpfs -o mode=0755 tmpfs /opt && mkdir /opt/homebrew");
    php.Prepare(*sb, "/opt/homebrew", sb->root + "/bin");
    sb->env["PATH"] = sb->root + "/bin:/usr/local/bin:/usr/bin:/bin";
  }
  // Rewrites one service's record entry.
  void editRecord(const std::string& service, const std::function<void(jsonio::Value&)>& edit) {
    std::string path = domainDir() + "/services.config.json";
    auto doc = jsonio::Parse(sb->Read(path));
    ASSERT_TRUE(doc);
    for (auto& s : (*doc)["services"]) {
      if (s["name"] == service) edit(s);
    }
    sb->Write(path, jsonio::Marshal(*doc) + "\n");
  }
  void certRecord(const std::string& host, const std::string& provider, bool enabled) {
    sb->Write(sb->zunHome + "/ssl/hosts/" + host + "/ssl.json",
              "{\"enabled\": " + std::string(enabled ? "true" : "false") + ", \"provider\": \"" + provider +
                  "\", \"certFile\": \"\", \"keyFile\": \"\", \"autoRenew\": \"\"}");
  }
  // The resident memory of the pool's workers, as the test reads it.
  double workerRSS(const std::string& pool) {
    auto r = Sh("for p in $(pgrep -x -f 'php-fpm: pool " + pool +
                "'); do awk '/^VmRSS:/ {print $2}' /proc/$p/status; done");
    double kib = 0;
    for (const auto& l : lines(r.out)) kib += std::stod(l);
    return kib * 1024;
  }

  std::unique_ptr<OrphanReaper> reaper;
  HomebrewPHP php;
};

TEST_F(InfoTest, StaticServiceByHostWithItsCertificates) {
  const std::string name = "storefront-landing-pages";  // the target is longer than 20 characters
  mustZun({"service", "add", "com-example/" + name});
  editRecord(name, [](jsonio::Value& s) { s["hosts"] = jsonio::StringArray({"shop.example.test", "www.example.test", "old.example.test"}); });
  certRecord("shop.example.test", "self-signed", true);
  certRecord("www.example.test", "letsencrypt", false);  // disabled: none

  auto r = zun({"info", "www.example.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string target = "com-example/" + name;
  size_t res = r.out.find("\nResources\n");
  ASSERT_NE(res, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, res),
            "ZUN Info\n"
            "--------\n"
            "Target   : www.example.test\n"
            "Domain   : com-example\n"
            "Service  : " + name + "\n"
            "Type     : static\n"
            "Enabled  : true\n"
            "Source   : " + serviceDir(name) + "\n"
            "Hosts    :\n"
            "  - shop.example.test  [ssl: self-signed]\n"
            "  - www.example.test  [ssl: none]\n"
            "  - old.example.test  [ssl: none]\n"
            "\n"
            "Process:\n"
            "  static -- served directly by the web server, no process\n");
  EXPECT_EQ(resourcesTable(r.out, target.size()), "Host | <cpu> | <mem>\n" + target + " | - | -\n");
  // Not a git working tree: no Git section.
  EXPECT_TRUE(r.out.ends_with("\n\nReachability:\n  not checked (only auto-detected on Debian/Ubuntu)\n\n")) << r.out;

  // The same page by its target; a provider that cannot be built is named.
  sb->Write(sb->zunHome + "/configs/host.env", "HOST_PROVIDER=caddy\n");
  auto byTarget = zun({"info", target});
  EXPECT_EQ(byTarget.status, 0) << byTarget.err;
  EXPECT_THAT(byTarget.out, HasSubstr("Target   : " + target + "\n"));
  EXPECT_TRUE(byTarget.out.ends_with("\nReachability:\n  skipped: unsupported host provider: caddy\n\n"))
      << byTarget.out;
}

TEST_F(InfoTest, ArgumentErrors) {
  mustZun({"service", "add", "com-example/site"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;
  };
  const Case cases[] = {
      {{"info"}, "ERROR: target required\n", true},
      {{"info", "app.example.com"}, "ERROR: host not found in services.config.json: app.example.com\n", false},
      {{"info", "com-example/ghost"}, "ERROR: service not found: com-example/ghost\n", false},
      {{"info", "net-other/site"}, "ERROR: service not found: net-other/site\n", false},
      {{"info", "Com-Example/site"}, "ERROR: ", false},
  };
  for (const auto& c : cases) {
    auto r = zun(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    if (c.usage) {
      EXPECT_THAT(r.err, HasSubstr("Usage"));
      EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    } else if (c.error.ends_with("\n")) {
      EXPECT_EQ(r.err, c.error);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
      EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    }
  }
  sb->Write(sb->zunHome + "/domains/org-broken/services.config.json", "{\"domain\": ");
  auto broken = zun({"info", "org-broken/site"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("ERROR: could not load services for domain org-broken: ")) << broken.err;
}

// The php service's own pool on the real php-fpm: its process lines, the
// workers' figures, a socket the account may not open while workers run,
// and the master stopped.
TEST_F(InfoTest, PhpServiceWithItsOwnPool) {
  mustZun({"service", "add", "com-example/shop", "--service-type=php"});
  const std::string pool = "zun_com-example_shop";
  ASSERT_TRUE(WaitUntil([&] { return workerRSS(pool) > 0; }, 10000));

  auto r = zun({"info", "com-example/shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string process = r.out.substr(r.out.find("\nProcess:\n"));
  process = process.substr(0, process.find("\nResources\n"));
  EXPECT_EQ(process,
            "\nProcess:\n"
            "  Provider  : php-fpm dedicated pool (PHP 8.2) -- running\n"
            "  Socket    : " + php.sockDir + "/" + pool + ".sock\n"
            "  Pool file : " + php.poolDir + "/" + pool + ".conf\n"
            "  Pool group: " + std::string(kTestUser) + "\n"
            "  Settings  : none (no php.ini or php-fpm.ini)\n");
  EXPECT_EQ(resourcesTable(r.out, 16), "Host | <cpu> | <mem>\ncom-example/shop | cpu <n>% | mem <n>M (<n>%)\n");
  // The pool's memory is its workers' resident memory; their count does
  // not change while the pool is idle.
  double rss = workerRSS(pool);
  EXPECT_NEAR(rowMemory(r.out, "com-example/shop"), rss, rss * 0.1 + (1 << 20)) << r.out;

  // A socket this account may not open: the workers still say the pool runs.
  std::string socket = php.sockDir + "/" + pool + ".sock";
  mustSh("chmod 000 " + socket);
  EXPECT_THAT(zun({"info", "com-example/shop"}).out,
              HasSubstr("  Provider  : php-fpm dedicated pool (PHP 8.2) -- running\n"));

  mustSh("kill -QUIT $(cat " + php.pidFile + ")");
  ASSERT_TRUE(WaitUntil([&] { return workerRSS(pool) == 0 && !fs::exists(socket); }, 10000));
  auto down = zun({"info", "com-example/shop"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_THAT(down.out, HasSubstr("  Provider  : php-fpm dedicated pool (PHP 8.2) -- not running\n"));
  EXPECT_EQ(resourcesTable(down.out, 16), "Host | <cpu> | <mem>\ncom-example/shop | - | -\n");

  // The recorded version is gone from this host.
  editRecord("shop", [](jsonio::Value& s) { s["phpVersion"] = "7.4"; });
  auto gone = zun({"info", "com-example/shop"});
  EXPECT_THAT(gone.out, HasSubstr("\nProcess:\n  PHP 7.4 no longer detected on this host\n\n"));
  editRecord("shop", [](jsonio::Value& s) { s["phpVersion"] = ""; });
  EXPECT_THAT(zun({"info", "com-example/shop"}).out,
              HasSubstr("\nProcess:\n  Provider  : host-wide PHP_FPM_ENDPOINT (legacy, assumed running)\n"));
}

// Node services under the real pm2: pm2's description cut to 25 lines
// without colours, the figures of pm2's own list, and a process pm2 does
// not know.
TEST_F(InfoTest, NodeServicesUnderPM2) {
  mustZun({"service", "add", "com-example/api", "--service-type=node"});
  mustZun({"service", "add", "com-example/idle", "--service-type=node", "--no-start"});
  auto memoryInList = [&] {
    auto r = sb->Run("pm2", {"jlist"});
    auto doc = jsonio::Parse(r.out);
    if (!doc || !doc->is_array()) return -1.0;
    for (const auto& p : *doc) {
      if (p["name"] == "zun_com-example_api" && p["pm2_env"]["status"] == "online") {
        return static_cast<double>(p["monit"]["memory"].get<int64_t>());
      }
    }
    return -1.0;
  };
  ASSERT_TRUE(WaitUntil([&] { return memoryInList() > 0; }, 20000));

  double before = memoryInList();
  auto r = zun({"info", "com-example/api"});
  double after = memoryInList();
  EXPECT_EQ(r.status, 0) << r.err;
  auto all = lines(r.out);
  auto at = std::find(all.begin(), all.end(), "  Provider  : pm2 (zun_com-example_api)");
  ASSERT_NE(at, all.end()) << r.out;
  auto end = std::find(at, all.end(), "");
  EXPECT_EQ(end - at - 1, 25) << r.out;  // pm2 describes a process in more lines than that
  EXPECT_THAT(r.out, HasSubstr("zun_com-example_api"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b"))) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("\\x1b"))) << r.out;
  EXPECT_EQ(resourcesTable(r.out, 15), "Host | <cpu> | <mem>\ncom-example/api | cpu <n>% | mem <n>M (<n>%)\n");
  // Near two readings of pm2's list taken around the run (a young node
  // process still moves a little between them).
  double mem = rowMemory(r.out, "com-example/api");
  EXPECT_GE(mem, std::min(before, after) * 0.95 - (1 << 20)) << r.out;
  EXPECT_LE(mem, std::max(before, after) * 1.05 + (1 << 20)) << r.out;

  auto idle = zun({"info", "com-example/idle"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_THAT(idle.out, HasSubstr("\nProcess:\n  Provider  : pm2 (zun_com-example_idle)\n  not started\n\n"));
  EXPECT_EQ(resourcesTable(idle.out, 16), "Host | <cpu> | <mem>\ncom-example/idle | - | -\n");
}

TEST_F(InfoTest, GitWorkingTree) {
  mustZun({"service", "add", "com-example/site"});
  const std::string dir = serviceDir("site");
  auto git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.test"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = sb->Run("git", all);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  git({"init", "-q", "-b", "release"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  std::string commit = rtrim(git({"rev-parse", "--short", "HEAD"}));
  commit.erase(commit.find_last_not_of('\n') + 1);

  auto clean = zun({"info", "com-example/site"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_TRUE(clean.out.ends_with("\n\nGit:\n  Branch : release\n  Commit : " + commit + "\n  Status : 0 changed files\n"))
      << clean.out;

  sb->Write(dir + "/public/index.html", "changed\n");
  sb->Write(dir + "/notes.txt", "new\n");
  sb->GiveToUser(dir);
  auto dirty = zun({"info", "com-example/site"});
  EXPECT_TRUE(dirty.out.ends_with("  Status : 2 changed files\n")) << dirty.out;
}

// The systemd branch, through the driver: systemctl's status text cut to
// 25 lines, "not started" when it says nothing, and the unit's figures.
TEST_F(InfoTest, SystemdUnit) {
  sb->Mkdir(domainDir());
  sb->Write(domainDir() + "/services.config.json",
            R"({"domain": "com-example", "services": [{"name": "worker", "enabled": true, "type": "go", "port": 3002}]})");
  std::string status = sb->Path("status");
  std::string calls = sb->Path("calls");
  WriteScript(sb->root + "/bin/systemctl",
              "#!/bin/sh\n"
              "case \"$1 $2 $3 $4\" in\n"
              "\"status zun_com-example_worker.service --no-pager -l\") cat " + status + " 2>/dev/null; exit 3 ;;\n"
              "\"show zun_com-example_worker.service\"*)\n"
              "  n=0; [ -f " + calls + " ] && read n < " + calls + "; n=$((n + 1)); echo $n > " + calls + "\n"
              "  printf 'ActiveState=active\\nMainPID=4242\\nCPUUsageNSec=%d\\nMemoryCurrent=52428800\\n' "
              "$((n * 100000000)) ;;\n"
              "*) exit 1 ;;\n"
              "esac\n");
  sb->GiveToUser(sb->root + "/bin");
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "line " + std::to_string(i) + (i == 2 ? " \x1b]0;title\x07" : "") + "\n";
  sb->Write(status, sixty + "\n\n");
  sb->GiveToUser(status);

  auto r = sb->Run(Program("zun-diag-driver"), {"info", "com-example/worker"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = "\nProcess:\n  Provider  : systemd (zun_com-example_worker.service)\n";
  for (int i = 1; i <= 25; ++i) want += "line " + std::to_string(i) + (i == 2 ? " \\x1b]0;title\\x07" : "") + "\n";
  EXPECT_THAT(r.out, HasSubstr(want + "\nResources\n"));
  // Two samples 200 ms apart, 100 ms of CPU time between them.
  EXPECT_EQ(resourcesTable(r.out, 18), "Host | <cpu> | <mem>\ncom-example/worker | cpu <n>% | mem <n>M (<n>%)\n");
  EXPECT_THAT(r.out, testing::ContainsRegex("\n  com-example/worker  cpu 50\\.0% +mem 50\\.0M \\("));

  fs::remove(status);
  auto silent = sb->Run(Program("zun-diag-driver"), {"info", "com-example/worker"});
  EXPECT_THAT(silent.out, HasSubstr("\nProcess:\n  Provider  : systemd (zun_com-example_worker.service)\n  not started\n\n"));
}

}  // namespace
}  // namespace zun::e2e
