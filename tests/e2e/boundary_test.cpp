// What root's web server reads, writes or runs, and what root changes, on
// the stock Debian servers (debian_support.h) with zun as the operator's
// account, attacked as the operator's own processes could (a compromised
// site runs as that account and writes its home, host.env, ~/.zun/config
// and the records): log folders and pairs of its choosing, a record that
// names another workspace's host for certbot's hook, the server chosen in
// host.env, and removals beside a hand-written site and a second workspace.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>

#include "debian_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class BoundaryTest : public DebianServerTest {
 protected:
  // A name of this test's own under the machine's /tmp (each test is
  // process 1 of its namespace, so its process id tells nothing).
  std::string unique() const { return fs::path(sb->root).filename().string(); }
  std::string hostEnv() const { return root + "/configs/host.env"; }
  // Appends lines to the workspace's host.env, as the operator's account can.
  void addToHostEnv(const std::string& lines) { sb->Write(hostEnv(), sb->Read(hostEnv()) + lines); }

  // zun as the operator, where the elevation question waits until the
  // attack (a shell script run as the operator's account) is done; then
  // every question is answered with Enter. The wait for the question is
  // bounded (30 s).
  RunResult whileTheQuestionWaits(const std::string& attack, const std::vector<std::string>& args) {
    const std::string err = sb->Path("question-" + std::to_string(++questions));
    std::string script = "err=\"$1\"; shift; { i=0; until grep -q 'zun needs to' \"$err\" 2>/dev/null; do "
                         "i=$((i+1)); [ $i -gt 300 ] && break; sleep 0.1; done; " +
                         attack + "; printf '\\n\\n\\n\\n'; } | \"$@\" 2>\"$err\"; s=$?; cat \"$err\" >&2; exit $s";
    std::vector<std::string> argv = {"-c", script, "sh", err, Program("zun")};
    argv.insert(argv.end(), args.begin(), args.end());
    return sb->Run("sh", argv);
  }

  // A second workspace of the same account beside the first, with its own
  // settings file.
  void secondWorkspace() {
    other = sb->home + "/zun-b";
    otherConfig = sb->home + "/zun-b.config";
    sb->Write(otherConfig,
              std::regex_replace(sb->Read(sb->configFile), std::regex("zun_home=[^\n]*"), "zun_home=" + other));
    for (const char* dir : {"domains", "backups", "configs", "logs", "ssl"}) sb->Mkdir(other + "/" + dir);
    sb->GiveToUser(other);
  }
  RunResult zunB(const std::vector<std::string>& args, const std::string& input = std::string(4, '\n')) {
    auto saved = sb->env;
    sb->env["ZUN_HOME"] = other;
    sb->env["ZUN_CONFIG_FILE"] = otherConfig;
    auto r = sb->Zun(args, input);
    sb->env = saved;
    return r;
  }
  void addSiteB(const Site& s) {
    auto added = zunB({"service", "add", s.target, "--service-type=" + s.type});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    auto host = zunB({"host", "add", s.host, "--target=" + s.target, "--domain-type=local"});
    ASSERT_EQ(host.status, 0) << host.out << host.err;
  }

  // certbot's renewal hook as certbot runs it: as root, with root's own
  // (empty) settings file and the lineage it renewed; bounded.
  RunResult hook(const std::string& host, const std::string& lineage) {
    return sb->RunAs("", "env", {"ZUN_HOME=" + root, "ZUN_CONFIG_FILE=/etc/zun-root.config",
                                 "RENEWED_LINEAGE=" + lineage, "timeout", "150", Program("zun"), "ssl", "sync", host,
                                 "--skip-if-busy"});
  }
  // A lineage as certbot keeps it, renewed.
  CertPair renew(const std::string& host) {
    static int generation = 0;
    std::string lineage = "/etc/letsencrypt/live/" + host;
    auto made = MakeSelfSigned("/etc/letsencrypt/archive/" + host + "/" + std::to_string(++generation), {host});
    mustSh("mkdir -p " + lineage + " && ln -sfn " + made.cert + " " + lineage + "/fullchain.pem && ln -sfn " +
           made.key + " " + lineage + "/privkey.pem");
    return {lineage + "/fullchain.pem", lineage + "/privkey.pem"};
  }
  // The host's certificate issued by the operator (self-signed), then
  // recorded as certbot's, whose hook renews it.
  void certbotsHost(const std::string& host) {
    auto issued = sb->Zun({"ssl", "issue", host, "--provider=self-signed", "--no-redirect"}, "\n\n");
    ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
    auto flipped =
        sb->Run("sed", {"-i", "s/\"self-signed\"/\"letsencrypt\"/", root + "/ssl/hosts/" + host + "/ssl.json"});
    ASSERT_EQ(flipped.status, 0) << flipped.err;
    mustSh("touch /etc/zun-root.config");
  }
  // A services record with the service's hosts, as the operator's account
  // can write it.
  void serviceHosts(const std::string& domain, const std::string& service, const std::string& hosts) {
    const std::string record = root + "/domains/" + domain + "/services.config.json";
    std::string text = sb->Read(record);
    std::string edited = std::regex_replace(
        text, std::regex("(\"name\": \"" + service + "\",[^}]*?\"hosts\": \\[)[^\\]]*\\]"), "$1" + hosts + "]");
    ASSERT_NE(edited, text) << text;
    sb->Write(record, edited);
  }
  // The services record of com-example with the web service's hosts.
  void webHosts(const std::string& hosts) { serviceHosts("com-example", "web", hosts); }
  static std::string servedBy(const std::string& host) {
    return Sh("openssl s_client -connect 127.0.0.1:443 -servername " + host +
              " </dev/null 2>/dev/null | openssl x509").out;
  }
  static std::string firstCert(const std::string& file) { return Sh("openssl x509 -in '" + file + "'").out; }
  std::string ignoredWarning(const std::string& server, const std::string& keys) const {
    std::string sites = server == "nginx" ? "/etc/nginx/sites-available" : "/etc/apache2/sites-available";
    return "[WARN] " + server + " runs as root here (its site folder " + sites + " is root's): ignored " + keys +
           " of this account's settings; what it reads, writes or runs comes only from root's own settings "
           "(/root/.zun/config) or the system's defaults\n";
  }

  std::string other, otherConfig;
  int questions = 0;
};

// The operator's host.env names a log folder under /tmp, which the
// operator's account makes while the question waits, with links to a file
// of root's; and a record names a pair under /tmp, missing at the check and
// made afterwards. Root's nginx opens neither: the log folder is not taken
// (a warning names the setting), a missing pair is refused, naming it, and
// a pair that appears is copied for root, which serves only its copy.
TEST_F(BoundaryTest, NginxTakesNoLogFolderOrPairUnderTmpFromTheOperator) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  const std::string site = "/etc/nginx/sites-available/zun__web.zun.test.conf";
  const std::string victim = "/etc/zun-victim";
  mustSh("echo root > " + victim + " && chmod 0644 " + victim);
  const std::string logs = "/tmp/zun-nlogs-" + unique();
  addToHostEnv("NGINX_LOG_DIR=" + logs + "\n");
  auto r = whileTheQuestionWaits("mkdir " + logs + " && ln -s " + victim + " " + logs +
                                     "/web.zun.test.access.log && ln -s " + victim + " " + logs +
                                     "/web.zun.test.error.log",
                                 {"host", "add", "web.zun.test", "--target=com-example/web", "--domain-type=local",
                                  "--replace"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(ignoredWarning("nginx", "NGINX_LOG_DIR")));
  EXPECT_TRUE(fs::is_symlink(logs + "/web.zun.test.access.log")) << "the attack ran while the question waited";
  EXPECT_THAT(ReadFile(site), HasSubstr("access_log /var/log/nginx/web.zun.test.access.log;\n"));
  EXPECT_THAT(ReadFile(site), Not(HasSubstr(logs)));
  EXPECT_TRUE(WaitUntil([&] { return HttpGet("web.zun.test", "/?$(id)").status == 200; }, 10000));
  EXPECT_EQ(ReadFile(victim), "root\n");

  // A pair under /tmp that does not exist at the check: refused, naming
  // it, before anything is asked or written.
  const std::string cert = "/tmp/zun-y-cert-" + unique() + ".pem", key = "/tmp/zun-y-key-" + unique() + ".pem";
  const std::string hostDir = root + "/ssl/hosts/web.zun.test";
  sb->Write(hostDir + "/ssl.json", "{\"enabled\": true, \"provider\": \"custom\", \"certFile\": \"" + cert +
                                       "\", \"keyFile\": \"" + key +
                                       "\", \"autoRenew\": \"unsupported\", \"forceHttps\": false}\n");
  sb->GiveToUser(root + "/ssl");
  const std::string before = ReadFile(site);
  auto missing = sb->Zun({"ssl", "redirect", "web.zun.test", "on"}, "\n");
  EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("lstat " + cert + ": no such file or directory"));
  EXPECT_EQ(Count(missing.err, "zun needs to"), 0u) << missing.err;
  EXPECT_EQ(ReadFile(site), before);

  // Made by the operator's account afterwards: the next write copies them
  // for root, and root's nginx never names /tmp; a named pipe put in the
  // key's place then blocks nothing root runs.
  auto made = MakeSelfSigned(sb->Path("y"), {"web.zun.test"});
  mustSh("rm -f " + cert + " " + key + " && cp " + made.cert + " " + cert + " && cp " + made.key + " " + key +
         " && chown " + kTestUser + " " + cert +
         " " + key);
  auto copied = sb->Zun({"ssl", "redirect", "web.zun.test", "on"}, "\n");
  EXPECT_EQ(copied.status, 0) << copied.out << copied.err;
  EXPECT_THAT(copied.err, HasSubstr("copy the certificate pair " + cert + ", " + key + " for root"));
  EXPECT_THAT(ReadFile(site), Not(HasSubstr(cert)));
  EXPECT_THAT(ReadFile(site), Not(HasSubstr(key)));
  EXPECT_THAT(ReadFile(site), HasSubstr("/etc/nginx/sites-available/.zun-certs__web.zun.test/live/privkey.pem"));
  EXPECT_TRUE(WaitUntil([&] { return servedBy("web.zun.test") == firstCert(made.cert); }, 10000));
  mustSh("rm " + key + " && mkfifo " + key + " && chown " + kTestUser + " " + key);
  auto reload = sb->RunAs(kTestUser, "timeout", {"60", Program("zun"), "host", "reload"}, "\n");
  EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
  EXPECT_EQ(servedBy("web.zun.test"), firstCert(made.cert));
  fs::remove_all(logs);
  fs::remove(cert);
  fs::remove(key);
}

// certbot's hook for le.zun.test, over a record the operator's account
// rewrote to name another workspace's host first, or as an alias: the hook
// refuses, and the other workspace's file stays as it was. It takes only
// the lineage certbot names, only a host file of its workspace, waits a
// bounded time for a lock another command holds and then fails, and
// renews root's copy when that copy was left stale.
TEST_F(BoundaryTest, NginxHookActsOnlyOnTheHostCertbotNames) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "le.zun.test"}}));
  secondWorkspace();
  ASSERT_NO_FATAL_FAILURE(addSiteB({"com-other/web", "static", "victim.zun.test"}));
  ASSERT_NO_FATAL_FAILURE(certbotsHost("le.zun.test"));
  const std::string sites = "/etc/nginx/sites-available";
  const std::string victimFile = sites + "/zun__victim.zun.test.conf", leFile = sites + "/zun__le.zun.test.conf";
  const std::string victimBefore = ReadFile(victimFile);
  EXPECT_TRUE(victimBefore.starts_with(WorkspaceMark(other))) << victimBefore;
  EXPECT_TRUE(ReadFile(leFile).starts_with(WorkspaceMark(root)));
  auto renewed = renew("le.zun.test");
  auto victimLineage = renew("victim.zun.test");

  // The record names the other workspace's host first, with le's pair.
  webHosts("\"victim.zun.test\", \"le.zun.test\"");
  mustSh("cp -a " + root + "/ssl/hosts/le.zun.test " + root + "/ssl/hosts/victim.zun.test");
  auto first = hook("le.zun.test", "/etc/letsencrypt/live/le.zun.test");
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_THAT(first.err, HasSubstr("ERROR: the record of com-example/web names victim.zun.test first, not "
                                   "le.zun.test; the hook acts only on the host it is given, whose record names it "
                                   "first; nothing was synced\n"));
  // The other workspace's host itself: no file of this workspace serves it.
  auto victim = hook("victim.zun.test", "/etc/letsencrypt/live/victim.zun.test");
  EXPECT_EQ(victim.status, 1);
  EXPECT_THAT(victim.err, HasSubstr("ERROR: no host file of this workspace (" + root + ") serves victim.zun.test (" +
                                    victimFile + " is not this workspace's); nothing was synced\n"));
  // The other workspace's host as an alias of the record.
  webHosts("\"le.zun.test\", \"victim.zun.test\"");
  auto alias = hook("le.zun.test", "/etc/letsencrypt/live/le.zun.test");
  EXPECT_EQ(alias.status, 1);
  EXPECT_THAT(alias.err, HasSubstr("ERROR: the record of com-example/web names [le.zun.test victim.zun.test], but " +
                                   leFile + " serves [le.zun.test]; the hook takes no name its host file does not "
                                   "serve"));
  // A lineage other than the host's.
  webHosts("\"le.zun.test\"");
  auto lineage = hook("le.zun.test", "/etc/letsencrypt/live/victim.zun.test");
  EXPECT_EQ(lineage.status, 1);
  EXPECT_THAT(lineage.err, HasSubstr("ERROR: certbot renewed /etc/letsencrypt/live/victim.zun.test, not le.zun.test: "
                                     "the hook acts only on the host certbot names; nothing was synced\n"));
  EXPECT_EQ(ReadFile(victimFile), victimBefore);
  EXPECT_FALSE(fs::exists(sites + "/.zun-certs__victim.zun.test/live/privkey.pem") &&
               ReadFile(sites + "/.zun-certs__victim.zun.test/live/privkey.pem") == ReadFile(victimLineage.key));
  EXPECT_TRUE(fs::exists(leFile));

  // The record as the file serves it: renewed, on root's copy too.
  auto good = hook("le.zun.test", "/etc/letsencrypt/live/le.zun.test");
  ASSERT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_THAT(good.out, HasSubstr("[OK] Certificate for le.zun.test refreshed from " + renewed.cert + "\n"));
  const std::string copy = sites + "/.zun-certs__le.zun.test/live/fullchain.pem";
  EXPECT_EQ(ReadFile(copy), ReadFile(renewed.cert));
  EXPECT_TRUE(WaitUntil([&] { return servedBy("le.zun.test") == firstCert(renewed.cert); }, 10000));

  // Root's copy left stale (a run that failed after the workspace's copy
  // was taken): the next hook compares root's copy with certbot's pair and
  // renews it.
  auto stale = MakeSelfSigned(sb->Path("stale"), {"le.zun.test"});
  mustSh("cp " + stale.cert + " " + copy);
  auto again = hook("le.zun.test", "/etc/letsencrypt/live/le.zun.test");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("[OK] Certificate for le.zun.test refreshed"));
  EXPECT_EQ(ReadFile(copy), ReadFile(renewed.cert));

  // Another command holds the workspace's lock: the hook waits for it,
  // bounded, and then fails with a status certbot reports.
  const std::string ready = sb->Path("lock-held");
  Background holder({"flock", root + "/.zun.lock", "sh", "-c", "touch " + ready + "; exec sleep 120"});
  ASSERT_TRUE(WaitForFile(ready, 10000));
  auto started = std::chrono::steady_clock::now();
  auto busy = hook("le.zun.test", "/etc/letsencrypt/live/le.zun.test");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_THAT(busy.err, HasSubstr("ERROR: ssl sync le.zun.test: another zun command held the lock on " + root +
                                  " for 30 s; zun's copy of the certificate was not refreshed"));
}

// Host files of an earlier version carry no mark. Beside this
// workspace's own such file, another workspace's (its header naming a
// host and target, its body that workspace's folders) is claimed by
// records the operator's account wrote, naming that host under that
// target. Root removes only this workspace's file: the other is left and
// named by host remove and reset.
TEST_F(BoundaryTest, NginxTakesNoEarlierVersionsFileOfAnotherWorkspaceThatTheRecordsClaim) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  mustZun({"service", "add", "com-other/web", "--service-type=static"});
  mustZun({"service", "add", "com-example/app", "--service-type=static"});
  const std::string sites = "/etc/nginx/sites-available", enabled = "/etc/nginx/sites-enabled";
  auto earlier = [&](const std::string& host, const std::string& target, const std::string& serviceDir) {
    const std::string file = sites + "/zun__" + host + ".conf";
    std::ofstream(file) << "#\n# Generated by ZUN Host\n# Host: " << host << "\n# Target: " << target
                        << "\n#\nserver {\n    listen 80;\n    server_name " << host << ";\n    root " << serviceDir
                        << "/public;\n\n    # Custom config (zun): drop *.conf files into " << serviceDir
                        << "/.zun/nginx\n    include " << serviceDir << "/.zun/nginx/*.conf;\n}\n";
    fs::create_symlink(file, enabled + "/zun__" + host + ".conf");
    return file;
  };
  const std::string theirs = earlier("victim.zun.test", "com-other/web", "/home/someone/zun/domains/com-other/web");
  const std::string own = earlier("old.zun.test", "com-example/app", root + "/domains/com-example/app");
  mustSh("/usr/sbin/nginx -t 2>/dev/null && /usr/sbin/nginx -s reload");
  const std::string theirText = ReadFile(theirs);
  ASSERT_NO_FATAL_FAILURE(serviceHosts("com-other", "web", "\"victim.zun.test\""));
  ASSERT_NO_FATAL_FAILURE(serviceHosts("com-example", "app", "\"old.zun.test\""));
  const std::string notZuns = "alone: zun did not write it for this workspace";

  auto removed = sb->Zun({"host", "remove", "victim.zun.test", "--yes"}, "\n\n");
  EXPECT_THAT(removed.err, HasSubstr("left " + theirs + " " + notZuns)) << removed.out;
  EXPECT_THAT(removed.err, Not(HasSubstr("zun needs to remove " + enabled + "/zun__victim.zun.test.conf")));
  EXPECT_EQ(ReadFile(theirs), theirText);
  EXPECT_TRUE(fs::is_symlink(enabled + "/zun__victim.zun.test.conf"));

  // This workspace's own file of the earlier version goes as its own.
  auto mine = sb->Zun({"host", "remove", "old.zun.test", "--yes"}, "\n\n");
  EXPECT_EQ(mine.status, 0) << mine.out << mine.err;
  EXPECT_THAT(mine.err, HasSubstr("zun needs to remove " + enabled + "/zun__old.zun.test.conf and " + own));
  EXPECT_FALSE(fs::exists(own));

  ASSERT_NO_FATAL_FAILURE(serviceHosts("com-other", "web", "\"victim.zun.test\""));
  auto reset = sb->Zun({"reset"}, "RESET\n\n\n");
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_THAT(reset.out, HasSubstr("left " + theirs + " " + notZuns));
  EXPECT_EQ(ReadFile(theirs), theirText);
  EXPECT_FALSE(fs::exists(sites + "/zun__web.zun.test.conf"));
}

// On Debian's apache2 the operator's host.env names a piped log folder, a
// relative one (zun run from /) and a folder of root's that is no log
// folder: none is taken, and the server keeps its own; root's own settings
// may name a log folder of root's, never one of the system's configuration
// folders. HOST_PROVIDER in host.env does not send the renewal hook to
// nginx; an ssl.json naming another workspace's copy of its pair is
// refused, naming the file the operator's account cannot read.
TEST_F(BoundaryTest, ApacheTakesNoLogFolderServerOrPairFromTheOperator) {
  ASSERT_NO_FATAL_FAILURE(startServer("apache"));
  auto s = setup("apache");
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  ASSERT_NO_FATAL_FAILURE(addSite({"com-example/web", "static", "web.zun.test"}));
  const std::string sites = "/etc/apache2/sites-available", site = sites + "/zun__web.zun.test.conf";
  const std::string hostEnvBefore = sb->Read(hostEnv());
  const std::string pwned = "/etc/zun-pwned";
  const std::vector<std::string> replace = {"host", "add", "web.zun.test", "--target=com-example/web",
                                            "--domain-type=local", "--replace"};
  for (const std::string& logs : {"|/bin/sh -c \"id >" + pwned + "\"", std::string("logs"),
                                 std::string("/etc/logrotate.d")}) {
    SCOPED_TRACE(logs);
    sb->Write(hostEnv(), hostEnvBefore + "APACHE_LOG_DIR=" + logs + "\n");
    std::vector<std::string> argv = {"-c", "cd / && exec \"$0\" \"$@\"", Program("zun")};
    argv.insert(argv.end(), replace.begin(), replace.end());
    auto r = sb->Run("sh", argv, std::string(4, '\n'));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(ignoredWarning("apache", "APACHE_LOG_DIR")));
    EXPECT_THAT(ReadFile(site), HasSubstr("ErrorLog \"/var/log/apache2/web.zun.test.error.log\"\n"));
    EXPECT_THAT(ReadFile(site), Not(HasSubstr("|")));
    EXPECT_TRUE(WaitUntil([&] { return HttpGet("web.zun.test").status == 200; }, 10000));
    EXPECT_FALSE(fs::exists(pwned));
    for (const auto& e : fs::directory_iterator("/etc/logrotate.d")) {
      EXPECT_THAT(e.path().string(), Not(HasSubstr("zun.test")));
    }
  }
  sb->Write(hostEnv(), hostEnvBefore);

  // Root's own settings: a folder of the system's configuration is no log
  // folder; one root made for logs is taken.
  rootSettings("APACHE_LOG_DIR=/etc/logrotate.d\n");
  auto refused = sb->Zun(replace, std::string(4, '\n'));
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("the apache log folder /etc/logrotate.d is one of the system's configuration or "
                                     "program folders, and apache opens its log files there as root"));
  EXPECT_THAT(ReadFile(site), HasSubstr("ErrorLog \"/var/log/apache2/web.zun.test.error.log\"\n"));
  mustSh("install -d -m 0755 /var/log/zun-sites");
  rootSettings("APACHE_LOG_DIR=/var/log/zun-sites\n");
  auto taken = sb->Zun(replace, std::string(4, '\n'));
  EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
  EXPECT_THAT(ReadFile(site), HasSubstr("ErrorLog \"/var/log/zun-sites/web.zun.test.error.log\"\n"));
  rootSettings("");

  // HOST_PROVIDER=nginx in host.env: the hook works on apache, which holds
  // this workspace's file, and nothing of the host reaches nginx.
  ASSERT_NO_FATAL_FAILURE(certbotsHost("web.zun.test"));
  sb->Write(hostEnv(), std::regex_replace(hostEnvBefore, std::regex("HOST_PROVIDER=[^\n]*"), "HOST_PROVIDER=nginx"));
  auto renewed = renew("web.zun.test");
  auto synced = hook("web.zun.test", "/etc/letsencrypt/live/web.zun.test");
  EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_EQ(ReadFile(sites + "/.zun-certs__web.zun.test/live/fullchain.pem"), ReadFile(renewed.cert));
  EXPECT_TRUE(WaitUntil([&] { return servedBy("web.zun.test") == firstCert(renewed.cert); }, 10000));
  for (const auto& e : fs::directory_iterator("/etc/nginx/sites-available")) {
    EXPECT_THAT(e.path().string(), Not(HasSubstr("web.zun.test")));
  }
  sb->Write(hostEnv(), hostEnvBefore);

  // A record naming another workspace's copy of its pair (root's, the key
  // only root may read): refused, naming the key; nothing changes.
  secondWorkspace();
  ASSERT_NO_FATAL_FAILURE(addSiteB({"com-other/web", "static", "victim.zun.test"}));
  auto issued = zunB({"ssl", "issue", "victim.zun.test", "--provider=self-signed", "--no-redirect"}, "\n\n");
  ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
  const std::string theirs = sites + "/.zun-certs__victim.zun.test/live";
  sb->Write(root + "/ssl/hosts/web.zun.test/ssl.json",
            "{\"enabled\": true, \"provider\": \"custom\", \"certFile\": \"" + theirs + "/fullchain.pem\", "
            "\"keyFile\": \"" + theirs + "/privkey.pem\", \"autoRenew\": \"unsupported\", \"forceHttps\": false}\n");
  const std::string before = ReadFile(site);
  auto other = sb->Zun({"ssl", "redirect", "web.zun.test", "on"}, "\n");
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_THAT(other.err, HasSubstr(theirs + "/privkey.pem cannot be read by this account: apache runs as root here "
                                   "and serves only a certificate pair the operator's account can read, copied for "
                                   "root"));
  EXPECT_EQ(ReadFile(site), before);
  EXPECT_THAT(before, Not(HasSubstr("victim")));
}

// Beside a hand-written site (its own file name and a zun__ one), a copy
// folder made by hand and a second workspace's host with its pair copy,
// this workspace's host remove, service remove --cascade over a record
// that names the other workspace's host, clean and reset take only this
// workspace's files; every other one is left and named.
TEST_F(BoundaryTest, ApacheRemovalsTakeOnlyThisWorkspacesFiles) {
  ASSERT_NO_FATAL_FAILURE(startServer("apache"));
  auto s = setup("apache");
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  ASSERT_NO_FATAL_FAILURE(addSite({"com-example/web", "static", "web.zun.test"}));
  ASSERT_NO_FATAL_FAILURE(addSite({"com-example/app", "static", "app.zun.test"}));
  secondWorkspace();
  ASSERT_NO_FATAL_FAILURE(addSiteB({"com-other/web", "static", "victim.zun.test"}));
  auto issued = zunB({"ssl", "issue", "victim.zun.test", "--provider=self-signed", "--no-redirect"}, "\n\n");
  ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
  const std::string sites = "/etc/apache2/sites-available", enabled = "/etc/apache2/sites-enabled";
  const std::string legacy = sites + "/legacy.zun.test.conf", hand = sites + "/zun__hand.zun.test.conf";
  const std::string handCopies = sites + "/.zun-snippets__made.zun.test";
  const std::string victim = sites + "/zun__victim.zun.test.conf", victimPair = sites + "/.zun-certs__victim.zun.test";
  mustSh("printf '<VirtualHost *:80>\\n    ServerName legacy.zun.test\\n</VirtualHost>\\n' > " + legacy +
         " && ln -s " + legacy + " " + enabled + "/legacy.zun.test.conf && printf '# by hand\\n' > " + hand +
         " && mkdir " + handCopies + " && printf '# by hand\\n' > " + handCopies + "/a.conf");
  const std::string victimText = ReadFile(victim);
  auto untouched = [&](const std::string& step) {
    EXPECT_EQ(ReadFile(victim), victimText) << step;
    EXPECT_TRUE(fs::is_symlink(enabled + "/zun__victim.zun.test.conf")) << step;
    EXPECT_TRUE(fs::exists(victimPair + "/live/privkey.pem")) << step;
    EXPECT_TRUE(fs::exists(legacy)) << step;
    EXPECT_TRUE(fs::is_symlink(enabled + "/legacy.zun.test.conf")) << step;
    EXPECT_EQ(ReadFile(hand), "# by hand\n") << step;
    EXPECT_EQ(ReadFile(handCopies + "/a.conf"), "# by hand\n") << step;
  };
  const std::string theirs = "alone: it is another zun workspace's, \"" + fs::canonical(other).string() + "\"";
  const std::string notZuns = "alone: zun did not write it for this workspace";

  // host remove of the hand-written site's name.
  auto removed = sb->Zun({"host", "remove", "legacy.zun.test", "--yes"}, "\n");
  EXPECT_THAT(removed.err, HasSubstr("left " + enabled + "/legacy.zun.test.conf " + notZuns));
  EXPECT_THAT(removed.err, HasSubstr("left " + legacy + " " + notZuns));
  untouched("host remove");

  // The record takes the other workspace's host, then the service goes
  // with its hosts: the question names this workspace's files only.
  webHosts("\"web.zun.test\", \"victim.zun.test\"");
  auto cascade = sb->Zun({"service", "remove", "com-example/web", "--cascade", "--yes"}, "\n\n\n");
  EXPECT_THAT(cascade.err, HasSubstr("zun needs to remove " + enabled + "/zun__web.zun.test.conf and " + sites +
                                     "/zun__web.zun.test.conf with elevated (sudo) privileges"));
  EXPECT_THAT(cascade.err, HasSubstr("left " + enabled + "/zun__victim.zun.test.conf " + theirs));
  EXPECT_THAT(cascade.err, HasSubstr("left " + victim + " " + theirs));
  EXPECT_FALSE(fs::exists(sites + "/zun__web.zun.test.conf"));
  untouched("service remove --cascade");

  // clean: the other workspace's file and the hand-made ones are no
  // orphans of this workspace's.
  auto cleaned = sb->Zun({"clean"}, "\n");
  EXPECT_THAT(cleaned.out, HasSubstr("left " + victim + " " + theirs));
  EXPECT_THAT(cleaned.out, HasSubstr("left " + hand + " " + notZuns));
  EXPECT_THAT(cleaned.out, HasSubstr("left " + handCopies + " " + notZuns));
  untouched("clean");
  EXPECT_TRUE(fs::exists(sites + "/zun__app.zun.test.conf"));

  // reset: this workspace's host files go, nobody else's.
  auto reset = sb->Zun({"reset"}, "RESET\n\n\n");
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_THAT(reset.out, HasSubstr("left " + victim + " " + theirs));
  EXPECT_FALSE(fs::exists(sites + "/zun__app.zun.test.conf"));
  untouched("reset");
}

}  // namespace
}  // namespace zun::e2e
