// The service commands through the real zun binary, as the unprivileged
// test account (pm2 refuses root): node, go and python services under the
// real pm2 (a pm2 home under the test's folder), php services with their own
// pool through a stand-in Homebrew and the real php-fpm8.2, host files
// removed with a service through a real nginx. Each test runs in its own
// network, mount and process namespaces (netns-run.sh): the services' ports
// are its own, /opt and the PHP folders can be covered for it alone, and
// every daemon it started ends with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>

#include "jsonio/jsonio.h"
#include "service_support.h"
#include "strfmt/strfmt.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kPM2Refusal = "do not run pm2 as root/Administrator; run this zun command as your normal user";

void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

// The body of GET http://127.0.0.1:<port><path>; "" when nothing answers.
std::string fetch(int port, const std::string& path = "/health") {
  auto r = Sh("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + path);
  return r.status == 0 ? r.out : "";
}

// A member of a record: text, number, or whether it is there at all.
std::string str(const jsonio::Value& v, const std::string& key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}
int64_t num(const jsonio::Value& v, const std::string& key) {
  return v.is_object() && v.contains(key) && v[key].is_number_integer() ? v[key].get<int64_t>() : -1;
}
bool has(const jsonio::Value& v, const std::string& key) { return v.is_object() && v.contains(key); }

// A health answer of the service.
bool isHealthyBody(const std::string& text, const std::string& service) {
  auto body = jsonio::Parse(text);
  return body && has(*body, "ok") && (*body)["ok"] == true && str(*body, "service") == service;
}
bool healthy(int port, const std::string& service) { return isHealthyBody(fetch(port), service); }

// A listener of this (other) process on <ip>:<port>; an IPv6 address takes
// that family alone.
class Listener {
 public:
  explicit Listener(int port, const std::string& ip = "127.0.0.1") {
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool v6 = ip.find(':') != std::string::npos;
    if (v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &sa->sin_addr);
      len = sizeof *sa;
    }
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (v6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on " + ip + " port " + std::to_string(port));
    }
  }
  ~Listener() { close(fd_); }

 private:
  int fd_ = -1;
};

class ServiceTest : public ServiceSandboxTest {
 protected:

  // The recorded service, or null when there is none.
  jsonio::Value record(const std::string& service) {
    auto doc = jsonio::Parse(sb->Read(domainDir() + "/services.config.json"));
    if (!doc || !has(*doc, "services")) return jsonio::Value();
    for (const auto& s : (*doc)["services"]) {
      if (str(s, "name") == service) return s;
    }
    return jsonio::Value();
  }
  // Empty site folders over the system's, a hosts file of the test's own,
  // and no web server to start: what a cascade, clean or run may touch.
  void isolateWebAndHosts() {
    IsolateSystemFolders();
    sb->Write(sb->root + "/hosts", "127.0.0.1 localhost\n");
    sb->env["ZUN_HOSTS_FILE"] = sb->root + "/hosts";
  }
  // The names of the apps in the domain's ecosystem file.
  std::vector<std::string> ecosystemApps() {
    auto doc = jsonio::Parse(sb->Read(domainDir() + "/zun.config.json"));
    std::vector<std::string> names;
    if (doc && has(*doc, "apps")) {
      for (const auto& app : (*doc)["apps"]) names.push_back(str(app, "name"));
    }
    return names;
  }

};

// The words before the target, the target and the type; nothing here needs
// a process manager.
TEST(ServiceCommand, ActionsTargetsAndTypes) {
  Sandbox sb;
  sb.InitWorkspace();
  const std::string usage = "ZUN Host v";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool withUsage;
  };
  const std::vector<Case> cases = {
      {{"service"}, "ERROR: service action required\n", true},
      {{"service", "foo"}, "ERROR: service target required: domain/service\n", true},
      {{"service", "foo", "a/b"}, "ERROR: unknown service action: foo\n", true},
      {{"service", "start", "a"}, "ERROR: service required: domain/service\n", false},
      {{"service", "chown", "a/b", "someone"}, "ERROR: service not found: a/b\n", false},
      {{"service", "add", "a/web", "--service-type=ruby"}, "ERROR: unknown service type: ruby\n", false},
      // A refused host name leaves no folder behind (a/web is added below).
      {{"service", "add", "a/web", "--host=a b.test"}, "ERROR: invalid domain name: a b.test\n", false},
      {{"service", "add", "a/web", "--host=app.test\n"}, "ERROR: invalid domain name: app.test\\x0a\n", false},
      {{"service", "reload", "a/web"}, "ERROR: service not found: a/web\n", false},
      // Names Windows keeps for devices, for the domain or the service.
      {{"service", "add", "a/con"},
       "ERROR: invalid name 'con': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), so "
       "no folder or file there can carry it. Choose another name\n",
       false},
      {{"service", "add", "nul/web"},
       "ERROR: invalid name 'nul': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), so "
       "no folder or file there can carry it. Choose another name\n",
       false},
  };
  for (const auto& c : cases) {
    auto r = sb.Zun(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(r.err.starts_with(usage), c.withUsage) << r.err;
  }

  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/a"));
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/nul"));

  // status takes no target: a further word is ignored.
  auto status = sb.Zun({"service", "status", "anything"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "No services found.\n");
  EXPECT_EQ(status.err, "");

  // A new domain id gets its domain; a folder already there is refused.
  auto web = sb.Zun({"service", "add", "a/web"});
  EXPECT_EQ(web.out, "[OK] Service ready: a/web (static)\n");
  EXPECT_TRUE(fs::exists(sb.zunHome + "/domains/a/services.config.json"));
  sb.Mkdir(sb.zunHome + "/domains/a/old");
  auto again = sb.Zun({"service", "add", "a/old", "--service-type=php", "--no-php-pool"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ERROR: service folder already exists: " + sb.zunHome + "/domains/a/old\n");
  EXPECT_TRUE(fs::is_empty(sb.zunHome + "/domains/a/old"));
  auto reload = sb.Zun({"service", "reload", "a/web"});
  EXPECT_EQ(reload.err,
            "ERROR: a/web is a static service with no php-fpm pool -- nothing to reload here (process: zun service "
            "restart, web server: zun host reload)\n");

  // A recorded service whose folder is gone is refused before anything is
  // written.
  fs::remove_all(sb.zunHome + "/domains/a/web");
  auto recorded = sb.Zun({"service", "add", "a/web", "--service-type=node", "--no-start"});
  EXPECT_EQ(recorded.status, 1);
  EXPECT_EQ(recorded.out, "");
  EXPECT_EQ(recorded.err, "ERROR: service already exists: a/web\n");
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/a/web"));

  // The usage text promises of chown only what it does.
  EXPECT_THAT(sb.Zun({"service"}).err,
              HasSubstr("  zun service chown <domain>/<service> [<user>]\n"
                        "      (hands the service's files back to the operator account or to the\n"
                        "      named user; owner only, never the group; needs elevation)\n"));
}

// A damaged record hides which hosts still serve the folder: removal then
// stops before it deletes anything.
TEST(ServiceCommand, RemovalWithADamagedRecordRemovesNothing) {
  Sandbox sb;
  sb.InitWorkspace();
  ASSERT_EQ(sb.Zun({"service", "add", "a/web"}).status, 0);
  std::string records = sb.zunHome + "/domains/a/services.config.json";
  std::string damaged = sb.Read(records) + "{";
  sb.Write(records, damaged);
  auto r = sb.Zun({"service", "remove", "a/web", "--cascade", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("ERROR: cannot tell which hosts use a/web, so nothing was removed: "
                                "services.config.json for domain a: "))
      << r.err;
  EXPECT_TRUE(fs::exists(sb.zunHome + "/domains/a/web/public/index.html"));
  EXPECT_EQ(sb.Read(records), damaged);
}

// ---- node, go, python and static ----

TEST_F(ServiceTest, AddCreatesEveryTypeAndStartsItsProcess) {
  auto site = zun({"service", "add", "com-example/site"});
  EXPECT_EQ(site.status, 0) << site.err;
  EXPECT_EQ(site.out, "[OK] Service ready: com-example/site (static)\n");
  EXPECT_EQ(site.err, "");
  EXPECT_TRUE(fs::exists(serviceDir("site") + "/public/index.html"));
  EXPECT_EQ(sb->Read(serviceDir("site") + "/.gitignore"), ".DS_Store\nThumbs.db\n");
  EXPECT_EQ(str(record("site"), "type"), "static");
  EXPECT_FALSE(has(record("site"), "port"));

  struct Case {
    std::string service, type;
    std::vector<std::string> flags;
    int port;
    std::string entry;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"api", "node", {}, 3000, "app.js", {"app.js", "package.json"}},
      {"py", "python", {}, 3001, "app.py", {"app.py", "requirements.txt"}},
      {"worker", "go", {}, 3002, "app", {"go.mod", "main.go", "app"}},
      {"later", "node", {"--no-start", "--port=3005abc"}, 3005, "server.js", {"app.js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    std::vector<std::string> args = {"service", "add", "com-example/" + c.service, "--service-type=" + c.type};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (c.service == "later") args.push_back("--entry=server.js");
    auto r = zun(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string ready =
        "[OK] Service ready: com-example/" + c.service + " (" + c.type + ", port " + std::to_string(c.port) + ")\n";
    EXPECT_THAT(r.out, StartsWith((c.type == "go" ? "[INFO] Building Go binary...\n" : "") + ready));
    if (c.service == "later") {
      EXPECT_TRUE(r.out.ends_with(ready + "[INFO] Service not started (--no-start). Run: zun service start "
                                          "com-example/later\n"))
          << r.out;
    } else {
      EXPECT_TRUE(r.out.ends_with("[OK] Service started: com-example/" + c.service + "\n")) << r.out;
    }
    for (const auto& f : c.files) EXPECT_TRUE(fs::exists(serviceDir(c.service) + "/" + f)) << f;
    auto rec = record(c.service);
    EXPECT_EQ(str(rec, "type"), c.type);
    EXPECT_EQ(num(rec, "port"), c.port);
    EXPECT_EQ(str(rec, "entryPoint"), c.entry);
    EXPECT_EQ(has(rec, "env") ? str(rec["env"], "PORT") : "", std::to_string(c.port));
  }
  EXPECT_EQ(ecosystemApps(), (std::vector<std::string>{"zun_com-example_api", "zun_com-example_py",
                                                         "zun_com-example_worker", "zun_com-example_later"}));
  for (const auto& c : cases) {
    if (c.service == "later") continue;
    EXPECT_TRUE(WaitUntil([&] { return healthy(c.port, c.service); }, 20000))
        << c.service << ": " << sb->Read(sb->root + "/pm2/logs/zun-com-example-" + c.service + "-error.log");
  }
  auto list = processes();
  EXPECT_EQ(list, (std::map<std::string, std::string>{{"zun_com-example_api", "online"},
                                                      {"zun_com-example_py", "online"},
                                                      {"zun_com-example_worker", "online"}}));
  EXPECT_EQ(fetch(3005), "");
}

TEST_F(ServiceTest, StartStopRestartAndLogs) {
  mustZun({"service", "add", "com-example/api", "--service-type=node", "--no-start"});
  mustZun({"service", "add", "com-example/idle", "--service-type=node", "--no-start"});
  mustZun({"service", "add", "com-example/site"});

  auto start = zun({"service", "start", "com-example/api"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  ASSERT_TRUE(WaitUntil([&] { return healthy(3000, "api"); }, 20000));
  EXPECT_EQ(processes()["zun_com-example_api"], "online");

  auto stop = zun({"service", "stop", "com-example/api"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(processes()["zun_com-example_api"], "stopped");
  EXPECT_EQ(fetch(3000), "");

  auto restart = zun({"service", "restart", "com-example/api"});
  EXPECT_EQ(restart.status, 0) << restart.out << restart.err;
  EXPECT_TRUE(WaitUntil([&] { return healthy(3000, "api"); }, 20000));

  // A process pm2 never had: a warning, then pm2's list is saved.
  auto idle = zun({"service", "stop", "com-example/idle"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_THAT(idle.err, HasSubstr("[WARN] PM2 process not found: zun_com-example_idle\n"));

  // pm2's log viewer follows until it is stopped: the last lines come first.
  std::string logs = sb->root + "/logs.txt";
  {
    Background viewer(sb->Command("sh", {"-c", "exec \"$0\" service logs com-example/api --lines=5 >" + logs + " 2>&1",
                                         Program("zun")}));
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::string text = ReadFile(logs);
          return text.find("last 5 lines") != std::string::npos && Count(text, "api listening on port 3000") >= 2;
        },
        20000))
        << ReadFile(logs);
  }

  const std::vector<std::pair<std::string, std::string>> served = {
      {"start", "[OK] static service is served by host provider; no process to start: com-example/site\n"},
      {"stop", "[OK] static service is served by host provider; nothing to stop: com-example/site\n"},
      {"restart", "[OK] static service is served by host provider; reload host instead.\n"},
      {"logs", "[OK] static service is served by host provider; no process logs. Use: zun host logs <host>\n"},
  };
  for (const auto& [action, line] : served) {
    auto r = zun({"service", action, "com-example/site"});
    EXPECT_EQ(r.status, 0) << action;
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "") << action;
    auto missing = zun({"service", action, "com-example/nope"});
    EXPECT_EQ(missing.status, 1) << action;
    EXPECT_EQ(missing.err, "ERROR: service not found: com-example/nope\n") << action;
  }
}

TEST_F(ServiceTest, PortsSkipConfiguredAndBoundOnesAndAreChecked) {
  mustZun({"service", "add", "com-example/a", "--service-type=node", "--no-start", "--port=3000"});
  mustZun({"service", "add", "com-example/b", "--service-type=python", "--no-start", "--port=3001"});
  Listener other(3002);
  auto c = zun({"service", "add", "com-example/c", "--service-type=node", "--no-start"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.out, StartsWith("[OK] Service ready: com-example/c (node, port 3003)\n"));
  // A port recorded only in a service's environment counts as configured.
  std::string records = sb->Read(domainDir() + "/services.config.json");
  sb->Write(domainDir() + "/services.config.json",
            std::regex_replace(records, std::regex("\"PORT\": \"3003\""), "\"PORT\": \"3004\""));
  auto d = zun({"service", "add", "com-example/d", "--service-type=go", "--no-start"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_THAT(d.out, HasSubstr("[OK] Service ready: com-example/d (go, port 3005)\n"));

  for (const std::string bad : {"0", "abc", "-5", "65536", "99999999999"}) {
    auto r = zun({"service", "add", "com-example/e", "--service-type=node", "--no-start", "--port=" + bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "ERROR: invalid port: " + bad + "\n");
    EXPECT_FALSE(fs::exists(serviceDir("e"))) << bad;
  }
  // Types without a port ignore the flag.
  auto site = zun({"service", "add", "com-example/site", "--port=abc"});
  EXPECT_EQ(site.out, "[OK] Service ready: com-example/site (static)\n");
  EXPECT_FALSE(has(record("site"), "port"));

  // An entry point is a file inside the service folder.
  for (const std::string entry : {"../other/app.js", "/usr/bin/node", "lib/../../x.js", "app.js\n--x", "."}) {
    auto r = zun({"service", "add", "com-example/e", "--service-type=node", "--no-start", "--entry=" + entry});
    EXPECT_EQ(r.status, 1) << entry;
    EXPECT_THAT(r.err, StartsWith("ERROR: invalid entry point ")) << entry;
    EXPECT_FALSE(fs::exists(serviceDir("e"))) << entry;
  }
  mustZun({"service", "add", "com-example/e", "--service-type=node", "--no-start", "--entry=src/main.js"});
  EXPECT_EQ(str(record("e"), "entryPoint"), "src/main.js");
}

// The starters listen on the wildcard of both families: a port held on the
// IPv6 loopback or the IPv6 wildcard alone is as taken as one held on
// 127.0.0.1, and a port another service records is not given again.
TEST_F(ServiceTest, PortsHeldOverIPv6OrRecordedElsewhereAreNotTaken) {
  Listener loopback6(3000, "::1");
  Listener wildcard6(3001, "::");
  auto api = zun({"service", "add", "com-example/api", "--service-type=node"});
  ASSERT_EQ(api.status, 0) << api.out << api.err;
  EXPECT_THAT(api.out, StartsWith("[OK] Service ready: com-example/api (node, port 3002)\n"));
  EXPECT_TRUE(api.out.ends_with("[OK] Service started: com-example/api\n")) << api.out;
  EXPECT_TRUE(healthy(3002, "api"));

  auto again = zun({"service", "add", "com-example/other", "--service-type=python", "--no-start", "--port=3002"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "ERROR: port 3002 is already recorded for com-example/api; choose another --port\n");
  EXPECT_FALSE(fs::exists(serviceDir("other")));
  EXPECT_TRUE(record("other").is_null());
}

// A process that cannot bind its port is not started, whatever pm2 shows
// of it for a moment: add, start and run say why and fail it.
TEST_F(ServiceTest, AProcessThatCannotBindItsPortIsNotStarted) {
  isolateWebAndHosts();
  sb->Write(sb->configFile, "host_provider=bogus\n");
  const std::string why = "zun_com-example_busy did not start: port 3100 is in use by another program";
  {
    Listener other(3100);
    auto add = zun({"service", "add", "com-example/busy", "--service-type=node", "--port=3100"});
    EXPECT_EQ(add.status, 1);
    EXPECT_THAT(add.out, StartsWith("[OK] Service ready: com-example/busy (node, port 3100)\n"));
    EXPECT_TRUE(add.out.ends_with("[INFO] Run manually once fixed: zun service start com-example/busy\n")) << add.out;
    EXPECT_THAT(add.out, Not(HasSubstr("Service started")));
    EXPECT_THAT(add.err, HasSubstr("[WARN] service created but failed to start: " + why + " ("));
    EXPECT_TRUE(add.err.ends_with("ERROR: com-example/busy was created but is not running\n")) << add.err;
    EXPECT_EQ(str(record("busy"), "type"), "node");

    auto start = zun({"service", "start", "com-example/busy"});
    EXPECT_EQ(start.status, 1);
    EXPECT_THAT(start.err, HasSubstr("ERROR: " + why + " (")) << start.err;

    auto run = zun({"run"}, "n\n");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("ERROR: 1 of 1 enabled services are not running\n")) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\n  [fail] com-example/busy: " + why + " (")) << run.out;
    EXPECT_THAT(run.out, HasSubstr("\n[INFO] 0/1 services running (1 failed)\n")) << run.out;

    // A process that reaches its listen only after it has been up a while
    // (as any does on a busy machine) has not started either: the port
    // answers, but the other program answers it.
    std::string app = sb->Read(serviceDir("busy") + "/app.js");
    sb->Write(serviceDir("busy") + "/app.js",
              "setTimeout(() => require('http').createServer().listen(3100), 3000);\n");
    auto slow = zun({"service", "start", "com-example/busy"});
    EXPECT_EQ(slow.status, 1) << slow.out << slow.err;
    EXPECT_THAT(slow.err, HasSubstr("ERROR: " + why + " (")) << slow.err;
    mustZun({"service", "stop", "com-example/busy"});
    sb->Write(serviceDir("busy") + "/app.js", app);
  }
  // With the port free, the same service starts and answers at once.
  auto start = zun({"service", "start", "com-example/busy"});
  EXPECT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_TRUE(healthy(3100, "busy"));
  EXPECT_EQ(processes()["zun_com-example_busy"], "online");

  // The error log still tells of the port taken before; a process that now
  // exits at once, the port free, is not said to have met a taken port.
  sb->Write(serviceDir("busy") + "/app.js", "process.exit(1);\n");
  mustZun({"service", "stop", "com-example/busy"});
  auto exits = zun({"service", "start", "com-example/busy"});
  EXPECT_EQ(exits.status, 1);
  EXPECT_THAT(exits.err, HasSubstr("ERROR: zun_com-example_busy did not start: ")) << exits.err;
  EXPECT_THAT(exits.err, Not(HasSubstr("in use by another program"))) << exits.err;
}

// An add killed part way (a stand-in go or pm2 first on the search path
// kills zun at that step) leaves a mark beside what it made: the same add
// again finishes it, and one with other settings names the add that
// finishes it and the removal that clears it, which works.
TEST_F(ServiceTest, AnInterruptedAddIsFinishedByTheNextAdd) {
  isolateWebAndHosts();
  const std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string killer = sb->root + "/killer";
  sb->Mkdir(killer);
  // go that kills zun as it builds: starter files and no record.
  WriteScript(killer + "/go", "#!/bin/sh\nkill -KILL $PPID\n");
  // pm2 that kills zun as it starts the process: files, record and
  // ecosystem file.
  WriteScript(killer + "/pm2",
              "#!/bin/sh\n[ \"$1\" = start ] && kill -KILL $PPID && exit 1\nPATH=" + path + " exec pm2 \"$@\"\n");
  sb->env["PATH"] = killer + ":" + path;
  auto built = zun({"service", "add", "com-example/worker", "--service-type=go"});
  EXPECT_NE(built.status, 0);
  EXPECT_EQ(built.out, "[INFO] Building Go binary...\n");
  EXPECT_TRUE(fs::exists(serviceDir("worker") + "/main.go"));
  EXPECT_TRUE(record("worker").is_null());
  auto started = zun({"service", "add", "com-example/api", "--service-type=node", "--host=api.example.test"});
  EXPECT_NE(started.status, 0);
  EXPECT_EQ(started.out, "[OK] Service ready: com-example/api (node, port 3000)\n");
  EXPECT_EQ(str(record("api"), "type"), "node");
  sb->env["PATH"] = path;

  auto worker = zun({"service", "add", "com-example/worker", "--service-type=go"});
  EXPECT_EQ(worker.status, 0) << worker.out << worker.err;
  EXPECT_THAT(worker.out, StartsWith("[INFO] Building Go binary...\n[OK] Service ready: com-example/worker (go, port "
                                     "3001)\n"));
  EXPECT_TRUE(worker.out.ends_with("[OK] Service started: com-example/worker\n")) << worker.out;
  EXPECT_TRUE(healthy(3001, "worker"));

  auto other = zun({"service", "add", "com-example/api", "--service-type=python"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err,
            "ERROR: com-example/api is left from an add that did not finish, with other settings; finish that add "
            "with: zun service add com-example/api --service-type=node --port=3000 (or clear it with: zun service "
            "remove com-example/api --cascade --yes)\n");
  // The host the add recorded was never published: nothing to take from
  // the web server.
  auto clear = zun({"service", "remove", "com-example/api", "--cascade", "--yes"});
  EXPECT_EQ(clear.status, 0) << clear.out << clear.err;
  EXPECT_EQ(clear.out, "[OK] Host removed: api.example.test\n[OK] Service removed: com-example/api\n");
  EXPECT_EQ(clear.err, "");
  EXPECT_FALSE(fs::exists(serviceDir("api")));
  EXPECT_TRUE(record("api").is_null());

  auto fresh = zun({"service", "add", "com-example/api", "--service-type=python"});
  EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_TRUE(fresh.out.ends_with("[OK] Service started: com-example/api\n")) << fresh.out;
  EXPECT_TRUE(healthy(3000, "api"));
  for (const auto& e : fs::directory_iterator(domainDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zun-adding")) << e.path();
  }
}

// An add killed at any of its writes or renames (strace ends it at the
// n-th one) is finished by the same add again: the service folder then holds
// the same files, byte for byte, as an add that was never stopped. A
// starter file written in place and cut short would be kept as written.
TEST_F(ServiceTest, AnAddKilledAtAnyWriteIsFinishedWhole) {
  const std::vector<std::string> add = {"service", "add", "com-example/api", "--service-type=node", "--no-start"};
  // The files of the service folder; temporary files a killed atomic write
  // left are the writer's to clear later.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(serviceDir("api"))) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with(".zun-tmp-")) continue;
      out[fs::relative(e.path(), serviceDir("api"))] = ReadFile(e.path());
    }
    return out;
  };
  mustZun(add);
  const auto whole = files();
  ASSERT_TRUE(whole.count("app.js"));
  // The files whose bytes are not those of the add never stopped.
  auto differing = [&] {
    auto now = files();
    std::vector<std::string> names;
    for (const auto& [name, text] : whole) {
      if (!now.count(name) || now[name] != text) names.push_back(name);
    }
    for (const auto& [name, text] : now) {
      if (!whole.count(name)) names.push_back(name);
    }
    return names;
  };
  for (const std::string call : {"write", "rename"}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(call + " " + std::to_string(n));
      fs::remove_all(domainDir());
      std::vector<std::string> traced = {"-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                         "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(n),
                                         Program("zun")};
      traced.insert(traced.end(), add.begin(), add.end());
      auto killed = sb->Run("strace", traced);
      if (killed.status == 0) break;
      ASSERT_LT(n, 50) << killed.out << killed.err;
      // Killed as it printed its last lines, the add was already done.
      if (fs::exists(domainDir() + "/.zun-adding-api") || record("api").is_null()) {
        auto again = zun(add);
        ASSERT_EQ(again.status, 0) << again.out << again.err;
      }
      EXPECT_EQ(differing(), std::vector<std::string>{});
      EXPECT_EQ(num(record("api"), "port"), 3000);
      EXPECT_EQ(ecosystemApps(), std::vector<std::string>{"zun_com-example_api"});
      EXPECT_FALSE(fs::exists(domainDir() + "/.zun-adding-api"));
    }
  }
}

// ---- removal ----

class ServiceRemoveTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    IsolateSystemFolders();
    nginx = std::make_unique<Nginx>(sb->root);
    sb->GiveToUser(nginx->sitesAvailable);
    sb->GiveToUser(nginx->sitesEnabled);
    reloads = sb->root + "/reloads";
    hosts = sb->root + "/hosts";
    sb->Write(hosts, "127.0.0.1 localhost\n");
    sb->env["ZUN_HOSTS_FILE"] = hosts;
    sb->Write(sb->configFile, "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + nginx->sitesAvailable +
                                  "\nNGINX_SITES_ENABLED=" + nginx->sitesEnabled + "\nNGINX_LOG_DIR=" + nginx->logDir +
                                  "\nNGINX_TEST_COMMAND=sudo " + nginx->TestCommand() + "\nNGINX_RELOAD_COMMAND=echo >> " +
                                  reloads + " && sudo " + nginx->ReloadCommand() + "\n");
    nginx->Start();
  }
  std::unique_ptr<Nginx> nginx;
  std::string reloads, hosts;
};

TEST_F(ServiceRemoveTest, CascadeTakesHostsProcessFolderAndRecord) {
  mustZun({"service", "add", "com-example/api", "--service-type=node", "--host=api.example.test"});
  auto write = sb->Run(Program("zun-web-driver"), {"write-host", "--host=api.example.test", "--target=com-example/api",
                                                   "--type=node", "--port=3000"});
  ASSERT_EQ(write.status, 0) << write.err;
  ASSERT_EQ(sb->Run(Program("zun-hostsfile-driver"), {"add", "api.example.test"}).status, 0);
  ASSERT_THAT(sb->Read(hosts), HasSubstr("127.0.0.1 api.example.test"));
  ASSERT_TRUE(WaitUntil([&] { return isHealthyBody(HttpGet("api.example.test", "/health").body, "api"); }, 20000));
  std::string site = nginx->sitesAvailable + "/zun__api.example.test.conf";
  std::string link = nginx->sitesEnabled + "/zun__api.example.test.conf";

  auto blocked = zun({"service", "remove", "com-example/api"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(blocked.err,
            "ERROR: service is still referenced by host(s):\n  - api.example.test\n\nRemove host(s) first, or use "
            "cascade:\n  zun service remove com-example/api --cascade\nERROR: service removal blocked by registered "
            "hosts\n");

  // Only "YES" goes on; a one-dash -y is no flag.
  for (const auto& [flag, answer] : std::vector<std::pair<std::string, std::string>>{{"--cascade", "yes\n"},
                                                                                      {"-y", "\n"}}) {
    auto r = zun({"service", "remove", "com-example/api", "--cascade", flag}, answer);
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_EQ(r.out, "This will remove service com-example/api and related host(s):\n  - api.example.test\n");
    EXPECT_EQ(r.err, "Remove service com-example/api ? Type YES: ERROR: cancelled\n");
  }
  EXPECT_TRUE(fs::exists(site));
  EXPECT_EQ(processes()["zun_com-example_api"], "online");
  size_t reloadsBefore = Count(sb->Read(reloads), "\n");

  auto r = zun({"service", "remove", "com-example/api", "--cascade", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("[OK] Host removed: api.example.test\n"));
  EXPECT_TRUE(r.out.ends_with("[OK] Service removed: com-example/api\n")) << r.out;
  EXPECT_THAT(r.err, Not(HasSubstr("[WARN]")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(site)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(Count(sb->Read(reloads), "\n"), reloadsBefore + 1);
  EXPECT_TRUE(WaitUntil([&] { return !isHealthyBody(HttpGet("api.example.test", "/health").body, "api"); }, 5000));
  EXPECT_THAT(sb->Read(hosts), Not(HasSubstr("api.example.test")));
  EXPECT_EQ(processes().count("zun_com-example_api"), 0u);
  EXPECT_EQ(fetch(3000), "");
  EXPECT_FALSE(fs::exists(serviceDir("api")));
  EXPECT_TRUE(record("api").is_null());
  EXPECT_TRUE(ecosystemApps().empty());
}

// A step that fails is named, and the command fails while something of the
// service is left: here a folder only root may empty, and sudo declined.
TEST_F(ServiceTest, RemovalThatLeavesSomethingFails) {
  mustZun({"service", "add", "com-example/site"});
  std::string locked = serviceDir("site") + "/locked";
  mustSh("mkdir " + locked + " && touch " + locked + "/root-file");
  auto r = zun({"service", "remove", "com-example/site", "--yes"}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("zun needs to remove " + serviceDir("site") +
                                " with elevated (sudo) privileges [Y/n]: [WARN] could not remove " +
                                locked));
  EXPECT_TRUE(r.err.ends_with("ERROR: service com-example/site was not fully removed; see the warnings above\n"))
      << r.err;
  EXPECT_TRUE(fs::exists(locked + "/root-file"));

  // Removal works on what is left, recorded or not.
  auto again = zun({"service", "remove", "com-example/site", "--yes"}, "y\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "[OK] Service removed: com-example/site\n");
  EXPECT_FALSE(fs::exists(serviceDir("site")));
}

// Without pm2 to ask, the process cannot have been deleted: the removal says
// so and fails, and the clean it names deletes the process it left.
TEST_F(ServiceTest, RemovalWithoutPM2IsIncomplete) {
  isolateWebAndHosts();
  mustZun({"service", "add", "com-example/api", "--service-type=node"});
  sb->Mkdir(sb->root + "/no-pm2");
  sb->env["PATH"] = sb->root + "/no-pm2";
  auto r = zun({"service", "remove", "com-example/api", "--yes"});
  sb->env.erase("PATH");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[WARN] pm2 process zun_com-example_api was not deleted: pm2 is not on the search path (once it is, run: "
            "zun clean)\nERROR: service com-example/api was not fully removed; see the warnings above\n");
  EXPECT_EQ(processes()["zun_com-example_api"], "online");
  EXPECT_TRUE(healthy(3000, "api"));

  auto clean = zun({"clean"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(processes().count("zun_com-example_api"), 0u);
  EXPECT_EQ(fetch(3000), "");
}

// pm2 failed to delete the process (a stand-in pm2 first on the search path
// fails "delete"): the removal says so and fails, having dropped the record.
// Run again, the removal still finds the process under the service's name
// and deletes it before it says the service is removed.
TEST_F(ServiceTest, ARemovalRunAgainDeletesTheProcessAnEarlierOneLeft) {
  isolateWebAndHosts();
  mustZun({"service", "add", "com-example/api", "--service-type=node"});
  const std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string failing = sb->root + "/failing";
  sb->Mkdir(failing);
  WriteScript(failing + "/pm2", "#!/bin/sh\n[ \"$1\" = delete ] && exit 1\nPATH=" + path + " exec pm2 \"$@\"\n");
  sb->env["PATH"] = failing + ":" + path;
  auto first = zun({"service", "remove", "com-example/api", "--yes"});
  sb->env.erase("PATH");
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err,
            "[WARN] pm2 process zun_com-example_api was not deleted: exit status 1\n"
            "ERROR: service com-example/api was not fully removed; see the warnings above\n");
  EXPECT_TRUE(record("api").is_null());
  EXPECT_EQ(processes()["zun_com-example_api"], "online");

  auto again = zun({"service", "remove", "com-example/api", "--yes"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(again.out.ends_with("[OK] Service removed: com-example/api\n")) << again.out;
  EXPECT_EQ(processes().count("zun_com-example_api"), 0u);
  EXPECT_EQ(fetch(3000), "");

  // A name pm2 never ran is removed without a word from pm2.
  auto never = zun({"service", "remove", "com-example/never", "--yes"});
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "[OK] Service removed: com-example/never\n");
  EXPECT_EQ(never.err, "");
}

// pm2 refuses root: a service added by root is created but not started, and
// its removal cannot delete a pm2 process; both say so and fail.
TEST_F(ServiceTest, RootCannotStartOrDeleteAPM2Process) {
  Sandbox root;
  root.InitWorkspace();
  auto add = root.Zun({"service", "add", "com-example/api", "--service-type=node", "--port=3100"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.out,
            "[OK] Service ready: com-example/api (node, port 3100)\n"
            "[INFO] Run manually once fixed: zun service start com-example/api\n");
  EXPECT_EQ(add.err, "[WARN] service created but failed to start: " + kPM2Refusal +
                         "\nERROR: com-example/api was created but is not running\n");
  EXPECT_TRUE(fs::exists(root.zunHome + "/domains/com-example/api/app.js"));

  auto remove = root.Zun({"service", "remove", "com-example/api", "--yes"});
  EXPECT_EQ(remove.status, 1);
  EXPECT_EQ(remove.out, "");
  EXPECT_EQ(remove.err, "[WARN] pm2 process zun_com-example_api was not deleted: " + kPM2Refusal +
                            "\nERROR: service com-example/api was not fully removed; see the warnings above\n");
  EXPECT_FALSE(fs::exists(root.zunHome + "/domains/com-example/api"));
}

// zun run from root's own login refuses pm2 before pm2 runs at all: no
// root daemon (nearly every pm2 command starts one), no pm2 home, no boot
// registration.
TEST_F(ServiceTest, RootRunStartsNoPM2Daemon) {
  Sandbox root;
  root.InitWorkspace();
  root.Write(root.configFile, "host_provider=skip\n");
  root.env["PM2_HOME"] = root.root + "/pm2";
  auto add = root.Zun({"service", "add", "com-example/api", "--service-type=node", "--port=3100"});
  EXPECT_EQ(add.status, 1) << add.out << add.err;
  auto run = root.Zun({"run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("[WARN] pm2 runtime: " + kPM2Refusal + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("com-example/api: " + kPM2Refusal + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Registering pm2"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(root.root + "/pm2"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/pm2-root.service"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/pm2-undefined.service"));
}

// ---- php ----

// Homebrew's PHP 8.2 at /opt/homebrew (a tmpfs over /opt in this test's
// mount namespace), found by the program's own detection.
class PHPServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    reaper = std::make_unique<OrphanReaper>();
    mustSh("mount -t tmpfs -o mode=0755 tmpfs /opt && mkdir /opt/homebrew");
    php.Prepare(*sb, "/opt/homebrew", sb->root + "/bin");
    // Debian's php-fpm8.2 in /usr/sbin must not pass for Homebrew's.
    sb->env["PATH"] = sb->root + "/bin:/usr/local/bin:/usr/bin:/bin";
  }

  std::string pool(const std::string& s) const { return php.poolDir + "/zun_com-example_" + s + ".conf"; }
  std::string socket(const std::string& s) const { return php.sockDir + "/zun_com-example_" + s + ".sock"; }
  // A page of the service's public folder through FastCGI to its pool.
  std::string page(const std::string& s, const std::string& file) {
    return Sh("runuser -u " + std::string(kTestUser) + " -- env SCRIPT_FILENAME=" + serviceDir(s) + "/public/" + file +
              " SCRIPT_NAME=/" + file + " REQUEST_METHOD=GET cgi-fcgi -bind -connect " + socket(s))
        .out;
  }

  std::unique_ptr<OrphanReaper> reaper;
  HomebrewPHP php;
};

TEST_F(PHPServiceTest, OwnPoolAddReloadAndRemove) {
  auto add = zun({"service", "add", "com-example/shop", "--service-type=php"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_EQ(add.out, "[OK] Service ready: com-example/shop (php, PHP 8.2 pool)\n");
  EXPECT_EQ(add.err, "");
  EXPECT_THAT(sb->Read(pool("shop")),
              StartsWith("; written by zun for the workspace \"" + sb->zunHome +
                         "\"\n[zun_com-example_shop]\nuser = zuntest\ngroup = zuntest\nlisten = " + socket("shop") +
                         "\n"));
  EXPECT_THAT(page("shop", "index.php"), HasSubstr("<h1>ZUN PHP Service Ready</h1>"));
  EXPECT_TRUE(fs::exists(serviceDir("shop") + "/public/index.html"));
  EXPECT_EQ(str(record("shop"), "phpVersion"), "8.2");
  EXPECT_EQ(str(record("shop"), "phpPoolGroup"), "zuntest");
  EXPECT_FALSE(has(record("shop"), "port"));
  std::string zunDir = serviceDir("shop") + "/.zun";
  EXPECT_THAT(sb->Read(zunDir + "/php.ini.example"), HasSubstr(";     " + zunDir + "/php.ini\n"));
  EXPECT_THAT(sb->Read(zunDir + "/php-fpm.ini.example"), HasSubstr("PHP 8.2"));
  sb->Write(serviceDir("shop") + "/public/limit.php", "<?php echo ini_get('memory_limit');");

  auto defaults = zun({"service", "reload", "com-example/shop"});
  EXPECT_EQ(defaults.status, 0) << defaults.err;
  EXPECT_EQ(defaults.out,
            "[OK] Reloaded php-fpm 8.2 pool for com-example/shop\n"
            "Process manager in force (zun defaults):\n"
            "  pm = dynamic\n  pm.max_children = 5\n  pm.start_servers = 2\n  pm.min_spare_servers = 1\n"
            "  pm.max_spare_servers = 3\n"
            "[INFO] No PHP settings applied -- the pool uses PHP 8.2's own php.ini. Add " + zunDir +
                "/php.ini to override.\n");

  sb->Write(zunDir + "/php.ini", "memory_limit = 256M\n");
  sb->Write(zunDir + "/php-fpm.ini", "pm = static\n");
  auto valid = zun({"service", "reload", "com-example/shop"});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "[OK] Reloaded php-fpm 8.2 pool for com-example/shop\n"
                       "Process manager in force (" + zunDir + "/php-fpm.ini):\n"
                       "  pm = static\n  pm.max_children = 5\n"
                       "PHP settings in force (" + zunDir + "/php.ini):\n"
                       "  php_value[memory_limit] = 256M\n");
  EXPECT_TRUE(WaitUntil([&] { return page("shop", "limit.php").ends_with("256M"); }, 10000))
      << page("shop", "limit.php");

  // An invalid file is refused with its line and reason; the pool in force
  // stays as it was.
  std::string before = sb->Read(pool("shop"));
  sb->Write(zunDir + "/php.ini", "memory_limit = 512M\nerror_log = /tmp/x.log\n");
  auto invalid = zun({"service", "reload", "com-example/shop"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "ERROR: " + zunDir +
                             "/php.ini: line 2: error_log cannot be set per service: the php-fpm master opens a "
                             "pool's error_log as root, so a service-owned file could point a privileged write "
                             "anywhere on the host\n");
  EXPECT_EQ(sb->Read(pool("shop")), before);
  EXPECT_THAT(page("shop", "limit.php"), HasSubstr("256M"));

  auto remove = zun({"service", "remove", "com-example/shop", "--yes"});
  EXPECT_EQ(remove.status, 0) << remove.err;
  EXPECT_EQ(remove.out, "[OK] Service removed: com-example/shop\n");
  EXPECT_FALSE(fs::exists(pool("shop")));
  EXPECT_FALSE(fs::exists(socket("shop")));
  EXPECT_FALSE(fs::exists(serviceDir("shop")));
  EXPECT_TRUE(record("shop").is_null());
}

// The pool step refused (its folder is root's, elevation declined): the
// record without its pool shows as such, run fails it, and the same add
// again finishes it.
TEST_F(PHPServiceTest, AnAddWhosePoolWasNeverMadeIsShownAsSuchAndFinished) {
  sb->Write(sb->configFile, "host_provider=bogus\n");
  mustSh("chown root " + php.poolDir);
  auto declined = zun({"service", "add", "com-example/shop", "--service-type=php"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(declined.out,
            "[INFO] com-example/shop is not fully added: run the same command again to finish it, or clear it with: "
            "zun service remove com-example/shop --yes\n");
  EXPECT_THAT(declined.err, HasSubstr("ERROR: cannot write " + pool("shop") + ": elevation declined; cancelled"));
  EXPECT_FALSE(fs::exists(pool("shop")));
  EXPECT_EQ(str(record("shop"), "type"), "php");
  EXPECT_FALSE(has(record("shop"), "phpVersion"));

  const std::string finish = "zun service add com-example/shop --service-type=php --php-version=8.2";
  auto status = zun({"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::ContainsRegex("\\[on\\] +com-example/shop +n/a +php 8\\.2 pool never made -- "
                                                   "finish it: " + finish + "\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("assumed running")));
  auto run = zun({"run"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("  [fail] com-example/shop: its php 8.2 pool was never made; finish it: " + finish +
                                 "\n"));
  EXPECT_TRUE(run.out.ends_with("[INFO] 0/1 services running (1 failed)\n")) << run.out;

  mustSh("chown " + std::string(kTestUser) + " " + php.poolDir);
  auto finished = zun({"service", "add", "com-example/shop", "--service-type=php"});
  EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
  EXPECT_EQ(finished.out, "[OK] Service ready: com-example/shop (php, PHP 8.2 pool)\n");
  EXPECT_EQ(str(record("shop"), "phpVersion"), "8.2");
  EXPECT_THAT(page("shop", "index.php"), HasSubstr("<h1>ZUN PHP Service Ready</h1>"));
  EXPECT_THAT(zun({"service", "status"}).out, HasSubstr("running (php 8.2 pool)\n"));
}

// An add killed once its pool was written and loaded, before the pool was
// recorded (a stand-in brew ends it after the real reload): the removal
// that clears it takes the pool too.
TEST_F(PHPServiceTest, AnAddKilledAfterItsPoolWasWrittenIsClearedWithThePool) {
  sb->Write(sb->configFile, "host_provider=bogus\n");
  std::string killer = sb->root + "/killer";
  sb->Mkdir(killer);
  WriteScript(killer + "/brew", "#!/bin/sh\n" + sb->root + "/bin/brew \"$@\"; status=$?\n"
                                "[ \"$2\" = restart ] && kill -KILL $PPID\nexit $status\n");
  std::string path = sb->env["PATH"].value();
  sb->env["PATH"] = killer + ":" + path;
  auto killed = zun({"service", "add", "com-example/shop", "--service-type=php"});
  sb->env["PATH"] = path;
  EXPECT_NE(killed.status, 0) << killed.out << killed.err;
  ASSERT_TRUE(fs::exists(pool("shop")));
  EXPECT_FALSE(has(record("shop"), "phpVersion"));

  auto clear = zun({"service", "remove", "com-example/shop", "--yes"});
  EXPECT_EQ(clear.status, 0) << clear.out << clear.err;
  EXPECT_EQ(clear.out, "[OK] Service removed: com-example/shop\n");
  EXPECT_FALSE(fs::exists(pool("shop")));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(socket("shop")); }, 10000));
  EXPECT_FALSE(fs::exists(domainDir() + "/.zun-adding-shop"));
}

// The pool folder is the whole machine's: a second workspace with the same
// ids (here a copy of the first one's records, as a restored backup would
// have them) neither takes the first one's pool over nor removes it, and a
// pool file someone wrote by hand is left alone too.
TEST_F(PHPServiceTest, AnotherWorkspacesPoolIsNeverTakenOver) {
  mustZun({"service", "add", "com-example/shop", "--service-type=php"});
  std::string ours = sb->Read(pool("shop"));
  Sandbox other(kTestUser);
  other.InitWorkspace();
  other.env = sb->env;
  other.env["PM2_HOME"] = other.root + "/pm2";
  std::string theirs = "refusing to %s " + pool("shop") + ": it is the pool of another zun workspace, \"" +
                       sb->zunHome + "\"";

  auto add = other.Zun({"service", "add", "com-example/shop", "--service-type=php"});
  EXPECT_EQ(add.status, 1);
  EXPECT_NE(add.err.find(strfmt::Sprintf(theirs, "replace")), std::string::npos) << add.err;

  other.Write(other.zunHome + "/domains/com-example/services.config.json", sb->Read(domainDir() + "/services.config.json"));
  other.Mkdir(other.zunHome + "/domains/com-example/shop");
  auto remove = other.Zun({"service", "remove", "com-example/shop", "--yes"});
  EXPECT_EQ(remove.status, 1);
  EXPECT_NE(remove.err.find("[WARN] could not remove php-fpm pool: " + strfmt::Sprintf(theirs, "remove") + "\n"),
            std::string::npos)
      << remove.err;
  EXPECT_EQ(sb->Read(pool("shop")), ours);
  EXPECT_THAT(page("shop", "index.php"), HasSubstr("<h1>ZUN PHP Service Ready</h1>"));

  std::string hand = "[zun_com-example_hand]\nuser = zuntest\nlisten = " + socket("hand") + "\n";
  sb->Write(pool("hand"), hand);
  auto handAdd = zun({"service", "add", "com-example/hand", "--service-type=php"});
  EXPECT_EQ(handAdd.status, 1);
  EXPECT_NE(handAdd.err.find("refusing to replace " + pool("hand") +
                             ": zun did not write it for this workspace (move it away by hand if it is no longer "
                             "needed)"),
            std::string::npos)
      << handAdd.err;
  EXPECT_EQ(sb->Read(pool("hand")), hand);
}

TEST_F(PHPServiceTest, SharedEndpointHasNoPoolToReload) {
  auto add = zun({"service", "add", "com-example/legacy", "--service-type=php", "--no-php-pool"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "[OK] Service ready: com-example/legacy (php)\n");
  EXPECT_FALSE(fs::exists(pool("legacy")));
  EXPECT_FALSE(has(record("legacy"), "phpVersion"));
  EXPECT_TRUE(fs::exists(serviceDir("legacy") + "/public/index.php"));
  auto reload = zun({"service", "reload", "com-example/legacy"});
  EXPECT_EQ(reload.status, 1);
  EXPECT_EQ(reload.err,
            "ERROR: com-example/legacy uses the host-wide PHP_FPM_ENDPOINT, not a pool of its own -- there is no "
            "per-service PHP config to reload\n");

  auto unknown = zun({"service", "add", "com-example/other", "--service-type=php", "--php-version=7.4"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "ERROR: PHP version 7.4 not found (detected: 8.2)\n");
  EXPECT_FALSE(fs::exists(serviceDir("other")));
}

// Without any PHP-FPM, a php service needs the host-wide endpoint.
TEST_F(ServiceTest, PHPNeedsAVersionOrAnEndpoint) {
  for (const char* dir : {"/etc/php", "/run/php"}) {
    if (fs::is_directory(dir)) mustSh(std::string("mount -t tmpfs tmpfs ") + dir);
  }
  auto refused = zun({"service", "add", "com-example/shop", "--service-type=php"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "ERROR: template requires PHP-FPM runtime. Install a per-version PHP-FPM (/etc/php/<version>/fpm on "
            "Linux, php@<version> via Homebrew on macOS) or configure PHP_FPM_ENDPOINT in " +
                sb->zunHome + "/configs/host.env\n");
  EXPECT_FALSE(fs::exists(domainDir()));

  sb->Write(sb->configFile, "PHP_FPM_ENDPOINT=127.0.0.1:9000\n");
  auto shared = zun({"service", "add", "com-example/shop", "--service-type=php", "--php-version=8.2"});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(shared.out, "[OK] Service ready: com-example/shop (php)\n");
}

}  // namespace
}  // namespace zun::e2e
