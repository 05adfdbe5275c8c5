// Every root cause the suite can produce with real components, one fault at
// a time, on the stock Debian server of debian_support.h (Debian's nginx or
// apache2 as root, php8.2-fpm through its init script, node and go services
// under the real pm2, self-signed certificates, zun as the operator with
// sudo). For each fault: it is injected into a healthy workspace, diagnose
// must name its root cause and print the fixes of the table, health must
// give the service the level of the table, each printed fix is run as
// printed (by bash, as the operator, answering Enter to every question),
// and diagnose must pass afterwards.
//
// A fix that is prose rather than a command ("free disk space ...") is not
// run: the table says what the operator does instead. A fix that is a look
// (a log view, a configuration test, lsof) runs, and the table lets it end
// as a look may (the configuration test fails on the broken file it names).
//
// Faults this rig cannot produce, or whose fix cannot run here, are left
// out: pm2 missing ("npm install -g pm2" needs the package registry), pm2's
// daemon unreachable (any pm2 call starts one), systemd units (systemd is
// not the init system), a public name that does not resolve (the DNS
// provider's record), the host-wide php-fpm endpoint (its restart goes
// through systemctl), a runtime, web server or PHP version not installed
// ("zun doctor" reports what to install), custom certificates (the pair comes
// from the operator's authority), a source not deployed without git ("zun
// source clone" needs a repository address), a stale path into an older
// workspace (a grep of /etc for the operator to read), and the log patterns
// whose fix is advice (memory, the app's upstream, its paths).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "debian_support.h"
#include "jsonio/jsonio.h"

// The table's rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

class FaultTest;

// One fault: the site it breaks, how, and what must follow.
struct Fault {
  std::string name;
  std::string site;  // "web" (static), "shop" (php), "api" (node), "app" (go)
  std::string server = "nginx";
  bool cert = false;          // the site's host has a self-signed certificate
  bool smallDisk = false;     // the workspace lives on a small file system of its own
  std::function<void(FaultTest&)> inject;
  std::string root;                 // the root cause diagnose names ("~": an expression it matches)
  std::vector<std::string> fixes;   // its fixes as printed ("{dir}", "{port}", ... filled in)
  std::string health;               // the service's level in health, "" when health does not list it
  std::set<size_t> prose;           // fixes that are not commands: not run
  std::set<size_t> looks;           // fixes that are looks: their exit status is theirs
  // What the operator does after reading a fix (by its index).
  std::map<size_t, std::function<void(FaultTest&)>> byHand;
  // Rows of the failed diagnosis that must be there as written.
  std::vector<std::string> rows;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

const char* const kNodeApp = R"(const fs = require('fs');
const path = require('path');
const dep = require('zun-dep');
const flag = (name) => path.join(__dirname, name);
// A flag file read at start and taken away: the fault lasts until the
// next start.
const once = (name) => {
  if (!fs.existsSync(flag(name))) return false;
  fs.unlinkSync(flag(name));
  return true;
};
const hang = once('hang-once');
const fail = once('fail-once');
const port = Number(process.env.PORT) + (fs.existsSync(flag('wrong-port')) ? 1 : 0);
require('http').createServer((q, s) => {
  if (hang) return;
  if (fail) {
    console.error('handler failed: the session cache is corrupt');
    s.statusCode = 500;
    return s.end('error\n');
  }
  s.end('api says ' + dep + '\n');
}).listen(port, '127.0.0.1');
)";

class FaultTest : public DebianServerTest, public ::testing::WithParamInterface<Fault> {
 public:
  // What the table's steps use of the server's rig.
  using DebianServerTest::root;
  using DebianServerTest::sb;
  using DebianServerTest::stopServer;

  std::string dir;   // the broken site's service folder
  std::string host;  // its host
  std::string target;
  int port = 0;  // the node service's port

  // A shell line as the operator, with the operator's environment.
  RunResult op(const std::string& script, const std::string& input = std::string(16, '\n')) {
    return sb->Run("/bin/bash", {"-c", script}, input);
  }
  void mustOp(const std::string& script) {
    auto r = op(script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
  }
  void pm2(const std::string& args) { mustOp("pm2 " + args + " >/dev/null"); }
  std::string pm2Status() {
    auto r = op("pm2 jlist");
    std::smatch m;
    std::regex re("\"name\":\"zun_com-example_api\".*?\"status\":\"([a-z ]+)\"");
    return std::regex_search(r.out, m, re) ? m[1].str() : "";
  }
  // A page the web server answers for the host once a reload applied.
  void waitFor(const std::function<bool()>& check, const std::string& what) {
    ASSERT_TRUE(WaitUntil(check, 20000)) << what;
  }
  // The web server answers so, and (nginx) no worker of an older
  // configuration is left to answer otherwise.
  bool answers(int status) {
    auto r = cert() ? HttpsGet(host) : HttpGet(host);
    return r.status == status && settled();
  }
  bool defaultPage() {
    auto r = cert() ? HttpsGet(host) : HttpGet(host);
    return r.status == 404 && r.body.find("Application Not Found") != std::string::npos && settled();
  }
  bool listening(int port) { return Sh("lsof -nP -iTCP:" + std::to_string(port) + " -sTCP:LISTEN").status == 0; }
  bool settled() {
    // Debian's nginx starts one worker per online processor ("auto"),
    // whatever processors this run is limited to (nproc would count those).
    static const int cpus = std::stoi(Sh("getconf _NPROCESSORS_ONLN").out);
    return GetParam().server != "nginx" || NginxSettled(cpus);
  }
  bool cert() const { return GetParam().cert; }
  void reloadServer() {
    mustSh(GetParam().server == "nginx" ? "/usr/sbin/nginx -s reload" : "apache2ctl graceful");
  }
  // A certificate pair for the names, valid until end (openssl ca, as the
  // report suites make them), put where the host's record names its pair.
  void replacePair(const std::string& name, std::chrono::system_clock::time_point end) {
    std::string made = sb->root + "/made-" + name;
    fs::create_directories(made);
    std::string ca = made + "/ca";
    fs::create_directories(ca);
    sb->Write(ca + "/index.txt", "");
    sb->Write(ca + "/serial", "1000\n");
    sb->Write(ca + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + ca + "/index.txt\nserial = " + ca +
                                  "/serial\nnew_certs_dir = " + ca +
                                  "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\n"
                                  "commonName = supplied\n");
    auto stamp = [](std::chrono::system_clock::time_point t) {
      std::time_t tt = std::chrono::system_clock::to_time_t(t);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", std::gmtime(&tt));
      return std::string(buf);
    };
    mustSh("set -e; cd " + made + "; openssl req -new -newkey rsa:2048 -nodes -keyout privkey.pem -subj /CN=" + name +
           " -out req.csr 2>/dev/null; openssl ca -batch -notext -config ca/ca.cnf -selfsign -keyfile privkey.pem "
           "-in req.csr -out fullchain.pem -startdate " +
           stamp(std::chrono::system_clock::now() - std::chrono::hours(240)) + " -enddate " + stamp(end) +
           " 2>/dev/null");
    std::string pair = root + "/ssl/hosts/" + host;
    mustSh("cp " + made + "/fullchain.pem " + made + "/privkey.pem " + pair + "/ && chown " + kTestUser + " " + pair +
           "/*.pem");
    reloadServer();
  }

 protected:
  void SetUp() override {
    DebianServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Fault& f = GetParam();
    // The operator's search path finds zun, as it would once installed;
    // npm never reaches a registry (the dependency is local).
    std::string bin = sb->root + "/bin";
    fs::create_directories(bin);
    fs::create_symlink(Program("zun"), bin + "/zun");
    sb->env["PATH"] = bin + ":" + kUserPath;
    sb->env["npm_config_offline"] = "true";
    sb->env["npm_config_audit"] = "false";
    sb->env["npm_config_fund"] = "false";
    sb->env["npm_config_update_notifier"] = "false";
    sb->env["GOFLAGS"] = "-mod=mod";
    sb->env["GOPROXY"] = "off";
    if (f.smallDisk) {
      // A workspace of its own, 64 MiB, that a file can fill.
      fs::create_directories(root);
      mustSh("mount -t tmpfs -o size=64m,mode=0755 tmpfs " + root + " && chown " + kTestUser + " " + root);
    }
    ASSERT_NO_FATAL_FAILURE(startServer(f.server));
    auto s = setup(f.server);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    const std::map<std::string, std::string> types = {
        {"web", "static"}, {"shop", "php"}, {"api", "node"}, {"app", "go"}};
    target = "com-example/" + f.site;
    host = f.site + ".zun.test";
    dir = serviceDir(target);
    ASSERT_NO_FATAL_FAILURE(addSite({target, types.at(f.site), host}));
    if (f.site == "web") {
      ASSERT_NO_FATAL_FAILURE(webFromGit());
    } else if (f.site == "shop") {
      ASSERT_NO_FATAL_FAILURE(shopFromGit());
    } else if (f.site == "api") {
      ASSERT_NO_FATAL_FAILURE(apiWithDependency());
    }
    if (f.cert) mustZun({"ssl", "issue", host, "--provider=self-signed"});
    // Healthy to begin with.
    waitFor([&] { return answers(200); }, host + " does not answer");
    auto healthy = diagnose();
    ASSERT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  }

  // The static site from git: a layout commit, the site without its page,
  // the page; an origin the operator pushed to.
  void webFromGit() {
    std::string origin = sb->root + "/origins/web.git";
    mustOp("set -e; mkdir -p " + sb->root + "/origins; git init -q --bare -b main " + origin + "; cd " + dir +
           "; git init -q -b main; git config user.email op@zun.test; git config user.name op; "
           "echo 'static site' > public/index.html; "
           "git add .gitignore; git commit -qm layout; "
           "git add public; git reset -q public/index.html; git commit -qm 'site without its page'; "
           "git add public/index.html; git commit -qm page; "
           "git remote add origin " + origin + "; git push -q -u origin main 2>/dev/null");
  }
  // The php site from git: a first version that fails, the fixed one.
  void shopFromGit() {
    std::string origin = sb->root + "/origins/shop.git";
    mustOp("set -e; mkdir -p " + sb->root + "/origins; git init -q --bare -b main " + origin + "; cd " + dir +
           "; git init -q -b main; git config user.email op@zun.test; git config user.name op; "
           "printf '%s\\n' '<?php trigger_error(\"checkout failed: the stock service is unavailable\", "
           "E_USER_ERROR);' > public/index.php; git add -A; git commit -qm first; "
           "printf '%s\\n' '<?php echo \"shop says \", 6 * 7, \"\\n\";' > public/index.php; git commit -qam fixed; "
           "git remote add origin " + origin + "; git push -q -u origin main 2>/dev/null");
  }
  // The node service's own program, with a dependency installed by npm
  // from a folder of its own.
  void apiWithDependency() {
    sb->Write(dir + "/app.js", kNodeApp);
    sb->Write(dir + "/package.json",
              "{\"name\": \"api\", \"version\": \"1.0.0\", \"dependencies\": {\"zun-dep\": \"file:./dep\"}}\n");
    sb->Write(dir + "/dep/package.json", "{\"name\": \"zun-dep\", \"version\": \"1.0.0\", \"main\": \"index.js\"}\n");
    sb->Write(dir + "/dep/index.js", "module.exports = 42;\n");
    Sh("chown -R " + std::string(kTestUser) + " " + dir);
    mustOp("cd " + dir + " && npm install --silent >/dev/null");
    mustZun({"service", "restart", target});
    auto record = jsonio::Parse(sb->Read(root + "/domains/com-example/services.config.json"));
    ASSERT_TRUE(record.has_value());
    for (const auto& svc : (*record)["services"]) {
      if (svc["name"] == "api") port = svc["port"].get<int>();
    }
    ASSERT_NE(port, 0);
  }

  // As health's footer and the verdict's "Verify:" step name it.
  RunResult diagnose() { return sb->Zun({"diagnose", target}, std::string(4, '\n')); }

  std::string fill(std::string text) const {
    const std::pair<std::string, std::string> keys[] = {
        {"{dir}", dir}, {"{root}", root}, {"{port}", std::to_string(port)}, {"{host}", host}, {"{target}", target}};
    for (const auto& [key, value] : keys) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  }
};

// The root cause and the fixes of its group, as printed.
std::string rootCause(const std::string& out) {
  size_t at = out.find("\nRoot cause:\n  ");
  if (at == std::string::npos) return "";
  at += 15;
  return out.substr(at, out.find('\n', at) - at);
}

std::vector<std::string> rootFixes(const std::string& out) {
  std::vector<std::string> fixes;
  size_t at = out.find("\n1. Fix the root cause -- ");
  if (at == std::string::npos) return fixes;
  at = out.find('\n', at + 1) + 1;
  std::istringstream lines(out.substr(at));
  for (std::string line; std::getline(lines, line) && line.starts_with("     ");) fixes.push_back(line.substr(5));
  return fixes;
}

// The service's level in `zun health --json`; "" when it is not listed.
std::string healthLevel(const std::string& json, const std::string& target) {
  auto doc = jsonio::Parse(json);
  if (!doc || !doc->is_object() || !doc->contains("services")) return "(no document)";
  for (const auto& s : (*doc)["services"]) {
    if (s["target"] == target) return s["level"].get<std::string>();
  }
  return "";
}

TEST_P(FaultTest, DiagnoseNamesTheRootCauseAndItsFixesWork) {
  const Fault& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(f.inject(*this));

  auto broken = diagnose();
  ASSERT_EQ(broken.status, 1) << broken.out << broken.err;
  if (f.root.starts_with("~")) {
    EXPECT_TRUE(std::regex_match(rootCause(broken.out), std::regex(fill(f.root.substr(1))))) << broken.out;
  } else {
    EXPECT_EQ(rootCause(broken.out), fill(f.root)) << broken.out;
  }
  std::vector<std::string> want;
  for (const auto& fix : f.fixes) want.push_back(fill(fix));
  auto fixes = rootFixes(broken.out);
  ASSERT_EQ(fixes, want) << broken.out;

  for (const auto& row : f.rows) EXPECT_NE(broken.out.find("\n" + fill(row) + "\n"), std::string::npos) << broken.out;

  auto health = sb->Zun({"health", "--json"});
  EXPECT_EQ(healthLevel(health.out, target), f.health) << health.out << health.err;

  for (size_t i = 0; i < fixes.size(); ++i) {
    if (!f.prose.count(i)) {
      // A log view never ends on its own: a few seconds of it.
      std::string line = fixes[i].starts_with("zun service logs ") ? "timeout 5 " + fixes[i] : fixes[i];
      auto r = op(line);
      if (!f.looks.count(i)) {
        EXPECT_EQ(r.status, 0) << fixes[i] << "\n" << r.out << r.err;
      }
    }
    if (auto hand = f.byHand.find(i); hand != f.byHand.end()) {
      ASSERT_NO_FATAL_FAILURE(hand->second(*this));
    }
  }

  // The next diagnosis passes (a reload applies after its command has
  // returned, and a restarted process takes a moment to listen).
  RunResult fixed;
  bool passed = WaitUntil(
      [&] {
        fixed = diagnose();
        return fixed.status == 0;
      },
      30000);
  EXPECT_TRUE(passed) << fixed.out << fixed.err;
  EXPECT_EQ(fixed.out.find("[FAIL]"), std::string::npos) << fixed.out;
  if (!f.health.empty()) {
    auto after = sb->Zun({"health", "--json"});
    EXPECT_NE(healthLevel(after.out, target), "fail") << after.out;
  }
}

const std::string kRunHere = "zun run";

std::vector<Fault> faults() {
  using T = FaultTest;
  using namespace std::chrono_literals;
  auto wait = [](T& t, const std::function<bool()>& check, const std::string& what) { t.waitFor(check, what); };
  std::vector<Fault> all;

  // ---- the web server ----
  all.push_back({.name = "NginxStopped",
                 .site = "web",
                 .inject = [](T& t) { t.stopServer("nginx"); },
                 .root = "nginx (the web server) is not running",
                 .fixes = {kRunHere},
                 .health = "fail"});
  all.push_back({.name = "ApacheStopped",
                 .site = "web",
                 .server = "apache",
                 .inject = [](T& t) { t.stopServer("apache"); },
                 .root = "apache (the web server) is not running",
                 .fixes = {kRunHere},
                 .health = "fail"});
  all.push_back({.name = "SiteFileDeleted",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("rm /etc/nginx/sites-enabled/zun__web.zun.test.conf "
                              "/etc/nginx/sites-available/zun__web.zun.test.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.defaultPage(); }, "the default host does not answer");
                     },
                 .root = "no nginx vhost config exists for {host}",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .rows = {"[FAIL] http-host via {host} :80 -> 404 from the default host (no site for this name is "
                          "loaded)"}});
  all.push_back({.name = "ApacheSiteDisabled",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("a2dissite -q zun__web.zun.test.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.defaultPage(); }, "the default host does not answer");
                     },
                 .root = "vhost config for {host} is not enabled (missing from sites-enabled)",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail"});
  // apache over https has no default host: the site left on the port turns
  // the name away, which is no answer of the site's either.
  all.push_back({.name = "ApacheHttpsSiteFileDeleted",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; zun service add com-example/other --service-type=static; "
                                "zun host add other.zun.test --target=com-example/other --domain-type=local "
                                "--add-hosts; zun ssl issue other.zun.test --provider=self-signed");
                       mustSh("rm /etc/apache2/sites-enabled/zun__web.zun.test.conf "
                              "/etc/apache2/sites-available/zun__web.zun.test.conf");
                       t.reloadServer();
                       wait(
                           t,
                           [&] {
                             auto r = HttpsGet(t.host);
                             return r.status != 0 && r.body != "static site\n";
                           },
                           "the site still answers");
                     },
                 .root = "no apache vhost config exists for {host}",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .rows = {"[FAIL] http-host via {host} :443 -> 421 from another site (no site for this name is "
                          "loaded)"}});
  all.push_back({.name = "ConfigurationBroken",
                 .site = "web",
                 .inject = [](T&) { mustSh("echo 'no_such_directive on;' > /etc/nginx/conf.d/broken.conf"); },
                 .root = "nginx configuration is broken (config test failed)",
                 .fixes = {"sudo /usr/sbin/nginx -t   # see the exact error, fix the file it names"},
                 .health = "ok",
                 .looks = {0},
                 .byHand = {{0, [](T&) { mustSh("rm /etc/nginx/conf.d/broken.conf"); }}}});

  // ---- names, configuration and source ----
  all.push_back({.name = "LocalNameLeftTheHostsFile",
                 .site = "web",
                 .inject = [](T&) { mustSh("sed -i '/web\\.zun\\.test/d' /etc/hosts"); },
                 .root = "local host {host} has no entry in the system hosts file",
                 .fixes = {"zun host add {host} --target={target} --replace --add-hosts"},
                 .health = "ok"});
  all.push_back({.name = "ServiceDisabled",
                 .site = "web",
                 .inject = [](T& t) { t.mustOp("sed -i 's/\"enabled\": true/\"enabled\": false/' " + t.root +
                                               "/domains/com-example/services.config.json"); },
                 .root = "service is disabled in services.config.json",
                 .fixes = {"set \"enabled\": true for {target} in services.config.json, then: zun run"},
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.mustOp("sed -i 's/\"enabled\": false/\"enabled\": true/' " + t.root +
                                        "/domains/com-example/services.config.json && zun run");
                             }}}});
  all.push_back({.name = "SourceBehindItsOrigin",
                 .site = "web",
                 .inject = [](T& t) { t.mustOp("cd " + t.dir + " && git reset -q --hard HEAD~2"); },
                 .root = "document root directory does not exist (source not deployed?)",
                 .fixes = {"zun deploy {target}"},
                 .health = "fail"});
  all.push_back({.name = "PageMissingFromTheDeployedSource",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && git reset -q --hard HEAD~1");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the folder");
                     },
                 .root = "the document root {dir}/public has no index.html, the page the site answers / with",
                 .fixes = {"zun deploy {target}"},
                 .health = "fail"});
  all.push_back({.name = "DocumentRootClosedToTheWorkers",
                 .site = "web",
                 .inject = [](T& t) { t.mustOp("chmod 0700 " + t.dir + "/public"); },
                 .root = "the web server's workers (www-data) cannot reach the document root {dir}/public",
                 .fixes = {"namei -l {dir}/public   # the web server's workers must be able to enter every folder "
                           "(the files row names the one)",
                           "chmod o+x {dir}/public   # or: setfacl -m u:www-data:x {dir}/public",
                           "namei -l {dir}   # the owner and mode of every folder down to the service: who may "
                           "not enter which"},
                 .health = "fail"});
  all.push_back({.name = "DiskFull",
                 .site = "web",
                 .smallDisk = true,
                 .inject = [](T& t) { t.op("dd if=/dev/zero of=" + t.root + "/backups/filler bs=1M 2>/dev/null"); },
                 .root = "the disk is (nearly) full -- logs, sockets, and databases fail silently in this state",
                 .fixes = {"free disk space (old backups/logs are the usual candidates)"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("rm " + t.root + "/backups/filler"); }}}});

  // ---- certificates ----
  all.push_back({.name = "CertificateEnded",
                 .site = "web",
                 .cert = true,
                 .inject = [](T& t) { t.replacePair(t.host, std::chrono::system_clock::now() - 5h); },
                 .root = "SSL certificate for {host} has expired",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail"});
  all.push_back({.name = "CertificateForAnotherName",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) { t.replacePair("other.zun.test", std::chrono::system_clock::now() + 60 * 24h); },
                 .root = "the SSL certificate for {host} is for other names",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail"});
  all.push_back({.name = "CertificateFileGone",
                 .site = "web",
                 .cert = true,
                 .inject = [](T& t) { mustSh("rm " + t.root + "/ssl/hosts/" + t.host + "/fullchain.pem"); },
                 .root = "SSL is enabled for {host} but its certificate file is gone",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "warn"});

  // ---- php ----
  all.push_back({.name = "PHPMasterStopped",
                 .site = "shop",
                 .inject = [](T&) { mustSh("service php8.2-fpm stop >/dev/null"); },
                 .root = "the php-fpm 8.2 master process is down",
                 .fixes = {kRunHere},
                 .health = "fail"});
  all.push_back({.name = "PoolFileDeleted",
                 .site = "shop",
                 .inject =
                     [](T&) {
                       mustSh("rm /etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && service php8.2-fpm reload "
                              ">/dev/null");
                       ASSERT_TRUE(WaitUntil([] { return !fs::exists("/run/php/zun_com-example_shop.sock"); }, 10000));
                     },
                 .root = "this service's php-fpm pool config file is gone",
                 .fixes = {"zun service reload {target}   # writes the pool file again and reloads php-fpm"},
                 .health = "fail"});
  all.push_back({.name = "PoolNotLoadedByTheRunningMaster",
                 .site = "shop",
                 .inject =
                     [](T&) {
                       std::string pool = "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf";
                       mustSh("mv " + pool + " /root-pool.conf.tmp && service php8.2-fpm reload >/dev/null");
                       ASSERT_TRUE(WaitUntil([] { return !fs::exists("/run/php/zun_com-example_shop.sock"); }, 10000));
                       mustSh("mv /root-pool.conf.tmp " + pool);
                     },
                 .root = "the service's php-fpm pool did not come up under a running master (bad pool config?)",
                 .fixes = {"zun service reload {target}   # writes the pool file again, tests it and reloads php-fpm",
                           "sudo /usr/sbin/php-fpm8.2 -t   # validate the php-fpm config"},
                 .health = "fail"});
  all.push_back({.name = "PoolSocketClosedToTheWorkers",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^listen.group = www-data$/listen.group = zuntest/' "
                              "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && service php8.2-fpm restart "
                              ">/dev/null");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "the web server's workers (www-data) may not connect to this service's php-fpm socket",
                 .fixes = {"zun service reload {target}   # gives the pool's socket the web server's group"},
                 .health = "fail"});
  all.push_back({.name = "PHPErrorInTheDeployedCode",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && git reset -q --hard HEAD~1");
                       wait(t, [&] { return t.answers(500); }, "nginx does not answer 500");
                     },
                 .root = "the app answers 500 through the web server: an error inside the app",
                 .fixes = {"zun service reload {target}   # restarts its php-fpm workers",
                           "zun deploy {target}   # when the error is in the source: once its fix is pushed"},
                 .health = "fail"});

  // ---- node under pm2 ----
  all.push_back({.name = "NodeStopped",
                 .site = "api",
                 .inject = [](T& t) { t.pm2("stop zun_com-example_api"); },
                 .root = "process is stopped, not running",
                 .fixes = {"zun service start {target}"},
                 .health = "fail"});
  all.push_back({.name = "NodeGoneFromPM2",
                 .site = "api",
                 .inject = [](T& t) { t.pm2("delete zun_com-example_api"); },
                 .root = "pm2 lost all zun processes -- typical after a reboot without `pm2 startup` registered",
                 .fixes = {"zun run   # restarts everything and offers to register pm2 boot persistence"},
                 .health = "fail"});
  auto crashOnAMissingModule = [wait](T& t) {
    t.mustOp("rm -rf " + t.dir + "/node_modules");
    t.pm2("restart zun_com-example_api");
    wait(t, [&] { return t.pm2Status() == "errored"; }, "pm2 did not give up on the crashing process");
  };
  all.push_back({.name = "NodeCrashingOnAMissingModule",
                 .site = "api",
                 .inject = crashOnAMissingModule,
                 // Node names it twice, once in each of two of the known
                 // patterns: which one the last lines of the log show first
                 // is the name.
                 .root = "~app crashes on start \\(pm2 gave up restarting it\\) -- Node\\.js dependency missing "
                         "\\((Cannot find module|MODULE_NOT_FOUND)\\)",
                 .fixes = {"zun service logs {target}", "zun service restart {target}",
                           "cd {dir} && npm install && zun service restart {target}"},
                 .health = "fail",
                 .looks = {0}});
  // The crash's lines stay in pm2's error log after the fix: a plain stop
  // later is a stop, not a missing module.
  all.push_back({.name = "NodeStoppedAfterAnEarlierCrash",
                 .site = "api",
                 .inject =
                     [crashOnAMissingModule, wait](T& t) {
                       crashOnAMissingModule(t);
                       t.mustOp("cd " + t.dir + " && npm install --silent >/dev/null");
                       t.pm2("restart zun_com-example_api");
                       wait(t, [&] { return t.answers(200); }, "the api does not answer");
                       t.pm2("stop zun_com-example_api");
                     },
                 .root = "process is stopped, not running",
                 .fixes = {"zun service start {target}"},
                 .health = "fail",
                 .rows = {"[PASS] logs      scanned pm2 error log (before the current start), nginx error log -- no "
                          "known error patterns"}});
  all.push_back({.name = "PortHeldByAnotherProgram",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.pm2("stop zun_com-example_api");
                       t.sb->Write(t.sb->root + "/squat.py",
                                   "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', " +
                                       std::to_string(t.port) + "))\ns.listen(8)\ntime.sleep(600)\n");
                       t.mustOp("nohup python3 " + t.sb->root + "/squat.py >/dev/null 2>&1 &");
                       wait(t, [&] { return t.listening(t.port); }, "the squatter does not listen");
                     },
                 .root = "port {port} is occupied by another process -- this service cannot bind it",
                 .fixes = {"lsof -nP -iTCP:{port} -sTCP:LISTEN   # identify the squatter, stop it or change this "
                           "service's port",
                           "zun service restart {target}"},
                 .health = "fail",
                 .byHand = {{0, [](T& t) { t.mustOp("pkill -f '^python3 " + t.sb->root + "/squat.py'"); }}}});
  all.push_back({.name = "AppListeningElsewhere",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/wrong-port", "");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/wrong-port");
                       t.pm2("restart zun_com-example_api");
                       wait(t, [&] { return t.listening(t.port + 1); }, "the app does not listen on the other port");
                     },
                 .root = "the app is running but not listening on its configured port {port} (PORT env ignored, or "
                         "binding another port)",
                 .fixes = {"check the app reads the PORT environment variable (zun sets PORT={port}), then: zun "
                           "service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.mustOp("rm " + t.dir + "/wrong-port && zun service restart " + t.target);
                             }}}});
  auto startFlagged = [wait](T& t, const std::string& flag) {
    t.sb->Write(t.dir + "/" + flag, "");
    Sh("chown " + std::string(kTestUser) + " " + t.dir + "/" + flag);
    t.pm2("restart zun_com-example_api");
    wait(t, [&] { return !fs::exists(t.dir + "/" + flag); }, "the app did not start with its flag");
  };
  all.push_back({.name = "AppHung",
                 .site = "api",
                 .inject = [startFlagged](T& t) { startFlagged(t, "hang-once"); },
                 .root = "the app accepts connections but never answers (hung, deadlocked, or overloaded)",
                 .fixes = {"zun service restart {target}"},
                 .health = "fail"});
  all.push_back({.name = "AppAnswers500",
                 .site = "api",
                 .inject = [startFlagged](T& t) { startFlagged(t, "fail-once"); },
                 .root = "the app answers 500: an error inside the app",
                 .fixes = {"zun service restart {target}"},
                 .health = "fail"});

  // ---- go under pm2 ----
  all.push_back({.name = "GoBinaryNotBuilt",
                 .site = "app",
                 .inject = [](T& t) { t.mustOp("rm " + t.dir + "/app"); },
                 .root = "entry point app does not exist (source not deployed, or binary not built)",
                 .fixes = {"cd {dir} && go build -o app ."},
                 .health = "ok"});
  all.push_back({.name = "GoBinaryNotExecutable",
                 .site = "app",
                 .inject = [](T& t) { t.mustOp("chmod a-x " + t.dir + "/app"); },
                 .root = "go entry binary exists but is not executable",
                 .fixes = {"chmod +x {dir}/app"},
                 .health = "ok"});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
}  // namespace zun::e2e
