// host add, list, logs and remove against real servers, each test in its
// own network, mount and process namespaces (netns-run.sh): nginx and
// apache2 under temporary prefixes, php-fpm8.2 serving a service's own pool
// socket, and a node service run by the real pm2 under the test account.
// One server is shared by the steps of a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jsonio/jsonio.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kRefused = "so it was not reloaded and the previous config was restored: exit status 1\n";

class HostWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
    IsolateSystemFolders();
    sb = std::make_unique<Sandbox>();
    sb->InitWorkspace();
    sb->env["ZUN_HOSTS_FILE"] = sb->Path("hosts");
    nginx = std::make_unique<Nginx>(sb->root);
  }

  std::string domainDir() const { return sb->zunHome + "/domains/com-example"; }
  std::string serviceDir(const std::string& name) const { return domainDir() + "/" + name; }
  void page(const std::string& service, const std::string& name, const std::string& text) {
    sb->Write(serviceDir(service) + "/public/" + name, text);
  }
  void services(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    sb->Write(domainDir() + "/services.config.json", "{\"domain\": \"com-example\", \"services\": [" + list + "]}\n");
  }
  std::vector<std::string> hostsOf(const std::string& name) {
    std::vector<std::string> out;
    auto doc = jsonio::Parse(sb->Read(domainDir() + "/services.config.json"));
    if (!doc) return out;
    for (const auto& s : (*doc)["services"]) {
      if (s.value("name", "") != name) continue;
      for (const auto& h : s["hosts"]) out.push_back(h.get<std::string>());
    }
    return out;
  }
  ::testing::AssertionResult serves(const std::string& host, const std::string& text) {
    return Eventually(HttpGet, host, "/", BodyHas(text));
  }

  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<Nginx> nginx;
};

// The pool socket of com-example/shop's own PHP-FPM 8.2 pool, as the
// Debian layout names it, served by a php-fpm8.2 of the test's own.
class OwnPool {
 public:
  explicit OwnPool(const std::string& root) {
    fs::create_directories("/run/php");
    Sh("mount -t tmpfs -o mode=0755 tmpfs /run/php");
    std::string conf = root + "/php-fpm-pool.conf";
    std::ofstream(conf) << "[global]\npid = " << root << "/php-fpm-pool.pid\nerror_log = " << root
                        << "/php-fpm-pool.log\ndaemonize = no\n\n[shop]\nuser = www-data\ngroup = www-data\nlisten = "
                        << kSocket << "\nlisten.mode = 0666\npm = static\npm.max_children = 1\n";
    proc_ = std::make_unique<Background>(std::vector<std::string>{"php-fpm8.2", "-y", conf, "-F"});
    if (!WaitForFile(kSocket, 10000)) throw std::runtime_error(ReadFile(root + "/php-fpm-pool.log"));
  }
  static constexpr const char* kSocket = "/run/php/zun_com-example_shop.sock";

 private:
  std::unique_ptr<Background> proc_;
};

TEST_F(HostWebTest, NginxPublishesStaticPhpAndNodeServices) {
  ASSERT_TRUE(CanRunAsTestUser()) << "the node service runs under pm2 as the test account";
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  nginx->Start();
  OwnPool pool(sb->root);

  // The node service: starter files, record and ecosystem file made as the
  // service commands make them, started by pm2 as the test account.
  const int port = 3301;
  sb->Mkdir(domainDir());
  sb->Mkdir(sb->Path("pm2"));
  Sh("chown -R " + std::string(kTestUser) + " " + domainDir() + " " + sb->Path("pm2"));
  sb->env["PM2_HOME"] = sb->Path("pm2");
  auto made = sb->RunAs(kTestUser, Program("zun-procman-driver"),
                        {"starter", serviceDir("api"), "api", std::to_string(port), "node", "--", "add-service",
                         "com-example", "api", std::to_string(port), "node", "--", "ecosystem", "com-example", "--",
                         "pm2", "start", domainDir() + "/zun.config.json", "--only", "zun_com-example_api"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::string apiRecord = R"({"name": "api", "type": "node", "enabled": true, "port": 3301})";
  services({R"({"name": "web", "type": "static", "enabled": true})",
            R"({"name": "shop", "type": "php", "enabled": true, "phpVersion": "8.2"})", apiRecord});
  page("web", "index.html", "static site\n");
  page("shop", "index.php", "<?php echo 'php ', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION, ' via ', php_sapi_name();\n");

  auto web = sb->Zun({"host", "add", "app.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"});
  ASSERT_EQ(web.status, 0) << web.err;
  EXPECT_EQ(web.out,
            "[OK] hosts entry added\n[OK] Host ready: app.test -> com-example/web\nDomain Type: local\n"
            "Hosts Entry : 127.0.0.1 app.test\n");
  EXPECT_EQ(sb->Read(sb->Path("hosts")), "# >>> ZUN-HOSTS >>>\n127.0.0.1 app.test\n# <<< ZUN-HOSTS <<<\n");
  EXPECT_TRUE(serves("app.test", "static site\n"));
  EXPECT_TRUE(serves("unknown.test", "Application Not Found"));

  // The log below is app.test's own: every worker that takes its requests
  // must have a configuration with app.test, so those of before the next
  // reloads are waited out.
  auto workers = nginx->Workers();
  for (const auto& [host, target] : std::vector<std::pair<std::string, std::string>>{
           {"shop.test", "com-example/shop"}, {"api.test", "com-example/api"}}) {
    auto r = sb->Zun({"host", "add", host, "--target=" + target, "--domain-type=public"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[OK] Host ready: " + host + " -> " + target + "\n"), std::string::npos) << r.out;
  }
  EXPECT_NE(sb->Read(nginx->sitesAvailable + "/zun__shop.test.conf")
                .find(std::string("fastcgi_pass unix:") + OwnPool::kSocket + ";"),
            std::string::npos);
  EXPECT_TRUE(serves("shop.test", "php 8.2 via fpm-fcgi"));
  EXPECT_TRUE(serves("api.test", "<h1>ZUN Node Service Ready</h1>"))
      << ReadFile(sb->Path("pm2") + "/logs/zun-com-example-api-error.log");

  std::string version = Sh("nginx -v 2>&1").out;
  version = version.substr(15, version.find('\n') - 15);
  auto list = sb->Zun({"host", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ZUN Hosts nginx (" + version + ")\n\n"
                      "  [on]   api.test    -> com-example/api    :3301   -\n"
                      "  [on]   app.test    -> com-example/web    n/a     -\n"
                      "  [on]   shop.test   -> com-example/shop   n/a     -\n");

  // The host's error log as nginx writes it, followed while it grows and
  // after it is truncated. Without its page every request of app.test
  // ends in an internal redirection cycle, one error line each.
  fs::rename(serviceDir("web") + "/public/index.html", serviceDir("web") + "/public/index.off");
  std::string errorLog = nginx->logDir + "/app.test.error.log";
  ASSERT_TRUE(nginx->Replaced(workers));
  for (int i = 1; i <= 7; ++i) HttpGet("app.test", "/missing-" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFile(errorLog), "\n") >= 7; }, 5000)) << ReadFile(errorLog);
  std::string lastFive;
  {
    std::string text = ReadFile(errorLog);
    size_t at = text.size() - 1;
    for (int n = 0; n < 5; ++n) at = text.rfind('\n', at - 1);
    lastFive = text.substr(at + 1);
  }
  std::string out = sb->Path("logs.out"), err = sb->Path("logs.err");
  auto follow = sb->Start(Program("zun"), {"host", "logs", "app.test", "error", "--lines=5"}, out, err);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out) == lastFive; }, 10000)) << ReadFile(out) << ReadFile(err);
  EXPECT_NE(lastFive.find("rewrite or internal redirection cycle"), std::string::npos) << lastFive;
  HttpGet("app.test", "/missing-8");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("/missing-8") != std::string::npos; }, 10000));
  { std::ofstream truncate(errorLog, std::ios::trunc); }
  std::string before = ReadFile(out);
  HttpGet("app.test", "/missing-9");
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string now = ReadFile(out);
        return now.size() > before.size() && now.substr(before.size()).find("/missing-9") != std::string::npos;
      },
      10000))
      << ReadFile(out);
  follow->Stop();
  fs::rename(serviceDir("web") + "/public/index.off", serviceDir("web") + "/public/index.html");

  auto removed = sb->Zun({"host", "remove", "app.test", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "[OK] Host removed: app.test\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesEnabled + "/zun__app.test.conf")));
  EXPECT_FALSE(fs::exists(nginx->sitesAvailable + "/zun__app.test.conf"));
  EXPECT_EQ(sb->Read(sb->Path("hosts")), "");
  EXPECT_TRUE(hostsOf("web").empty());
  EXPECT_TRUE(serves("app.test", "Application Not Found"));
  EXPECT_TRUE(serves("api.test", "ZUN Node Service Ready"));
}

TEST_F(HostWebTest, RefusedConfigurationKeepsTheWorkingOne) {
  std::string marker = sb->Path("reloaded");
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})",
            R"({"name": "other", "type": "static", "enabled": true})"});
  page("web", "index.html", "working site\n");
  page("other", "index.html", "other site\n");
  sb->Write(serviceDir("other") + "/.zun/nginx/broken.conf", "this_is_not_a_directive on;\n");
  auto working = sb->Zun({"host", "add", "app.test", "--target=com-example/web", "--domain-type=public"});
  ASSERT_EQ(working.status, 0) << working.err;
  ASSERT_TRUE(serves("app.test", "working site\n"));
  sb->Write(sb->configFile, nginx->ConfigLines("nginx") + "NGINX_RELOAD_COMMAND=touch " + marker + " && " +
                                nginx->ReloadCommand() + "\n");
  pid_t master = nginx->MasterPid();

  // A new host: nothing of it stays, on disk or in the record.
  auto fresh = sb->Zun({"host", "add", "new.test", "--target=com-example/other", "--domain-type=public"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_NE(fresh.err.find("unknown directive \"this_is_not_a_directive\""), std::string::npos) << fresh.err;
  EXPECT_TRUE(fresh.err.ends_with("ERROR: nginx rejected the configuration for new.test, " + kRefused)) << fresh.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesAvailable + "/zun__new.test.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesEnabled + "/zun__new.test.conf")));
  EXPECT_TRUE(hostsOf("other").empty());

  // A replacement of the working host, with --replace or answered yes:
  // the old files come back byte for byte, a file written by hand under
  // the host's name too, and the server keeps serving the old one.
  std::string site = nginx->sitesAvailable + "/zun__app.test.conf";
  std::string link = nginx->sitesEnabled + "/zun__app.test.conf";
  std::string hand = nginx->sitesAvailable + "/app.test.conf";
  sb->Write(hand, "# written by hand, not enabled\n");
  std::string before = sb->Read(site);
  for (const auto& [flags, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--replace"}, ""}, {{}, "y\n"}}) {
    std::vector<std::string> args = {"host", "add", "app.test", "--target=com-example/other", "--domain-type=public"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = sb->Zun(args, input);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.ends_with("ERROR: nginx rejected the configuration for app.test, " + kRefused)) << r.err;
    EXPECT_EQ(sb->Read(site), before);
    EXPECT_EQ(fs::read_symlink(link), site);
    EXPECT_EQ(sb->Read(hand), "# written by hand, not enabled\n");
    EXPECT_EQ(hostsOf("web"), std::vector<std::string>{"app.test"});
    EXPECT_TRUE(hostsOf("other").empty());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(nginx->MasterPid(), master);
    EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", Body("working site\n")));
  }
  // What is on disk passes the test again.
  auto test = sb->Zun({"host", "test"});
  EXPECT_EQ(test.status, 0) << test.err;
}

TEST_F(HostWebTest, ApacheForOneHostWhileNginxIsConfigured) {
  Apache apache(sb->root);
  // nginx is the configured server (its folders exist, it is not running).
  sb->Write(sb->configFile, apache.ConfigLines("apache") + nginx->ConfigLines("nginx"));
  apache.Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "served by apache\n");
  // A certificate record without a redirect choice: the default follows
  // the configured server (nginx: no redirect), not --server.
  auto pair = MakeSelfSigned(sb->Path("cert"), {"app.test"});
  sb->Write(sb->zunHome + "/ssl/hosts/app.test/ssl.json",
            "{\"enabled\": true, \"provider\": \"custom\", \"certFile\": \"" + pair.cert + "\", \"keyFile\": \"" +
                pair.key + "\", \"autoRenew\": \"unsupported\"}");

  auto r = sb->Zun({"host", "add", "app.test", "--server=apache", "--target=com-example/web", "--domain-type=public"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[OK] Host ready: app.test -> com-example/web\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(apache.sitesAvailable + "/zun__app.test.conf"));
  EXPECT_TRUE(fs::is_symlink(apache.sitesEnabled + "/000_zun_default.conf"));
  EXPECT_FALSE(fs::exists(nginx->sitesAvailable + "/zun__app.test.conf"));
  EXPECT_FALSE(fs::exists(nginx->sitesAvailable + "/000_zun_default.conf"));
  ASSERT_TRUE(Eventually(HttpGet, "app.test", "/", testing::AllOf(StatusIs(200), Body("served by apache\n"))));
  EXPECT_TRUE(Eventually(HttpsGet, "app.test", "/", Body("served by apache\n")));
  EXPECT_TRUE(serves("unknown.test", "Application Not Found"));

  for (const std::string server : {"httpd", "Apache", ""}) {
    auto refused = sb->Zun({"host", "add", "b.test", "--server=" + server, "--target=com-example/web"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ERROR: unsupported host provider: " + server + "\n");
  }
}

}  // namespace
}  // namespace zun::e2e
