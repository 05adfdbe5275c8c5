// An operator's commands on the stock Debian server (debian_support.h),
// zun as the ordinary account: what one part of the workspace still uses
// stays, a command's defaults never move or break a live site, and a run
// stopped midway (a kill at each step, Ctrl-C at a question) is finished
// by the same command run again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "debian_support.h"
#include "jsonio/jsonio.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class OperatorDay : public DebianServerTest {
 protected:
  static std::string sitesOf(const std::string& server, const std::string& kind) {
    return "/etc/" + std::string(server == "nginx" ? "nginx" : "apache2") + "/sites-" + kind;
  }
  // zun's entries in a server's site folders: host files, the default
  // host, enabled links and root's copy folders.
  static std::vector<std::string> zunEntries(const std::string& server) {
    std::vector<std::string> found;
    for (const char* kind : {"available", "enabled"}) {
      for (const auto& e : fs::directory_iterator(sitesOf(server, kind))) {
        std::string name = e.path().filename();
        if (name.starts_with("zun__") || name == "000_zun_default.conf" || name.starts_with(".zun-")) {
          found.push_back(e.path());
        }
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string configured() const {
    std::smatch m;
    std::string text = ReadFile(sb->configFile);
    return std::regex_search(text, m, std::regex("(^|\n)host_provider=([a-z]+)")) ? m[2].str() : "";
  }
  // The records of a domain's services: name -> the service's JSON.
  std::map<std::string, jsonio::Value> services(const std::string& domain) const {
    std::map<std::string, jsonio::Value> out;
    auto doc = jsonio::Parse(ReadFile(root + "/domains/" + domain + "/services.config.json"));
    if (!doc || !doc->is_object() || !doc->contains("services")) return out;
    for (const auto& s : (*doc)["services"]) out[s["name"].get<std::string>()] = s;
    return out;
  }
  static std::vector<std::string> strings(const jsonio::Value& service, const char* key) {
    std::vector<std::string> out;
    if (!service.contains(key)) return out;
    for (const auto& v : service[key]) out.push_back(v.get<std::string>());
    return out;
  }
  std::string hostsFile() const { return ReadFile("/etc/hosts"); }
  // The test's children that are none of the servers: what a killed run
  // left running, waited for so that nothing changes the files once a
  // check has begun.
  std::set<pid_t> strayChildren() const {
    std::set<pid_t> out;
    for (const auto& [pid, start] : ChildrenOf(getpid())) {
      std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
      if (comm.starts_with("nginx") || comm.starts_with("apache2") || comm.starts_with("php-fpm")) continue;
      out.insert(pid);
    }
    return out;
  }
};

// The README and the custom-config reference tell the operator to write a
// host again with `zun host add <host> --replace` after an edit: the host
// stays on its service, with Enter at every question, and the site stays.
TEST_F(OperatorDay, WritingAHostAgainKeepsItsService) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "static", "shop.zun.test"}}));
  page("com-example/shop", "index.html", "shop\n");
  ASSERT_TRUE(serves("shop.zun.test", 200, "shop\n"));
  sb->Write(serviceDir("com-example/shop") + "/.zun/nginx/headers.conf", "add_header X-Shop yes;\n");
  auto r = sb->Zun({"host", "add", "shop.zun.test", "--replace"}, "\n\n\n\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[OK] Host ready: shop.zun.test -> com-example/shop\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Choose target")));
  EXPECT_TRUE(serves("shop.zun.test", 200, "shop\n"));
  EXPECT_EQ(ReadFile(sitesOf("nginx", "available") + "/.zun-snippets__shop.zun.test/headers.conf"),
            "add_header X-Shop yes;\n");
  // A new host still has the picker; --target still moves one.
  auto moved = sb->Zun({"host", "add", "shop.zun.test", "--target=default/web", "--replace"}, "\n\n\n\n");
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_THAT(moved.out, HasSubstr("[OK] Host ready: shop.zun.test -> default/web\n"));
}

// A status speaks of the host it is asked about: a host of the service
// added after the certificate has its own plain file, and no certificate
// or redirect; a name the certificate's file serves (an alias) has that
// file's certificate and redirect.
TEST_F(OperatorDay, CertificateStatusSpeaksOfTheHostAskedAbout) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  mustZun({"host", "add", "www.web.zun.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"});
  mustZun({"ssl", "issue", "web.zun.test", "--provider=self-signed", "--redirect"});
  mustZun({"host", "add", "app.web.zun.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"});
  page("com-example/web", "index.html", "web\n");
  EXPECT_TRUE(Eventually(HttpGet, "app.web.zun.test", "/", Body("web\n")));
  EXPECT_TRUE(Eventually(HttpGet, "www.web.zun.test", "/", RedirectsTo(301, "https://www.web.zun.test/")));
  const std::string pair = root + "/ssl/hosts/web.zun.test";
  struct Case {
    std::string target, host;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{"app.web.zun.test", "app.web.zun.test", false},
                                         {"www.web.zun.test", "www.web.zun.test", true},
                                         {"web.zun.test", "web.zun.test", true},
                                         {"com-example/web", "web.zun.test", true}}) {
    auto r = sb->Zun({"ssl", "status", c.target, "--json"});
    ASSERT_EQ(r.status, 0) << c.target << r.err;
    auto doc = jsonio::Parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ((*doc)["host"].get<std::string>(), c.host) << c.target;
    EXPECT_EQ((*doc)["enabled"].get<bool>(), c.enabled) << c.target;
    EXPECT_EQ(doc->contains("certificate_file"), c.enabled) << r.out;
    EXPECT_EQ(doc->contains("force_https_redirect"), c.enabled) << r.out;
    if (c.enabled) {
      EXPECT_EQ((*doc)["certificate_file"].get<std::string>(), pair + "/fullchain.pem") << c.target;
      EXPECT_TRUE((*doc)["force_https_redirect"]["enabled"].get<bool>()) << c.target;
    }
  }
  auto text = sb->Zun({"ssl", "status", "app.web.zun.test"});
  EXPECT_EQ(text.out, "SSL Enabled          : false\nCurrent Provider     : none\nCertificate File     : none\n"
                      "Private Key File     : none\nCertificate Expiration: unknown\nAuto Renew Status    : disabled\n");
}

// A host leaves a service whole: moved, its hosts entry goes with it;
// removed, with its service (--cascade) or alone, its pair goes from the
// workspace and from root's copies, so a later host of that name is not
// served the old key. A certificate folder no record's host holds (left
// by an earlier version) goes with `ssl remove` or `clean`.
TEST_F(OperatorDay, AHostLeavesWithItsCertificateAndHostsEntry) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "static", "shop.zun.test"},
                                          {"com-example/web", "static", "web.zun.test"}}));
  mustZun({"ssl", "issue", "shop.zun.test", "--provider=self-signed", "--no-redirect"});
  mustZun({"ssl", "issue", "web.zun.test", "--provider=self-signed", "--no-redirect"});
  const std::string shopPair = root + "/ssl/hosts/shop.zun.test";
  const std::string shopCopies = sitesOf("nginx", "available") + "/.zun-certs__shop.zun.test";
  ASSERT_TRUE(fs::exists(shopPair + "/privkey.pem"));
  ASSERT_TRUE(fs::exists(shopCopies));

  // Moved to another service, then removed: the records drop its entry.
  const std::string entry = "127.0.0.1 moved.zun.test";
  mustZun({"host", "add", "moved.zun.test", "--target=com-example/shop", "--domain-type=local", "--add-hosts"});
  EXPECT_THAT(strings(services("com-example")["shop"], "hostsEntries"), testing::Contains(entry));
  mustZun({"host", "add", "moved.zun.test", "--target=com-example/web", "--replace"});
  EXPECT_THAT(strings(services("com-example")["shop"], "hostsEntries"), Not(testing::Contains(entry)));
  EXPECT_THAT(strings(services("com-example")["web"], "hostsEntries"), testing::Contains(entry));
  mustZun({"host", "remove", "moved.zun.test", "--yes"});
  EXPECT_THAT(strings(services("com-example")["web"], "hostsEntries"), Not(testing::Contains(entry)));
  EXPECT_THAT(hostsFile(), Not(HasSubstr("moved.zun.test")));

  auto removed = sb->Zun({"service", "remove", "com-example/shop", "--cascade", "--yes"}, "\n");
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("[OK] Host removed: shop.zun.test\n"));
  EXPECT_FALSE(fs::exists(shopPair));
  EXPECT_FALSE(fs::exists(shopCopies));
  EXPECT_THAT(hostsFile(), Not(HasSubstr("shop.zun.test")));
  // The name again, with no certificate asked for: plain HTTP only.
  mustZun({"service", "add", "com-example/shop", "--service-type=static"});
  mustZun({"host", "add", "shop.zun.test", "--target=com-example/shop", "--domain-type=local", "--add-hosts"});
  auto list = sb->Zun({"host", "list"});
  EXPECT_TRUE(std::regex_search(list.out, std::regex("shop\\.zun\\.test +-> com-example/shop +n/a +-\n"))) << list.out;
  EXPECT_NE(HttpsGet("shop.zun.test").status, 200);
  EXPECT_FALSE(fs::exists(shopPair));

  // Pairs no record's host holds: one removed by its name, one by clean;
  // the pair of a host on record stays.
  for (const std::string host : {"old.zun.test", "left.zun.test"}) {
    MakeSelfSigned(root + "/ssl/hosts/" + host, {host});
    sb->GiveToUser(root + "/ssl/hosts/" + host);
  }
  auto kept = sb->Zun({"ssl", "remove", "old.zun.test"}, "n\n");
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(fs::exists(root + "/ssl/hosts/old.zun.test/privkey.pem"));
  auto gone = sb->Zun({"ssl", "remove", "old.zun.test"}, "y\n");
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_THAT(gone.out, HasSubstr("[OK] Certificate files removed: old.zun.test (no service record holds the host)\n"));
  EXPECT_FALSE(fs::exists(root + "/ssl/hosts/old.zun.test"));
  auto clean = sb->Zun({"clean"}, "\n");
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.out, HasSubstr("[INFO] Removing orphan certificate folder: left.zun.test\n"));
  EXPECT_FALSE(fs::exists(root + "/ssl/hosts/left.zun.test"));
  EXPECT_TRUE(fs::exists(root + "/ssl/hosts/web.zun.test/privkey.pem"));
  EXPECT_EQ(HttpsGet("web.zun.test").status, 200);
}

// A change of web server killed at each process it starts (strace), in
// both directions: after every kill both servers accept their
// configuration; `zun clean` (every other time) then leaves zun's files on
// the configured server alone, and setup run again finishes the change. The server left
// holds nothing of zun's (host files, links, root's copies of the pairs
// with their keys), and the sites answer on the new one.
TEST_F(OperatorDay, AStoppedChangeOfWebServerIsFinishedByTheRerunOrByClean) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "php", "shop.zun.test"},
                                          {"com-example/web", "static", "web.zun.test"}}));
  mustZun({"ssl", "issue", "web.zun.test", "--provider=self-signed", "--redirect"});
  page("com-example/web", "index.html", "static site\n");
  page("com-example/shop", "index.php", "<?php echo 'php says ', 6 * 7, \"\\n\";\n");
  auto other = [](const std::string& server) { return std::string(server == "nginx" ? "apache" : "nginx"); };
  // The change as the rig makes it: the old server stopped, the new one
  // started, setup answered as a new operator would.
  auto prepare = [&](const std::string& to) {
    stopServer(other(to));
    startServer(to);
  };
  // What the uninterrupted change leaves on each server.
  std::map<std::string, std::vector<std::string>> whole;
  auto expectFinished = [&](const std::string& to, const std::string& where) {
    EXPECT_EQ(configured(), to) << where;
    EXPECT_EQ(zunEntries(other(to)), std::vector<std::string>{}) << where;
    if (whole.count(to)) {
      EXPECT_EQ(zunEntries(to), whole[to]) << where;
    }
    EXPECT_TRUE(Eventually(HttpsGet, "web.zun.test", "/", Body("static site\n"))) << where;
    EXPECT_TRUE(Eventually(HttpGet, "web.zun.test", "/", RedirectsTo(301, "https://web.zun.test/"))) << where;
    EXPECT_TRUE(Eventually(HttpGet, "shop.zun.test", "/", Body("php says 42\n"))) << where;
  };
  // The uninterrupted change each way, twice (the first time to apache
  // also disables Debian's default site): the processes it starts.
  std::map<std::string, int> starts;
  for (const std::string to : {"apache", "nginx", "apache", "nginx"}) {
    ASSERT_NO_FATAL_FAILURE(prepare(to));
    const std::string log = sb->root + "/starts";
    auto r = sb->Run("/usr/bin/strace", {"-qq", "-o", log, "-e", "trace=clone,clone3,vfork,fork", Program("zun"),
                                         "setup"},
                     std::string("\n\n") + (to == "nginx" ? "1" : "2") + "\n" + std::string(16, '\n'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The calls themselves, not the signals strace shows between them.
    std::istringstream calls(ReadFile(log));
    starts[to] = 0;
    for (std::string line; std::getline(calls, line);) {
      if (std::regex_search(line, std::regex("^(clone3?|v?fork)\\("))) ++starts[to];
    }
    expectFinished(to, "uninterrupted to " + to);
    whole[to] = zunEntries(to);
    // The host files with their links, root's copy of the pair and the
    // default host.
    EXPECT_EQ(whole[to].size(), 7u) << testing::PrintToString(whole[to]);
  }
  // A kill at each process each change starts, the two ways in turn.
  int kills = 0;
  for (int n = 1; n <= std::max(starts["apache"], starts["nginx"]); ++n) {
    for (const std::string to : {"apache", "nginx"}) {
      if (n > starts[to]) continue;
      std::string where = "to " + to + ", killed at process start #" + std::to_string(n) + " of " +
                          std::to_string(starts[to]);
      SCOPED_TRACE(where);
      ASSERT_NO_FATAL_FAILURE(prepare(to));
      auto before = strayChildren();
      auto killed = sb->Run("/usr/bin/strace",
                            {"-qq", "-o", "/dev/null", "-e", "trace=clone,clone3,vfork,fork", "-e",
                             "inject=clone,clone3,vfork,fork:signal=KILL:when=" + std::to_string(n), Program("zun"),
                             "setup"},
                            std::string("\n\n") + (to == "nginx" ? "1" : "2") + "\n" + std::string(16, '\n'));
      EXPECT_TRUE(WaitUntil(
          [&] {
            auto now = strayChildren();
            return std::includes(before.begin(), before.end(), now.begin(), now.end());
          },
          30000))
          << "processes of the killed run still running";
      if (killed.status == 0) continue;
      ++kills;
      // Neither server is left with a configuration it refuses.
      auto nginx = Sh("/usr/sbin/nginx -t");
      EXPECT_EQ(nginx.status, 0) << nginx.err;
      auto apache = Sh("apache2ctl -t");
      EXPECT_EQ(apache.status, 0) << apache.err;
      // Every other time clean first: nothing of zun's is left on the
      // server that is not the configured one.
      if (n % 2) {
        auto clean = sb->Zun({"clean"}, "\n");
        EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
        std::string now = configured();
        EXPECT_EQ(zunEntries(other(now)), std::vector<std::string>{}) << "after clean, configured: " << now;
      }
      auto again = setup(to);
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      expectFinished(to, "after setup again");
    }
  }
  std::cout << kills << " kills over " << starts["apache"] << " and " << starts["nginx"] << " process starts\n";
  // A run may start a process or two fewer than the one counted.
  EXPECT_GE(kills, starts["apache"] + starts["nginx"] - 4);
}

// zun's files on a server this workspace never switched from or to (here
// another workspace's host on apache) are not its own: a rerun of setup,
// clean, a change refused by the new server and a change to no web server
// all leave them as they are.
TEST_F(OperatorDay, FilesOnAServerTheWorkspaceNeverLeftStay) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  page("com-example/web", "index.html", "web\n");
  const std::string theirs = sitesOf("apache", "available") + "/zun__other.zun.test.conf";
  std::ofstream(theirs) << "<VirtualHost *:80>\n  ServerName other.zun.test\n  DocumentRoot /var/www/html\n"
                           "</VirtualHost>\n";
  fs::create_symlink("../sites-available/zun__other.zun.test.conf",
                     sitesOf("apache", "enabled") + "/zun__other.zun.test.conf");
  const std::vector<std::string> apacheFiles = zunEntries("apache");
  ASSERT_EQ(apacheFiles.size(), 2u);
  const std::string mark = root + "/configs/web-server-switch.unfinished";

  auto again = setup("nginx");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  auto clean = sb->Zun({"clean"}, "\n");
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.out + clean.err, Not(HasSubstr("apache is not the configured web server")));
  EXPECT_EQ(zunEntries("apache"), apacheFiles);
  EXPECT_TRUE(serves("web.zun.test", 200, "web\n"));

  // apache runs, but refuses its configuration: the hosts stay on nginx,
  // with no mark of a change left for clean to act on.
  ASSERT_NO_FATAL_FAILURE(stopServer("nginx"));
  ASSERT_NO_FATAL_FAILURE(startServer("apache"));
  std::ofstream("/etc/apache2/conf-enabled/zz-broken.conf") << "NoSuchDirective on\n";
  auto refused = setup("apache");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr("the hosts on nginx could not move to apache, so the web server stays nginx"));
  EXPECT_EQ(configured(), "nginx");
  EXPECT_FALSE(fs::exists(mark));
  fs::remove("/etc/apache2/conf-enabled/zz-broken.conf");
  ASSERT_NO_FATAL_FAILURE(stopServer("apache"));
  ASSERT_NO_FATAL_FAILURE(startServer("nginx"));
  clean = sb->Zun({"clean"}, "\n");
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(zunEntries("apache"), apacheFiles);
  EXPECT_TRUE(serves("web.zun.test", 200, "web\n"));

  // From nginx to no web server: nginx is cleared, apache was never this
  // workspace's.
  mustZun({"host", "remove", "web.zun.test", "--yes"});
  auto skip = sb->Zun({"setup"}, "\n\n3\n" + std::string(16, '\n'));
  EXPECT_EQ(skip.status, 0) << skip.out << skip.err;
  EXPECT_EQ(configured(), "skip");
  EXPECT_EQ(zunEntries("nginx"), std::vector<std::string>{});
  EXPECT_EQ(zunEntries("apache"), apacheFiles);
  EXPECT_FALSE(fs::exists(mark));
}

// `zun run` after a stop: the required steps come first (the web server,
// pm2's daemon, php-fpm through sudo) and say what they started; the
// optional boot registration is asked last, and a "no" to it neither
// stops the rest nor comes back at the next run.
TEST_F(OperatorDay, RunStartsWhatIsNeededWhateverTheBootAnswer) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/shop", "php", "shop.zun.test"},
                                          {"com-example/api", "node", "api.zun.test"}}));
  page("com-example/shop", "index.php", "<?php echo 'php says ', 6 * 7, \"\\n\";\n");
  ASSERT_EQ(sb->Run("pm2", {"kill"}).status, 0);
  mustSh("service php8.2-fpm stop >/dev/null");
  ASSERT_TRUE(WaitUntil([] { return !fs::exists("/run/php/php8.2-fpm.pid"); }, 10000));

  auto r = sb->Zun({"run"}, "y\nn\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[OK] pm2 daemon started\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK] php-fpm 8.2 started\n"));
  EXPECT_THAT(r.out, HasSubstr("  [ok] com-example/shop\n"));
  EXPECT_THAT(r.out, HasSubstr("  [ok] com-example/api\n"));
  EXPECT_THAT(r.out, HasSubstr(" services running (0 failed)\n"));
  // The needed question first, the boot registration's own after it.
  EXPECT_EQ(Count(r.err, "zun needs to "), 2u) << r.err;
  EXPECT_LT(r.err.find("zun needs to "), r.err.find("PM2_HOME=")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[WARN] pm2 runtime: elevation declined; cancelled\n"));
  const std::string mark = root + "/configs/pm2-boot-startup.declined";
  EXPECT_THAT(r.out, HasSubstr("[INFO] zun run will not ask again; to be asked, remove " + mark + "\n"));
  EXPECT_TRUE(Eventually(HttpGet, "shop.zun.test", "/", Body("php says 42\n")));
  EXPECT_TRUE(Eventually(HttpGet, "api.zun.test", "/", StatusIs(200)));

  auto again = sb->Zun({"run"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Count(again.err, "zun needs to "), 0u) << again.err;
  EXPECT_THAT(again.out, HasSubstr("[OK] pm2 daemon running\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("php-fpm 8.2 started")));
  EXPECT_THAT(again.out, HasSubstr("[INFO] pm2 is not registered to start at boot (declined earlier; zun run offers "
                                   "it again once " + mark + " is removed)\n"));
}

// Ctrl-C at the first sudo question of `zun create` (a php service), as a
// terminal sends it: the next create of the host finishes the service,
// its pool, host file and hosts entry, and the site answers.
TEST_F(OperatorDay, CreateStoppedAtItsFirstQuestionIsFinishedByTheNextCreate) {
  ASSERT_NO_FATAL_FAILURE(startServer("nginx"));
  auto s = setup("nginx");
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  const std::string answers = "\n5\n\ny\n";
  const std::string fifo = sb->root + "/answers", out = sb->root + "/create.out", err = sb->root + "/create.err";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  auto create = sb->Start("sh", {"-c", "exec \"$0\" create shop.zun.test <\"$1\"", Program("zun"), fifo}, out, err);
  // The write end opens once the run has opened the other.
  int in = -1;
  ASSERT_TRUE(WaitUntil([&] { return (in = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30000))
      << ReadFile(err);
  ASSERT_EQ(write(in, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(err).find("zun needs to ") != std::string::npos; }, 60000))
      << ReadFile(out) << ReadFile(err);
  ASSERT_EQ(kill(-create->pid(), SIGINT), 0);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(create->pid(), &status, WNOHANG) == create->pid(); }, 30000));
  close(in);
  std::smatch m;
  const std::string shown = ReadFile(out);
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("\nDomain  : ([a-z0-9-]+)\nService : ([a-z0-9-]+)\n"))) << shown;
  const std::string domain = m[1], service = m[2], target = domain + "/" + service;
  EXPECT_THAT(strings(services(domain)[service], "hosts"), testing::ElementsAre("shop.zun.test"));
  EXPECT_FALSE(fs::exists(sitesOf("nginx", "available") + "/zun__shop.zun.test.conf"));

  // Another host for the same target is refused: what is left is the
  // stopped create's.
  const std::string before = ReadFile(root + "/domains/" + domain + "/services.config.json");
  auto other = sb->Zun({"create", "shop.other.test"}, domain + "\n5\n\ny\n" + std::string(8, '\n'));
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_THAT(other.err, testing::EndsWith("]: ERROR: " + target + " is left from a create of shop.zun.test that did not finish: finish it "
                       "with `zun create shop.zun.test`, or remove it first: zun service remove " + target +
                       " --cascade --yes\n"));
  EXPECT_EQ(ReadFile(root + "/domains/" + domain + "/services.config.json"), before);
  EXPECT_FALSE(fs::exists(sitesOf("nginx", "available") + "/zun__shop.other.test.conf"));

  auto again = sb->Zun({"create", "shop.zun.test"}, answers + std::string(8, '\n'));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("[INFO] " + target + " is left from a create that did not finish: this one "
                                   "finishes it\n"));
  EXPECT_THAT(again.out, HasSubstr("\nZUN Service Ready\n"));
  EXPECT_TRUE(fs::exists(sitesOf("nginx", "enabled") + "/zun__shop.zun.test.conf"));
  EXPECT_THAT(hostsFile(), HasSubstr("127.0.0.1 shop.zun.test"));
  EXPECT_FALSE(fs::exists(root + "/domains/" + domain + "/.zun-creating-" + service));
  page(target, "index.php", "<?php echo 'php says ', 6 * 7, \"\\n\";\n");
  EXPECT_TRUE(Eventually(HttpGet, "shop.zun.test", "/", Body("php says 42\n")));
  // Done: the next create of the name is refused as before.
  auto third = sb->Zun({"create", "shop.zun.test"}, answers);
  EXPECT_EQ(third.status, 1);
  EXPECT_THAT(third.err, HasSubstr("ERROR: service already exists: " + target + "\n"));

  // A mark whose create stopped before it added its service holds nothing
  // of its host's, nor does one that is no file a create writes: a create
  // of another host goes ahead, and its own mark takes their place.
  for (const std::string service : {"blog", "wiki"}) {
    const std::string stale = root + "/domains/" + domain + "/.zun-creating-" + service;
    if (service == "blog") {
      sb->Write(stale, "gone.zun.test\n");
    } else {
      ASSERT_EQ(mkfifo(stale.c_str(), 0644), 0);
      sb->GiveToUser(stale);
    }
    const std::string host = service + ".zun.test";
    auto made = sb->Zun({"create", host}, domain + "\n1\n\ny\n" + std::string(8, '\n'));
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_THAT(made.out, HasSubstr("\nZUN Service Ready\n"));
    EXPECT_THAT(strings(services(domain)[service], "hosts"), testing::ElementsAre(host));
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale))) << service;
  }
}

// A reload that leaves no server (a reload command that stops it): said at
// once, and `zun run` brings it back.
TEST_F(OperatorDay, AReloadThatLeavesNoServerSaysSo) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  // The server is root's: its reload command comes from root's settings.
  rootSettings("NGINX_RELOAD_COMMAND=sudo /usr/sbin/nginx -s stop\n");
  auto r = sb->Zun({"host", "reload"}, "\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "ERROR: nginx is not running after the reload: no nginx process is left (its error log says "
                   "why)\n");
  EXPECT_FALSE(serverRunning("nginx"));
  rootSettings("");
  auto run = sb->Zun({"run"}, "\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("[OK] nginx started\n"));
  EXPECT_TRUE(Eventually(HttpGet, "web.zun.test", "/", StatusIs(200)));
}

}  // namespace
}  // namespace zun::e2e
