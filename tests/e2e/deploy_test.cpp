// deploy and rollback through the real zun binary, as the unprivileged test
// account (pm2 refuses root): services cloned from local bare origins that
// the tests push to, npm with a lock file and a file: dependency (no
// registry), Debian's go, pip of a venv installing a local wheel, the real
// pm2 with its home under the test's folder, a real nginx, and a php
// service's own pool on the real php-fpm8.2 through a stand-in Homebrew.
// Each test runs in its own network, mount and process namespaces
// (netns-run.sh), so its ports are its own and pm2 ends with it.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The whole refusal message that zun prints when a deploy run as root would restart under pm2.
// RootIsRefusedBeforeTheTreeIsTouched compares all of stderr against "ERROR: " plus this text plus
// a newline, so any change in wording on either side fails that test.
const std::string kPM2Refusal = "do not run pm2 as root/Administrator; run this zun command as your normal user";
using Files = std::map<std::string, std::string>;

// The body of GET http://127.0.0.1:<port>/; "" when nothing answers.
std::string fetch(int port) {
  // -s keeps curl's progress output out of the body, and --max-time 5 bounds each attempt so a
  // polling caller can try several times.
  auto r = Sh("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/");
  // Any nonzero curl status, such as a refused connection or a timeout, becomes "". So an empty
  // reply and no listener look the same to callers, and both count as "nothing answers".
  return r.status == 0 ? r.out : "";
}

// Waits until GET http://127.0.0.1:<port>/ answers the body: a process pm2
// has just started may not listen yet. Fails showing the last answer.
::testing::AssertionResult answers(int port, const std::string& body) {
  // Holds the last body fetched, so the failure message reports what the port actually said at the
  // end of the wait rather than on the first try.
  std::string last;
  // The predicate assigns last on every poll before comparing, and polling stops on an exact match
  // of the whole body. For example, "v1 dep" does not match "v1 dep\n".
  if (WaitUntil([&] { return (last = fetch(port)) == body; }, 20000)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "127.0.0.1:" << port << " answered " << ::testing::PrintToString(last)
                                       << ", not " << ::testing::PrintToString(body);
}

// A node service: its build copies src/message.txt to dist/, and the app
// reads it once at start, with the value of a file: dependency.
const Files kNodeRepo = {
    {".gitignore", "node_modules/\ndist/\n"},
    {"package.json",
     R"({"name": "api", "version": "1.0.0", "private": true, "scripts": {"build": "node build.js"},)"
     R"( "dependencies": {"zun-dep": "file:vendor/zun-dep"}})"},
    {"vendor/zun-dep/package.json", R"({"name": "zun-dep", "version": "1.0.0", "main": "index.js"})"},
    {"vendor/zun-dep/index.js", "module.exports = 'dep';\n"},
    {"build.js",
     "const fs = require('fs');\nfs.mkdirSync('dist', {recursive: true});\n"
     "fs.writeFileSync('dist/message.txt', fs.readFileSync('src/message.txt'));\n"},
    {"src/message.txt", "v1"},
    {"app.js",
     "const fs = require('fs');\nconst msg = fs.readFileSync(__dirname + '/dist/message.txt', 'utf8');\n"
     "const dep = require('zun-dep');\n"
     "require('http').createServer((q, r) => r.end(msg + ' ' + dep)).listen(process.env.PORT, '127.0.0.1');\n"},
};

// Each test gets a fresh sandbox workspace run as the test account, with the domain com-example
// already added. The helpers build bare git origins with a work clone, write service records, run
// git and zun in the sandbox, and read pm2's process list and the count of web-server reloads.
class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skip, don't fail: these tests mount tmpfs over system folders, bind fixed ports and start
    // pm2. That is only contained when netns-run.sh has given the test its own namespaces, run as
    // root, with the test account present.
    if (!InOwnNamespaces() || !CanRunAsTestUser()) GTEST_SKIP() << "needs root, the test account and netns-run.sh";
    sb = std::make_unique<Sandbox>(kTestUser);
    // The setup is split into prepare so that RootIsRefusedBeforeTheTreeIsTouched can give a
    // second, root-owned Sandbox exactly the same workspace, config and domain.
    prepare(*sb);
  }

  // A workspace with com-example whose web server's reload is recorded.
  void prepare(Sandbox& s) {
    s.InitWorkspace();
    // pm2 keeps its daemon state under PM2_HOME. Pointing it into the sandbox gives each test its
    // own pm2, which ends with the test's process namespace.
    s.env["PM2_HOME"] = s.root + "/pm2";
    // With GOPROXY off, go cannot fetch modules. The go services here have no dependencies, so
    // their builds need no network.
    s.env["GOPROXY"] = "off";
    // Commits made by git as the test account need an author and a committer. Setting them in the
    // environment avoids writing a gitconfig for that account.
    s.env["GIT_AUTHOR_NAME"] = s.env["GIT_COMMITTER_NAME"] = "zun test";
    s.env["GIT_AUTHOR_EMAIL"] = s.env["GIT_COMMITTER_EMAIL"] = "test@zun.test";
    // npm never reaches a registry: the dependencies are local.
    s.env["npm_config_offline"] = "true";
    // The audit, funding and update-notifier requests would all reach the network, so they are
    // turned off along with offline mode.
    s.env["npm_config_audit"] = "false";
    s.env["npm_config_fund"] = "false";
    s.env["npm_config_update_notifier"] = "false";
    // The reload command below appends one "reload" line per reload to this file. It starts empty
    // so reloadCount reads 0 until zun reloads.
    reloads = s.root + "/reloads";
    s.Write(reloads, "");
    // The nginx provider writes its sites and logs inside the sandbox. Its test command is `true`,
    // so it always passes, and its reload only appends to the reloads file. NodeBehindNginxTest
    // overwrites this config to drive a real nginx.
    s.Write(s.configFile, "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + s.root + "/sites\nNGINX_LOG_DIR=" + s.root +
                              "/logs\nNGINX_TEST_COMMAND=true\nNGINX_RELOAD_COMMAND=echo reload >> " + reloads + "\n");
    // Every path built by domainDir depends on this domain existing. A failed ASSERT here returns
    // from prepare and marks the test failed.
    auto r = s.Zun({"domain", "add", "com-example"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // input, when given, is fed to zun's stdin to answer prompts such as "[y/N]" or the typed "YES"
  // of rollback.
  RunResult zun(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    return sb->Zun(args, input);
  }
  // Services live at <zunHome>/domains/com-example/<service>, beside that domain's
  // services.config.json.
  std::string domainDir() const { return sb->zunHome + "/domains/com-example"; }
  std::string serviceDir(const std::string& s) const { return domainDir() + "/" + s; }
  // The bare origin that the service clones pull from. Its work clone sits next to it at
  // origin.git.work, and every later commit is made and pushed from there.
  std::string origin() const { return sb->root + "/origin.git"; }
  std::string work() const { return origin() + ".work"; }

  // Runs git -C dir as the given sandbox's user, or as sb's by default, and expects exit 0, naming
  // the subcommand on failure. It returns stdout with trailing newlines cut, so "abc\n\n" becomes
  // "abc". Empty or all-newline output gives "", because find_last_not_of returns npos and npos +
  // 1 wraps to 0.
  std::string git(const std::string& dir, const std::vector<std::string>& args, Sandbox* s = nullptr) {
    std::vector<std::string> full = {"-C", dir};
    full.insert(full.end(), args.begin(), args.end());
    // The optional sandbox lets the root test run git as root in its own workspace.
    auto r = (s ? s : sb.get())->Run("git", full);
    EXPECT_EQ(r.status, 0) << "git " << args[0] << ": " << r.err;
    return std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1));
  }
  // The full commit hash. Tests compare it across the service clone and the work clone to tell
  // whether a pull happened.
  std::string head(const std::string& dir) { return git(dir, {"rev-parse", "HEAD"}); }

  // The services of com-example, as their records.
  void records(const std::string& services) {
    // Overwrites the domain's service records. services is spliced between the brackets, so
    // callers pass one JSON object, or several joined by commas.
    sb->Write(domainDir() + "/services.config.json",
              R"({"domain": "com-example", "services": [)" + services + "]}\n");
  }
  // A bare origin on branch main with the files, its work clone kept for
  // later commits; prepare runs in the work clone before the first commit.
  void makeOrigin(const Files& files, const std::vector<std::string>& prepareCmd = {}) {
    // Both repositories use -b main, so the branch is main whatever git's default is; the deploy
    // and rollback messages name origin/main.
    sb->Mkdir(origin());
    git(origin(), {"init", "-q", "--bare", "-b", "main"});
    sb->Mkdir(work());
    git(work(), {"init", "-q", "-b", "main"});
    git(work(), {"remote", "add", "origin", origin()});
    for (const auto& [name, content] : files) sb->Write(work() + "/" + name, content);
    if (!prepareCmd.empty()) {
      // Inside sh -c, "$0" is the work clone and the remaining words become "$@". The command
      // therefore runs in the clone with each word passed as is, with no shell quoting; for
      // example, npm install --package-lock-only --offline runs inside work().
      std::vector<std::string> argv = {"-c", "cd \"$0\" && exec \"$@\"", work()};
      argv.insert(argv.end(), prepareCmd.begin(), prepareCmd.end());
      auto p = sb->Run("sh", argv);
      ASSERT_EQ(p.status, 0) << p.out << p.err;
    }
    // add -A also picks up files that the prepare command made, such as package-lock.json, so they
    // go into the first commit.
    git(work(), {"add", "-A"});
    git(work(), {"commit", "-q", "-m", "first"});
    git(work(), {"push", "-q", "origin", "main"});
  }
  // Writes over or adds the files and pushes one commit to main. The service clones only see it
  // when zun pulls, which lets tests tell pulled from not pulled by head.
  void push(const Files& files) {
    for (const auto& [name, content] : files) sb->Write(work() + "/" + name, content);
    git(work(), {"add", "-A"});
    git(work(), {"commit", "-q", "-m", "change"});
    git(work(), {"push", "-q", "origin", "main"});
  }
  // Clones into the service folder from the sandbox root, as the test account, so the service's
  // remote "origin" is the bare origin.
  void cloneInto(const std::string& service) { git(sb->root, {"clone", "-q", origin(), serviceDir(service)}); }

  // pm2's processes: name -> "status pid".
  std::map<std::string, std::pair<std::string, std::string>> processes() {
    // zun-procman-driver's pm2-list is read as one process per line: the name first, then
    // space-separated key=value fields.
    auto r = sb->Run(Program("zun-procman-driver"), {"pm2-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      // Looks for " key=" and returns the text up to the next space. For "zun_x status=online
      // pid=42", status gives "online" and pid gives "42". A missing key gives "". For the last
      // field on a line, find returns npos and substr takes the rest of the line.
      auto field = [&](const std::string& key) {
        size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return std::string();
        // Steps past the leading space, the key and the "=", which is why the offset is the key
        // size plus 2.
        at += key.size() + 2;
        return line.substr(at, line.find(' ', at) - at);
      };
      // The name is everything before the first space. A later line with the same name overwrites
      // the earlier one.
      out[line.substr(0, line.find(' '))] = {field("status"), field("pid")};
    }
    return out;
  }
  // operator[] makes an empty entry for a name that pm2 does not list, so a missing process gives
  // "" rather than throwing.
  std::string pid(const std::string& name) { return processes()[name].second; }
  // One line per reload, so the count of newlines is the number of reloads since prepare.
  size_t reloadCount() { return Count(sb->Read(reloads), "\n"); }

  // Made in SetUp, so it is null in a skipped test. Every helper above uses it unless another
  // sandbox is passed.
  std::unique_ptr<Sandbox> sb;
  std::string reloads;
};

// Every refusal comes before the pull; a static service then deploys by
// its host name with the web server's reload.
TEST_F(DeployTest, RefusalsComeBeforeThePull) {
  // The origin starts at v1. The clone of site is made before v2 is pushed, so any pull would move
  // site's head.
  makeOrigin({{"index.html", "v1\n"}});
  // site has a host, so it can be deployed by host name. plain gets an empty folder and no clone,
  // which is what makes the "not a git repository" refusal.
  records(R"({"name": "site", "type": "static", "enabled": true, "hosts": ["site.test"]},)"
          R"({"name": "plain", "type": "static", "enabled": true})");
  cloneInto("site");
  sb->Mkdir(serviceDir("plain"));
  push({{"index.html", "v2\n"}});
  // The head before any deploy. Comparing with it after the refusals shows that none of them
  // pulled.
  std::string start = head(serviceDir("site"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case gives the arguments and the tail of stderr. Before any of them runs, the push above
  // leaves a pull waiting, so a refusal that came after the pull would be visible.
  const std::vector<Case> cases = {
      {{"deploy"}, "ERROR: deploy target required\n"},
      {{"deploy", "nope.test"}, "ERROR: host not found in services.config.json: nope.test\n"},
      {{"deploy", "Com/site"}, "ERROR: invalid slug 'Com'. Use lowercase a-z, 0-9 and hyphen only\n"},
      {{"deploy", "com-example/"}, "ERROR: zun deploy requires <domain>/<service> or a host, not a bare domain\n"},
      {{"deploy", "com-example/plain"}, "ERROR: not a git repository: " + serviceDir("plain") + "\n"},
  };
  for (const auto& c : cases) {
    auto r = zun(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_THAT(r.err, EndsWith(c.err));
    // Only a bare "zun deploy", with one argument, prints the version banner before its error.
    // Every other refusal starts straight with its message.
    EXPECT_EQ(r.err.starts_with("ZUN Host v"), c.args.size() == 1) << r.err;
  }
  EXPECT_EQ(head(serviceDir("site")), start);
  // No refusal reached the web-server reload either.
  EXPECT_EQ(reloadCount(), 0u);

  // PHP settings of a service without its own pool only draw a warning.
  sb->Write(serviceDir("site") + "/.zun/php.ini", "memory_limit = 1G\n");
  // Deploying by host name resolves site.test to com-example/site. This run does pull v2.
  auto r = zun({"deploy", "site.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The php.ini warning comes first on stderr and its info line first on stdout. Neither the
  // warning nor the info line stops the deploy.
  EXPECT_THAT(r.err, StartsWith("[WARN] " + serviceDir("site") +
                                "/.zun/php.ini is not applied to anything and was not checked\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("ERROR")));
  EXPECT_THAT(r.out, StartsWith("[INFO] Per-service PHP settings apply to php services with their own php-fpm pool "
                                "-- this one is static.\n"));
  EXPECT_THAT(r.out, EndsWith("[INFO] static service deployed. Reloading host provider.\n"
                              "[OK] Deploy completed: com-example/site\n"));
  // The service head now equals the work clone's, so the pull took v2, and index.html below
  // confirms it.
  EXPECT_EQ(head(serviceDir("site")), head(work()));
  EXPECT_EQ(sb->Read(serviceDir("site") + "/index.html"), "v2\n");
  // A static deploy reloads the web server exactly once.
  EXPECT_EQ(reloadCount(), 1u);
}

// No service type has systemd for its process manager here, so that branch
// of the restart runs through the web driver, against a stand-in systemctl
// (systemd is not the init system on the test machines) that records its
// calls and answers is-active from a file; the unit folder is an empty
// tmpfs in this test's mount namespace.
TEST_F(DeployTest, SystemdRestartWritesTheUnitRestartsAndChecksIt) {
  // A go record only, with no clone: the driver's restart step is exercised on its own.
  records(R"({"name": "api", "type": "go", "enabled": true, "port": 3001})");
  // tmpfs mounts that exist only in this test's mount namespace. Unit files and the systemctl
  // script written below never reach the machine's real folders.
  for (const std::string dir : {"/etc/systemd/system", "/usr/local/sbin"}) {
    fs::create_directories(dir);
    auto mounted = Sh("mount -t tmpfs -o mode=0755 tmpfs " + dir);
    ASSERT_EQ(mounted.status, 0) << mounted.err;
  }
  // calls logs every systemctl invocation with its arguments and uid. state holds the answer that
  // is-active prints.
  std::string calls = sb->root + "/calls.log", state = sb->root + "/state";
  sb->Write(calls, "");
  sb->Write(state, "active\n");
  // The script appends "$* [uid=N]" to calls. For is-active it also prints the state and exits 3
  // unless the state is "active".
  WriteScript("/usr/local/sbin/systemctl", "#!/bin/sh\necho \"$* [uid=$(id -u)]\" >> " + calls +
                                               "\ncase \"$1\" in is-active) s=$(cat " + state +
                                               "); echo \"$s\"; [ \"$s\" = active ] || exit 3 ;; esac\n");
  // The driver must call daemon-reload, then restart the unit named
  // zun_<domain>_<service>.service, then check it with is-active, all as uid 0, in this order.
  const std::string expected = "daemon-reload [uid=0]\nrestart zun_com-example_api.service [uid=0]\n"
                               "is-active zun_com-example_api.service [uid=0]\n";

  // The driver is run directly with the target, the service type go and the manager systemd. "y\n"
  // answers a prompt if one is asked.
  auto r = sb->Run(Program("zun-web-driver"), {"deploy-restart", "com-example/api", "go", "systemd"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The unit runs the service's built binary, <service dir>/app, from the service folder.
  EXPECT_THAT(ReadFile("/etc/systemd/system/zun_com-example_api.service"),
              HasSubstr("WorkingDirectory=" + serviceDir("api") + "\nExecStart=" + serviceDir("api") + "/app\n"));
  EXPECT_EQ(ReadFile(calls), expected);
  // A successful restart prints nothing on stdout.
  EXPECT_EQ(r.out, "");

  sb->Write(calls, "");
  // With state "failed", is-active exits 3. The driver then exits 1 with the health-check error,
  // after the same three calls, so the restart still happens before the check fails.
  sb->Write(state, "failed\n");
  auto failed = sb->Run(Program("zun-web-driver"), {"deploy-restart", "com-example/api", "go", "systemd"}, "y\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, EndsWith("ERROR: systemd health check failed: zun_com-example_api.service\n"));
  EXPECT_EQ(ReadFile(calls), expected);
}

// ---- node ----

class NodeDeployTest : public DeployTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP in the base SetUp only returns from that function, so each subclass must check
    // IsSkipped before going on.
    DeployTest::SetUp();
    if (IsSkipped()) return;
    // The lock file, made offline from the local dependency.
    makeOrigin(kNodeRepo, {"npm", "install", "--package-lock-only", "--offline"});
    ASSERT_TRUE(fs::exists(work() + "/package-lock.json"));
    // Port 3000 is where answers() reads the app, and app.test lets a deploy be named by host.
    records(R"({"name": "api", "type": "node", "enabled": true, "hosts": ["app.test"], "port": 3000})");
  }
  std::string api() const { return serviceDir("api"); }
  // The marker inside node_modules only survives a deploy in which npm did not install, because
  // npm ci empties node_modules.
  bool marked() const { return fs::exists(api() + "/node_modules/.marker"); }
  void mark() { sb->Write(api() + "/node_modules/.marker", "kept\n"); }
};

TEST_F(NodeDeployTest, InstallsAndBuildsOnlyWhatThePullCallsFor) {
  cloneInto("api");
  // --no-pull --force: the clone is already current, and --force makes this first deploy install,
  // build and start the app.
  auto first = zun({"deploy", "com-example/api", "--no-pull", "--force"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("added 1 package"));  // npm ci
  EXPECT_THAT(first.out, HasSubstr("> node build.js"));
  EXPECT_THAT(first.out, HasSubstr("App [zun_com-example_api] launched"));  // started from the ecosystem file
  EXPECT_THAT(first.out, EndsWith("[OK] Deploy completed: com-example/api\n"));
  EXPECT_THAT(first.err, Not(HasSubstr("ERROR")));
  // npm installs a file: dependency as a symlink into vendor, not as a copy.
  EXPECT_TRUE(fs::is_symlink(api() + "/node_modules/zun-dep"));
  // "v1 dep" is the message built into dist from src/message.txt, joined to the dependency's
  // export.
  EXPECT_TRUE(answers(3000, "v1 dep"));
  EXPECT_EQ(processes()["zun_com-example_api"].first, "online");
  // The pm2 process is named zun_<domain>_<service>, and zun records it in the domain's
  // zun.config.json.
  EXPECT_THAT(sb->Read(domainDir() + "/zun.config.json"), HasSubstr("\"name\": \"zun_com-example_api\""));

  // Each push: whether npm installs (npm ci empties node_modules, so the
  // marker goes), the build (dist is made again) and the restart (the
  // answer is read at start).
  struct Case {
    std::string what;
    Files files;
    bool install;
    std::string answer;
  };
  // A manifest in a subfolder must not trigger an install, while a change to the root package.json
  // must. Each case also changes src/message.txt, so a rebuild and restart show up in the answer.
  const std::vector<Case> cases = {
      {"a source file", {{"src/message.txt", "v2"}}, false, "v2 dep"},
      {"a manifest in a subfolder", {{"frontend/package.json", "{}\n"}, {"src/message.txt", "v3"}}, false, "v3 dep"},
      {"the root manifest",
       {{"package.json",
         R"({"name": "api", "version": "1.0.1", "private": true, "scripts": {"build": "node build.js"},)"
         R"( "dependencies": {"zun-dep": "file:vendor/zun-dep"}})"},
        {"src/message.txt", "v4"}},
       true,
       "v4 dep"},
  };
  for (const auto& c : cases) {
    push(c.files);
    // Before each deploy the test leaves a marker, removes dist and notes the pid. Afterwards,
    // install is shown by the marker going, the build by dist coming back, and the restart by a
    // new pid.
    mark();
    fs::remove_all(api() + "/dist");
    std::string before = pid("zun_com-example_api");
    // By host name as well as by target.
    auto r = zun({"deploy", c.install ? "com-example/api" : "app.test"});
    ASSERT_EQ(r.status, 0) << c.what << r.out << r.err;
    EXPECT_THAT(r.out, EndsWith("[OK] Deploy completed: com-example/api\n")) << c.what;
    EXPECT_EQ(head(api()), head(work())) << c.what;
    EXPECT_EQ(marked(), !c.install) << c.what;
    // npm's "added 1 package" appears exactly once when it installs and never otherwise.
    EXPECT_EQ(Count(r.out, "added 1 package"), c.install ? 1u : 0u) << c.what << r.out;
    EXPECT_TRUE(fs::exists(api() + "/dist/message.txt")) << c.what;
    EXPECT_TRUE(answers(3000, c.answer)) << c.what;
    EXPECT_NE(pid("zun_com-example_api"), before) << c.what;
    EXPECT_THAT(r.out, HasSubstr("Applying action restartProcessId on app [zun_com-example_api]")) << c.what;
  }
}

// --pull-only stops after the pull (with --no-pull: does nothing at all);
// --stash keeps local edits across the pull.
TEST_F(NodeDeployTest, PullOnlyAndStash) {
  cloneInto("api");
  // The first deploy starts the process whose pid and answer must stay unchanged below.
  ASSERT_EQ(zun({"deploy", "com-example/api", "--no-pull", "--force"}).status, 0);
  std::string running = pid("zun_com-example_api");
  std::string start = head(api());
  push({{"src/message.txt", "v2"}});

  // --pull-only with --no-pull does nothing at all: it prints just the completion line on stdout,
  // nothing on stderr, and the head stays where it was.
  auto nothing = zun({"deploy", "com-example/api", "--pull-only", "--no-pull"});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "[OK] Pull only completed\n");
  EXPECT_EQ(nothing.err, "");
  EXPECT_EQ(head(api()), start);

  // A local edit to a tracked file. With --stash it is stashed for the pull and put back
  // afterwards.
  sb->Write(api() + "/build.js", sb->Read(api() + "/build.js") + "// local edit\n");
  auto pulled = zun({"deploy", "com-example/api", "--pull-only", "--stash"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, EndsWith("[OK] Pull only completed\n"));
  EXPECT_THAT(pulled.out, Not(HasSubstr("Deploy completed")));
  EXPECT_EQ(head(api()), head(work()));
  EXPECT_THAT(sb->Read(api() + "/build.js"), EndsWith("// local edit\n"));
  // An empty stash list shows that the stash zun made was popped back, not left behind.
  EXPECT_EQ(git(api(), {"stash", "list"}), "");
  // --pull-only neither builds nor restarts: dist still holds v1 and the old process still answers
  // it.
  EXPECT_EQ(sb->Read(api() + "/dist/message.txt"), "v1");  // no build
  EXPECT_EQ(pid("zun_com-example_api"), running);
  EXPECT_TRUE(answers(3000, "v1 dep"));
}

// An app that dies while starting is restarted by pm2 over and over; the
// deploy says so instead of completing.
TEST_F(DeployTest, AppThatExitsAtStartFailsTheHealthCheck) {
  // No lock file and an app that exits at once. pm2 keeps restarting it, so it never stays online.
  makeOrigin({{"package.json", R"({"name": "api", "version": "1.0.0", "private": true})"},
              {"app.js", "console.error('cannot start'); process.exit(1);\n"}});
  records(R"({"name": "api", "type": "node", "enabled": true, "port": 3000})");
  cloneInto("api");
  auto r = zun({"deploy", "com-example/api", "--no-pull", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, Not(HasSubstr("Deploy completed")));
  // The deploy ends with pm2's health-check error and never prints its completion line.
  EXPECT_THAT(r.err, EndsWith("ERROR: PM2 health check failed: zun_com-example_api\n"));
  // The origin has no lock file, so this one shows that zun ran npm install before starting the
  // app.
  EXPECT_TRUE(fs::exists(serviceDir("api") + "/package-lock.json"));  // written by npm install
}

// pm2 refuses root; a root deploy that would restart under pm2 is refused
// before the pull, so nothing in the operator's tree becomes root's.
TEST_F(NodeDeployTest, RootIsRefusedBeforeTheTreeIsTouched) {
  // A second sandbox, run as root, beside the fixture's test-account one.
  Sandbox root;
  // Same config and domain as the test account's workspace, so only the user differs.
  prepare(root);
  // The origin belongs to the test account.
  root.Write(root.home + "/.gitconfig", "[safe]\n\tdirectory = *\n");
  // The service folder lives in root's workspace, cloned from the test
  // account's origin.
  std::string dir = root.zunHome + "/domains/com-example/api";
  root.Write(root.zunHome + "/domains/com-example/services.config.json",
             R"({"domain": "com-example", "services": [)"
             R"({"name": "api", "type": "node", "enabled": true, "port": 3000}]})");
  // The clone is made by root in root's workspace. The test account's v2 push then leaves a pull
  // pending.
  auto cloned = root.Run("git", {"clone", "-q", origin(), dir});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  root.Write(dir + "/node_modules/.marker", "kept\n");
  std::string start = git(dir, {"rev-parse", "HEAD"}, &root);
  push({{"src/message.txt", "v2"}});

  // All three flag sets are refused with empty stdout and the same one-line error, including
  // --no-pull --force, which would not pull at all.
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"--force"}, {"--no-pull", "--force"}}) {
    std::vector<std::string> args = {"deploy", "com-example/api"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = root.Zun(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: " + kPM2Refusal + "\n");
  }
  // The head, the node_modules marker, the absent dependency link and the absent dist show that
  // neither the pull, the install nor the build ran.
  EXPECT_EQ(git(dir, {"rev-parse", "HEAD"}, &root), start);
  EXPECT_EQ(root.Read(dir + "/node_modules/.marker"), "kept\n");
  EXPECT_FALSE(fs::exists(dir + "/node_modules/zun-dep"));
  EXPECT_FALSE(fs::exists(dir + "/dist"));
}

// A clone over a registered service, deployed at the offer.
TEST_F(NodeDeployTest, CloneOverAServiceDeploysAtTheOffer) {
  // Removes the records, so service add registers api itself.
  fs::remove(domainDir() + "/services.config.json");
  // Adds a node service on port 3000. The test then waits until something answers on that port
  // before cloning over it.
  auto add = zun({"service", "add", "com-example/api", "--service-type=node", "--port=3000"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  ASSERT_TRUE(WaitUntil([&] { return !fetch(3000).empty(); }, 20000));
  // "y\n" takes the deploy offer that follows the clone. The offer is printed on stderr.
  auto r = zun({"source", "clone", "com-example/api", origin()}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("[OK] Cloned: com-example/api\n"));
  EXPECT_THAT(r.out, HasSubstr("> node build.js"));
  EXPECT_THAT(r.out, EndsWith("[OK] Deploy completed: com-example/api\n"));
  EXPECT_THAT(r.err, EndsWith("Deploy com-example/api now (install deps + build + restart)? [y/N]: "));
  EXPECT_TRUE(answers(3000, "v1 dep"));
}

// --no-restart leaves pm2 alone and reloads the real nginx, which keeps
// proxying the host to the process.
class NodeBehindNginxTest : public NodeDeployTest {
 protected:
  void SetUp() override {
    NodeDeployTest::SetUp();
    if (IsSkipped()) return;
    // IsolateSystemFolders is called before nginx is made, so that nginx's files are set up after
    // the isolation.
    IsolateSystemFolders();
    nginx = std::make_unique<Nginx>(sb->root);
    // Handing the sites folders to the test account lets zun, run as that account, write and
    // enable the host file.
    sb->GiveToUser(nginx->sitesAvailable);
    sb->GiveToUser(nginx->sitesEnabled);
    // nginx is tested and reloaded through sudo. The reload also appends to the reloads file
    // first, so reloadCount keeps counting.
    sb->Write(sb->configFile, nginx->ConfigLines("nginx", false) + "NGINX_TEST_COMMAND=sudo " + nginx->TestCommand() +
                                  "\nNGINX_RELOAD_COMMAND=echo reload >> " + reloads + " && sudo " +
                                  nginx->ReloadCommand() + "\n");
    nginx->Start();
  }
  std::unique_ptr<Nginx> nginx;
};

TEST_F(NodeBehindNginxTest, NoRestartReloadsTheWebServerOnly) {
  cloneInto("api");
  // The first deploy starts the process that must survive the --no-restart deploy.
  ASSERT_EQ(zun({"deploy", "app.test", "--no-pull", "--force"}).status, 0);
  // write-host writes the nginx site for app.test, which proxies to port 3000.
  auto write = sb->Run(Program("zun-web-driver"),
                       {"write-host", "--host=app.test", "--target=com-example/api", "--type=node", "--port=3000"});
  ASSERT_EQ(write.status, 0) << write.err;
  // Requests go through nginx for host app.test until the app's body comes back.
  ASSERT_TRUE(Eventually(HttpGet, "app.test", "/", Body("v1 dep")));
  std::string running = pid("zun_com-example_api");
  size_t reloadsBefore = reloadCount();
  // nginx's master pid stays the same across a reload, while a restart would give a new one.
  pid_t master = nginx->MasterPid();

  push({{"src/message.txt", "v2"}});
  auto r = zun({"deploy", "app.test", "--no-restart"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("> node build.js"));
  EXPECT_THAT(r.out, EndsWith("[INFO] node service deployed. Reloading host provider.\n"
                              "[OK] Deploy completed: com-example/api\n"));
  EXPECT_EQ(reloadCount(), reloadsBefore + 1);
  // The same master pid shows a reload and not a restart.
  EXPECT_EQ(nginx->MasterPid(), master);
  // The same pm2 pid: --no-restart left the process alone.
  EXPECT_EQ(pid("zun_com-example_api"), running);
  // The build still ran, so dist holds v2, but the running process read v1 at start and keeps
  // serving it.
  EXPECT_EQ(sb->Read(serviceDir("api") + "/dist/message.txt"), "v2");
  // The old process, not restarted, still serves through the reloaded server.
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", Body("v1 dep")));
}

// ---- go ----

std::string goMain(const std::string& answer) {
  return "package main\n\nimport (\n\t\"fmt\"\n\t\"net/http\"\n\t\"os\"\n)\n\nfunc main() {\n"
         "\thttp.HandleFunc(\"/\", func(w http.ResponseWriter, r *http.Request) { fmt.Fprint(w, \"" +
         answer + "\") })\n\thttp.ListenAndServe(\"127.0.0.1:\"+os.Getenv(\"PORT\"), nil)\n}\n";
}

TEST_F(DeployTest, GoRebuildsOnlyWhenThePullChangedSomething) {
  // .gitignore keeps the built binary "app" out of git. The module has no dependencies, so no
  // proxy is needed.
  makeOrigin(
      {{".gitignore", "app\n"}, {"go.mod", "module example.com/worker\n\ngo 1.19\n"}, {"main.go", goMain("go v1")}});
  records(R"({"name": "worker", "type": "go", "enabled": true, "port": 3001})");
  cloneInto("worker");
  // The binary that zun builds at <service dir>/app; its modification time shows whether a deploy
  // rebuilt it.
  std::string binary = serviceDir("worker") + "/app";

  auto first = zun({"deploy", "com-example/worker", "--no-pull", "--force"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // On the first deploy, building is the first thing printed.
  EXPECT_THAT(first.out, StartsWith("[INFO] Building Go binary...\n"));
  EXPECT_THAT(first.out, EndsWith("[OK] Deploy completed: com-example/worker\n"));
  EXPECT_TRUE(answers(3001, "go v1"));

  push({{"main.go", goMain("go v2")}});
  // A plain deploy pulls the v2 source, so the binary is built again and the new answer is served.
  auto pulled = zun({"deploy", "com-example/worker"});
  ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr("[INFO] Building Go binary...\n"));
  EXPECT_TRUE(answers(3001, "go v2"));

  // Without a pull nothing changed: no build, but the process restarts.
  auto built = fs::last_write_time(binary);
  std::string before = pid("zun_com-example_worker");
  auto again = zun({"deploy", "com-example/worker", "--no-pull"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("Building Go binary")));
  EXPECT_THAT(again.out, EndsWith("[OK] Deploy completed: com-example/worker\n"));
  EXPECT_EQ(fs::last_write_time(binary), built);
  // Even without a build, the process is restarted with a new pid.
  EXPECT_NE(pid("zun_com-example_worker"), before);
  EXPECT_TRUE(answers(3001, "go v2"));
}

// ---- python ----

// A venv's python first on the search path (Debian's pip refuses to
// install into the system's), and a wheel made here that requirements.txt
// names with --no-index.
class PythonDeployTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    if (IsSkipped()) return;
    // A venv made by the system python3. With its bin first on PATH, zun's python and pip resolve
    // to the venv, where pip may install.
    venv = sb->root + "/venv";
    auto made = sb->Run("/usr/bin/python3", {"-m", "venv", venv});
    ASSERT_EQ(made.status, 0) << made.err;
    sb->env["PATH"] = venv + "/bin:/usr/local/bin:/usr/bin:/bin";
    // The file name has the name-version-tag form that pip requires of a wheel file.
    wheel = sb->root + "/wheels/zunhello-1.0-py3-none-any.whl";
    sb->Mkdir(sb->root + "/wheels");
    // Builds the wheel with zipfile alone: a module zunhello.py with VALUE = "wheel", plus the
    // METADATA, WHEEL and RECORD files pip reads from its dist-info folder. No build tools are
    // needed.
    auto w = sb->Run(venv + "/bin/python3",
                     {"-c",
                      "import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                      "    z.writestr('zunhello.py', 'VALUE = \"wheel\"\\n')\n"
                      "    z.writestr('zunhello-1.0.dist-info/METADATA', 'Metadata-Version: 2.1\\nName: zunhello\\n"
                      "Version: 1.0\\n')\n"
                      "    z.writestr('zunhello-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nGenerator: test\\n"
                      "Root-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
                      "    z.writestr('zunhello-1.0.dist-info/RECORD', 'zunhello.py,,\\n"
                      "zunhello-1.0.dist-info/METADATA,,\\nzunhello-1.0.dist-info/WHEEL,,\\n"
                      "zunhello-1.0.dist-info/RECORD,,\\n')\n",
                      wheel});
    ASSERT_EQ(w.status, 0) << w.err;
  }
  static std::string app(const std::string& name) {
    // The app answers "<name> <dep>", where dep is zunhello.VALUE, or 'none' when the module is
    // not installed. The answer therefore shows both the code version and whether the wheel is in
    // the venv.
    return "import http.server, os\ntry:\n    import zunhello\n    dep = zunhello.VALUE\nexcept ImportError:\n"
           "    dep = 'none'\n\nclass H(http.server.BaseHTTPRequestHandler):\n    def do_GET(self):\n"
           "        body = ('" + name + " ' + dep).encode()\n        self.send_response(200)\n"
           "        self.send_header('Content-Length', str(len(body)))\n        self.end_headers()\n"
           "        self.wfile.write(body)\n\n"
           "http.server.HTTPServer(('127.0.0.1', int(os.environ['PORT'])), H).serve_forever()\n";
  }
  // True when the venv's python can import the wheel's module.
  bool installed() { return sb->Run(venv + "/bin/python3", {"-c", "import zunhello"}).status == 0; }
  std::string venv, wheel;
};

TEST_F(PythonDeployTest, RequirementsInstalledOnForceAndWhenTheyChange) {
  // requirements.txt holds --no-index and the wheel's path, so pip installs from the local file
  // and never asks an index.
  makeOrigin({{"app.py", app("py1")}, {"requirements.txt", "--no-index\n" + wheel + "\n"}});
  records(R"({"name": "py", "type": "python", "enabled": true, "port": 3002})");
  cloneInto("py");

  auto first = zun({"deploy", "com-example/py", "--no-pull", "--force"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Successfully installed zunhello-1.0"));
  EXPECT_THAT(first.out, EndsWith("[OK] Deploy completed: com-example/py\n"));
  EXPECT_TRUE(installed());
  EXPECT_TRUE(answers(3002, "py1 wheel"));

  struct Case {
    Files files;
    bool install;
    std::string answer;
  };
  // The first case changes only app.py: no install, so the answer says "none". The second changes
  // requirements.txt by a comment line only, and that change alone triggers the install.
  const std::vector<Case> cases = {
      {{{"app.py", app("py2")}}, false, "py2 none"},
      {{{"requirements.txt", "# pinned here\n--no-index\n" + wheel + "\n"}}, true, "py2 wheel"},
  };
  for (const auto& c : cases) {
    // The wheel is uninstalled before each push, so installed() afterwards shows whether this
    // deploy ran pip.
    ASSERT_EQ(sb->Run(venv + "/bin/python3", {"-m", "pip", "uninstall", "-q", "-y", "zunhello"}).status, 0);
    push(c.files);
    auto r = zun({"deploy", "com-example/py"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(installed(), c.install) << c.answer;
    EXPECT_TRUE(answers(3002, c.answer));
  }
}

// ---- php ----

// Homebrew's PHP 8.2 at /opt/homebrew (a tmpfs over /opt in this test's
// mount namespace) with the real php-fpm8.2; the service's own pool.
class PHPDeployTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    if (IsSkipped()) return;
    reaper = std::make_unique<OrphanReaper>();
    // /opt gets its own tmpfs in this test's mount namespace, and /opt/homebrew is created inside
    // it.
    auto m = Sh("mount -t tmpfs -o mode=0755 tmpfs /opt && mkdir /opt/homebrew");
    ASSERT_EQ(m.status, 0) << m.err;
    php.Prepare(*sb, "/opt/homebrew", sb->root + "/bin");
    // The sandbox's bin folder comes first on the search path.
    sb->env["PATH"] = sb->root + "/bin:/usr/local/bin:/usr/bin:/bin";
  }
  // Pool files are named zun_<domain>_<service>.conf in the pool folder.
  std::string pool() const { return php.poolDir + "/zun_com-example_shop.conf"; }
  std::string page(const std::string& file) {
    // Speaks FastCGI straight to the service's pool socket with cgi-fcgi, as the test account,
    // with SCRIPT_FILENAME set to the file under public. The output includes response headers,
    // which is why callers check only its end.
    return Sh("runuser -u " + std::string(kTestUser) + " -- env SCRIPT_FILENAME=" + serviceDir("shop") + "/public/" +
              file + " SCRIPT_NAME=/" + file + " REQUEST_METHOD=GET cgi-fcgi -bind -connect " + php.sockDir +
              "/zun_com-example_shop.sock")
        .out;
  }
  std::unique_ptr<OrphanReaper> reaper;
  HomebrewPHP php;
};

TEST_F(PHPDeployTest, OwnPoolFollowsItsSettingsFiles) {
  // service add makes the service folder, which is then turned into the repository the origin is
  // pushed from.
  auto add = zun({"service", "add", "com-example/shop", "--service-type=php"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  // The service folder becomes the repository the origin is made from.
  std::string shop = serviceDir("shop");
  sb->Write(shop + "/public/limit.php", "<?php echo ini_get('memory_limit');");
  // .zun is ignored, so the settings file is never committed and no pull or checkout touches it.
  sb->Write(shop + "/.gitignore", ".zun/\n");
  git(sb->root, {"init", "-q", "--bare", "-b", "main", origin()});
  git(shop, {"init", "-q", "-b", "main"});
  git(shop, {"add", "-A"});
  git(shop, {"commit", "-q", "-m", "first"});
  git(shop, {"remote", "add", "origin", origin()});
  // -u sets origin/main as upstream. The work clone made next is then used for later pushes.
  git(shop, {"push", "-q", "-u", "origin", "main"});
  git(sb->root, {"clone", "-q", origin(), work()});

  // An invalid settings file fails the deploy before the pull.
  push({{"public/about.php", "<?php echo 'about';"}});
  std::string start = head(shop);
  sb->Write(shop + "/.zun/php.ini", "memory_limit = 512M\nerror_log = /tmp/x.log\n");
  auto invalid = zun({"deploy", "com-example/shop"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_THAT(invalid.err, StartsWith("ERROR: " + shop + "/.zun/php.ini: line 2: error_log cannot be set per service"));
  EXPECT_EQ(head(shop), start);

  // A change is written to the pool, which php-fpm then serves.
  sb->Write(shop + "/.zun/php.ini", "memory_limit = 256M\n");
  size_t reloadsBefore = reloadCount();
  auto changed = zun({"deploy", "com-example/shop"});
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_THAT(changed.out, EndsWith("[INFO] php service deployed. Reloading host provider.\n"
                                    "[OK] Deploy completed: com-example/shop\n"));
  EXPECT_EQ(reloadCount(), reloadsBefore + 1);
  EXPECT_EQ(head(shop), head(work()));
  EXPECT_THAT(sb->Read(pool()), HasSubstr("php_value[memory_limit] = 256M\n"));
  // Waits for php-fpm to serve the new limit, and shows the page on failure.
  EXPECT_TRUE(WaitUntil([&] { return page("limit.php").ends_with("256M"); }, 10000)) << page("limit.php");
  // about.php came with the pull and is served through the same pool.
  EXPECT_THAT(page("about.php"), EndsWith("about"));

  // Nothing changed: the pool file is left as it is.
  struct stat before {}, after {};
  // The inode and the full modification time, down to the nanosecond, are compared. Rewriting the
  // file in place or replacing it would change one of them.
  ASSERT_EQ(stat(pool().c_str(), &before), 0);
  auto same = zun({"deploy", "com-example/shop", "--no-pull"});
  ASSERT_EQ(same.status, 0) << same.out << same.err;
  ASSERT_EQ(stat(pool().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// ---- rollback ----

class RollbackTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    if (IsSkipped()) return;
    // node_modules is ignored, so rollback's clean must keep files there.
    makeOrigin({{".gitignore", "node_modules/\n"}, {"index.html", "origin\n"}});
    records(R"({"name": "app", "type": "static", "enabled": true})");
    cloneInto("app");
  }
  std::string app() const { return serviceDir("app"); }
  // Rollback archives the previous tree here, one file per rollback.
  std::string sourceDir() const { return sb->zunHome + "/backups/com-example/source"; }
  size_t archives() const {
    // No archive folder counts as 0 archives.
    if (!fs::is_directory(sourceDir())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(sourceDir()), fs::directory_iterator()));
  }
  // The entries of the newest archive.
  std::string newestEntries() {
    std::vector<std::string> zips;
    for (const auto& e : fs::directory_iterator(sourceDir())) zips.push_back(e.path().string());
    // The newest archive is taken as the last name in sorted order. unzip -Z1 then lists its
    // entries one per line.
    std::sort(zips.begin(), zips.end());
    return sb->Run("unzip", {"-Z1", zips.back()}).out;
  }
};

TEST_F(RollbackTest, RefusalsComeBeforeAnyArchive) {
  sb->Mkdir(serviceDir("plain"));
  // detached is a real clone with its HEAD detached, which is what makes the "current branch"
  // refusal.
  sb->Mkdir(serviceDir("detached"));
  git(sb->root, {"clone", "-q", origin(), serviceDir("detached")});
  git(serviceDir("detached"), {"checkout", "-q", "--detach"});
  // An empty folder used as the whole search path, so no git can be found.
  std::string noGit = sb->root + "/empty-bin";
  sb->Mkdir(noGit);
  struct Case {
    std::vector<std::string> args;
    std::string path;  // the search path of the run; "" keeps it
    std::string err;
  };
  // The bare-domain case also runs without git, so that refusal is shown to come before the check
  // for git.
  const std::vector<Case> cases = {
      {{"rollback"}, "", "ERROR: rollback target required: <domain>/<service>\n"},
      {{"rollback", "Com/app"}, "", "ERROR: invalid slug 'Com'. Use lowercase a-z, 0-9 and hyphen only\n"},
      {{"rollback", "com-example", "--yes"}, noGit,
       "ERROR: zun rollback requires <domain>/<service>, not a bare domain (it would affect every service under it)\n"},
      {{"rollback", "com-example/app", "--yes"}, noGit, "ERROR: git is not installed (required for zun rollback)\n"},
      {{"rollback", "com-example/plain", "--yes"}, "", "ERROR: not a git repository: " + serviceDir("plain") + "\n"},
      {{"rollback", "com-example/detached", "--yes"}, "",
       "ERROR: could not determine the current branch in " + serviceDir("detached") +
           " (detached HEAD?) -- resolve manually with git\n"},
  };
  for (const auto& c : cases) {
    if (!c.path.empty()) sb->env["PATH"] = c.path;
    // "YES\ny\n" would answer both the typed confirmation and the deploy offer, so no refusal can
    // be blamed on a missing answer.
    auto r = zun(c.args, "YES\ny\n");
    // PATH is removed again after each case, so the next case runs without this override.
    sb->env.erase("PATH");
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_THAT(r.err, EndsWith(c.err));
    // Only a bare "zun rollback" prints the version banner first.
    EXPECT_EQ(r.err.starts_with("ZUN Host v"), c.args.size() == 1) << r.err;
  }
  // No refusal made an archive or reloaded the web server.
  EXPECT_EQ(archives(), 0u);
  EXPECT_EQ(reloadCount(), 0u);
}

TEST_F(RollbackTest, ResetsToOriginBehindAnArchive) {
  // The origin's commit, noted before the local commit moves HEAD away from it.
  std::string originHead = head(app());
  // A stash, a local commit, an edit, an untracked file, ignored files.
  sb->Write(app() + "/index.html", "stashed\n");
  git(app(), {"stash", "-q"});
  sb->Write(app() + "/local.html", "committed here\n");
  git(app(), {"add", "local.html"});
  git(app(), {"commit", "-q", "-m", "local"});
  sb->Write(app() + "/index.html", "edited\n");
  sb->Write(app() + "/untracked.txt", "new\n");
  sb->Write(app() + "/node_modules/dep/index.js", "ignored\n");
  // 2 uncommitted changes: the edited index.html and untracked.txt. The ignored node_modules file
  // is not counted, and the one stash entry is reported but left untouched.
  const std::string summary = "This will reset " + app() +
                              " to origin/main, discarding all uncommitted local changes.\n"
                              "  2 uncommitted change(s) in the working tree\n"
                              "  1 existing stash entry/entries (left untouched)\n";
  const std::string question = "Type YES to roll back com-example/app: ";

  // Only "YES" goes on; a one-dash -y is no flag.
  for (const auto& [flag, answer] : std::vector<std::pair<std::string, std::string>>{{"", "yes\n"}, {"-y", "\n"}}) {
    std::vector<std::string> args = {"rollback", "com-example/app"};
    if (!flag.empty()) args.push_back(flag);
    auto r = zun(args, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, summary);
    EXPECT_EQ(r.err, question + "ERROR: cancelled\n");
  }
  EXPECT_EQ(archives(), 0u);
  EXPECT_EQ(sb->Read(app() + "/index.html"), "edited\n");

  // "YES" confirms the rollback, and "n" then declines the deploy offer.
  auto r = zun({"rollback", "com-example/app"}, "YES\nn\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(archives(), 1u);
  // The only archive, whose path the output names as the backup.
  std::string archive = sourceDir() + "/" + fs::directory_iterator(sourceDir())->path().filename().string();
  EXPECT_THAT(r.out, StartsWith(summary));
  EXPECT_THAT(r.out, HasSubstr("HEAD is now at "));
  EXPECT_THAT(r.out, HasSubstr("Removing untracked.txt\n"));
  EXPECT_THAT(r.out, EndsWith("[OK] Rolled back com-example/app to origin/main\n"
                              "[INFO] Backup of previous state: " + archive + "\n"
                              "[INFO] 1 stash entry/entries from before rollback still exist -- review with `git "
                              "stash list` in " + app() + "\n"));
  EXPECT_EQ(r.err, question + "Deploy com-example/app now? [y/N]: ");
  // The archive holds both the untracked file and the file from the local commit, which the reset
  // is about to drop.
  EXPECT_THAT(newestEntries(), HasSubstr("untracked.txt\n"));
  EXPECT_THAT(newestEntries(), HasSubstr("local.html\n"));
  // The head is back on the origin's commit, with a clean status and the origin's index.html.
  EXPECT_EQ(head(app()), originHead);
  EXPECT_EQ(git(app(), {"status", "--porcelain"}), "");
  EXPECT_EQ(sb->Read(app() + "/index.html"), "origin\n");
  EXPECT_FALSE(fs::exists(app() + "/untracked.txt"));
  EXPECT_FALSE(fs::exists(app() + "/local.html"));
  // Ignored files survive the clean, and the stash entry is still there.
  EXPECT_EQ(sb->Read(app() + "/node_modules/dep/index.js"), "ignored\n");
  EXPECT_THAT(git(app(), {"stash", "list"}), HasSubstr("stash@{0}"));
  // The deploy offer was declined, so nothing was reloaded.
  EXPECT_EQ(reloadCount(), 0u);

  // --yes asks no typed question; the deploy offer is still made, and taken.
  sb->Write(app() + "/index.html", "edited again\n");
  // --yes skips the typed question, but the deploy offer is still asked, and "y" takes it. The
  // summary now counts 1 change: the edited index.html.
  auto deployed = zun({"rollback", "com-example/app", "--yes"}, "y\n");
  ASSERT_EQ(deployed.status, 0) << deployed.out << deployed.err;
  EXPECT_EQ(deployed.err, "Deploy com-example/app now? [y/N]: ");
  EXPECT_THAT(deployed.out, HasSubstr("  1 uncommitted change(s) in the working tree\n"));
  EXPECT_THAT(deployed.out, EndsWith("[INFO] static service deployed. Reloading host provider.\n"
                                     "[OK] Deploy completed: com-example/app\n"));
  EXPECT_EQ(sb->Read(app() + "/index.html"), "origin\n");
  EXPECT_EQ(reloadCount(), 1u);
  // Every rollback that goes ahead makes its own archive, so there are now 2.
  EXPECT_EQ(archives(), 2u);
}

// The service's own settings (.zun) and secrets (.env) at the root of its
// tree are no part of the repository; the clean keeps them, as a clone
// does. Other untracked files go, a nested .env too.
TEST_F(RollbackTest, KeepsTheServicesOwnSettingsAndSecrets) {
  // Sets up .zun/nginx at the root and a subfolder whose only file is a nested .env.
  for (const char* dir : {"/.zun/nginx", "/sub"}) sb->Mkdir(app() + dir);
  sb->Write(app() + "/.zun/php.ini", "memory_limit = 256M\n");
  sb->Write(app() + "/.zun/nginx/extra.conf", "# snippet\n");
  sb->Write(app() + "/.env", "SECRET=1\n");
  sb->Write(app() + "/sub/.env", "nested\n");
  sb->Write(app() + "/junk.txt", "junk\n");
  auto r = zun({"rollback", "com-example/app", "--yes"}, "n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Removing junk.txt\n"));
  // sub/ is removed whole, because its .env is not at the root of the tree.
  EXPECT_THAT(r.out, HasSubstr("Removing sub/\n"));
  // Nothing under .zun is named in the clean's output, and the root .env is not removed.
  EXPECT_THAT(r.out, Not(HasSubstr(".zun")));
  EXPECT_THAT(r.out, Not(HasSubstr("Removing .env")));
  EXPECT_EQ(sb->Read(app() + "/.zun/php.ini"), "memory_limit = 256M\n");
  EXPECT_EQ(sb->Read(app() + "/.zun/nginx/extra.conf"), "# snippet\n");
  EXPECT_EQ(sb->Read(app() + "/.env"), "SECRET=1\n");
  EXPECT_FALSE(fs::exists(app() + "/sub"));
  EXPECT_FALSE(fs::exists(app() + "/junk.txt"));
}

TEST_F(RollbackTest, BranchNotOnOriginKeepsTheTree) {
  // The branch exists only locally, so origin/feature does not exist.
  git(app(), {"checkout", "-q", "-b", "feature"});
  sb->Write(app() + "/feature.html", "feature\n");
  git(app(), {"add", "feature.html"});
  git(app(), {"commit", "-q", "-m", "feature"});
  sb->Write(app() + "/untracked.txt", "new\n");
  std::string start = head(app());

  // The rollback targets origin/feature, and git reset --hard fails with exit status 128.
  auto r = zun({"rollback", "com-example/app", "--yes"}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("This will reset " + app() + " to origin/feature,"));
  EXPECT_THAT(r.err, EndsWith("ERROR: git reset --hard failed: exit status 128\n"));
  // The archive is made before the reset is tried, so it exists even though the rollback failed.
  EXPECT_EQ(archives(), 1u);
  EXPECT_THAT(newestEntries(), HasSubstr("untracked.txt\n"));
  // After the failed reset, the head, the committed feature file and the untracked file are all as
  // they were.
  EXPECT_EQ(head(app()), start);
  EXPECT_EQ(sb->Read(app() + "/untracked.txt"), "new\n");
  EXPECT_EQ(sb->Read(app() + "/feature.html"), "feature\n");
  EXPECT_EQ(reloadCount(), 0u);
}

}  // namespace
}  // namespace zun::e2e
