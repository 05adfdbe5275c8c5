// zun health through the binary against real servers, each test in its own
// network, mount and process namespaces (netns-run.sh): nginx under a
// temporary prefix, php-fpm8.2 serving a service's own pool in Debian's
// layout (empty folders mounted over its pool and socket folders), node
// services under the real pm2 as the test account with a short pm2 home,
// and certificates made by openssl with exact ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "jsonio/jsonio.h"
#include "rig_support.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kRule(44, '-');

// Figures that change from run to run (host and service CPU, memory, disk,
// uptime) as "N": the lines stay, their values go.
std::string normalised(const std::string& out) {
  static const std::regex figures(
      "(^|\n)(Host CPU    : |Host Memory : |Disk Usage  : |    CPU    : |    Memory : |    Uptime : )[^\n]*");
  std::string s = std::regex_replace(out, figures, "$1$2N");
  static const std::regex workers(R"(\(dedicated pool, \d+ workers\))");
  return std::regex_replace(s, workers, "(dedicated pool, N workers)");
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces() || !CanRunAsTestUser()) GTEST_SKIP() << "needs root, the test account and netns-run.sh";
    IsolateSystemFolders();
    sb = std::make_unique<Sandbox>();
    sb->InitWorkspace();
    sb->env["ZUN_HOSTS_FILE"] = sb->Path("hosts");
    sb->Write(sb->Path("hosts"), "");
    sb->Mkdir(sb->Path("pm2"));
    sb->env["PM2_HOME"] = sb->Path("pm2");
    nginx = std::make_unique<Nginx>(sb->root);
    sb->Write(sb->configFile,
              nginx->ConfigLines("nginx") + "nginx_bin=" + nginx->WriteWrapper(sb->Path("nginx-bin")) + "\n");
    sb->Mkdir(domainDir());
    // This test's /etc/hosts: each host added leads here, as a client of
    // this machine resolves it.
    sb->Write(etcHosts(), "127.0.0.1 localhost\n");
    ASSERT_EQ(Sh("mount --bind " + etcHosts() + " /etc/hosts").status, 0);
  }
  void TearDown() override {
    if (pm2Started) asUser("pm2", {"kill"});
  }

  std::string domainDir() const { return sb->zunHome + "/domains/com-example"; }
  std::string serviceDir(const std::string& name) const { return domainDir() + "/" + name; }
  void services(const std::vector<std::string>& entries, const std::string& domain = "com-example") {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    sb->Write(sb->zunHome + "/domains/" + domain + "/services.config.json",
              "{\"domain\": \"" + domain + "\", \"services\": [" + list + "]}\n");
  }
  void page(const std::string& service, const std::string& name, const std::string& text) {
    sb->Write(serviceDir(service) + "/public/" + name, text);
  }
  // zun host add; returns once nginx's workers of before the reload are
  // gone, so that health probes the new configuration.
  std::string etcHosts() const { return sb->Path("etc-hosts"); }
  void hostAdd(const std::string& host, const std::string& target) {
    std::ofstream(etcHosts(), std::ios::app) << "127.0.0.1 " << host << "\n";
    auto before = nginx->Workers();
    auto r = sb->Zun({"host", "add", host, "--target=" + target, "--domain-type=public"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (!before.empty()) {
      ASSERT_TRUE(nginx->Replaced(before));
    }
    if (nginx->Running()) {
      ASSERT_TRUE(WaitUntil([&] { return SiteLoaded(*nginx, host); }, 10000)) << host << " is not served";
    }
  }
  // nginx serving com-example/web's static page as app.test, and health
  // passing.
  void healthyStaticSite() {
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "static site\n");
  hostAdd("app.test", "com-example/web");
  auto healthy = health();
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  }
  RunResult asUser(const std::string& program, const std::vector<std::string>& args) {
    return sb->RunAs(kTestUser, program, args);
  }
  // health as the test account, who owns the pm2 daemon and (as an
  // operator would) the workspace.
  RunResult health(bool json = false) {
    Sh("chown -R " + std::string(kTestUser) + " " + sb->zunHome);
    return asUser(Program("zun"), json ? std::vector<std::string>{"health", "--json"}
                                       : std::vector<std::string>{"health"});
  }
  // Starts every enabled node service of the domain under pm2 from its
  // ecosystem file and waits until pm2 lists them online and each port
  // takes connections.
  void startPM2(const std::vector<std::pair<std::string, int>>& apps) {
    Sh("chown -R " + std::string(kTestUser) + " " + domainDir() + " " + sb->Path("pm2"));
    auto r = asUser(Program("zun-procman-driver"),
                    {"ecosystem", "com-example", "--", "pm2", "start", domainDir() + "/zun.config.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    pm2Started = true;
    for (const auto& [name, port] : apps) {
      ASSERT_TRUE(WaitUntil([&] { return Sh("lsof -nP -iTCP:" + std::to_string(port) + " -sTCP:LISTEN").status == 0; },
                            120000))
          << name;
    }
    // The uptime line shows whole seconds and is left out below one.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto listed = asUser("pm2", {"jlist"});
          std::string list = listed.out;  // the last line, after pm2's notices
          while (!list.empty() && list.back() == '\n') list.pop_back();
          auto doc = jsonio::Parse(list.substr(list.rfind('\n') == std::string::npos ? 0 : list.rfind('\n') + 1));
          if (!doc || !doc->is_array() || doc->size() != apps.size()) return false;
          auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
          for (const auto& app : *doc) {
            if (!app.contains("pm2_env") || now - app["pm2_env"].value("pm_uptime", int64_t{0}) < 1500) return false;
          }
          return true;
        },
        30000));
  }
  static std::string block(const std::string& out, const std::string& target) {
    size_t at = out.find(" " + target + "\n");
    if (at == std::string::npos) return "";
    at = out.rfind('\n', at) + 1;
    size_t end = out.find("\n\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  static jsonio::Value parse(const std::string& text) {
    auto doc = jsonio::Parse(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return doc ? *doc : jsonio::Value();
  }
  // The service's entry in the document; null when it has none.
  static jsonio::Value serviceJSON(const jsonio::Value& doc, const std::string& target) {
    if (!doc.is_object() || !doc.contains("services")) return {};
    for (const auto& s : doc["services"]) {
      if (s["target"] == target) return s;
    }
    return {};
  }

  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<Nginx> nginx;
  bool pm2Started = false;
};

const char* kListen = "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT, '127.0.0.1');\n";

// One service of every kind on the real servers: the golden text and
// document; then each component taken away in turn.
TEST_F(HealthTest, EveryKindOfServiceThenItsComponentsTakenAway) {
  // The pool as zun writes it for the test account, whose workers nginx's
  // must reach through the socket: nginx's workers run as that account too.
  DebianPool pool(*sb);
  auto rendered = asUser(Program("zun-phpfpm-driver"), {"render", "8.2", "com-example", "shop"});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  pool.WritePoolFile(rendered.out);
  pool.Start();
  ASSERT_EQ(Sh("sed -i '1i user " + std::string(kTestUser) + ";' " + nginx->prefix + "/conf/nginx.conf").status, 0);
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})",
            R"({"name": "shop", "type": "php", "enabled": true, "phpVersion": "8.2"})",
            R"({"name": "api", "type": "node", "enabled": true, "port": 3431, "entryPoint": "app.js"})",
            R"({"name": "worker", "type": "node", "enabled": true, "port": 3432, "entryPoint": "app.js"})",
            R"({"name": "old", "type": "static", "enabled": false, "hosts": ["old.test"]})"});
  page("web", "index.html", "static site\n");
  page("shop", "index.php", "<?php echo 'php';\n");
  sb->Write(serviceDir("api") + "/app.js", kListen);
  sb->Write(serviceDir("worker") + "/app.js", kListen);
  hostAdd("app.test", "com-example/web");
  hostAdd("shop.test", "com-example/shop");
  hostAdd("api.test", "com-example/api");
  startPM2({{"api", 3431}, {"worker", 3432}});
  // A dead proxy in the environment changes nothing: the probes never use one.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    sb->env[name] = "http://127.0.0.1:9";
  }

  auto r = health();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(normalised(r.out), "ZUN Health (5 enabled services)\n" + kRule +
                                   "\n"
                                   "Host CPU    : N\n"
                                   "Host Memory : N\n"
                                   "Disk Usage  : N\n" +
                                   kRule +
                                   "\n"
                                   "\n"
                                   "[ok] com-example/web\n"
                                   "    Status : Online (served by web server)\n"
                                   "    Runtime: static\n"
                                   "    [ok] http://app.test -> 200\n"
                                   "\n"
                                   "[ok] com-example/shop\n"
                                   "    Status : Online\n"
                                   "    Runtime: php-fpm 8.2 (dedicated pool, N workers)\n"
                                   "    CPU    : N\n"
                                   "    Memory : N\n"
                                   "    [ok] http://shop.test -> 200\n"
                                   "\n"
                                   "[ok] com-example/api\n"
                                   "    Status : Online\n"
                                   "    Runtime: pm2 (node)\n"
                                   "    CPU    : N\n"
                                   "    Memory : N\n"
                                   "    Uptime : N\n"
                                   "    [ok] http://api.test -> 200\n"
                                   "\n"
                                   "[warn] com-example/worker\n"
                                   "    Status : Online\n"
                                   "    Runtime: pm2 (node)\n"
                                   "    CPU    : N\n"
                                   "    Memory : N\n"
                                   "    Uptime : N\n"
                                   "    [i] no host registered -- HTTP not probed\n"
                                   "\n"
                                   "[ok] default/web\n"
                                   "    Status : Online (served by web server)\n"
                                   "    Runtime: static\n"
                                   "    [ok] http://no-such-site.invalid -> 404 (the default host's page)\n"
                                   "\n" +
                                   kRule +
                                   "\n"
                                   "Healthy : 4\n"
                                   "Warning : 1\n"
                                   "Failed  : 0\n");
  // The figures themselves: the pool's workers measured by the process
  // table, pm2's from its list.
  EXPECT_TRUE(std::regex_search(block(r.out, "com-example/shop"),
                                std::regex(R"(\n    CPU    : \d+\.\d%\n    Memory : \d+\.\dM \(\d+\.\d%\)\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(block(r.out, "com-example/api"),
                                std::regex(R"(\n    Memory : \d+\.\dM \(\d+\.\d%\)\n    Uptime : \d+m\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nHost CPU    : \d+% \(\d+ cores\)\nHost Memory : \d+\.\d[MG] / )"
                                                  R"(\d+\.\d[MG] \(\d+%\)\nDisk Usage  : \d+\.\d[MG] / \d+\.\d[MG] )"
                                                  R"(\(\d+%\)\n)")))
      << r.out;

  auto j = health(true);
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");
  auto doc = parse(j.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "host", "services", "summary", "failed"}));
  EXPECT_EQ(doc["schema"], 1);
  std::vector<std::string> hostKeys;
  for (auto it = doc["host"].begin(); it != doc["host"].end(); ++it) hostKeys.push_back(it.key());
  EXPECT_EQ(hostKeys, (std::vector<std::string>{"cpu", "memory", "disk"}));
  EXPECT_EQ(doc["services"].size(), 5u);
  struct Want {
    std::string target;
    std::vector<std::string> keys;
    std::string http;
  };
  const std::vector<std::string> base = {"target", "domain", "service", "level", "status", "runtime"};
  auto with = [&](std::vector<std::string> more) {
    auto k = base;
    k.insert(k.end(), more.begin(), more.end());
    return k;
  };
  const Want wants[] = {
      {"com-example/web", with({"http"}), R"({"url":"http://app.test","code":"200","ok":true})"},
      {"com-example/shop", with({"cpu_percent", "memory_bytes", "memory_percent", "http"}),
       R"({"url":"http://shop.test","code":"200","ok":true})"},
      {"com-example/api", with({"cpu_percent", "memory_bytes", "memory_percent", "uptime", "http"}),
       R"({"url":"http://api.test","code":"200","ok":true})"},
      {"com-example/worker", with({"cpu_percent", "memory_bytes", "memory_percent", "uptime", "http"}),
       R"({"note":"no host registered -- HTTP not probed","ok":false})"},
      // The default host's own page answers a name no site serves.
      {"default/web", with({"http"}),
       R"({"url":"http://no-such-site.invalid","code":"404","note":"the default host's page","ok":true})"},
  };
  for (const auto& w : wants) {
    auto s = serviceJSON(doc, w.target);
    ASSERT_TRUE(s.is_object()) << w.target;
    std::vector<std::string> got;
    for (auto it = s.begin(); it != s.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, w.keys) << w.target;
    EXPECT_EQ(s["http"].dump(), w.http) << w.target;
  }
  EXPECT_EQ(doc["summary"].dump(), R"({"enabled":5,"healthy":4,"warning":1,"failed":0})");
  EXPECT_EQ(doc["failed"], false);

  // A pm2 that floods notices (200 MB) before its list: the list still
  // counts and the flood is not held in memory.
  auto listed = asUser("pm2", {"jlist"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  sb->Mkdir(sb->Path("flood"));
  sb->Write(sb->Path("flood/list.json"), listed.out);
  sb->Write(sb->Path("flood/pm2"), "#!/bin/sh\nyes \"$(printf '%0999d' 0)\" | head -c 200000000\ncat '" +
                                       sb->Path("flood/list.json") + "'\n");
  Sh("chmod -R a+rX " + sb->Path("flood") + " && chmod 755 " + sb->Path("flood/pm2") + " && chmod 777 " + sb->Path("flood"));
  sb->env["PATH"] = sb->Path("flood") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  Sh("chown -R " + std::string(kTestUser) + " " + sb->zunHome);
  auto flooded = asUser("/usr/bin/time", {"-f", "%M", "-o", sb->Path("flood/rss"), Program("zun"), "health"});
  sb->env.erase("PATH");
  EXPECT_EQ(flooded.status, 0) << flooded.err;
  EXPECT_EQ(normalised(flooded.out), normalised(r.out));
  EXPECT_LT(std::stol(Sh("tail -1 " + sb->Path("flood/rss")).out), 190000) << "peak RSS in KiB";

  // pm2 off the search path: each pm2 service fails without a probe.
  sb->env["PATH"] = "/usr/sbin:/sbin";
  auto noPM2 = health();
  sb->env.erase("PATH");
  EXPECT_EQ(noPM2.status, 1);
  EXPECT_EQ(noPM2.err, "");
  EXPECT_EQ(block(noPM2.out, "com-example/worker"),
            "[FAIL] com-example/worker\n    Status : FAILED -- pm2 not installed\n    Runtime: pm2 (node)\n"
            "    [i] no host registered -- HTTP not probed\n");
  EXPECT_TRUE(noPM2.out.ends_with("Healthy : 3\nWarning : 0\nFailed  : 2\n"
                                  "    zun diagnose com-example/api   # root cause + fix\n"
                                  "    zun diagnose com-example/worker   # root cause + fix\n"
                                  "To bring everything enabled back up: zun run\n"))
      << noPM2.out;

  // php-fpm stopped.
  pool.Stop();
  auto noPool = health();
  EXPECT_EQ(noPool.status, 1);
  EXPECT_EQ(block(noPool.out, "com-example/shop"),
            "[FAIL] com-example/shop\n    Status : FAILED -- php-fpm 8.2 master is not running\n"
            "    Runtime: php-fpm 8.2 (dedicated pool)\n    [FAIL] http://shop.test -> 502\n");

  // nginx stopped: every hosted service fails on its request, and so does
  // one without a host, as diagnose fails it: its web server is down.
  nginx->Stop();
  auto down = health();
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "");
  EXPECT_EQ(block(down.out, "com-example/web"),
            "[FAIL] com-example/web\n    Status : FAILED -- clients meet connection refused on 127.0.0.1:80\n"
            "    Runtime: static\n    [FAIL] http://app.test -> connection refused\n");
  EXPECT_NE(block(down.out, "com-example/api").find("\n    [FAIL] http://api.test -> connection refused\n"),
            std::string::npos)
      << down.out;
  // The default host is nginx's too.
  EXPECT_EQ(block(down.out, "default/web"),
            "[FAIL] default/web\n    Status : FAILED -- clients meet connection refused\n    Runtime: static\n"
            "    [FAIL] http://no-such-site.invalid -> connection refused\n");
  EXPECT_TRUE(down.out.ends_with("Healthy : 0\nWarning : 0\nFailed  : 5\n"
                                 "    zun diagnose com-example/web   # root cause + fix\n"
                                 "    zun diagnose com-example/shop   # root cause + fix\n"
                                 "    zun diagnose com-example/api   # root cause + fix\n"
                                 "    zun diagnose com-example/worker   # root cause + fix\n"
                                 "    zun diagnose default/web   # root cause + fix\n"
                                 "To bring everything enabled back up: zun run\n"))
      << down.out;
  auto downJSON = health(true);
  EXPECT_EQ(downJSON.status, 1);
  EXPECT_EQ(downJSON.err, "") << "a failed sweep prints no ERROR line";
  auto downDoc = parse(downJSON.out);
  EXPECT_EQ((serviceJSON(downDoc, "com-example/web"))["http"].dump(),
            R"({"url":"http://app.test","code":"---","note":"connection refused","ok":false})");
  EXPECT_EQ((serviceJSON(downDoc, "com-example/shop"))["status"], "FAILED -- php-fpm 8.2 master is not running");
  EXPECT_EQ((serviceJSON(downDoc, "com-example/worker"))["cause"], "nginx (the web server) is not running");
  EXPECT_EQ(downDoc["summary"]["failed_targets"].dump(),
            R"(["com-example/web","com-example/shop","com-example/api","com-example/worker","default/web"])");
  EXPECT_EQ(downDoc["failed"], true);
}

// What the web server answers for a process that is up: a 502, a 404 and
// nothing at all.
TEST_F(HealthTest, AnswersThroughTheWebServer) {
  nginx->Start();
  services({R"({"name": "bad", "type": "node", "enabled": true, "port": 3441, "entryPoint": "app.js"})",
            R"({"name": "api", "type": "node", "enabled": true, "port": 3442, "entryPoint": "app.js"})",
            R"({"name": "hung", "type": "node", "enabled": true, "port": 3443, "entryPoint": "app.js"})"});
  // bad closes every connection unanswered (nginx: 502); hung never answers.
  sb->Write(serviceDir("bad") + "/app.js",
            "require('net').createServer((c) => c.destroy()).listen(process.env.PORT, '127.0.0.1');\n");
  sb->Write(serviceDir("api") + "/app.js",
            "require('http').createServer((q, s) => { s.statusCode = 404; s.end('no'); })"
            ".listen(process.env.PORT, '127.0.0.1');\n");
  sb->Write(serviceDir("hung") + "/app.js",
            "require('http').createServer(() => {}).listen(process.env.PORT, '127.0.0.1');\n");
  for (const char* s : {"bad", "api", "hung"}) hostAdd(std::string(s) + ".test", std::string("com-example/") + s);
  startPM2({{"bad", 3441}, {"api", 3442}, {"hung", 3443}});

  auto r = health();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  struct Case {
    std::string target, first, http;
  };
  const Case cases[] = {
      {"com-example/bad", "[FAIL] com-example/bad\n    Status : Online, but clients meet 502 from 127.0.0.1:80\n",
       "    [FAIL] http://bad.test -> 502\n"},
      {"com-example/api", "[warn] com-example/api\n    Status : Online\n",
       "    [warn] http://api.test -> 404 (may be normal for APIs)\n"},
      {"com-example/hung",
       "[FAIL] com-example/hung\n    Status : Online, but clients meet no answer within 5s from 127.0.0.1:80\n",
       "    [FAIL] http://hung.test -> no response (timeout)\n"},
  };
  for (const auto& c : cases) {
    std::string b = block(r.out, c.target);
    EXPECT_TRUE(b.starts_with(c.first)) << b;
    EXPECT_TRUE(b.ends_with(c.http)) << b;
  }
  EXPECT_TRUE(r.out.ends_with("Healthy : 1\nWarning : 1\nFailed  : 2\n"
                              "    zun diagnose com-example/bad   # root cause + fix\n"
                              "    zun diagnose com-example/hung   # root cause + fix\n"
                              "To bring everything enabled back up: zun run\n"))
      << r.out;
  // A failing site whose server log only root may read: health names its
  // cause without a consent question its sweep does not ask already (the
  // server's test here needs none), even with an operator there to answer.
  std::string badLog = nginx->logDir + "/bad.test.error.log";
  ASSERT_EQ(Sh("touch " + badLog + " && chown root:root " + badLog + " && chmod 600 " + badLog).status, 0);
  Sh("chown -R " + std::string(kTestUser) + " " + sb->zunHome);
  auto rootsLog = sb->RunAs(kTestUser, Program("zun"), {"health"}, std::string(4, '\n'));
  EXPECT_EQ(rootsLog.status, 1) << rootsLog.out << rootsLog.err;
  EXPECT_EQ(rootsLog.err, "") << "health asked a question it does not ask";
  EXPECT_TRUE(block(rootsLog.out, "com-example/bad").starts_with(cases[0].first)) << rootsLog.out;

  auto doc = parse(health(true).out);
  EXPECT_EQ((serviceJSON(doc, "com-example/api"))["http"].dump(),
            R"({"url":"http://api.test","code":"404","note":"may be normal for APIs","ok":true})");
  EXPECT_EQ((serviceJSON(doc, "com-example/hung"))["http"].dump(),
            R"j({"url":"http://hung.test","code":"---","note":"no response (timeout)","ok":false})j");

  // A process pm2 lists as stopped fails before any request.
  auto stopped = asUser(Program("zun-procman-driver"), {"pm2", "stop", "zun_com-example_api"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(block(health().out, "com-example/api"),
            "[FAIL] com-example/api\n    Status : FAILED -- pm2 status: stopped\n    Runtime: pm2 (node)\n"
            "    [FAIL] http://api.test -> 502\n");
}

// A host whose site the web server no longer has: its default host's page
// answers, which is no answer of the site's.
TEST_F(HealthTest, AHostWithoutItsSiteFailsOnTheDefaultHostsPage) {
  ASSERT_NO_FATAL_FAILURE(healthyStaticSite());
  for (const auto& folder : {nginx->sitesEnabled, nginx->sitesAvailable}) fs::remove(folder + "/zun__app.test.conf");
  ASSERT_EQ(Sh(nginx->ReloadCommand()).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return HttpGet("app.test").status == 404 && nginx->Settled(); }, 10000));

  auto r = health();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(block(r.out, "com-example/web"),
            "[FAIL] com-example/web\n    Status : FAILED -- clients meet the default host's page (404) from "
            "127.0.0.1:80\n    Runtime: static\n"
            "    [FAIL] http://app.test -> 404 (the default host answered: no site for this name)\n");
  EXPECT_EQ((serviceJSON(parse(health(true).out), "com-example/web"))["http"].dump(),
            R"({"url":"http://app.test","code":"404","note":"the default host answered: no site for this name",)"
            R"("ok":false})");
}

// A host file edited by hand to serve another site's folder: the site
// answers 200, with the other site's page. Health fails it, says why and
// names the rewrite that mends it, which then passes.
TEST_F(HealthTest, AHostFileEditedByHandFailsThoughItAnswers) {
  ASSERT_NO_FATAL_FAILURE(healthyStaticSite());
  page("other", "index.html", "other site\n");
  std::string file = nginx->sitesAvailable + "/zun__app.test.conf";
  std::string text = sb->Read(file);
  const std::string from = "/com-example/web/public;", to = "/com-example/other/public;";
  ASSERT_NE(text.find(from), std::string::npos) << text;
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  sb->Write(file, text);
  ASSERT_EQ(Sh(nginx->ReloadCommand()).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return HttpGet("app.test").body == "other site\n" && nginx->Settled(); }, 10000));

  const std::string line = "host file of app.test differs from what zun writes for it (edited by hand?) -- run: zun "
                           "host add app.test --target=com-example/web --replace";
  auto r = health();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The client gets the other site's page: that is what it meets.
  const std::string notOurs = "the page is not " + domainDir() + "/web/public/index.html (the page "
                              "served begins \"other site\")";
  EXPECT_EQ(block(r.out, "com-example/web"),
            "[FAIL] com-example/web\n    Status : FAILED -- clients meet 200, but " + notOurs +
                " from 127.0.0.1:80\n    Runtime: static\n    [FAIL] " + line + "\n    [FAIL] http://app.test -> 200 (" +
                notOurs + ")\n");
  auto service = serviceJSON(parse(health(true).out), "com-example/web");
  EXPECT_EQ(service["level"], "fail");
  EXPECT_EQ(service["host_file"].dump(), R"({"ok":false,"message":")" + line + R"("})");

  auto fixed = sb->Zun({"host", "add", "app.test", "--target=com-example/web", "--replace", "--domain-type=public"});
  ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  ASSERT_TRUE(WaitUntil([&] { return HttpGet("app.test").body == "static site\n" && nginx->Settled(); }, 10000));
  auto healthy = health();
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  EXPECT_FALSE(serviceJSON(parse(health(true).out), "com-example/web").contains("host_file"));
}

// Another run holds the workspace lock while a host file is caught as it
// is rewritten: health and diagnose say a change is under way, judge
// nothing a fault and advise no repair; once the lock is free, they do.
TEST_F(HealthTest, AChangeUnderWayIsNoFault) {
  ASSERT_NO_FATAL_FAILURE(healthyStaticSite());
  page("other", "index.html", "other site\n");
  std::string file = nginx->sitesAvailable + "/zun__app.test.conf";
  std::string text = sb->Read(file);
  const std::string from = "/com-example/web/public;", to = "/com-example/other/public;";
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  sb->Write(file, text);
  ASSERT_EQ(Sh(nginx->ReloadCommand()).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return HttpGet("app.test").body == "other site\n" && nginx->Settled(); }, 10000));

  // A change of another run: the lock held as zun holds it.
  std::string lock = sb->zunHome + "/.zun.lock";
  sb->Write(lock, "");
  Sh("chown " + std::string(kTestUser) + " " + lock);
  auto holder = std::make_unique<Background>(std::vector<std::string>{"flock", "-x", lock, "sleep", "600"});
  ASSERT_TRUE(WaitUntil([&] { return Sh("flock -n -x " + lock + " true").status != 0; }, 10000));

  auto busy = health();
  EXPECT_EQ(busy.status, 0) << busy.out << busy.err;
  EXPECT_NE(busy.out.find("A change is under way: flock -x " + lock + " sleep 600 (pid "), std::string::npos)
      << busy.out;
  EXPECT_NE(busy.out.find("Run zun health again once it has finished.\n"), std::string::npos) << busy.out;
  EXPECT_EQ(busy.out.find("-- run: zun host add"), std::string::npos) << busy.out;
  EXPECT_EQ(busy.out.find("zun diagnose "), std::string::npos) << busy.out;
  auto busyDoc = parse(health(true).out);
  EXPECT_EQ(serviceJSON(busyDoc, "com-example/web")["level"], "warn");
  EXPECT_EQ(busyDoc["failed"], false);
  EXPECT_TRUE(busyDoc["change_under_way"].get<std::string>().starts_with("flock -x ")) << busyDoc.dump();

  auto diagnosed = asUser(Program("zun"), {"diagnose", "app.test"});
  EXPECT_EQ(diagnosed.status, 0) << diagnosed.out << diagnosed.err;
  EXPECT_NE(diagnosed.out.find("\n[WARN] workspace a change is under way: flock -x "), std::string::npos)
      << diagnosed.out;
  EXPECT_NE(diagnosed.out.find("\nStatus: CHANGE UNDER WAY ("), std::string::npos) << diagnosed.out;
  EXPECT_EQ(diagnosed.out.find("Suggested fix"), std::string::npos) << diagnosed.out;

  holder.reset();
  auto free = health();
  EXPECT_EQ(free.status, 1) << free.out;
  EXPECT_NE(free.out.find("-- run: zun host add app.test --target=com-example/web --replace"), std::string::npos)
      << free.out;
}

// The file system that holds the workspace, as full as diagnose warns (90%)
// and fails (98%) at: every service says so and takes that level.
TEST_F(HealthTest, ADiskAsFullAsDiagnoseWarnsOrFailsAt) {
  ASSERT_EQ(Sh("mount -t tmpfs -o size=8m tmpfs " + sb->zunHome).status, 0);
  sb->InitWorkspace();
  sb->Mkdir(domainDir());
  ASSERT_NO_FATAL_FAILURE(healthyStaticSite());
  // Fills the file system to the percent (as diagnose rounds it); 100:
  // until nothing more fits.
  auto fill = [&](int percent) {
    std::string file = sb->zunHome + "/backups/fill-" + std::to_string(percent);
    if (percent == 100) {
      Sh("dd if=/dev/zero of=" + file + " bs=64k 2>/dev/null");
      return;
    }
    auto st = Sh("stat -f -c '%b %a %S' " + sb->zunHome).out;
    std::istringstream in(st);
    uint64_t blocks = 0, avail = 0, size = 0;
    in >> blocks >> avail >> size;
    uint64_t want = blocks * static_cast<uint64_t>(percent) / 100 + 1;
    uint64_t used = blocks - avail;
    ASSERT_GT(want, used);
    ASSERT_EQ(Sh("fallocate -l " + std::to_string((want - used) * size) + " " + file).status, 0);
  };
  struct Case {
    int percent;
    std::string level, mark;
    int status;
  };
  const Case cases[] = {{93, "warn", "[warn]", 0}, {100, "FAIL", "[FAIL]", 1}};
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(fill(c.percent));
    auto r = health();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string line = "disk: filesystem holding ZUN_HOME is " + std::to_string(c.percent) + "% full";
    EXPECT_NE(r.out.find("(" + std::to_string(c.percent) + "%)\n"), std::string::npos) << r.out;
    EXPECT_EQ(block(r.out, "com-example/web"), "[" + c.level + "] com-example/web\n"
                                                "    Status : Online (served by web server)\n    Runtime: static\n"
                                                "    " + c.mark + " " + line + "\n"
                                                "    " + (c.level == "warn" ? "[warn]" : "[ok]") +
                                                " http://app.test -> 200\n");
    EXPECT_EQ((serviceJSON(parse(health(true).out), "com-example/web"))["disk"].dump(),
              R"({"ok":false,"message":")" + line + R"("})");
  }
}

TEST_F(HealthTest, CertificateEnds) {
  nginx->Start();
  auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  struct Site {
    std::string name;
    std::chrono::system_clock::time_point end;
    std::string level, cert;
    std::string certFor = "";  // the name the certificate is made for, when not the host's
    std::string refused = "";  // what a client says of it
  };
  const Site sites[] = {
      {"soon", now + hours(13 * 24 + 23), "warn", "    [warn] cert soon.test: expires in 13 day(s)\n"},
      {"fine", now + hours(14 * 24 + 1), "ok", "    [ok] cert fine.test: valid for 14 more day(s)\n"},
      {"ended", now - hours(3), "FAIL", "    [FAIL] cert ended.test: EXPIRED 0 day(s) ago\n", "",
       "certificate has expired"},
      {"gone", now - hours(30), "FAIL", "    [FAIL] cert gone.test: EXPIRED 1 day(s) ago\n", "", "certificate has expired"},
      {"unsynced", now + hours(90 * 24), "warn",
       "    [warn] cert unsynced.test: last sync failed (cannot read /etc/letsencrypt/live/unsynced.test/"
       "fullchain.pem) -- run: zun ssl sync unsynced.test\n"},
      // Every visitor's client refuses it, as it refuses an ended one.
      {"misnamed", now + hours(90 * 24), "FAIL",
       "    [FAIL] cert misnamed.test: does not cover the host (it covers: other.test)\n", "other.test",
       "the certificate is for other.test, not misnamed.test"},
  };
  std::vector<std::string> entries;
  for (const auto& s : sites) {
    entries.push_back(R"({"name": ")" + s.name + R"(", "type": "static", "enabled": true})");
  }
  services(entries);
  for (const auto& s : sites) {
    std::string host = s.name + ".test";
    std::string dir = sb->zunHome + "/ssl/hosts/" + host;
    fs::create_directories(dir);
    certificate(*sb, s.certFor.empty() ? host : s.certFor, s.end, dir);
    sb->Write(dir + "/ssl.json", "{\"enabled\": true, \"provider\": \"custom\", \"certFile\": \"" + dir +
                                     "/fullchain.pem\", \"keyFile\": \"" + dir + "/privkey.pem\", \"autoRenew\": \"\"}");
    page(s.name, "index.html", s.name + "\n");
    hostAdd(host, "com-example/" + s.name);
  }
  sb->Write(sb->zunHome + "/ssl/hosts/unsynced.test/sync.json",
            R"({"at": "2026-01-01T00:00:00Z", "ok": false, "changed": false, "error": "cannot read )"
            R"(/etc/letsencrypt/live/unsynced.test/fullchain.pem"})");
  Sh("chmod -R a+rX " + sb->zunHome + "/ssl");

  auto r = health();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const auto& s : sites) {
    std::string target = "com-example/" + s.name;
    // The web server still serves an ended certificate: the request is
    // answered, and a client refuses the certificate (the pair on record,
    // from no authority it trusts, taken as such otherwise).
    std::string https = s.level == "warn" ? "    [warn] https://" : s.level == "ok" ? "    [ok] https://"
                                                                                    : "    [FAIL] https://";
    std::string why = s.refused.empty() ? "" : " (" + s.refused + ")";
    // The site is not online for a client that refuses its certificate.
    std::string status = s.refused.empty() ? "Online (served by web server)"
                                           : "FAILED -- clients meet " + s.refused + " from 127.0.0.1:443";
    EXPECT_EQ(block(r.out, target), "[" + s.level + "] " + target + "\n    Status : " + status +
                                        "\n    Runtime: static\n" + s.cert + https + s.name + ".test -> 200" + why +
                                        "\n");
  }
  EXPECT_TRUE(r.out.ends_with("Healthy : 2\nWarning : 2\nFailed  : 3\n"
                              "    zun diagnose com-example/ended   # root cause + fix\n"
                              "    zun diagnose com-example/gone   # root cause + fix\n"
                              "    zun diagnose com-example/misnamed   # root cause + fix\n"
                              "To bring everything enabled back up: zun run\n"))
      << r.out;
  auto doc = parse(health(true).out);
  EXPECT_EQ((serviceJSON(doc, "com-example/gone"))["certificate"].dump(),
            R"j({"ok":false,"message":"cert gone.test: EXPIRED 1 day(s) ago"})j");
  EXPECT_EQ((serviceJSON(doc, "com-example/fine"))["certificate"].dump(),
            R"j({"ok":true,"message":"cert fine.test: valid for 14 more day(s)"})j");
  EXPECT_EQ((serviceJSON(doc, "com-example/misnamed"))["certificate"].dump(),
            R"j({"ok":false,"message":"cert misnamed.test: does not cover the host (it covers: other.test)"})j");
  EXPECT_EQ(doc["summary"]["failed_targets"].dump(),
            R"(["com-example/ended","com-example/gone","com-example/misnamed"])");
}

// Certificate records that decide nothing, or name a file that cannot be
// read. One read of the record decides both the request's scheme and the
// certificate line: an enabled record means https (nginx here has no 443,
// so it fails), anything else plain http and no certificate line.
TEST_F(HealthTest, CertificateRecordsThatDecideNothingOrCannotBeRead) {
  nginx->Start();
  const std::string hosts = sb->zunHome + "/ssl/hosts/";
  auto record = [&](const std::string& enabled, const std::string& certFile) {
    return "{\"enabled\": " + enabled + ", \"provider\": \"custom\", \"certFile\": \"" + certFile +
           "\", \"keyFile\": \"\", \"autoRenew\": \"\"}";
  };
  // A record enabled behind zun's back: the host's file, written before
  // it, is not the one zun writes now (that one serves https).
  const std::string refused = "    [FAIL] host file of %h differs from what zun writes for it (edited by hand?) -- "
                              "run: zun host add %h --target=com-example/%n --replace\n"
                              "    [FAIL] https://%h -> connection refused\n";
  struct Site {
    std::string name, record;  // record: ssl.json's text, "" for none ("%d": the host's folder)
    std::string level, lines;  // lines: the certificate and request lines ("%h": the host)
  } sites[] = {
      {"plain", "", "ok", "    [ok] http://%h -> 200\n"},
      {"off", record("false", "%d/fullchain.pem"), "ok", "    [ok] http://%h -> 200\n"},
      {"broken", "{\"enabled\": tru", "ok", "    [ok] http://%h -> 200\n"},
      {"nofile", record("true", ""), "FAIL", refused},
      {"lost", record("true", "%d/missing.pem"), "FAIL",
       "    [warn] cert %h: cannot be read (open %d/missing.pem: no such file or directory)\n" + refused},
      {"garbled", record("true", "%d/garbled.pem"), "FAIL", "    [warn] cert %h: cannot be read (no CERTIFICATE block found)\n" + refused},
      {"locked", record("true", sb->Path("locked") + "/fullchain.pem"), "FAIL",
       "    [warn] cert %h: cannot be read (open " + sb->Path("locked") + "/fullchain.pem: permission denied)\n" +
           refused},
  };
  auto fill = [](std::string text, const std::string& host, const std::string& dir) {
    const std::string name = host.substr(0, host.find('.'));
    for (auto [key, value] : {std::pair{std::string("%h"), host}, std::pair{std::string("%d"), dir},
                              std::pair{std::string("%n"), name}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 2, value);
    }
    return text;
  };
  std::vector<std::string> entries;
  for (const auto& s : sites) {
    entries.push_back(R"({"name": ")" + s.name + R"(", "type": "static", "enabled": true})");
  }
  services(entries);
  for (const auto& s : sites) {
    page(s.name, "index.html", s.name + "\n");
    hostAdd(s.name + ".test", "com-example/" + s.name);
  }
  // The records come after the hosts, so nginx serves them all on port 80
  // alone.
  for (const auto& s : sites) {
    std::string host = s.name + ".test", dir = hosts + host;
    fs::create_directories(dir);
    certificate(*sb, host, std::chrono::system_clock::now() + std::chrono::hours(90 * 24), dir);
    if (!s.record.empty()) sb->Write(dir + "/ssl.json", fill(s.record, host, dir));
  }
  sb->Write(hosts + "garbled.test/garbled.pem", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  sb->Mkdir(sb->Path("locked"));
  Sh("cp " + hosts + "locked.test/fullchain.pem " + sb->Path("locked") + " && chmod 700 " + sb->Path("locked"));

  auto r = health();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const auto& s : sites) {
    std::string host = s.name + ".test", target = "com-example/" + s.name;
    std::string status = s.level == "FAIL" ? "FAILED -- clients meet connection refused on 127.0.0.1:443"
                                           : "Online (served by web server)";
    EXPECT_EQ(block(r.out, target), "[" + s.level + "] " + target + "\n    Status : " + status +
                                        "\n    Runtime: static\n" + fill(s.lines, host, hosts + host));
  }
}

TEST_F(HealthTest, NoEnabledServiceAndUnreadableDomains) {
  services({R"({"name": "off", "type": "static", "enabled": false})"});
  auto none = health();
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No enabled services found.\n");
  EXPECT_EQ(none.err, "");
  auto noneJSON = health(true);
  EXPECT_EQ(noneJSON.status, 0);
  EXPECT_EQ(noneJSON.out,
            "{\n  \"schema\": 1,\n  \"host\": {},\n  \"services\": [],\n  \"summary\": {\n    \"enabled\": 0,\n"
            "    \"healthy\": 0,\n    \"warning\": 0,\n    \"failed\": 0\n  },\n  \"failed\": false\n}\n");

  // One readable domain with a service that only warns (no host; its web
  // server up), one corrupt domain after it: the run fails, the rest is
  // unchanged.
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "static site\n");
  auto good = health(true);
  EXPECT_EQ(good.status, 0) << good.err;
  sb->Write(sb->zunHome + "/domains/org-broken/services.config.json", "{not json");
  auto broken = health(true);
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("[WARN] skipping domain org-broken (")) << broken.err;
  auto goodDoc = parse(good.out), brokenDoc = parse(broken.out);
  EXPECT_EQ(brokenDoc["services"], goodDoc["services"]);
  EXPECT_EQ(brokenDoc["summary"].dump(), R"({"enabled":1,"healthy":0,"warning":1,"failed":0})");
  EXPECT_EQ(brokenDoc["failed"], true);
  auto text = health();
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(text.out.ends_with("Healthy : 0\nWarning : 1\nFailed  : 0\n")) << text.out;
}

}  // namespace
}  // namespace zun::e2e
