// Changes killed midway. zun runs as the test account against a real nginx
// and a real php-fpm (the stand-in Homebrew of the service suites), in the
// test's own network, mount and process namespaces (netns-run.sh); the site
// folders, the hosts file and the pool folder are the account's, so every
// step of a change is a system call of zun's own. strace kills zun (SIGKILL,
// which nothing can hold) as it enters its n-th write, sync, rename, unlink,
// link or mkdir of each kind, from the same starting state each time. After
// every kill the servers' own tests accept what is on disk, and what the
// command must keep is still there; the same command run again (and clean,
// where that is the operator's next step) then leaves exactly what an
// uninterrupted run leaves: records, host files and links, certificate
// folders, hosts file, pool files and service folders, with no leftover.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>

#include "jsonio/jsonio.h"
#include "service_support.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

// The system calls a kill lands on: every kind of step that changes a file
// or a folder, and the writes to the terminal and pipes in between.
const std::vector<std::string> kSteps = {"write",     "writev",    "pwrite64", "fsync",  "fdatasync", "rename",
                                         "renameat",  "renameat2", "unlink",   "unlinkat", "rmdir",   "symlink",
                                         "symlinkat", "link",      "linkat",   "mkdir",  "mkdirat"};

// At most this many kills of one kind per command: the first and last and
// the rest spread evenly between them (the counts are printed).
constexpr int kMaxKillsPerKind = 12;

// One file tree as text: path -> kind and content ("d", "l <target>",
// "f <bytes>").
using Tree = std::map<std::string, std::string>;

void addTree(Tree& out, const std::string& label, const std::string& root) {
  std::error_code ec;
  auto top = fs::symlink_status(root, ec);
  if (ec || !fs::exists(top)) return;
  if (!fs::is_directory(top)) {
    out[label] = "f " + ReadFile(root);
    return;
  }
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = label + "/" + it->path().lexically_relative(root).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "d";
    } else {
      out[rel] = "f " + ReadFile(it->path());
    }
  }
}

// What differs between two trees, a line per path.
std::string diff(const Tree& want, const Tree& got) {
  std::ostringstream out;
  int shown = 0;
  auto show = [&](const std::string& path, const std::string& what) {
    if (++shown <= 8) out << "  " << path << ": " << what << "\n";
  };
  for (const auto& [path, v] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      show(path, "missing");
    } else if (it->second != v) {
      show(path, "differs");
    }
  }
  for (const auto& [path, v] : got) {
    if (!want.count(path)) show(path, "left over (" + v.substr(0, 1) + ")");
  }
  if (shown > 8) out << "  ... " << shown - 8 << " more\n";
  return out.str();
}

// The kill points of a kind: 1..count, sampled when there are too many.
std::vector<int> killPoints(int count) {
  std::vector<int> points;
  if (count <= kMaxKillsPerKind) {
    for (int n = 1; n <= count; ++n) points.push_back(n);
    return points;
  }
  for (int i = 0; i < kMaxKillsPerKind; ++i) {
    int n = 1 + static_cast<int>(static_cast<long>(i) * (count - 1) / (kMaxKillsPerKind - 1));
    if (points.empty() || points.back() != n) points.push_back(n);
  }
  return points;
}

class KilledChangeTest : public ServiceSandboxTest {
 protected:
  void SetUp() override {
    ServiceSandboxTest::SetUp();
    if (IsSkipped()) return;
    IsolateSystemFolders();
    reaper = std::make_unique<OrphanReaper>();
    mustSh("mount -t tmpfs -o mode=0755 tmpfs /opt && mkdir /opt/homebrew");
    php.Prepare(*sb, "/opt/homebrew", sb->root + "/bin");
    sb->env["PATH"] = sb->root + "/bin:/usr/local/bin:/usr/bin:/bin";
    // pm2 has no part in these changes, and each start of it (clean asks
    // it for its processes) is a start of node: hidden, in this test's own
    // mount namespace.
    if (auto pm2 = RunProgram("sh", {"-c", "command -v pm2"}); pm2.status == 0) {
      mustSh("mount --bind /dev/null " + pm2.out.substr(0, pm2.out.find('\n')));
    }
    nginx = std::make_unique<Nginx>(sb->root);
    sb->GiveToUser(nginx->sitesAvailable);
    sb->GiveToUser(nginx->sitesEnabled);
    hosts = sb->root + "/hosts";
    sb->Write(hosts, "127.0.0.1 localhost\n");
    sb->env["ZUN_HOSTS_FILE"] = hosts;
    sb->Write(sb->configFile, "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + nginx->sitesAvailable +
                                  "\nNGINX_SITES_ENABLED=" + nginx->sitesEnabled + "\nNGINX_LOG_DIR=" + nginx->logDir +
                                  "\nNGINX_TEST_COMMAND=sudo " + nginx->TestCommand() +
                                  "\nNGINX_RELOAD_COMMAND=sudo " + nginx->ReloadCommand() + "\n");
    nginx->Start();
    saved = sb->root + "/saved";
    fs::create_directories(saved);
  }

  void must(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = zun(args, input);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
  }

  // The folders a change touches, as they are now, and back to that.
  std::vector<std::pair<std::string, std::string>> folders() const {
    return {{"zun", sb->zunHome}, {"available", nginx->sitesAvailable}, {"enabled", nginx->sitesEnabled},
            {"hosts", hosts}, {"pools", php.poolDir}};
  }
  void save() {
    std::string script = "set -e";
    for (const auto& [label, path] : folders()) script += "; cp -a " + path + " " + saved + "/" + label;
    mustSh(script);
  }
  // The files as saved; with php, its master running the saved pools. The
  // web server loads them where a check needs it.
  void restore(bool withPHP) {
    std::string script = "set -e";
    for (const auto& [label, path] : folders()) {
      script += "; rm -rf " + path + "; cp -a " + saved + "/" + label + " " + path;
    }
    mustSh(script);
    if (withPHP && !fs::exists(php.sockDir + "/zun_com-example_shop.sock")) {
      ASSERT_EQ(sb->Run(sb->root + "/bin/brew", {"services", "restart", "php@8.2"}).status, 0);
    }
  }
  Tree state() const {
    Tree t;
    for (const auto& [label, path] : folders()) addTree(t, label, path);
    // The lock file is the workspace's whatever runs.
    t.erase("zun/.zun.lock");
    return t;
  }
  // Children of this test (the first process of its namespace, so every
  // orphan's parent) that a killed run left running, other than the
  // servers: waited for, so that nothing changes the files once a check
  // has begun.
  void waitForOrphans(const std::vector<std::pair<pid_t, std::string>>& before) {
    auto left = [&] {
      std::vector<pid_t> out;
      for (const auto& child : ChildrenOf(getpid())) {
        if (std::find(before.begin(), before.end(), child) != before.end()) continue;
        std::string comm = ReadFile("/proc/" + std::to_string(child.first) + "/comm");
        if (!comm.starts_with("php-fpm")) out.push_back(child.first);
      }
      return out;
    };
    EXPECT_TRUE(WaitUntil([&] { return left().empty(); }, 30000)) << "processes of the killed run still running";
  }

  struct Sweep {
    std::vector<std::string> args;
    bool php = false;  // the change touches php-fpm's pools
    bool cleanAfter = false;
    // What must hold right after a kill, before anything runs again.
    std::function<void(const std::string& where)> afterKill = {};
  };

  // Sweeps the command from the state saved last and prints the number of
  // kills of each kind, the states compared and the kills that failed.
  void sweep(const std::string& name, const Sweep& s) {
    auto finish = [&](const std::string& where) {
      auto again = zun(s.args);
      EXPECT_EQ(again.status, 0) << where << ": the command again\n" << again.out << again.err;
      if (s.cleanAfter) {
        auto clean = zun({"clean"});
        EXPECT_EQ(clean.status, 0) << where << ": clean\n" << clean.out << clean.err;
      }
    };
    // The uninterrupted run, with the system calls it makes counted.
    ASSERT_NO_FATAL_FAILURE(restore(s.php));
    std::string log = sb->root + "/calls";
    std::vector<std::string> traced = {"-qq", "-o", log, "-e", "trace=" + joined(kSteps), Program("zun")};
    traced.insert(traced.end(), s.args.begin(), s.args.end());
    auto whole = sb->Run("/usr/bin/strace", traced);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    if (s.cleanAfter) {
      ASSERT_EQ(zun({"clean"}).status, 0);
    }
    const Tree want = state();
    std::map<std::string, int> calls;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
      size_t paren = line.find('(');
      if (paren != std::string::npos) ++calls[line.substr(0, paren)];
    }

    int kills = 0, compared = 0, failures = 0;
    std::ostringstream counts;
    for (const auto& kind : kSteps) {
      if (!calls.count(kind)) continue;
      auto points = killPoints(calls[kind]);
      counts << " " << kind << " " << points.size() << "/" << calls[kind];
      for (int n : points) {
        std::string where = name + ", killed at " + kind + " #" + std::to_string(n);
        SCOPED_TRACE(where);
        int before = failuresSoFar();
        ASSERT_NO_FATAL_FAILURE(restore(s.php));
        auto children = ChildrenOf(getpid());
        std::vector<std::string> killing = {"-qq", "-o", "/dev/null", "-e", "trace=" + kind,
                                            "-e", "inject=" + kind + ":signal=KILL:when=" + std::to_string(n),
                                            Program("zun")};
        killing.insert(killing.end(), s.args.begin(), s.args.end());
        auto killed = sb->Run("/usr/bin/strace", killing);
        waitForOrphans(children);
        // A run through runuser reports the kill as 128 + 9.
        if (killed.status != 137 && killed.status != -1) {
          EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
          break;
        }
        ++kills;
        auto test = Sh(nginx->TestCommand());
        EXPECT_EQ(test.status, 0) << "nginx -t: " << test.err;
        if (s.php) {
          auto fpm = sb->Run(php.fpmBin, {"-t"});
          EXPECT_EQ(fpm.status, 0) << "php-fpm -t: " << fpm.err;
        }
        if (s.afterKill) s.afterKill(where);
        finish(where);
        ++compared;
        auto got = state();
        EXPECT_EQ(diff(want, got), "") << "after the command again" << (s.cleanAfter ? " and clean" : "");
        if (failuresSoFar() != before) ++failures;
      }
    }
    std::cout << name << ": " << kills << " kills," << counts.str() << "; " << compared << " states compared, "
              << failures << " failing\n";
    EXPECT_GT(kills, 0);
  }

  static int failuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  static std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
    return out;
  }

  // The hosts of every service record in the workspace.
  std::map<std::string, std::string> recordedHosts() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(sb->zunHome + "/domains", ec)) {
      auto doc = jsonio::Parse(ReadFile(d.path().string() + "/services.config.json"));
      if (!doc || !doc->is_object() || !doc->contains("services")) continue;
      for (const auto& s : (*doc)["services"]) {
        for (const auto& h : s["hosts"]) {
          out[h.get<std::string>()] = d.path().filename().string() + "/" + s["name"].get<std::string>();
        }
      }
    }
    return out;
  }

  std::unique_ptr<OrphanReaper> reaper;
  HomebrewPHP php;
  std::unique_ptr<Nginx> nginx;
  std::string hosts, saved;
};

// A host moved to a service of another domain: at every instant it is in a
// record, its file and enabled entry are there, and the server still serves
// it (from one service or the other) once it reloads. The enabled entry is
// a relative link (as a2ensite makes them), so enabling replaces it, and a
// file written by hand under the host's name goes with the replacement.
TEST_F(KilledChangeTest, HostReplacedAcrossDomains) {
  must({"service", "add", "com-example/web"});
  must({"service", "add", "org-example/two"});
  sb->Write(sb->zunHome + "/domains/com-example/web/public/index.html", "web\n");
  sb->Write(sb->zunHome + "/domains/org-example/two/public/index.html", "two\n");
  must({"host", "add", "a1.test", "--target=com-example/web", "--domain-type=public"});
  must({"host", "add", "b1.test", "--target=com-example/web", "--domain-type=public"});
  std::string link = nginx->sitesEnabled + "/zun__a1.test.conf";
  mustSh("ln -sfn ../sites-available/zun__a1.test.conf " + link + " && chown -h " + kTestUser + " " + link);
  sb->Write(nginx->sitesAvailable + "/a1.test.conf", "# written by hand\n");
  save();

  auto stillServed = [&](const std::string&) {
    auto recorded = recordedHosts();
    EXPECT_TRUE(recorded.count("a1.test")) << "a1.test is in no record";
    EXPECT_EQ(recorded["b1.test"], "com-example/web");
    EXPECT_TRUE(fs::is_regular_file(link)) << "no enabled entry with its file";
    // One answer, once no worker of before the reload is left.
    auto workers = nginx->Workers();
    mustSh(nginx->ReloadCommand());
    ASSERT_TRUE(nginx->Replaced(workers));
    std::string body = HttpGet("a1.test").body;
    EXPECT_TRUE(body == "web\n" || body == "two\n") << "a1.test answers " << body.substr(0, 80);
  };
  sweep("host add --replace",
        {.args = {"host", "add", "a1.test", "--target=org-example/two", "--replace", "--domain-type=public"},
         .afterKill = stillServed});
  // The move is whole: the host is served by its new service.
  ASSERT_NO_FATAL_FAILURE(restore(false));
  must({"host", "add", "a1.test", "--target=org-example/two", "--replace", "--domain-type=public"});
  EXPECT_EQ(recordedHosts()["a1.test"], "org-example/two");
  EXPECT_TRUE(Eventually(HttpGet, "a1.test", "/", testing::Field(&HttpResponse::body, "two\n")));
}

// A host with a certificate removed: the removal run again (or clean) takes
// what a killed one left of the certificate folder, the private key too.
TEST_F(KilledChangeTest, HostWithCertificateRemoved) {
  must({"service", "add", "com-example/web"});
  must({"host", "add", "c.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"});
  must({"ssl", "issue", "c.test", "--provider=self-signed", "--no-redirect"});
  ASSERT_TRUE(fs::exists(sb->zunHome + "/ssl/hosts/c.test/privkey.pem"));
  save();
  sweep("host remove", {.args = {"host", "remove", "c.test", "--yes"}, .cleanAfter = true});

  // clean alone finishes what a removal killed inside the certificate
  // folder left: the folder beside the host's, the key in it.
  const std::string left = sb->zunHome + "/ssl/hosts/.zun-pair-c.test/privkey.pem";
  for (int n = 1; n < 50 && !fs::exists(left); ++n) {
    ASSERT_NO_FATAL_FAILURE(restore(false));
    std::vector<std::string> killing = {"-qq", "-o", "/dev/null", "-e", "trace=unlinkat",
                                        "-e", "inject=unlinkat:signal=KILL:when=" + std::to_string(n), Program("zun"),
                                        "host", "remove", "c.test", "--yes"};
    ASSERT_EQ(sb->Run("/usr/bin/strace", killing).status, 137) << "no kill left the key";
  }
  ASSERT_TRUE(fs::exists(left));
  EXPECT_FALSE(fs::exists(sb->zunHome + "/ssl/hosts/c.test"));
  auto clean = zun({"clean"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_THAT(clean.out, testing::HasSubstr("[INFO] Removing an unfinished certificate change: c.test\n"));
  EXPECT_EQ(fs::directory_iterator(sb->zunHome + "/ssl/hosts"), fs::directory_iterator());
}

// A php service with its own pool removed with its host: the host's hosts
// file entry goes however often the removal is killed and run again.
TEST_F(KilledChangeTest, PhpServiceRemovedWithItsHosts) {
  must({"service", "add", "com-example/shop", "--service-type=php"});
  must({"host", "add", "shop.test", "--target=com-example/shop", "--domain-type=local", "--add-hosts"});
  ASSERT_THAT(sb->Read(hosts), testing::HasSubstr("127.0.0.1 shop.test"));
  ASSERT_TRUE(fs::exists(php.poolDir + "/zun_com-example_shop.conf"));
  save();
  sweep("service remove --cascade", {.args = {"service", "remove", "com-example/shop", "--cascade", "--yes"},
                                      .php = true});
}

}  // namespace
}  // namespace zun::e2e
