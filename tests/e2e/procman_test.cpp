// pm2 and the starter programs: the node, python and go starters written by
// the starter-file routine, started by the real pm2 (installed by the test
// set-up) from the domain's ecosystem file under the unprivileged test
// account, with a pm2 home under the test's own folder. Each test runs in its
// own network and process namespaces (netns-run.sh): the services' ports are
// its own, and the pm2 daemon ends with the test at the latest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "harness/harness.h"
#include "jsonio/jsonio.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

struct Reply {
  int status = 0;  // 0: no answer
  std::string type;
  std::string body;
};

// GET http://127.0.0.1:<port><path>, the path sent as written.
Reply get(int port, const std::string& path) {
  proc::Cmd c;
  c.program = "curl";
  c.args = {"-s", "--path-as-is", "--max-time", "5", "-o", "-", "-w", "\n%{http_code} %{content_type}",
            "http://127.0.0.1:" + std::to_string(port) + path};
  c.out = proc::Output::Capture;
  auto r = proc::Run(c);
  Reply reply;
  size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.body = r.out.substr(0, nl);
  std::string tail = r.out.substr(nl + 1);
  size_t sp = tail.find(' ');
  reply.status = std::atoi(tail.substr(0, sp).c_str());
  if (sp != std::string::npos) reply.type = tail.substr(sp + 1);
  return reply;
}

jsonio::Value json(const std::string& text) {
  auto v = jsonio::Parse(text);
  return v ? *v : jsonio::Value("not JSON: " + text);
}

class PM2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces() || !CanRunAsTestUser()) GTEST_SKIP() << "needs root, the test account and netns-run.sh";
    sb = std::make_unique<Sandbox>(kTestUser);
    sb->InitWorkspace();
    sb->env["PM2_HOME"] = pm2Home();
    sb->env["GOPROXY"] = "off";
  }
  void TearDown() override {
    // The daemon of this test's pm2 home; the process namespace ends
    // whatever is left when the test program exits.
    if (sb && fs::exists(pm2Home() + "/pm2.pid")) {
      sb->env["PM2_HOME"] = pm2Home();
      sb->Run(Program("zun-procman-driver"), {"pm2-capture", "kill"});
    }
  }

  std::string pm2Home() const { return sb->root + "/pm2"; }
  std::string domainDir() const { return sb->zunHome + "/domains/com-example"; }
  std::string serviceDir(const std::string& s) const { return domainDir() + "/" + s; }

  RunResult driver(const std::vector<std::string>& args) { return sb->Run(Program("zun-procman-driver"), args); }
  void mustDrive(const std::vector<std::string>& args) {
    auto r = driver(args);
    ASSERT_EQ(r.status, 0) << args.at(0) << "\n" << r.out << r.err;
  }
  // The process list as the driver prints it: name -> the rest of its line.
  std::map<std::string, std::string> processes() {
    auto r = driver({"pm2-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      size_t sp = line.find(' ');
      out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
  }

  std::unique_ptr<Sandbox> sb;
};

struct Starter {
  std::string type;
  std::string service;
  int port;
  std::string title;
  std::string source;  // a file of the service folder, outside public
  std::string readyMessage;
};

const std::vector<Starter> kStarters = {
    {"node", "api", 3101, "ZUN Node Service Ready", "app.js", "ZUN Node service ready"},
    {"python", "py", 3102, "ZUN Python Service Ready", "app.py", "ZUN Python service ready"},
    {"go", "worker", 3103, "ZUN Go Service Ready", "main.go", "ZUN Go service ready"},
};

TEST_F(PM2Test, StartersAnswerUnderPM2FromTheEcosystemFile) {
  for (const auto& s : kStarters) {
    mustDrive({"starter", serviceDir(s.service), s.service, std::to_string(s.port), s.type, "--", "add-service",
               "com-example", s.service, std::to_string(s.port), s.type});
  }
  auto build = sb->Run("sh", {"-c", "cd \"$1\" && go build -o app .", "sh", serviceDir("worker")});
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  mustDrive({"ecosystem", "com-example"});
  std::string eco = domainDir() + "/zun.config.json";
  struct stat st {};
  ASSERT_EQ(stat(eco.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (const auto& s : kStarters) {
    mustDrive({"pm2", "start", eco, "--only", "zun_com-example_" + s.service});
  }
  for (const auto& s : kStarters) {
    SCOPED_TRACE(s.type);
    ASSERT_TRUE(WaitUntil([&] { return get(s.port, "/health").status == 200; }, 20000))
        << ReadFile(pm2Home() + "/logs/zun-com-example-" + s.service + "-error.log");
    auto health = get(s.port, "/health");
    EXPECT_EQ(json(health.body), json(R"({"ok": true, "service": ")" + s.service + "\"}"));
    EXPECT_EQ(health.type, "application/json; charset=utf-8");
    auto api = get(s.port, "/api/items/7?full=1");
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(json(api.body), json(R"({"service": ")" + s.service + R"(", "path": "/api/items/7"})"));
    EXPECT_EQ(api.type, "application/json; charset=utf-8");

    auto index = get(s.port, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<h1>" + s.title + "</h1>"), std::string::npos) << index.body;
    EXPECT_TRUE(index.type.starts_with("text/html")) << index.type;
    auto css = get(s.port, "/assets/css/app.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, ReadFile(serviceDir(s.service) + "/public/assets/css/app.css"));
    EXPECT_TRUE(css.type.starts_with("text/css")) << css.type;
    EXPECT_EQ(get(s.port, "/assets/../example.html").status, 200);

    // Nothing outside public, however the way out is spelt.
    for (const std::string& path : {"/../" + s.source, "/%2e%2e/" + s.source, "/..%2f" + s.source,
                                    "/assets/../../" + s.source, std::string("/%2E%2E%2F%2E%2E%2Fzun.config.json")}) {
      auto r = get(s.port, path);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body.find("require(\"http\")"), std::string::npos) << path;
    }
    auto missing = get(s.port, "/missing.html");
    EXPECT_EQ(missing.status, 404);
  }
  EXPECT_EQ(get(3101, "/missing.html").body, "Not Found");

  auto list = processes();
  for (const auto& s : kStarters) {
    const std::string& line = list["zun_com-example_" + s.service];
    EXPECT_TRUE(std::regex_search(line, std::regex("^pid=[1-9][0-9]* status=online up=")))
        << s.service << ": " << line;
  }

  // Stop, restart and delete, one service after the other.
  for (const auto& s : kStarters) {
    SCOPED_TRACE(s.type);
    std::string name = "zun_com-example_" + s.service;
    mustDrive({"pm2", "stop", name});
    EXPECT_TRUE(processes()[name].starts_with("pid=0 status=stopped ")) << processes()[name];
    EXPECT_EQ(get(s.port, "/health").status, 0);
    mustDrive({"pm2", "restart", name});
    EXPECT_TRUE(WaitUntil([&] { return get(s.port, "/health").status == 200; }, 20000));
    EXPECT_TRUE(processes()[name].find(" status=online ") != std::string::npos) << processes()[name];

    // Without a public folder every other path gives the ready message
    // (python: 200 for "/" only, 404 for other paths).
    fs::rename(serviceDir(s.service) + "/public", serviceDir(s.service) + "/public.off");
    auto root = get(s.port, "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(json(root.body), json(R"({"service": ")" + s.service + R"(", "message": ")" + s.readyMessage + "\"}"));
    EXPECT_EQ(get(s.port, "/elsewhere").status, s.type == "python" ? 404 : 200);
    EXPECT_EQ(json(get(s.port, "/elsewhere").body), json(root.body));

    mustDrive({"pm2", "delete", name});
    EXPECT_EQ(processes().count(name), 0u);
    EXPECT_EQ(get(s.port, "/health").status, 0);
  }
  mustDrive({"pm2-save"});
  EXPECT_TRUE(fs::exists(pm2Home() + "/dump.pm2"));
}

TEST_F(PM2Test, OrphansAreProcessesWhoseServiceIsGone) {
  for (const auto& s : {kStarters[0], kStarters[1]}) {
    mustDrive({"starter", serviceDir(s.service), s.service, std::to_string(s.port), s.type, "--", "add-service",
               "com-example", s.service, std::to_string(s.port), s.type});
  }
  mustDrive({"ecosystem", "com-example", "--", "pm2", "start", domainDir() + "/zun.config.json"});
  EXPECT_EQ(driver({"pm2-zun-names"}).out, "zun_com-example_api\nzun_com-example_py\n");
  EXPECT_EQ(driver({"pm2-orphans"}).out, "");
  mustDrive({"remove-service", "com-example", "py"});
  auto orphans = driver({"pm2-orphans"});
  EXPECT_EQ(orphans.status, 0) << orphans.err;
  EXPECT_EQ(orphans.out, "zun_com-example_py\n");
  // The list decodes the real pm2's output: uptime, memory, restarts.
  auto list = processes();
  EXPECT_TRUE(std::regex_search(list["zun_com-example_api"],
                                std::regex("^pid=[1-9][0-9]* status=online up=(true|false) restarts=0 cpu=[0-9.]+ "
                                           "memory=[1-9][0-9]*$")))
      << list["zun_com-example_api"];
}

TEST_F(PM2Test, HomeVersionAndFailures) {
  // An empty PM2_HOME counts as unset: pm2 gets <home>/.pm2, once.
  sb->env["PM2_HOME"] = "";
  EXPECT_EQ(driver({"pm2-home"}).out, sb->home + "/.pm2\n");
  auto ping = driver({"pm2-capture", "ping"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_NE(ping.out.find("pong"), std::string::npos) << ping.out;
  EXPECT_TRUE(fs::exists(sb->home + "/.pm2/pm2.pid"));
  // pm2's dump file holds the services' environment: the folder is private.
  EXPECT_EQ(fs::status(sb->home + "/.pm2").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(pm2Home()));
  driver({"pm2-capture", "kill"});

  sb->env["PM2_HOME"] = pm2Home();
  EXPECT_TRUE(std::regex_match(driver({"pm2-version"}).out, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\n")));
  auto describe = driver({"pm2-capture", "describe", "zun_com-example_nothing"});
  EXPECT_EQ(describe.status, 1);
  EXPECT_NE(describe.err.find("ERROR: exit status 1"), std::string::npos) << describe.err;

  // No home folder at all: an error, not a ".pm2" beside wherever it ran.
  sb->env["PM2_HOME"] = std::nullopt;
  sb->env["HOME"] = std::nullopt;
  auto noHome = driver({"pm2-list", "--", "pm2", "list"});
  EXPECT_EQ(noHome.err,
            "ERROR: cannot determine PM2_HOME: neither PM2_HOME nor HOME is set\n"
            "ERROR: cannot determine PM2_HOME: neither PM2_HOME nor HOME is set\n");
  EXPECT_FALSE(fs::exists(sb->root + "/.pm2"));

  sb->env["HOME"] = sb->home;
  sb->Write(sb->root + "/blocked", "a file");
  sb->env["PM2_HOME"] = sb->root + "/blocked/pm2";
  EXPECT_EQ(driver({"pm2-list"}).err, "ERROR: cannot create PM2_HOME: " + sb->root + "/blocked/pm2: mkdir " +
                                          sb->root + "/blocked: not a directory\n");

  sb->env["PM2_HOME"] = pm2Home();
  sb->env["PATH"] = "/usr/sbin:/sbin";
  EXPECT_EQ(driver({"pm2-version"}).out, "not found\n");
}

// Nearly every pm2 command starts a daemon when none answers: as root no
// pm2 command runs at all, so no root daemon and no root pm2 home appear.
TEST_F(PM2Test, RootIsRefusedAndStartsNoDaemon) {
  Sandbox root;  // the current account, root
  root.env["PM2_HOME"] = root.root + "/pm2";
  const std::string refusal = "do not run pm2 as root/Administrator; run this zun command as your normal user";
  auto refused = root.Run(Program("zun-procman-driver"), {"pm2", "list", "--", "pm2-save", "--", "pm2-version"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ERROR: " + refusal + "\nERROR: pm2 save failed (dump file permissions?): " + refusal + "\n");
  EXPECT_EQ(refused.out, "installed (version not checked as root)\n");

  auto list = root.Run(Program("zun-procman-driver"), {"pm2-list", "--", "pm2-capture", "ping"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "ERROR: " + refusal + "\nERROR: " + refusal + "\n");
  EXPECT_FALSE(fs::exists(root.root + "/pm2"));
}

// The php starter page, through php itself.
TEST(Starters, PHPPageEscapesTheName) {
  Sandbox sb;
  std::string dir = sb.root + "/shop";
  auto made = sb.Run(Program("zun-procman-driver"), {"starter", dir, "shop", "0", "php"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto page = sb.Run("php", {dir + "/public/index.php"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("<title>ZUN PHP shop</title>"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<h1>ZUN PHP Service Ready</h1>\n    <p>Service: shop</p>"), std::string::npos);
  // A name that is no service name still cannot break the page.
  sb.Write(dir + "/odd.php", strfmt::ReplaceAll(ReadFile(dir + "/public/index.php"), "\"shop\"", "\"<b>\\\"x\\\"'&\""));
  EXPECT_NE(sb.Run("php", {dir + "/odd.php"}).out.find("<p>Service: &lt;b&gt;&quot;x&quot;&#039;&amp;</p>"),
            std::string::npos);
}

}  // namespace
}  // namespace zun::e2e
