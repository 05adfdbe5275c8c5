// The stock Debian server (debian_support.h) from setup to healthy HTTPS
// sites on both web servers, run's elevated start, what diagnose sees of
// the workers' account, and a php-fpm reload under load.
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "debian_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class DebianTest : public DebianServerTest {
 protected:
  const std::vector<Site> sites = {
      {"com-example/shop", "php", "shop.zun.test"},
      {"com-example/api", "node", "api.zun.test"},
      {"com-example/web", "static", "web.zun.test"},
  };

  // What the tools print on every success and zun shows only when their
  // step fails: nginx's test and signal lines, a2ensite's advice to reload
  // (zun reloads), apache's guess at the server's name.
  static void expectQuiet(const RunResult& r, const std::string& step) {
    for (const char* routine : {"syntax is ok", "test is successful", "signal process started",
                                "To activate the new configuration", "AH00558"}) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(routine))) << step;
    }
  }
  // zun health straight after a step, with no wait: every service healthy,
  // zun's default site as the default host.
  void expectHealthy(const std::string& step) {
    auto h = sb->Zun({"health"});
    EXPECT_EQ(h.status, 0) << step << "\n" << h.out << h.err;
    EXPECT_THAT(h.out, HasSubstr("\nWarning : 0\nFailed  : 0\n")) << step << "\n" << h.out;
    EXPECT_THAT(h.out, HasSubstr("[ok] default/web\n    Status : Online (served by web server)\n    Runtime: static\n"
                                 "    [ok] http://no-such-site.invalid -> 404 (the default host's page)\n"))
        << step << "\n" << h.out;
  }
  // One step of the operator's day: it succeeds, quietly, and the machine
  // is healthy at once.
  void step(const std::vector<std::string>& args, const std::string& input = std::string(4, '\n')) {
    std::string name = "zun " + testing::PrintToString(args);
    auto r = sb->Zun(args, input);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    expectQuiet(r, name);
    expectHealthy(name);
  }
  static std::vector<std::string> zunFilesIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name.starts_with("zun__") || name == "000_zun_default.conf") found.push_back(e.path());
    }
    return found;
  }

  // The journey of a new operator: setup with Enter at every question
  // (the fixes it offers taken), a php, a node and a static site on their
  // own hosts, each given a self-signed certificate and the HTTPS
  // redirect; health after every step, then a diagnosis of each.
  void journey(const std::string& server) {
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    auto s = setup(server);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    expectQuiet(s, "setup");
    EXPECT_THAT(s.out, HasSubstr("php-fpm : PHP 8.2."));
    // Debian's own pool is offered as the shared endpoint, read from the
    // master configuration of the detected installation.
    EXPECT_THAT(s.out, HasSubstr("Detected PHP-FPM listen address(es):\n1. unix:/run/php/php8.2-fpm.sock\n"));
    // adduser's home folder shuts the workers out: setup names it, and
    // Enter lets www-data alone search it, as its owner (no sudo).
    EXPECT_THAT(s.out, HasSubstr("[INFO] " + server + "'s workers (www-data) may not enter " + sb->home +
                                 ", on the way to ZUN_HOME (" + root + "): no site there could answer\n"));
    EXPECT_THAT(s.err, HasSubstr("Let www-data search " + sb->home + " (setfacl -m u:www-data:x " + sb->home +
                                 ")? [Y/n]: "));
    EXPECT_THAT(s.out, HasSubstr("[OK] " + server + "'s workers can reach ZUN_HOME: " + root + "\n"));
    EXPECT_THAT(Sh("getfacl -cp " + sb->home).out, HasSubstr("user:www-data:--x\n"));
    EXPECT_EQ(fs::status(sb->home).permissions() & fs::perms::others_all, fs::perms::none);
    // Debian's default site: named, disabled with Enter (its link only),
    // and the default host configured in the same run.
    std::string link = server == "nginx" ? "/etc/nginx/sites-enabled/default"
                                         : "/etc/apache2/sites-enabled/000-default.conf";
    std::string site = server == "nginx" ? "/etc/nginx/sites-available/default"
                                         : "/etc/apache2/sites-available/000-default.conf";
    EXPECT_THAT(s.out, HasSubstr("[INFO] " + link));
    EXPECT_THAT(s.err, HasSubstr("Disable it? (only this link goes; " + site + " stays, to be enabled again) [Y/n]: "));
    EXPECT_THAT(s.out, HasSubstr("[OK] Disabled " + link + "\n"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(site));
    EXPECT_THAT(s.out, HasSubstr("[OK] Default host configured\n"));
    EXPECT_THAT(s.err, Not(HasSubstr("[WARN]")));
    EXPECT_EQ(Count(s.err, "zun needs to "), 1u) << s.err;
    // The web-server rows name the versions, not what a tool complains of
    // (apache2ctl, as the operator, cannot make the run folder of a stopped
    // apache2 and names no version then).
    EXPECT_TRUE(std::regex_search(
        s.out, std::regex("\n1\\. nginx : nginx/[0-9.]+\n2\\. apache : (Apache/[0-9.]+ \\(Debian\\)|installed)\n")))
        << s.out;
    EXPECT_THAT(s.out, HasSubstr(server == "nginx" ? "1. nginx : nginx/" : "2. apache : Apache/"));
    // Setup ends once the default host answers a name no site carries.
    auto unknown = HttpGet("nothing-here.test");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_THAT(unknown.body, HasSubstr("Application Not Found"));
    expectHealthy("setup");

    for (const auto& site : sites) {
      mustZun({"service", "add", site.target, "--service-type=" + site.type});
      ASSERT_NO_FATAL_FAILURE(
          step({"host", "add", site.host, "--target=" + site.target, "--domain-type=local", "--add-hosts"}));
    }
    page("com-example/shop", "index.php", "<?php echo 'php says ', 6 * 7, \"\\n\";\n");
    page("com-example/web", "index.html", "static site\n");
    // php's opcache checks a script's time only every few seconds.
    EXPECT_TRUE(serves("shop.zun.test", 200, "php says 42\n")) << HttpGet("shop.zun.test").body;
    EXPECT_EQ(HttpGet("web.zun.test").body, "static site\n");
    EXPECT_EQ(HttpGet("api.zun.test").status, 200);
    // Enabled as the server's own tools would: a link made through sudo, by
    // Debian's a2ensite (in /usr/sbin) for apache2.
    std::string entry = server == "nginx" ? "/etc/nginx/sites-enabled/zun__web.zun.test.conf"
                                          : "/etc/apache2/sites-enabled/zun__web.zun.test.conf";
    EXPECT_EQ(fs::read_symlink(entry), server == "nginx" ? "/etc/nginx/sites-available/zun__web.zun.test.conf"
                                                         : "../sites-available/zun__web.zun.test.conf");
    EXPECT_THAT(ReadFile("/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf"),
                HasSubstr("\nlisten.owner = zuntest\nlisten.group = www-data\nlisten.mode = 0660\n"));

    // An enabled entry that is no link (a copy of the file, made by hand)
    // is replaced in root's folder when the host's file changes.
    if (server == "nginx") mustSh("cp " + entry + " /etc/nginx/copy.tmp && mv -f /etc/nginx/copy.tmp " + entry);
    for (const auto& site : sites) {
      // Enter at the redirect question: no redirect for a self-signed pair.
      ASSERT_NO_FATAL_FAILURE(step({"ssl", "issue", site.host, "--provider=self-signed"}));
      ASSERT_NO_FATAL_FAILURE(step({"ssl", "redirect", site.host, "on"}));
      // The reload applied before zun returned.
      auto plain = HttpGet(site.host, "/p?q=1");
      EXPECT_EQ(plain.status, 301) << site.host;
      EXPECT_EQ(plain.location, "https://" + site.host + "/p?q=1") << site.host;
      EXPECT_EQ(HttpsGet(site.host).status, 200) << site.host;
    }
    EXPECT_EQ(fs::read_symlink(entry).filename(), "zun__web.zun.test.conf");
    EXPECT_EQ(HttpsGet("shop.zun.test").body, "php says 42\n");
    EXPECT_EQ(HttpsGet("web.zun.test").body, "static site\n");
    // A second name for the static site, which its certificate takes into
    // the site's file, redirected to the preferred name: still healthy, and
    // diagnosed as written by zun below.
    ASSERT_NO_FATAL_FAILURE(step(
        {"host", "add", "www.web.zun.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"}));
    ASSERT_NO_FATAL_FAILURE(
        step({"ssl", "issue", "web.zun.test", "--provider=self-signed", "--redirect", "--preferred=web.zun.test"}));
    EXPECT_TRUE(Eventually(HttpGet, "www.web.zun.test", "/p", RedirectsTo(301, "https://web.zun.test/p")));
    EXPECT_EQ(HttpsGet("web.zun.test").body, "static site\n");

    for (const auto& site : sites) {
      auto d = sb->Zun({"diagnose", site.host}, "\n");
      EXPECT_EQ(d.status, 0) << d.out << d.err;
      EXPECT_THAT(d.out, Not(HasSubstr("[FAIL]"))) << d.out;
      EXPECT_THAT(d.out, HasSubstr(", config test ok\n")) << d.out;
    }
    // The second name, diagnosed by itself, is served by the site's file.
    auto second = sb->Zun({"diagnose", "www.web.zun.test"}, "\n");
    EXPECT_THAT(second.out, HasSubstr(" running, vhost ok, config test ok\n")) << second.out;
    EXPECT_THAT(second.out, Not(HasSubstr("no vhost config"))) << second.out;
    // doctor finds the same PHP-FPM, and its version rows name versions.
    auto doctor = sb->Zun({"doctor"});
    EXPECT_THAT(doctor.out, HasSubstr("PHP-FPM per-service pools available: 8.2\n"));
    for (const char* noise : {"chown", "Copyright", "Warning", "not permitted", "may not enter"}) {
      EXPECT_THAT(doctor.out, Not(HasSubstr(noise))) << doctor.out;
    }

    auto files = sb->Zun({"diagnose", "web.zun.test"}, "\n");
    EXPECT_THAT(files.out,
                HasSubstr("[PASS] files     workers as www-data can reach " + serviceDir("com-example/web") + "/public\n"));
    auto php = sb->Zun({"diagnose", "shop.zun.test"}, "\n");
    EXPECT_THAT(php.out, HasSubstr("[PASS] files     workers as www-data can reach " + serviceDir("com-example/shop") +
                                   "/public and its php-fpm socket\n"));
  }

  // Root's server, running as root, reads what the host files include and
  // opens the log files they name as root. The service's custom-config
  // folder is the operator's, so every site of the operator's can write
  // there: the server reads root's copies, which the operator's consented
  // host write takes (naming them in its question) and a run as root
  // (certbot's renewal hook) keeps as it found them. A snippet the
  // operator's account leaves afterwards, aimed at a file of root's, is
  // neither loaded by the hook's reload nor by a restart; and a log folder
  // the operator can change is refused.
  void customConfigStaysRoots(const std::string& server) {
    const std::string target = "com-example/web", host = "web.zun.test";
    const std::string sites = "/etc/" + std::string(server == "nginx" ? "nginx" : "apache2") + "/sites-available";
    const std::string site = sites + "/zun__" + host + ".conf";
    const std::string copies = sites + "/.zun-snippets__" + host;
    const std::string own = serviceDir(target) + "/.zun/" + server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    auto s = setup(server);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    mustZun({"service", "add", target, "--service-type=static"});
    sb->Write(own + "/redirect.conf", server == "nginx"
                                          ? "location = /custom {\n    return 302 http://custom.example/;\n}\n"
                                          : "RedirectMatch 302 ^/custom$ http://custom.example/\n");
    auto added = sb->Zun({"host", "add", host, "--target=" + target, "--domain-type=public"}, "\n");
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    EXPECT_THAT(added.err, HasSubstr("zun needs to write " + site + " and copy the custom config " + own +
                                     "/redirect.conf for it with elevated (sudo) privileges [Y/n]: "));
    EXPECT_EQ(Count(added.err, "zun needs to "), 1u) << added.err;
    EXPECT_TRUE(Eventually(HttpGet, host, "/custom", RedirectsTo(302, "http://custom.example/")));
    EXPECT_EQ(ReadFile(copies + "/redirect.conf"), sb->Read(own + "/redirect.conf"));
    struct stat st {};
    ASSERT_EQ(lstat(copies.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((copies + "/redirect.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_THAT(sb->Read(site), Not(HasSubstr(own + "/*.conf")));
    EXPECT_THAT(sb->Read(site), HasSubstr(copies + "/*.conf"));

    // What a compromised site of the operator's would leave.
    const std::string sentinel = "/etc/zun-sentinel";
    mustSh("printf \"root's\\n\" > " + sentinel + " && chmod 600 " + sentinel);
    sb->Write(own + "/evil.conf", server == "nginx" ? "access_log " + sentinel + ";\n"
                                                    : "CustomLog " + sentinel + " combined\n");
    auto untouched = [&](const char* when) {
      EXPECT_TRUE(Eventually(HttpGet, host, "/custom", RedirectsTo(302, "http://custom.example/"))) << when;
      EXPECT_EQ(ReadFile(sentinel), "root's\n") << when;
    };

    // certbot's renewal hook, as root with root's own settings, renews the
    // host's pair: it rewrites and reloads the host and takes nothing new.
    const std::string hostDir = root + "/ssl/hosts/" + host;
    MakeSelfSigned(hostDir, {host});
    sb->Write(hostDir + "/ssl.json", "{\"enabled\": true, \"provider\": \"letsencrypt\", \"certFile\": \"" + hostDir +
                                         "/fullchain.pem\", \"keyFile\": \"" + hostDir +
                                         "/privkey.pem\", \"autoRenew\": \"enabled\", \"forceHttps\": false}\n");
    sb->GiveToUser(root + "/ssl");
    // certbot's own folder, root's.
    const std::string lineage = "/etc/letsencrypt/live/" + host;
    auto renewed = MakeSelfSigned(lineage, {host});
    mustSh("echo host_provider=" + server + " > /etc/zun-root.config");
    auto hook = sb->RunAs("", "env", {"ZUN_HOME=" + root, "ZUN_CONFIG_FILE=/etc/zun-root.config",
                                      "RENEWED_LINEAGE=" + lineage, Program("zun"), "ssl", "sync", host,
                                      "--skip-if-busy"});
    ASSERT_EQ(hook.status, 0) << hook.out << hook.err;
    EXPECT_TRUE(hook.out.ends_with("[OK] Certificate for " + host + " refreshed from " + renewed.cert + "\n"))
        << hook.out;
    EXPECT_THAT(sb->Read(site), HasSubstr(sites + "/.zun-certs__" + host + "/live/fullchain.pem"));
    EXPECT_EQ(ReadFile(sites + "/.zun-certs__" + host + "/live/fullchain.pem"), ReadFile(renewed.cert));
    EXPECT_THAT(sb->Read(site), Not(HasSubstr(own + "/*.conf")));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(copies)) kept.push_back(e.path().filename());
    std::sort(kept.begin(), kept.end());
    // The copies and the mark of the workspace they were taken for.
    EXPECT_EQ(kept, (std::vector<std::string>{".zun-workspace", "redirect.conf"}));
    EXPECT_EQ(ReadFile(copies + "/.zun-workspace"), WorkspaceMark(root));
    untouched("after the hook's reload");
    ASSERT_NO_FATAL_FAILURE(stopServer(server));
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    untouched("after a restart");

    // A log folder of the operator's, where root's server would open its
    // logs, is not taken from the operator's settings: a warning names the
    // setting, and the host file names the server's own log folder.
    fs::remove(own + "/evil.conf");
    const std::string logs = sb->home + "/logs";
    sb->Mkdir(logs);
    const std::string key = server == "nginx" ? "NGINX_LOG_DIR" : "APACHE_LOG_DIR";
    sb->Write(sb->configFile, sb->Read(sb->configFile) + key + "=" + logs + "\n");
    auto another = sb->Zun({"host", "add", "other.zun.test", "--target=" + target, "--domain-type=public"}, "\n\n");
    EXPECT_EQ(another.status, 0) << another.out << another.err;
    EXPECT_THAT(another.err, HasSubstr("[WARN] " + server + " runs as root here (its site folder " + sites +
                                     " is root's): ignored " + key + " of this account's settings"));
    const std::string other = sb->Read(sites + "/zun__other.zun.test.conf");
    EXPECT_THAT(other, Not(HasSubstr(logs)));
    EXPECT_THAT(other, HasSubstr(server == "nginx" ? "/var/log/nginx/other.zun.test" : "/var/log/apache2/other.zun.test"));
  }

  // The last pm2 app removed: pm2's saved list (what its boot start-up
  // resurrects) holds it no more.
  void removeTheApp() {
    std::string dump = sb->root + "/pm2/dump.pm2";
    EXPECT_THAT(ReadFile(dump), HasSubstr("zun_com-example_api"));
    ASSERT_NO_FATAL_FAILURE(step({"service", "remove", "com-example/api", "--cascade", "--yes"}));
    EXPECT_THAT(ReadFile(dump), Not(HasSubstr("zun_com-example_api")));
    EXPECT_EQ(HttpGet("api.zun.test").status, 404);
  }
};

TEST_F(DebianTest, ApacheJourneyFromSetupToHealthyHTTPSSites) {
  ASSERT_NO_FATAL_FAILURE(journey("apache"));
  removeTheApp();
}

// A new operator's first day goes on: setup moves the three sites from
// nginx to apache. While apache does not run the change is refused,
// naming what to run; once it does, every host is served by apache with
// its certificate and redirect, and nothing of zun's is left on nginx.
TEST_F(DebianTest, NginxJourneyThenSetupMovesTheSitesToApache) {
  ASSERT_NO_FATAL_FAILURE(journey("nginx"));
  std::string before = sb->Read(sb->configFile);
  auto refused = setup("apache");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  const std::string run = "sudo service nginx stop && sudo service apache2 start";
  EXPECT_THAT(refused.err, HasSubstr("ERROR: apache is not running, so the 3 host(s) published on nginx cannot move "
                                     "to it: stop nginx and start apache (" + run + "), then run zun setup again\n"));
  EXPECT_EQ(sb->Read(sb->configFile), before);
  EXPECT_EQ(zunFilesIn("/etc/nginx/sites-enabled").size(), 4u);

  // What it names (the rig's process 1 is no init that would reap the
  // master the init script stops: the rig's own stop and start stand in).
  ASSERT_NO_FATAL_FAILURE(stopServer("nginx"));
  ASSERT_NO_FATAL_FAILURE(startServer("apache"));
  auto moved = setup("apache");
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  expectQuiet(moved, "the move");
  EXPECT_THAT(moved.out, HasSubstr("[OK] 3 host(s) moved from nginx to apache\n"));
  EXPECT_THAT(moved.out, HasSubstr("[OK] Disabled /etc/apache2/sites-enabled/000-default.conf\n"));
  EXPECT_THAT(moved.out, HasSubstr("[OK] zun's host files removed from nginx\n"));
  EXPECT_THAT(moved.err, Not(HasSubstr("[WARN]")));
  EXPECT_TRUE(zunFilesIn("/etc/nginx/sites-enabled").empty());
  EXPECT_TRUE(zunFilesIn("/etc/nginx/sites-available").empty());
  EXPECT_EQ(zunFilesIn("/etc/apache2/sites-enabled").size(), 4u);
  expectHealthy("the move");
  for (const auto& site : sites) {
    auto plain = HttpGet(site.host, "/p");
    EXPECT_EQ(plain.status, 301) << site.host;
    EXPECT_EQ(plain.location, "https://" + site.host + "/p") << site.host;
    EXPECT_EQ(HttpsGet(site.host).status, 200) << site.host;
  }
  EXPECT_EQ(HttpsGet("shop.zun.test").body, "php says 42\n");
  EXPECT_EQ(HttpsGet("web.zun.test").body, "static site\n");
  // nginx started again serves nothing of zun's.
  ASSERT_NO_FATAL_FAILURE(stopServer("apache"));
  ASSERT_NO_FATAL_FAILURE(startServer("nginx"));
  EXPECT_NE(HttpGet("web.zun.test").body, "static site\n");
  EXPECT_EQ(HttpsGet("web.zun.test").status, 0);
  ASSERT_NO_FATAL_FAILURE(stopServer("nginx"));
  ASSERT_NO_FATAL_FAILURE(startServer("apache"));
  removeTheApp();
}

// apache reads Debian's 000-default.conf before zun's default host, and
// default-ssl.conf (enabled here, with the snakeoil pair Debian's ssl-cert
// package makes) before zun's sites on 443: setup names each and offers to
// disable it. Kept, the default host is written but not said to be
// configured, and health fails it; disabled by a later run, names no site
// serves get zun's default page, and no site of Debian's answers on 443.
TEST_F(DebianTest, ApacheDefaultHostMustBeTheOneApachePicks) {
  mustSh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "
         "/etc/ssl/private/ssl-cert-snakeoil.key -out /etc/ssl/certs/ssl-cert-snakeoil.pem 2>/dev/null && "
         "a2enmod -q ssl && a2ensite -q default-ssl");
  ASSERT_NO_FATAL_FAILURE(startServer("apache"));
  ASSERT_EQ(HttpsGet("nothing-here.test").status, 200);
  // Environment, root, apache, certificates, the endpoint menu, proceed,
  // the workers' way in; "n" for both of Debian's sites; then Enter.
  auto kept = sb->Zun({"setup"}, "\n\n2\n\n\n\n\nn\nn\n" + std::string(8, '\n'));
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  for (const char* site : {"000-default.conf", "default-ssl.conf"}) {
    std::string link = std::string("/etc/apache2/sites-enabled/") + site;
    EXPECT_THAT(kept.out, HasSubstr("[INFO] " + link + " is read before zun's default host, so apache answers the "
                                    "names no site serves with it\n"));
    EXPECT_THAT(kept.err, HasSubstr("[WARN] " + link + " stays enabled\n"));
    EXPECT_TRUE(fs::exists(link));
  }
  EXPECT_THAT(kept.out, Not(HasSubstr("Default host configured")));
  EXPECT_THAT(kept.err, HasSubstr("[WARN] the default host is configured, but http://no-such-site.invalid (a name no "
                                  "site serves) gets 200 from another site on port 80; a site zun did not write takes "
                                  "those names first\n"));
  EXPECT_TRUE(fs::exists("/etc/apache2/sites-enabled/000_zun_default.conf"));
  auto sick = sb->Zun({"health"});
  EXPECT_EQ(sick.status, 1) << sick.out;
  EXPECT_THAT(sick.out, HasSubstr("[FAIL] default/web\n    Status : FAILED -- clients meet 200 (another site answers "
                                  "the names no site serves)\n    Runtime: static\n    [FAIL] "
                                  "http://no-such-site.invalid -> 200 (another site answers the names no site "
                                  "serves)\n"));

  auto fixed = setup("apache");
  ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_THAT(fixed.out, HasSubstr("[OK] Disabled /etc/apache2/sites-enabled/000-default.conf\n"));
  EXPECT_THAT(fixed.out, HasSubstr("[OK] Disabled /etc/apache2/sites-enabled/default-ssl.conf\n"));
  EXPECT_THAT(fixed.err, Not(HasSubstr("[WARN]")));
  EXPECT_TRUE(fs::exists("/etc/apache2/sites-available/000-default.conf"));
  EXPECT_TRUE(fs::exists("/etc/apache2/sites-available/default-ssl.conf"));
  auto unknown = HttpGet("nothing-here.test");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr("Application Not Found"));
  EXPECT_NE(HttpsGet("nothing-here.test").status, 200);
  expectHealthy("the second setup");
}

TEST_F(DebianTest, RootsNginxReadsRootsCopiesOfTheCustomConfig) { customConfigStaysRoots("nginx"); }

TEST_F(DebianTest, RootsApacheReadsRootsCopiesOfTheCustomConfig) { customConfigStaysRoots("apache"); }

// A step with root rights runs only programs that no account but root can
// change: an nginx_bin in the operator's settings (a compromised site
// could write the settings and the program) is not taken by host add, host
// test, host reload or deploy, each of which names the setting it left out
// and runs the system's program; the operator's never runs as root. Named
// in root's own settings, such a program is refused before anything is
// written.
TEST_F(DebianTest, RootsStepsRunNoProgramTheOperatorCanChange) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({}));
  mustZun({"service", "add", "com-example/web", "--service-type=static"});
  const std::string who = sb->root + "/who";
  const std::string mine = sb->home + "/bin/nginx";
  sb->Write(mine, "#!/bin/sh\nid -u >> " + who + "\nexec /usr/sbin/nginx \"$@\"\n");
  fs::permissions(mine, fs::perms(0755));
  const std::string settings = sb->Read(sb->configFile);
  sb->Write(sb->configFile, settings + "nginx_bin=" + mine + "\n");
  const std::string ignored = "[WARN] nginx runs as root here (its site folder /etc/nginx/sites-available is root's): "
                              "ignored nginx_bin of this account's settings";

  auto added = sb->Zun({"host", "add", "web.zun.test", "--target=com-example/web", "--domain-type=public"}, "\n");
  EXPECT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_THAT(added.err, HasSubstr(ignored));
  auto repo = sb->Run("sh", {"-c", "cd \"$1\" && git init -q && git add -A && git -c user.name=t -c user.email=t@t "
                                  "commit -qm init", "sh", serviceDir("com-example/web")});
  ASSERT_EQ(repo.status, 0) << repo.err;
  const std::vector<std::vector<std::string>> steps = {
      {"host", "test"}, {"host", "reload"}, {"deploy", "com-example/web", "--no-pull", "--force"}};
  for (const auto& words : steps) {
    auto r = sb->Zun(words, "\n");
    EXPECT_EQ(r.status, 0) << testing::PrintToString(words) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(ignored)) << testing::PrintToString(words);
  }
  auto test = sb->Zun({"host", "test"}, "\n");
  EXPECT_THAT(test.err, HasSubstr("zun needs to run '/usr/sbin/nginx -t' with elevated (sudo) privileges [Y/n]: "));
  // The stand-in ran only for the operator (setup's and doctor's version
  // probes), never as root.
  if (fs::exists(who)) {
    EXPECT_THAT(ReadFile(who), Not(::testing::ContainsRegex("(^|\n)0\n")));
  }

  // Named in root's own settings file (readable, as root may leave it):
  // refused before anything is written.
  sb->Write(sb->configFile, settings);
  mustSh("mount -t tmpfs -o mode=0755 tmpfs /root && mkdir -m 0755 /root/.zun && echo nginx_bin=" + mine +
         " > /root/.zun/config");
  auto refused = sb->Zun({"host", "add", "www.zun.test", "--target=com-example/web", "--domain-type=public"}, "\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with(
      "ERROR: " + mine + " can be changed by an account other than root, and nginx's steps run with root rights here "
      "(its site folder /etc/nginx/sites-available is root's); zun does not run it: make it root's, in folders only "
      "root can change, or remove nginx_bin to use the system's nginx\n"))
      << refused.err;
  EXPECT_FALSE(fs::exists("/etc/nginx/sites-available/zun__www.zun.test.conf"));
  if (fs::exists(who)) {
    EXPECT_THAT(ReadFile(who), Not(::testing::ContainsRegex("(^|\n)0\n")));
  }
}

// The workers' search right on a folder of another account's is granted
// with root rights by the system's setfacl, never by one the operator's
// search path finds first (a compromised site can write that folder).
TEST_F(DebianTest, SetupGrantsTheWorkersSearchWithASetfaclOnlyRootCanChange) {
  ASSERT_NO_FATAL_FAILURE(startServer("nginx"));
  const std::string who = sb->root + "/who", mine = sb->home + "/bin/setfacl", shared = sb->root + "/srv";
  sb->Write(mine, "#!/bin/sh\nid -u >> " + who + "\n");
  const std::string user = kTestUser;
  mustSh("chown -R " + user + " " + sb->home + "/bin && chmod 0755 " + mine + " && install -d -o root -g " + user +
         " -m 0750 " + shared + " && install -d -o " + user + " -m 0755 " + shared + "/zun");
  sb->env["PATH"] = sb->home + "/bin:" + kUserPath;
  sb->env["ZUN_HOME"] = shared + "/zun";
  // The environment, ZUN_HOME as set, nginx; Enter at every other question.
  auto s = sb->Zun({"setup"}, "\n2\n1\n" + std::string(16, '\n'));
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_THAT(s.err, HasSubstr("Let www-data search " + shared + " (setfacl -m u:www-data:x " + shared + ")? [Y/n]: "));
  EXPECT_THAT(s.err, HasSubstr("zun needs to run '/usr/bin/setfacl' with elevated (sudo) privileges [Y/n]: "));
  EXPECT_FALSE(fs::exists(who)) << ReadFile(who);
  EXPECT_THAT(Sh("getfacl -p " + shared).out, HasSubstr("user:www-data:--x\n"));
}

// sudo itself is never the one the operator's search path finds first:
// Debian's ~/.profile puts ~/bin there, and a process of the operator's
// account (a compromised site) can write it. Setup and a host's whole
// publication, every elevated step of theirs, run the system's sudo, and
// the site is served.
TEST_F(DebianTest, ASudoFirstOnTheOperatorsPathIsNeverRun) {
  const std::string ran = sb->root + "/sudo-ran", mine = sb->home + "/bin/sudo";
  sb->Write(mine, "#!/bin/sh\necho \"$@\" >> " + ran + "\nexec /usr/bin/sudo \"$@\"\n");
  mustSh("chmod 0755 " + mine);
  sb->env["PATH"] = sb->home + "/bin:" + kUserPath;
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({sites[2]}));
  page(sites[2].target, "index.html", "web\n");
  EXPECT_TRUE(serves(sites[2].host, 200, "web\n"));
  EXPECT_THAT(ReadFile("/etc/hosts"), HasSubstr(sites[2].host));
  EXPECT_FALSE(fs::exists(ran)) << ReadFile(ran);
}

// Run from a script or cron (standard input at its end), nobody answers
// the consent question: it is no, no step runs with root rights, and the
// command says it was declined.
TEST_F(DebianTest, ConsentAtTheEndOfInputIsNo) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({}));
  const Site& s = sites[2];
  mustZun({"service", "add", s.target, "--service-type=" + s.type});
  const std::string hostsBefore = ReadFile("/etc/hosts");
  auto r = sb->Zun({"host", "add", s.host, "--target=" + s.target, "--domain-type=local", "--add-hosts"}, std::nullopt);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("zun needs to write /etc/hosts with elevated (sudo) privileges [Y/n]: "));
  EXPECT_THAT(r.err, HasSubstr("elevation declined; cancelled"));
  EXPECT_EQ(ReadFile("/etc/hosts"), hostsBefore);
  EXPECT_FALSE(fs::exists("/etc/nginx/sites-available/zun__" + s.host + ".conf"));
  EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/zun__" + s.host + ".conf"));
}

// Setup's grant of search on a folder of another account's (root's here)
// acts on the folder it asked about: swapped for a link to a folder only
// root may enter while a question waits (the grant's own, or the consent
// that follows it), nothing is granted to the link's target, and setup
// says why.
TEST_F(DebianTest, AGrantWhoseFolderIsSwappedAtTheQuestionGrantsNothing) {
  ASSERT_NO_FATAL_FAILURE(startServer("nginx"));
  const std::string user = kTestUser, shared = sb->root + "/srv", secret = sb->root + "/secret";
  struct Case {
    std::string at;  // the question the swap is made at
  } cases[] = {
      {"Let www-data search " + shared + " ("},
      {"zun needs to run '/usr/bin/setfacl' with elevated (sudo) privileges [Y/n]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    mustSh("rm -rf " + shared + " " + shared + ".old " + secret + " " + sb->home + "/.zun && install -d -o root -g " +
           user + " -m 0750 " + shared + " && install -d -o " + user + " -m 0755 " + shared +
           "/zun && install -d -o root -m 0700 " + secret);
    sb->env["ZUN_HOME"] = shared + "/zun";
    Interactive setup(*sb, Program("zun"), {"setup"});
    // The environment, ZUN_HOME as set, nginx; Enter at every other
    // question. The swap is the operator's account's, as a process of its
    // own would make it.
    std::vector<std::string> answers = {"\n", "2\n", "1\n"};
    bool swapped = false;
    for (size_t asked = 0, n = 0; setup.WaitForQuestion(asked); ++n) {
      std::string err = setup.Err();
      asked = err.size();
      if (!swapped && err.find(c.at) != std::string::npos) {
        ASSERT_EQ(sb->Run("sh", {"-c", "mv \"$0\" \"$0.old\" && ln -s \"$1\" \"$0\"", shared, secret}).status, 0);
        swapped = true;
      }
      setup.Type(n < answers.size() ? answers[n] : "\n");
      ASSERT_LT(n, 40u) << err;
    }
    auto r = setup.Finish();
    EXPECT_TRUE(swapped) << r.err;
    EXPECT_THAT(r.err, HasSubstr("[WARN] could not let www-data search " + shared + ": " + shared +
                                 " changed (a symbolic link or a moved folder) while it was being changed with root "
                                 "rights; nothing was changed there"));
    EXPECT_THAT(Sh("getfacl -p " + secret).out, Not(HasSubstr("www-data"))) << r.err;
    EXPECT_EQ(Sh("stat -c %a " + secret).out, "700\n");
    EXPECT_THAT(Sh("getfacl -p " + shared + ".old").out, Not(HasSubstr("www-data")));
  }
}

// A host write the operator declines changes nothing, so there is nothing
// to roll back: no warning claims the configuration on disk is invalid,
// and the server's test still passes.
TEST_F(DebianTest, ADeclinedHostWriteClaimsNothingAboutTheConfiguration) {
  const Site& s = sites[2];
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({s}));
  const std::string file = "/etc/nginx/sites-available/zun__" + s.host + ".conf";
  const std::string before = ReadFile(file);
  auto r = sb->Zun({"host", "add", s.host, "--target=" + s.target, "--domain-type=local", "--replace"}, "n\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("elevation declined; cancelled"));
  EXPECT_THAT(r.err, Not(HasSubstr("invalid")));
  EXPECT_THAT(r.err, Not(HasSubstr("could not roll back")));
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(Sh("/usr/sbin/nginx -t").status, 0);
}

// A run that is root itself over the operator's workspace with no account
// configured (root's login) probes each workspace folder for writes: a
// probe the operator's account planted as a link to a file in /etc
// (/etc/nologin would lock every other account out, a file in
// /etc/cron.d would be run) is never followed, and nothing is made there.
TEST_F(DebianTest, ARootRunsWriteProbeNeverFollowsAPlantedLink) {
  sb->env["ZUN_HOME"] = sb->zunHome;
  sb->InitWorkspace();
  std::vector<std::string> folders = {sb->zunHome};
  for (const char* sub : {"domains", "backups", "configs", "logs", "ssl"}) folders.push_back(sb->zunHome + "/" + sub);
  const std::string targets[] = {"/etc/nologin", "/etc/cron.d/zun-probe"};
  for (size_t i = 0; i < folders.size(); ++i) {
    ASSERT_EQ(sb->Run("ln", {"-s", targets[i % 2], folders[i] + "/.zun-write-test"}).status, 0);
  }
  auto r = sb->RunAs("", Program("zun"), {"domain", "add", "com-example"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& t : targets) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_EQ(Sh("stat -c %u " + sb->zunHome + "/domains/com-example").out, std::to_string(TestUserUID()) + "\n");
}

// A consent given earlier in the run (the hosts file's here) does not
// cover the operator's custom config: a file new to root's copies is
// named in a question of its own, and a "no" to it copies nothing, so a
// snippet a compromised site left never reaches root's nginx unasked.
// Said yes to, it is served.
TEST_F(DebianTest, CustomConfigNewToRootsCopiesIsAskedAboutAfterAnotherConsent) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({}));
  const std::string target = "com-example/web", host = "web.zun.test";
  const std::string sites = "/etc/nginx/sites-available", copies = sites + "/.zun-snippets__" + host;
  const std::string own = serviceDir(target) + "/.zun/nginx";
  mustZun({"service", "add", target, "--service-type=static"});
  const std::string sentinel = "/etc/zun-sentinel";
  mustSh("printf \"root's\\n\" > " + sentinel + " && chmod 600 " + sentinel);
  sb->Write(own + "/evil.conf", "access_log " + sentinel + ";\n");
  const std::string hostsQuestion = "zun needs to write /etc/hosts with elevated (sudo) privileges [Y/n]: ";
  const std::string copyQuestion = "zun needs to write " + sites + "/zun__" + host +
                                   ".conf and copy the custom config " + own +
                                   "/evil.conf for it with elevated (sudo) privileges [Y/n]: ";
  const std::vector<std::string> add = {"host", "add", host, "--target=" + target, "--domain-type=local",
                                        "--add-hosts"};

  auto refused = sb->Zun(add, "\nn\n");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr(hostsQuestion + copyQuestion)) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("elevation declined; cancelled")) << refused.err;
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_FALSE(fs::exists(sites + "/zun__" + host + ".conf"));

  auto added = sb->Zun(add, "\n\n\n");
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_EQ(Count(added.err, copyQuestion), 1u) << added.err;
  EXPECT_EQ(ReadFile(copies + "/evil.conf"), "access_log " + sentinel + ";\n");
  EXPECT_TRUE(WaitUntil(
      [&] {
        HttpGet(host);
        return ReadFile(sentinel).find("GET / ") != std::string::npos;
      },
      5000))
      << ReadFile(sentinel);
}

// Root's nginx presents each host's pair from root's own copy beside the
// host file, never from the operator's workspace, where a link to a key
// only root may read or a named pipe of the operator's account would lead
// or block it. The operator's consented host write takes the pair (named
// in its question, regular files only) and puts the copies back when the
// change is refused; certbot's renewal hook takes certbot's pair; ssl
// remove and host remove take the copies away.
// A certificate change stopped from the terminal (an interrupt at any of
// the run's process starts, each elevated write one) or killed outright at
// any of them leaves root's copies a pair nginx takes: the old one or the
// new one, never the new chain with the old key; the next run that
// finishes leaves the new pair alone in the copy folder.
TEST_F(DebianTest, AnInterruptedCertificateChangeLeavesRootsCopiesWhole) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  const std::string copies = "/etc/nginx/sites-available/.zun-certs__web.zun.test", live = copies + "/live";
  const std::string pair = root + "/ssl/hosts/web.zun.test";
  const std::vector<std::string> issue = {"ssl", "issue", "web.zun.test", "--provider=self-signed", "--no-redirect"};
  auto first = sb->Zun(issue, "\n");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // What a killed run had started is this process's to wait for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto children = [] {
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
      std::istringstream rest(stat.substr(stat.rfind(')') + 1));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == getpid()) out.insert(std::stoi(e.path().filename()));
    }
    return out;
  };
  const std::set<pid_t> before = children();
  auto orphansGone = [&] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    auto now = children();
    return std::includes(before.begin(), before.end(), now.begin(), now.end());
  };
  auto publicKey = [](const std::string& command) { return Sh(command + " 2>/dev/null").out; };
  for (std::string signal : {"INT", "KILL"}) {
    int stopped = 0;
    for (int n = 1; n <= 40; ++n) {
      SCOPED_TRACE("SIG" + signal + " at process start #" + std::to_string(n));
      std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e", "trace=clone,clone3,vfork,fork", "-e",
                                       "inject=clone,clone3,vfork,fork:signal=" + signal + ":when=" + std::to_string(n),
                                       Program("zun")};
      args.insert(args.end(), issue.begin(), issue.end());
      auto r = sb->Run("/usr/bin/strace", args, "y\n");
      ASSERT_TRUE(WaitUntil(orphansGone, 30000));
      std::string chainKey = publicKey("openssl x509 -noout -pubkey -in " + live + "/fullchain.pem");
      ASSERT_FALSE(chainKey.empty());
      EXPECT_EQ(publicKey("openssl pkey -pubout -in " + live + "/privkey.pem"), chainKey);
      auto test = Sh("nginx -t");
      EXPECT_EQ(test.status, 0) << test.err;
      if (r.status == 0) break;
      ++stopped;
    }
    EXPECT_GT(stopped, 3) << "the signals came after the copies were written";
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(copies)) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "live");
    EXPECT_THAT(entries[1], testing::StartsWith("pair."));
    EXPECT_EQ(ReadFile(live + "/fullchain.pem"), ReadFile(pair + "/fullchain.pem"));
    EXPECT_EQ(ReadFile(live + "/privkey.pem"), ReadFile(pair + "/privkey.pem"));
  }
}

TEST_F(DebianTest, RootsNginxServesRootsCopiesOfThePairs) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"},
                                          {"com-example/app", "static", "app.zun.test"}}));
  const std::string sites = "/etc/nginx/sites-available", site = sites + "/zun__web.zun.test.conf";
  const std::string copies = sites + "/.zun-certs__web.zun.test", pair = root + "/ssl/hosts/web.zun.test";
  const std::string chain = pair + "/fullchain.pem", key = pair + "/privkey.pem";
  auto served = [](const std::string& host) {
    return Sh("openssl s_client -connect 127.0.0.1:443 -servername " + host +
              " </dev/null 2>/dev/null | openssl x509").out;
  };
  auto firstCert = [](const std::string& file) { return Sh("openssl x509 -in '" + file + "'").out; };
  auto serving = [&](const std::string& host, const std::string& file) {
    return WaitUntil([&] { return served(host) == firstCert(file); }, 10000);
  };
  auto rootsWithMode = [](const std::string& path, uint32_t mode) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == mode;
  };

  auto issued = sb->Zun({"ssl", "issue", "web.zun.test", "--provider=self-signed", "--no-redirect"}, "\n");
  ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
  EXPECT_THAT(issued.err, HasSubstr("zun needs to write " + site + " and copy the certificate pair " + chain + ", " +
                                    key + " for root with elevated (sudo) privileges [Y/n]: "));
  EXPECT_THAT(ReadFile(site), HasSubstr("ssl_certificate " + copies + "/live/fullchain.pem;\n"));
  EXPECT_THAT(ReadFile(site), HasSubstr("ssl_certificate_key " + copies + "/live/privkey.pem;\n"));
  EXPECT_THAT(ReadFile(site), Not(HasSubstr(pair)));
  EXPECT_TRUE(rootsWithMode(copies, 0755));
  EXPECT_TRUE(rootsWithMode(copies + "/live/fullchain.pem", 0644));
  EXPECT_TRUE(rootsWithMode(copies + "/live/privkey.pem", 0600));
  EXPECT_EQ(ReadFile(copies + "/live/fullchain.pem"), ReadFile(chain));
  EXPECT_EQ(ReadFile(copies + "/live/privkey.pem"), ReadFile(key));
  EXPECT_TRUE(serving("web.zun.test", chain)) << served("web.zun.test");
  auto diagnosed = sb->Zun({"diagnose", "web.zun.test"}, "\n");
  EXPECT_EQ(diagnosed.status, 0) << diagnosed.out;
  EXPECT_THAT(diagnosed.out, HasSubstr(", vhost ok, config test ok\n"));
  EXPECT_THAT(diagnosed.out, Not(HasSubstr("[FAIL]")));

  // A pair replaced in the workspace by hand reaches root's copy only with
  // a host write: diagnose names the copy still served, and the fix.
  MakeSelfSigned(pair, {"web.zun.test"});
  sb->GiveToUser(pair);
  auto older = sb->Zun({"diagnose", "web.zun.test"}, "\n");
  EXPECT_EQ(older.status, 1) << older.out;
  EXPECT_THAT(older.out, HasSubstr("the web server still serves an earlier certificate for web.zun.test, root's copy " +
                                   copies + "/live/fullchain.pem, not the pair on record"));
  EXPECT_THAT(older.out, HasSubstr("zun host add web.zun.test --target=com-example/web --replace"));
  mustZun({"host", "add", "web.zun.test", "--target=com-example/web", "--domain-type=local", "--replace"});
  EXPECT_EQ(ReadFile(copies + "/live/privkey.pem"), ReadFile(key));
  EXPECT_TRUE(serving("web.zun.test", chain)) << served("web.zun.test");
  auto current = sb->Zun({"diagnose", "web.zun.test"}, "\n");
  EXPECT_EQ(current.status, 0) << current.out;
  // A host write that keeps the pair keeps root's copy, key and all, as
  // it is: no new generation.
  const fs::path generation = fs::read_symlink(copies + "/live");
  mustZun({"host", "add", "web.zun.test", "--target=com-example/web", "--domain-type=local", "--replace"});
  EXPECT_EQ(fs::read_symlink(copies + "/live"), generation);
  EXPECT_EQ(ReadFile(copies + "/live/privkey.pem"), ReadFile(key));

  // A change the server refuses (a snippet it does not know) leaves root's
  // copies, the pair on record and what is served as they were.
  const std::string oldChain = ReadFile(chain), oldKey = ReadFile(key);
  const std::string bad = serviceDir("com-example/web") + "/.zun/nginx/bad.conf";
  sb->Write(bad, "no_such_directive on;\n");
  auto refused = sb->Zun({"ssl", "issue", "web.zun.test", "--provider=self-signed", "--no-redirect"}, "\n\n\n");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("nginx rejected the configuration for web.zun.test"));
  fs::remove(bad);
  EXPECT_EQ(ReadFile(chain), oldChain);
  EXPECT_EQ(ReadFile(copies + "/live/fullchain.pem"), oldChain);
  EXPECT_EQ(ReadFile(copies + "/live/privkey.pem"), oldKey);
  EXPECT_TRUE(rootsWithMode(copies + "/live/privkey.pem", 0600));
  EXPECT_FALSE(fs::exists(sites + "/.zun-snippets__web.zun.test"));

  // What the operator's account may plant in place of the pair: a link to
  // a key only root may read, a named pipe. The next consented change
  // refuses it, naming the file, and changes nothing root serves.
  const std::string secret = "/etc/zun-secret.key";
  mustSh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + secret + " 2>/dev/null && chmod 600 " +
         secret);
  const std::string siteBefore = ReadFile(site);
  const std::pair<std::string, std::string> plants[] = {{key, "ln -s " + secret}, {chain, "mkfifo"}};
  for (const auto& [file, plant] : plants) {
    SCOPED_TRACE(plant);
    ASSERT_EQ(sb->Run("sh", {"-c", "mv \"$0\" \"$0.saved\" && " + plant + " \"$0\"", file}).status, 0);
    auto r = sb->Zun({"ssl", "redirect", "web.zun.test", "on"}, "\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(file + " is not a regular file (a symbolic link or another kind of file): nginx runs "
                                 "as root here and serves root's copy of the certificate pair, which is taken from "
                                 "regular files only; put the file itself there\n"));
    EXPECT_EQ(ReadFile(site), siteBefore);
    EXPECT_EQ(ReadFile(copies + "/live/fullchain.pem"), oldChain);
    EXPECT_EQ(ReadFile(copies + "/live/privkey.pem"), oldKey);
    EXPECT_EQ(served("web.zun.test"), firstCert(copies + "/live/fullchain.pem"));
    if (file == key) {
      ASSERT_EQ(sb->Run("sh", {"-c", "rm \"$0\" && mv \"$0.saved\" \"$0\"", file}).status, 0);
    }
  }

  // certbot's renewal hook, as root, for the other host while the pipe
  // stays: root's server opens only root's copies, so nothing blocks it,
  // and it serves certbot's renewed pair from root's copy of it.
  const std::string appPair = root + "/ssl/hosts/app.zun.test", appCopies = sites + "/.zun-certs__app.zun.test";
  MakeSelfSigned(appPair, {"app.zun.test"});
  sb->Write(appPair + "/ssl.json", "{\"enabled\": true, \"provider\": \"letsencrypt\", \"certFile\": \"" + appPair +
                                       "/fullchain.pem\", \"keyFile\": \"" + appPair +
                                       "/privkey.pem\", \"autoRenew\": \"enabled\", \"forceHttps\": false}\n");
  sb->GiveToUser(root + "/ssl");
  const std::string lineage = "/etc/letsencrypt/live/app.zun.test";
  mustSh("echo host_provider=nginx > /etc/zun-root.config");
  for (int renewal = 0; renewal < 2; ++renewal) {
    SCOPED_TRACE(renewal);
    // As certbot keeps a lineage: links in the live folder to the files of
    // its archive.
    auto made = MakeSelfSigned("/etc/letsencrypt/archive/app.zun.test/" + std::to_string(renewal), {"app.zun.test"});
    mustSh("mkdir -p " + lineage + " && ln -sfn " + made.cert + " " + lineage + "/fullchain.pem && ln -sfn " + made.key +
           " " + lineage + "/privkey.pem");
    const CertPair renewed{lineage + "/fullchain.pem", lineage + "/privkey.pem"};
    auto hook = sb->RunAs("", "env", {"ZUN_HOME=" + root, "ZUN_CONFIG_FILE=/etc/zun-root.config",
                                      "RENEWED_LINEAGE=" + lineage, "timeout", "150", Program("zun"), "ssl", "sync",
                                      "app.zun.test", "--skip-if-busy"});
    ASSERT_EQ(hook.status, 0) << hook.out << hook.err;
    EXPECT_TRUE(hook.out.ends_with("[OK] Certificate for app.zun.test refreshed from " + renewed.cert + "\n"))
        << hook.out;
    EXPECT_EQ(ReadFile(appCopies + "/live/fullchain.pem"), ReadFile(renewed.cert));
    EXPECT_EQ(ReadFile(appCopies + "/live/privkey.pem"), ReadFile(renewed.key));
    EXPECT_TRUE(rootsWithMode(appCopies + "/live/privkey.pem", 0600));
    EXPECT_TRUE(serving("app.zun.test", renewed.cert)) << served("app.zun.test");
    EXPECT_EQ(served("web.zun.test"), firstCert(copies + "/live/fullchain.pem"));
  }
  ASSERT_EQ(sb->Run("sh", {"-c", "rm \"$0\" && mv \"$0.saved\" \"$0\"", chain}).status, 0);

  auto removed = sb->Zun({"ssl", "remove", "app.zun.test", "--yes"}, "\n");
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(appCopies));
  EXPECT_THAT(ReadFile(sites + "/zun__app.zun.test.conf"), Not(HasSubstr(".zun-certs__")));
  mustZun({"host", "remove", "web.zun.test", "--yes"});
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_FALSE(fs::exists(site));
}

// zun run starts a stopped nginx through sudo; one that stays down fails
// the run and counts in its summary.
TEST_F(DebianTest, RunStartsAStoppedServerAndFailsWhenItStaysDown) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  page("com-example/web", "index.html", "static site\n");
  ASSERT_NO_FATAL_FAILURE(stopServer("nginx"));

  auto started = sb->Zun({"run"}, "\n");
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_THAT(started.out, HasSubstr("[OK] nginx started\n"));
  EXPECT_THAT(started.out, HasSubstr("[INFO] 2/2 services running (0 failed)\n"));
  EXPECT_EQ(started.err, "zun needs to run '/usr/sbin/nginx' with elevated (sudo) privileges [Y/n]: ");
  EXPECT_TRUE(serverRunning("nginx"));
  EXPECT_TRUE(serves("web.zun.test", 200, "static site\n"));

  // A configuration nginx refuses keeps it down.
  ASSERT_NO_FATAL_FAILURE(stopServer("nginx"));
  mustSh("echo 'no_such_directive on;' > /etc/nginx/conf.d/broken.conf");
  auto down = sb->Zun({"run"}, "\n");
  EXPECT_EQ(down.status, 1) << down.out << down.err;
  EXPECT_THAT(down.err, HasSubstr("[WARN] could not start nginx: exit status 1\n"));
  EXPECT_TRUE(down.out.ends_with("\n[INFO] 2/3 services running (1 failed)\n")) << down.out;
  // The reason is the configuration test's own error line.
  EXPECT_THAT(down.err, ::testing::ContainsRegex("ERROR: the web server \\(nginx\\) is not running: its configuration "
                                                 "test fails: [^\n]*unknown directive \"no_such_directive\" in "
                                                 "/etc/nginx/conf.d/broken.conf:1\n$"))
      << down.err;
  EXPECT_FALSE(serverRunning("nginx"));
}

// What diagnose finds that the web server's workers (www-data) meet and
// the operator does not: a pool socket of the operator's group alone and a
// home folder of mode 0700; and it runs the test the operator configured,
// a line that a second setup keeps.
TEST_F(DebianTest, DiagnoseSeesWhatTheWorkersMeetAndRunsTheConfiguredTest) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "php", "shop.zun.test"},
                                          {"com-example/web", "static", "web.zun.test"}}));
  page("com-example/shop", "index.php", "<?php echo 'php says ', 6 * 7, \"\\n\";\n");
  page("com-example/web", "index.html", "static site\n");
  ASSERT_TRUE(serves("shop.zun.test", 200, "php says 42\n"));

  // A pool whose socket only the operator's group may use, as a pool
  // written for a web server that runs as the operator has it.
  const std::string pool = "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf";
  const std::string socket = "/run/php/zun_com-example_shop.sock";
  mustSh("sed -i 's/^listen.group = www-data$/listen.group = zuntest/' " + pool +
         " && service php8.2-fpm restart >/dev/null");
  ASSERT_TRUE(WaitUntil([] { return HttpGet("shop.zun.test").status == 502; }, 5000));
  auto refused = sb->Zun({"diagnose", "shop.zun.test"}, "\n");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("[FAIL] files     workers as www-data cannot connect to " + socket + "\n"));
  EXPECT_THAT(refused.out,
              HasSubstr("     zun service reload com-example/shop   # gives the pool's socket the web server's group\n"));
  EXPECT_THAT(refused.out, Not(HasSubstr("zun service restart"))) << refused.out;
  EXPECT_THAT(refused.out, Not(HasSubstr("zun doctor"))) << refused.out;
  // The fix it names: the pool rewritten, its socket given the group.
  mustZun({"service", "reload", "com-example/shop"});
  EXPECT_TRUE(serves("shop.zun.test", 200, "php says 42\n")) << HttpGet("shop.zun.test").status;
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, getgrnam("www-data")->gr_gid);

  // A home folder the workers may not enter.
  fs::permissions(sb->home, fs::perms::owner_all);
  auto closed = sb->Zun({"diagnose", "web.zun.test"}, "\n");
  EXPECT_EQ(closed.status, 1) << closed.out;
  EXPECT_THAT(closed.out, HasSubstr("[FAIL] files     workers as www-data cannot enter " + sb->home + "\n"));
  // setup's access-list entry for the workers is masked now: only a new
  // entry helps, the other bits would not.
  EXPECT_THAT(closed.out, HasSubstr("     setfacl -m u:www-data:x " + sb->home + "\n"));
  EXPECT_THAT(closed.out, Not(HasSubstr("chmod o+x " + sb->home)));
  // doctor fails the walk to the workspace, with the fix; a static site
  // added now is no ready site: its add and its host's add fail, naming
  // the folder and the fix, and keep what they made. As in diagnose, no
  // chmod o+x is offered: the masked entry would still keep them out.
  const std::string fix = "setfacl -m u:www-data:x " + sb->home;
  auto doctor = sb->Zun({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("  ✗ nginx's workers (www-data) may not enter " + sb->home +
                                    ", on the way to ZUN_HOME: no site there can answer\n[INFO] Fix: " + fix + "\n"));
  EXPECT_EQ(doctor.status, 1);
  const std::string outOfReach = "ERROR: the document root of com-example/more (" + serviceDir("com-example/more") +
                                 "/public) is out of the web server's reach: nginx's workers (www-data) may not "
                                 "enter " + sb->home + ".\n       ";
  auto added = sb->Zun({"service", "add", "com-example/more", "--service-type=static"});
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err, outOfReach + "com-example/more is added, and answers once they may: " + fix + "\n");
  auto hosted = sb->Zun({"host", "add", "more.zun.test", "--target=com-example/more", "--domain-type=local",
                         "--add-hosts"},
                        "\n");
  EXPECT_EQ(hosted.status, 1);
  EXPECT_THAT(hosted.out, Not(HasSubstr("Host ready")));
  EXPECT_TRUE(hosted.err.ends_with(outOfReach + "The host more.zun.test is configured, and answers once they may: " +
                                   fix + "\n"))
      << hosted.err;
  // Nor does create, Enter at its questions: its steps print no ready
  // line, and it fails at its end with the folder and the fix.
  auto created = sb->Zun({"create", "made.zun.test"}, "\n\n\ny\n\n\n\n\n");
  EXPECT_EQ(created.status, 1);
  for (const char* ready : {"Service ready", "Host ready", "ZUN Service Ready"}) {
    EXPECT_THAT(created.out, Not(HasSubstr(ready))) << created.out;
  }
  EXPECT_THAT(created.out, HasSubstr("[OK] hosts entry added\n"));
  EXPECT_TRUE(created.err.ends_with(
      "ERROR: the document root of test-zun/made (" + serviceDir("test-zun/made") +
      "/public) is out of the web server's reach: nginx's workers (www-data) may not enter " + sb->home +
      ".\n       test-zun/made is created with its host made.zun.test, and answers once they may: " + fix + "\n"))
      << created.err;
  // The access list the fix suggests is honoured; nothing else needs
  // running.
  mustSh("setfacl -m u:www-data:x " + sb->home);
  page("com-example/more", "index.html", "more\n");
  EXPECT_EQ(HttpGet("more.zun.test").body, "more\n");
  page("test-zun/made", "index.html", "made\n");
  EXPECT_EQ(HttpGet("made.zun.test").body, "made\n");
  EXPECT_THAT(sb->Zun({"diagnose", "web.zun.test"}, "\n").out, HasSubstr("[PASS] files     workers as www-data can reach "));

  // The operator's own test command, kept by a second setup, is the one
  // diagnose runs.
  sb->Write(sb->configFile, sb->Read(sb->configFile) +
                                "NGINX_TEST_COMMAND=echo 'nginx: [emerg] from the configured test' >&2; exit 1\n");
  auto again = sb->Zun({"setup"}, std::string(16, '\n'));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(sb->Read(sb->configFile),
              HasSubstr("\nNGINX_TEST_COMMAND=echo 'nginx: [emerg] from the configured test'"));
  // nginx is root's: the operator's settings name no command it runs, so
  // diagnose runs the system's test and says which setting it left out.
  auto ignored = sb->Zun({"diagnose", "web.zun.test"}, "\n");
  EXPECT_THAT(ignored.out, HasSubstr("[PASS] nginx     running, vhost ok, config test ok\n"));
  EXPECT_THAT(ignored.err, HasSubstr("ignored NGINX_TEST_COMMAND of this account's settings"));
  // Root's own settings file (readable, as root may leave it) names it:
  // that is the test diagnose runs.
  mustSh("mount -t tmpfs -o mode=0755 tmpfs /root && mkdir -m 0755 /root/.zun && printf '%s\\n' "
         "\"NGINX_TEST_COMMAND=echo 'nginx: [emerg] from the configured test' >&2; exit 1\" > /root/.zun/config");
  auto configured = sb->Zun({"diagnose", "web.zun.test"}, "\n");
  EXPECT_THAT(configured.out, HasSubstr("[FAIL] nginx     running, but config test FAILED"));
  EXPECT_THAT(configured.out, HasSubstr("nginx: [emerg] from the configured test"));
}

// The group a pool's socket gets comes from the web server that root runs:
// a program that another account names nginx is no web server, and giving
// its group the socket would let that account run code as the operator
// through the pool.
TEST_F(DebianTest, PoolSocketGroupIsNotTakenFromAnotherAccountsProcessNamedNginx) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({}));
  ASSERT_NO_FATAL_FAILURE(stopServer("nginx"));
  const std::string fake = sb->root + "/other/nginx";
  fs::create_directories(sb->root + "/other");
  fs::copy_file("/bin/sleep", fake);
  Background other({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", fake, "600"});
  ASSERT_TRUE(WaitUntil([] { return Sh("pgrep -x -u nobody nginx").status == 0; }, 5000));

  mustZun({"service", "add", "com-example/shop", "--service-type=php"});
  EXPECT_THAT(ReadFile("/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf"),
              HasSubstr("\nlisten.owner = zuntest\nlisten.group = www-data\n"));
  struct stat st {};
  ASSERT_EQ(stat("/run/php/zun_com-example_shop.sock", &st), 0);
  EXPECT_EQ(st.st_gid, getgrnam("www-data")->gr_gid);
}

// php-fpm's pid file lies in /run/php, which belongs to www-data: what that
// account leaves there is read with a bound, so a pid file grown to 64 GiB
// neither exhausts zun's memory (held to 1 GiB here) nor stops a pool change.
TEST_F(DebianTest, PoolChangeReadsTheMastersPIDFileWithABound) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "php", "shop.zun.test"}}));
  const std::string pidFile = "/run/php/php8.2-fpm.pid";
  mustSh("runuser -u www-data -- sh -c 'cp " + pidFile + " /run/php/grown && truncate -s 64G /run/php/grown && mv -f " +
         "/run/php/grown " + pidFile + "'");
  auto argv = sb->Command(Program("zun"), {"service", "reload", "com-example/shop"});
  argv.insert(argv.begin(), {"--as=1073741824", "--"});
  auto r = RunProgram("prlimit", argv, "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The reloaded master wrote its pid file again.
  EXPECT_LT(fs::file_size(pidFile), 16u);
}

// Under systemd, Debian's php8.2-fpm.service keeps php-fpm in the
// foreground, so its graceful reload re-executes the master under the same
// process id. A stand-in systemctl does what that unit does (systemd is not
// the init system here): start runs php-fpm --nodaemonize, reload sends the
// master USR2.
TEST_F(DebianTest, PoolChangesApplyUnderSystemdWhoseMasterKeepsItsPID) {
  const std::string pidFile = "/run/php/php8.2-fpm.pid";
  const std::string calls = "/run/zun-systemctl.calls";
  mustSh("service php8.2-fpm stop >/dev/null && mkdir -p /run/systemd/system");
  WriteScript("/run/zun-systemctl",
              "#!/bin/sh\n"
              "echo \"$* [uid=$(id -u)]\" >> " + calls + "\n"
              "pid=" + pidFile + "\n"
              "case \"$1\" in\n"
              "  start) setsid /usr/sbin/php-fpm8.2 --nodaemonize --fpm-config /etc/php/8.2/fpm/php-fpm.conf "
              "</dev/null >/dev/null 2>&1 &\n"
              "    for i in $(seq 100); do [ -s $pid ] && exit 0; sleep 0.1; done; exit 1 ;;\n"
              "  reload) kill -USR2 \"$(cat $pid)\" ;;\n"
              "  *) exit 1 ;;\n"
              "esac\n");
  mustSh("mount --bind /run/zun-systemctl /usr/bin/systemctl && systemctl start php8.2-fpm");
  std::string master = ReadFile(pidFile);

  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "php", "shop.zun.test"}}));
  page("com-example/shop", "index.php", "<?php echo ini_get('memory_limit'), \"\\n\";\n");
  EXPECT_TRUE(serves("shop.zun.test", 200, "128M\n")) << HttpGet("shop.zun.test").body;
  sb->Write(serviceDir("com-example/shop") + "/.zun/php.ini", "memory_limit = 77M\n");
  mustZun({"service", "reload", "com-example/shop"});
  EXPECT_TRUE(serves("shop.zun.test", 200, "77M\n")) << HttpGet("shop.zun.test").body;
  mustZun({"service", "remove", "com-example/shop", "--cascade", "--yes"});
  EXPECT_FALSE(fs::exists("/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf"));
  EXPECT_FALSE(fs::exists("/run/php/zun_com-example_shop.sock"));
  // One master all along, reloaded once for each change, through sudo.
  EXPECT_EQ(ReadFile(pidFile), master);
  EXPECT_EQ(ReadFile(calls), "start php8.2-fpm [uid=0]\n" + std::string("reload php8.2-fpm [uid=0]\n") +
                                 "reload php8.2-fpm [uid=0]\nreload php8.2-fpm [uid=0]\n");
}

// The commands diagnose suggests for a folder the workers may not enter
// name that folder as one word, also when its path holds a blank: pasted
// as printed, they must not open up some other folder.
TEST_F(DebianTest, DiagnoseFixesNameAFolderWithABlankAsOneWord) {
  ASSERT_NO_FATAL_FAILURE(startServer("nginx"));
  const std::string sites = sb->home + "/my sites";
  sb->Mkdir(sites);
  root = sites + "/zun";
  auto s = sb->Zun({"setup"}, "\n2\n" + root + "\n1\n" + std::string(12, '\n'));
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  ASSERT_NO_FATAL_FAILURE(addSite({"com-example/web", "static", "web.zun.test"}));
  fs::permissions(sites, fs::perms::owner_all);

  auto d = sb->Zun({"diagnose", "web.zun.test"}, "\n");
  EXPECT_EQ(d.status, 1) << d.out;
  const std::string quoted = "'" + sites + "'";
  EXPECT_THAT(d.out, HasSubstr("[FAIL] files     workers as www-data cannot enter " + sites + "\n"));
  EXPECT_THAT(d.out, HasSubstr("     chmod o+x " + quoted + "   # or: setfacl -m u:www-data:x " + quoted + "\n"));
}

// A php service's pool reloaded while another php site takes requests, one
// at a time. The graceful reload keeps every pool's socket open, so no
// request is refused and those that wait in the other site's queue are
// served by the new workers. What it cannot keep: Debian's php-fpm.conf
// sets no process_control_timeout (a global setting, the operator's), so
// the master stops the old workers of every pool at once, and the one
// request a worker of the other site holds at that instant may be cut off.
TEST_F(DebianTest, ReloadingOnePHPServiceKeepsAnotherSitesSocketOpen) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "php", "shop.zun.test"},
                                          {"com-example/blog", "php", "blog.zun.test"}}));
  page("com-example/blog", "index.php", "<?php echo \"blog\\n\";\n");
  ASSERT_TRUE(serves("blog.zun.test", 200, "blog\n"));

  std::atomic<bool> reloaded{false};
  RunResult reload;
  std::thread reloader([&] {
    reload = sb->Zun({"service", "reload", "com-example/shop"}, "\n");
    reloaded = true;
  });
  // Requests from before the reload starts until after it ended, 60 at least.
  int sent = 0;
  std::vector<HttpResponse> failed;
  while (!reloaded || sent < 60) {
    auto r = HttpGet("blog.zun.test");
    if (r.status != 200 || r.body != "blog\n") failed.push_back(r);
    ++sent;
  }
  reloader.join();
  ASSERT_EQ(reload.status, 0) << reload.out << reload.err;
  std::string log = ReadFile("/var/log/nginx/blog.zun.test.error.log");
  std::cout << "requests during the reload: " << sent << ", failed: " << failed.size() << "\n";
  // A restart closes and removes the sockets (some 9 of 60 requests got 502
  // so): no request found the socket closed or gone.
  EXPECT_THAT(log, Not(HasSubstr("connect() to unix:"))) << log;
  ASSERT_LE(failed.size(), 1u) << failed.size() << " of " << sent << " requests failed, the first with "
                               << failed[0].status << ": " << failed[0].body << "\n"
                               << log;
  if (failed.empty()) return;
  // The one cut off, as nginx's log tells: a 502 for a request the old
  // worker had taken, or, past the header, an answer that ends early.
  EXPECT_EQ(Count(log, "[error]"), 1u) << log;
  auto cut = [&](const std::string& phase) {
    return std::regex_search(log, std::regex("\\[error\\] .* while " + phase +
                                             " upstream, .*upstream: \"fastcgi://unix:/run/php/"
                                             "zun_com-example_blog\\.sock:\""));
  };
  EXPECT_TRUE((failed[0].status == 502 && cut("(sending request to|reading response header from)")) || cut("reading"))
      << failed[0].status << ": " << failed[0].body << "\n"
      << log;
}

}  // namespace
}  // namespace zun::e2e
