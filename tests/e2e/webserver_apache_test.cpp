// The web-server layer against a real apache2 (Debian's) started under a
// temporary prefix in the test's own network namespace: the default host,
// host files of every kind served for real, HTTPS with the forced redirect,
// the configuration test with its restore, `zun host test` and
// `zun host reload`, a2ensite on the Debian layout, and the running test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

class ApacheTest : public WebServerTest {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
    IsolateSystemFolders();
    sb = std::make_unique<Sandbox>();
    sb->InitWorkspace();
    apache = std::make_unique<Apache>(sb->root);
    server = apache.get();
    serverName = "apache";
    configure();
  }

  std::unique_ptr<Apache> apache;
};

TEST_F(ApacheTest, DefaultHostAndHostsOfEveryKindServe) {
  PhpFpm fpm(sb->root);
  fpm.Start();
  Backend backend;
  configure("PHP_FPM_ENDPOINT=unix:" + fpm.socket + "\n");
  apache->Start();
  auto r = driver({"default-host"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "skipped=false regenerated=false\n");
  // The test's routine line is shown only when it fails.
  EXPECT_EQ(r.err.find("Syntax OK"), std::string::npos) << r.err;
  std::string index = sb->Read(sb->zunHome + "/domains/default/web/public/index.html");
  ASSERT_TRUE(serves("unknown.test", index));
  defaultPageAnswers404(index);
  EXPECT_TRUE(serves("unknown.test", sb->Read(sb->zunHome + "/domains/default/web/public/assets/app.css"),
                     "/assets/app.css"));

  page("com-example/site", "index.html", "static site\n");
  page("com-example/shop", "index.php", "<?php echo 'php ', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION, ' ', $_SERVER['SCRIPT_NAME'];\n");
  writeHost({"--host=site.test", "--target=com-example/site", "--type=static"});
  writeHost({"--host=shop.test", "--target=com-example/shop", "--type=php"});
  writeHost({"--host=api.test", "--target=com-example/api", "--type=node", "--port=" + std::to_string(backend.port())});
  EXPECT_TRUE(serves("site.test", "static site\n"));
  EXPECT_TRUE(serves("shop.test", "php 8.2 /index.php"));
  EXPECT_TRUE(serves("api.test", "backend host=api.test proto=-"));
  EXPECT_TRUE(serves("elsewhere.test", index));
  EXPECT_NE(sb->Read(apache->sitesAvailable + "/zun__shop.test.conf")
                .find("SetHandler \"proxy:unix:" + fpm.socket + "|fcgi://localhost/\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(serviceDir("com-example/shop") + "/.zun/apache/default.conf.example"));
}

TEST_F(ApacheTest, AliasRedirectsAndForcedHttps) {
  auto pair = MakeSelfSigned(sb->Path("cert"), {"app.test", "www.app.test", "shop.app.test"});
  apache->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("com-example/app", "index.html", "secure site\n");
  std::vector<std::string> flags = {"--host=app.test",
                                    "--target=com-example/app",
                                    "--aliases=www.app.test,shop.app.test",
                                    "--preferred=app.test",
                                    "--ssl-cert=" + pair.cert,
                                    "--ssl-key=" + pair.key,
                                    "--acme"};
  writeHost(flags);
  ASSERT_TRUE(Eventually(HttpsGet, "app.test", "/", Body("secure site\n")));
  // Both aliases go to the preferred name on port 80, keeping the path.
  for (const char* alias : {"www.app.test", "SHOP.app.test"}) {
    EXPECT_TRUE(Eventually(HttpGet, alias, "/p/q", RedirectsTo(301, "http://app.test/p/q")));
  }
  EXPECT_TRUE(serves("app.test", "secure site\n"));

  sb->Write(sb->zunHome + "/ssl/acme/.well-known/acme-challenge/token1", "challenge-answer");
  flags.push_back("--force-https");
  writeHost(flags);
  ASSERT_TRUE(Eventually(HttpGet, "app.test", "/", StatusIs(301)));
  EXPECT_TRUE(Eventually(HttpGet, "www.app.test", "/x/y", RedirectsTo(301, "https://app.test/x/y")));
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/.well-known/acme-challenge/token1",
                         testing::AllOf(StatusIs(200), Body("challenge-answer"))));
  EXPECT_TRUE(Eventually(HttpsGet, "app.test", "/", Body("secure site\n")));
}

// A workspace whose path holds blanks, a ";" and a double quote reaches the
// host files inside escaped quotes.
TEST_F(ApacheTest, PathsWithBlanksAndQuotesAreEscaped) {
  sb->zunHome = sb->root + "/my \"sites\";x/zun";
  sb->InitWorkspace();
  apache->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("com-example/app", "index.html", "quoted paths\n");
  writeHost({"--host=app.test", "--target=com-example/app"});
  EXPECT_TRUE(serves("app.test", "quoted paths\n"));
  EXPECT_TRUE(Eventually(HttpGet, "unknown.test", "/", BodyHas("Application Not Found")));
}

// apache reads "${...}" in every directive as a variable and has no escape
// for it, so a workspace path holding one is refused with the path named; a
// lone "$" is plain text to apache and is served as it is.
TEST_F(ApacheTest, PathsWithAVariableAreRefusedALoneDollarServes) {
  sb->zunHome = sb->root + "/w$x/zun";
  sb->InitWorkspace();
  apache->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("com-example/app", "index.html", "dollar path\n");
  writeHost({"--host=app.test", "--target=com-example/app"});
  EXPECT_TRUE(serves("app.test", "dollar path\n"));
  EXPECT_TRUE(Eventually(HttpGet, "unknown.test", "/", BodyHas("Application Not Found")));

  std::string site = apache->sitesAvailable + "/zun__app.test.conf";
  std::string defaultSite = apache->sitesAvailable + "/000_zun_default.conf";
  std::string before = sb->Read(site);
  std::string defaultBefore = sb->Read(defaultSite);
  sb->zunHome = sb->root + "/w${APACHE_LOG_DIR}/zun";
  sb->InitWorkspace();
  const std::string tail = " holds \"${\", which apache reads as the start of a variable and has no escape for; use a "
                           "path without \"${\"\n";
  auto def = driver({"default-host"});
  EXPECT_EQ(def.status, 1);
  EXPECT_EQ(def.err, "ERROR: the default public path \"" + sb->zunHome + "/domains/default/web/public\"" + tail);
  auto host = driver({"write-host", "--host=app.test", "--target=com-example/app"});
  EXPECT_EQ(host.status, 1);
  EXPECT_EQ(host.err, "ERROR: the document root \"" + sb->zunHome + "/domains/com-example/app/public\"" + tail);
  EXPECT_EQ(sb->Read(site), before);
  EXPECT_EQ(sb->Read(defaultSite), defaultBefore);
  EXPECT_TRUE(serves("app.test", "dollar path\n"));
}

TEST_F(ApacheTest, DefaultHostWithAQuoteAndABackslashIsWrittenOnce) { defaultHostWithAQuoteAndABackslashIsWrittenOnce(); }

TEST_F(ApacheTest, CapitalisedHostAndAliasServeAndRedirect) { capitalisedHostAndAliasServeAndRedirect(); }

TEST_F(ApacheTest, InvalidCustomSnippetRestoresThePreviousFiles) {
  std::string marker = sb->Path("reloaded");
  apache->Start();
  page("com-example/app", "index.html", "version one\n");
  writeHost({"--host=app.test", "--target=com-example/app"});
  ASSERT_TRUE(serves("app.test", "version one\n"));
  configure("APACHE_RELOAD_COMMAND=touch " + marker + " && " + apache->ReloadCommand() + "\n");
  std::string site = apache->sitesAvailable + "/zun__app.test.conf";
  std::string before = sb->Read(site);
  pid_t master = apache->MasterPid();

  sb->Write(serviceDir("com-example/app") + "/.zun/apache/broken.conf", "NotADirective on\n");
  auto r = driver({"write-host", "--host=app.test", "--target=com-example/app", "--aliases=www.app.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid command 'NotADirective'"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("ERROR: apache rejected the configuration for app.test, so it was not reloaded and the "
                              "previous config was restored: exit status 1\n"))
      << r.err;
  EXPECT_EQ(sb->Read(site), before);
  EXPECT_EQ(fs::read_symlink(apache->sitesEnabled + "/zun__app.test.conf"), site);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(apache->MasterPid(), master);
  EXPECT_TRUE(serves("app.test", "version one\n"));
}

TEST_F(ApacheTest, EveryFormPassesTheConfigurationTest) {
  auto pair = MakeSelfSigned(sb->Path("cert"), {"app.test"});
  configure("PHP_FPM_ENDPOINT=127.0.0.1:9000\n");
  apache->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  const std::vector<std::vector<std::string>> forms = {
      {"--type=static"},
      {"--type=php"},
      {"--type=node", "--port=3000"},
      {"--type=python", "--port=8000", "--no-custom"},
      {"--aliases=www.app.test", "--preferred=app.test"},
      {"--aliases=www.app.test", "--preferred=www.app.test"},
      {"--aliases=www.app.test,shop.app.test", "--preferred=app.test"},
      {"--aliases=www.app.test", "--ssl-cert=" + pair.cert, "--ssl-key=" + pair.key, "--acme"},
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
  // apache takes no wildcard in ServerName: the file is refused and taken
  // back, and the server keeps its configuration.
  auto wildcard = driver({"write-host", "--host=*.app.test", "--target=com-example/wild"});
  EXPECT_EQ(wildcard.status, 1);
  EXPECT_FALSE(fs::exists(apache->sitesAvailable + "/zun__*.app.test.conf"));
  EXPECT_EQ(sb->Zun({"host", "test"}).status, 0);
}

TEST_F(ApacheTest, HostTestAndReload) {
  apache->Start();
  auto test = sb->Zun({"host", "test"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out, "[OK] apache config test passed\n");
  EXPECT_EQ(test.err, "");
  auto reload = sb->Zun({"host", "reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "[OK] apache reloaded\n");

  sb->Write(apache->sitesEnabled + "/broken.conf", "<VirtualHost *:80>\n");
  auto failed = sb->Zun({"host", "test"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("broken.conf"), std::string::npos) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("ERROR: exit status 1\n")) << failed.err;
  auto reloadFailed = sb->Zun({"host", "reload"});
  EXPECT_EQ(reloadFailed.status, 1);
  EXPECT_TRUE(reloadFailed.err.ends_with("ERROR: exit status 1\n")) << reloadFailed.err;
}

// Without configured commands: the configured apache_bin (a wrapper that
// hands apachectl's words to this prefix's apache2) with "configtest",
// "graceful" and "start"; the running test reads the process table.
TEST_F(ApacheTest, ControlProgramAndProcessTable) {
  std::string wrapper = apache->WriteWrapper(sb->Path("bin/apachectl-local"));
  configure("apache_bin=" + wrapper + "\n", false);
  auto test = sb->Zun({"host", "test"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out, "[OK] apache config test passed\n");
  EXPECT_EQ(driver({"running"}).out, "stopped\n");
  auto start = driver({"start"});
  EXPECT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(WaitUntil([&] { return apache->Running(); }, 20000));
  EXPECT_EQ(driver({"running"}).out, "running\n");
  auto reload = sb->Zun({"host", "reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "[OK] apache reloaded\n");
  Sh("apache2 " + apache->Options() + " -k stop");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(apache->prefix + "/run/httpd.pid"); }, 10000));
  // Workers outlive their master for a moment while they finish.
  EXPECT_TRUE(WaitUntil([&] { return driver({"running"}).out == "stopped\n"; }, 10000));
}

TEST_F(ApacheTest, NoApacheProgram) {
  for (const char* program : {"/usr/sbin/apachectl", "/usr/sbin/apache2ctl"}) {
    ASSERT_EQ(Sh(std::string("mount --bind /dev/null ") + program).status, 0) << program;
  }
  configure("", false);
  for (const char* word : {"test", "reload"}) {
    auto r = sb->Zun({"host", word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "ERROR: apache binary not found\n") << word;
  }
  auto r = driver({"default-host"});
  EXPECT_EQ(r.out, "skipped=true regenerated=false\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// The Debian layout: with the available folder /etc/apache2/sites-available
// and a2ensite on the search path, enabling is a2ensite's job. The test runs
// on a copy of the system's apache folders, mounted over them in this test's
// mount namespace only.
TEST_F(ApacheTest, DebianLayoutEnablesWithA2ensite) {
  if (!fs::exists("/usr/sbin/a2ensite")) GTEST_SKIP() << "a2ensite is not installed";
  std::string copy = sb->Path("system");
  ASSERT_EQ(Sh("cp -a /etc/apache2 " + copy + "-etc && cp -a /var/lib/apache2 " + copy + "-lib && mount --bind " +
               copy + "-etc /etc/apache2 && mount --bind " + copy + "-lib /var/lib/apache2")
                .status,
            0);
  sb->Write(sb->configFile, "host_provider=apache\nAPACHE_SITES_AVAILABLE=/etc/apache2/sites-available\n"
                            "APACHE_SITES_ENABLED=/etc/apache2/sites-enabled\nAPACHE_LOG_DIR=" + apache->logDir +
                                "\nAPACHE_TEST_COMMAND=apache2ctl configtest\n"
                                // No apache runs from these folders here: nothing to reload.
                                "APACHE_RELOAD_COMMAND=true\n");
  page("com-example/app", "index.html", "debian\n");
  auto r = driver({"write-host", "--host=app.test", "--target=com-example/app"});
  EXPECT_EQ(r.status, 0) << r.err;
  // a2ensite's link (relative), made without its routine lines.
  EXPECT_EQ(r.out.find("Enabling site"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("To activate the new configuration"), std::string::npos) << r.out;
  EXPECT_EQ(fs::read_symlink("/etc/apache2/sites-enabled/zun__app.test.conf"), "../sites-available/zun__app.test.conf");
  EXPECT_TRUE(fs::exists(copy + "-etc/sites-enabled/zun__app.test.conf"));
}

}  // namespace
}  // namespace zun::e2e
