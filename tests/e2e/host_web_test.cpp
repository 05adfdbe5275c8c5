// host add, list, logs and remove against real servers, each test in its
// own network, mount and process namespaces (netns-run.sh): nginx and
// apache2 under temporary prefixes, php-fpm8.2 serving a service's own pool
// socket, and a node service run by the real pm2 under the test account.
// One server is shared by the steps of a test.
#include <gtest/gtest.h>

#include <algorithm>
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
  // Two static services, web and two, each page saying its name.
  void twoStaticServices() {
    services({R"({"name": "web", "type": "static", "enabled": true})",
              R"({"name": "two", "type": "static", "enabled": true})"});
    page("web", "index.html", "web\n");
    page("two", "index.html", "two\n");
  }
  // nginx serving web and two; zz.test and the alias on web, and a
  // certificate for zz.test, which takes the alias into zz.test's file.
  void primaryCarrying(const std::string& alias) {
    sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
    nginx->Start();
    twoStaticServices();
    for (const std::string& host : {std::string("zz.test"), alias}) {
      ASSERT_EQ(sb->Zun({"host", "add", host, "--target=com-example/web", "--domain-type=public"}).status, 0) << host;
    }
    auto issued = sb->Zun({"ssl", "issue", "zz.test", "--provider=self-signed", "--no-redirect"});
    ASSERT_EQ(issued.status, 0) << issued.err;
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

// One host whatever the letter case it is typed in: adding it again is the
// existing host, a replacement keeps its certificate and redirect, and
// remove, ssl and the records find it.
TEST_F(HostWebTest, OneHostWhateverItsLetterCase) {
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "web site\n");
  auto added = sb->Zun({"host", "add", "app.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto issued = sb->Zun({"ssl", "issue", "app.test", "--provider=self-signed", "--redirect"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  ASSERT_TRUE(WaitUntil([&] { return HttpGet("app.test").status == 301; }, 10000));
  std::string site = nginx->sitesAvailable + "/zun__app.test.conf";
  std::string text = sb->Read(site);
  auto hostFiles = [&] {
    std::vector<std::string> names;
    for (const auto& dir : {nginx->sitesAvailable, nginx->sitesEnabled}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("zun__")) names.push_back(e.path().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> one = {nginx->sitesAvailable + "/zun__app.test.conf",
                                        nginx->sitesEnabled + "/zun__app.test.conf"};

  auto again = sb->Zun({"host", "add", "App.Test", "--target=com-example/web", "--domain-type=local", "--add-hosts"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "[OK] Host already exists, skipped: app.test -> com-example/web\n");
  EXPECT_EQ(again.err, "[WARN] Host already exists: app.test\nReplace existing host config? [y/N]: ");
  EXPECT_EQ(hostFiles(), one);
  EXPECT_EQ(sb->Read(site), text);

  auto replaced =
      sb->Zun({"host", "add", "APP.TEST", "--target=com-example/web", "--domain-type=local", "--add-hosts", "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(replaced.out.find("[OK] Host ready: app.test -> com-example/web\n"), std::string::npos) << replaced.out;
  EXPECT_EQ(hostFiles(), one);
  EXPECT_EQ(sb->Read(site), text);
  EXPECT_EQ(hostsOf("web"), std::vector<std::string>{"app.test"});
  EXPECT_EQ(sb->Read(sb->Path("hosts")), "# >>> ZUN-HOSTS >>>\n127.0.0.1 app.test\n# <<< ZUN-HOSTS <<<\n");
  EXPECT_TRUE(Eventually(HttpGet, "App.Test", "/p", RedirectsTo(301, "https://app.test/p")));
  EXPECT_TRUE(Eventually(HttpsGet, "app.test", "/", Body("web site\n")));

  auto status = sb->Zun({"ssl", "status", "App.TEST"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Current Provider     : self-signed\n"), std::string::npos) << status.out;
  // Diagnosis looks at the host's own files and certificate.
  auto diagnosis = sb->Zun({"diagnose", "APP.test"});
  EXPECT_NE(diagnosis.out.find("Host   : app.test  [ssl: self-signed]\n"), std::string::npos) << diagnosis.out;
  EXPECT_NE(diagnosis.out.find(", vhost ok"), std::string::npos) << diagnosis.out;

  auto removed = sb->Zun({"host", "remove", "App.Test", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "[OK] Host removed: app.test\n");
  EXPECT_TRUE(hostFiles().empty());
  EXPECT_TRUE(hostsOf("web").empty());
  EXPECT_EQ(sb->Read(sb->Path("hosts")), "");
  EXPECT_FALSE(fs::exists(sb->zunHome + "/ssl/hosts/app.test"));
  EXPECT_TRUE(serves("app.test", "Application Not Found"));
  EXPECT_EQ(ReadFile(nginx->logDir + "/error.log").find("conflicting server name"), std::string::npos);
}

// A replacement for another service moves the host: the old service's
// record lets it go, and what later rewrites the host's file (a
// certificate) finds the new one.
TEST_F(HostWebTest, AReplacementMovesTheHost) {
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  nginx->Start();
  twoStaticServices();
  ASSERT_EQ(sb->Zun({"host", "add", "a1.test", "--target=com-example/web", "--domain-type=public"}).status, 0);
  ASSERT_TRUE(serves("a1.test", "web\n"));

  auto moved = sb->Zun({"host", "add", "a1.test", "--target=com-example/two", "--replace", "--domain-type=public"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(serves("a1.test", "two\n"));
  EXPECT_TRUE(hostsOf("web").empty());
  EXPECT_EQ(hostsOf("two"), std::vector<std::string>{"a1.test"});
  auto list = sb->Zun({"host", "list"});
  EXPECT_NE(list.out.find("a1.test   -> com-example/two"), std::string::npos) << list.out;

  auto issued = sb->Zun({"ssl", "issue", "a1.test", "--provider=self-signed", "--no-redirect"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_TRUE(Eventually(HttpsGet, "a1.test", "/", Body("two\n")));
  EXPECT_TRUE(Eventually(HttpGet, "a1.test", "/", Body("two\n")));
}

// A name is served by one host file: a certificate that takes a service's
// other hosts in as aliases takes them from their own files, a name taken
// out of the primary's file by remove or by its own replacement is served
// by no other file of zun's, and the server never sees two files claim it.
TEST_F(HostWebTest, ANameIsServedByOneFile) {
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "web\n");
  for (const char* host : {"zz.test", "aa.test"}) {
    ASSERT_EQ(sb->Zun({"host", "add", host, "--target=com-example/web", "--domain-type=public"}).status, 0) << host;
  }
  std::string zz = nginx->sitesAvailable + "/zun__zz.test.conf";

  auto issued = sb->Zun({"ssl", "issue", "zz.test", "--provider=self-signed", "--redirect"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_NE(issued.out.find("redirect: on"), std::string::npos) << issued.out;
  EXPECT_TRUE(WaitUntil([&] { return HttpGet("aa.test").status == 301; }, 10000)) << HttpGet("aa.test").status;
  ASSERT_TRUE(SingleNginxWorker());
  EXPECT_EQ(HttpGet("aa.test", "/x").location, "https://aa.test/x");
  EXPECT_EQ(HttpsGet("aa.test").body, "web\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesAvailable + "/zun__aa.test.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesEnabled + "/zun__aa.test.conf")));
  EXPECT_NE(sb->Read(zz).find("server_name zz.test aa.test;"), std::string::npos);

  // Taken out of the primary's file by its own replacement: its own file
  // serves it, the primary's no longer names it.
  auto own = sb->Zun({"host", "add", "aa.test", "--target=com-example/web", "--replace", "--domain-type=public"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(WaitUntil([&] { return HttpGet("aa.test").status == 200; }, 10000));
  EXPECT_NE(sb->Read(zz).find("server_name zz.test;"), std::string::npos) << sb->Read(zz);
  EXPECT_TRUE(fs::exists(nginx->sitesAvailable + "/zun__aa.test.conf"));

  // A sync or redirect change writes it into the primary's file again;
  // then remove leaves it served by no file of zun's.
  auto redirect = sb->Zun({"ssl", "redirect", "zz.test", "off"});
  ASSERT_EQ(redirect.status, 0) << redirect.err;
  redirect = sb->Zun({"ssl", "redirect", "zz.test", "on"});
  ASSERT_EQ(redirect.status, 0) << redirect.err;
  EXPECT_NE(sb->Read(zz).find("server_name zz.test aa.test;"), std::string::npos);
  EXPECT_FALSE(fs::exists(nginx->sitesAvailable + "/zun__aa.test.conf"));
  auto removed = sb->Zun({"host", "remove", "aa.test", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "[OK] Host removed: aa.test\n");
  EXPECT_NE(sb->Read(zz).find("server_name zz.test;"), std::string::npos) << sb->Read(zz);
  EXPECT_TRUE(serves("aa.test", "Application Not Found"));
  ASSERT_TRUE(SingleNginxWorker());
  EXPECT_NE(HttpsGet("aa.test").body.find("Application Not Found"), std::string::npos);
  EXPECT_EQ(HttpGet("zz.test").status, 301);
  EXPECT_EQ(HttpsGet("zz.test").body, "web\n");
  EXPECT_EQ(hostsOf("web"), std::vector<std::string>{"zz.test"});

  // Removing a primary says which names its file carried: no file serves
  // them any more.
  ASSERT_EQ(sb->Zun({"host", "add", "bb.test", "--target=com-example/web", "--domain-type=public"}).status, 0);
  ASSERT_EQ(sb->Zun({"ssl", "redirect", "zz.test", "off"}).status, 0);
  // A change that moves a name between files keeps it served at every
  // step, so a reload read midway may see it twice; the removal leaves no
  // file naming it twice.
  ASSERT_TRUE(SingleNginxWorker());
  const size_t logBefore = ReadFile(nginx->logDir + "/error.log").size();
  auto primary = sb->Zun({"host", "remove", "zz.test", "--yes"});
  ASSERT_EQ(primary.status, 0) << primary.err;
  EXPECT_EQ(primary.err, "[WARN] bb.test was served by the host file of zz.test and is now served by none; publish it "
                         "again with: zun host add bb.test --target=com-example/web\n");
  EXPECT_TRUE(serves("bb.test", "Application Not Found"));
  ASSERT_TRUE(SingleNginxWorker());
  const std::string logAfter = ReadFile(nginx->logDir + "/error.log").substr(logBefore);
  EXPECT_EQ(logAfter.find("conflicting server name"), std::string::npos) << logAfter;
}

// A file that loses one of its names to a removal or a replacement keeps
// redirecting its other names to its preferred name while it still serves
// that name; when the name that goes is the preferred one, the names left
// are served directly.
TEST_F(HostWebTest, AFileThatLosesANameKeepsItsPreferredName) {
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  nginx->Start();
  twoStaticServices();
  for (const char* host : {"zz.test", "aa.test", "bb.test", "cc.test"}) {
    ASSERT_EQ(sb->Zun({"host", "add", host, "--target=com-example/web", "--domain-type=public"}).status, 0) << host;
  }
  std::string zz = nginx->sitesAvailable + "/zun__zz.test.conf";
  auto issued = sb->Zun({"ssl", "issue", "zz.test", "--provider=self-signed", "--no-redirect", "--preferred=zz.test"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  ASSERT_TRUE(Eventually(HttpGet, "aa.test", "/x", RedirectsTo(301, "http://zz.test/x")));

  auto removed = sb->Zun({"host", "remove", "cc.test", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(Eventually(HttpGet, "cc.test", "/", BodyHas("Application Not Found")));
  auto moved = sb->Zun({"host", "add", "bb.test", "--target=com-example/two", "--replace", "--domain-type=public"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(serves("bb.test", "two\n"));
  EXPECT_NE(sb->Read(zz).find("server_name zz.test aa.test;"), std::string::npos) << sb->Read(zz);
  EXPECT_TRUE(Eventually(HttpGet, "aa.test", "/x", RedirectsTo(301, "http://zz.test/x")));
  EXPECT_TRUE(Eventually(HttpsGet, "aa.test", "/x", RedirectsTo(301, "https://zz.test/x")));
  EXPECT_TRUE(serves("zz.test", "web\n"));

  // The preferred name goes: nothing is redirected any more.
  issued = sb->Zun({"ssl", "issue", "zz.test", "--provider=self-signed", "--no-redirect", "--preferred=aa.test"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  ASSERT_TRUE(Eventually(HttpGet, "zz.test", "/x", RedirectsTo(301, "http://aa.test/x")));
  removed = sb->Zun({"host", "remove", "aa.test", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(sb->Read(zz).find("server_name zz.test;"), std::string::npos) << sb->Read(zz);
  EXPECT_TRUE(serves("zz.test", "web\n"));
  EXPECT_TRUE(Eventually(HttpsGet, "zz.test", "/", Body("web\n")));
}

// A replacement of a host whose file also served the service's other
// names (a certificate took them in) says which names no file serves now,
// and how to publish them again.
TEST_F(HostWebTest, AReplacementSaysWhichNamesItsFileNoLongerServes) {
  ASSERT_NO_FATAL_FAILURE(primaryCarrying("bb.test"));
  ASSERT_FALSE(fs::exists(nginx->sitesAvailable + "/zun__bb.test.conf"));

  auto moved = sb->Zun({"host", "add", "zz.test", "--target=com-example/two", "--replace", "--domain-type=public"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.err.find("[WARN] bb.test was served by the host file of zz.test and is now served by none; publish "
                           "it again with: zun host add bb.test --target=com-example/web\n"),
            std::string::npos)
      << moved.err;
  EXPECT_TRUE(serves("zz.test", "two\n"));
  EXPECT_TRUE(serves("bb.test", "Application Not Found"));
  auto again = sb->Zun({"host", "add", "bb.test", "--target=com-example/web", "--domain-type=public"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("[WARN]"), std::string::npos) << again.err;
  EXPECT_TRUE(serves("bb.test", "web\n"));
}

// A full disk refuses the rewrite of the file that carries a name as an
// alias: the command fails with the write's error, that file is as it was
// (nothing to put back, so no word of a broken configuration), and the
// name stays where it was.
TEST_F(HostWebTest, AFullDiskLeavesTheFilesAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(primaryCarrying("aa.test"));
  // The certificate's reload applied before the folder is swapped: a
  // reload that reads the folder midway keeps the configuration of before.
  ASSERT_TRUE(Eventually(HttpsGet, "aa.test", "/", Body("web\n")));
  std::string zz = nginx->sitesAvailable + "/zun__zz.test.conf";
  const std::string before = sb->Read(zz);
  ASSERT_NE(before.find("server_name zz.test aa.test;"), std::string::npos);
  // The available folder on a small file system of this test's own, full.
  std::string keep = sb->Path("available.keep");
  fs::rename(nginx->sitesAvailable, keep);
  fs::create_directories(nginx->sitesAvailable);
  ASSERT_EQ(Sh("mount -t tmpfs -o size=64k tmpfs '" + nginx->sitesAvailable + "' && cp -a '" + keep + "/.' '" +
               nginx->sitesAvailable + "/' && (cat /dev/zero > '" + nginx->sitesAvailable + "/fill' 2>/dev/null; true)")
                .status,
            0);

  const std::vector<std::string> changes[] = {
      {"host", "remove", "aa.test", "--yes"},
      {"host", "add", "aa.test", "--target=com-example/two", "--replace", "--domain-type=public"},
  };
  for (const auto& words : changes) {
    auto r = sb->Zun(words);
    EXPECT_EQ(r.status, 1) << words[1];
    EXPECT_NE(r.err.find("no space left on device\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[WARN]"), std::string::npos) << r.err;
    EXPECT_EQ(sb->Read(zz), before) << words[1];
    EXPECT_EQ(hostsOf("web"), (std::vector<std::string>{"zz.test", "aa.test"})) << words[1];
    auto test = Sh(nginx->TestCommand());
    EXPECT_EQ(test.status, 0) << words[1] << ": " << test.err;
  }
  EXPECT_TRUE(Eventually(HttpsGet, "aa.test", "/", Body("web\n")));
}

// A reload that fails leaves the host written, enabled and registered,
// and says so, with the command that loads it: the configured one, else
// the server's control program.
TEST_F(HostWebTest, AFailedReloadSaysWhatIsOnDisk) {
  nginx->Start();
  services({R"({"name": "web", "type": "static", "enabled": true})"});
  page("web", "index.html", "web\n");
  std::string wrapper = sb->Path("bin/nginx");
  WriteScript(wrapper, "#!/bin/sh\n[ \"$1\" = -s ] && exit 1\nexec nginx " + nginx->Options() + " \"$@\"\n");
  // A program path with a blank and a quote reads as the one word it is.
  std::string odd = sb->Path("bin dir/it's nginx");
  WriteScript(odd, sb->Read(wrapper));
  // The default host is in place before the reloads fail.
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  ASSERT_EQ(sb->Zun({"host", "add", "base.test", "--target=com-example/web", "--domain-type=public"}).status, 0);
  struct Case {
    std::string host, config, runs;
  };
  const Case cases[] = {
      {"r1.test", nginx->ConfigLines("nginx") + "NGINX_RELOAD_COMMAND=false\n", "false"},
      {"r2.test", nginx->ConfigLines("nginx", false) + "NGINX_TEST_COMMAND=" + nginx->TestCommand() + "\nnginx_bin=" + wrapper + "\n",
       wrapper + " -s reload"},
      {"r3.test", nginx->ConfigLines("nginx", false) + "NGINX_TEST_COMMAND=" + nginx->TestCommand() + "\nnginx_bin=" + odd + "\n",
       "'" + sb->Path("bin dir/it") + "'\\''s nginx' -s reload"},
      // A configured line runs through the shell as it stands, so it is
      // shown as it is configured.
      {"r4.test", nginx->ConfigLines("nginx") + "NGINX_RELOAD_COMMAND=test \"a b\" = 'c'\n", "test \"a b\" = 'c'"},
  };
  for (const auto& c : cases) {
    sb->Write(sb->configFile, c.config);
    auto r = sb->Zun({"host", "add", c.host, "--target=com-example/web", "--domain-type=public"});
    EXPECT_EQ(r.status, 1) << c.host;
    EXPECT_TRUE(r.err.ends_with("ERROR: nginx reload failed: exit status 1 -- the configuration for " + c.host +
                                " is written and tested but not yet loaded; load it with `zun host reload` (which "
                                "runs: " + c.runs + ")\n"))
        << r.err;
    EXPECT_EQ(fs::read_symlink(nginx->sitesEnabled + "/zun__" + c.host + ".conf"),
              nginx->sitesAvailable + "/zun__" + c.host + ".conf");
    auto list = sb->Zun({"host", "list"});
    size_t at = list.out.find(" " + c.host + " ");
    ASSERT_NE(at, std::string::npos) << list.out;
    std::string line = list.out.substr(list.out.rfind('\n', at) + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(line.starts_with("  [on] ")) << line;
    EXPECT_NE(line.find("-> com-example/web"), std::string::npos) << line;
  }
  EXPECT_EQ(hostsOf("web"), (std::vector<std::string>{"base.test", "r1.test", "r2.test", "r3.test", "r4.test"}));
  // What was written is what the server loads once it can.
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  ASSERT_EQ(sb->Zun({"host", "reload"}).status, 0);
  EXPECT_TRUE(serves("r1.test", "web\n"));
  EXPECT_TRUE(serves("r2.test", "web\n"));
  EXPECT_TRUE(serves("r4.test", "web\n"));
}

// A replacement killed at any removal or rename (SIGKILL: nothing can hold
// it) never leaves an enabled entry without its file, nor the host without
// its file and entry: the server's own test accepts what is on disk, and
// the next run works.
TEST_F(HostWebTest, AKilledReplacementLeavesAWorkingServer) {
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  nginx->Start();
  twoStaticServices();
  for (const char* host : {"a1.test", "b1.test"}) {
    ASSERT_EQ(sb->Zun({"host", "add", host, "--target=com-example/web", "--domain-type=public"}).status, 0);
  }
  const std::vector<std::string> replace = {"host", "add", "a1.test", "--target=com-example/two", "--replace",
                                            "--domain-type=public"};
  auto kills = KillAtEachCall(*sb, replace, [&](const std::string& where) {
    auto test = Sh(nginx->TestCommand());
    EXPECT_EQ(test.status, 0) << where << ": " << test.err;
    EXPECT_TRUE(fs::is_regular_file(nginx->sitesEnabled + "/zun__a1.test.conf")) << where;
    auto list = sb->Zun({"host", "list"});
    EXPECT_EQ(list.status, 0) << where;
    EXPECT_NE(list.out.find("b1.test"), std::string::npos) << where << ": " << list.out;
    auto next = sb->Zun(replace);
    EXPECT_EQ(next.status, 0) << where << ": " << next.err;
    EXPECT_TRUE(serves("a1.test", "two\n")) << where;
  });
  EXPECT_GT(kills["rename"] + kills["renameat"] + kills["renameat2"], 0);
  auto other = sb->Zun({"host", "add", "c1.test", "--target=com-example/web", "--domain-type=public"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(serves("c1.test", "web\n"));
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

// apache hands an https request whose name no site claims to the first
// site on the port: each https site turns away a name it does not carry
// (421), so a removed host or an unknown name is never served as another
// site, while the site's own names pass in any letter case and with a port.
TEST_F(HostWebTest, ApacheOverHttpsServesNoOtherSitesNames) {
  Apache apache(sb->root);
  sb->Write(sb->configFile, apache.ConfigLines("apache"));
  apache.Start();
  twoStaticServices();
  for (const auto& [host, target] : {std::pair{"a.test", "web"}, {"b.test", "two"}, {"www.b.test", "two"}}) {
    ASSERT_EQ(sb->Zun({"host", "add", host, "--target=com-example/" + std::string(target), "--domain-type=public"})
                  .status,
              0)
        << host;
  }
  for (const std::string host : {"a.test", "b.test"}) {
    auto issued = sb->Zun({"ssl", "issue", host, "--provider=self-signed", "--no-redirect"});
    ASSERT_EQ(issued.status, 0) << issued.err;
  }
  ASSERT_TRUE(Eventually(HttpsGet, "a.test", "/", testing::AllOf(StatusIs(200), Body("web\n"))));
  ASSERT_TRUE(Eventually(HttpsGet, "b.test", "/", testing::AllOf(StatusIs(200), Body("two\n"))));
  EXPECT_TRUE(Eventually(HttpsGet, "www.b.test", "/", testing::AllOf(StatusIs(200), Body("two\n"))));
  auto asked = Sh("curl -sk -o /dev/null -w '%{http_code}' --resolve b.test:443:127.0.0.1 -H 'Host: WWW.B.Test:443' "
                  "https://b.test/");
  EXPECT_EQ(asked.out, "200") << asked.err;

  auto removed = sb->Zun({"host", "remove", "a.test", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(Eventually(HttpsGet, "a.test", "/", StatusIs(421)));
  EXPECT_TRUE(Eventually(HttpsGet, "unknown.test", "/", StatusIs(421)));
  // A name that only ends like the site's is another name.
  EXPECT_TRUE(Eventually(HttpsGet, "xb.test", "/", StatusIs(421)));
  EXPECT_TRUE(Eventually(HttpsGet, "b.test", "/", testing::AllOf(StatusIs(200), Body("two\n"))));
  // Plain http still has the default host for names no site carries.
  EXPECT_TRUE(Eventually(HttpGet, "a.test", "/", testing::AllOf(StatusIs(404), BodyHas("Application Not Found"))));
}

}  // namespace
}  // namespace zun::e2e
