// service status, service chown and run through the real zun binary, as the
// unprivileged test account (pm2 refuses root): node, go and python services
// under the real pm2 (a pm2 home under the test's folder), php services with
// their own pool through a stand-in Homebrew at /opt/homebrew (a tmpfs over
// /opt) and the real php-fpm8.2, and nginx started by run. Each test runs in
// its own network, mount and process namespaces (netns-run.sh).
#include <sys/stat.h>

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
using ::testing::StartsWith;

void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

bool healthy(int port, const std::string& service) {
  auto r = Sh("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/health");
  auto body = jsonio::Parse(r.out);
  return r.status == 0 && body && body->is_object() && body->contains("service") &&
         (*body)["service"] == service;
}

// What varies from run to run in a status listing: the process ids and
// uptimes of pm2's processes (with the padding of their column) and their
// CPU and memory figures.
std::string normaliseStatus(const std::string& text) {
  static const std::regex row(R"(^(  \S+ +\S+ +:\d+   )(?:(pid \d+)(?:  \d+[dhm](?: \d+[hm])?)?|\d+[dhm](?: \d+[hm])?)? *(.*)$)");
  static const std::regex figures(R"(cpu \d\S* +mem \d\S*$)");
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) {
      line = m[1].str() + (m[2].matched ? "pid * " : "") + m[3].str();
    }
    out += std::regex_replace(line, figures, "cpu * mem *") + "\n";
  }
  return out;
}

class StatusRunTest : public ServiceSandboxTest {
 protected:
  // Sets the recorded enabled flag of a service.
  void setEnabled(const std::string& service, bool enabled) {
    std::string path = domainDir() + "/services.config.json";
    auto doc = jsonio::Parse(sb->Read(path));
    ASSERT_TRUE(doc);
    for (auto& s : (*doc)["services"]) {
      if (s["name"] == service) s["enabled"] = enabled;
    }
    sb->Write(path, jsonio::Marshal(*doc) + "\n");
  }
  // Where pm2's boot registration lands: an empty folder over the system's
  // unit folder and a stand-in systemctl that only records its calls (in
  // the returned file), as systemd is not the init system here.
  std::string bootRegistrationRig() {
    for (const std::string dir : {"/etc/systemd/system", "/usr/local/sbin"}) {
      fs::create_directories(dir);
      mustSh("mount -t tmpfs -o mode=0755 tmpfs " + dir);
    }
    std::string calls = sb->root + "/systemctl.calls";
    WriteScript("/usr/local/sbin/systemctl", "#!/bin/sh\necho \"$*\" >> " + calls + "\n");
    return calls;
  }
};

// Homebrew's PHP 8.2 at /opt/homebrew, found by the program's own detection.
class PHPStatusRunTest : public StatusRunTest {
 protected:
  void SetUp() override {
    StatusRunTest::SetUp();
    if (IsSkipped()) return;
    reaper = std::make_unique<OrphanReaper>();
    mustSh("mount -t tmpfs -o mode=0755 tmpfs /opt && mkdir /opt/homebrew");
    php.Prepare(*sb, "/opt/homebrew", sb->root + "/bin");
    sb->env["PATH"] = sb->root + "/bin:/usr/local/bin:/usr/bin:/bin";
  }
  std::string pool(const std::string& s) const { return php.poolDir + "/zun_com-example_" + s + ".conf"; }
  std::string socket(const std::string& s) const { return php.sockDir + "/zun_com-example_" + s + ".sock"; }
  std::string page(const std::string& s) {
    return Sh("runuser -u " + std::string(kTestUser) + " -- env SCRIPT_FILENAME=" + serviceDir(s) +
              "/public/index.php SCRIPT_NAME=/index.php REQUEST_METHOD=GET cgi-fcgi -bind -connect " + socket(s))
        .out;
  }
  bool fpmRunning() { return Sh("pgrep -f '^php-fpm: master process \\(" + php.confDir + "/'").status == 0; }
  void stopFPM() {
    mustSh("kill -QUIT $(cat " + php.pidFile + ")");
    ASSERT_TRUE(WaitUntil([&] { return !fpmRunning(); }, 10000));
  }

  std::unique_ptr<OrphanReaper> reaper;
  HomebrewPHP php;
};

TEST_F(PHPStatusRunTest, StatusOfEveryKindOfService) {
  mustZun({"service", "add", "com-example/site"});
  mustZun({"service", "add", "com-example/shop", "--service-type=php"});
  mustZun({"service", "add", "com-example/api", "--service-type=node"});
  mustZun({"service", "add", "com-example/py", "--service-type=python"});
  mustZun({"service", "add", "com-example/worker", "--service-type=go"});
  mustZun({"service", "add", "com-example/idle", "--service-type=node", "--no-start"});
  mustZun({"service", "add", "com-example/old", "--service-type=node", "--no-start", "--port=3009"});
  mustZun({"service", "add", "com-example/archive"});
  setEnabled("old", false);
  setEnabled("archive", false);
  for (const auto& [port, name] : std::vector<std::pair<int, std::string>>{{3000, "api"}, {3001, "py"}, {3002, "worker"}}) {
    ASSERT_TRUE(WaitUntil([&] { return healthy(port, name); }, 20000)) << name;
  }
  mustZun({"service", "stop", "com-example/py"});

  auto r = zun({"service", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(normaliseStatus(r.out), ReadFile(SourcePath("golden/service/status.txt"))) << r.out;
  // Every online process shows its process id and the state column is
  // aligned across the group whatever the ids.
  for (const std::string name : {"api", "worker"}) {
    EXPECT_THAT(r.out, testing::ContainsRegex("com-example/" + name + " +:300[02]   pid [0-9]+  [0-9]+m +online\n"));
  }
  std::vector<size_t> stateColumns;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string state : {"online\n", "stopped\n", "not started\n", "disabled\n"}) {
      std::string text = line + "\n";
      if (text.ends_with(state) && line.find("  [o") == 0 && line.find(":30") != std::string::npos) {
        stateColumns.push_back(text.size() - state.size());
      }
    }
  }
  ASSERT_EQ(stateColumns.size(), 5u) << r.out;
  EXPECT_EQ(std::count(stateColumns.begin(), stateColumns.end(), stateColumns[0]), 5) << r.out;

  // The pool stopped, and pm2 unreachable (its home closed to the account):
  // one warning, and every pm2 service reads "not started".
  stopFPM();
  std::string closed = sb->root + "/closed-pm2";
  mustSh("mkdir -m 0700 " + closed);
  sb->env["PM2_HOME"] = closed + "/home";
  auto down = zun({"service", "status"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_THAT(down.err, StartsWith("[WARN] pm2 status unavailable: "));
  EXPECT_EQ(Count(down.err, "\n"), 1u) << down.err;
  EXPECT_EQ(down.out, ReadFile(SourcePath("golden/service/status-down.txt")));
}

TEST_F(PHPStatusRunTest, RunBringsEveryServiceBack) {
  mustZun({"service", "add", "com-example/site"});
  mustZun({"service", "add", "com-example/shop", "--service-type=php"});
  mustZun({"service", "add", "com-example/gone", "--service-type=php"});
  mustZun({"service", "add", "com-example/api", "--service-type=node"});
  mustZun({"service", "add", "com-example/py", "--service-type=python"});
  ASSERT_TRUE(WaitUntil([&] { return healthy(3000, "api") && healthy(3001, "py"); }, 20000));
  fs::remove(pool("gone"));
  ASSERT_EQ(sb->Run(Program("zun-procman-driver"), {"pm2", "kill"}).status, 0);
  ASSERT_FALSE(healthy(3000, "api"));
  stopFPM();

  // The run's one question comes for nginx's test (the reason nginx, which
  // the stand-in brew cannot start, stays down and fails the run); its "no"
  // stops no other step. The optional boot registration comes last, and
  // that "no" declines it without a question of its own.
  auto r = zun({"run"}, "n\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("[WARN] could not start nginx: exit status 1\n"));
  EXPECT_TRUE(r.err.ends_with("ERROR: the web server (nginx) is not running\n")) << r.err;
  EXPECT_THAT(r.out, StartsWith("zun run\n-------\n"));
  // The question names the command: root's env, node and pm2 by their
  // paths, with a search path of root's folders.
  const std::string boot = "/usr/bin/env PM2_HOME=" + sb->root + "/pm2 PATH=";
  const std::string bootEnd = " /usr/bin/node /usr/lib/node_modules/pm2/bin/pm2 startup systemd -u zuntest";
  EXPECT_THAT(r.out, HasSubstr("[OK] pm2 daemon started\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK] php-fpm 8.2 started\n"));
  EXPECT_THAT(r.out, HasSubstr("[INFO] 4/6 services running (2 failed)\n"
                               "[INFO] Registering pm2 as a boot service so it survives reboots. This will run:\n"
                               "  sudo " + boot));
  EXPECT_THAT(r.out, HasSubstr(bootEnd + "\n"));
  EXPECT_THAT(r.err, HasSubstr("zun needs to run '/usr/sbin/nginx -t' with elevated (sudo) privileges [Y/n]: "));
  EXPECT_THAT(r.err, HasSubstr("[WARN] pm2 runtime: elevation declined; cancelled\n"));
  EXPECT_EQ(Count(r.err, "zun needs to"), 1u) << r.err;
  // Declined with the run, not at a question of its own: offered again.
  EXPECT_FALSE(fs::exists(sb->zunHome + "/configs/pm2-boot-startup.declined"));
  // pm2 start and save print on the terminal between the service lines.
  std::string serviceLines;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  [") || line.starts_with("[INFO] 4/") || line.empty()) serviceLines += line + "\n";
  }
  EXPECT_TRUE(serviceLines.ends_with("\n"
                              "  [ok] com-example/site\n"
                              "  [ok] com-example/shop\n"
                              "  [fail] com-example/gone: pool config missing for com-example/gone (" +
                              pool("gone") +
                              "); recreate it with: zun service reload com-example/gone\n"
                              "  [ok] com-example/api\n"
                              "  [ok] com-example/py\n"
                              "\n"
                              "[INFO] 4/6 services running (2 failed)\n"))
      << r.out;
  EXPECT_FALSE(fs::exists("/etc/systemd/system/pm2-zuntest.service"));
  EXPECT_TRUE(WaitUntil([&] { return healthy(3000, "api") && healthy(3001, "py"); }, 20000));
  EXPECT_EQ(processes(), (std::map<std::string, std::string>{{"zun_com-example_api", "online"},
                                                             {"zun_com-example_py", "online"}}));
  EXPECT_TRUE(fpmRunning());
  EXPECT_THAT(page("shop"), HasSubstr("<h1>ZUN PHP Service Ready</h1>"));

  // Online processes are left as they are: their ecosystem file is not
  // even rewritten.
  fs::remove(domainDir() + "/zun.config.json");
  auto again = zun({"run"}, "n\n");
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_THAT(again.out, HasSubstr("[INFO] 4/6 services running (2 failed)\n[INFO] Registering pm2")) << again.out;
  EXPECT_FALSE(fs::exists(domainDir() + "/zun.config.json"));

  // The fix it names writes the pool alone again: the service's folder and
  // its page stay as they were.
  sb->Write(serviceDir("gone") + "/public/index.php", "<?php echo 'kept';\n");
  mustZun({"service", "reload", "com-example/gone"});
  EXPECT_TRUE(fs::exists(pool("gone")));
  EXPECT_EQ(sb->Read(serviceDir("gone") + "/public/index.php"), "<?php echo 'kept';\n");
  auto fixed = zun({"run"}, "n\n");
  EXPECT_THAT(fixed.out, HasSubstr("  [ok] com-example/gone\n")) << fixed.out;
  EXPECT_THAT(fixed.out, HasSubstr("[INFO] 5/6 services running (1 failed)\n")) << fixed.out;
}

// The boot registration accepted: pm2 writes its unit (an empty folder over
// the system's unit folder, a stand-in systemctl that only records, as
// systemd is not the init system here), which resurrects zun's own pm2
// home, and the next run sees it and asks nothing. A unit of another pm2
// home (pm2's default one) does not count. A node of the operator's first
// on the search path is not the one root runs.
TEST_F(StatusRunTest, AcceptedBootRegistrationIsNotOfferedAgain) {
  const std::string calls = bootRegistrationRig();
  const std::string who = sb->root + "/who";
  sb->Write(sb->home + "/bin/node", "#!/bin/sh\nid -u >> " + who + "\nexec /usr/bin/node \"$@\"\n");
  fs::permissions(sb->home + "/bin/node", fs::perms(0755));
  sb->env["PATH"] = sb->home + "/bin:/usr/local/bin:/usr/bin:/bin";
  const std::string unit = "/etc/systemd/system/pm2-zuntest.service";
  const std::string home = sb->root + "/pm2";
  sb->Write(unit, "[Service]\nUser=zuntest\nEnvironment=PM2_HOME=/home/zuntest/.pm2\nExecStart=pm2 resurrect\n");
  sb->Write(sb->configFile, "host_provider=bogus\n");
  mustZun({"service", "add", "com-example/api", "--service-type=node", "--no-start"});

  auto r = zun({"run"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  sudo /usr/bin/env PM2_HOME=" + home + " PATH="));
  EXPECT_THAT(r.out, HasSubstr(" /usr/bin/node /usr/lib/node_modules/pm2/bin/pm2 startup systemd -u zuntest\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK] pm2 boot startup registered\n"));
  EXPECT_EQ(Count(r.err, "zun needs to"), 1u) << r.err;
  std::string written = ReadFile(unit);
  EXPECT_THAT(written, HasSubstr("\nEnvironment=PM2_HOME=" + home + "\n"));
  EXPECT_THAT(written, HasSubstr("\nPIDFile=" + home + "/pm2.pid\n"));
  EXPECT_THAT(written, HasSubstr("\nUser=zuntest\n"));
  EXPECT_THAT(ReadFile(calls), HasSubstr("enable pm2-zuntest"));
  // The operator's node ran for the operator's own pm2 calls, never as root.
  EXPECT_THAT(ReadFile(who), HasSubstr(std::to_string(TestUserUID()) + "\n"));
  EXPECT_THAT(ReadFile(who), Not(::testing::ContainsRegex("(^|\n)0\n")));
  // pm2 ran as root over the operator's pm2 home and left nothing of root's
  // there.
  EXPECT_EQ(Sh("find " + home + " -user root").out, "");
  // The services first, the optional registration after them.
  EXPECT_LT(r.out.find("  [ok] com-example/api\n\n[INFO] 1/1 services running (0 failed)\n"),
            r.out.find("[INFO] Registering pm2")) << r.out;

  auto again = zun({"run"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("Registering pm2")));
  EXPECT_EQ(again.err, "[WARN] host provider unavailable: unsupported host provider: bogus\n");
  EXPECT_EQ(again.out, "zun run\n-------\n[OK] pm2 daemon running\n\n  [ok] com-example/api\n\n"
                       "[INFO] 1/1 services running (0 failed)\n");
}

// A pm2 of the operator's own (an npm prefix in the home folder) first on
// the search path: the boot registration would run its script as root, so
// it is refused, with the command pm2 printed for the operator to review;
// the services still run, and nothing of the operator's ran as root.
TEST_F(StatusRunTest, BootRegistrationRunsNoPM2OfTheOperatorsAsRoot) {
  const std::string calls = bootRegistrationRig();
  const std::string who = sb->root + "/who";
  const std::string script = sb->home + "/npm/lib/node_modules/pm2/bin/pm2";
  sb->Write(script, "#!/usr/bin/env node\nrequire('fs').appendFileSync('" + who +
                        "', process.getuid() + '\\n');\nrequire('/usr/lib/node_modules/pm2/lib/binaries/CLI.js');\n");
  fs::permissions(script, fs::perms(0755));
  sb->Mkdir(sb->home + "/npm/bin");
  ASSERT_EQ(sb->Run("ln", {"-s", script, sb->home + "/npm/bin/pm2"}).status, 0);
  sb->env["PATH"] = sb->home + "/npm/bin:/usr/local/bin:/usr/bin:/bin";
  sb->Write(sb->configFile, "host_provider=bogus\n");
  mustZun({"service", "add", "com-example/api", "--service-type=node", "--no-start"});

  auto r = zun({"run"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("[WARN] pm2 runtime: registering pm2 at boot runs " + script +
                               " with root rights, and an account other than root can change it, so zun does not run "
                               "it; install node and pm2 where only root can change them (npm install -g as root), or "
                               "review this command and run it yourself:\n         sudo sh -c \"env PM2_HOME='" + sb->root +
                               "/pm2' PATH=$PATH:/usr/bin " + script + " startup systemd -u zuntest\"\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("zun needs to")));
  EXPECT_THAT(r.out, Not(HasSubstr("Registering pm2")));
  EXPECT_TRUE(r.out.ends_with("  [ok] com-example/api\n\n[INFO] 1/1 services running (0 failed)\n")) << r.out;
  EXPECT_FALSE(fs::exists("/etc/systemd/system/pm2-zuntest.service"));
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_THAT(ReadFile(who), HasSubstr(std::to_string(TestUserUID()) + "\n"));
  EXPECT_THAT(ReadFile(who), Not(::testing::ContainsRegex("(^|\n)0\n")));
}

// No brew here: nginx is found through the configured program and started
// by run when its master is not running.
TEST_F(StatusRunTest, RunStartsTheWebServerOnlyWhenServicesAreEnabled) {
  IsolateSystemFolders();
  Nginx nginx(sb->root);
  sb->GiveToUser(nginx.prefix);
  std::string wrapper = sb->root + "/bin/nginx";
  sb->Mkdir(sb->root + "/bin");
  WriteScript(wrapper, "#!/bin/sh\nexec sudo /usr/sbin/nginx " + nginx.Options() + " \"$@\"\n");
  sb->Write(sb->configFile, "nginx_bin=" + wrapper + "\n" + nginx.ConfigLines("nginx", false));

  mustZun({"service", "add", "com-example/site"});
  setEnabled("site", false);
  auto none = zun({"run"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No enabled services found.\n");
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(nginx.MasterPid(), -1);

  setEnabled("site", true);
  const std::string tail = "\n  [ok] com-example/site\n\n[INFO] 1/1 services running (0 failed)\n";
  auto started = zun({"run"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "zun run\n-------\n[OK] nginx started\n" + tail);
  EXPECT_EQ(started.err, "");
  EXPECT_TRUE(WaitUntil([&] { return nginx.MasterPid() > 0; }, 20000));

  auto running = zun({"run"});
  EXPECT_EQ(running.out, "zun run\n-------\n[OK] nginx already running\n" + tail);
  mustSh("kill -QUIT " + std::to_string(nginx.MasterPid()));
}

// A service's tree handed to the test account: owners inside the folder
// change, links are changed themselves, and nothing outside the folder
// (through a link or a hard link) or owned by a pool account is touched.
TEST_F(StatusRunTest, ChownHandsTheTreeOverAndNothingElse) {
  mustZun({"service", "add", "com-example/app"});
  std::string dir = serviceDir("app");
  std::string outside = sb->root + "/outside";
  // A pool account of this test's own account database.
  std::string passwd = sb->root + "/passwd";
  mustSh("cp /etc/passwd " + passwd + " && echo 'zun_com-example_app:x:4242:4242::/nonexistent:/usr/sbin/nologin' >> " +
         passwd + " && mount --bind " + passwd + " /etc/passwd");
  mustSh("mkdir -p " + outside + " " + dir + "/sub && echo secret > " + outside + "/target && echo linked > " +
         outside + "/hard && ln " + outside + "/hard " + dir + "/sub/hard && ln -s " + outside + "/target " + dir +
         "/sub/link && touch " + dir + "/pool-file && chown -R root:root " + outside + " " + dir +
         " && chown -h 4242 " + dir + "/pool-file");
  auto owner = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_uid) : "missing";
  };
  std::string test = std::to_string(TestUserUID());

  // Refusals change nothing. The two-line errors print as two lines, the
  // second indented under the first.
  struct Refusal {
    std::vector<std::string> words;
    std::string input;
    std::string err;
  };
  const std::vector<Refusal> refusals = {
      {{"zun_com-example_app"}, "",
       "ERROR: zun_com-example_app is a php-fpm pool account: it reads the service through the group and must not "
       "own the files it serves.\n       Name the operator account instead.\n"},
      {{"nobody-here"}, "", "ERROR: no such account: nobody-here\n"},
      {{}, "", "ERROR: no account given and no operator account is configured for this host.\n       Name one (zun service "
               "chown <domain>/<service> <user>), or run `zun setup` to record one.\n"},
      {{"zuntest"}, "n\n",
       "zun needs to run 'find' with elevated (sudo) privileges [Y/n]: ERROR: elevation declined; cancelled\n"},
  };
  sb->env["ZUN_USER"] = "";
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"service", "chown", "com-example/app"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = zun(args, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(owner(dir + "/public/index.html"), "0");
  }
  auto missing = zun({"service", "chown", "com-example/nope", "zuntest"});
  EXPECT_EQ(missing.err, "ERROR: service not found: com-example/nope\n");

  auto r = zun({"service", "chown", "com-example/app", "--yes", "zuntest"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] com-example/app now belongs to zuntest\n");
  EXPECT_EQ(r.err, "zun needs to run 'find' with elevated (sudo) privileges [Y/n]: [WARN] " + dir +
                       "/sub/hard keeps its owner: it has other hard links, which may lie outside the service "
                       "folder\n");
  for (const std::string rel : {"", "/public", "/public/index.html", "/sub", "/sub/link", "/.gitignore"}) {
    EXPECT_EQ(owner(dir + rel), test) << rel;
  }
  EXPECT_EQ(owner(dir + "/pool-file"), "4242");
  EXPECT_EQ(owner(dir + "/sub/hard"), "0");
  EXPECT_EQ(owner(outside + "/target"), "0");
  EXPECT_EQ(owner(outside + "/hard"), "0");
  EXPECT_EQ(owner(outside), "0");
  // Groups never change.
  struct stat st {};
  ASSERT_EQ(stat((dir + "/public/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);

  // The operator account of the configuration is the default.
  mustSh("chown -R root " + dir);
  sb->env["ZUN_USER"] = "zuntest";
  auto byDefault = zun({"service", "chown", "com-example/app"}, "y\n");
  EXPECT_EQ(byDefault.status, 0) << byDefault.err;
  EXPECT_EQ(byDefault.out, "[OK] com-example/app now belongs to zuntest\n");
  EXPECT_EQ(owner(dir + "/public/index.html"), test);
}

}  // namespace
}  // namespace zun::e2e
