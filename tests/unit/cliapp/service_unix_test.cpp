// The routines the service commands share: runtime requirements (with
// stand-in programs on the search path), version labels, the PHP-FPM version
// choice, ports, entry points, the systemd unit, and the PHP settings state
// that info and health report.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "../hidden_unix.h"
#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/report_workspace.h"
#include "hostprovider/provider.h"

namespace zun::cliapp {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// The body goes after a /bin/sh line. The file is made executable for owner, group and others so
// that a PATH search can run it.
void script(const std::string& path, const std::string& body) {
  testutil::writeText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// An App over in-memory streams and a workspace in a temporary folder; the
// search path holds only the stand-ins of bin.
struct Fixture {
  // dir is declared before app, so makeConfig sees an existing TempDir. path points PATH at
  // dir/bin, so only the scripts a test writes there are found.
  Fixture() : app(makeConfig(dir), &out, &err, &in), path("PATH", dir / "bin") {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "domains");
  }
  // Putting back default Roots keeps one test's Homebrew root out of the PHP-FPM detection of
  // later tests.
  ~Fixture() { phpfpm::SetRootsForTest(phpfpm::Roots{}); }
  // Only Domains and Configs are set. Configs is never created, and it only shows up in the
  // host.env path of the PHP error message.
  static config::Config makeConfig(const TempDir& d) {
    config::Config cfg;
    cfg.Domains = d / "domains";
    cfg.Configs = d / "configs";
    return cfg;
  }
  // A Homebrew root holding the versions, and no Debian tree.
  std::string homebrew(const std::vector<std::string>& numbers) {
    // Each version gets a php-fpm.d folder under the Homebrew root. The Debian and run roots point
    // at folders that do not exist, so exactly the listed versions are detected and an empty list
    // means none.
    std::string root = dir / "homebrew/etc/php";
    fs::create_directories(root);
    for (const auto& n : numbers) fs::create_directories(root + "/" + n + "/php-fpm.d");
    phpfpm::SetRootsForTest({{root}, dir / "no-debian", dir / "no-run"});
    return root;
  }

  TempDir dir;
  osutil::StringWriter out, err;
  osutil::LineReader in{std::string()};
  App app;
  ScopedEnv path;
};

// Each case starts a fresh fixture whose PATH holds only its scripts. Node lists every missing
// tool among node, npm and pm2, in that order. Go and python check their own runtime first, and
// ask for pm2 only once it is present. A python3 that exits 1 fails the pip check. The python-only
// case passes, so python is the fallback when python3 is missing. static needs nothing.
TEST(Runtime, RequirementsPerType) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> programs;  // name -> script body
    std::string err;
  };
  const std::string node = "template requires Node.js runtime. Missing: %s. Install it, then run: zun doctor";
  const std::string go = "template requires the Go runtime. Missing: go. Install it, then run: zun doctor";
  const std::string pm2 = "template requires PM2 on this OS (no systemd). Missing: pm2. Install it, then run: zun doctor";
  const std::string python = "template requires Python. Missing: python3. Install it, then run: zun doctor";
  const std::string pip = "template requires pip (python3 -m pip). Missing: pip. Install it, then run: zun doctor";
  // The script's exit status is the test's result: zero only when the arguments are exactly "-m
  // pip --version".
  const std::string pipOK = "[ \"$*\" = \"-m pip --version\" ]\n";
  const std::vector<Case> cases = {
      {"node", {{"node", ""}}, strfmt::Sprintf(node, "[npm pm2]")},
      {"node", {{"npm", ""}}, strfmt::Sprintf(node, "[node pm2]")},
      {"node", {}, strfmt::Sprintf(node, "[node npm pm2]")},
      {"node", {{"node", ""}, {"npm", ""}, {"pm2", ""}}, ""},
      {"go", {{"pm2", ""}}, go},
      {"go", {{"go", ""}}, pm2},
      {"go", {{"go", ""}, {"pm2", ""}}, ""},
      {"python", {{"pm2", ""}}, python},
      {"python", {{"python3", "exit 1\n"}, {"pm2", ""}}, pip},
      {"python", {{"python3", pipOK}}, pm2},
      {"python", {{"python", pipOK}, {"pm2", ""}}, ""},
      {"static", {}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& [name, body] : c.programs) script(f.dir / "bin/" + name, body);
    // An empty string stands for no error, which matches the cases with an empty err.
    Error err = ServiceRuntimeModule(f.app).requireTemplateRuntime(c.type);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.type << " with " << c.programs.size() << " programs";
  }
}

// python -m imports from its working folder first; a pip.py where the
// operator happens to stand must not run.
TEST(Runtime, PipCheckRunsNothingFromTheWorkingFolder) {
  // The symlink puts the real interpreter on the fixture's PATH under the name python3, so the pip
  // check runs for real.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs python3";
  Fixture f;
  fs::create_symlink("/usr/bin/python3", f.dir / "bin/python3");
  script(f.dir / "bin/pm2", "");
  std::string here = f.dir / "here";
  // If this pip.py were ever imported, it would create "ran" in the folder, which is what the
  // check below looks for.
  testutil::writeText(here + "/pip.py", "open(" + std::string("'") + here + "/ran', 'w').write('x')\n");
  auto cwd = fs::current_path();
  // The working folder is put back right after the call, before any expectation is checked.
  fs::current_path(here);
  Error err = ServiceRuntimeModule(f.app).requirePythonRuntime();
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(here + "/ran"));
  // The real pip answered (python3-pip is a test dependency).
  EXPECT_FALSE(err) << err.Message();
}

// With no interpreter on PATH the bare name "python3" comes back. A lone python gives its full
// path, and once both exist python3 wins.
TEST(Runtime, PythonBinaryPrefersPython3) {
  Fixture f;
  EXPECT_EQ(pythonBinary(), "python3");
  script(f.dir / "bin/python", "");
  EXPECT_EQ(pythonBinary(), f.dir / "bin/python");
  script(f.dir / "bin/python3", "");
  EXPECT_EQ(pythonBinary(), f.dir / "bin/python3");
}

// The machine's own PHP-FPM sockets are hidden: without a version or an
// endpoint there is no runtime.
TEST(Runtime, PHPNeedsAVersionOrAnEndpoint) {
  testutil::HiddenEntries hidden;
  // If the host's own PHP-FPM sockets cannot be hidden they would count as a runtime, so the test
  // is skipped instead.
  if (auto why = hidden.Hide(hostprovider::unixPHPFPMSockets); !why.empty()) GTEST_SKIP() << why;
  Fixture f;
  // An empty Homebrew root means no detected versions and no endpoint, so the PHP runtime is
  // missing.
  f.homebrew({});
  Error err = ServiceRuntimeModule(f.app).requirePHPRuntime();
  EXPECT_EQ(err ? err.Message() : "",
            "template requires PHP-FPM runtime. Install a per-version PHP-FPM (/etc/php/<version>/fpm on Linux, "
            "php@<version> via Homebrew on macOS) or configure PHP_FPM_ENDPOINT in " +
                f.dir / "configs" + "/host.env");
  // An endpoint alone satisfies the requirement. After it is cleared, one detected version
  // satisfies it too.
  f.app.Cfg.PHPFPMEndpoint = "127.0.0.1:9000";
  EXPECT_FALSE(ServiceRuntimeModule(f.app).requireTemplateRuntime("php"));
  f.app.Cfg.PHPFPMEndpoint.clear();
  f.homebrew({"8.2"});
  EXPECT_FALSE(ServiceRuntimeModule(f.app).requireTemplateRuntime("php"));
}

// Labels are taken from the program's output. For go it is the word starting with "go". For php it
// is the first two words of the first line. For node the output is trimmed of blank lines and
// spaces. For python it is the number after "Python". Empty output still gives "installed".
TEST(Runtime, VersionLabels) {
  struct Case {
    std::string type, program, output, label;
  };
  const std::vector<Case> cases = {
      {"go", "go", "go version go1.21.3 linux/amd64", "go1.21.3"},
      {"go", "go", "go1.22", "go1.22"},
      {"php", "php", "PHP 8.2.7 (cli) (built: Jun  9 2023)\nCopyright (c) The PHP Group", "PHP 8.2.7"},
      {"node", "node", "\n  v20.11.1  \n", "v20.11.1"},
      {"python", "python3", "Python 3.12.1", "3.12.1"},
      {"python", "python", "Python 2.7.18", "2.7.18"},
      {"node", "node", "", "installed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // printf writes the output inside single quotes, so the embedded newlines reach the program's
    // stdout unchanged.
    script(f.dir / "bin/" + c.program, "printf '%s\\n' '" + c.output + "'\n");
    EXPECT_EQ(runtimeVersionLabel(c.type), c.label) << c.type << ": " << c.output;
  }
  // A fixture with an empty bin folder has no runtimes, so every typed runtime reports "not
  // installed" and static gets an empty label.
  Fixture none;
  for (const char* type : {"go", "php", "node", "python"}) EXPECT_EQ(runtimeVersionLabel(type), "not installed");
  EXPECT_EQ(runtimeVersionLabel("static"), "");
}

// With noPool set the result is empty and there is no error. A request with nothing detected also
// returns empty without error. A single version is chosen without being asked for. A request must
// match exactly, so "8" matches neither 8.3 nor 8.2. Several versions with no request is an error,
// and the list keeps the detected order.
TEST(PHPVersions, ChoiceOfANewPool) {
  struct Case {
    std::vector<std::string> detected;
    std::string requested;
    bool noPool;
    std::string result, err;
  };
  const std::vector<Case> cases = {
      {{"8.2"}, "", true, "", ""},
      {{}, "8.2", false, "", ""},
      {{"8.2"}, "", false, "8.2", ""},
      {{"8.3", "8.2"}, "8.2", false, "8.2", ""},
      {{"8.3", "8.2"}, "", false, "", "multiple PHP-FPM versions detected (8.3, 8.2); specify --php-version="},
      {{"8.3", "8.2"}, "8", false, "", "PHP version 8 not found (detected: 8.3, 8.2)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.homebrew(c.detected);
    auto v = ServiceRuntimeModule(f.app).resolvePHPVersion(c.requested, c.noPool);
    EXPECT_EQ(v ? *v : "", c.result) << c.requested;
    EXPECT_EQ(v ? "" : v.error().Message(), c.err) << c.requested;
  }
  // An empty list of versions renders as empty text.
  EXPECT_EQ(phpVersionNumbers({}), "");
}

// Leading blanks and a plus sign are accepted, and trailing non-digits are ignored, so "3005abc"
// gives 3005. Values must be 1 to 65535, and "0x10" fails like "0". The error repeats the raw
// value. portOrDefault turns zero and negative ports into 3000.
TEST(Ports, FlagValuesAndDefaults) {
  const std::vector<std::pair<std::string, int>> good = {
      {"3005", 3005}, {"3005abc", 3005}, {"  +8080", 8080}, {"1", 1}, {"65535", 65535}};
  for (const auto& [value, port] : good) {
    auto p = parsePortFlag(value);
    ASSERT_TRUE(p) << value;
    EXPECT_EQ(*p, port);
  }
  for (const std::string value : {"0", "abc", "", "-1", "65536", "99999999999", "0x10"}) {
    auto p = parsePortFlag(value);
    ASSERT_FALSE(p) << value;
    EXPECT_EQ(p.error().Message(), "invalid port: " + value);
  }
  EXPECT_EQ(portOrDefault(0), 3000);
  EXPECT_EQ(portOrDefault(-1), 3000);
  EXPECT_EQ(portOrDefault(8080), 8080);
}

// The end of the range: a configured port and a bound port are both taken,
// and a search that finds nothing fails.
TEST(Ports, SearchEndsAtTheLastPort) {
  Fixture f;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(65535);
  // When something else holds the port already, it is taken all the same.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) listen(fd, 1);
  EXPECT_TRUE(portInUse(65535));
  // Starting the search at the last port leaves no other candidate, so it fails and the message
  // names both ends of the range.
  auto p = ServiceRuntimeModule(f.app).findNextPort(65535);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "no free port from 65535 to 65535");
  // Once the socket is closed, nothing listens on the port. The second search shows that a port
  // recorded for a service still counts as taken.
  close(fd);

  ASSERT_FALSE(f.app.Store.MakeDomainFiles("com-example"));
  ASSERT_FALSE(f.app.Store.AddService("com-example", "api", "", 65535, "node", ""));
  p = ServiceRuntimeModule(f.app).findNextPort(65535);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "no free port from 65535 to 65535");
}

// A port held on the IPv6 loopback alone is taken: the starters listen on
// the wildcard of both families, which that listener keeps them from.
TEST(Ports, AListenerOfEitherFamilyTakesThePort) {
  testutil::IPv6LoopbackListener holder;
  // With no IPv6 loopback there is nothing to hold the port on, so the test is skipped. After
  // Close the same port must read as free again.
  if (!holder.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(portInUse(holder.port()));
  holder.Close();
  EXPECT_FALSE(portInUse(holder.port()));
}

// Accepted entries include a "./" prefix, ".." inside a file name, and hidden files. What is
// refused: climbing out with either separator, absolute unix or drive paths, control characters (a
// newline would add a line to the unit), the folder itself, and a path that ends at its parent.
TEST(EntryPoints, OnlyFilesInsideTheServiceFolder) {
  for (const std::string entry : {"app.js", "src/main.js", "./bin/server", "a..b.js", "dist/.hidden"}) {
    EXPECT_FALSE(checkEntryPoint(entry)) << entry;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../app.js", "it climbs out of the folder"},
      {"src/../../app.js", "it climbs out of the folder"},
      {"src\\..\\..\\app.js", "it climbs out of the folder"},
      {"/usr/bin/node", "it is an absolute path"},
      {"C:\\app.exe", "it is an absolute path"},
      {"app.js\nExecStartPre=/bin/x", "it holds a control character"},
      {"app\t.js", "it holds a control character"},
      {".", "it names the folder itself"},
      {"./", "it names the folder itself"},
      {"src/..", "it climbs out of the folder"},
  };
  for (const auto& [entry, why] : refused) {
    Error err = checkEntryPoint(entry);
    ASSERT_TRUE(err) << entry;
    // %q quotes the entry, so control characters show up escaped in the message.
    EXPECT_EQ(err.Message(), strfmt::Sprintf("invalid entry point %q: %s; name a file inside the service folder",
                                             entry, why));
  }
}

TEST(SystemdUnit, BuiltFromTheRecord) {
  Fixture f;
  script(f.dir / "bin/python3", "");
  ASSERT_FALSE(f.app.Store.MakeDomainFiles("com-example"));
  ASSERT_FALSE(f.app.Store.AddService("com-example", "py", "", 3001, "python", "app.py"));
  systemd::Unit unit = ServiceRuntimeModule(f.app).systemdUnitFor("com-example", "py", "python", "app.py");
  std::string dir = f.dir / "domains/com-example/py";
  EXPECT_EQ(unit.Domain, "com-example");
  EXPECT_EQ(unit.Service, "py");
  EXPECT_EQ(unit.Description, "zun service com-example/py (python)");
  EXPECT_EQ(unit.WorkingDir, dir);
  EXPECT_EQ(unit.ExecStart, f.dir / "bin/python3" + " " + dir + "/app.py");
  EXPECT_EQ(unit.Env, (std::map<std::string, std::string>{{"PORT", "3001"}}));

  // A service with no record still gets an absolute ExecStart built from its folder and entry, but
  // without a port it gets no PORT variable.
  systemd::Unit missing = ServiceRuntimeModule(f.app).systemdUnitFor("com-example", "gone", "go", "bin/app");
  EXPECT_EQ(missing.ExecStart, f.dir / "domains/com-example/gone/bin/app");
  EXPECT_TRUE(missing.Env.empty());

  // systemd reads ExecStart as words with its own quoting and variables.
  const std::vector<std::pair<std::string, std::string>> words = {
      {"/srv/zun/app", "/srv/zun/app"},
      {"/srv/my sites/app", "\"/srv/my sites/app\""},
      {"/srv/a\"b\\c/app", "\"/srv/a\\\"b\\\\c/app\""},
      {"/srv/$HOME/app", "/srv/$$HOME/app"},
      {"/srv/x;y", "\"/srv/x;y\""},
  };
  for (const auto& [word, written] : words) EXPECT_EQ(systemdExecWord(word), written) << word;
}

// ---- PHP settings state: what info and health report ----

struct SettingsFixture : Fixture {
  // shop is a php service pinned to the single detected version 8.2. zunDir is its .zun folder,
  // where the settings files go.
  SettingsFixture() {
    homebrew({"8.2"});
    EXPECT_FALSE(app.Store.MakeDomainFiles("com-example"));
    EXPECT_FALSE(app.Store.AddService("com-example", "shop", "", 0, "php", ""));
    EXPECT_FALSE(app.Store.SetServicePHPFPM("com-example", "shop", "8.2", "staff"));
    version = phpfpm::ResolveVersion("8.2").first;
    zunDir = dir / "domains/com-example/shop/.zun";
    fs::create_directories(zunDir);
  }
  domainmodel::ServiceRef ref() {
    // The services are reloaded from the store on each call, so the ref always reflects the
    // current record.
    auto services = app.Store.LoadServices("com-example");
    return {"com-example", *services->FindService("shop")};
  }
  // The pool file as the settings render it (nothing written to php-fpm).
  void writePool() {
    // The pool is built from the record and loaded settings with the resolved version, then
    // written where php-fpm would read it. This gives info and health a matching pool to compare
    // against. If either part fails to load, ASSERT_TRUE leaves the function before anything is
    // written.
    auto pool = PHPPoolModule(app).buildPHPPool("com-example", "shop", ref().Service);
    auto settings = PHPPoolModule(app).loadPHPSettings("com-example", "shop");
    ASSERT_TRUE(pool && settings);
    pool->Version = version;
    pool->Settings = settings->settings;
    pool->PoolSettings = settings->poolSettings;
    testutil::writeText(phpfpm::PoolFilePath(version, "com-example", "shop"), phpfpm::PoolFileContent(*pool));
  }
  std::string info() {
    // Clearing out first makes info() return only the text of this call.
    out.clear();
    PHPPoolModule(app).printPHPSettingsInfo("com-example", "shop", ref().Service, version);
    return out.str();
  }
  // health's line of the service's PHP settings.
  std::pair<std::string, bool> health() {
    ReportWorkspace ws(app);
    // Each call builds a fresh workspace and detects versions again, so removing the 8.2 folder
    // later is noticed.
    return diagnosis::Engine(ws, &out, false).phpSettingsHealth(ref(), phpfpm::DetectVersions());
  }

  phpfpm::Version version;
  std::string zunDir;
};

// The steps build on each other. With no files, info says none. A comment-only php.ini sets
// nothing. Real settings are listed per file, with php.ini keys shown as php_value[...]. A
// hand-edited pool is NOT APPLIED, and health flags it with a reload hint. An invalid line is
// reported with its line number before any pool comparison.
TEST(PHPSettings, InfoAndHealthFollowTheFilesAndThePool) {
  SettingsFixture f;
  // No pool file yet: nothing to compare, so no drift either.
  EXPECT_EQ(f.info(), "  Settings  : none (no php.ini or php-fpm.ini)\n");
  // The bool in health's pair marks a problem. It stays false whenever the line is empty or
  // reports settings as applied.
  EXPECT_EQ(f.health(), std::make_pair(std::string(), false));

  testutil::writeText(f.zunDir + "/php.ini", "; only a comment\n\n");
  f.writePool();
  EXPECT_EQ(f.info(), "  Settings  : none (the .zun settings files set nothing)\n");
  EXPECT_EQ(f.health(), std::make_pair(std::string(), false));

  testutil::writeText(f.zunDir + "/php-fpm.ini", "pm = static\n");
  testutil::writeText(f.zunDir + "/php.ini", "memory_limit = 256M\n");
  f.writePool();
  EXPECT_EQ(f.info(), "  Settings  :\n    " + f.zunDir + "/php.ini\n      php_value[memory_limit] = 256M\n    " +
                          f.zunDir + "/php-fpm.ini\n      pm = static\n");
  EXPECT_EQ(f.health(), std::make_pair(std::string("php settings: applied"), false));

  // The pool edited by hand: not what the files say.
  std::string poolFile = phpfpm::PoolFilePath(f.version, "com-example", "shop");
  testutil::writeText(poolFile, testutil::readText(poolFile) + "pm.max_requests = 9\n");
  EXPECT_THAT(f.info(), ::testing::EndsWith("      pm = static\n    NOT APPLIED -- the running pool differs; run: "
                                            "zun service reload com-example/shop\n"));
  EXPECT_EQ(f.health(),
            std::make_pair(std::string("php settings: the running pool does not match this service's .zun files (zun "
                                       "service reload com-example/shop)"),
                           true));

  testutil::writeText(f.zunDir + "/php-fpm.ini", "pm = static\nuser = root\n");
  EXPECT_EQ(f.info(), "  Settings  : INVALID -- " + f.zunDir +
                          "/php-fpm.ini: line 2: user cannot be set per service: the unix user a pool's workers run as "
                          "is zun's to decide -- a service that could set it would be able to run as another "
                          "service's account\n");
  EXPECT_EQ(f.health(),
            std::make_pair(std::string("php settings: invalid -- the next deploy of this service will fail"), true));

  // A recorded version that is gone: no line at all.
  fs::remove_all(f.dir / "homebrew/etc/php/8.2");
  EXPECT_EQ(f.health(), std::make_pair(std::string(), false));
}

TEST(PHPSettings, PreCheckOfADeploy) {
  SettingsFixture f;
  testutil::writeText(f.zunDir + "/php-fpm.ini", "pm = sometimes\n");
  // checkPHPSettings reads the files without writing a pool. An unknown pm value is refused, and
  // the message lists the three process managers.
  Error err = PHPPoolModule(f.app).checkPHPSettings("com-example", "shop");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), f.zunDir + "/php-fpm.ini: pm = sometimes is not a process manager php-fpm has; use static, "
                                      "dynamic or ondemand");
  // A deploy that finds the pool up to date leaves it alone.
  testutil::writeText(f.zunDir + "/php-fpm.ini", "pm = static\n");
  f.writePool();
  std::string poolFile = phpfpm::PoolFilePath(f.version, "com-example", "shop");
  auto before = fs::last_write_time(poolFile);
  // The pool written just before already matches the files, so rewriting leaves its modification
  // time unchanged and creates no php.ini.example.
  EXPECT_FALSE(PHPPoolModule(f.app).rewritePHPPool("com-example", "shop", false));
  EXPECT_EQ(fs::last_write_time(poolFile), before);
  EXPECT_FALSE(fs::exists(f.zunDir + "/php.ini.example"));

  // Files next to a service without a pool are not read, only named.
  ASSERT_FALSE(f.app.Store.AddService("com-example", "site", "", 0, "static", ""));
  std::string siteIni = f.dir / "domains/com-example/site/.zun/php.ini";
  testutil::writeText(siteIni, "not a setting\n");
  // For a static service the broken php.ini is not parsed, so there is no error. Only a warning on
  // err and a note on out are written.
  EXPECT_FALSE(PHPPoolModule(f.app).checkPHPSettings("com-example", "site"));
  EXPECT_EQ(f.err.str(), "[WARN] " + siteIni + " is not applied to anything and was not checked\n");
  EXPECT_EQ(f.out.str(),
            "[INFO] Per-service PHP settings apply to php services with their own php-fpm pool -- this one is "
            "static.\n");
  // out is cleared so that only the legacy service's note is compared. err keeps the earlier
  // warning.
  f.out.clear();
  // legacy is a php service with no recorded PHP-FPM version, so the note points to the host-wide
  // endpoint instead.
  ASSERT_FALSE(f.app.Store.AddService("com-example", "legacy", "", 0, "php", ""));
  testutil::writeText(f.dir / "domains/com-example/legacy/.zun/php-fpm.ini", "");
  EXPECT_FALSE(PHPPoolModule(f.app).checkPHPSettings("com-example", "legacy"));
  EXPECT_EQ(f.out.str(),
            "[INFO] This service uses the host-wide PHP_FPM_ENDPOINT; only a service with its own php-fpm pool gets "
            "per-service PHP settings.\n");
}

}  // namespace
}  // namespace zun::cliapp
