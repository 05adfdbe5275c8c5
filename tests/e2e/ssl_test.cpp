// The certificate commands against a real nginx (each test in its own
// network, mount and process namespaces, netns-run.sh) with the real
// openssl: self-signed, custom and Let's Encrypt pairs served over HTTPS,
// the redirect, renewal and the sync record.
//
// certbot cannot reach a certificate authority here. A stand-in certbot in
// /usr/local/sbin (a tmpfs of this test's mount namespace, so sudo's secure
// path finds it) records its arguments, proves the host answers the ACME
// challenge over plain HTTP, keeps a pair made by openssl in a store of the
// test's own (standing for /etc/letsencrypt, ZUN_LETSENCRYPT_DIR for zun)
// and runs the renewal hook as certbot does, as root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <functional>
#include <iostream>
#include <cstdio>
#include <tuple>
#include <set>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

// The warning of a root run over files a non-root account can change that
// left out the named settings.
std::string rootWarning(const std::string& names) {
  return "[WARN] running as root over files a non-root account can change: ignored " + names +
         " (no program or folder named there is used as root; the web server's own program comes from /usr/sbin, "
         "/usr/bin, /sbin or /bin, its folders from root's own settings or the defaults)\n";
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

std::string endDate(const std::string& cert) {
  auto r = Sh("openssl x509 -in '" + cert + "' -noout -enddate");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = r.out.substr(r.out.find('=') + 1);
  return text.substr(0, text.find('\n'));
}

// The certificate nginx serves for the name, as PEM.
std::string servedCertificate(const std::string& host) {
  return Sh("openssl s_client -connect 127.0.0.1:443 -servername " + host +
            " </dev/null 2>/dev/null | openssl x509").out;
}

class SSLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
    IsolateSystemFolders();
  }

  void makeSandbox(const std::string& user) {
    sb = std::make_unique<Sandbox>(user);
    sb->InitWorkspace();
    sb->env["ZUN_HOSTS_FILE"] = sb->Path("hosts");
    nginx = std::make_unique<Nginx>(sb->root);
  }
  std::string domainDir() const { return sb->zunHome + "/domains/com-example"; }
  std::string hostDir() const { return sb->zunHome + "/ssl/hosts/app.test"; }
  std::string site() const { return nginx->sitesAvailable + "/zun__app.test.conf"; }
  void webService(const std::string& hosts) {
    sb->Write(domainDir() + "/services.config.json",
              R"({"domain": "com-example", "services": [{"name": "web", "type": "static", "enabled": true, "hosts": [)" +
                  hosts + "]}]}\n");
    sb->Write(domainDir() + "/web/public/index.html", "web over tls\n");
    sb->GiveToUser(domainDir());
  }
  // What a run said on standard error besides the configured server
  // test's own report.
  static std::string withoutServerTest(const std::string& err) {
    return std::regex_replace(err, std::regex("nginx: [^\n]*\n"), "");
  }
  std::string stateText(const std::string& provider, const std::string& autoRenew, const std::string& force) {
    return "{\n  \"enabled\": true,\n  \"provider\": \"" + provider + "\",\n  \"certFile\": \"" + hostDir() +
           "/fullchain.pem\",\n  \"keyFile\": \"" + hostDir() + "/privkey.pem\",\n  \"autoRenew\": \"" + autoRenew +
           "\"" + (force.empty() ? "" : ",\n  \"forceHttps\": " + force) + "\n}";
  }
  // The operator's account (root here), nginx running, and com-example/web
  // serving app.test.
  void nginxServingApp() {
    makeSandbox("");
    sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
    nginx->Start();
    webService(R"("app.test")");
  }
  // The operator's runs take the server settings from the workspace's
  // host.env, as on a real machine, and the test account reaches nginx
  // through sudo. A run with root rights (certbot's hook) takes no folder
  // from there: root's own settings file names the same server.
  void serverSettingsInTheWorkspace() {
    for (const auto& dir : {nginx->sitesAvailable, nginx->sitesEnabled}) sb->GiveToUser(dir);
    rootSettings(nginx->ConfigLines("nginx", false));
    sb->Write(sb->zunHome + "/configs/host.env",
              "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + nginx->sitesAvailable + "\nNGINX_SITES_ENABLED=" +
                  nginx->sitesEnabled + "\nNGINX_LOG_DIR=" + nginx->logDir + "\nNGINX_TEST_COMMAND=sudo -n " +
                  nginx->TestCommand() + "\nNGINX_RELOAD_COMMAND=sudo -n " + nginx->ReloadCommand() + "\n");
  }
  ::testing::AssertionResult servesHttps(const std::string& body) {
    return Eventually(HttpsGet, "app.test", "/", Body(body));
  }
  // Waits for the certificate nginx serves for the name (see Eventually).
  bool servesCertificate(const std::string& host, const std::string& pem) {
    return WaitUntil([&] { return servedCertificate(host) == pem; }, 20000);
  }
  // The system's own nginx (/usr/sbin/nginx, in this test's mount
  // namespace) stands for an nginx whose configuration is the test's: a
  // root-owned wrapper around a copy of the program is mounted over it,
  // once the test's nginx runs.
  void systemNginxIsTheTests() {
    std::string dir = sb->Path("system-nginx");
    ASSERT_EQ(Sh("mkdir -m 0755 '" + dir + "' && cp /usr/sbin/nginx '" + dir + "/nginx'").status, 0);
    WriteScript(dir + "/wrapper", "#!/bin/sh\nexec '" + dir + "/nginx' " + nginx->Options() + " \"$@\"\n");
    ASSERT_EQ(Sh("mount --bind '" + dir + "/wrapper' /usr/sbin/nginx").status, 0);
  }
  // Root's own settings file, where root keeps it: /root/.zun/config, on
  // a tmpfs of this test's mount namespace mounted over /root (only root's).
  // certbot's hook finds it there through sudo's HOME.
  static constexpr const char* kRootSettings = "/root/.zun/config";
  void rootSettings(const std::string& lines) {
    if (!rootHomeMounted) {
      ASSERT_EQ(Sh("mount -t tmpfs -o mode=0700 tmpfs /root").status, 0);
      rootHomeMounted = true;
    }
    fs::create_directories("/root/.zun");
    std::ofstream(kRootSettings) << lines;
  }
  // certbot's lineage of app.test, in a folder only root may change (root's
  // home, once rootSettings has mounted it), as certbot keeps it in
  // /etc/letsencrypt/live: root's server may be served a copy of it.
  static constexpr const char* kCertbotLineage = "/root/letsencrypt/live/app.test";
  // A program run as root with root's own settings file.
  RunResult asRoot(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {std::string("ZUN_CONFIG_FILE=") + kRootSettings, program});
    return sb->RunAs("", "env", args);
  }
  // The renewal hook as certbot runs it: as root, with root's own settings
  // file and the renewed lineage.
  RunResult renewalHook(const std::string& lineage) {
    return asRoot("env", {"RENEWED_LINEAGE=" + lineage, Program("zun"), "ssl", "sync", "app.test", "--skip-if-busy"});
  }

  // The renewal hook for any host and lineage, bounded: a hang ends at the
  // bound with timeout's status 124, well after the hook's own bound on the
  // server's steps.
  RunResult hookFor(const std::string& host, const std::string& lineage) {
    return asRoot("env", {"RENEWED_LINEAGE=" + lineage, "timeout", "150", Program("zun"), "ssl", "sync", host,
                          "--skip-if-busy"});
  }
  // The entries of the workspace that belong to root (links included).
  std::vector<std::string> rootsEntries() const {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(sb->zunHome); it != fs::recursive_directory_iterator(); ++it) {
      if (ownerOf(it->path()) == 0) found.push_back(it->path());
    }
    return found;
  }
  // Files and a folder of root's for the operator to aim links at: one
  // only root may read, one every account may write (so a second link to
  // it is one the account may make), and an empty folder only root may
  // enter.
  struct RootsOwn {
    std::string dir, secret, shared, folder;
  };
  RootsOwn rootsOwn() {
    RootsOwn r{sb->root + "/roots", sb->root + "/roots/secret", sb->root + "/roots/shared", sb->root + "/roots/folder"};
    EXPECT_EQ(Sh("mkdir -m 0755 '" + r.dir + "' && mkdir -m 0700 '" + r.folder + "' && echo secret > '" + r.secret +
                 "' && chmod 0600 '" + r.secret + "' && echo shared > '" + r.shared + "' && chmod 0666 '" + r.shared +
                 "'")
                  .status,
              0);
    return r;
  }
  void rootsOwnUntouched(const RootsOwn& r) {
    for (const auto& [file, text, mode] :
         {std::tuple{r.secret, "secret\n", 0600u}, std::tuple{r.shared, "shared\n", 0666u}}) {
      EXPECT_EQ(sb->Read(file), text) << file;
      EXPECT_EQ(modeOf(file), mode) << file;
      EXPECT_EQ(ownerOf(file), 0u) << file;
    }
    EXPECT_TRUE(fs::is_empty(r.folder));
    EXPECT_EQ(modeOf(r.folder), 0700u);
    EXPECT_EQ(ownerOf(r.folder), 0u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(r.dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "secret", "shared"}));
  }
  // What a race left where a hook's exchange of folders carried it (a bait
  // inside a folder moved mid-round, the entry it stood for beside it as
  // ".race-<name>"), cleared as the operator would: the entry put back,
  // the bait removed.
  void clearBaits(const RootsOwn& r, const std::vector<std::string>& dirs) {
    struct stat shared {};
    ASSERT_EQ(stat(r.shared.c_str(), &shared), 0);
    auto isBait = [&](const std::string& path) {
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) return false;
      if (S_ISLNK(st.st_mode)) {
        auto to = fs::read_symlink(path).string();
        return to == r.secret || to == r.folder;
      }
      return S_ISFIFO(st.st_mode) || (st.st_ino == shared.st_ino && st.st_dev == shared.st_dev);
    };
    for (const auto& dir : dirs) {
      std::error_code ec;
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path().filename());
      for (const auto& name : entries) {
        if (!name.starts_with(".race-")) continue;
        const std::string from = dir + "/" + name, to = dir + "/" + name.substr(6);
        if (isBait(from)) continue;
        if (isBait(to)) fs::remove(to);
        if (!fs::exists(fs::symlink_status(to))) fs::rename(from, to);
      }
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (isBait(e.path()) || e.path().filename().string().starts_with(".race-")) fs::remove_all(e.path());
      }
    }
  }

  // What the renewal hook finds: com-example/web serving app.test with
  // certbot's pair on record, and the system's nginx standing for the
  // test's, which runs.
  // The host file of app.test that the operator's host write left there,
  // with the workspace's mark: certbot's hook rewrites only such a file.
  void hostFileOfTheWorkspace(const std::string& available, const std::string& enabled) {
    std::string file = available + "/zun__app.test.conf";
    std::ofstream(file) << WorkspaceMark(sb->zunHome)
                        << "server {\n    listen 80;\n    server_name app.test;\n    return 404;\n}\n";
    std::error_code ec;
    fs::create_symlink(file, enabled + "/zun__app.test.conf", ec);
  }
  void letsEncryptHostServed() {
    hostFileOfTheWorkspace(nginx->sitesAvailable, nginx->sitesEnabled);
    webService(R"("app.test")");
    sb->Write(hostDir() + "/ssl.json", stateText("letsencrypt", "enabled", "false"));
    sb->GiveToUser(sb->zunHome + "/ssl");
    nginx->Start();
    systemNginxIsTheTests();
  }

  // A pair renewed into certbot's lineage and the renewal hook run on it:
  // the copy is refreshed, with one warning that names the settings left
  // out.
  CertPair hookRefreshes(const std::string& ignored) {
    auto renewed = MakeSelfSigned(kCertbotLineage, {"app.test"});
    auto r = renewalHook(kCertbotLineage);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Certificate for app.test refreshed from " + renewed.cert + "\n");
    EXPECT_EQ(withoutServerTest(r.err), rootWarning(ignored));
    return renewed;
  }

  // The stand-in certbot, where sudo's secure path finds it: a tmpfs of
  // this test's mount namespace on /usr/local/sbin.
  void standInCertbot(const std::string& script) {
    fs::create_directories("/usr/local/sbin");
    ASSERT_EQ(Sh("mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin").status, 0);
    WriteScript("/usr/local/sbin/certbot", script);
  }

  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<Nginx> nginx;
  bool rootHomeMounted = false;
};

TEST_F(SSLTest, SelfSignedRedirectInstallAndRemove) {
  nginxServingApp();

  auto issued = sb->Zun({"ssl", "issue", "app.test", "--provider=self-signed", "--redirect"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_EQ(issued.out,
            "[OK] Self-signed SSL installed: app.test\n"
            "[INFO] HTTP -> HTTPS redirect: on (change it with `zun ssl redirect app.test on|off`)\n");
  EXPECT_EQ(withoutServerTest(issued.err), "");
  EXPECT_TRUE(servesHttps("web over tls\n"));
  EXPECT_TRUE(servesCertificate("app.test", sb->Read(hostDir() + "/fullchain.pem")));
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/p?q=1", RedirectsTo(301, "https://app.test/p?q=1")));
  EXPECT_EQ(sb->Read(hostDir() + "/ssl.json"), stateText("self-signed", "unsupported", "true"));
  EXPECT_EQ(modeOf(hostDir() + "/privkey.pem"), 0600u);
  EXPECT_EQ(modeOf(hostDir() + "/ssl.json"), 0600u);

  auto status = sb->Zun({"ssl", "status", "com-example/web", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "{\n  \"schema\": 1,\n  \"host\": \"app.test\",\n  \"domain\": \"com-example\",\n"
                        "  \"service\": \"web\",\n  \"enabled\": true,\n  \"provider\": \"self-signed\",\n"
                        "  \"certificate_file\": \"" + hostDir() + "/fullchain.pem\",\n"
                        "  \"private_key_file\": \"" + hostDir() + "/privkey.pem\",\n"
                        "  \"expiration\": \"" + endDate(hostDir() + "/fullchain.pem") + "\",\n"
                        "  \"auto_renew\": \"unsupported\",\n"
                        "  \"force_https_redirect\": {\n    \"enabled\": true,\n    \"inherited\": false\n  }\n}\n");

  // The redirect off and on again; the same choice twice writes nothing.
  struct Step {
    const char* choice;
    std::string out;
    int plainStatus;
  };
  const Step steps[] = {
      {"off", "[OK] HTTPS redirect for app.test is now off.\n", 200},
      {"off", "[INFO] HTTPS redirect for app.test is already off.\n", 200},
      {"on", "[OK] HTTPS redirect for app.test is now on.\n", 301},
      {"on", "[INFO] HTTPS redirect for app.test is already on.\n", 301},
  };
  for (const auto& s : steps) {
    fs::file_time_type before = fs::last_write_time(site());
    auto r = sb->Zun({"ssl", "redirect", "app.test", s.choice});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", StatusIs(s.plainStatus))) << s.choice;
    EXPECT_EQ(sb->Read(hostDir() + "/ssl.json"),
              stateText("self-signed", "unsupported", s.choice == std::string("on") ? "true" : "false"));
    if (s.out.starts_with("[INFO]")) {
      EXPECT_EQ(fs::last_write_time(site()), before) << s.choice;
    }
  }
  auto usage = sb->Zun({"ssl", "redirect", "--preferred=x", "app.test", "on"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "ERROR: use: zun ssl redirect app.test on|off\n");

  // A pair of the operator's: a matching one is served, a mismatched one
  // is refused with nothing changed.
  auto good = MakeSelfSigned(sb->Path("mine"), {"app.test"});
  auto other = MakeSelfSigned(sb->Path("other"), {"app.test"});
  auto installed = sb->Zun({"ssl", "install", "app.test", "--cert=" + good.cert, "--key=" + good.key, "--no-redirect"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out,
            "[OK] Custom SSL installed: app.test\n"
            "[INFO] HTTP -> HTTPS redirect: off (change it with `zun ssl redirect app.test on|off`)\n");
  EXPECT_TRUE(servesCertificate("app.test", sb->Read(good.cert)));
  EXPECT_EQ(sb->Read(hostDir() + "/ssl.json"), stateText("custom", "unsupported", "false"));
  EXPECT_EQ(modeOf(hostDir() + "/privkey.pem"), 0600u);

  std::string siteBefore = sb->Read(site());
  auto mismatched = sb->Zun({"ssl", "install", "app.test", "--cert=" + other.cert, "--key=" + good.key, "--redirect"});
  EXPECT_EQ(mismatched.status, 1);
  EXPECT_EQ(mismatched.out, "");
  EXPECT_EQ(mismatched.err,
            "ERROR: private key " + good.key + " does not match certificate " + other.cert + "\n");
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(good.cert));
  EXPECT_EQ(sb->Read(hostDir() + "/privkey.pem"), sb->Read(good.key));
  EXPECT_EQ(sb->Read(hostDir() + "/ssl.json"), stateText("custom", "unsupported", "false"));
  EXPECT_EQ(sb->Read(site()), siteBefore);
  EXPECT_TRUE(servesCertificate("app.test", sb->Read(good.cert)));

  // remove --yes: plain HTTP again, the record gone, the pair kept.
  auto removed = sb->Zun({"ssl", "remove", "app.test", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "[OK] SSL removed from host config: app.test\n");
  EXPECT_FALSE(fs::exists(hostDir() + "/ssl.json"));
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(good.cert));
  EXPECT_EQ(sb->Read(hostDir() + "/privkey.pem"), sb->Read(good.key));
  EXPECT_EQ(sb->Read(site()).find("443"), std::string::npos);
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", Body("web over tls\n")));

  auto none = sb->Zun({"ssl", "status", "app.test"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            "SSL Enabled          : false\nCurrent Provider     : none\nCertificate File     : none\n"
            "Private Key File     : none\nCertificate Expiration: unknown\nAuto Renew Status    : disabled\n");
}

TEST_F(SSLTest, WordsTargetsAndAnswersWithoutACertificate) {
  nginxServingApp();
  struct Case {
    std::vector<std::string> words;
    std::string input;
    int status;
    std::string out;
    std::string err;  // after the usage text when that comes first
  };
  const Case cases[] = {
      {{"ssl"}, "", 1, "", "ERROR: ssl action and host are required\n"},
      {{"ssl", "bogus", "app.test"}, "", 1, "", "ERROR: unknown ssl action: bogus\n"},
      {{"ssl", "issue", "--provider=none"}, "", 1, "", "ERROR: ssl issue requires a host or domain/service target\n"},
      {{"ssl", "status", "none.test"}, "", 1, "", "ERROR: host not found in services.config.json: none.test\n"},
      {{"ssl", "status", "com-example"}, "", 1, "", "ERROR: host not found in services.config.json: com-example\n"},
      {{"ssl", "status", "com-example/"}, "", 1, "", "ERROR: service has no registered hosts: com-example/\n"},
      {{"ssl", "issue", "app.test", "--provider="}, "", 0, "[OK] SSL skipped: app.test\n", ""},
      {{"ssl", "issue", "app.test", "--provider=Custom"}, "", 1, "", "ERROR: unsupported SSL provider: Custom\n"},
      {{"ssl", "issue", "app.test", "--provider=custom"}, "", 1, "",
       "ERROR: use: zun ssl install app.test --cert=/path/fullchain.pem --key=/path/privkey.pem\n"},
      {{"ssl", "install", "app.test", "--cert=/x"}, "", 1, "", "ERROR: --cert and --key are required\n"},
      {{"ssl", "redirect", "app.test", "on"}, "", 1, "",
       "ERROR: app.test has no certificate on record; run `zun ssl issue app.test` first\n"},
      {{"ssl", "sync", "app.test"}, "", 1, "", "ERROR: app.test has no certificate on record; nothing to sync\n"},
      {{"ssl", "renew", "app.test"}, "", 0, "[INFO] Auto renew is not supported for this SSL provider.\n", ""},
      {{"ssl", "status", "app.test", "--json"}, "", 0,
       "{\n  \"schema\": 1,\n  \"host\": \"app.test\",\n  \"domain\": \"com-example\",\n  \"service\": \"web\",\n"
       "  \"enabled\": false,\n  \"provider\": \"none\",\n  \"expiration\": \"unknown\",\n"
       "  \"auto_renew\": \"disabled\"\n}\n",
       ""},
      // Without a record nothing is asked and nothing is deleted.
      {{"ssl", "remove", "app.test"}, "", 0, "[OK] SSL removed from host config: app.test\n", ""},
      // The redirect question's default is no for a self-signed pair.
      {{"ssl", "issue", "app.test", "--provider=self-signed"}, "\n", 0,
       "[OK] Self-signed SSL installed: app.test\n"
       "[INFO] HTTP -> HTTPS redirect: off (change it with `zun ssl redirect app.test on|off`)\n",
       "Redirect http://app.test to https? [y/N]: "},
      {{"ssl", "sync", "com-example/web"}, "", 0,
       "[INFO] app.test uses a self-signed certificate, which zun already owns; nothing to sync.\n", ""},
      {{"ssl", "renew", "app.test"}, "", 0, "[INFO] Auto renew is not supported for this SSL provider.\n", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    auto r = sb->Zun(c.words, c.input);
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
    std::string err = withoutServerTest(r.err);
    if (c.err.find("ssl action") != std::string::npos || c.err.find("unknown ssl action") != std::string::npos) {
      EXPECT_NE(err.find("\nUsage:\n"), std::string::npos) << line << err;
      EXPECT_TRUE(err.ends_with(c.err)) << line << err;
    } else {
      EXPECT_EQ(err, c.err) << line;
    }
  }
  EXPECT_FALSE(fs::exists(hostDir() + "/sync.json"));

  // A record without a redirect choice: the server's legacy default,
  // called inherited.
  std::string record = sb->Read(hostDir() + "/ssl.json");
  sb->Write(hostDir() + "/ssl.json", record.substr(0, record.find(",\n  \"forceHttps\"")) + "\n}");
  for (const auto& [server, shown] : {std::pair{"nginx", "off"}, std::pair{"apache", "on"}}) {
    sb->Write(sb->configFile, nginx->ConfigLines("nginx") + "host_provider=" + server + "\n");
    auto status = sb->Zun({"ssl", "status", "app.test"});
    EXPECT_TRUE(status.out.ends_with("Auto Renew Status    : unsupported\nHTTP -> HTTPS Redirect: " +
                                     std::string(shown) + " (inherited; never set for this host)\n"))
        << status.out;
    auto json = sb->Zun({"ssl", "status", "app.test", "--json"});
    EXPECT_TRUE(json.out.ends_with("  \"force_https_redirect\": {\n    \"enabled\": " +
                                   std::string(shown == std::string("on") ? "true" : "false") +
                                   ",\n    \"inherited\": true\n  }\n}\n"))
        << json.out;
  }
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  // An inherited value is replaced even when it equals the new choice.
  auto off = sb->Zun({"ssl", "redirect", "app.test", "off"});
  EXPECT_EQ(off.out, "[OK] HTTPS redirect for app.test is now off.\n") << off.err;

  // remove, answering yes: the whole folder goes.
  auto removed = sb->Zun({"ssl", "remove", "app.test"}, "y\n");
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(withoutServerTest(removed.err), "Delete ZUN-managed certificate files for app.test? [y/N]: ");
  EXPECT_EQ(removed.out, "[OK] SSL removed from host config: app.test\n");
  EXPECT_FALSE(fs::exists(hostDir()));
}

// A certificate change the server refuses leaves the previous pair, record
// and host file byte for byte, so the next reload serves what ssl.json
// describes.
TEST_F(SSLTest, ARefusedChangeKeepsThePreviousPair) {
  nginxServingApp();
  auto issued = sb->Zun({"ssl", "issue", "app.test", "--provider=self-signed", "--redirect"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  ASSERT_TRUE(servesHttps("web over tls\n"));
  std::map<std::string, std::string> before;
  for (const std::string name : {"fullchain.pem", "privkey.pem", "ssl.json"}) before[name] = sb->Read(hostDir() + "/" + name);
  std::string siteBefore = sb->Read(site());
  std::string snippet = domainDir() + "/web/.zun/nginx/broken.conf";
  sb->Write(snippet, "this_is_not_a_directive on;\n");

  auto mine = MakeSelfSigned(sb->Path("mine"), {"app.test"});
  const std::vector<std::string> changes[] = {
      {"ssl", "install", "app.test", "--cert=" + mine.cert, "--key=" + mine.key, "--no-redirect"},
      {"ssl", "issue", "app.test", "--provider=self-signed", "--no-redirect"},
  };
  for (const auto& words : changes) {
    auto r = sb->Zun(words);
    EXPECT_EQ(r.status, 1) << words[1];
    EXPECT_NE(r.err.find("ERROR: nginx rejected the configuration for app.test"), std::string::npos) << r.err;
    for (const auto& [name, text] : before) EXPECT_EQ(sb->Read(hostDir() + "/" + name), text) << words[1] << " " << name;
    EXPECT_EQ(sb->Read(site()), siteBefore) << words[1];
    EXPECT_FALSE(fs::exists(sb->zunHome + "/ssl/hosts/.zun-pair-app.test")) << words[1];
  }
  fs::remove(snippet);
  auto test = sb->Zun({"host", "test"});
  EXPECT_EQ(test.status, 0) << test.err;
  ASSERT_EQ(sb->Zun({"host", "reload"}).status, 0);
  EXPECT_TRUE(servesCertificate("app.test", before["fullchain.pem"]));
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", StatusIs(301)));
}

// A reissue killed at any removal or rename (SIGKILL) leaves the old pair
// or the new one, never a certificate beside another's key: the server's
// own test accepts what is on disk, and the next run works.
TEST_F(SSLTest, AKilledReissueLeavesAMatchingPair) {
  nginxServingApp();
  const std::vector<std::string> issue = {"ssl", "issue", "app.test", "--provider=self-signed", "--redirect"};
  auto first = sb->Zun(issue);
  ASSERT_EQ(first.status, 0) << first.err;
  auto kills = KillAtEachCall(*sb, issue, [&](const std::string& where) {
    auto test = Sh(nginx->TestCommand());
    EXPECT_EQ(test.status, 0) << where << ": " << test.err;
    auto status = sb->Zun({"ssl", "status", "app.test"});
    EXPECT_EQ(status.status, 0) << where << ": " << status.err;
    auto next = sb->Zun(issue);
    EXPECT_EQ(next.status, 0) << where << ": " << next.err;
    EXPECT_TRUE(WaitUntil([&] { return servedCertificate("app.test") == sb->Read(hostDir() + "/fullchain.pem"); },
                          10000))
        << where;
  });
  EXPECT_GT(kills["renameat2"] + kills["renameat"] + kills["rename"], 1) << "the pair and the records";
  EXPECT_GT(kills["unlink"] + kills["unlinkat"], 0) << "the previous pair";
  EXPECT_FALSE(fs::exists(sb->zunHome + "/ssl/hosts/.zun-pair-app.test"));
  EXPECT_EQ(sb->Read(hostDir() + "/ssl.json"), stateText("self-signed", "unsupported", "true"));
  EXPECT_TRUE(servesHttps("web over tls\n"));
}

// On a file system without an exchange in one step the folders trade
// places in three renames: a reissue killed at any of them is recovered by
// the next one, which finds its pair and records, and leaves nothing
// beside the host's folder.
TEST_F(SSLTest, AnExchangeOfRenamesKilledMidwayIsRecoveredByTheNextChange) {
  nginxServingApp();
  const std::vector<std::string> issue = {"ssl", "issue", "app.test", "--provider=self-signed", "--redirect"};
  auto first = sb->Zun(issue);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string record = sb->Read(hostDir() + "/ssl.json");
  // renameat2 fails as such a file system makes it fail; the kill comes at
  // the nth rename.
  auto withoutExchange = [&](int killAt) {
    std::vector<std::string> args = {"-o", "/dev/null", "-e", "trace=renameat,renameat2", "-e",
                                     "inject=renameat2:error=EINVAL"};
    if (killAt > 0) args.insert(args.end(), {"-e", "inject=renameat:signal=KILL:when=" + std::to_string(killAt)});
    args.push_back(Program("zun"));
    args.insert(args.end(), issue.begin(), issue.end());
    return sb->Run("/usr/bin/strace", args);
  };
  int kills = 0;
  for (int n = 1; n <= 20; ++n) {
    auto killed = withoutExchange(n);
    if (killed.status != -1 && killed.status != 137) {
      EXPECT_EQ(killed.status, 0) << killed.err;
      break;
    }
    ++kills;
    auto next = withoutExchange(0);
    ASSERT_EQ(next.status, 0) << "kill at rename #" << n << ": " << next.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(sb->zunHome + "/ssl/hosts")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"app.test"}) << "kill at rename #" << n;
    EXPECT_EQ(sb->Read(hostDir() + "/ssl.json"), record) << "kill at rename #" << n;
    auto test = Sh(nginx->TestCommand());
    EXPECT_EQ(test.status, 0) << "kill at rename #" << n << ": " << test.err;
    EXPECT_TRUE(WaitUntil([&] { return servedCertificate("app.test") == sb->Read(hostDir() + "/fullchain.pem"); },
                          10000))
        << "kill at rename #" << n;
  }
  EXPECT_GE(kills, 3) << "the three renames of the exchange and the record's";
}

// A sync run with root rights (certbot's hook) over a folder its owner
// controls: a link there to a file only root may read is not copied into
// the owner's hands, and a sync killed while it fills its new folder
// leaves nothing that the owner's next change cannot clear.
TEST_F(SSLTest, ARootSyncHandsTheOwnerNothingItMayNotRead) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  serverSettingsInTheWorkspace();
  nginx->Start();
  // Root's runs reload through the system's nginx, not the workspace's
  // commands.
  systemNginxIsTheTests();
  webService(R"("app.test")");
  auto letsEncryptRecord = [&] {
    sb->Write(hostDir() + "/ssl.json", stateText("letsencrypt", "enabled", "false"));
  };
  MakeSelfSigned(hostDir(), {"app.test"});
  letsEncryptRecord();
  sb->GiveToUser(sb->zunHome + "/ssl");
  const std::string secret = sb->root + "/secret";
  std::ofstream(secret) << "for root only\n";
  ASSERT_EQ(Sh("chown root:root '" + secret + "' && chmod 600 '" + secret + "'").status, 0);
  ASSERT_EQ(sb->Run("ln", {"-s", secret, hostDir() + "/notes"}).status, 0);

  hostFileOfTheWorkspace(nginx->sitesAvailable, nginx->sitesEnabled);
  auto renewed = MakeSelfSigned(sb->Path("lineage/app.test"), {"app.test"});
  sb->env["RENEWED_LINEAGE"] = sb->Path("lineage/app.test");
  auto synced = asRoot(Program("zun"), {"ssl", "sync", "app.test"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_TRUE(WaitUntil([&] { return servedCertificate("app.test") == sb->Read(renewed.cert); }, 10000));
  for (const auto& e : fs::directory_iterator(hostDir())) {
    EXPECT_FALSE(e.symlink_status().type() == fs::file_type::regular && sb->Read(e.path()) == "for root only\n")
        << e.path();
    EXPECT_EQ(ownerOf(e.path()), TestUserUID()) << e.path();
  }

  // Killed at each hand-over of the new folder's entries; the owner's next
  // certificate change works and leaves nothing beside the host's folder.
  // Each sync finds a pair of the owner's to replace.
  const std::vector<std::string> ownChange = {"ssl", "issue", "app.test", "--provider=self-signed", "--no-redirect"};
  ASSERT_EQ(sb->Zun(ownChange).status, 0);
  int kills = 0;
  for (int n = 1; n <= 20; ++n) {
    letsEncryptRecord();
    auto killed = asRoot("/usr/bin/strace",
                            {"-o", "/dev/null", "-e", "trace=fchownat", "-e",
                             "inject=fchownat:signal=KILL:when=" + std::to_string(n), Program("zun"), "ssl", "sync",
                             "app.test"});
    if (killed.status != -1 && killed.status != 137) {
      EXPECT_EQ(killed.status, 0) << killed.err;
      break;
    }
    ++kills;
    // What the killed run left of root's may take the consent to remove.
    auto next = sb->Zun(ownChange, "\n");
    ASSERT_EQ(next.status, 0) << "kill at fchownat #" << n << ": " << next.err;
    EXPECT_FALSE(fs::exists(sb->zunHome + "/ssl/hosts/.zun-pair-app.test")) << "kill at fchownat #" << n;
  }
  EXPECT_GT(kills, 1);

  // The owner swaps the new folder, once it is the owner's, for a link to
  // a folder of root's just before it takes the host folder's place (the
  // sync held at the exchange, as a racing owner would catch it): the link
  // never stays the host's folder, and root wrote nothing there.
  ASSERT_EQ(sb->Zun(ownChange).status, 0);
  letsEncryptRecord();
  const std::string rootOnly = sb->root + "/root-only";
  fs::create_directories(rootOnly);
  std::ofstream(rootOnly + "/passwd") << "root's own\n";
  const std::string aside = sb->zunHome + "/ssl/hosts/.zun-pair-app.test";
  auto racing = std::async(std::launch::async, [&] {
    return asRoot("/usr/bin/strace",
                     {"-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=3000000:when=1",
                      Program("zun"), "ssl", "sync", "app.test"});
  });
  bool caught = WaitUntil(
      [&] {
        struct stat st {};
        return lstat(aside.c_str(), &st) == 0 && st.st_uid == TestUserUID() && (st.st_mode & 0777) == 0755;
      },
      10000);
  if (caught) {
    fs::rename(aside, sb->root + "/moved");
    fs::create_directory_symlink(rootOnly, aside);
  }
  auto raced = racing.get();
  ASSERT_TRUE(caught) << raced.err;
  EXPECT_EQ(raced.status, 1);
  EXPECT_NE(raced.err.find(aside + " changed (a symbolic link or a moved folder) while the new pair was put together "
                                   "there; the host's folder stays as it was"),
            std::string::npos)
      << raced.err;
  EXPECT_EQ(sb->Read(rootOnly + "/passwd"), "root's own\n");
  EXPECT_EQ(ownerOf(rootOnly + "/passwd"), 0u);
  EXPECT_EQ(ownerOf(rootOnly), 0u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(hostDir())));
}

// The same record serves through apache: a self-signed pair without and
// then with the redirect, and an operator's pair.
TEST_F(SSLTest, ApacheServesTheManagedPair) {
  makeSandbox("");
  Apache apache(sb->root);
  sb->Write(sb->configFile, apache.ConfigLines("apache"));
  apache.Start();
  webService(R"("app.test")");

  auto issued = sb->Zun({"ssl", "issue", "app.test", "--provider=self-signed", "--no-redirect"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_TRUE(servesHttps("web over tls\n"));
  EXPECT_TRUE(servesCertificate("app.test", sb->Read(hostDir() + "/fullchain.pem")));
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", Body("web over tls\n")));
  auto on = sb->Zun({"ssl", "redirect", "app.test", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/p", RedirectsTo(301, "https://app.test/p")));

  auto mine = MakeSelfSigned(sb->Path("mine"), {"app.test"});
  auto installed = sb->Zun({"ssl", "install", "app.test", "--cert=" + mine.cert, "--key=" + mine.key, "--redirect"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_TRUE(servesCertificate("app.test", sb->Read(mine.cert)));
  EXPECT_TRUE(servesHttps("web over tls\n"));
}

// A certificate file that also holds its key would put the key in the
// chain every account may read: refused, and nothing is written.
TEST_F(SSLTest, InstallRefusesACertificateFileHoldingItsKey) {
  makeSandbox("");
  sb->Write(sb->configFile, nginx->ConfigLines("nginx"));
  webService(R"("app.test")");
  auto pair = MakeSelfSigned(sb->Path("mine"), {"app.test"});
  std::string both = sb->Path("both.pem");
  sb->Write(both, sb->Read(pair.cert) + sb->Read(pair.key));
  for (const auto& key : {both, pair.key}) {
    auto r = sb->Zun({"ssl", "install", "app.test", "--cert=" + both, "--key=" + key, "--no-redirect"});
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: certificate file " + both +
                         " holds a private key; give only the certificate chain with --cert and the key with --key\n");
  }
  EXPECT_FALSE(fs::exists(hostDir()));
  EXPECT_FALSE(fs::exists(site()));
}

// Let's Encrypt end to end as the operator's account: the first issuance
// (certbot through sudo after the one consent question, the challenge
// answered, the hook fired while zun holds the lock), a second one, the
// renewal whose hook refreshes zun's copy as root, and syncs by hand.
TEST_F(SSLTest, LetsEncryptIssueRenewAndSync) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  std::string store = sb->Path("letsencrypt");
  std::string calls = sb->Path("certbot.calls");
  std::string hookOut = sb->Path("hook.out");
  standInCertbot(
      "#!/bin/sh\n"
      "store='" + store + "'\n"
      "{ echo \"uid=$(id -u)\"; for a in \"$@\"; do echo \"[$a]\"; done; echo; } >> '" + calls + "'\n"
      "issue() {  # host names: a new pair in the store\n"
      "  mkdir -p \"$store/live/$1\" \"$store/renewal\"\n"
      "  openssl req -x509 -nodes -newkey rsa:2048 -days 90 -subj \"/CN=$1\" -addext \"subjectAltName=$2\" \\\n"
      "    -keyout \"$store/live/$1/privkey.pem\" -out \"$store/live/$1/fullchain.pem\" 2>/dev/null || exit 1\n"
      "  chmod 600 \"$store/live/$1/privkey.pem\"\n"
      "}\n"
      "hook() {  # what certbot does after a renewal, as root\n"
      "  RENEWED_LINEAGE=\"$store/live/$1\" sh -c \"$2\" >> '" + hookOut + "' 2>&1\n"
      "  echo \"status $?\" >> '" + hookOut + "'\n"
      "}\n"
      "case $1 in\n"
      "certonly)\n"
      "  shift; host=; names=; hook=; keep=\n"
      "  while [ $# -gt 0 ]; do case $1 in\n"
      "    -w) webroot=$2; shift ;;\n"
      "    -d) [ -n \"$host\" ] || host=$2; names=\"$names,DNS:$2\"; shift ;;\n"
      "    --renew-hook) hook=$2; shift ;;\n"
      "    --keep-until-expiring) keep=1 ;;\n"
      "  esac; shift; done\n"
      "  [ -n \"$keep\" ] && exit 0\n"
      "  token=token-$$; echo \"$token.proof\" > \"$webroot/.well-known/acme-challenge/$token\"\n"
      // The authority asks from outside, a moment after certbot
      // calls it; here the ask is repeated for up to 20 s, since
      // nginx applies the reload that publishes the challenge
      // asynchronously.
      "  n=0; until got=$(curl -s -H \"Host: $host\" \"http://127.0.0.1/.well-known/acme-challenge/$token\")\n"
      "    [ \"$got\" = \"$token.proof\" ] || [ $n -ge 400 ]; do n=$((n+1)); sleep 0.05; done\n"
      "  rm -f \"$webroot/.well-known/acme-challenge/$token\"\n"
      "  [ \"$got\" = \"$token.proof\" ] || { echo \"challenge not answered: $got\" >&2; exit 1; }\n"
      "  issue \"$host\" \"${names#,}\"\n"
      "  printf 'authenticator = webroot\\nrenew_hook = %s\\n' \"$hook\" > \"$store/renewal/$host.conf\"\n"
      "  hook \"$host\" \"$hook\" ;;\n"
      "renew)\n"
      "  for conf in \"$store\"/renewal/*.conf; do\n"
      "    host=$(basename \"$conf\" .conf)\n"
      "    issue \"$host\" \"DNS:$host\"\n"
      "    hook \"$host\" \"$(sed -n 's/^renew_hook = //p' \"$conf\")\"\n"
      "  done ;;\n"
      "esac\n");
  ASSERT_FALSE(HasFatalFailure());
  // The hook runs as root with certbot's environment: the workspace's
  // test and reload commands are the operator's own and stay out of root's
  // hands, so the hook reloads through the system's nginx.
  serverSettingsInTheWorkspace();
  sb->Write(sb->configFile, "letsencrypt_agree_tos=yes\nletsencrypt_email=ops@example.com\n");
  sb->env["ZUN_LETSENCRYPT_DIR"] = store;
  nginx->Start();
  systemNginxIsTheTests();
  webService(R"("app.test", "www.app.test")");

  // Issued for the alias: everything is the primary host's. The first
  // answer keeps the redirect off (a local name), the second is the consent.
  auto issued = sb->Zun({"ssl", "issue", "www.app.test", "--provider=letsencrypt"}, "\n\n");
  ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
  EXPECT_EQ(issued.out,
            "[OK] Let's Encrypt SSL installed: app.test\n"
            "[INFO] HTTP -> HTTPS redirect: off (change it with `zun ssl redirect app.test on|off`)\n");
  EXPECT_EQ(withoutServerTest(issued.err),
            "Redirect http://app.test to https? [y/N]: zun needs to run 'certbot' with elevated (sudo) privileges "
            "[Y/n]: ");
  std::string zun = fs::canonical(Program("zun"));
  std::string hook = "env ZUN_HOME='" + sb->zunHome + "' '" + zun + "' ssl sync 'app.test' --skip-if-busy";
  std::string args = "[certonly]\n[--webroot]\n[-w]\n[" + sb->zunHome + "/ssl/acme]\n[-d]\n[app.test]\n[-d]\n"
                     "[www.app.test]\n[--renew-hook]\n[" + hook + "]\n[--non-interactive]\n";
  EXPECT_EQ(sb->Read(calls), "uid=0\n" + args + "[--agree-tos]\n[--email]\n[ops@example.com]\n\n");
  // The hook fired during the issuance found the lock taken and left the
  // copy to the issuing command.
  std::string hookText = withoutServerTest(sb->Read(hookOut));
  EXPECT_TRUE(hookText.starts_with("[INFO] ssl sync app.test: skipped -- another zun command is holding the lock on " +
                                   sb->zunHome + ".\n"))
      << hookText;
  EXPECT_TRUE(hookText.ends_with("[INFO] Refresh zun's copy:  zun ssl sync app.test\nstatus 0\n")) << hookText;
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(store + "/live/app.test/fullchain.pem"));
  EXPECT_EQ(sb->Read(hostDir() + "/ssl.json"), stateText("letsencrypt", "enabled", "false"));
  for (const char* f : {"fullchain.pem", "privkey.pem", "ssl.json"}) {
    EXPECT_EQ(modeOf(hostDir() + "/" + f), 0600u) << f;
    EXPECT_EQ(ownerOf(hostDir() + "/" + f), TestUserUID()) << f;
  }
  EXPECT_TRUE(servesHttps("web over tls\n"));
  EXPECT_TRUE(servesCertificate("www.app.test", sb->Read(store + "/live/app.test/fullchain.pem")));

  // Issued again: certbot knows the host. Its settings have lost the hook
  // meanwhile, which zun explains.
  Sh("sed -i '/renew_hook/d' '" + store + "/renewal/app.test.conf'");
  sb->Write(calls, "");
  auto again = sb->Zun({"ssl", "issue", "app.test", "--provider=letsencrypt", "--no-redirect"}, "\n");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sb->Read(calls), "uid=0\n" + args + "[--keep-until-expiring]\n\n");
  EXPECT_EQ(again.out,
            "[OK] Let's Encrypt SSL installed: app.test\n"
            "[INFO] HTTP -> HTTPS redirect: off (change it with `zun ssl redirect app.test on|off`)\n"
            "[INFO] This happens when the existing certificate was still valid and certbot kept it rather than "
            "reissuing.\n"
            "[INFO] Run `zun ssl sync app.test` after each renewal, or force a reissue to register the hook.\n");
  EXPECT_EQ(withoutServerTest(again.err),
            "zun needs to run 'certbot' with elevated (sudo) privileges [Y/n]: [WARN] certbot's renewal config for "
            "app.test has no renewal hook, so renewals will not refresh zun's copy of the certificate.\n");
  Sh("printf 'renew_hook = %s\\n' \"" + hook + "\" >> '" + store + "/renewal/app.test.conf'");

  // A renewal: certbot reissues and its hook, as root, refreshes the copy.
  sb->Write(hookOut, "");
  auto renewed = sb->Zun({"ssl", "renew", "app.test"}, "\n");
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  std::string renewedCert = sb->Read(store + "/live/app.test/fullchain.pem");
  std::string lineage = store + "/live/app.test";
  EXPECT_EQ(withoutServerTest(sb->Read(hookOut)),
            rootWarning("NGINX_SITES_AVAILABLE, NGINX_SITES_ENABLED, NGINX_LOG_DIR, NGINX_TEST_COMMAND, "
                        "NGINX_RELOAD_COMMAND") +
                "[OK] Certificate for app.test refreshed from " + lineage +
                "/fullchain.pem\nstatus 0\n");
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), renewedCert);
  EXPECT_TRUE(servesCertificate("app.test", renewedCert));
  for (const char* f : {"fullchain.pem", "privkey.pem", "ssl.json", "sync.json"}) {
    EXPECT_EQ(ownerOf(hostDir() + "/" + f), TestUserUID()) << f;
  }
  std::string sync = sb->Read(hostDir() + "/sync.json");
  EXPECT_TRUE(std::regex_match(sync, std::regex("\\{\n  \"at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\",\n"
                                                "  \"ok\": true,\n  \"changed\": true,\n  \"source\": \"" +
                                                lineage + "/fullchain.pem\"\n\\}")))
      << sync;

  // By hand: nothing new, then a lineage of certbot's named by RENEWED_LINEAGE.
  auto same = sb->Zun({"ssl", "sync", "app.test"}, "\n");
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "[INFO] app.test is already up to date.\n");
  EXPECT_NE(sb->Read(hostDir() + "/sync.json").find("\"ok\": true,\n  \"changed\": false,\n"), std::string::npos);

  // Without libcrypto (an empty file in its place, in this test's mount
  // namespace) the comparison cannot be made: the sync fails naming the
  // library and the managed pair stays.
  std::string libcrypto = Sh("ldconfig -p | awk '$1 == \"libcrypto.so.3\" {print $NF; exit}'").out;
  libcrypto = libcrypto.substr(0, libcrypto.find('\n'));
  ASSERT_EQ(Sh("mount --bind /dev/null '" + libcrypto + "'").status, 0);
  auto noLibrary = sb->Zun({"ssl", "sync", "app.test"});
  ASSERT_EQ(Sh("umount '" + libcrypto + "'").status, 0);
  EXPECT_EQ(noLibrary.status, 1);
  EXPECT_TRUE(noLibrary.err.starts_with("ERROR: OpenSSL's crypto library libcrypto.so.3 could not be loaded: ")) << noLibrary.err;
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), renewedCert);

  auto fresh = MakeSelfSigned(sb->Path("lineage"), {"app.test"});
  sb->GiveToUser(sb->Path("lineage"));
  sb->env["RENEWED_LINEAGE"] = sb->Path("lineage");
  auto fromLineage = sb->Zun({"ssl", "sync", "app.test"});
  ASSERT_EQ(fromLineage.status, 0) << fromLineage.err;
  EXPECT_EQ(fromLineage.out, "[OK] Certificate for app.test refreshed from " + fresh.cert + "\n");
  EXPECT_NE(sb->Read(hostDir() + "/sync.json").find("\"source\": \"" + fresh.cert + "\""), std::string::npos);
  EXPECT_TRUE(servesCertificate("app.test", sb->Read(fresh.cert)));

  // A lineage whose key is not its certificate's: refused and recorded,
  // the served pair unchanged.
  auto stray = MakeSelfSigned(sb->Path("stray"), {"app.test"});
  fs::copy_file(stray.key, fresh.key, fs::copy_options::overwrite_existing);
  auto refused = sb->Zun({"ssl", "sync", "app.test"});
  EXPECT_EQ(refused.status, 1);
  std::string why = "private key " + fresh.key + " does not match certificate " + fresh.cert;
  EXPECT_EQ(refused.err, "ERROR: " + why + "\n");
  EXPECT_NE(sb->Read(hostDir() + "/sync.json").find("\"ok\": false,\n  \"changed\": false,\n  \"source\": \"" +
                                                    fresh.cert + "\",\n  \"error\": \"" + why + "\"\n}"),
            std::string::npos);
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(fresh.cert));
  EXPECT_NE(sb->Read(hostDir() + "/privkey.pem"), sb->Read(stray.key));

  // A renewed pair whose host file the server refuses: the previous pair
  // stays in place (recorded as a change that failed), and the next sync,
  // once the server accepts, makes it.
  std::string kept = sb->Read(hostDir() + "/privkey.pem");
  auto renewedPair = MakeSelfSigned(sb->Path("lineage2"), {"app.test"});
  sb->GiveToUser(sb->Path("lineage2"));
  sb->env["RENEWED_LINEAGE"] = sb->Path("lineage2");
  std::string snippet = domainDir() + "/web/.zun/nginx/broken.conf";
  sb->Write(snippet, "this_is_not_a_directive on;\n");
  auto rejected = sb->Zun({"ssl", "sync", "app.test"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_NE(rejected.err.find("ERROR: nginx rejected the configuration for app.test"), std::string::npos)
      << rejected.err;
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(fresh.cert));
  EXPECT_EQ(sb->Read(hostDir() + "/privkey.pem"), kept);
  EXPECT_NE(sb->Read(hostDir() + "/sync.json").find("\"ok\": false,\n  \"changed\": true,\n"), std::string::npos)
      << sb->Read(hostDir() + "/sync.json");
  fs::remove(snippet);
  auto retried = sb->Zun({"ssl", "sync", "app.test"});
  ASSERT_EQ(retried.status, 0) << retried.err;
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(renewedPair.cert));
  EXPECT_TRUE(WaitUntil([&] { return servedCertificate("app.test") == sb->Read(renewedPair.cert); }, 10000));

  auto status = sb->Zun({"ssl", "status", "app.test"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "SSL Enabled          : true\nCurrent Provider     : letsencrypt\n"
                        "Certificate File     : " + hostDir() + "/fullchain.pem\n"
                        "Private Key File     : " + hostDir() + "/privkey.pem\n"
                        "Certificate Expiration: " + endDate(hostDir() + "/fullchain.pem") + "\n"
                        "Auto Renew Status    : enabled\nHTTP -> HTTPS Redirect: off\n");
}

// The renewal hook runs as root over the operator's workspace: no command
// or program named in the operator's files runs (a test command there
// would run as root), one warning names what was left out, and the
// system's own nginx tests and reloads the server. What root writes there
// never goes through a link the operator planted.
TEST_F(SSLTest, RenewalHookAsRootRunsNothingTheOperatorNamed) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  for (const auto& dir : {nginx->sitesAvailable, nginx->sitesEnabled}) sb->GiveToUser(dir);
  std::string who = sb->Path("who.txt");
  sb->Write(sb->Path("bin/nginx"), "#!/bin/sh\nid >> " + who + "\n");
  fs::permissions(sb->Path("bin/nginx"), fs::perms(0755));
  sb->Write(sb->zunHome + "/configs/host.env",
            nginx->ConfigLines("nginx", false) + "nginx_bin=" + sb->Path("bin/nginx") + "\nNGINX_TEST_COMMAND=id > " +
                who + "\nNGINX_RELOAD_COMMAND=id >> " + who + "\n");
  rootSettings(nginx->ConfigLines("nginx", false));
  letsEncryptHostServed();
  auto renewed = hookRefreshes("nginx_bin, NGINX_SITES_AVAILABLE, NGINX_SITES_ENABLED, NGINX_LOG_DIR, "
                               "NGINX_TEST_COMMAND, NGINX_RELOAD_COMMAND");
  ASSERT_FALSE(HasFailure());
  EXPECT_FALSE(fs::exists(who));
  EXPECT_TRUE(WaitUntil([&] { return servedCertificate("app.test") == sb->Read(renewed.cert); }, 10000));
  for (const char* f : {"fullchain.pem", "privkey.pem", "ssl.json", "sync.json"}) {
    EXPECT_EQ(ownerOf(hostDir() + "/" + f), TestUserUID()) << f;
  }

  // The operator's link in place of the sync record leads to a file of
  // root's: the record is not written, and the file stays root's.
  std::string rootsFile = sb->Path("system-nginx/records");
  ASSERT_EQ(Sh("echo root > '" + rootsFile + "'").status, 0);
  fs::remove(hostDir() + "/sync.json");
  fs::create_symlink(rootsFile, hostDir() + "/sync.json");
  ASSERT_EQ(lchown((hostDir() + "/sync.json").c_str(), TestUserUID(), TestUserUID()), 0);
  auto again = renewalHook(kCertbotLineage);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "[INFO] app.test is already up to date.\n");
  EXPECT_NE(again.err.find("[WARN] could not record the sync result for app.test: " + hostDir() +
                           "/sync.json is a symbolic link that a non-root account can change; root rights never "
                           "follow it\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(sb->Read(rootsFile), "root\n");
  EXPECT_EQ(ownerOf(rootsFile), 0u);
}

// The operator's host.env names the folders where the renewal hook, as
// root, would write and link the host file, and where nginx, as root,
// would open its logs: folders only root may change (one stands for
// /etc/apt/apt.conf.d, where a link to the operator's host file becomes an
// apt hook whose text the operator writes). The hook takes none of them;
// with root's own settings naming no folder, the defaults hold, and the
// warning names every folder setting it left out, apache's too.
TEST_F(SSLTest, RenewalHookTakesNoFolderFromTheOperatorsFiles) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  rootSettings("");
  const std::vector<std::string> rootOnly = {"/root/apt.conf.d", "/root/sites", "/root/log", "/root/apache-sites",
                                             "/root/apache-enabled", "/root/apache-log"};
  for (const auto& dir : rootOnly) fs::create_directories(dir);
  const std::string mine = sb->Path("my-sites");
  sb->Mkdir(mine);
  auto wrote = sb->Run("sh", {"-c", "cat > \"$1\"", "sh", sb->zunHome + "/configs/host.env"},
                       "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + mine + "\nNGINX_SITES_ENABLED=" + rootOnly[0] +
                           "\nNGINX_LOG_DIR=" + rootOnly[2] + "\nAPACHE_SITES_AVAILABLE=" + rootOnly[3] +
                           "\nAPACHE_SITES_ENABLED=" + rootOnly[4] + "\nAPACHE_LOG_DIR=" + rootOnly[5] + "\n");
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  letsEncryptHostServed();
  hostFileOfTheWorkspace("/etc/nginx/sites-available", "/etc/nginx/sites-enabled");
  hookRefreshes("NGINX_SITES_AVAILABLE, NGINX_SITES_ENABLED, NGINX_LOG_DIR, APACHE_SITES_AVAILABLE, "
                "APACHE_SITES_ENABLED, APACHE_LOG_DIR");
  for (const auto& dir : rootOnly) EXPECT_TRUE(fs::is_empty(dir)) << dir;
  EXPECT_TRUE(fs::is_empty(mine));
  // Debian's folders, the defaults (tmpfs of this test's mount namespace).
  const std::string site = "/etc/nginx/sites-available/zun__app.test.conf";
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/etc/nginx/sites-enabled/zun__app.test.conf", ec), site) << ec.message();
  std::string text = sb->Read(site);
  EXPECT_NE(text.find("/var/log/nginx/"), std::string::npos) << text;
  EXPECT_EQ(text.find("/root/"), std::string::npos) << text;
}

// certbot runs the renewal hook as root: a hook naming a zun the
// operator's account can change (a copy in a folder of its own) would hand
// that account root's rights at the next renewal. No hook is registered,
// and the warning says why; the certificate is issued all the same.
TEST_F(SSLTest, NoRenewalHookRunsAProgramTheOperatorCanChange) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  std::string store = sb->Path("letsencrypt");
  std::string calls = sb->Path("certbot.calls");
  standInCertbot(
      "#!/bin/sh\n"
      "for a in \"$@\"; do echo \"[$a]\"; done >> '" + calls + "'\n"
      "shift; while [ $# -gt 0 ]; do [ \"$1\" = -d ] && [ -z \"$host\" ] && host=$2; shift; done\n"
      "mkdir -p '" + store + "'/live/$host\n"
      "openssl req -x509 -nodes -newkey rsa:2048 -days 90 -subj /CN=$host -addext subjectAltName=DNS:$host "
      "-keyout '" + store + "'/live/$host/privkey.pem -out '" + store + "'/live/$host/fullchain.pem 2>/dev/null\n");
  ASSERT_FALSE(HasFatalFailure());
  serverSettingsInTheWorkspace();
  sb->Write(sb->configFile, "letsencrypt_agree_tos=yes\nletsencrypt_email=ops@example.com\n");
  sb->env["ZUN_LETSENCRYPT_DIR"] = store;
  nginx->Start();
  webService(R"("app.test")");
  std::string mine = sb->Path("mine/zun");
  sb->Mkdir(sb->Path("mine"));
  ASSERT_EQ(sb->Run("cp", {Program("zun"), mine}).status, 0);

  auto issued = sb->Run(mine, {"ssl", "issue", "app.test", "--provider=letsencrypt", "--no-redirect"}, "\n");
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_EQ(issued.out,
            "[OK] Let's Encrypt SSL installed: app.test\n"
            "[INFO] HTTP -> HTTPS redirect: off (change it with `zun ssl redirect app.test on|off`)\n");
  EXPECT_NE(withoutServerTest(issued.err)
                .find("[WARN] " + mine + " can be changed by an account other than root, and certbot runs its "
                      "renewal hook as root; the renewal hook for app.test will not be registered (install zun "
                      "where only root can change it)\n"),
            std::string::npos)
      << issued.err;
  EXPECT_EQ(sb->Read(calls).find("[--renew-hook]"), std::string::npos) << sb->Read(calls);
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(store + "/live/app.test/fullchain.pem"));
}

// RENEWED_LINEAGE names a folder of the caller's choosing: a named pipe or
// a link to an endless device there is refused as no certificate, without
// hanging the sync or reading without end, and the managed pair stays.
TEST_F(SSLTest, SyncRefusesASourceThatIsNoRegularFile) {
  makeSandbox("");
  auto managed = MakeSelfSigned(hostDir(), {"app.test"});
  sb->Write(hostDir() + "/ssl.json", stateText("letsencrypt", "enabled", "false"));
  webService(R"("app.test")");
  hostFileOfTheWorkspace("/etc/nginx/sites-available", "/etc/nginx/sites-enabled");
  std::string lineage = sb->Path("lineage/app.test");
  auto real = MakeSelfSigned(lineage, {"app.test"});
  sb->env["RENEWED_LINEAGE"] = lineage;

  struct Case {
    const char* name;
    std::string setUp;
    std::string bad;
  };
  const Case cases[] = {
      {"named pipe", "rm -f '" + real.cert + "' && mkfifo '" + real.cert + "'", real.cert},
      {"endless device", "rm -f '" + real.cert + "' && cp '" + managed.cert + "' '" + real.cert + "' && rm -f '" +
                             real.key + "' && ln -s /dev/zero '" + real.key + "'",
       real.key},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Sh(c.setUp).status, 0) << c.name;
    // A hang of the old kind ends at the timeout with its status 124.
    auto r = sb->Run("timeout", {"60", Program("zun"), "ssl", "sync", "app.test"});
    EXPECT_EQ(r.status, 1) << c.name << r.err;
    std::string why = "read " + c.bad + ": not a regular file";
    EXPECT_EQ(r.err, "ERROR: " + why + "\n") << c.name;
    EXPECT_NE(sb->Read(hostDir() + "/sync.json").find("\"ok\": false,\n  \"changed\": false,\n  \"source\": \"" +
                                                      real.cert + "\",\n  \"error\": \"" + why + "\"\n}"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(managed.cert)) << c.name;
    EXPECT_EQ(sb->Read(hostDir() + "/privkey.pem"), sb->Read(managed.key)) << c.name;
  }
}

// certbot's hook, as root, over a php host and a static host of the
// operator's: it rewrites each with what the operator's run wrote (root's
// own settings name no PHP-FPM endpoint; the operator's settings file is
// in the operator's home, where the hook does not look), and what it
// writes into the workspace, a failed hook's record too, belongs to the
// operator, whose own next sync works.
TEST_F(SSLTest, TheRenewalHookRewritesEveryKindOfHostAndLeavesTheOperatorItsFiles) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  serverSettingsInTheWorkspace();
  sb->Write(sb->configFile, "PHP_FPM_ENDPOINT=unix:/run/php/zun-test.sock\n");
  sb->Write(domainDir() + "/services.config.json",
            R"({"domain": "com-example", "services": [)"
            R"({"name": "web", "type": "static", "enabled": true, "hosts": ["app.test"]},)"
            R"({"name": "shop", "type": "php", "enabled": true, "hosts": ["shop.test"]}]})"
            "\n");
  sb->Write(domainDir() + "/web/public/index.html", "web over tls\n");
  sb->Write(domainDir() + "/shop/public/index.php", "<?php echo 'shop';\n");
  sb->GiveToUser(domainDir());
  nginx->Start();
  systemNginxIsTheTests();
  for (const std::string host : {"app.test", "shop.test"}) {
    SCOPED_TRACE(host);
    auto issued = sb->Zun({"ssl", "issue", host, "--provider=self-signed", "--no-redirect"});
    ASSERT_EQ(issued.status, 0) << issued.err;
    std::string dir = sb->zunHome + "/ssl/hosts/" + host;
    sb->Run("sh", {"-c", "sed -i 's/\"self-signed\"/\"letsencrypt\"/' \"$0\"", dir + "/ssl.json"});
    auto renewed = MakeSelfSigned(sb->Path("lineages/" + host), {host});
    auto r = hookFor(host, sb->Path("lineages/" + host));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Certificate for " + host + " refreshed from " + renewed.cert + "\n");
    EXPECT_EQ(sb->Read(dir + "/fullchain.pem"), sb->Read(renewed.cert));
    EXPECT_TRUE(servesCertificate(host, sb->Read(renewed.cert)));
  }
  EXPECT_NE(sb->Read(nginx->sitesAvailable + "/zun__shop.test.conf").find("fastcgi_pass unix:/run/php/zun-test.sock;"),
            std::string::npos);

  // A hook that fails midway (a key that is not the certificate's) records
  // its failure for the operator too.
  auto other = MakeSelfSigned(sb->Path("other"), {"app.test"});
  ASSERT_EQ(Sh("cp '" + other.key + "' '" + sb->Path("lineages/app.test/privkey.pem") + "'").status, 0);
  auto failed = hookFor("app.test", sb->Path("lineages/app.test"));
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(sb->Read(hostDir() + "/sync.json").find("\"ok\": false"), std::string::npos);
  EXPECT_EQ(rootsEntries(), std::vector<std::string>{});

  sb->env["RENEWED_LINEAGE"] = sb->Path("lineages/shop.test");
  auto own = sb->Zun({"ssl", "sync", "shop.test"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "[INFO] shop.test is already up to date.\n");
}

// The workspace's host.env, as the operator can leave it for certbot's
// hook: a link to a file only root may read, or such a file itself. The
// hook, as root, reads neither, so what the file holds appears nowhere: not
// in the host files root writes (world-readable), not in the workspace.
TEST_F(SSLTest, TheRenewalHookReadsNoRootFileForTheOperator) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  for (const auto& dir : {nginx->sitesAvailable, nginx->sitesEnabled}) sb->GiveToUser(dir);
  rootSettings(nginx->ConfigLines("nginx", false));
  sb->Write(sb->configFile, nginx->ConfigLines("nginx", false) + "PHP_FPM_ENDPOINT=unix:/run/php/zun-test.sock\n");
  sb->Write(domainDir() + "/services.config.json",
            R"({"domain": "com-example", "services": [{"name": "shop", "type": "php", "enabled": true, )"
            R"("hosts": ["shop.test"]}]})"
            "\n");
  sb->GiveToUser(domainDir());
  sb->Write(sb->zunHome + "/ssl/hosts/shop.test/ssl.json",
            R"({"enabled": true, "provider": "letsencrypt", "certFile": "", "keyFile": "", "autoRenew": "enabled"})");
  sb->GiveToUser(sb->zunHome + "/ssl");
  const std::string secret = sb->root + "/secret.env";
  ASSERT_EQ(Sh("echo PHP_FPM_ENDPOINT=unix:/run/SECRET.sock > '" + secret + "' && chmod 0600 '" + secret + "'").status,
            0);
  const std::string hostEnv = sb->zunHome + "/configs/host.env";
  MakeSelfSigned(sb->Path("lineage/shop.test"), {"shop.test"});
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"a link of the operator's",
       [&] { ASSERT_EQ(sb->Run("ln", {"-sf", secret, hostEnv}).status, 0); },
       hostEnv + " is a symbolic link that a non-root account can change; root rights never follow it"},
      {"root's own file in the operator's folder",
       [&] {
         fs::remove(hostEnv);
         fs::copy_file(secret, hostEnv);
         ASSERT_EQ(chmod(hostEnv.c_str(), 0600), 0);
       },
       hostEnv + " may not be read by the account that owns its folder; root rights never read it for that account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto r = hookFor("shop.test", sb->Path("lineage/shop.test"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    auto grep = Sh("grep -rl --exclude=host.env SECRET '" + nginx->sitesAvailable + "' '" + sb->zunHome +
                   "' /etc/nginx 2>/dev/null");
    EXPECT_EQ(grep.out, "") << grep.out;
  }
}

// A named pipe where the hook, as root, creates or replaces a file (the
// records, the new pair's folder, the host file and the custom-config
// reference): no run blocks on it; each is replaced, or the run stops with
// an error naming it.
TEST_F(SSLTest, TheRenewalHookNeverBlocksOnAPipe) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  for (const auto& dir : {nginx->sitesAvailable, nginx->sitesEnabled}) sb->GiveToUser(dir);
  rootSettings(nginx->ConfigLines("nginx", false));
  letsEncryptHostServed();
  std::string lineages[] = {sb->Path("lineage-a/app.test"), sb->Path("lineage-b/app.test")};
  for (const auto& l : lineages) MakeSelfSigned(l, {"app.test"});
  ASSERT_EQ(hookFor("app.test", lineages[1]).status, 0);
  const std::string site = nginx->sitesAvailable + "/zun__app.test.conf";
  const std::string example = domainDir() + "/web/.zun/nginx/default.conf.example";
  struct Case {
    std::string pipe;
    int status;
    std::string said;  // in the hook's messages; "": the pipe is replaced
  } cases[] = {
      {hostDir() + "/sync.json", 0, ""},
      {sb->zunHome + "/ssl/hosts/.zun-pair-app.test", 0, ""},
      {example, 0,
       "[WARN] could not write reference custom-config " + example + ": open " + example + ": not a regular file\n"},
      {hostDir() + "/ssl.json", 1, "ERROR: read " + hostDir() + "/ssl.json: not a regular file\n"},
      {site, 1, "no host file of this workspace (" + sb->zunHome + ") serves app.test (" + site +
                    " is not this workspace's)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipe);
    std::string saved = sb->Path("saved");
    fs::remove(saved);
    if (fs::exists(c.pipe)) fs::rename(c.pipe, saved);
    ASSERT_EQ(sb->Run("mkfifo", {c.pipe}).status, 0);
    // The other pair each time, so that the copy changes.
    bool onA = sb->Read(hostDir() + "/fullchain.pem") == sb->Read(lineages[0] + "/fullchain.pem");
    auto r = hookFor("app.test", lineages[onA ? 1 : 0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.said.empty()) {
      EXPECT_FALSE(fs::is_fifo(c.pipe));
      continue;
    }
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    fs::remove(c.pipe);
    if (fs::exists(saved)) fs::rename(saved, c.pipe);
  }
}

// Root's nginx opens every host's pair where it lies, in the workspace: a
// named pipe the operator's account puts in place of another host's
// certificate blocks its test. The hook for the first host ends at its
// bound on the server's steps with an error that says so; the server is
// not reloaded and the workspace holds nothing of root's. Once the pipe
// goes, the next hook refreshes the host.
TEST_F(SSLTest, TheRenewalHookEndsWhenRootsServerBlocksOnAnotherHostsPipe) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  serverSettingsInTheWorkspace();
  sb->Write(domainDir() + "/services.config.json",
            R"({"domain": "com-example", "services": [)"
            R"({"name": "web", "type": "static", "enabled": true, "hosts": ["app.test"]},)"
            R"({"name": "docs", "type": "static", "enabled": true, "hosts": ["docs.test"]}]})"
            "\n");
  sb->Write(domainDir() + "/web/public/index.html", "web over tls\n");
  sb->Write(domainDir() + "/docs/public/index.html", "docs over tls\n");
  sb->GiveToUser(domainDir());
  sb->Write(hostDir() + "/ssl.json", stateText("letsencrypt", "enabled", "false"));
  sb->GiveToUser(sb->zunHome + "/ssl");
  hostFileOfTheWorkspace(nginx->sitesAvailable, nginx->sitesEnabled);
  nginx->Start();
  systemNginxIsTheTests();
  auto issued = sb->Zun({"ssl", "issue", "docs.test", "--provider=self-signed", "--no-redirect"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::string lineages[] = {sb->Path("lineage-a/app.test"), sb->Path("lineage-b/app.test")};
  for (const auto& l : lineages) MakeSelfSigned(l, {"app.test"});
  auto beforeFirst = nginx->Workers();
  auto first = hookFor("app.test", lineages[0]);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(servesCertificate("app.test", sb->Read(lineages[0] + "/fullchain.pem")));
  // The workers of before the reload gone, those left are the ones a
  // reload would replace.
  ASSERT_TRUE(nginx->Replaced(beforeFirst));

  const std::string docsCert = sb->zunHome + "/ssl/hosts/docs.test/fullchain.pem";
  const std::string saved = sb->Path("docs-fullchain.pem");
  ASSERT_EQ(Sh("cp '" + docsCert + "' '" + saved + "'").status, 0);
  ASSERT_EQ(sb->Run("sh", {"-c", "rm -f \"$0\" && mkfifo \"$0\"", docsCert}).status, 0);
  auto workers = nginx->Workers();
  auto blocked = hookFor("app.test", lineages[1]);
  EXPECT_EQ(blocked.status, 1) << blocked.err;
  EXPECT_NE(blocked.err.find("/usr/sbin/nginx -t did not finish within 60 s (a file it opens may be a named pipe "
                             "that nothing writes); nothing was reloaded"),
            std::string::npos)
      << blocked.err;
  EXPECT_EQ(nginx->Workers(), workers);
  EXPECT_EQ(servedCertificate("app.test"), sb->Read(lineages[0] + "/fullchain.pem"));
  EXPECT_TRUE(fs::is_fifo(docsCert));
  EXPECT_EQ(rootsEntries(), std::vector<std::string>{});

  ASSERT_EQ(sb->Run("sh", {"-c", "rm -f \"$1\" && cp \"$0\" \"$1\"", saved, docsCert}).status, 0);
  auto after = hookFor("app.test", lineages[1]);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(servesCertificate("app.test", sb->Read(lineages[1] + "/fullchain.pem")));
  EXPECT_EQ(rootsEntries(), std::vector<std::string>{});
}

// The statuses the bound on root's server steps gives (timeout's 124, and
// 137 after its kill) are also a program's own: a server test that ends
// with either before the bound (a control script whose server an
// out-of-memory kill ended gives 137) is told as the status it is, not as
// a step that did not finish in time.
TEST_F(SSLTest, TheRenewalHookTellsAProgramsOwnStatusFromItsBound) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  serverSettingsInTheWorkspace();
  letsEncryptHostServed();
  std::string lineages[] = {sb->Path("lineage-a/app.test"), sb->Path("lineage-b/app.test")};
  for (const auto& l : lineages) MakeSelfSigned(l, {"app.test"});
  auto first = hookFor("app.test", lineages[0]);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string wrapper = sb->Path("system-nginx/wrapper");
  const std::string passOn = ReadFile(wrapper).substr(ReadFile(wrapper).find("exec "));
  struct Case {
    std::string test;  // what the server's test does instead
    std::string said;
  } cases[] = {
      {"exit 124", "exit status 124"},
      // A control script (apache2ctl is one) whose server was killed.
      {"sh -c 'kill -9 $$'; exit $?", "exit status 137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    // Written in place: the file is what /usr/sbin/nginx is mounted from.
    std::ofstream(wrapper, std::ios::trunc) << "#!/bin/sh\ncase \" $* \" in *\" -t \"*) " + c.test + " ;; esac\n" +
                                                   passOn;
    // A failed hook leaves the copy as it was: the other pair is new again.
    auto r = hookFor("app.test", lineages[1]);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not finish within"), std::string::npos) << r.err;
  }
}

// The operator's account races certbot's hook, as root: while the hook
// runs again and again, a process of the account swaps each folder and file
// the hook touches in the workspace and in the site folders root's
// settings name there (the account can write them) for a link to root's
// files, a pipe or a second link to a file of root's, and back, in a tight
// loop. Root's files keep contents, mode and owner, nothing lands in
// root's folder, and no hook hangs. The counts show in the test's log.
TEST_F(SSLTest, TheRenewalHookRacedByTheOperatorChangesNothingOfRoots) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  makeSandbox(kTestUser);
  for (const auto& dir : {nginx->sitesAvailable, nginx->sitesEnabled}) sb->GiveToUser(dir);
  rootSettings(nginx->ConfigLines("nginx", false));
  letsEncryptHostServed();
  auto roots = rootsOwn();
  std::string lineages[] = {sb->Path("lineage-a/app.test"), sb->Path("lineage-b/app.test")};
  for (const auto& l : lineages) MakeSelfSigned(l, {"app.test"});
  ASSERT_EQ(hookFor("app.test", lineages[1]).status, 0);
  const std::string hosts = sb->zunHome + "/ssl/hosts", aside = hosts + "/.zun-pair-app.test";
  const std::string site = "/zun__app.test.conf";
  // The race lasts four seconds and at least two hooks: on a loaded
  // machine one hook that meets a named pipe takes the server's whole
  // bound. The racer's own bound stays inside the suite's.
  const std::string raceOver = sb->Path("race-over");
  std::vector<std::string> race = {"race", "200000", "until=" + raceOver};
  auto swaps = [&](const std::string& path, std::initializer_list<std::string> baits) {
    for (const auto& bait : baits) race.push_back(path + "=" + bait);
  };
  const std::string link = "link:" + roots.secret, hard = "hard:" + roots.shared;
  swaps(aside, {"link:" + roots.folder, "fifo"});
  swaps(aside + "/fullchain.pem", {link, "fifo", hard});
  swaps(aside + "/privkey.pem", {hard});
  swaps(hostDir(), {"link:" + roots.folder});
  swaps(hostDir() + "/sync.json", {link, "fifo", hard});
  swaps(hostDir() + "/ssl.json", {hard});
  swaps(nginx->sitesAvailable + site, {link, "fifo", hard});
  swaps(nginx->sitesEnabled + site, {link});
  swaps(domainDir() + "/web/.zun/nginx/default.conf.example", {link, "fifo", hard});
  // Staged before the race: a copy made while a hook forks could be held
  // open by that child, and then fail to run ("text file busy").
  const std::string driver = Program("zun-osutil-driver");
  auto racer = std::async(std::launch::async, [&] { return sb->Run(driver, race); });
  int runs = 0;
  std::vector<std::string> refusals;
  const auto started = std::chrono::steady_clock::now();
  while (racer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (runs >= 2 && std::chrono::steady_clock::now() - started > std::chrono::seconds(4)) sb->Write(raceOver, "");
    auto r = hookFor("app.test", lineages[runs++ % 2]);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    if (r.status != 0) refusals.push_back(withoutServerTest(r.err).substr(0, withoutServerTest(r.err).find('\n')));
  }
  auto counts = ReportRace("ssl sync as root: " + std::to_string(runs) + " hooks", sb->root, racer.get().out, refusals);
  ASSERT_TRUE(counts.read);
  EXPECT_GT(runs, 1);
  EXPECT_GT(counts.landed, 0u);
  rootsOwnUntouched(roots);

  // Undisturbed, the next hook refreshes the copy, and the workspace holds
  // nothing of root's.
  clearBaits(roots, {hosts, hostDir(), aside, nginx->sitesAvailable, nginx->sitesEnabled,
                     domainDir() + "/web/.zun/nginx"});
  auto after = hookFor("app.test", lineages[runs % 2]);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(sb->Read(hostDir() + "/fullchain.pem"), sb->Read(lineages[runs % 2] + "/fullchain.pem"));
  EXPECT_EQ(rootsEntries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zun::e2e
