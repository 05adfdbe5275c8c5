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
  // Joined with a backslash, quoted with each backslash doubled: nginx reads
  // "\\" as one, "\n" as a line break.
  EXPECT_NE(site.find("    access_log \"C:\\\\nginx\\\\logs\\\\app.example.com.access.log\";\n"), std::string::npos)
      << site;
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

// A log folder under "Program Files" holds a blank: the host and the
// default host take it, each log file one quoted word.
TEST_F(WindowsWebTest, ALogFolderWithABlankIsQuoted) {
  Configure("NGINX_LOG_DIR=C:\\Program Files\\nginx\\logs\n");
  auto r = AddHost("app.example.com", "web");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string site = ReadFile(available() + "/zun__app.example.com.conf");
  EXPECT_NE(site.find("    error_log \"C:\\\\Program Files\\\\nginx\\\\logs\\\\app.example.com.error.log\";\n"),
            std::string::npos)
      << site;
  std::string def = ReadFile(available() + "/000_zun_default.conf");
  EXPECT_NE(def.find("    access_log \"C:\\\\Program Files\\\\nginx\\\\logs\\\\zun-default.access.log\";\n"),
            std::string::npos)
      << def;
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

// A Windows path as a quoted nginx word: each backslash doubled.
std::string nginxPath(const std::string& unixPath) {
  return "\"" + strfmt::ReplaceAll(winPath(unixPath), "\\", "\\\\") + "\"";
}

// Let's Encrypt on Windows: the challenge is prepared as on unix (the ACME
// folders, the host file rewritten, tested and reloaded), then the issue is
// refused and certbot, though installed, never runs.
TEST_F(WindowsWebTest, LetsEncryptIssuePreparesTheChallengeThenRefuses) {
  ASSERT_EQ(AddHost("app.example.com", "web").status, 0);
  std::string site = available() + "/zun__app.example.com.conf";
  std::string written = ReadFile(site);
  // Edited by hand below the workspace's mark, which keeps it zun's.
  std::ofstream(site, std::ios::trunc) << written.substr(0, written.find('\n') + 1) << "# edited by hand\n";
  sb.StandIn("certbot", 0);
  fs::remove(nginx.base() + ".calls");

  auto r = sb.Zun({"ssl", "issue", "app.example.com", "--provider=letsencrypt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("ERROR: Let's Encrypt via certbot is not supported on Windows; use "
                              "--provider=self-signed or --provider=custom\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  for (const char* dir : {"", "/.well-known", "/.well-known/acme-challenge"}) {
    EXPECT_TRUE(fs::is_directory(ws() + "/ssl/acme" + dir)) << dir;
  }
  EXPECT_EQ(ReadFile(site), written) << "the host file is rewritten";
  EXPECT_NE(written.find("location /.well-known/acme-challenge/ {\n        root " + nginxPath(ws() + "/ssl/acme") + ";\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("ssl_certificate"), std::string::npos);
  EXPECT_EQ(nginx.Args(), (std::vector<Words>{{"-t"}, {"-s", "reload"}}));
  EXPECT_FALSE(fs::exists(sb.root + "/bin/certbot.calls")) << "certbot was run";
  EXPECT_FALSE(fs::exists(ws() + "/ssl/hosts/app.example.com/ssl.json"));
}

// A certificate pair made by the Linux openssl for one host, placed beside
// the openssl stand-in (tests/windows/openssl_standin.cpp), which hands it
// out as openssl would make and read it.
struct OpensslStandIn {
  std::string base;  // unix path without ".exe"
  std::string cert, key;

  OpensslStandIn(const std::string& binDir, const std::string& host) : base(binDir + "/openssl") {
    fs::copy_file(required("ZUN_WIN_TOOLS") + "/openssl_standin.exe", base + ".exe",
                  fs::copy_options::overwrite_existing);
    auto made = RunProgram("openssl", {"req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-days", "30", "-keyout", base + ".key.pem",
                                       "-out", base + ".cert.pem", "-subj", "/CN=" + host, "-addext",
                                       "subjectAltName=DNS:" + host});
    EXPECT_EQ(made.status, 0) << made.err;
    auto pub = RunProgram("openssl", {"pkey", "-in", base + ".key.pem", "-pubout", "-out", base + ".pub.pem"});
    EXPECT_EQ(pub.status, 0) << pub.err;
    std::ofstream(base + ".version") << "OpenSSL 3.0.15 3 Sep 2024 (Library: OpenSSL 3.0.15 3 Sep 2024)\n";
    cert = ReadFile(base + ".cert.pem");
    key = ReadFile(base + ".key.pem");
  }
  // The command word of each run.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    std::ifstream in(base + ".calls");
    for (std::string line; std::getline(in, line);) {
      auto v = jsonio::Parse(line);
      if (v && (*v)["argv"].size() > 1) out.push_back((*v)["argv"][1].get<std::string>());
    }
    return out;
  }
};

// create on a public name with Let's Encrypt configured: the menu offers it
// as the default but marks it not available; Enter falls back with the
// warning and the host gets a self-signed certificate.
TEST_F(WindowsWebTest, CreateFallsBackFromLetsEncryptToSelfSigned) {
  Configure("ssl_provider=letsencrypt\n");
  OpensslStandIn openssl(sb.root + "/bin", "shop.example.org");
  // Enter for the id, static, public (the default for .org), create, a
  // certificate, the provider's default, no redirect.
  auto r = sb.Zun({"create", "shop.example.org"}, std::string("\n1\n\ny\ny\n\nn\n"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nSSL Provider\n1. Let's Encrypt : not installed (not available)\n"
                       "2. Self-signed : OpenSSL 3.0.15 3 Sep 2024 (Library: OpenSSL 3.0.15 3 Sep 2024)\n"
                       "3. Custom\n4. None\n"),
            std::string::npos)
      << r.out;
  const std::string warning =
      "[WARN] letsencrypt is not available here (needs certbot, a non-Windows OS, and host_provider=nginx or "
      "apache). Falling back to self-signed.\n";
  EXPECT_NE(r.err.find("Configure SSL? [y/N]: Choose [1]: " + warning +
                       "Redirect http://shop.example.org to https? [y/N]: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Count(r.err, "[WARN]"), 1u) << r.err;
  EXPECT_NE(r.out.find("[OK] Self-signed SSL installed: shop.example.org\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nZUN Service Ready\n"), std::string::npos) << r.out;

  std::string hostDir = ws() + "/ssl/hosts/shop.example.org";
  EXPECT_EQ(ReadFile(hostDir + "/fullchain.pem"), openssl.cert);
  EXPECT_EQ(ReadFile(hostDir + "/privkey.pem"), openssl.key);
  auto state = jsonio::Parse(ReadFile(hostDir + "/ssl.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["provider"], "self-signed");
  EXPECT_EQ((*state)["certFile"], winPath(hostDir) + "\\fullchain.pem");
  std::string site = ReadFile(available() + "/zun__shop.example.org.conf");
  EXPECT_NE(site.find("ssl_certificate " + nginxPath(hostDir + "/fullchain.pem") + ";\n"), std::string::npos)
      << site;
  // The menu's version, the new pair, and the check that its halves match.
  EXPECT_EQ(openssl.Commands(), (Words{"version", "req", "x509", "pkey"}));
}

// clean leaves a copy in the enabled folder alone when its file in the
// available folder is gone (nothing looks for it), while it removes an
// orphan host's two files and keeps a live host's; reset removes them all.
TEST_F(WindowsWebTest, CleanKeepsAStaleEnabledCopyAndResetRemovesIt) {
  std::string enabled = sb.root + "/conf/enabled";
  Configure("NGINX_SITES_ENABLED=" + winPath(enabled) + "\n");
  std::ofstream(sb.root + "/hosts") << "127.0.0.1 localhost\n";
  sb.vars["ZUN_HOSTS_FILE"] = winPath(sb.root + "/hosts");
  for (const char* host : {"app.example.com", "old.example.com", "gone.example.com"}) {
    auto r = AddHost(host, std::string(host) == "app.example.com" ? "web" : "api");
    ASSERT_EQ(r.status, 0) << host << r.err;
  }
  // old and gone no longer belong to a service; gone's file was deleted by
  // hand.
  std::ofstream(ws() + "/domains/com-example/services.config.json")
      << (R"({"domain": "com-example", "services": [)"
          R"({"name": "web", "enabled": true, "type": "static", "hosts": ["app.example.com"], "publicPath": "public"},)"
          R"({"name": "api", "enabled": true, "type": "static", "hosts": [], "publicPath": "public"}]})"
          "\n");
  fs::remove(available() + "/zun__gone.example.com.conf");
  auto names = [](const std::string& dir) {
    Words out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  auto clean = sb.Zun({"clean"});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out,
            "ZUN Clean\n---------\n[INFO] Removing orphan host config: old.example.com\n[OK] Host provider cleaned\n");
  EXPECT_EQ(clean.err, "");
  EXPECT_EQ(names(available()), (Words{"000_zun_default.conf", "zun__app.example.com.conf"}));
  EXPECT_EQ(names(enabled),
            (Words{"000_zun_default.conf", "zun__app.example.com.conf", "zun__gone.example.com.conf"}));

  auto reset = sb.Zun({"reset"}, std::string("RESET\n"));
  ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_NE(reset.out.find("[OK] ZUN reset completed\n"), std::string::npos) << reset.out;
  EXPECT_EQ(names(available()), Words{"000_zun_default.conf"});
  EXPECT_EQ(names(enabled), Words{"000_zun_default.conf"}) << "the stale copy is gone";
}

}  // namespace
}  // namespace zun::e2e
