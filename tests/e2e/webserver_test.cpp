// The web-server layer against a real nginx (Debian's) started under a
// temporary prefix in the test's own network namespace: the default host,
// host files of every kind served for real, HTTPS, the configuration test
// with its restore, `zun host test` and `zun host reload`, the running test,
// and the PHP-FPM listen addresses read through a real php-fpm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kUsageHead = "ZUN Host v1.0.2\n\nUsage:\n";

class NginxTest : public WebServerTest {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
    stockDefault = ReadFile("/etc/nginx/sites-available/default");
    IsolateSystemFolders();
    sb = std::make_unique<Sandbox>();
    sb->InitWorkspace();
    nginx = std::make_unique<Nginx>(sb->root);
    server = nginx.get();
    serverName = "nginx";
    configure();
  }

  std::unique_ptr<Nginx> nginx;
  std::string stockDefault;  // Debian's own "default" site
};

TEST_F(NginxTest, DefaultHostAnswersUnknownNames) {
  nginx->Start();
  auto r = driver({"default-host"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "skipped=false regenerated=false\n");
  // The test's routine lines are shown only when it fails.
  EXPECT_EQ(r.err.find("test is successful"), std::string::npos) << r.err;
  std::string site = nginx->sitesAvailable + "/000_zun_default.conf";
  std::string publicDir = sb->zunHome + "/domains/default/web/public";
  EXPECT_EQ(fs::read_symlink(nginx->sitesEnabled + "/000_zun_default.conf"), site);
  EXPECT_NE(sb->Read(site).find("    root " + publicDir + ";\n"), std::string::npos);
  EXPECT_NE(sb->Read(site).find("    access_log " + nginx->logDir + "/zun-default.access.log;\n"), std::string::npos);

  std::string index = sb->Read(publicDir + "/index.html");
  EXPECT_EQ(index.size(), 368u);
  ASSERT_TRUE(serves("unknown.test", index));
  defaultPageAnswers404(index);
  EXPECT_TRUE(Eventually(HttpGet, "other.test", "/assets/app.css",
                         testing::AllOf(StatusIs(200), Body(sb->Read(publicDir + "/assets/app.css")))));

  // Nothing to do the second time.
  auto again = driver({"default-host"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "skipped=true regenerated=false\n");

  // A file written for another workspace is rewritten.
  sb->Write(site, "server {\n    listen 80 default_server;\n    root /old/zun/domains/default/web/public;\n}\n");
  auto stale = driver({"default-host"});
  EXPECT_EQ(stale.status, 0) << stale.err;
  EXPECT_EQ(stale.out, "skipped=false regenerated=true\n");
  EXPECT_NE(sb->Read(site).find(publicDir), std::string::npos);

  // Only the link missing: it is made again, nothing rewritten.
  fs::remove(nginx->sitesEnabled + "/000_zun_default.conf");
  auto relink = driver({"default-host"});
  EXPECT_EQ(relink.status, 0) << relink.err;
  EXPECT_EQ(relink.out, "skipped=false regenerated=false\n");
  EXPECT_TRUE(fs::is_symlink(nginx->sitesEnabled + "/000_zun_default.conf"));
  EXPECT_TRUE(serves("unknown.test", index));
}

// Debian's stock "default" site claims default_server too: the default host
// is refused, put back, nothing is reloaded, and the error names the site.
TEST_F(NginxTest, DefaultHostNextToTheStockDefaultSiteIsRestored) {
  ASSERT_NE(stockDefault.find("default_server"), std::string::npos) << "Debian's default site is missing";
  sb->Write(nginx->sitesAvailable + "/default", stockDefault);
  fs::create_symlink(nginx->sitesAvailable + "/default", nginx->sitesEnabled + "/default");
  std::string marker = sb->Path("reloaded");
  configure("NGINX_RELOAD_COMMAND=touch " + marker + " && " + nginx->ReloadCommand() + "\n");
  nginx->Start();
  auto before = HttpGet("unknown.test");
  ASSERT_NE(before.status, 0);

  auto r = driver({"default-host"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "skipped=false regenerated=false\n");
  EXPECT_NE(r.err.find("a duplicate default server for 0.0.0.0:80"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("ERROR: nginx rejected the default host " + nginx->sitesAvailable +
                              "/000_zun_default.conf: another enabled site also claims default_server on port 80 (" +
                              nginx->sitesEnabled +
                              "/default); disable it so the default host can answer unknown names. The previous file "
                              "was restored and nothing was reloaded: exit status 1\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesAvailable + "/000_zun_default.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesEnabled + "/000_zun_default.conf")));
  EXPECT_FALSE(fs::exists(marker));
  auto after = HttpGet("unknown.test");
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.body, before.body);
  auto test = sb->Zun({"host", "test"});
  EXPECT_EQ(test.status, 0) << test.err;
}

TEST_F(NginxTest, StaticPhpAndProxiedHostsServe) {
  PhpFpm fpm(sb->root);
  fpm.Start();
  Backend backend;
  configure("PHP_FPM_ENDPOINT=unix:" + fpm.socket + "\n");
  nginx->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);

  page("com-example/site", "index.html", "static site\n");
  page("com-example/shop", "index.php", "<?php echo 'php ', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION, ' ', $_SERVER['SCRIPT_NAME'], ' ', ($_SERVER['PATH_INFO'] ?? '') ?: '-';\n");
  writeHost({"--host=site.test", "--target=com-example/site", "--type=static"});
  writeHost({"--host=shop.test", "--target=com-example/shop", "--type=php"});
  writeHost({"--host=api.test", "--target=com-example/api", "--type=node", "--port=" + std::to_string(backend.port())});

  EXPECT_TRUE(serves("site.test", "static site\n"));
  EXPECT_TRUE(serves("shop.test", "php 8.2 /index.php -"));
  EXPECT_TRUE(serves("shop.test", "php 8.2 /index.php /extra/path", "/index.php/extra/path"));
  EXPECT_TRUE(Eventually(HttpGet, "shop.test", "/missing.php", StatusIs(404)));
  EXPECT_TRUE(serves("api.test", "backend host=api.test proto=http"));
  EXPECT_TRUE(Eventually(HttpGet, "elsewhere.test", "/", BodyHas("Application Not Found")));
  // Every write leaves the reference file, never loaded by nginx.
  std::string reference = sb->Read(serviceDir("com-example/api") + "/.zun/nginx/default.conf.example");
  EXPECT_NE(reference.find("#         proxy_pass http://127.0.0.1:" + std::to_string(backend.port()) + ";\n"),
            std::string::npos);
}

TEST_F(NginxTest, HttpsOnceACertificatePairExists) {
  auto pair = MakeSelfSigned(sb->Path("cert"), {"app.test", "www.app.test"});
  nginx->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("com-example/app", "index.html", "secure site\n");
  std::vector<std::string> flags = {"--host=app.test",   "--target=com-example/app", "--aliases=www.app.test",
                                    "--preferred=app.test", "--ssl-cert=" + pair.cert, "--ssl-key=" + pair.key,
                                    "--acme"};
  writeHost(flags);
  ASSERT_TRUE(Eventually(HttpsGet, "app.test", "/", Body("secure site\n")));
  EXPECT_TRUE(serves("app.test", "secure site\n"));
  EXPECT_TRUE(Eventually(HttpsGet, "www.app.test", "/a?b=1", RedirectsTo(301, "https://app.test/a?b=1")));

  // Forced: plain HTTP only answers challenges and redirects.
  sb->Write(sb->zunHome + "/ssl/acme/.well-known/acme-challenge/token1", "challenge-answer");
  flags.push_back("--force-https");
  writeHost(flags);
  ASSERT_TRUE(Eventually(HttpGet, "app.test", "/", RedirectsTo(301, "https://app.test/")));
  EXPECT_TRUE(Eventually(HttpGet, "www.app.test", "/x/y?z=2", RedirectsTo(301, "https://app.test/x/y?z=2")));
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/.well-known/acme-challenge/token1",
                         testing::AllOf(StatusIs(200), Body("challenge-answer"))));
  EXPECT_TRUE(Eventually(HttpsGet, "app.test", "/", Body("secure site\n")));
}

// A wildcard name serves its subdomains (its host check must not turn them
// away to the default site).
TEST_F(NginxTest, WildcardHostServesSubdomains) {
  nginx->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("test-wild/web", "index.html", "wildcard site\n");
  writeHost({"--host=*.wild.test", "--target=test-wild/web", "--aliases=wild.test"});
  // Workers of the old configuration may still take a connection or two
  // after the reload: each name is polled.
  EXPECT_TRUE(serves("a.wild.test", "wildcard site\n"));
  EXPECT_TRUE(serves("x.y.wild.test", "wildcard site\n"));
  EXPECT_TRUE(serves("wild.test", "wildcard site\n"));
  EXPECT_TRUE(Eventually(HttpGet, "wild.test.example", "/", BodyHas("Application Not Found")));
}

// A workspace whose path holds a blank and a ";" reaches the host files
// quoted: nginx reads the paths whole and no directive is cut short.
TEST_F(NginxTest, PathsWithBlanksAndSemicolonsAreQuoted) {
  sb->zunHome = sb->root + "/my sites;x/zun";
  sb->InitWorkspace();
  nginx->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("com-example/app", "index.html", "quoted paths\n");
  writeHost({"--host=app.test", "--target=com-example/app"});
  EXPECT_TRUE(serves("app.test", "quoted paths\n"));
  EXPECT_TRUE(Eventually(HttpGet, "unknown.test", "/", BodyHas("Application Not Found")));
  EXPECT_NE(sb->Read(nginx->sitesAvailable + "/zun__app.test.conf")
                .find("    root \"" + sb->zunHome + "/domains/com-example/app/public\";\n"),
            std::string::npos);
}

// A log folder with a blank, a semicolon, a brace and a quote: each log
// file is one quoted word, which nginx accepts and writes to, for the
// default host and a host alike.
TEST_F(NginxTest, LogFolderThatNeedsQuotingIsQuoted) {
  std::string logs = sb->root + "/my logs;{\"x\"}";
  fs::create_directories(logs);
  configure("NGINX_LOG_DIR=" + logs + "\n");
  nginx->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("com-example/app", "index.html", "logged\n");
  writeHost({"--host=app.test", "--target=com-example/app"});
  EXPECT_TRUE(serves("app.test", "logged\n"));
  EXPECT_NE(HttpGet("unknown.test").body.find("Application Not Found"), std::string::npos);
  for (const char* log : {"app.test.access.log", "zun-default.access.log"}) {
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(logs + "/" + log).find("GET / ") != std::string::npos; }, 5000))
        << log;
  }
  EXPECT_NE(sb->Read(nginx->sitesAvailable + "/zun__app.test.conf")
                .find("    access_log \"" + sb->root + "/my logs;{\\\"x\\\"}/app.test.access.log\";\n"),
            std::string::npos);
}

// A workspace path holding "$": nginx would read it as a variable (the
// request's Host header choosing the folder served, with "$host"), and it has
// no escape for one, so the default host and the host files are refused with
// the path named, and nothing is written.
TEST_F(NginxTest, PathsWithADollarAreRefused) {
  sb->zunHome = sb->root + "/w$host/zun";
  sb->InitWorkspace();
  nginx->Start();
  const std::string tail = " holds \"$\", which nginx reads as the start of a variable and has no escape for; use a "
                           "path without \"$\"\n";
  auto def = driver({"default-host"});
  EXPECT_EQ(def.status, 1);
  EXPECT_EQ(def.err, "ERROR: the default public path \"" + sb->zunHome + "/domains/default/web/public\"" + tail);
  page("com-example/app", "index.html", "app\n");
  auto host = driver({"write-host", "--host=app.test", "--target=com-example/app"});
  EXPECT_EQ(host.status, 1);
  EXPECT_EQ(host.err, "ERROR: the document root \"" + sb->zunHome + "/domains/com-example/app/public\"" + tail);
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesAvailable + "/000_zun_default.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesAvailable + "/zun__app.test.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesEnabled + "/zun__app.test.conf")));
  EXPECT_EQ(sb->Zun({"host", "test"}).status, 0);
}

TEST_F(NginxTest, DefaultHostWithAQuoteAndABackslashIsWrittenOnce) { defaultHostWithAQuoteAndABackslashIsWrittenOnce(); }

TEST_F(NginxTest, CapitalisedHostAndAliasServeAndRedirect) { capitalisedHostAndAliasServeAndRedirect(); }

TEST_F(NginxTest, InvalidCustomSnippetRestoresThePreviousFiles) {
  std::string marker = sb->Path("reloaded");
  nginx->Start();
  page("com-example/app", "index.html", "version one\n");
  writeHost({"--host=app.test", "--target=com-example/app"});
  ASSERT_TRUE(serves("app.test", "version one\n"));
  configure("NGINX_RELOAD_COMMAND=touch " + marker + " && " + nginx->ReloadCommand() + "\n");
  std::string site = nginx->sitesAvailable + "/zun__app.test.conf";
  std::string link = nginx->sitesEnabled + "/zun__app.test.conf";
  std::string before = sb->Read(site);
  pid_t master = nginx->MasterPid();

  sb->Write(serviceDir("com-example/app") + "/.zun/nginx/broken.conf", "this_is_not_a_directive on;\n");
  page("com-example/app", "index.html", "version one\n");
  auto r = driver({"write-host", "--host=app.test", "--target=com-example/app", "--aliases=www.app.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown directive \"this_is_not_a_directive\""), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("ERROR: nginx rejected the configuration for app.test, so it was not reloaded and the "
                              "previous config was restored: exit status 1\n"))
      << r.err;
  EXPECT_EQ(sb->Read(site), before);
  EXPECT_EQ(fs::read_symlink(link), site);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(nginx->MasterPid(), master);
  EXPECT_TRUE(nginx->Running());
  // Still served as before (the earlier write's reload may still be on its
  // way out of the old workers).
  EXPECT_TRUE(serves("app.test", "version one\n"));
  EXPECT_NE(HttpGet("www.app.test").body, "version one\n");

  // A new host refused the same way leaves no file and no link behind.
  sb->Write(serviceDir("com-example/new") + "/.zun/nginx/broken.conf", "server_name {\n");
  auto fresh = driver({"write-host", "--host=new.test", "--target=com-example/new"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesAvailable + "/zun__new.test.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nginx->sitesEnabled + "/zun__new.test.conf")));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(NginxTest, EveryFormPassesTheConfigurationTest) {
  auto pair = MakeSelfSigned(sb->Path("cert"), {"app.test"});
  configure("PHP_FPM_ENDPOINT=127.0.0.1:9000\n");
  nginx->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  const std::vector<std::vector<std::string>> forms = {
      {"--type=static"},
      {"--type=php"},
      {"--type=node", "--port=3000"},
      {"--type=go", "--port=8080"},
      {"--type=python", "--port=8000", "--no-custom"},
      {"--aliases=www.app.test", "--preferred=app.test"},
      {"--aliases=www.app.test", "--preferred=www.app.test"},
      {"--aliases=www.app.test,shop.app.test", "--preferred=app.test"},
      {"--aliases=www.app.test,shop.app.test", "--preferred=shop.app.test"},
      {"--aliases=www.app.test", "--preferred=app.test", "--ssl-cert=" + pair.cert, "--ssl-key=" + pair.key, "--acme"},
      {"--aliases=www.app.test", "--preferred=app.test", "--ssl-cert=" + pair.cert, "--ssl-key=" + pair.key, "--acme",
       "--force-https"},
      {"--type=node", "--port=3000", "--ssl-cert=" + pair.cert, "--ssl-key=" + pair.key, "--force-https"},
  };
  for (const auto& form : forms) {
    std::vector<std::string> args = {"write-host", "--host=app.test", "--target=com-example/app"};
    args.insert(args.end(), form.begin(), form.end());
    auto r = driver(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(form) << "\n" << r.err;
  }
  auto wildcard = driver({"write-host", "--host=*.app.test", "--target=com-example/wild"});
  EXPECT_EQ(wildcard.status, 0) << wildcard.err;
}

TEST_F(NginxTest, HostTestAndReload) {
  nginx->Start();
  auto test = sb->Zun({"host", "test"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out, "[OK] nginx config test passed\n");
  EXPECT_EQ(test.err, "");
  auto reload = sb->Zun({"host", "reload", "ignored", "--words"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "[OK] nginx reloaded\n");

  sb->Write(nginx->sitesEnabled + "/broken.conf", "server { listen 80; bogus_directive; }\n");
  auto failed = sb->Zun({"host", "test"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("unknown directive \"bogus_directive\""), std::string::npos) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("nginx: configuration file " + nginx->prefix +
                                   "/conf/nginx.conf test failed\nERROR: exit status 1\n"))
      << failed.err;
  fs::remove(nginx->sitesEnabled + "/broken.conf");

  nginx->Stop();
  auto notRunning = sb->Zun({"host", "reload"});
  EXPECT_EQ(notRunning.status, 1);
  EXPECT_EQ(notRunning.out, "");
  EXPECT_TRUE(notRunning.err.ends_with("ERROR: exit status 1\n")) << notRunning.err;
}

// Without configured commands the control program runs: the configured
// nginx_bin (here a wrapper with this prefix's options, as an operator with
// a private nginx would set it) with "-t", "-s reload", and alone to start.
TEST_F(NginxTest, ControlProgramWithoutConfiguredCommands) {
  std::string wrapper = nginx->WriteWrapper(sb->Path("bin/nginx-local"));
  configure("nginx_bin=" + wrapper + "\n", false);
  auto test = sb->Zun({"host", "test"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.err, "");
  // The wrapper's test, as its failure shows.
  sb->Write(nginx->sitesEnabled + "/broken.conf", "server { bogus_directive; }\n");
  auto failed = sb->Zun({"host", "test"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find(nginx->prefix + "/conf/nginx.conf test failed"), std::string::npos) << failed.err;
  fs::remove(nginx->sitesEnabled + "/broken.conf");
  EXPECT_EQ(driver({"running"}).out, "stopped\n");
  auto start = driver({"start"});
  EXPECT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(WaitUntil([&] { return nginx->Running(); }, 20000));
  EXPECT_EQ(driver({"running"}).out, "running\n");
  auto reload = sb->Zun({"host", "reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "[OK] nginx reloaded\n");
  Sh("nginx " + nginx->Options() + " -s stop");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(nginx->prefix + "/nginx.pid"); }, 20000));
  // Workers outlive their master for a moment while they finish.
  EXPECT_TRUE(WaitUntil([&] { return driver({"running"}).out == "stopped\n"; }, 10000));
}

// "brew" stands for Homebrew, which does not run here: a stand-in that
// drives the real nginx of this prefix for "services list", "start" and
// "restart", so the brew branches run against the real server.
TEST_F(NginxTest, BrewServicesDriveTheServer) {
  std::string pid = nginx->prefix + "/nginx.pid";
  WriteScript(sb->Path("brew/brew"),
              "#!/bin/sh\n"
              "case \"$1 $2\" in\n"
              "  'services list') echo 'Name Status User File'\n"
              "    if [ -s " + pid + " ]; then echo 'nginx started root x.plist'; else echo 'nginx none'; fi ;;\n"
              "  'services start') exec /usr/sbin/nginx " + nginx->Options() + " ;;\n"
              "  'services restart') echo restarted >> " + sb->Path("brew/log") + "; exec /usr/sbin/nginx " +
                  nginx->Options() + " -s reload ;;\n"
              "  *) exit 1 ;;\n"
              "esac\n");
  sb->env["PATH"] = sb->Path("brew") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  configure("NGINX_TEST_COMMAND=" + nginx->TestCommand() + "\n", false);
  EXPECT_EQ(driver({"running"}).out, "stopped\n");
  auto start = driver({"start"});
  EXPECT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(WaitUntil([&] { return nginx->Running(); }, 20000));
  EXPECT_EQ(driver({"running"}).out, "running\n");
  page("com-example/app", "index.html", "via brew\n");
  writeHost({"--host=app.test", "--target=com-example/app"});
  EXPECT_TRUE(serves("app.test", "via brew\n"));
  auto reload = sb->Zun({"host", "reload"});
  EXPECT_EQ(reload.out, "[OK] nginx reloaded\n");
  EXPECT_EQ(sb->Read(sb->Path("brew/log")), "restarted\nrestarted\n");
  Sh("nginx " + nginx->Options() + " -s stop");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(pid); }, 20000));
  // Workers outlive their master for a moment while they finish.
  EXPECT_TRUE(WaitUntil([&] { return driver({"running"}).out == "stopped\n"; }, 10000));
}

// With no nginx program anywhere (hidden in this test's mount namespace) the
// commands name the missing program and the default host is skipped, its
// domain still made.
TEST_F(NginxTest, NoNginxProgram) {
  ASSERT_EQ(Sh("mount --bind /dev/null /usr/sbin/nginx").status, 0);
  configure("", false);
  for (const char* word : {"test", "reload"}) {
    auto r = sb->Zun({"host", word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "ERROR: nginx binary not found\n") << word;
  }
  EXPECT_EQ(driver({"start"}).err, "ERROR: nginx binary not found\n");
  auto r = driver({"default-host"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "skipped=true regenerated=false\n");
  EXPECT_TRUE(fs::exists(sb->zunHome + "/domains/default/web/public/index.html"));
  EXPECT_TRUE(fs::exists(sb->zunHome + "/domains/default/services.config.json"));
  EXPECT_FALSE(fs::exists(nginx->sitesAvailable + "/000_zun_default.conf"));
}

// An unprivileged operator whose enabled folder belongs to root: the link is
// made through sudo after the one consent question; declining restores.
TEST_F(NginxTest, EnableFallsBackToSudoLink) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  auto user = std::make_unique<Sandbox>(kTestUser);
  user->InitWorkspace();
  Nginx server(user->root);
  user->GiveToUser(server.sitesAvailable);
  user->Write(user->configFile, "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + server.sitesAvailable +
                                    "\nNGINX_SITES_ENABLED=" + server.sitesEnabled + "\nNGINX_LOG_DIR=" + server.logDir +
                                    "\nNGINX_TEST_COMMAND=sudo " + server.TestCommand() +
                                    "\nNGINX_RELOAD_COMMAND=sudo " + server.ReloadCommand() + "\n");
  server.Start();
  user->Write(user->zunHome + "/domains/com-example/app/public/index.html", "linked by sudo\n");
  user->GiveToUser(user->zunHome);
  auto r = user->Run(Program("zun-web-driver"), {"write-host", "--host=app.test", "--target=com-example/app"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("zun needs to link " + server.sitesEnabled + "/zun__app.test.conf to " + server.sitesAvailable +
                       "/zun__app.test.conf with elevated (sudo) privileges [Y/n]: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fs::read_symlink(server.sitesEnabled + "/zun__app.test.conf"), server.sitesAvailable + "/zun__app.test.conf");
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", Body("linked by sudo\n")));

  auto declined = user->Run(Program("zun-web-driver"), {"write-host", "--host=other.test", "--target=com-example/app"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(declined.err.ends_with("ERROR: elevation declined; cancelled\n")) << declined.err;
  EXPECT_FALSE(fs::exists(server.sitesAvailable + "/zun__other.test.conf"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(server.sitesEnabled + "/zun__other.test.conf")));
}

// A host name becomes part of a file name only after the host-name rules:
// names that climb out of the site folders are refused by every call that
// builds a path from them, and nothing outside is looked at or removed.
TEST(HostFilePaths, NamesThatAreNotHostNamesAreRefused) {
  Sandbox sb;
  sb.InitWorkspace();
  std::string sites = sb.Path("sites");
  for (const std::string server : {"nginx", "apache"}) {
    std::string key = server == "nginx" ? "NGINX_" : "APACHE_";
    sb.Write(sb.configFile, "host_provider=" + server + "\n" + key + "SITES_AVAILABLE=" + sites + "/available\n" + key +
                                "SITES_ENABLED=" + sites + "/enabled\n");
    sb.Mkdir(sites + "/available");
    sb.Mkdir(sites + "/enabled");
    sb.Write(sites + "/victim", "not zun's\n");
    sb.Write(sites + "/victim.conf", "not zun's\n");
    for (const std::string host : {"../victim", "x.test/../../victim"}) {
      for (const char* op : {"exists", "remove-host"}) {
        auto r = sb.Run(Program("zun-web-driver"), {op, host});
        EXPECT_EQ(r.status, 1) << server << " " << op << " " << host;
        EXPECT_EQ(r.out, "") << server << " " << op << " " << host;
        EXPECT_EQ(r.err, "ERROR: invalid domain name: " + host + "\n") << server << " " << op;
      }
      auto write = sb.Run(Program("zun-web-driver"), {"write-host", "--host=" + host, "--target=com-example/app"});
      EXPECT_EQ(write.err, "ERROR: invalid domain name: " + host + "\n") << server;
    }
    EXPECT_EQ(sb.Read(sites + "/victim"), "not zun's\n") << server;
    EXPECT_EQ(sb.Read(sites + "/victim.conf"), "not zun's\n") << server;

    // A host name (a capitalised and a wildcard one too) still reaches its
    // files: a hand-written one counts as there, and a removal leaves it
    // alone (zun did not write it for this workspace).
    for (const std::string host : {"app.test", "App.Example.test", "*.wild.test"}) {
      sb.Write(sites + "/available/" + host + ".conf", "by hand\n");
      EXPECT_EQ(sb.Run(Program("zun-web-driver"), {"exists", host}).out, "yes\n") << server << " " << host;
      EXPECT_EQ(sb.Run(Program("zun-web-driver"), {"remove-host", host}).status, 0) << server << " " << host;
      EXPECT_EQ(sb.Read(sites + "/available/" + host + ".conf"), "by hand\n") << server << " " << host;
      fs::remove(sites + "/available/" + host + ".conf");
    }
  }
}

// An initialised workspace and an nginx site folder in the sandbox whose
// test and reload commands do nothing: what the driver does with the files,
// without a server. Returns the site folder.
std::string serverlessSites(Sandbox& sb) {
  sb.InitWorkspace();
  std::string sites = sb.Path("sites");
  sb.Mkdir(sites);
  sb.Mkdir(sb.Path("logs"));
  sb.Write(sb.configFile, "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + sites + "\nNGINX_LOG_DIR=" + sb.Path("logs") +
                              "\nNGINX_TEST_COMMAND=true\nNGINX_RELOAD_COMMAND=true\n");
  return sites;
}

// Named pipes and links to devices in the site folder are never read: the
// host search passes them over, a default host file that cannot be read
// counts as current, and a host file that is not a regular file is refused.
// Every run is guarded (256 MiB, a minute), so a reader without bounds fails
// here instead of hanging or taking the machine.
TEST(SiteFolders, PipesAndDeviceLinksAreNeverRead) {
  Sandbox sb;
  std::string sites = serverlessSites(sb);
  for (const char* name : {"other.conf", "000_zun_default.conf", "zun__a.test.conf"}) {
    ASSERT_EQ(mkfifo((sites + "/" + name).c_str(), 0644), 0) << name;
  }
  fs::create_symlink("/dev/zero", sites + "/zero.conf");
  auto web = [&](const std::vector<std::string>& op) {
    std::vector<std::string> args = {"--as=268435456", "--", "timeout", "60", Program("zun-web-driver")};
    args.insert(args.end(), op.begin(), op.end());
    return sb.Run("prlimit", args);
  };
  auto exists = web({"exists", "b.test"});
  EXPECT_EQ(exists.status, 0) << exists.err;
  EXPECT_EQ(exists.out, "no\n");
  auto defaultHost = web({"default-host"});
  EXPECT_EQ(defaultHost.status, 0) << defaultHost.err;
  EXPECT_EQ(defaultHost.out, "skipped=true regenerated=false\n");
  auto write = web({"write-host", "--host=a.test", "--target=com-example/app"});
  EXPECT_EQ(write.status, 1);
  EXPECT_EQ(write.err, "ERROR: read " + sites + "/zun__a.test.conf: not a regular file\n");
  for (const char* name : {"other.conf", "000_zun_default.conf", "zun__a.test.conf"}) {
    EXPECT_TRUE(fs::is_fifo(sites + "/" + name)) << name;
  }
}

// The default site's pages are written only where none is, so one that a
// full disk cut short must not stay: it goes again, and the next run once
// there is room writes it whole. The workspace lies on a small tmpfs in the
// test's own mount namespace.
TEST(DefaultSitePages, AFullDiskLeavesNoEmptyPageBehind) {
  if (getpid() != 1) GTEST_SKIP() << "needs the private mount namespace of netns-run.sh";
  Sandbox sb;
  fs::create_directories(sb.zunHome);
  auto mount = Sh("mount -t tmpfs -o size=256k tmpfs '" + sb.zunHome + "'");
  ASSERT_EQ(mount.status, 0) << mount.err;
  struct Unmount {
    std::string dir;
    ~Unmount() { Sh("umount '" + dir + "'"); }
  } unmount{sb.zunHome};
  serverlessSites(sb);
  ASSERT_EQ(sb.Run(Program("zun-web-driver"), {"default-host"}).status, 0);
  std::string page = sb.zunHome + "/domains/default/web/public/index.html";
  std::string text = sb.Read(page);
  ASSERT_TRUE(text.starts_with("<!doctype html>")) << text;

  fs::remove(page);
  Sh("cat /dev/zero > '" + sb.zunHome + "/filler'");
  auto full = sb.Run(Program("zun-web-driver"), {"default-host"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "ERROR: write " + page + ": no space left on device\n");
  EXPECT_FALSE(fs::exists(page));

  fs::remove(sb.zunHome + "/filler");
  auto again = sb.Run(Program("zun-web-driver"), {"default-host"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sb.Read(page), text);
}

TEST(HostCommand, DispatchAndItsRefusals) {
  Sandbox sb;
  sb.InitWorkspace();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool usage;
  };
  const Case cases[] = {
      {{"host"}, "ERROR: host action required\n", true},
      {{"host", "add"}, "ERROR: host and action required\n", true},
      {{"host", "frob"}, "ERROR: host and action required\n", true},
      {{"host", "frob", "app.test"}, "ERROR: unknown host action: frob\n", true},
      {{"host", "add", "app.test", "--target=com-example/app"}, "ERROR: service not found: com-example/app\n", false},
      {{"host", "remove", "app.test"}, "Remove host app.test ? Type YES: ERROR: cancelled\n", false},
      {{"host", "logs", "app.test", "error"}, "/app.test.error.log: no such file or directory\n", false},
  };
  for (const auto& c : cases) {
    auto r = sb.Zun(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(r.err.starts_with(kUsageHead), c.usage) << r.err;
  }
  for (const std::string name : {"skip", "Apache", "caddy"}) {
    sb.Write(sb.configFile, "host_provider=" + name + "\n");
    for (const char* word : {"test", "reload", "list"}) {
      auto r = sb.Zun({"host", word});
      if (name == "skip" && word == std::string("list")) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "[WARN] HOST_PROVIDER=skip. Host configuration is disabled.\n");
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "ERROR: unsupported host provider: " + name + "\n");
    }
  }
}

// The addresses a real php-fpm listens on, read from the configuration its
// own test names (the program path here is a wrapper that points php-fpm at
// this test's configuration, as php_fpm_bin may).
TEST(PhpFpmListen, FromTheConfigurationTheTestNames) {
  Sandbox sb;
  std::string dir = sb.Path("fpm");
  sb.Write(dir + "/php-fpm.conf", "[global]\npid = " + dir + "/php-fpm.pid\nerror_log = " + dir +
                                      "/php-fpm.log\ninclude=pool.d/*.conf\n");
  sb.Write(dir + "/pool.d/a.conf", "[a]\nuser = www-data\ngroup = www-data\nlisten = " + dir +
                                       "/a.sock\nlisten.mode = 0660\npm = static\npm.max_children = 1\n");
  sb.Write(dir + "/pool.d/b.conf", "[b]\nuser = www-data\ngroup = www-data\nlisten = 9001\npm = static\npm.max_children = 1\n");
  WriteScript(dir + "/php-fpm", "#!/bin/sh\nexec php-fpm8.2 -p " + dir + " -y " + dir + "/php-fpm.conf \"$@\"\n");
  auto r = sb.Run(Program("zun-web-driver"), {"listen-addrs", dir + "/php-fpm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unix:" + dir + "/a.sock\n9001\n");

  // A configuration that fails its test gives nothing.
  sb.Write(dir + "/pool.d/b.conf", "[b]\nlisten = 9001\npm = bogus\n");
  auto failed = sb.Run(Program("zun-web-driver"), {"listen-addrs", dir + "/php-fpm"});
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.out, "");
}

TEST(PhpFpmListen, TheInstalledConfiguration) {
  if (!fs::exists("/etc/php/8.2/fpm/pool.d/www.conf")) GTEST_SKIP() << "php8.2-fpm is not installed";
  Sandbox sb;
  auto r = sb.Run(Program("zun-web-driver"), {"listen-addrs", "/usr/sbin/php-fpm8.2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unix:/run/php/php8.2-fpm.sock\n");
}

}  // namespace
}  // namespace zun::e2e
