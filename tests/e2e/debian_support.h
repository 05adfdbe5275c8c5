// The stock Debian 12 server of the Debian suites, as its packages install
// it, driven by an ordinary operator account made as Debian's adduser
// makes one (a home folder of mode 0700). Each test runs in its own mount,
// network and process namespaces (netns-run.sh), where the machine's own
// /etc is mounted again as an overlay whose changes stay in the test:
// /etc/nginx, /etc/apache2, /etc/php/8.2/fpm/pool.d and /etc/hosts are
// copies, root's as the packages leave them (Debian's default sites
// enabled), with /run and /var/log private and empty. Debian's own nginx
// or apache2 runs as root with its own configuration (workers as
// www-data), php8.2-fpm through its init script. zun runs as the test
// account with an ordinary user's search path (/usr/local/bin:/usr/bin:
// /bin), no web-server setting in any file, and the answers a user would
// type on standard input.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webserver_support.h"

namespace zun::e2e {

inline const char* const kUserPath = "/usr/local/bin:/usr/bin:/bin";

inline void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

struct Site {
  std::string target;  // <domain>/<service>
  std::string type;
  std::string host;
};

class DebianServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh (run as root)";
    if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
    for (const char* program : {"/usr/sbin/nginx", "/usr/sbin/apache2ctl", "/usr/sbin/php-fpm8.2"}) {
      if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed";
    }
    reaper = std::make_unique<OrphanReaper>();
    // /etc as an overlay whose changes stay in this namespace's tmpfs: the
    // servers' folders, the pool folder and the hosts file are copies that
    // keep the owners and modes the packages gave them, and a replaced
    // file (the hosts file's atomic rewrite) is replaced as on a machine.
    copies = "/tmp/zun-debian-etc-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(copies);
    mustSh("mount -t tmpfs -o mode=0700 tmpfs " + copies + " && mkdir " + copies + "/upper " + copies +
           "/work && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + copies + "/upper,workdir=" + copies +
           "/work /etc");
    // apache's own state (a2ensite's marks of what the admin enabled) is
    // the test's too: two tests that enable sites at once would else race
    // over one mark.
    if (std::filesystem::is_directory("/var/lib/apache2")) {
      mustSh("mkdir " + copies + "/lib-upper " + copies + "/lib-work && mount -t overlay overlay -o " +
             "lowerdir=/var/lib/apache2,upperdir=" + copies + "/lib-upper,workdir=" + copies +
             "/lib-work /var/lib/apache2");
    }
    // php's own state (phpenmod's and phpdismod's marks of what the admin
    // turned on or off) is the test's too, like the links they make in
    // /etc/php.
    if (std::filesystem::is_directory("/var/lib/php")) {
      mustSh("mkdir " + copies + "/php-upper " + copies + "/php-work && mount -t overlay overlay -o " +
             "lowerdir=/var/lib/php,upperdir=" + copies + "/php-upper,workdir=" + copies + "/php-work /var/lib/php");
    }
    // Private, empty /run and /var/log, with the folders the packages make
    // there; pm2's boot registration, were it ever run, lands on a tmpfs.
    for (const char* dir : {"/run", "/var/log", "/etc/systemd/system"}) {
      if (std::filesystem::is_directory(dir)) mustSh(std::string("mount -t tmpfs -o mode=0755 tmpfs ") + dir);
    }
    mustSh("install -d -m 1777 /run/lock && install -d -o root -g adm -m 0755 /var/log/nginx && "
           "install -d -o root -g adm -m 0750 /var/log/apache2");

    sb = std::make_unique<Sandbox>(kTestUser);
    // adduser's DIR_MODE on Debian 12: the web server's workers may not
    // enter the operator's home.
    std::filesystem::permissions(sb->home, std::filesystem::perms::owner_all);
    sb->env["PATH"] = kUserPath;
    sb->env["ZUN_HOME"] = std::nullopt;  // setup chooses the default, ~/zun
    sb->env["PM2_HOME"] = sb->root + "/pm2";
    root = sb->home + "/zun";

    mustSh("service php8.2-fpm start >/dev/null");
    if (!WaitForFile("/run/php/php8.2-fpm.sock", 10000)) FAIL() << ReadFile("/var/log/php8.2-fpm.log");
  }

  void TearDown() override {
    if (rootMounted) Sh("umount -l /root");
    if (copies.empty()) return;
    Sh("umount -l /etc; umount -l " + copies);
    std::filesystem::remove(copies);
  }

  // Root's own settings file, readable by every account as root may make
  // it: /root on a tmpfs of this test's mount namespace. Where the server
  // runs as root, its commands and folders come only from there.
  void rootSettings(const std::string& lines) {
    if (!rootMounted) {
      mustSh("mount -t tmpfs -o mode=0755 tmpfs /root && mkdir -m 0755 /root/.zun");
      rootMounted = true;
    }
    std::ofstream("/root/.zun/config") << lines;
    std::filesystem::permissions("/root/.zun/config", std::filesystem::perms(0644));
  }

  void startServer(const std::string& server) {
    if (server == "nginx") {
      mustSh("/usr/sbin/nginx");
    } else {
      mustSh("apache2ctl start");
    }
    ASSERT_TRUE(WaitUntil([&] { return serverRunning(server); }, 10000)) << server << " did not start";
  }
  void stopServer(const std::string& server) {
    mustSh(server == "nginx" ? "/usr/sbin/nginx -s quit" : "apache2ctl stop");
    // Stopped once no process of it is left but zombies: workers still
    // ending count as a running server to zun.
    std::string live = "ps -C " + std::string(server == "nginx" ? "nginx" : "apache2") + " -o stat= | grep -v '^Z'";
    ASSERT_TRUE(WaitUntil([&] { return !serverRunning(server) && Sh(live).out.empty(); }, 10000))
        << server << " did not stop";
  }
  static pid_t masterPid(const std::string& server) {
    return std::atoi(ReadFile(server == "nginx" ? "/run/nginx.pid" : "/run/apache2/apache2.pid").c_str());
  }
  bool serverRunning(const std::string& server) {
    pid_t pid = masterPid(server);
    if (pid <= 0) return false;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // zun setup as a new user answers it: the web server chosen, Enter at
  // every other question (the consent question and the offered fixes
  // included).
  RunResult setup(const std::string& server) {
    return sb->Zun({"setup"}, std::string("\n\n") + (server == "nginx" ? "1" : "2") + "\n" + std::string(16, '\n'));
  }
  void mustZun(const std::vector<std::string>& args, const std::string& input = std::string(4, '\n')) {
    auto r = sb->Zun(args, input);
    ASSERT_EQ(r.status, 0) << "zun " << testing::PrintToString(args) << "\n" << r.out << r.err;
  }
  // zun host add ends once the server serves the host: nothing is waited
  // for here.
  void addSite(const Site& s) {
    mustZun({"service", "add", s.target, "--service-type=" + s.type});
    mustZun({"host", "add", s.host, "--target=" + s.target, "--domain-type=local", "--add-hosts"});
  }
  // Debian's nginx running, zun set up for it, and the sites added.
  void nginxWithSites(const std::vector<Site>& sites) {
    ASSERT_NO_FATAL_FAILURE(startServer("nginx"));
    auto s = setup("nginx");
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    for (const auto& site : sites) ASSERT_NO_FATAL_FAILURE(addSite(site));
  }
  std::string serviceDir(const std::string& target) const { return root + "/domains/" + target; }
  void page(const std::string& target, const std::string& name, const std::string& text) {
    sb->Write(serviceDir(target) + "/public/" + name, text);
  }
  bool serves(const std::string& host, int status, const std::string& body) {
    return WaitUntil(
        [&] {
          auto r = HttpGet(host);
          return r.status == status && r.body == body;
        },
        5000);
  }

  std::unique_ptr<OrphanReaper> reaper;
  std::string copies;
  bool rootMounted = false;
  std::unique_ptr<Sandbox> sb;
  std::string root;
};

}  // namespace zun::e2e
