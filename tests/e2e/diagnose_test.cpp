// zun diagnose through the binary against real servers, each test in its
// own network, mount and process namespaces (netns-run.sh): nginx or apache
// under a temporary prefix (its control program configured as the wrapper
// an operator would set, so `-t` tests this server), php-fpm8.2 serving a
// service's own pool, node services under the real pm2 as the test account,
// and this test's own /etc/hosts and /etc/resolv.conf bind-mounted over the
// system's. The systemd branch runs through its driver and a stand-in
// systemctl (systemd is not the init system here).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "rig_support.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kRule(48, '-');

std::string section(const std::string& title) { return "\n" + title + "\n" + kRule + "\n"; }

// A time as nginx stamps its error-log lines, in local time.
std::string nginxStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", std::localtime(&tt));
  return buf;
}

std::string pathutil_parent(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string strfmt_trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class DiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
    IsolateSystemFolders();
    sb = std::make_unique<Sandbox>();
    sb->InitWorkspace();
    sb->env["ZUN_HOSTS_FILE"] = sb->Path("hosts");
    sb->Write(sb->Path("hosts"), "");
    nginx = std::make_unique<Nginx>(sb->root);
    etcHosts("");
  }

  // The configuration: nginx under its prefix, its control program the
  // wrapper with the prefix's options.
  void configure(const std::string& extra = "") {
    sb->Write(sb->configFile,
              nginx->ConfigLines("nginx") + "nginx_bin=" + nginx->WriteWrapper(sb->Path("nginx-bin")) + "\n" + extra);
  }
  // This test's /etc/hosts (localhost always first) and /etc/resolv.conf.
  void etcHosts(const std::string& lines) { bindOver("/etc/hosts", "127.0.0.1 localhost\n" + lines); }
  void resolvConf(const std::string& text) { bindOver("/etc/resolv.conf", text); }
  void bindOver(const std::string& target, const std::string& text) {
    std::string file = sb->Path("etc" + target);
    sb->Write(file, text);
    Sh("umount " + target + " 2>/dev/null");
    auto r = Sh("mount --bind " + file + " " + target);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string domainDir() const { return sb->zunHome + "/domains/com-example"; }
  std::string serviceDir(const std::string& name) const { return domainDir() + "/" + name; }
  void services(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    sb->Write(domainDir() + "/services.config.json", "{\"domain\": \"com-example\", \"services\": [" + list + "]}\n");
  }
  void page(const std::string& service, const std::string& name, const std::string& text) {
    sb->Write(serviceDir(service) + "/public/" + name, text);
  }
  // zun host add; returns once the server's workers of before the reload
  // are gone, so that the diagnosis probes the new configuration.
  void hostAdd(const std::string& host, const std::string& target, const std::string& type = "public",
               WebServer* server = nullptr) {
    if (!server) server = nginx.get();
    auto before = server->Workers();
    auto r = sb->Zun({"host", "add", host, "--target=" + target, "--domain-type=" + type});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (!before.empty()) {
      ASSERT_TRUE(server->Replaced(before));
    }
    if (server == nginx.get() && nginx->Running()) {
      ASSERT_TRUE(WaitUntil([&] { return SiteLoaded(*nginx, host); }, 10000)) << host << " is not served";
    }
  }
  // apache under its prefix, the configured web server, running.
  void runApache(Apache& apache) {
    sb->Write(sb->configFile,
              apache.ConfigLines("apache") + "apache_bin=" + apache.WriteWrapper(sb->Path("apache-bin")) + "\n");
    apache.Start();
  }
  std::string nginxVersion() {
    std::string v = Sh("nginx -v 2>&1").out;
    return v.substr(15, v.find('\n') - 15);
  }

  // The row of a label in a diagnosis's output ("" when there is none).
  static std::string row(const std::string& out, const std::string& label) {
    std::regex re("(^|\n)(\\[(PASS|WARN|FAIL|SKIP)\\] " + label + " +[^\n]*)");
    std::smatch m;
    return std::regex_search(out, m, re) ? m[2].str() : "";
  }
  // The verdict: everything from the "Summary" section on.
  static std::string verdict(const std::string& out) {
    size_t at = out.find(section("Summary"));
    return at == std::string::npos ? "" : out.substr(at);
  }

  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<Nginx> nginx;
};

TEST_F(DiagnoseTest, StaticHostHealthyThenItsWebServerStopped) {
  configure();
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "static site\n");
  hostAdd("app.test", "com-example/web", "local");
  etcHosts("127.0.0.1 app.test\n");
  // A dead proxy in the environment changes nothing: the probes never use one.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    sb->env[name] = "http://127.0.0.1:9";
  }

  auto ok = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err, "");
  std::string out = std::regex_replace(ok.out, std::regex("disk      \\d+% used"), "disk      N% used");
  EXPECT_EQ(out, "ZUN Diagnose\n------------\n"
                 "Target : com-example/web\n"
                 "Host   : app.test  [ssl: none]\n"
                 "Runtime: static (no runtime process)\n"
                 "Server : nginx (" + nginxVersion() + ")\n" +
                 section("Checks") +
                 "[PASS] config    enabled (static), document root found\n"
                 "[PASS] dns       app.test -> 127.0.0.1 (this machine)\n"
                 "[PASS] client    http://app.test/ at 127.0.0.1:80 -> 200\n"
                 "[PASS] nginx     running, vhost ok, config test ok\n"
                 "[PASS] ssl       none on record (plain http)\n"
                 "[SKIP] process   static -- served directly by the web server, no process\n"
                 "[PASS] http-host via app.test :80 -> 200\n"
                 "[PASS] files     workers as nobody can reach " + sb->zunHome + "/domains/com-example/web/public\n"
                 "[PASS] disk      N% used\n"
                 "[PASS] logs      nothing logged since the last start\n" +
                 section("Summary") +
                 "Status: OK (0 fail, 0 warn)\n"
                 "No problems found on this machine.\n"
                 "If the site is still down from outside, look beyond this host:\n"
                 "  real DNS records, firewall rules, and any CDN/proxy in front.\n");

  // nginx down. Its log holds a line someone could write a terminal
  // sequence into: it is shown with the escape spelt out.
  nginx->Stop();
  // Written after the site was added: a line of before that would be an
  // earlier state's.
  std::string fresh = nginxStamp(std::chrono::system_clock::now());
  std::ofstream(nginx->logDir + "/app.test.error.log", std::ios::app)
      << fresh << " [error] 7#7: *1 connect() failed (111: ECONNREFUSED) \x1b[2J\x1b]0;owned\x07 done\n"
      << nginxStamp(std::chrono::system_clock::now() - std::chrono::minutes(90))
      << " [crit] 7#7: *1 stale line: Cannot find module 'x'\n";
  auto down = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "") << "a failed diagnosis prints no ERROR line";
  EXPECT_EQ(row(down.out, "nginx"), "[FAIL] nginx     not running");
  EXPECT_EQ(row(down.out, "client"), "[FAIL] client    http://app.test/ at 127.0.0.1:80 -> connection refused");
  EXPECT_EQ(row(down.out, "http-host"), "[FAIL] http-host via app.test :80 -> connection refused");
  EXPECT_EQ(row(down.out, "logs"), "[WARN] logs      1 known error pattern(s) in nginx error log -- see evidence below");
  EXPECT_EQ(verdict(down.out),
            section("Summary") +
                "Status: FAILED (3 fail, 1 warn)\n"
                "Clients meet: connection refused on 127.0.0.1:80\n"
                "Root cause:\n"
                "  nginx (the web server) is not running\n"
                "Cascade (same problem, seen from other layers):\n"
                "  - http-host: via app.test :80 -> connection refused\n" +
                section("Evidence") +
                "  client:\n"
                "    GET http://app.test/ at 127.0.0.1:80: connection refused\n"
                "  nginx error log:\n    " +
                fresh + " [error] 7#7: *1 connect() failed (111: ECONNREFUSED) \\x1b[2J\\x1b]0;owned\\x07 done\n" +
                section("Suggested fix (run yourself -- zun diagnose never changes anything)") +
                "1. Fix the root cause -- nginx (the web server) is not running:\n"
                "     zun run\n"
                "2. If it persists -- the app's own upstream (often the database) refuses connections "
                "(ECONNREFUSED):\n"
                "     check the database/upstream service this app connects to\n"
                "3. Verify:\n"
                "     zun diagnose com-example/web\n");
  EXPECT_EQ(down.out.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
}

// Lines of any length, from the configuration test and from the host's
// error log, are read in bounded time: the file and line the test names
// at the start of a 32,000-character line make the root cause.
TEST_F(DiagnoseTest, ErrorLinesOfAnyLengthAreRead) {
  std::string test = sb->Path("nginx-test");
  sb->Write(test,
            "#!/bin/sh\nprintf 'nginx: [emerg] unknown directive \"%s\" in " + nginx->sitesAvailable +
                "/zun__app.test.conf:3\\n' \"$(head -c 32000 /dev/zero | tr '\\0' a)\" >&2\nexit 1\n");
  fs::permissions(test, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  configure();
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "static site\n");
  hostAdd("app.test", "com-example/web", "local");
  etcHosts("127.0.0.1 app.test\n");
  // A line of the second the site was added may tell of before it.
  std::string added = nginxStamp(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitUntil([&] { return nginxStamp(std::chrono::system_clock::now()) != added; }, 5000));
  std::ofstream(nginx->logDir + "/app.test.error.log", std::ios::app)
      << nginxStamp(std::chrono::system_clock::now()) << " [error] 7#7: *1 " << std::string(32000, '(') << "\n";
  sb->Write(sb->configFile, nginx->ConfigLines("nginx", false) + "NGINX_TEST_COMMAND=" + test +
                                "\nNGINX_RELOAD_COMMAND=" + nginx->ReloadCommand() + "\n");

  auto r = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(row(r.out, "nginx"), "[FAIL] nginx     running, but config test FAILED (reloads will fail host-wide)")
      << r.out;
  EXPECT_NE(verdict(r.out).find("Root cause:\n  nginx configuration is broken (config test failed at " +
                                nginx->sitesAvailable + "/zun__app.test.conf:3)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(row(r.out, "logs"), "[WARN] logs      1 line(s) in nginx error log tell of a failure -- see evidence below")
      << r.out;
  auto health = sb->Zun({"health"});
  EXPECT_EQ(health.status, 1) << health.out << health.err;
}

// A failure no rule knows, on a site that answers: the root cause quotes
// the server's line as written, digits and all, its escapes shown escaped.
TEST_F(DiagnoseTest, AnUnknownFailureIsQuotedAsTheServerWroteIt) {
  configure();
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "static site\n");
  hostAdd("app.test", "com-example/web", "local");
  etcHosts("127.0.0.1 app.test\n");
  std::string added = nginxStamp(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitUntil([&] { return nginxStamp(std::chrono::system_clock::now()) != added; }, 5000));
  std::ofstream(nginx->logDir + "/app.test.error.log", std::ios::app)
      << nginxStamp(std::chrono::system_clock::now()) << " [error] 7#7: *15 zun-test upstream said 42 \x1b]0;pwn\a\n";
  auto r = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(verdict(r.out).find("the nginx error log names a failure since the last start: [error] 7#7: *15 zun-test "
                                "upstream said 42 \\x1b]0;pwn\\x07\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
}

// A line that tells of the very request a client makes, which the site
// answers with 200 now: a failure that is past, a warning that says when
// it was written, never the run's failure nor its root cause.
TEST_F(DiagnoseTest, AFailedRequestTheSiteNowAnswersIsAPastWarning) {
  configure();
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "static site\n");
  hostAdd("app.test", "com-example/web", "local");
  etcHosts("127.0.0.1 app.test\n");
  std::string added = nginxStamp(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitUntil([&] { return nginxStamp(std::chrono::system_clock::now()) != added; }, 5000));
  std::string stamp = nginxStamp(std::chrono::system_clock::now());
  std::ofstream(nginx->logDir + "/app.test.error.log", std::ios::app)
      << stamp << " [error] 7#7: *16 rewrite or internal redirection cycle while internally redirecting to "
      << "\"/index.html\", client: 127.0.0.1, server: app.test, request: \"GET / HTTP/1.1\", host: \"app.test\"\n";
  auto r = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(row(r.out, "client"), "[PASS] client    http://app.test/ at 127.0.0.1:80 -> 200") << r.out;
  EXPECT_EQ(row(r.out, "logs"), "[WARN] logs      1 line(s) in nginx error log tell of a failure, last written " +
                                    stamp + ", yet clients get 200 now: a failure that is past -- see evidence below")
      << r.out;
  EXPECT_EQ(verdict(r.out).find("Root cause:"), std::string::npos) << r.out;
  EXPECT_NE(verdict(r.out).find("rewrite or internal redirection cycle"), std::string::npos) << r.out;

  // The same failure of another request is no proof of the past: the
  // run still fails on it.
  std::ofstream(nginx->logDir + "/app.test.error.log", std::ios::app)
      << nginxStamp(std::chrono::system_clock::now())
      << " [error] 7#7: *17 rewrite or internal redirection cycle while internally redirecting to "
      << "\"/index.html\", client: 127.0.0.1, server: app.test, request: \"GET /shop HTTP/1.1\", host: \"app.test\"\n";
  auto other = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_NE(verdict(other.out).find("Root cause:\n  the nginx error log names a failure since the last start"),
            std::string::npos)
      << other.out;
}

// A go binary without its execute bits in a workspace whose path holds a
// blank and a "$": the printed chmod names the binary as one word, and run
// as printed it mends the row.
TEST_F(DiagnoseTest, NotExecutableGoBinaryFixRunsAsPrintedUnderAnOddPath) {
  configure("host_provider=skip\n");
  std::string odd = sb->Path("my $sites/zun");
  fs::create_directories(pathutil_parent(odd));
  fs::rename(sb->zunHome, odd);
  sb->zunHome = odd;
  sb->env["ZUN_HOME"] = odd;
  services({R"({"name": "app", "type": "go", "enabled": true, "port": 3421})"});
  std::string binary = serviceDir("app") + "/app";
  sb->Write(binary, "#!/bin/sh\n");
  fs::permissions(binary, fs::perms::owner_read | fs::perms::owner_write);

  auto r = sb->Zun({"diagnose", "com-example/app"});
  EXPECT_EQ(row(r.out, "config"), "[FAIL] config    entry binary is not executable: " + binary) << r.out;
  const std::string fix = "chmod +x '" + binary + "'";
  ASSERT_NE(r.out.find("\n     " + fix + "\n"), std::string::npos) << r.out;
  auto ran = Sh(fix);
  EXPECT_EQ(ran.status, 0) << ran.err;
  auto after = sb->Zun({"diagnose", "com-example/app"});
  EXPECT_EQ(row(after.out, "config"), "[PASS] config    enabled (go, port 3421), entry app found") << after.out;
}

TEST_F(DiagnoseTest, ArgumentErrorsPrintTheErrorAlone) {
  configure();
  services({R"({"name": "web", "type": "static", "enabled": true, "hosts": ["app.test"]})"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"diagnose", "unknown.test"}, "ERROR: host not found in services.config.json: unknown.test\n"},
      {{"diagnose", "com-example"}, "ERROR: host not found in services.config.json: com-example\n"},
      {{"diagnose", "com-example/"}, "ERROR: service not found: com-example/\n"},
      {{"diagnose", "com-example/nope"}, "ERROR: service not found: com-example/nope\n"},
      {{"diagnose", "Com_Example/web"},
       "ERROR: invalid slug 'Com_Example'. Use lowercase a-z, 0-9 and hyphen only\n"},
      {{"diagnose", "a/b/c"}, "ERROR: invalid slug 'b/c'. Use lowercase a-z, 0-9 and hyphen only\n"},
  };
  for (const auto& c : cases) {
    auto r = sb->Zun(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  auto none = sb->Zun({"diagnose"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("Usage:") || none.err.find("zun diagnose") != std::string::npos) << none.err;
  EXPECT_TRUE(none.err.ends_with(
      "ERROR: target required: zun diagnose <host|domain/service> (for a fleet-wide sweep: zun health)\n"))
      << none.err;
  // A record that cannot be read stops the host lookup with its error.
  sb->Write(sb->zunHome + "/domains/com-broken/services.config.json", "{not json");
  auto broken = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("ERROR: services.config.json for domain com-broken: ")) << broken.err;
}

// A host name in a hand-edited record reaches the header too: its control
// characters print escaped there as in every row, never raw.
TEST_F(DiagnoseTest, HostWithControlCharactersPrintsEscapedInTheHeader) {
  configure();
  services({R"({"name": "web", "type": "static", "enabled": true, "hosts": ["x\u001b]0;pwn\u0007.test"]})"});
  page("web", "index.html", "static site\n");
  auto r = sb->Zun({"diagnose", "com-example/web"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // nginx is not running
  EXPECT_NE(r.out.find("\nHost   : x\\x1b]0;pwn\\x07.test  [ssl: none]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
}


TEST_F(DiagnoseTest, HeaderHostsAndTheRecentCommitNote) {
  configure("host_provider=skip\n");
  services({R"({"name": "multi", "type": "static", "enabled": true, "hosts": ["a.test", "b.test", "c.test"]})",
            R"({"name": "fresh", "type": "static", "enabled": true})"});
  auto byTarget = sb->Zun({"diagnose", "com-example/multi", "ignored-word"});
  EXPECT_NE(byTarget.out.find("Target : com-example/multi\nHost   : a.test  [ssl: none]  (+2 more)\n"),
            std::string::npos)
      << byTarget.out;
  auto byHost = sb->Zun({"diagnose", "b.test"});
  EXPECT_NE(byHost.out.find("Target : com-example/multi\nHost   : b.test  [ssl: none]  (+2 more)\n"), std::string::npos)
      << byHost.out;

  // A source tree committed ten minutes ago: a failed run names the rollback.
  std::string dir = serviceDir("fresh");
  auto ago = std::to_string(std::time(nullptr) - 600);
  auto git = Sh("set -e; mkdir -p " + dir + "; cd " + dir + "; git init -q; git config user.email t@t; git config user.name t; "
                "touch README; git add README; GIT_COMMITTER_DATE='" + ago + " +0000' git commit -qm one");
  ASSERT_EQ(git.status, 0) << git.err;
  auto failed = sb->Zun({"diagnose", "com-example/fresh"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("Host   : (none registered)\n"), std::string::npos) << failed.out;
  EXPECT_TRUE(failed.out.ends_with(
      "\nAlso worth checking:\n  zun rollback com-example/fresh   # last source change was only 10m ago -- if the "
      "failure started then, roll back first, debug later\n"))
      << failed.out;
  // A passing run never shows it.
  page("fresh", "index.html", "x\n");
  auto passed = sb->Zun({"diagnose", "com-example/fresh"});
  EXPECT_EQ(passed.out.find("zun rollback"), std::string::npos) << passed.out;
}

TEST_F(DiagnoseTest, PhpServiceWithItsPoolThenItsMasterDown) {
  configure();
  nginx->Start();
  DebianPool pool(*sb);
  pool.Start();
  services({R"({"name": "shop", "type": "php", "enabled": true, "phpVersion": "8.2"})"});
  page("shop", "index.php", "<?php echo 'php ', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION;\n");
  hostAdd("shop.test", "com-example/shop");
  etcHosts("127.0.0.1 shop.test\n");

  auto ok = sb->Zun({"diagnose", "com-example/shop"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Runtime: php 8.2 (dedicated php-fpm pool)\n"), std::string::npos) << ok.out;
  EXPECT_EQ(row(ok.out, "process"), "[PASS] process   php-fpm 8.2 dedicated pool accepting connections");

  EXPECT_EQ(row(ok.out, "http-host"), "[PASS] http-host via shop.test :80 -> 200");
  EXPECT_EQ(row(ok.out, "port"), "") << "php services have no port row";

  // Stopped: its workers gone with the master, nginx answers 502.
  pool.Stop();
  ASSERT_TRUE(Eventually(HttpGet, "shop.test", "/", StatusIs(502)));
  auto down = sb->Zun({"diagnose", "com-example/shop"});
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_EQ(down.err, "");
  EXPECT_EQ(row(down.out, "process"), "[FAIL] process   php-fpm 8.2 master is not running");
  EXPECT_EQ(row(down.out, "http-host"), "[FAIL] http-host via shop.test :80 -> 502");
  std::string v = verdict(down.out);
  EXPECT_NE(v.find("Root cause:\n  the php-fpm 8.2 master process is down\n"
                   "Cascade (same problem, seen from other layers):\n"
                   "  - http-host: via shop.test :80 -> 502\n"),
            std::string::npos)
      << v;
  // No known pattern in the logs: a failed run still shows their last lines.
  EXPECT_NE(v.find(section("Evidence") + "  nginx error log:\n"), std::string::npos) << v;
  EXPECT_NE(v.find(std::string("connect() to unix:") + DebianPool::kSocket + " failed"), std::string::npos) << v;
  EXPECT_NE(v.find("1. Fix the root cause -- the php-fpm 8.2 master process is down:\n     zun run\n"),
            std::string::npos)
      << v;
  EXPECT_TRUE(v.ends_with("Verify:\n     zun diagnose com-example/shop\n")) << v;

  // Settings the pool file on disk was not written with: their row comes
  // before the process row, and what they ask for is evidence.
  sb->Write(serviceDir("shop") + "/.zun/php.ini", "memory_limit = 256M\n");
  auto drift = sb->Zun({"diagnose", "com-example/shop"});
  EXPECT_NE(drift.out.find("[WARN] php settings the running pool does not match this service's .zun settings -- apply "
                           "them with: zun service reload com-example/shop\n[FAIL] process "),
            std::string::npos)
      << drift.out;
  EXPECT_NE(verdict(drift.out).find(section("Evidence") + "  php settings:\n    " + serviceDir("shop") +
                                    "/.zun/php.ini asks for: php_value[memory_limit] = 256M\n"),
            std::string::npos)
      << drift.out;
}

// Node services run by the real pm2 as the test account, with a pm2 home
// under the test's folder; the web server is left out of these runs.
class DiagnosePM2Test : public DiagnoseTest {
 protected:
  void SetUp() override {
    DiagnoseTest::SetUp();
    if (IsSkipped()) return;
    if (!CanRunAsTestUser()) GTEST_SKIP() << "pm2 runs as the test account";
    configure("host_provider=skip\n");
    sb->Mkdir(domainDir());
    sb->Mkdir(sb->Path("pm2"));
    sb->env["PM2_HOME"] = sb->Path("pm2");
  }
  void TearDown() override {
    if (sb && CanRunAsTestUser()) asUser("pm2", {"kill"});
  }
  RunResult asUser(const std::string& program, const std::vector<std::string>& args) {
    return sb->RunAs(kTestUser, program, args);
  }
  // The node service api on the port with the given program, recorded and
  // started by pm2 from its ecosystem file; with extra keys, from a process
  // file of the test's own that adds them to the app.
  void startApi(int port, const std::string& appJS, const std::string& extraKeys = "") {
    sb->Write(serviceDir("api") + "/app.js", appJS);
    std::string processFile = domainDir() + "/zun.config.json";
    if (!extraKeys.empty()) {
      processFile = sb->Path("pm2/crash.config.json");
      sb->Write(processFile, "{\"apps\": [{\"name\": \"zun_com-example_api\", \"script\": \"" + serviceDir("api") +
                                 "/app.js\", " + extraKeys + "}]}\n");
    }
    Sh("chown -R " + std::string(kTestUser) + " " + domainDir() + " " + sb->Path("pm2"));
    auto made = asUser(Program("zun-procman-driver"),
                       {"add-service", "com-example", "api", std::to_string(port), "node", "--", "ecosystem",
                        "com-example", "--", "pm2", "start", processFile, "--only", "zun_com-example_api"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  std::string status() {
    auto list = asUser("pm2", {"jlist"});
    std::smatch m;
    std::regex re("\"status\":\"([a-z ]+)\"");
    return std::regex_search(list.out, m, re) ? m[1].str() : "";
  }
  RunResult diagnose(const std::string& target) { return asUser(Program("zun"), {"diagnose", target}); }
};

TEST_F(DiagnosePM2Test, AppCrashingOnAMissingModule) {
  // Every start counts as unstable, so pm2 gives up after three: however
  // slow the machine, the process ends "errored".
  startApi(3411, "require('zun-missing-dependency');\n", "\"min_uptime\": 600000, \"max_restarts\": 3");
  ASSERT_TRUE(WaitUntil([&] { return status() == "errored"; }, 120000)) << status();

  auto r = diagnose("com-example/api");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(row(r.out, "config"), "[PASS] config    enabled (node, port 3411), entry app.js found");
  EXPECT_EQ(row(r.out, "server"), "[SKIP] server    not checked: unsupported host provider: skip");
  EXPECT_TRUE(std::regex_search(row(r.out, "process"),
                                std::regex(R"(^\[FAIL\] process   pm2 status: errored \(\d+ restarts\)$)")))
      << r.out;
  EXPECT_EQ(row(r.out, "port"), "[SKIP] port      (process not running)");
  EXPECT_EQ(row(r.out, "http-app"), "[FAIL] http-app  direct 127.0.0.1:3411 -> connection refused");
  std::string v = verdict(r.out);
  EXPECT_NE(v.find("Root cause:\n  app crashes on start (pm2 gave up restarting it) -- "), std::string::npos) << v;
  std::string root = v.substr(v.find("Root cause:\n") + 12);
  root = root.substr(0, root.find('\n'));
  // Node names it both ways, in two known patterns: one finding, named
  // once, as the first of the lines shows it.
  std::regex named(" -- Node\\.js dependency missing \\((Cannot find module|MODULE_NOT_FOUND)\\)$");
  EXPECT_TRUE(std::regex_search(root, named)) << root;
  EXPECT_EQ(Count(root, "dependency missing"), 1u) << root;
  EXPECT_NE(v.find("  - http-app: direct 127.0.0.1:3411 -> connection refused\n"), std::string::npos) << v;
  // The log pm2 itself names for the process ("-" for "_").
  EXPECT_NE(v.find("  pm2 error log:\n"), std::string::npos) << v;
  EXPECT_NE(v.find("    Error: Cannot find module 'zun-missing-dependency'\n"), std::string::npos) << v;
  EXPECT_NE(v.find("     cd " + serviceDir("api") + " && npm install && zun service restart com-example/api\n"),
            std::string::npos)
      << v;
  // pm2 names it with "-" for "_" (and an instance suffix when started
  // from an ecosystem file): the log under the process name is not there.
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(sb->Path("pm2/logs"))) {
    if (e.path().filename().string().starts_with("zun-com-example-api-error")) logs.push_back(e.path().string());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(ReadFile(logs[0]).find("Cannot find module 'zun-missing-dependency'"), std::string::npos);
  EXPECT_FALSE(fs::exists(sb->Path("pm2/logs/zun_com-example_api-error.log")));
}

// A python app missing a module: the fix names Debian's package for it,
// since Debian's own python3 refuses pip's install outside a virtualenv.
TEST_F(DiagnosePM2Test, PythonAppMissingAModuleNamesItsPackage) {
  startApi(3415, "import zun_missing_module.sub\n",
           "\"interpreter\": \"python3\", \"min_uptime\": 600000, \"max_restarts\": 3");
  ASSERT_TRUE(WaitUntil([&] { return status() == "errored"; }, 120000)) << status();
  auto r = diagnose("com-example/api");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Python dependency missing (ModuleNotFoundError)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No module named 'zun_missing_module', imported at " + serviceDir("api") + "/app.js:1"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("     sudo apt install python3-zun-missing-module\n     zun service restart com-example/api\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("<module>"), std::string::npos) << r.out;
}

// A file that shadows a package is moved only within the app's folder,
// and never over a file already there: a frame of the traceback outside
// the app gets no mv, nor does a name already taken.
TEST_F(DiagnosePM2Test, PythonShadowingFileIsMovedOnlyWithinTheApp) {
  std::string other = sb->Path("otherapp");
  sb->Write(other + "/http.py", "x = 1\n");
  sb->Write(other + "/http_local.py", "y = 2\n");
  // The app's own words name a frame of another project's.
  startApi(3416,
           "import sys\nsys.stderr.write('Traceback (most recent call last):\\n  File \"" + other +
               "/main.py\", line 1, in <module>\\n    import http.client\\nModuleNotFoundError: No module named "
               "\\'http.client\\'; \\'http\\' is not a package\\n')\nsys.exit(1)\n",
           "\"interpreter\": \"python3\", \"min_uptime\": 600000, \"max_restarts\": 3");
  ASSERT_TRUE(WaitUntil([&] { return status() == "errored"; }, 120000)) << status();
  auto r = diagnose("com-example/api");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("No module named 'http.client'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("mv "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(other + "/http.py hides"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(other + "/http_local.py"), "y = 2\n");
}

TEST_F(DiagnosePM2Test, PythonShadowingFileIsNotMovedOverATakenName) {
  // The app's own file shadows python's package; the name the fix would
  // give it is taken.
  sb->Write(serviceDir("api") + "/http.py", "def get(url):\n    return url\n");
  sb->Write(serviceDir("api") + "/http_local.py", "kept = True\n");
  startApi(3416, "import http.server\n",
           "\"interpreter\": \"python3\", \"min_uptime\": 600000, \"max_restarts\": 3");
  ASSERT_TRUE(WaitUntil([&] { return status() == "errored"; }, 120000)) << status();
  auto r = diagnose("com-example/api");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(serviceDir("api") + "/http.py hides the package 'http' the app imports"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("     rename " + serviceDir("api") + "/http.py to a name no module of Python's or of the "
                       "app's packages has (" + serviceDir("api") + "/http_local.py is taken), and its imports\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("mv "), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(serviceDir("api") + "/http_local.py"), "kept = True\n");
}

// An app that serves for a while and then crashes, over and over: pm2
// restarts it each time, so its crash is always written before the current
// start. That crash is still today's cause.
TEST_F(DiagnosePM2Test, AppCrashLoopingKeepsItsCrashAsTheCause) {
  startApi(3413,
           "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT, '127.0.0.1');\n"
           "setTimeout(() => require('zun-missing-dependency'), 3000);\n",
           "\"min_uptime\": 500");
  auto restarts = [&] {
    std::smatch m;
    std::string list = asUser("pm2", {"jlist"}).out;
    return std::regex_search(list, m, std::regex("\"restart_time\":(\\d+)")) ? std::stoi(m[1].str()) : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return restarts() >= 5; }, 120000)) << restarts();
  // Diagnosed early in a run, before this run's own crash is written.
  int seen = restarts();
  ASSERT_TRUE(WaitUntil([&] { return restarts() > seen; }, 60000));
  auto r = diagnose("com-example/api");
  EXPECT_TRUE(std::regex_search(row(r.out, "process"),
                                std::regex("crash loop: it exits at start and pm2 starts it again")))
      << r.out;
  EXPECT_TRUE(std::regex_match(row(r.out, "logs"),
                               std::regex(R"(\[WARN\] logs      \d+ known error pattern\(s\) in pm2 error log -- see )"
                                          R"(evidence below)")))
      << r.out;
  EXPECT_NE(r.out.find("    Error: Cannot find module 'zun-missing-dependency'\n"), std::string::npos) << r.out;
}

TEST_F(DiagnosePM2Test, PortHeldByAnotherProgramWhileTheServiceIsStopped) {
  const int port = 3412;
  startApi(port,
           "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT, '127.0.0.1');\n");
  ASSERT_TRUE(WaitUntil([&] { return status() == "online" && Sh("lsof -nP -iTCP:3412 -sTCP:LISTEN").status == 0; },
                        120000))
      << status();
  auto up = diagnose("com-example/api");
  EXPECT_EQ(row(up.out, "port"), "[PASS] port      something is listening on 127.0.0.1:3412") << up.out;
  EXPECT_EQ(row(up.out, "http-app"), "[PASS] http-app  direct 127.0.0.1:3412 -> 200") << up.out;

  auto stopped = asUser(Program("zun-procman-driver"), {"pm2", "stop", "zun_com-example_api"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  // The squatter, a program of the same account, takes connections but
  // never answers.
  Background squatter({"runuser", "-u", kTestUser, "--", "python3", "-c",
                       "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', " + std::to_string(port) +
                           "))\ns.listen(8)\ntime.sleep(600)\n"});
  ASSERT_TRUE(WaitUntil([&] { return Sh("lsof -nP -iTCP:" + std::to_string(port) + " -sTCP:LISTEN").status == 0; },
                        60000));

  auto r = diagnose("com-example/api");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(row(r.out, "process"), "[FAIL] process   pm2 status: stopped");
  EXPECT_EQ(row(r.out, "port"), "[FAIL] port      port 3412 is in use by ANOTHER process (ours is down)");
  EXPECT_EQ(row(r.out, "http-app"), "[FAIL] http-app  direct 127.0.0.1:3412 -> no response within 5s (app hung?)");
  std::string v = verdict(r.out);
  EXPECT_NE(v.find("Root cause:\n  port 3412 is occupied by another process -- this service cannot bind it\n"),
            std::string::npos)
      << v;
  std::string pid(strfmt_trim(Sh("lsof -t -nP -iTCP:" + std::to_string(port) + " -sTCP:LISTEN").out));
  EXPECT_NE(v.find("  port:\n    held by python3 (pid " + pid + ")\n"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("1. Fix the root cause -- port 3412 is occupied by another process -- this service cannot bind "
                   "it:\n     stop python3 (pid " + pid + "), which holds port 3412, or give this service another "
                   "port; then: zun service restart com-example/api\n"
                   "2. If it persists -- process is stopped, not running:\n     zun service start com-example/api\n"
                   "3. Verify:\n"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("To look closer:\n     lsof -nP -iTCP:3412 -sTCP:LISTEN   # who holds the port\n"),
            std::string::npos)
      << v;
}

// Certificates that ended, end soon or are for other names; each fix is
// the one its provider needs (an ended self-signed pair is not renewed by
// certbot, a custom one comes from the operator's authority).
TEST_F(DiagnoseTest, ExpiredExpiringAndMisnamedCertificates) {
  configure();
  nginx->Start();
  auto now = std::chrono::system_clock::now();
  struct Site {
    std::string host, provider, certName;
    std::chrono::system_clock::time_point end;
  };
  const Site sites[] = {{"old.test", "custom", "old.test", now - std::chrono::hours(5)},
                        {"soon.test", "self-signed", "soon.test", now + std::chrono::hours(13 * 24 + 2)},
                        {"wrong.test", "letsencrypt", "other.test", now + std::chrono::hours(60 * 24)},
                        {"ended.test", "letsencrypt", "ended.test", now - std::chrono::hours(50)}};
  std::vector<std::string> entries;
  for (const auto& s : sites) {
    std::string name = s.host.substr(0, s.host.find('.'));
    entries.push_back(R"({"name": ")" + name + R"(", "type": "static", "enabled": true})");
  }
  services(entries);
  std::string etc;
  for (const auto& s : sites) {
    std::string dir = sb->zunHome + "/ssl/hosts/" + s.host;
    fs::create_directories(dir);
    certificate(*sb, s.certName, s.end, dir);
    sb->Write(dir + "/ssl.json", "{\"enabled\": true, \"provider\": \"" + s.provider + "\", \"certFile\": \"" + dir +
                                     "/fullchain.pem\", \"keyFile\": \"" + dir + "/privkey.pem\", \"autoRenew\": \"\"}");
    std::string service = s.host.substr(0, s.host.find('.'));
    page(service, "index.html", service + "\n");
    hostAdd(s.host, "com-example/" + service);
    etc += "127.0.0.1 " + s.host + "\n";
  }
  etcHosts(etc);

  auto old = sb->Zun({"diagnose", "old.test"});
  EXPECT_EQ(old.status, 1) << old.out << old.err;
  EXPECT_NE(old.out.find("Host   : old.test  [ssl: custom]\n"), std::string::npos) << old.out;
  EXPECT_EQ(row(old.out, "ssl"), "[FAIL] ssl       certificate EXPIRED 0d ago (" +
                                     utcStamp(now - std::chrono::hours(5), "%Y-%m-%d") + ")");
  // The page comes through https only to a probe that verifies nothing:
  // the row says what a client says.
  EXPECT_EQ(row(old.out, "http-host"), "[FAIL] http-host via old.test :443 -> 200 (certificate has expired)");
  EXPECT_NE(verdict(old.out).find("Root cause:\n  SSL certificate for old.test has expired\n"), std::string::npos);
  EXPECT_NE(verdict(old.out).find("1. Fix the root cause -- SSL certificate for old.test has expired:\n"
                                  "     zun ssl install old.test --cert=/path/fullchain.pem --key=/path/privkey.pem   "
                                  "# a pair for old.test from your certificate authority\n"),
            std::string::npos)
      << old.out;

  auto ended = sb->Zun({"diagnose", "ended.test"});
  EXPECT_NE(verdict(ended.out).find("1. Fix the root cause -- SSL certificate for ended.test has expired:\n"
                                    "     zun ssl renew ended.test\n"),
            std::string::npos)
      << ended.out;

  auto soon = sb->Zun({"diagnose", "soon.test"});
  EXPECT_EQ(soon.status, 0) << soon.out << soon.err;
  EXPECT_EQ(row(soon.out, "ssl"), "[WARN] ssl       self-signed cert expires in 13d (" +
                                      utcStamp(sites[1].end, "%Y-%m-%d") + ") -- renew soon");
  EXPECT_EQ(row(soon.out, "http-host"), "[PASS] http-host via soon.test :443 -> 200");
  EXPECT_NE(soon.out.find("Status: OK (0 fail, 1 warn)\n"), std::string::npos) << soon.out;
  EXPECT_TRUE(soon.out.ends_with(
      "\nAlso worth checking:\n  zun ssl issue soon.test --provider=self-signed   # cert expires in 13d\n"))
      << soon.out;

  // A certificate for another name: refused by every visitor's client,
  // though the probe (which verifies nothing) gets its page.
  auto wrong = sb->Zun({"diagnose", "wrong.test"});
  EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
  EXPECT_EQ(row(wrong.out, "ssl"), "[FAIL] ssl       certificate does not cover wrong.test (it covers: other.test)");
  EXPECT_EQ(row(wrong.out, "http-host"),
            "[FAIL] http-host via wrong.test :443 -> 200 (the certificate is for other.test, not wrong.test)");
  EXPECT_NE(verdict(wrong.out).find("Root cause:\n  the SSL certificate for wrong.test is for other names\n"),
            std::string::npos)
      << wrong.out;
  EXPECT_NE(verdict(wrong.out).find("1. Fix the root cause -- the SSL certificate for wrong.test is for other names:\n"
                                    "     zun ssl issue wrong.test --provider=letsencrypt\n"),
            std::string::npos)
      << wrong.out;

  // A host whose site is gone while others serve https: the one that takes
  // the connection hands it to the default host's page, which is no
  // answer of the site's.
  for (const auto& folder : {nginx->sitesEnabled, nginx->sitesAvailable}) fs::remove(folder + "/zun__ended.test.conf");
  ASSERT_EQ(Sh(nginx->ReloadCommand()).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return HttpsGet("ended.test").status == 404 && nginx->Settled(); }, 10000));
  EXPECT_NE(HttpsGet("ended.test").body.find("Application Not Found"), std::string::npos);
  auto gone = sb->Zun({"diagnose", "ended.test"});
  EXPECT_EQ(row(gone.out, "http-host"),
            "[FAIL] http-host via ended.test :443 -> 404 from the default host (no site for this name is loaded)")
      << gone.out;
}

TEST_F(DiagnoseTest, NameChecks) {
  configure("host_provider=skip\n");
  // A name server that never answers: lookups that reach it time out.
  Background silent({"python3", "-c",
                     "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                     "s.bind(('127.0.0.1', 53))\ntime.sleep(600)\n"});
  ASSERT_TRUE(WaitUntil([] { return Sh("lsof -nP -iUDP:53").status == 0; }, 60000));
  resolvConf("nameserver 127.0.0.1\noptions timeout:10 attempts:1\n");
  etcHosts("192.0.2.7 far.example\n127.0.0.2 near.test\n");
  sb->Write(sb->Path("hosts"), "# >>> ZUN-HOSTS >>>\n127.0.0.1 listed.test\n# <<< ZUN-HOSTS <<<\n");
  services({R"({"name": "pub", "type": "static", "enabled": true, "hosts": ["pub.example"], "domainType": "public"})",
            R"({"name": "listed", "type": "static", "enabled": true, "hosts": ["listed.test"], "domainType": "local"})",
            R"({"name": "bare", "type": "static", "enabled": true, "hosts": ["bare.test"], "domainType": "local"})",
            R"({"name": "far", "type": "static", "enabled": true, "hosts": ["far.example"]})",
            R"({"name": "near", "type": "static", "enabled": true, "hosts": ["near.test"]})",
            R"({"name": "none", "type": "static", "enabled": true})"});
  struct Case {
    std::string target, row, fix;
  };
  const Case cases[] = {
      {"pub.example", "[FAIL] dns       pub.example does not resolve: lookup pub.example: i/o timeout",
       "     check the DNS A/AAAA record for pub.example at your DNS provider\n"},
      {"listed.test", "[WARN] dns       listed.test has a hosts-file entry but did not resolve within 3s", ""},
      {"bare.test", "[FAIL] dns       bare.test does not resolve and has no hosts-file entry",
       "     zun host add bare.test --target=com-example/bare --replace --add-hosts\n"},
      {"far.example",
       "[WARN] dns       far.example -> 192.0.2.7 -- not an address on this machine (CDN/proxy/NAT, or DNS pointing "
       "elsewhere)",
       ""},
      {"near.test", "[PASS] dns       near.test -> 127.0.0.2 (this machine)", ""},
      {"com-example/none",
       "[WARN] dns       no host registered for this service (zun host add <host> --target=com-example/none)", ""},
  };
  for (const auto& c : cases) {
    auto r = sb->Zun({"diagnose", c.target});
    EXPECT_EQ(row(r.out, "dns"), c.row) << r.out;
    if (!c.fix.empty()) {
      EXPECT_NE(r.out.find(c.fix), std::string::npos) << r.out;
    }
  }
  // A name server that refuses at once: the lookup fails without waiting,
  // and the row says why instead of naming a time limit.
  resolvConf("nameserver 127.0.0.9\noptions timeout:10 attempts:1\n");
  auto refused = sb->Zun({"diagnose", "listed.test"});
  std::string dns = row(refused.out, "dns");
  EXPECT_TRUE(dns.starts_with("[WARN] dns       listed.test has a hosts-file entry but did not resolve: lookup "
                              "listed.test: "))
      << refused.out;
  EXPECT_EQ(dns.find("within"), std::string::npos) << dns;
}

TEST_F(DiagnoseTest, BrokenApacheConfigurationIsShownAsEvidence) {
  Apache apache(sb->root);
  runApache(apache);
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "site\n");
  hostAdd("app.test", "com-example/web", "public", &apache);
  etcHosts("127.0.0.1 app.test\n");
  auto ok = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(row(ok.out, "apache"), "[PASS] apache    running, vhost ok, config test ok") << ok.out;

  // A hand edit the running server has not loaded yet.
  sb->Write(apache.sitesEnabled + "/hand-edit.conf", "ServerNmae typo.test\n");
  auto r = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(row(r.out, "apache"), "[FAIL] apache    running, but config test FAILED (reloads will fail host-wide)");
  EXPECT_EQ(row(r.out, "http-host"), "[PASS] http-host via app.test :80 -> 200");
  std::string v = verdict(r.out);
  const std::string broken = apache.sitesEnabled + "/hand-edit.conf";
  EXPECT_NE(v.find("Root cause:\n  apache configuration is broken (config test failed at " + broken + ":1)\n"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("  apache -t:\n    AH00526: Syntax error on line 1 of " + apache.sitesEnabled + "/hand-edit.conf:"),
            std::string::npos)
      << v;
  // The edit is a command as printed, the reload the next one.
  EXPECT_TRUE(std::regex_search(v, std::regex("\n     (editor|sudoedit) " + broken +
                                              "   # ([a-z0-9_-]+'s: )?correct line 1 as the error above says "
                                              "\\(or remove what was added there\\)\n     zun host reload\n")))
      << v;
  EXPECT_NE(v.find("To look closer:\n     sudo " + sb->Path("apache-bin") + " -t\n"), std::string::npos) << v;
}

// A static site may answer "/" with another page (the template lets its
// .htaccess choose the index): without an index.html it is no failure
// while the site answers; once it does not, the missing page is named.
TEST_F(DiagnoseTest, AStaticSiteAnsweringWithoutIndexHtmlIsNoFault) {
  Apache apache(sb->root);
  runApache(apache);
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "home.html", "home\n");
  page("web", ".htaccess", "DirectoryIndex home.html\n");
  hostAdd("app.test", "com-example/web", "public", &apache);
  etcHosts("127.0.0.1 app.test\n");
  ASSERT_TRUE(Eventually(HttpGet, "app.test", "/", Body("home\n")));
  auto ok = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(row(ok.out, "http-host"), "[PASS] http-host via app.test :80 -> 200") << ok.out;
  EXPECT_EQ(row(ok.out, "files").find("[PASS] files     "), 0u) << ok.out;

  fs::remove(serviceDir("web") + "/public/.htaccess");
  ASSERT_TRUE(WaitUntil([] { return HttpGet("app.test").status != 200; }, 20000));
  auto refused = sb->Zun({"diagnose", "app.test"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(row(refused.out, "files"), "[FAIL] files     no index.html in " + serviceDir("web") + "/public")
      << refused.out;
}

// The systemd branch of the process check (no service type selects it)
// through its driver; a stand-in systemctl answers `show` from a file.
TEST_F(DiagnoseTest, SystemdStates) {
  for (const char* dir : {"/etc/systemd/system", "/usr/local/sbin"}) {
    fs::create_directories(dir);
    ASSERT_EQ(Sh(std::string("mount -t tmpfs -o mode=0755 tmpfs ") + dir).status, 0);
  }
  WriteScript("/usr/local/sbin/systemctl", "#!/bin/sh\n[ \"$1\" = show ] || exit 2\ncat \"" + sb->Path("show") +
                                               "\" || exit 1\n");
  configure();
  struct Case {
    std::string show;  // "" for no answer at all
    bool unit;
    std::string row, root, fixes;
    bool running;
  };
  auto props = [](const std::string& active, const std::string& sub, const std::string& result, int restarts,
                  int status) {
    return "ActiveState=" + active + "\nSubState=" + sub + "\nResult=" + result + "\nNRestarts=" +
           std::to_string(restarts) + "\nExecMainStatus=" + std::to_string(status) + "\n";
  };
  const std::string t = "com-example/api";
  const Case cases[] = {
      {props("active", "running", "success", 0, 0), false,
       "[FAIL] process   systemd unit zun_com-example_api.service is not installed",
       "the service's systemd unit was never installed", "     zun run\n", false},
      // Nothing to run mends it: only a look.
      {"", true, "[FAIL] process   cannot query systemd: exit status 1", "systemd state could not be queried",
       "1. Verify:\n     zun diagnose " + t + "\n\nTo look closer:\n     systemctl status zun_com-example_api.service\n",
       false},
      {props("active", "running", "success", 4, 0), true, "[PASS] process   systemd active (running, 4 restarts)", "",
       "", true},
      {props("active", "running", "success", 5, 0), true,
       "[WARN] process   systemd active (running, 5 restarts) -- has been restarted repeatedly", "", "", true},
      {props("activating", "auto-restart", "exit-code", 7, 1), true,
       "[FAIL] process   crash loop: systemd is auto-restarting it (7 restarts)",
       "app crashes on start (systemd restart loop)",
       "     zun service restart " + t + "   # once what its error log shows is mended\n2. Verify:\n     zun diagnose " +
           t + "\n\nTo look closer:\n     zun service logs " + t + " --no-follow\n",
       false},
      {props("failed", "failed", "exit-code", 3, 1), true,
       "[FAIL] process   systemd failed (result: exit-code, exit status 1, 3 restarts)",
       "app exits with status 1 on start",
       "     zun service restart " + t + "   # after fixing what the logs show\n2. Verify:\n     zun diagnose " + t +
           "\n\nTo look closer:\n     zun service logs " + t + " --no-follow\n",
       false},
      {props("failed", "failed", "oom-kill", 0, 9), true,
       "[FAIL] process   systemd failed (result: oom-kill, exit status 9, 0 restarts)",
       "process was killed by the OOM killer -- the machine ran out of memory",
       "     check memory (free -m); add swap or reduce the app's memory usage\n2. Verify:\n     zun diagnose " + t +
           "\n\nTo look closer:\n     zun service logs " + t + " --no-follow\n",
       false},
      {props("failed", "failed", "signal", 0, 0), true,
       "[FAIL] process   systemd failed (result: signal, exit status 0, 0 restarts)",
       "app was killed by a signal (crash/core dump)",
       "     zun service restart " + t + "   # once what its error log shows is mended\n2. Verify:", false},
      {props("inactive", "dead", "success", 0, 0), true, "[FAIL] process   systemd inactive/dead -- not running",
       "process is not started", "     zun run\n", false},
  };
  for (const auto& c : cases) {
    std::string unit = "/etc/systemd/system/zun_com-example_api.service";
    if (c.unit) {
      sb->Write(unit, "[Service]\n");
    } else {
      fs::remove(unit);
    }
    if (c.show.empty()) {
      fs::remove(sb->Path("show"));
    } else {
      sb->Write(sb->Path("show"), c.show);
    }
    auto r = sb->Run(Program("zun-diag-driver"), {"systemd", "com-example", "api"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.row + "\n")) << r.out;
    if (!c.root.empty()) {
      EXPECT_NE(r.out.find("Root cause:\n  " + c.root + "\n"), std::string::npos) << r.out;
      std::string fixes = c.fixes.starts_with("1. ") ? c.fixes : "1. Fix the root cause -- " + c.root + ":\n" + c.fixes;
      EXPECT_NE(r.out.find(fixes), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("Status: OK (0 fail, "), std::string::npos) << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(std::string("procKnown=true procRunning=") + (c.running ? "true" : "false") + "\n"))
        << r.out;
  }
  sb->Write(sb->Path("show"), props("active", "running", "success", 6, 0));
  auto flapping = sb->Run(Program("zun-diag-driver"), {"systemd", "com-example", "api"});
  EXPECT_NE(flapping.out.find("\nAlso worth checking:\n  zun service logs " + t +
                              " --no-follow   # process has restarted 6 times\n"),
            std::string::npos)
      << flapping.out;
}

}  // namespace
}  // namespace zun::e2e
