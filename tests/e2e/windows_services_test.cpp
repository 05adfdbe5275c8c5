// The Windows build's service differences end to end (zun.exe under wine):
// pm2 in and out of an Administrator terminal, php services served through
// the shared endpoint only, pools recorded on a unix machine, the refused
// ownership command and certificate steps. pm2 is a batch file, as npm
// installs it on Windows, so it runs through wine's cmd; it notes each
// command line it gets in pm2.args and answers jlist with an empty list
// until it was told to start the service, then with that process online
// since long ago; a loopback listener of the test stands for the process on
// the service's port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness/harness.h"
#include "strfmt/strfmt.h"
#include "windows_harness.h"

namespace zun::e2e {
namespace {
namespace fs = std::filesystem;
using winsupport::winPath;
using winsupport::WinSandbox;

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kPM2Refusal = "do not run pm2 as root/Administrator; run this zun command as your normal user";

// A sandbox with an initialised workspace holding the domain com-example,
// and the programs a node service needs.
struct Workspace {
  explicit Workspace(const std::string& zunHome = "") {
    home = zunHome.empty() ? sb.root + "/home/zun" : zunHome;
    if (!zunHome.empty()) sb.vars["ZUN_HOME"] = winPath(home);
    sb.InitWorkspace(home);
    auto r = sb.Zun({"domain", "add", "com-example"});
    EXPECT_EQ(r.status, 0) << r.err;
    sb.StandIn("node", 0);
    WriteFile(sb.root + "/bin/npm.cmd", "@exit /b 0\r\n");
    WriteFile(sb.root + "/bin/online.json",
              R"([{"name":"zun_com-example_api","pid":4242,"pm2_env":{"status":"online","pm_uptime":1000}}])"
              "\r\n");
    WriteFile(sb.root + "/bin/pm2.cmd",
              "@echo off\r\n"
              "echo %*>>\"%~dp0pm2.args\"\r\n"
              "if \"%~1\"==\"start\" echo started>\"%~dp0started\"\r\n"
              "if \"%~1\"==\"jlist\" if exist \"%~dp0started\" type \"%~dp0online.json\"\r\n"
              "if \"%~1\"==\"jlist\" if not exist \"%~dp0started\" echo []\r\n"
              "if \"%~1\"==\"-v\" echo 6.0.14\r\n"
              "exit /b 0\r\n");
    // The node process on the service's port.
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(listen(listener, 8), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(sa.sin_port);
  }
  ~Workspace() { close(listener); }
  // The node service api on the port the test listens on.
  std::string nodeService() const {
    return strfmt::Sprintf(R"({"name": "api", "enabled": true, "type": "node", "port": %d, "entryPoint": "app.js"})",
                           port);
  }
  std::string domainDir() const { return home + "/domains/com-example"; }
  // The service records of the domain, as written by hand.
  void services(const std::string& list) const {
    WriteFile(domainDir() + "/services.config.json", "{\"domain\": \"com-example\", \"services\": [" + list + "]}\n");
  }
  // The pm2 command lines other than the process-list reads.
  std::vector<std::string> pm2Actions() const {
    std::vector<std::string> out;
    for (const auto& line : strfmt::Split(ReadFile(sb.root + "/bin/pm2.args"), "\n")) {
      std::string l(strfmt::TrimSpace(line));
      if (!l.empty() && l != "jlist") out.push_back(l);
    }
    return out;
  }

  WinSandbox sb;
  std::string home;
  int listener = -1;
  int port = 0;
};

// Runs the rest of a scope in a folder: cmd starts in zun's working folder,
// so a command smuggled into a line would leave its traces there.
struct InFolder {
  explicit InFolder(const std::string& dir) : old(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old); }
  fs::path old;
};

TEST(PM2, AnAdministratorTerminalRefusesEveryAction) {
  Workspace w;
  w.services(w.nodeService());
  w.sb.StandIn("net", 0);
  for (std::vector<std::string> words : {std::vector<std::string>{"service", "start", "com-example/api"},
                                         {"service", "stop", "com-example/api"},
                                         {"service", "restart", "com-example/api"},
                                         {"service", "logs", "com-example/api"}}) {
    auto r = w.sb.Zun(words);
    EXPECT_EQ(r.status, 1) << words[1] << ": " << r.out << r.err;
    // stop warns about the process and fails at its save.
    EXPECT_TRUE(r.err.starts_with("ERROR: ") || r.err.find("\nERROR: ") != std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(kPM2Refusal + "\n")) << words[1] << ": " << r.err;
  }
  // The service it cannot start leaves the run failed.
  auto run = w.sb.Zun({"run"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("com-example/api: " + kPM2Refusal + "\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.err.ends_with("ERROR: 1 of 1 enabled services are not running\n")) << run.err;
  EXPECT_TRUE(w.pm2Actions().empty()) << strfmt::Join(w.pm2Actions(), " | ");

  auto doctor = w.sb.Zun({"doctor"});
  EXPECT_NE(doctor.out.find("PM2 installed (version not checked as root)\n"), std::string::npos) << doctor.out;
}

// Not elevated: pm2 gets its words; run starts the service and asks
// nothing about registering pm2 at boot (its input is empty, so a question
// would show in the output).
TEST(PM2, OrdinaryTerminalRunsPM2AndRunOffersNoBootRegistration) {
  Workspace w;
  w.services(w.nodeService());
  auto run = w.sb.Zun({"run"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The stand-in answers on no pipe of pm2's: its list is what starts the
  // daemon, as far as run can tell.
  EXPECT_NE(run.out.find("[OK] pm2 daemon started\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[ok] com-example/api\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("startup"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("startup"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("boot"), std::string::npos) << run.err;
  std::string ecosystem = winPath(w.domainDir() + "/zun.config.json");
  EXPECT_EQ(w.pm2Actions(),
            (std::vector<std::string>{"start " + ecosystem + " --only zun_com-example_api", "save --force",
                                      "reset zun_com-example_api"}));

  auto doctor = w.sb.Zun({"doctor"});
  EXPECT_NE(doctor.out.find("PM2 6.0.14\n"), std::string::npos) << doctor.out;
}

// The ecosystem file's path goes to pm2's batch file as one quoted word:
// cmd runs nothing of what an "&" in it would start. A "%", which cmd
// would expand even inside quotes, is refused before pm2 runs.
TEST(PM2, AWorkspacePathCmdWouldRereadNeverReachesCmd) {
  {
    WinSandbox probe;
    InFolder here(probe.root);
    Workspace w(probe.root + "/w&mkdir INJECTED&/zun");
    w.services(w.nodeService());
    auto r = w.sb.Zun({"service", "start", "com-example/api"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string ecosystem = winPath(w.domainDir() + "/zun.config.json");
    EXPECT_EQ(w.pm2Actions(),
              (std::vector<std::string>{"start \"" + ecosystem + "\" --only zun_com-example_api", "save --force",
                                      "reset zun_com-example_api"}));
    for (const auto& entry : fs::recursive_directory_iterator(probe.root)) {
      EXPECT_NE(entry.path().filename(), "INJECTED") << entry.path();
    }
  }
  {
    WinSandbox probe;
    Workspace w(probe.root + "/w%PATH%/zun");
    w.services(w.nodeService());
    auto r = w.sb.Zun({"service", "start", "com-example/api"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be passed to a batch file safely"), std::string::npos) << r.err;
    EXPECT_TRUE(w.pm2Actions().empty()) << strfmt::Join(w.pm2Actions(), " | ");
  }
}

// The rest of what cmd reads specially in a line: inside the quotes it is
// text, so each path reaches pm2 whole and starts nothing else.
TEST(PM2, WorkspacePathsWithCmdCharactersReachPM2Whole) {
  struct Case {
    std::string dir;
    bool quoted;
  };
  for (const auto& c : std::vector<Case>{
           {"w^&mkdir INJECTED^&x", true},
           {"w)&mkdir INJECTED&(x", true},
           {"w,x;y=z", true},
           {"my w", true},
           {"w'x..y", false},
       }) {
    SCOPED_TRACE(c.dir);
    WinSandbox probe;
    InFolder here(probe.root);
    Workspace w(probe.root + "/" + c.dir + "/zun");
    w.services(w.nodeService());
    auto r = w.sb.Zun({"service", "start", "com-example/api"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string ecosystem = winPath(w.domainDir() + "/zun.config.json");
    if (c.quoted) ecosystem = "\"" + ecosystem + "\"";
    EXPECT_EQ(w.pm2Actions(),
            (std::vector<std::string>{"start " + ecosystem + " --only zun_com-example_api", "save --force",
                                      "reset zun_com-example_api"}));
    for (const auto& entry : fs::recursive_directory_iterator(probe.root)) {
      EXPECT_NE(entry.path().filename(), "INJECTED") << entry.path();
    }
  }
}

TEST(PHP, AServiceIsServedThroughTheSharedEndpointOnly) {
  const std::string runtimeError =
      "template requires PHP-FPM runtime. Install a per-version PHP-FPM (/etc/php/<version>/fpm on Linux, "
      "php@<version> via Homebrew on macOS) or configure PHP_FPM_ENDPOINT in ";
  Workspace w;
  auto refused = w.sb.Zun({"service", "add", "com-example/shop", "--service-type=php", "--php-version=8.3"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ERROR: " + runtimeError + winPath(w.home + "/configs") + "/host.env\n");
  EXPECT_FALSE(fs::exists(w.domainDir() + "/shop"));

  std::ofstream(w.home + "/configs/host.env", std::ios::app) << "PHP_FPM_ENDPOINT=127.0.0.1:9000\n";
  auto added = w.sb.Zun({"service", "add", "com-example/shop", "--service-type=php", "--php-version=8.3"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("Service ready: com-example/shop"), std::string::npos) << added.out;
  EXPECT_EQ(added.out.find("pool"), std::string::npos) << added.out;
  EXPECT_EQ(added.err, "");
  std::string records = ReadFile(w.domainDir() + "/services.config.json");
  EXPECT_EQ(records.find("phpVersion"), std::string::npos) << records;
  EXPECT_EQ(records.find("phpPoolGroup"), std::string::npos) << records;
}

// A pool recorded on a unix machine: removing the service warns that its
// version cannot be resolved, and no account is removed (nothing warns
// about one).
TEST(PHP, RemovingAServiceCarriedOverFromUnix) {
  Workspace w;
  w.services(R"({"name": "shop", "enabled": true, "type": "php", "phpVersion": "8.2",)"
             R"( "phpPoolGroup": "zun_com-example_shop"})");
  fs::create_directories(w.domainDir() + "/shop/public");
  auto r = w.sb.Zun({"service", "remove", "com-example/shop", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err,
            "[WARN] could not resolve PHP 8.2 to remove its php-fpm pool (already uninstalled?)\n");
  EXPECT_FALSE(fs::exists(w.domainDir() + "/shop"));
  EXPECT_EQ(ReadFile(w.domainDir() + "/services.config.json").find("shop"), std::string::npos);
}

TEST(ServiceChown, RefusedAfterTheTargetCheck) {
  Workspace w;
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"service", "chown", "com-example/nosuch"},
       "ERROR: service ownership is a unix concept; there is nothing to change on Windows\n"},
      {{"service", "chown", "com-example/nosuch", "someone", "--yes"},
       "ERROR: service ownership is a unix concept; there is nothing to change on Windows\n"},
      {{"service", "chown", "com-example"}, "ERROR: service required: domain/service\n"},
  };
  for (const auto& c : cases) {
    auto r = w.sb.Zun(c.words);
    EXPECT_EQ(r.status, 1) << c.words[2];
    EXPECT_EQ(r.err, c.err) << c.words[2];
  }
}

// Self-signed and custom certificates belong to zun already: sync has
// nothing to copy, as on unix.
TEST(SSL, SyncOfSelfSignedAndCustomHasNothingToDo) {
  Workspace w;
  w.services(R"({"name": "one", "enabled": true, "type": "static", "hosts": ["a.test"]}, )"
             R"({"name": "two", "enabled": true, "type": "static", "hosts": ["b.test"]})");
  for (const auto& [host, provider] : {std::pair<std::string, std::string>{"a.test", "self-signed"},
                                       {"b.test", "custom"}}) {
    WriteFile(w.home + "/ssl/hosts/" + host + "/ssl.json",
              "{\"enabled\": true, \"provider\": \"" + provider + "\", \"certFile\": \"c\", \"keyFile\": \"k\", "
              "\"autoRenew\": \"disabled\"}\n");
  }
  for (const auto& [host, provider] : {std::pair<std::string, std::string>{"a.test", "self-signed"},
                                       {"b.test", "custom"}}) {
    auto r = w.sb.Zun({"ssl", "sync", host});
    EXPECT_EQ(r.status, 0) << host << ": " << r.err;
    EXPECT_EQ(r.out, "[INFO] " + host + " uses a " + provider + " certificate, which zun already owns; nothing to sync.\n");
    EXPECT_FALSE(fs::exists(w.home + "/ssl/hosts/" + host + "/sync.json")) << host;
  }
}

// A certificate from certbot's store: renewing is refused without running
// certbot, and a sync fails for want of a file owner, recording why.
TEST(SSL, LetsEncryptRenewIsRefusedAndItsSyncRecordsTheFailure) {
  Workspace w;
  w.sb.StandIn("certbot", 0);
  w.services(R"({"name": "web", "enabled": true, "type": "static", "hosts": ["c.test"]})");
  WriteFile(w.home + "/ssl/hosts/c.test/ssl.json",
            "{\"enabled\": true, \"provider\": \"letsencrypt\", \"certFile\": \"c\", \"keyFile\": \"k\", "
            "\"autoRenew\": \"enabled\"}\n");
  auto renew = w.sb.Zun({"ssl", "renew", "c.test"});
  EXPECT_EQ(renew.status, 1);
  EXPECT_EQ(renew.err, "ERROR: Let's Encrypt via certbot is not supported on Windows\n");
  auto sync = w.sb.Zun({"ssl", "sync", "c.test"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err, "ERROR: file ownership is not available on Windows\n");
  std::string record = ReadFile(w.home + "/ssl/hosts/c.test/sync.json");
  EXPECT_NE(record.find("file ownership is not available on Windows"), std::string::npos) << record;
  EXPECT_FALSE(fs::exists(w.sb.root + "/bin/certbot.calls"));
}

}  // namespace
}  // namespace zun::e2e
