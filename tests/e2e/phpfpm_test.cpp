// PHP-FPM pools against the real php-fpm, on both layouts the program
// knows, through the phpfpm driver (each routine on its own; the service
// suite drives them through the commands).
//
// Homebrew: a Homebrew tree under the test's folder, a stand-in for Homebrew's
// php-fpm (Debian's php-fpm8.2 with that tree's master configuration), and a
// stand-in `brew` whose services list/start/restart drive it. Everything
// runs as the unprivileged test account, as Homebrew does.
//
// Debian: the real php-fpm8.2 with its real master configuration and init
// script (`service php8.2-fpm ...`), in this test's own mount namespace,
// with empty folders mounted over /etc/php/8.2/fpm/pool.d, /run/php and
// /var/log, so the machine's own php-fpm and its files are never touched.
// The master runs as root and the pools as the test account, which reaches
// root through sudo after the consent question.
//
// A written pool is proven by a FastCGI request (cgi-fcgi) to its socket.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The consent question of an elevated step, naming it and its path.
std::string consent(const std::string& step) { return "zun needs to " + step + " with elevated (sudo) privileges [Y/n]: "; }

void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

// A file of root's that only root may read.
void writeRootOnlyFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  if (chown(path.c_str(), 0, 0) != 0) throw std::runtime_error("chown " + path);
}

// What differs between the two layouts.
class Layout {
 public:
  virtual ~Layout() = default;
  // Makes the tree and starts the installation with its one base pool.
  virtual void Prepare(Sandbox& sb) = 0;
  virtual std::string RestartCommand() const = 0;
  // Makes a folder as the account that owns the socket folder.
  virtual void MkdirInSockDir(Sandbox& sb, const std::string& path) const = 0;
  // The consent question a write of the file asks (once per run), or none.
  virtual std::string WriteConsent(const std::string& file) const = 0;
  std::string poolDir, sockDir, fpmBin, errorLog, baseSocket;
  std::map<std::string, std::optional<std::string>> env;
};

// ---- Homebrew ----

class HomebrewLayout : public Layout {
 public:
  void Prepare(Sandbox& sb) override {
    php.Prepare(sb, sb.root + "/homebrew", sb.root + "/bin");
    poolDir = php.poolDir;
    sockDir = php.sockDir;
    fpmBin = php.fpmBin;
    errorLog = php.errorLog;
    baseSocket = php.baseSocket;
    // No /usr/sbin on the search path: Debian's php-fpm8.2 must not be
    // found as this tree's versioned program.
    env["PATH"] = sb.root + "/bin:/usr/local/bin:/usr/bin:/bin";
    env["ZUN_TEST_HOMEBREW_ROOTS"] = php.root;
  }
  std::string RestartCommand() const override { return "brew services restart php@8.2"; }
  void MkdirInSockDir(Sandbox& sb, const std::string& path) const override { sb.Mkdir(path); }
  std::string WriteConsent(const std::string&) const override { return ""; }

  HomebrewPHP php;
};

// ---- Debian ----

class DebianLayout : public Layout {
 public:
  void Prepare(Sandbox&) override {
    poolDir = "/etc/php/8.2/fpm/pool.d";
    sockDir = "/run/php";
    fpmBin = "/usr/sbin/php-fpm8.2";
    errorLog = "/var/log/php8.2-fpm.log";
    baseSocket = "/run/php/www.sock";
    // Empty folders over the machine's own, in this namespace only; the
    // init script's service command must not hand over to systemd either.
    for (const char* dir : {"/etc/php/8.2/fpm/pool.d", "/run/php", "/var/log", "/run/systemd"}) {
      if (fs::is_directory(dir)) mustSh(std::string("mount -t tmpfs -o mode=0755 tmpfs ") + dir);
    }
    mustSh("printf '[www]\\nuser = www-data\\ngroup = www-data\\nlisten = " + baseSocket +
           "\\npm = static\\npm.max_children = 1\\n' > " + poolDir + "/www.conf");
    mustSh("service php8.2-fpm start");
    if (!WaitForFile(baseSocket, 10000)) throw std::runtime_error("php-fpm8.2 did not start: " + ReadFile(errorLog));
  }
  // A pool change is applied with the graceful reload.
  std::string RestartCommand() const override { return "service php8.2-fpm reload"; }
  void MkdirInSockDir(Sandbox&, const std::string& path) const override { fs::create_directories(path); }
  std::string WriteConsent(const std::string& file) const override { return consent("write " + file); }
};

// ---- the shared fixture ----

class PoolTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh (run as root)";
    if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
    reaper = std::make_unique<OrphanReaper>();
    sb = std::make_unique<Sandbox>(kTestUser);
    if (GetParam() == "homebrew") {
      layout = std::make_unique<HomebrewLayout>();
    } else {
      layout = std::make_unique<DebianLayout>();
    }
    layout->Prepare(*sb);
    for (const auto& [k, v] : layout->env) sb->env[k] = v;
    sb->Write(sb->root + "/site/index.php",
              "<?php echo 'user=', posix_getpwuid(posix_geteuid())['name'], ' memory_limit=', "
              "ini_get('memory_limit'), \"\\n\";\n");
  }

  RunResult driver(const std::vector<std::string>& args, const std::string& input = "y\n") {
    return sb->Run(Program("zun-phpfpm-driver"), args, input);
  }
  std::string settingsDir(const std::string& phpIni, const std::string& fpmIni) {
    std::string dir = sb->root + "/settings-" + std::to_string(++settingsCount);
    sb->Mkdir(dir);
    if (!phpIni.empty()) sb->Write(dir + "/php.ini", phpIni);
    if (!fpmIni.empty()) sb->Write(dir + "/php-fpm.ini", fpmIni);
    return dir;
  }
  void write(const std::string& service, const std::string& dir = "") {
    std::vector<std::string> args = {"write", "8.2", "com-example", service};
    if (!dir.empty()) args.push_back(dir);
    auto r = driver(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string poolFile(const std::string& service) const {
    return layout->poolDir + "/zun_com-example_" + service + ".conf";
  }
  std::string socket(const std::string& service) const {
    return layout->sockDir + "/zun_com-example_" + service + ".sock";
  }
  // The page's output through a FastCGI request to the socket, as the test
  // account (the pool's socket is its own) or as root.
  std::string fastcgi(const std::string& sock, bool asTestUser = true) {
    std::string request = "SCRIPT_FILENAME=" + sb->root + "/site/index.php SCRIPT_NAME=/index.php REQUEST_METHOD=GET "
                          "cgi-fcgi -bind -connect " + sock;
    auto r = Sh(asTestUser ? "runuser -u " + std::string(kTestUser) + " -- env " + request : "env " + request);
    return r.out;
  }
  // How often the installation's master has started (its log says so).
  size_t masterStarts() { return Count(ReadFile(layout->errorLog), "NOTICE: fpm is running, pid"); }
  bool masterRunning() {
    return Sh("pgrep -f '^php-fpm: master process \\(" + fs::path(layout->poolDir).parent_path().string() + "/'")
               .status == 0;
  }

  std::unique_ptr<OrphanReaper> reaper;
  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<Layout> layout;
  int settingsCount = 0;
};

TEST_P(PoolTest, WrittenTestedRestartedAndServing) {
  auto versions = driver({"versions"});
  ASSERT_EQ(versions.status, 0) << versions.err;
  std::string unit = GetParam() == "homebrew" ? "php@8.2" : "php8.2-fpm";
  EXPECT_EQ(versions.out, "8.2 " + layout->poolDir + " " + layout->sockDir + " " + layout->fpmBin + " " + unit + "\n");

  size_t starts = masterStarts();
  std::string dir = settingsDir("memory_limit = 123M\n", "pm = ondemand\npm.max_children = 3\n");
  auto r = driver({"write", "8.2", "com-example", "app", dir});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, layout->WriteConsent(poolFile("app")));  // asked at most once for the file, the test and the restart
  EXPECT_EQ(ReadFile(poolFile("app")),
            "; written by zun for the workspace \"" + sb->zunHome + "\"\n"
            "[zun_com-example_app]\n"
            "user = zuntest\n"
            "group = zuntest\n"
            "listen = " + socket("app") + "\n"
            "listen.owner = zuntest\n"
            "listen.group = zuntest\n"
            "listen.mode = 0660\n"
            "pm = ondemand\n"
            "pm.max_children = 3\n"
            "pm.process_idle_timeout = 10s\n"
            "\n"
            "; from php.ini in this service's .zun directory\n"
            "php_value[memory_limit] = 123M\n");
  EXPECT_EQ(masterStarts(), starts + 1);  // restarted

  EXPECT_EQ(driver({"running", "8.2"}).out, "running\n");
  EXPECT_EQ(driver({"alive", "8.2", "com-example", "app"}).out, "alive\n");
  EXPECT_EQ(driver({"uptodate", "8.2", "com-example", "app", dir}).out, "upToDate=true readable=true\n");
  EXPECT_EQ(driver({"uptodate", "8.2", "com-example", "app"}).out, "upToDate=false readable=true\n");
  EXPECT_THAT(fastcgi(socket("app")), HasSubstr("user=zuntest memory_limit=123M\n"));
  // The installation's other pool came back with the restart.
  EXPECT_THAT(fastcgi(layout->baseSocket, false), HasSubstr("memory_limit="));
}

TEST_P(PoolTest, InvalidDirectiveRefusedByTheTestPreviousFileBack) {
  write("app", settingsDir("memory_limit = 64M\n", ""));
  std::string previous = ReadFile(poolFile("app"));
  size_t starts = masterStarts();

  auto r = driver({"write", "8.2", "com-example", "app", settingsDir("", "pm.max_children = many\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: php-fpm config test failed after writing pool zun_com-example_app, rolled "
                               "back: " + layout->fpmBin + " -t: exit status 78: "));
  EXPECT_THAT(r.err, HasSubstr("unable to parse value for entry 'pm.max_children'"));
  EXPECT_EQ(ReadFile(poolFile("app")), previous);
  EXPECT_EQ(masterStarts(), starts);  // no restart
  EXPECT_THAT(fastcgi(socket("app")), HasSubstr("user=zuntest memory_limit=64M\n"));

  // A new pool that fails the test is removed again.
  r = driver({"write", "8.2", "com-example", "other", settingsDir("", "request_terminate_timeout = forever\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("php-fpm config test failed after writing pool zun_com-example_other, rolled back: "));
  EXPECT_FALSE(fs::exists(poolFile("other")));
}

TEST_P(PoolTest, RestartFailureRestoresAndLeavesTheInstallationRunning) {
  write("app");
  size_t starts = masterStarts();
  // Something in the way of the new pool's socket: the configuration test
  // passes, the restarted master cannot bind and stops.
  layout->MkdirInSockDir(*sb, socket("broken"));

  auto r = driver({"write", "8.2", "com-example", "broken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: php-fpm reload failed after writing pool zun_com-example_broken, rolled "
                               "back: " + layout->RestartCommand() + ": "));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("starting it again failed")));
  EXPECT_FALSE(fs::exists(poolFile("broken")));
  // The restarted master failed; started once more on the restored files.
  EXPECT_THAT(ReadFile(layout->errorLog), HasSubstr("unable to bind listening socket for address '" +
                                                    socket("broken") + "'"));
  EXPECT_EQ(masterStarts(), starts + 1);
  EXPECT_TRUE(masterRunning());
  EXPECT_EQ(driver({"running", "8.2"}).out, "running\n");
  EXPECT_THAT(fastcgi(socket("app")), HasSubstr("user=zuntest"));
  EXPECT_THAT(fastcgi(layout->baseSocket, false), HasSubstr("memory_limit="));
}

TEST_P(PoolTest, RemovePoolRemovesFileAndSocketAndRestarts) {
  write("app");
  ASSERT_TRUE(fs::exists(socket("app")));
  size_t starts = masterStarts();

  auto r = driver({"remove", "8.2", "com-example", "app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(poolFile("app")));
  EXPECT_FALSE(fs::exists(socket("app")));
  EXPECT_EQ(masterStarts(), starts + 1);
  EXPECT_EQ(driver({"alive", "8.2", "com-example", "app"}).out, "dead\n");

  // Nothing left to remove: the installation is still restarted.
  r = driver({"remove", "8.2", "com-example", "app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(masterStarts(), starts + 2);
  EXPECT_THAT(fastcgi(layout->baseSocket, false), HasSubstr("memory_limit="));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PoolTest, ::testing::Values("homebrew", "debian"),
                         [](const auto& info) { return info.param; });

// ---- one layout only ----

class HomebrewPoolTest : public PoolTest {};

// The pool folder is the operator's, so a new file could replace one that
// the operator cannot read. Without the previous text there is nothing to
// put back, so nothing is written; and no step with root rights reads by
// name in a folder the operator can change (a link put there would hand
// root's file to the operator), so none is asked for.
TEST_P(HomebrewPoolTest, UnreadablePoolFileRefusedBeforeWriting) {
  std::string file = poolFile("app");
  std::string previous = "[zun_com-example_app]\nlisten = " + socket("app") + "\npm = static\npm.max_children = 1\n";
  writeRootOnlyFile(file, previous);
  size_t starts = masterStarts();

  auto r = driver({"write", "8.2", "com-example", "app", settingsDir("", "pm.max_children = many\n")}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot read the existing pool file " + file +
                       ", so it could not be put back if the new pool failed; nothing was written: cannot read " +
                       file + ": " + fs::path(file).parent_path().string() +
                       " can be changed by an account other than root; no step with root rights acts in it by name\n");
  EXPECT_EQ(ReadFile(file), previous);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(masterStarts(), starts);
}

TEST_P(HomebrewPoolTest, StartWhenStopped) {
  write("app");
  ASSERT_EQ(Sh("kill -QUIT $(cat " + layout->sockDir + "/php@8.2.pid)").status, 0);
  ASSERT_TRUE(WaitUntil([&] { return !masterRunning(); }, 10000));
  EXPECT_EQ(driver({"running", "8.2"}).out, "stopped\n");
  EXPECT_EQ(driver({"alive", "8.2", "com-example", "app"}).out, "dead\n");

  auto r = driver({"start", "8.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(driver({"running", "8.2"}).out, "running\n");
  EXPECT_EQ(driver({"alive", "8.2", "com-example", "app"}).out, "alive\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, HomebrewPoolTest, ::testing::Values("homebrew"),
                         [](const auto& info) { return info.param; });

class DebianPoolTest : public PoolTest {};

// A socket that refuses the caller counts as a live pool only while the
// pool has workers: an on-demand pool has none until a request comes.
TEST_P(DebianPoolTest, SocketRefusingTheCallerIsAliveOnlyWithWorkers) {
  mustSh("printf '[zun_com-example_locked]\\nuser = www-data\\ngroup = www-data\\nlisten = " + socket("locked") +
         "\\nlisten.mode = 0600\\npm = ondemand\\npm.max_children = 1\\npm.process_idle_timeout = 600s\\n' > " +
         poolFile("locked"));
  mustSh("service php8.2-fpm restart");
  ASSERT_TRUE(WaitForFile(socket("locked"), 10000));
  EXPECT_EQ(driver({"alive", "8.2", "com-example", "locked"}).out, "dead\n");
  EXPECT_THAT(fastcgi(socket("locked"), false), HasSubstr("memory_limit="));  // root may connect
  EXPECT_EQ(driver({"alive", "8.2", "com-example", "locked"}).out, "alive\n");
}

// Starting needs root here: one consent question, then the service command.
TEST_P(DebianPoolTest, StartThroughTheServiceManager) {
  mustSh("service php8.2-fpm stop");
  ASSERT_FALSE(masterRunning());
  EXPECT_EQ(driver({"running", "8.2"}).out, "stopped\n");
  auto declined = driver({"start", "8.2"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_THAT(declined.err, HasSubstr("ERROR: service php8.2-fpm start: elevation declined; cancelled"));
  EXPECT_FALSE(masterRunning());

  auto r = driver({"start", "8.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zun needs to run '/usr/sbin/service' with elevated (sudo) privileges [Y/n]: ");
  EXPECT_TRUE(masterRunning());
  EXPECT_EQ(driver({"running", "8.2"}).out, "running\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, DebianPoolTest, ::testing::Values("debian"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zun::e2e
