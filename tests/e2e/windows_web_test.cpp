// Web-server control of the Windows build, end to end under wine. nginx and
// apache for Windows cannot run here: a stand-in (tests/windows/
// server_standin.cpp) takes their place at C:\nginx\nginx.exe and
// C:\Apache24\bin\httpd.exe in wine's own C: drive, recording its arguments,
// working folder and standard handles; it can stay running like a started
// server. wine's tasklist prints nothing, so a stand-in prints a fixture.
// Configured commands run through wine's real cmd.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "jsonio/jsonio.h"
#include "strfmt/strfmt.h"
#include "windows_harness.h"

namespace zun::e2e {
namespace {
namespace fs = std::filesystem;
using namespace winsupport;

const char* const kNoTasks = "INFO: No tasks are running which match the specified criteria.\r\n";

// A web server's stand-in in the C: drive of wine's prefix.
struct ServerStandIn {
  std::string dir;   // unix path of its folder
  std::string name;  // "nginx" or "httpd"
  std::string winDir;

  std::string base() const { return dir + "/" + name; }
  void Install() const {
    fs::create_directories(dir);
    fs::copy_file(required("ZUN_WIN_TOOLS") + "/server_standin.exe", base() + ".exe",
                  fs::copy_options::overwrite_existing);
  }
  void Exit(int status) const { std::ofstream(base() + ".exit") << status; }
  // One record per run, oldest first.
  std::vector<jsonio::Value> Calls() const {
    std::vector<jsonio::Value> out;
    std::ifstream in(base() + ".calls");
    for (std::string line; std::getline(in, line);) {
      auto v = jsonio::Parse(line);
      if (v) out.push_back(*v);
    }
    return out;
  }
  // The argument words of each run, after the program.
  std::vector<std::vector<std::string>> Args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : Calls()) {
      if (!c.contains("argv")) continue;
      std::vector<std::string> words;
      for (size_t i = 1; i < c["argv"].size(); ++i) words.push_back(c["argv"][i].get<std::string>());
      out.push_back(words);
    }
    return out;
  }
};

class WindowsWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driveC = required("WINEPREFIX") + "/drive_c";
    nginx = {driveC + "/nginx", "nginx", "C:\\nginx"};
    httpd = {driveC + "/Apache24/bin", "httpd", "C:\\Apache24\\bin"};
    RemoveServers();
    nginx.Install();
    httpd.Install();
    sb.StandIn("tasklist", 0);
    Tasks(kNoTasks);
    sb.InitWorkspace(ws());
    auto r = sb.Zun({"domain", "add", "com-example"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two static services, as service add leaves them.
    std::ofstream(ws() + "/domains/com-example/services.config.json")
        << (R"({"domain": "com-example", "services": [)"
              R"({"name": "web", "enabled": true, "type": "static", "hosts": [], "publicPath": "public"},)"
              R"({"name": "api", "enabled": true, "type": "static", "hosts": [], "publicPath": "public"}]})"
            "\n");
    for (const char* s : {"web", "api"}) fs::create_directories(ws() + "/domains/com-example/" + s + "/public");
  }
  void TearDown() override { RemoveServers(); }

  void RemoveServers() {
    std::error_code ec;
    fs::remove_all(driveC + "/nginx", ec);
    fs::remove_all(driveC + "/Apache24", ec);
  }
  std::string ws() const { return sb.root + "/home/zun"; }
  void Tasks(const std::string& listing) { std::ofstream(sb.root + "/bin/tasklist.out") << listing; }
  std::string available() const { return driveC + "/nginx/conf/sites-available"; }
  // Settings go to the configuration file (the user profile's .zun\config).
  void Configure(const std::string& lines) {
    fs::create_directories(sb.root + "/home/.zun");
    std::ofstream(sb.root + "/home/.zun/config") << lines;
  }

  RunResult AddHost(const std::string& host, const std::string& service, bool replace = false) {
    std::vector<std::string> words = {"host", "add", host, "--target=com-example/" + service, "--domain-type=public"};
    if (replace) words.push_back("--replace");
    return sb.Zun(words);
  }

  WinSandbox sb;
  std::string driveC;
  ServerStandIn nginx, httpd;
};

using Words = std::vector<std::string>;

TEST_F(WindowsWebTest, WithoutSettingsHostFilesGoToCNginxAndNginxRunsInItsFolder) {
  auto r = AddHost("app.example.com", "web");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[OK] Host ready: app.example.com -> com-example/web\n"), std::string::npos) << r.out;

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(available())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Words{"000_zun_default.conf", "zun__app.example.com.conf"}));
  std::vector<std::string> conf;
  for (const auto& e : fs::directory_iterator(driveC + "/nginx/conf")) conf.push_back(e.path().filename().string());
  EXPECT_EQ(conf, Words{"sites-available"}) << "no enabled copy anywhere";

  std::string site = ReadFile(available() + "/zun__app.example.com.conf");
  // Backslashes doubled inside a word: nginx reads "\\" as one, "\n" as a
  // line break.
  EXPECT_NE(site.find("    access_log C:\\\\nginx\\\\logs/app.example.com.access.log;\n"), std::string::npos) << site;
  std::string root = winPath(ws()) + "\\domains\\com-example\\web\\public";
  std::string quoted = strfmt::ReplaceAll(root, "\\", "\\\\");
  EXPECT_NE(site.find("root \"" + quoted + "\";"), std::string::npos) << site;

  auto calls = nginx.Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c["cwd"], "C:\\nginx");
  auto args = nginx.Args();
  EXPECT_NE(std::find(args.begin(), args.end(), Words{"-t"}), args.end());
  EXPECT_EQ(args.back(), (Words{"-s", "reload"}));
  EXPECT_EQ(std::find(args.begin(), args.end(), Words{}), args.end()) << "nginx was not started";
}

TEST_F(WindowsWebTest, ASeparateEnabledFolderGetsACopyRewrittenWithTheHostFile) {
  std::string enabled = sb.root + "/conf/enabled";
  Configure("NGINX_SITES_ENABLED=" + winPath(enabled) + "\n");
  ASSERT_EQ(AddHost("app.example.com", "web").status, 0);
  std::string first = ReadFile(available() + "/zun__app.example.com.conf");
  EXPECT_NE(first.find("\\\\web\\\\public"), std::string::npos);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(enabled + "/zun__app.example.com.conf")));
  EXPECT_EQ(ReadFile(enabled + "/zun__app.example.com.conf"), first);
  EXPECT_EQ(ReadFile(enabled + "/000_zun_default.conf"), ReadFile(available() + "/000_zun_default.conf"));

  auto again = AddHost("app.example.com", "api", true);
  ASSERT_EQ(again.status, 0) << again.err;
  std::string second = ReadFile(available() + "/zun__app.example.com.conf");
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("\\\\api\\\\public"), std::string::npos);
  EXPECT_EQ(ReadFile(enabled + "/zun__app.example.com.conf"), second);
}

TEST_F(WindowsWebTest, ARefusedTestPutsTheHostFilesBackByteForByte) {
  std::string enabled = sb.root + "/conf/enabled";
  Configure("NGINX_SITES_ENABLED=" + winPath(enabled) + "\n");
  ASSERT_EQ(AddHost("app.example.com", "web").status, 0);
  std::string site = ReadFile(available() + "/zun__app.example.com.conf");
  std::string copy = ReadFile(enabled + "/zun__app.example.com.conf");

  nginx.Exit(1);
  auto r = AddHost("app.example.com", "api", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exit status 1"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(available() + "/zun__app.example.com.conf"), site);
  EXPECT_EQ(ReadFile(enabled + "/zun__app.example.com.conf"), copy);

  // A host that had no files has none afterwards.
  EXPECT_EQ(AddHost("new.example.com", "api").status, 1);
  EXPECT_FALSE(fs::exists(available() + "/zun__new.example.com.conf"));
  EXPECT_FALSE(fs::exists(enabled + "/zun__new.example.com.conf"));
}

// The configured line reaches cmd as written: the quoted program path with
// a blank and the quoted argument arrive whole.
TEST_F(WindowsWebTest, AConfiguredReloadRunsThroughCmdAsWritten) {
  std::string tools = sb.root + "/my tools";
  fs::create_directories(tools);
  fs::copy_file(required("ZUN_WIN_TOOLS") + "/standin.exe", tools + "/rec.exe");
  Configure("NGINX_RELOAD_COMMAND=\"" + winPath(tools) + "\\rec.exe\" -s \"a b\" c\n");
  auto r = sb.Zun({"host", "reload"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] nginx reloaded\n");
  auto rec = jsonio::Parse(ReadFile(tools + "/rec.calls"));
  ASSERT_TRUE(rec) << ReadFile(tools + "/rec.calls");
  Words argv;
  for (const auto& a : (*rec)["argv"]) argv.push_back(a.get<std::string>());
  EXPECT_EQ(argv, (Words{winPath(tools) + "\\rec.exe", "-s", "a b", "c"}));
  EXPECT_TRUE(nginx.Calls().empty()) << "-s reload was not run";

  // A failing command is the reload's error.
  std::ofstream(tools + "/rec.exit") << 3;
  auto failed = sb.Zun({"host", "reload"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "ERROR: exit status 3\n");
}

TEST_F(WindowsWebTest, ApacheRestartsAndStartsThroughItsSwitches) {
  Configure("host_provider=apache\n");
  auto reload = sb.Zun({"host", "reload"});
  ASSERT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "[OK] apache reloaded\n");
  auto run = sb.Zun({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[OK] apache started\n"), std::string::npos) << run.out;
  EXPECT_EQ(httpd.Args(), (std::vector<Words>{{"-k", "restart"}, {"-k", "start"}}));
  // httpd is waited for, so what it does not manage is the run's warning.
  httpd.Exit(1);
  auto refused = sb.Zun({"run"});
  EXPECT_NE(refused.err.find("[WARN] could not start apache: exit status 1\n"), std::string::npos) << refused.err;
}

// A configured program that Windows would not start is passed over for the
// fixed C:\nginx\nginx.exe.
TEST_F(WindowsWebTest, AnNginxBinThatIsNoProgramIsPassedOver) {
  fs::create_directories(sb.root + "/folder/nginx.exe");
  fs::create_directories(sb.root + "/plain");
  std::ofstream(sb.root + "/plain/nginx") << "";
  for (const std::string& configured : {sb.root + "/folder/nginx.exe", sb.root + "/plain/nginx"}) {
    SCOPED_TRACE(configured);
    fs::remove(nginx.base() + ".calls");
    Configure("nginx_bin=" + winPath(configured) + "\n");
    auto r = sb.Zun({"host", "reload"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nginx.Args(), (std::vector<Words>{{"-s", "reload"}}));
  }
  // Without the fallback either, there is no nginx.
  RemoveServers();
  auto missing = sb.Zun({"host", "reload"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ERROR: nginx binary not found\n");
}

// The task list decides whether run starts nginx; the image name must
// match with its letter case.
TEST_F(WindowsWebTest, RunAsksTheTaskListWithTheImageName) {
  struct Case {
    std::string listing;
    std::string line;
    bool started;
  };
  const std::string header = "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
                             "========================= ======== ================ =========== ============\r\n";
  for (const auto& c : std::vector<Case>{
           {header + "nginx.exe                     4242 Console                    1      9,120 K\r\n",
            "[OK] nginx already running\n", false},
           {header + "NGINX.EXE                     4242 Console                    1      9,120 K\r\n",
            "[OK] nginx started\n", true},
           {kNoTasks, "[OK] nginx started\n", true},
       }) {
    SCOPED_TRACE(c.listing);
    Tasks(c.listing);
    fs::remove(nginx.base() + ".calls");
    fs::remove(sb.root + "/bin/tasklist.calls");
    auto r = sb.Zun({"run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(nginx.Calls().size(), c.started ? 1u : 0u);
    auto list = jsonio::Parse(ReadFile(sb.root + "/bin/tasklist.calls"));
    ASSERT_TRUE(list);
    Words argv;
    for (const auto& a : (*list)["argv"]) argv.push_back(a.get<std::string>());
    EXPECT_EQ(Words(argv.begin() + 1, argv.end()), (Words{"/FI", "IMAGENAME eq nginx.exe"}));
  }
}

// A started nginx outlives the run: zun returns and its output ends while
// the stand-in still runs, on the null device, in its own folder.
TEST_F(WindowsWebTest, StartedNginxRunsOnAfterZunExits) {
  std::ofstream(nginx.base() + ".hold") << "";
  // zun's standard output is read to its end, which comes only when no
  // process holds it any more. Its error stream goes to /dev/null: wine
  // hands its own unix error stream (its debug channel) to every process it
  // starts, whatever Windows handles the process was given, so there only
  // the handles the stand-in records can tell.
  proc::Cmd c;
  c.program = "wine";
  c.args = sb.launch(required("ZUN_WIN_BIN"), {"run"});
  c.out = proc::Output::Capture;
  auto r = proc::Run(c);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("[OK] nginx started\n"), std::string::npos) << r.out;

  // The record is written before the stand-in waits; allow it to get there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (nginx.Calls().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto calls = nginx.Calls();
  ASSERT_EQ(calls.size(), 1u) << "started once, still running";
  EXPECT_EQ(calls[0]["argv"].size(), 1u);
  EXPECT_EQ(calls[0]["cwd"], "C:\\nginx");
  for (const char* h : {"stdin", "stdout", "stderr"}) EXPECT_EQ(calls[0][h], "char") << h << ": the null device";

  fs::remove(nginx.base() + ".hold");
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (nginx.Calls().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(nginx.Calls().size(), 2u);
  EXPECT_TRUE(nginx.Calls()[1].value("released", false));
}


// An enabled copy whose available file was deleted by hand: clean looks
// for orphans among the available files only, so the copy stays; reset
// removes every generated file of both folders.
TEST_F(WindowsWebTest, CleanKeepsAStaleEnabledCopyAndResetRemovesIt) {
  std::string enabled = sb.root + "/conf/enabled";
  Configure("NGINX_SITES_ENABLED=" + winPath(enabled) + "\n");
  ASSERT_EQ(AddHost("app.example.com", "web").status, 0);
  std::string copy = enabled + "/zun__app.example.com.conf";
  ASSERT_TRUE(fs::exists(copy));
  fs::remove(available() + "/zun__app.example.com.conf");

  auto clean = sb.Zun({"clean"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out.find("Removing orphan host config"), std::string::npos) << clean.out;
  EXPECT_TRUE(fs::exists(copy)) << "no step looks for the stale copy";

  auto reset = sb.Zun({"reset"}, "RESET\n");
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_FALSE(fs::exists(copy));
  // Reset ends by restoring the default host, in both folders.
  EXPECT_TRUE(fs::exists(enabled + "/000_zun_default.conf"));
  EXPECT_TRUE(fs::exists(available() + "/000_zun_default.conf"));
}

}  // namespace
}  // namespace zun::e2e
