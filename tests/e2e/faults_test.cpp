// Every root cause the suite can produce with real components, one fault at
// a time, on the stock Debian server of debian_support.h (Debian's nginx or
// apache2 as root, php8.2-fpm through its init script, node and go services
// under the real pm2, self-signed certificates, zun as the operator with
// sudo). For each fault: it is injected into a healthy workspace, diagnose
// must name its root cause and print the fixes of the table, health must
// give the service the level of the table, each printed fix is run as
// printed (by bash, as the operator, answering Enter to every question),
// and diagnose must pass afterwards, with no warning left, as health must.
// The reports leave pm2's daemon as they found it (its process and start
// time), whatever the fault.
//
// A fix that is prose rather than a command ("free disk space ...") is not
// run: the table says what the operator does instead. Commands that only
// show (a log view, a configuration test, namei, lsof) are never among the
// fixes: they are listed under "To look closer", run there, and a log
// view among them ends on its own.
//
// Faults this rig cannot produce, or whose fix cannot run here, are left
// out: pm2 missing ("npm install -g pm2" needs the package registry), systemd units (systemd is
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
#include <map>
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
  std::string site;  // "web" (static), "shop" (php), "api" (node), "app" (go), "py" (python)
  std::string server = "nginx";
  bool cert = false;          // the site's host has a self-signed certificate
  bool smallDisk = false;     // the workspace lives on a small file system of its own
  int inodes = 0;             // ... with this many inodes (0: the default)
  std::function<void(FaultTest&)> inject;
  std::string root;                 // the root cause diagnose names ("~": an expression it matches)
  std::vector<std::string> fixes;   // its fixes as printed ("{dir}", "{port}", ... filled in; "~": an expression)
  std::string health;               // the service's level in health, "" when health does not list it
  std::set<size_t> prose;           // fixes that are not commands: not run
  // What the operator does after reading a fix (by its index).
  std::map<size_t, std::function<void(FaultTest&)>> byHand;
  // What the operator mends before the fixes (a crash's cause the log shows).
  std::function<void(FaultTest&)> mendFirst;
  // Rows of the failed diagnosis that must be there as written ("~": an
  // expression a row matches).
  std::vector<std::string> rows;
  // Lines under "To look closer" that must be there as written.
  std::vector<std::string> closer;
  // Text the Evidence section must not hold (an earlier fault's lines).
  std::string notInEvidence;
  // Text the Evidence section must hold (the server's or the app's lines).
  std::vector<std::string> inEvidence;
  // A command no fix of diagnose may be (advice that changes nothing).
  std::string notAFix;
  // Text health's output must not hold (advice that changes nothing).
  std::string notInHealth;
  // The cause health's document gives the service ("~": an expression).
  std::string healthCause;
  // Lines health's text must hold as written ("~": an expression a line
  // matches), its status line among them.
  std::vector<std::string> healthSays;
  // Why health's cause, for a service it fails, may differ from the root
  // cause diagnose names; "" when it may not.
  std::string healthOwnCause;
  // Before the fixes, `zun run` fails (status 1) and its output holds this.
  std::string runFails;
  // info, service status and doctor run too and say this.
  std::string reportsSay;
  // Checked once the fault is mended.
  std::function<void(FaultTest&)> after;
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
if (fs.existsSync(flag('throw-at-start'))) throw new Error('the settings file is corrupt');
const hang = once('hang-once');
const reset = once('reset-once');
const fail = once('fail-once');
// Set while the app runs: every answer a redirect to the page asked.
const redirectSelf = () => fs.existsSync(flag('redirect-self'));
const port = Number(process.env.PORT) + (fs.existsSync(flag('wrong-port')) ? 1 : 0);
require('http').createServer((q, s) => {
  if (hang) return;
  if (reset) return q.socket.destroy();
  // Set while the app runs: an answer larger than the web server's
  // buffers.
  if (fs.existsSync(flag('big-answer'))) return s.end('api says ' + dep + '\n' + 'x'.repeat(6 << 20) + '\n');
  if (redirectSelf()) {
    s.statusCode = 301;
    s.setHeader('Location', 'http://' + (q.headers.host || '127.0.0.1') + '/');
    return s.end();
  }
  if (fail) {
    // The words of a row's own, where it gives them.
    console.error(fs.existsSync(flag('fail-words')) ? fs.readFileSync(flag('fail-words'), 'utf8')
                                                    : 'handler failed: the session cache is corrupt');
    s.statusCode = 500;
    return s.end('error\n');
  }
  s.end('api says ' + dep + '\n');
}).listen(port, fs.existsSync(flag('other-address')) ? '127.0.0.2' : '127.0.0.1');
)";

// Six connections to port 80 that send a request's start and never its
// end; one apache drops is opened again. Ends after ten minutes.
const char* const kHeldConnections = R"(import selectors, socket, sys, time
host = sys.argv[1]
sel = selectors.DefaultSelector()
def hold():
    try:
        s = socket.create_connection(("127.0.0.1", 80))
        s.sendall(("GET / HTTP/1.1\r\nHost: %s\r\n" % host).encode())
    except OSError:
        return
    sel.register(s, selectors.EVENT_READ)
end = time.time() + 600
while time.time() < end:
    # While apache restarts nothing is taken: tried again each second.
    for _ in range(6 - len(sel.get_map())):
        hold()
    for key, _ in sel.select(timeout=1):
        try:
            gone = not key.fileobj.recv(4096)
        except OSError:
            gone = True
        if gone:
            sel.unregister(key.fileobj)
            key.fileobj.close()
)";

// The python app with a sqlite database of its own: one visit written
// per request.
const char* const kSqliteApp = R"PY(import os, sqlite3, sys, traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
DB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "app.db")
os.makedirs(os.path.dirname(DB), exist_ok=True)
with sqlite3.connect(DB) as c:
    c.execute("create table if not exists visits (at text)")
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            with sqlite3.connect(DB) as c:
                c.execute("insert into visits values (datetime('now'))")
                n = c.execute("select count(*) from visits").fetchone()[0]
            body, code = ("py says %d visits\n" % n).encode(), 200
        except Exception:
            traceback.print_exc(file=sys.stderr); sys.stderr.flush()
            body, code = b"Internal Server Error\n", 500
        self.send_response(code); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
)PY";

// The node app that asks MariaDB with the account its record's env gives
// it.
const char* const kMariaDBLoginApp = R"JS(const { execFile } = require('child_process');
require('http').createServer((q, s) => {
  execFile('mariadb', ['--protocol=TCP', '-h', '127.0.0.1', '-u', process.env.DB_USER, '-p' + process.env.DB_PASS,
                       'shopdb', '-N', '-e', 'select count(*) from orders'], { timeout: 5000 }, (err, out, errOut) => {
    if (err) {
      console.error('query failed: ' + (errOut || err.message).trim());
      s.statusCode = 500;
      return s.end('Internal Server Error\n');
    }
    s.end('api says 42 orders=' + out.trim() + '\n');
  });
}).listen(Number(process.env.PORT), '127.0.0.1');
)JS";

// The node app that writes a row per request to MariaDB's shopdb.visits,
// as the account its record's env gives it.
const char* const kVisitsApp = R"JS(const { execFile } = require('child_process');
require('http').createServer((q, s) => {
  execFile('mariadb', ['--protocol=TCP', '-h', '127.0.0.1', '-u', process.env.DB_USER, '-p' + process.env.DB_PASS,
                       'shopdb', '-N', '-e', 'insert into visits values (now()); select count(*) from visits'],
           { timeout: 5000 }, (err, out, errOut) => {
    if (err) {
      console.error('query failed: ' + (errOut || err.message).trim());
      s.statusCode = 500;
      return s.end('Internal Server Error\n');
    }
    s.end('api says visits=' + out.trim() + '\n');
  });
}).listen(Number(process.env.PORT), '127.0.0.1');
)JS";

// The python app keeping a cache folder under /tmp, made at its start and
// written at each request.
const char* const kPyTmpCache = R"PY(import os, sys, traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
CACHE = "/tmp/pyapp-cache-" + os.environ["PORT"]
os.makedirs(CACHE, exist_ok=True)
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            with open(os.path.join(CACHE, "last-visit"), "w") as f:
                f.write(self.path)
            body, code = b"py says cached\n", 200
        except Exception:
            traceback.print_exc(file=sys.stderr); sys.stderr.flush()
            body, code = b"Internal Server Error\n", 500
        self.send_response(code); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
)PY";

// The python app that asks a backend of its own on 127.0.0.1:8899 at each
// request (urllib, which honours http_proxy).
const char* const kBackendPyApp = R"PY(import os, sys, urllib.request, traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            n = urllib.request.urlopen("http://127.0.0.1:8899/stock", timeout=5).read().decode().strip()
            body, code = ("py says stock %s\n" % n).encode(), 200
        except Exception:
            traceback.print_exc(file=sys.stderr); sys.stderr.flush()
            body, code = b"Internal Server Error\n", 500
        self.send_response(code); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
)PY";

// The service's level in `zun health --json`; "" when it is not listed.
std::string healthLevelOf(const std::string& json, const std::string& target) {
  auto doc = jsonio::Parse(json);
  if (!doc || !doc->is_object() || !doc->contains("services")) return "(no document)";
  for (const auto& s : (*doc)["services"]) {
    if (s["target"] == target) return s["level"].get<std::string>();
  }
  return "";
}

// The cause `zun health --json` gives the service; "" when it gives none.
std::string healthCauseOf(const std::string& json, const std::string& target) {
  auto doc = jsonio::Parse(json);
  if (!doc || !doc->is_object() || !doc->contains("services")) return "(no document)";
  for (const auto& s : (*doc)["services"]) {
    if (s["target"] == target && s.contains("cause")) return s["cause"].get<std::string>();
  }
  return "";
}

class FaultTest : public DebianServerTest, public ::testing::WithParamInterface<Fault> {
 public:
  // What the table's steps use of the server's rig.
  using DebianServerTest::root;
  using DebianServerTest::sb;
  using DebianServerTest::startServer;
  using DebianServerTest::stopServer;
  using DebianServerTest::masterPid;
  using DebianServerTest::serverRunning;

  std::string dir;   // the broken site's service folder
  std::string host;  // its host
  std::string target;
  int port = 0;  // the node service's port
  std::unique_ptr<Background> squatter;  // a program on a port of the web server's
  std::unique_ptr<Background> slowClient;  // a request that holds a php worker
  std::unique_ptr<Background> stray;  // a program of the operator's left running

  std::string fill(std::string text) const {
    const std::pair<std::string, std::string> keys[] = {
        {"{dir}", dir},           {"{root}", root},     {"{port}", std::to_string(port)},
        {"{otherport}", std::to_string(port + 7)}, {"{host}", host}, {"{target}", target}, {"{home}", sb->home}};
    for (const auto& [key, value] : keys) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  }

  // A shell line as the operator, with the operator's environment.
  // Enter at every question of every command of the script: each zun takes
  // a buffer of its own from the input (4 KiB), so there is enough for all.
  RunResult op(const std::string& script, const std::string& input = std::string(1 << 16, '\n')) {
    return sb->Run("/bin/bash", {"-c", script}, input);
  }
  void mustOp(const std::string& script) {
    auto r = op(script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
  }
  void pm2(const std::string& args) { mustOp("pm2 " + args + " >/dev/null"); }
  std::string pm2Status(const std::string& name = "zun_com-example_api") {
    auto r = op("pm2 jlist");
    // The list is pm2's last line, after any notice.
    auto list = jsonio::Parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
    if (!list || !list->is_array()) return "";
    for (const auto& p : *list) {
      if (p.is_object() && p["name"] == name) return p["pm2_env"]["status"].get<std::string>();
    }
    return "";
  }
  // pm2's restarts of the api, -1 when it does not list it.
  int pm2Restarts() {
    auto r = op("pm2 jlist");
    auto list = jsonio::Parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
    if (!list || !list->is_array()) return -1;
    for (const auto& p : *list) {
      if (p.is_object() && p["name"] == "zun_com-example_api") return p["pm2_env"]["restart_time"].get<int>();
    }
    return -1;
  }
  // A page the web server answers for the host once a reload applied. The
  // bound is generous: a machine busy with many tests at once can take
  // long to start a server's workers, and a check that holds ends it.
  void waitFor(const std::function<bool()>& check, const std::string& what) {
    ASSERT_TRUE(WaitUntil(check, 60000)) << what;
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
  // Root's copy of the host's pair beside its file, which root's server
  // presents.
  std::string pairCopies() const {
    return "/etc/" + std::string(GetParam().server == "nginx" ? "nginx" : "apache2") +
           "/sites-available/.zun-certs__" + host + "/live";
  }
  // A certificate pair for the names, valid until end (openssl ca, as the
  // report suites make them), put where the host's record names its pair;
  // with the reload, root's copy gets it too, as a host write would give it.
  void replacePair(const std::string& name, std::chrono::system_clock::time_point end, bool reload = true,
                   std::chrono::system_clock::time_point start = std::chrono::system_clock::now() -
                                                                 std::chrono::hours(240)) {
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
           stamp(start) + " -enddate " + stamp(end) + " 2>/dev/null");
    std::string pair = root + "/ssl/hosts/" + host;
    mustSh("cp " + made + "/fullchain.pem " + made + "/privkey.pem " + pair + "/ && chown " + kTestUser + " " + pair +
           "/*.pem");
    if (!reload) return;
    mustSh("cp " + made + "/fullchain.pem " + made + "/privkey.pem " + pairCopies() + "/");
    reloadServer();
    // The server presents the new pair once the reload took effect.
    std::string fingerprint = Sh("openssl x509 -noout -fingerprint -in " + made + "/fullchain.pem").out;
    waitFor(
        [&] {
          auto r = Sh("echo | openssl s_client -connect 127.0.0.1:443 -servername " + host +
                      " 2>/dev/null | openssl x509 -noout -fingerprint");
          return r.out == fingerprint && settled();
        },
        "the server does not present the new pair");
  }
  // A pair on record that vouches for itself is the one a client is given
  // to trust; an authority's is checked against the machine's store.
  bool recordSelfIssued() {
    auto r = Sh("openssl x509 -noout -subject -issuer -nameopt RFC2253 -in " + root + "/ssl/hosts/" + host +
                "/fullchain.pem");
    size_t nl = r.out.find('\n');
    if (r.status != 0 || nl == std::string::npos || !r.out.starts_with("subject=")) return false;
    std::string issuer = r.out.substr(nl + 1);
    while (!issuer.empty() && issuer.back() == '\n') issuer.pop_back();
    return issuer.starts_with("issuer=") && r.out.substr(8, nl - 8) == issuer.substr(7);
  }
  // What a client of this machine meets at the site: the operator's own
  // program (curl, as the operator, with the operator's environment), the
  // name resolved as the system resolves it, the pair on record trusted,
  // the request made. True when it gets no answer, a server's error, a
  // refusal or the default host's page, or when following the redirects
  // fails (a refused or broken hop, too many of them, a timeout) or ends
  // on a redirect.
  bool clientFails() {
    std::string url = std::string(cert() ? "https://" : "http://") + host + "/";
    std::string trust = cert() && recordSelfIssued() ? " --cacert " + root + "/ssl/hosts/" + host + "/fullchain.pem" : "";
    // It follows redirects as browsers do, and gives up after ten.
    auto r = op("curl -s -L --max-redirs 10 --noproxy '*' --max-time 10" + trust + " -w '\\n%{http_code}' " + url, "");
    if (r.status != 0) return true;
    std::string code = r.out.substr(r.out.rfind('\n') + 1);
    if (code == "000" || code.empty()) return true;
    int status = std::stoi(code);
    return status >= 500 || status == 400 || status == 401 || status == 403 || status == 407 || status == 414 ||
           status == 421 || status == 431 ||
           (status >= 300 && status < 400) ||
           (status == 404 && r.out.find("Application Not Found") != std::string::npos) ||
           (GetParam().site == "shop" && shownSource(r.out.substr(0, r.out.rfind('\n'))));
  }
  // PHP's source in a page's body: its open tag, the short ones among
  // them, at the body's start or a line's.
  static bool shownSource(const std::string& body) {
    for (const char* tag : {"<?php", "<?=", "<? ", "<?\n"}) {
      if (body.starts_with(tag) || body.find("\n" + std::string(tag)) != std::string::npos) return true;
    }
    return false;
  }
  // The files of the servers' and the workspace's folders, each with its
  // size: what a report must neither make nor truncate (logs may grow).
  std::map<std::string, uintmax_t> filesNow() const {
    std::map<std::string, uintmax_t> out;
    for (const std::string dir : {"/run", "/var/log", "/etc/nginx", "/etc/apache2", "/etc/php", "/etc/hosts",
                                  root.c_str()}) {
      std::error_code ec;
      if (!fs::exists(dir, ec)) continue;
      if (!fs::is_directory(dir, ec)) {
        out[dir] = fs::file_size(dir, ec);
        continue;
      }
      for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string path = it->path().string();
        // sudo's own time stamps.
        if (path.starts_with("/run/sudo")) continue;
        if (it->is_regular_file(ec)) out[path] = it->file_size(ec);
      }
    }
    return out;
  }
  // pm2's daemon as the process table shows it: each pid with its start.
  static std::set<std::string> pm2Daemons() {
    // The daemon forks each app's process, which bears its title until it
    // runs the app: a process whose parent bears it too is one of those.
    std::map<std::string, std::pair<std::string, std::string>> titled;  // pid: parent, start
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!ReadFile("/proc/" + pid + "/cmdline").starts_with("PM2 v")) continue;
      std::string stat = ReadFile("/proc/" + pid + "/stat");
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field, parent;
      for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 4) parent = field;
      }
      titled[pid] = {parent, field};
    }
    std::set<std::string> found;
    for (const auto& [pid, about] : titled) {
      if (!titled.count(about.first)) found.insert(pid + " started " + about.second);
    }
    return found;
  }

 protected:
  void TearDown() override {
    // A helper that holds the server's workers lets them go before the
    // rig's server and folders do.
    slowClient.reset();
    DebianServerTest::TearDown();
  }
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
      // A workspace of its own, 64 MiB (and as many inodes as asked), that
      // a file, or many, can fill.
      fs::create_directories(root);
      std::string inodes = f.inodes > 0 ? ",nr_inodes=" + std::to_string(f.inodes) : "";
      mustSh("mount -t tmpfs -o size=64m" + inodes + ",mode=0755 tmpfs " + root + " && chown " + kTestUser + " " +
             root);
    }
    ASSERT_NO_FATAL_FAILURE(startServer(f.server));
    auto s = setup(f.server);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    const std::map<std::string, std::string> types = {
        {"web", "static"}, {"shop", "php"}, {"api", "node"}, {"app", "go"}, {"py", "python"}};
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
    // Healthy to begin with, and free of alarms.
    waitFor([&] { return answers(200); }, host + " does not answer");
    auto healthy = diagnose();
    ASSERT_EQ(healthy.status, 0) << healthy.out << healthy.err;
    ASSERT_EQ(healthy.out.find("[WARN]"), std::string::npos) << healthy.out;
    auto health = this->health();
    ASSERT_EQ(healthLevelOf(health.out, target), "ok") << health.out << health.err;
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
  // The operator at the terminal answers the consent question with Enter.
  RunResult health(bool json = true) {
    return sb->Zun(json ? std::vector<std::string>{"health", "--json"} : std::vector<std::string>{"health"},
                   std::string(4, '\n'));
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

// The lines under "To look closer".
std::vector<std::string> closerLooks(const std::string& out) {
  std::vector<std::string> looks;
  size_t at = out.find("\nTo look closer:\n");
  if (at == std::string::npos) return looks;
  std::istringstream lines(out.substr(at + 17));
  for (std::string line; std::getline(lines, line) && line.starts_with("     ");) looks.push_back(line.substr(5));
  return looks;
}

// Every fix line of every group, "Verify:" left out.
std::vector<std::string> allFixes(const std::string& out) {
  std::vector<std::string> fixes;
  size_t at = out.find("\nSuggested fix ");
  size_t end = out.find("Verify:", at);
  if (at == std::string::npos || end == std::string::npos) return fixes;
  std::istringstream lines(out.substr(at, end - at));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("     ")) fixes.push_back(line.substr(5));
  }
  return fixes;
}

std::string evidenceOf(const std::string& out) {
  size_t at = out.find("\nEvidence\n");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find("\nSuggested fix ", at) - at);
}

bool isLook(const std::string& whole) {
  std::string command = whole.starts_with("sudo ") ? whole.substr(5) : whole;
  for (const char* look :
       {"namei ", "lsof ", "zun service logs ", "zun doctor", "journalctl ", "mariadb -e 'SHOW ", "mysql -e 'SHOW "}) {
    if (command.starts_with(look)) return true;
  }
  return command.find(" -t   #") != std::string::npos || command.ends_with(" -t");
}

TEST_P(FaultTest, DiagnoseNamesTheRootCauseAndItsFixesWork) {
  const Fault& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(f.inject(*this));

  // The reports change nothing: pm2's daemon is the one they found, or
  // still none; no file is made or truncated (a stopped server's pid file
  // included).
  auto daemons = pm2Daemons();
  auto files = filesNow();
  bool clientFailed = clientFails();
  auto broken = diagnose();
  ASSERT_EQ(broken.status, 1) << broken.out << broken.err;
  if (f.root.starts_with("~")) {
    EXPECT_TRUE(std::regex_match(rootCause(broken.out), std::regex(fill(f.root.substr(1))))) << broken.out;
  } else {
    EXPECT_EQ(rootCause(broken.out), fill(f.root)) << broken.out;
  }
  auto fixes = rootFixes(broken.out);
  ASSERT_EQ(fixes.size(), f.fixes.size()) << broken.out;
  for (size_t i = 0; i < fixes.size(); ++i) {
    if (f.fixes[i].starts_with("~")) {
      EXPECT_TRUE(std::regex_match(fixes[i], std::regex(fill(f.fixes[i].substr(1))))) << broken.out;
    } else {
      EXPECT_EQ(fixes[i], fill(f.fixes[i])) << broken.out;
    }
  }
  for (const auto& fix : allFixes(broken.out)) EXPECT_FALSE(isLook(fix)) << fix << "\n" << broken.out;
  auto looks = closerLooks(broken.out);
  for (const auto& look : looks) EXPECT_TRUE(isLook(look)) << look << "\n" << broken.out;
  for (const auto& look : f.closer) {
    EXPECT_NE(std::find(looks.begin(), looks.end(), fill(look)), looks.end()) << fill(look) << "\n" << broken.out;
  }
  for (const auto& row : f.rows) {
    if (row.starts_with("~")) {
      EXPECT_TRUE(std::regex_search(broken.out, std::regex("\n" + fill(row.substr(1)) + "\n"))) << row << broken.out;
    } else {
      EXPECT_NE(broken.out.find("\n" + fill(row) + "\n"), std::string::npos) << broken.out;
    }
  }
  if (!f.notInEvidence.empty()) {
    EXPECT_EQ(evidenceOf(broken.out).find(fill(f.notInEvidence)), std::string::npos) << broken.out;
  }
  for (const auto& text : f.inEvidence) {
    EXPECT_NE(evidenceOf(broken.out).find(fill(text)), std::string::npos) << fill(text) << "\n" << broken.out;
  }
  if (!f.notAFix.empty()) {
    for (const auto& fix : allFixes(broken.out)) {
      EXPECT_FALSE(fix.starts_with(fill(f.notAFix))) << fix << "\n" << broken.out;
    }
  }

  auto health = this->health();
  EXPECT_EQ(healthLevelOf(health.out, target), f.health) << health.out << health.err;
  if (f.healthCause.starts_with("~")) {
    EXPECT_TRUE(std::regex_match(healthCauseOf(health.out, target), std::regex(fill(f.healthCause.substr(1)))))
        << health.out;
  } else if (!f.healthCause.empty()) {
    EXPECT_EQ(healthCauseOf(health.out, target), fill(f.healthCause)) << health.out;
  }
  // One engine: a service health fails has the root cause diagnose names
  // as its cause, wherever diagnose identifies one.
  if (healthLevelOf(health.out, target) == "fail" && f.healthOwnCause.empty()) {
    std::string cause = healthCauseOf(health.out, target);
    RunResult named = broken;
    // A state that moved on meanwhile (a crash loop pm2 has given up on
    // since) is compared at health's moment: diagnose is asked again.
    if (cause.find(rootCause(named.out)) == std::string::npos) named = diagnose();
    std::string root = rootCause(named.out);
    if (!root.empty() && root != "not identified") {
      EXPECT_NE(cause.find(root), std::string::npos)
          << "health's cause is not diagnose's root cause\n" << health.out << named.out;
    }
  }
  // Whenever a client fails, both reports fail.
  if (clientFailed) {
    EXPECT_EQ(broken.status, 1) << "a client fails, yet diagnose passes\n" << broken.out;
    EXPECT_EQ(health.status, 1) << "a client fails, yet health passes\n" << health.out;
  }
  if (!f.notInHealth.empty() || !f.healthSays.empty()) {
    auto text = this->health(false);
    if (!f.notInHealth.empty()) {
      EXPECT_EQ(text.out.find(f.notInHealth), std::string::npos) << text.out;
    }
    for (const auto& line : f.healthSays) {
      if (line.starts_with("~")) {
        EXPECT_TRUE(std::regex_search(text.out, std::regex("\n" + fill(line.substr(1)) + "\n"))) << line << text.out;
      } else {
        EXPECT_NE(text.out.find("\n" + fill(line) + "\n"), std::string::npos) << fill(line) << "\n" << text.out;
      }
    }
  }
  auto after = filesNow();
  for (const auto& [path, size] : after) {
    auto was = files.find(path);
    EXPECT_NE(was, files.end()) << "a report made " << path;
    if (was == files.end()) continue;
    if (!path.starts_with("/var/log/")) {
      EXPECT_EQ(size, was->second) << "a report changed " << path;
    }
    EXPECT_GE(size, was->second) << "a report truncated " << path;
  }
  if (!f.reportsSay.empty()) {
    for (std::vector<std::string> report : {std::vector<std::string>{"info", target}, {"service", "status"}, {"doctor"}}) {
      auto r = sb->Zun(report);
      EXPECT_NE((r.out + r.err).find(f.reportsSay), std::string::npos) << report[0] << "\n" << r.out << r.err;
    }
  }
  EXPECT_EQ(pm2Daemons(), daemons) << "a report started or replaced pm2's daemon";

  // Looks only show; a log view among them ends by itself.
  for (const auto& look : looks) {
    auto r = op("timeout 30 " + look + " </dev/null");
    if (look.starts_with("zun service logs ")) {
      EXPECT_EQ(r.status, 0) << look << "\n" << r.out << r.err;
    }
  }
  if (!f.runFails.empty()) {
    auto run = op("zun run");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(fill(f.runFails)), std::string::npos) << run.out << run.err;
  }
  if (f.mendFirst) {
    ASSERT_NO_FATAL_FAILURE(f.mendFirst(*this));
  }

  for (size_t i = 0; i < fixes.size(); ++i) {
    if (!f.prose.count(i)) {
      auto r = op(fixes[i]);
      EXPECT_EQ(r.status, 0) << fixes[i] << "\n" << r.out << r.err;
    }
    if (auto hand = f.byHand.find(i); hand != f.byHand.end()) {
      ASSERT_NO_FATAL_FAILURE(hand->second(*this));
    }
  }

  // The next diagnosis passes, free of alarms: an earlier fault's lines no
  // longer warn (a reload applies after its command has returned, and a
  // restarted process takes a moment to listen).
  RunResult fixed;
  bool passed = WaitUntil(
      [&] {
        fixed = diagnose();
        return fixed.status == 0 && fixed.out.find("[WARN]") == std::string::npos;
      },
      30000);
  EXPECT_TRUE(passed) << fixed.out << fixed.err;
  if (!f.health.empty()) {
    auto after = this->health();
    EXPECT_EQ(healthLevelOf(after.out, target), "ok") << after.out;
  }
  if (f.after) {
    ASSERT_NO_FATAL_FAILURE(f.after(*this));
  }
}

const std::string kRunHere = "zun run";
// The sha256 of the static site's page ("static site\n"), as a Git LFS
// pointer names its object.
constexpr const char* kStaticPageOid = "e23024b4a5ce35c2f9395cb3cfc6c8a72d1dce841ff482d3d2cd99d845308515";

// Takes the test account out of the key group and the group away, as
// before the test (a line for root).
std::string dropKeyGroup() {
  return "gpasswd -d " + std::string(kTestUser) + " appkeys >/dev/null 2>&1; groupdel appkeys >/dev/null 2>&1";
}

// A shell line that sets API_KEY in the env of the record's service "app".
std::string setEnvInRecord(const std::string& record, const std::string& key) {
  return "python3 - " + record + " <<'P'\nimport json, sys\np = sys.argv[1]\nd = json.load(open(p))\n"
         "for s in d['services']:\n    if s['name'] == 'app':\n        s.setdefault('env', {})['API_KEY'] = '" +
         key + "'\njson.dump(d, open(p, 'w'), indent=2)\nP\n";
}

// An authority's chain for host in made: root.pem (trusted by this test's
// /etc only), int.pem, leaf.pem and the leaf's privkey.pem.
void makeAuthorityChain(const std::string& made, const std::string& host) {
  mustSh("set -e; mkdir -p " + made + "; cd " + made +
         "; openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Fault Root' "
         "-days 30 -out root.pem -addext basicConstraints=critical,CA:TRUE -addext "
         "keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; openssl req -newkey rsa:2048 -nodes "
         "-keyout int.key -subj '/CN=Fault Intermediate' -out int.csr 2>/dev/null; printf "
         "'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n' "
         "> int.ext; openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial "
         "-days 30 -out int.pem -extfile int.ext 2>/dev/null; openssl req -newkey rsa:2048 -nodes "
         "-keyout privkey.pem -subj /CN=" + host + " -out leaf.csr 2>/dev/null; printf "
         "'subjectAltName=DNS:" + host + "\\nextendedKeyUsage=serverAuth\\n' > leaf.ext; "
         "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -days 20 "
         "-out leaf.pem -extfile leaf.ext 2>/dev/null; cat root.pem >> /etc/ssl/certs/ca-certificates.crt");
}

// The machine's MariaDB started on folders private to the test (its
// mount namespace).
void startTheTestsMariaDB(FaultTest& t) {
  mustSh("mount -t tmpfs -o mode=0755 tmpfs /var/lib/mysql && chown mysql:mysql /var/lib/mysql && "
         "install -d -o mysql -g root /run/mysqld && mount -t tmpfs -o mode=0755 tmpfs /run/mysqld "
         "&& chown mysql:root /run/mysqld && "
         "mariadb-install-db --user=mysql --skip-test-db >/dev/null 2>&1 && "
         // The package's script gives the server 30 s to answer, which a
         // machine busy with many tests at once may not give it.
         "MYSQLD_STARTUP_TIMEOUT=180 /etc/init.d/mariadb start 2>&1");
  t.waitFor([] { return Sh("mariadb-admin ping >/dev/null 2>&1").status == 0; }, "mariadb is not up");
}

// The test's MariaDB, and the node api made to connect to it at dbHost at
// each request: it answers 200 once the database does.
void apiOnMariaDB(FaultTest& t, const std::string& dbHost) {
  startTheTestsMariaDB(t);
  t.sb->Write(t.dir + "/app.js", R"JS(const net = require('net');
require('http').createServer((q, s) => {
  const db = net.connect(3306, ')JS" + dbHost + R"JS(');
  db.setTimeout(3000);
  db.once('data', () => { db.destroy(); s.end('api says 42\n'); });
  const fail = (e) => {
    console.error(e);
    db.destroy(); s.statusCode = 500; s.end('Internal Server Error\n');
  };
  db.once('error', fail);
  db.once('timeout', () => fail(new Error('the database does not answer')));
}).listen(Number(process.env.PORT), '127.0.0.1');
)JS");
  Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
  t.pm2("restart zun_com-example_api");
  // Asked on its own port: a request through the web server while the app
  // restarts leaves the server a line of its own.
  t.waitFor(
      [&] {
        return Sh("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" + std::to_string(t.port) +
                  "/")
                   .out == "200";
      },
      "the api does not answer with its database up");
}

// The api's dependency as a native module: its binding.gyp and C source
// (the module's answer is 42), loaded from build/Release by its index.js.
void writeNativeDependency(FaultTest& t) {
  std::string dep = t.dir + "/dep";
  t.sb->Write(dep + "/binding.gyp",
              "{ \"targets\": [ { \"target_name\": \"zun_dep\", \"sources\": [ \"zun_dep.c\" ] } "
              "] }\n");
  t.sb->Write(dep + "/zun_dep.c",
              "#include <node_api.h>\n"
              "static napi_value Init(napi_env env, napi_value exports) {\n"
              "  napi_value answer;\n"
              "  napi_create_int32(env, 42, &answer);\n"
              "  return answer;\n"
              "}\n"
              "NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)\n");
  t.sb->Write(dep + "/index.js", "module.exports = require('./build/Release/zun_dep.node');\n");
  Sh("chown -R " + std::string(kTestUser) + " " + dep);
}

// libzunrate.so.1 (soname, file and development link) built into
// /usr/local/lib, from the source rate.c the row wrote, and known to the
// loader.
void installRateLibrary(FaultTest& t) {
  mustSh("set -e; cd " + t.sb->root + "; gcc -shared -fPIC -Wl,-soname,libzunrate.so.1 -o "
         "/usr/local/lib/libzunrate.so.1.0 rate.c; ln -sf libzunrate.so.1.0 /usr/local/lib/libzunrate.so.1; "
         "ln -sf libzunrate.so.1 /usr/local/lib/libzunrate.so; ldconfig");
}

void buildGoAppOnTheLibrary(FaultTest& t);

// This test's own /usr/local/lib (a copy mounted over the machine's) and
// the source of a library to build there.
void ownUsrLocalLib(FaultTest& t) {
  std::string lib = t.sb->root + "/usr-local-lib";
  mustSh("mkdir -p " + lib + " && cp -a /usr/local/lib/. " + lib + "/ && mount --bind " + lib + " /usr/local/lib");
  t.sb->Write(t.sb->root + "/rate.c", "int zunrate(void) { return 7; }\n");
}

// The go service built with cgo against libzunrate.so.1 in this test's
// own /usr/local/lib, and answering from that build.
void linkGoAppToALibrary(FaultTest& t) {
  ownUsrLocalLib(t);
  installRateLibrary(t);
  buildGoAppOnTheLibrary(t);
}

// libzunrate1, a Debian package of libzunrate.so.1 in /usr/local/lib,
// installed by apt from a local repository: dpkg's and apt's state of
// this test only (overlays), with that repository apt's only source.
void installRatePackage(FaultTest& t) {
  std::string w = t.sb->root + "/pkgstate";
  std::string script = "set -e; mkdir -p " + w + "; mount -t tmpfs -o mode=0755 tmpfs " + w + "; W=" + w +
                       "; for d in /var/lib/dpkg /var/lib/apt /var/cache/apt; do n=$(echo $d | tr / _); "
                       "mkdir $W/$n-u $W/$n-w; mount -t overlay overlay -o "
                       "lowerdir=$d,upperdir=$W/$n-u,workdir=$W/$n-w $d; done; "
                       "mkdir -p $W/pkg/DEBIAN $W/pkg/usr/local/lib $W/repo; "
                       "gcc -shared -fPIC -Wl,-soname,libzunrate.so.1 -o $W/pkg/usr/local/lib/libzunrate.so.1.0 " +
                       t.sb->root + "/rate.c; ln -s libzunrate.so.1.0 $W/pkg/usr/local/lib/libzunrate.so.1; "
                       "printf 'Package: libzunrate1\nVersion: 1.0\nArchitecture: %s\nMaintainer: op "
                       "<op@zun.test>\nDescription: the rate library\n' $(dpkg --print-architecture) > "
                       "$W/pkg/DEBIAN/control; printf '#!/bin/sh\nldconfig\n' > $W/pkg/DEBIAN/postinst; "
                       "chmod 755 $W/pkg/DEBIAN/postinst; dpkg-deb --root-owner-group -b $W/pkg "
                       "$W/repo/libzunrate1_1.0.deb >/dev/null; cd $W/repo; f=libzunrate1_1.0.deb; "
                       "{ cat $W/pkg/DEBIAN/control; printf 'Filename: ./%s\nSize: %s\nSHA256: %s\n\n' $f "
                       "$(stat -c %s $f) $(sha256sum $f | cut -d' ' -f1); } > Packages; "
                       "rm -f /etc/apt/sources.list.d/*; echo \"deb [trusted=yes] file:$W/repo ./\" > "
                       "/etc/apt/sources.list; apt-get update -qq >/dev/null 2>&1; "
                       "apt-get install -y -qq libzunrate1 >/dev/null 2>&1";
  mustSh(script);
}

// The go service's rate.go calls the library (cgo), built and answering;
// its program linked to libzunrate.so.1.
void buildGoAppOnTheLibrary(FaultTest& t) {
  t.sb->Write(t.dir + "/rate.go",
              "package main\n\n// #cgo LDFLAGS: -lzunrate\n// int zunrate(void);\nimport \"C\"\n\n"
              "var rate = int(C.zunrate())\n");
  Sh("chown " + std::string(kTestUser) + " " + t.dir + "/rate.go");
  t.mustOp("cd " + t.dir + " && CGO_ENABLED=1 go build -o app . && zun service restart " + t.target +
           " >/dev/null 2>&1");
  t.waitFor([&] { return t.answers(200); }, "the app does not answer on its library");
  if (Sh("ldd " + t.dir + "/app").out.find("libzunrate.so.1 => /usr/local/lib/") == std::string::npos) {
    throw std::runtime_error("the app is not linked to libzunrate.so.1");
  }
}

// What apiOnMariaDB started, stopped and its folders unmounted: no
// MariaDB outlives the row.
void stopTheTestsMariaDB() {
  mustSh("service mariadb stop >/dev/null 2>&1");
  EXPECT_NE(Sh("mariadb-admin ping >/dev/null 2>&1").status, 0);
  mustSh("umount /run/mysqld && umount /var/lib/mysql");
}

// The node api on MariaDB's shopdb (two orders), as 'shopapp' with the
// password in its record's env, answering from it.
void setShopAppAccount(FaultTest& t, const std::string& pass) {
  t.mustOp("python3 - " + t.root +
           "/domains/com-example/services.config.json <<'P'\nimport json, sys\np = sys.argv[1]\n"
           "d = json.load(open(p))\nfor s in d['services']:\n    if s['name'] == 'api':\n"
           "        s.setdefault('env', {}).update({'DB_USER': 'shopapp', 'DB_PASS': '" +
           pass + "'})\njson.dump(d, open(p, 'w'), indent=2)\nP\n");
}

// The node api writing its visits to MariaDB's shopdb as 'shopapp'.
void visitsApp(FaultTest& t) {
  startTheTestsMariaDB(t);
  mustSh("mariadb -e \"create database shopdb; create table shopdb.visits (at datetime); create user "
         "'shopapp'@'localhost' identified by 'S3cret-1'; create user 'shopapp'@'127.0.0.1' identified by "
         "'S3cret-1'; grant all on shopdb.* to 'shopapp'@'localhost'; grant all on shopdb.* to "
         "'shopapp'@'127.0.0.1';\"");
  t.sb->Write(t.dir + "/app.js", kVisitsApp);
  Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
  setShopAppAccount(t, "S3cret-1");
  t.op("zun service stop " + t.target + " >/dev/null 2>&1; zun service start " + t.target + " >/dev/null 2>&1");
  t.waitFor([&] { return HttpGet(t.host).body.find("visits=") != std::string::npos; },
            "the api does not answer with its database");
}

// The node api answering from MariaDB's shopdb (two orders) as 'shopapp'.
void shopDbApp(FaultTest& t) {
  apiOnMariaDB(t, "127.0.0.1");
  mustSh("mariadb -e \"create database shopdb; create table shopdb.orders (id int); insert into shopdb.orders "
         "values (1),(2); create user 'shopapp'@'localhost' identified by 'S3cret-1'; create user "
         "'shopapp'@'127.0.0.1' identified by 'S3cret-1'; grant all on shopdb.* to 'shopapp'@'localhost'; grant "
         "all on shopdb.* to 'shopapp'@'127.0.0.1';\"");
  t.sb->Write(t.dir + "/app.js", kMariaDBLoginApp);
  Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
  setShopAppAccount(t, "S3cret-1");
  t.op("zun service stop " + t.target + " >/dev/null 2>&1; zun service start " + t.target + " >/dev/null 2>&1");
  t.waitFor([&] { return HttpGet(t.host).body.find("orders=2") != std::string::npos; },
            "the api does not answer with its database");
}

std::vector<Fault> faults() {
  using T = FaultTest;
  using namespace std::chrono_literals;
  auto wait = [](T& t, const std::function<bool()>& check, const std::string& what) { t.waitFor(check, what); };
  std::vector<Fault> all;

  // ---- PHP and node failures in their own words ----
  // A memory_limit the operator set in the site's .user.ini, too low for
  // the page: PHP's fatal error names the limit; the fix names the file
  // and line, and the reload gives the pool's workers the new value
  // (they keep a .user.ini they read for five minutes).
  all.push_back({.name = "PHPMemoryLimitTooLowInUserIni",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php $catalogue = str_repeat(\"x\", 8 << "
                                "20);' 'echo \"shop says \", 6 * 7, \"\\n\";' > public/index.php; "
                                "git commit -qam 'the catalogue in memory'; git push -q 2>/dev/null; "
                                "printf '%s\\n' '; the shop runs small' 'memory_limit = 4M' > public/.user.ini; "
                                "zun service reload " + t.target + " >/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~PHP runs out of the memory its memory_limit allows: memory_limit = 4M \\(line 2 of "
                         "{dir}/public/\\.user\\.ini\\) \\(Allowed memory size of 4194304 bytes exhausted .* in "
                         "{dir}/public/index\\.php on line 1\\)",
                 .fixes = {"editor {dir}/public/.user.ini   # raise memory_limit at line 2 (e.g. to 128M)",
                           "zun service reload {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.mustOp("sed -i 's/^memory_limit = 4M$/memory_limit = 128M/' " + t.dir +
                                        "/public/.user.ini");
                             }}},
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // auto_prepend_file in the site's .user.ini names a file that is not
  // there: no script runs.
  all.push_back({.name = "PHPPrependFileMissingInUserIni",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; printf '%s\\n' 'auto_prepend_file = " + t.dir + "/bootstrap.php' > " + t.dir +
                                "/public/.user.ini; zun service reload " + t.target + " >/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "PHP cannot open {dir}/bootstrap.php, which it must run before every script: "
                         "auto_prepend_file = {dir}/bootstrap.php (line 1 of {dir}/public/.user.ini) (Failed opening "
                         "required '{dir}/bootstrap.php')",
                 .fixes = {"editor {dir}/public/.user.ini   # take auto_prepend_file out of line 1 (or make "
                           "{dir}/bootstrap.php exist)",
                           "zun service reload {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i '/^auto_prepend_file/d' " + t.dir + "/public/.user.ini"); }}},
                 .healthSays = {"[FAIL] {target}"}});
  // An extension turned off for php-fpm alone: the page's call of one of
  // its functions is undefined. The module's ini is still there, so it is
  // enabled again rather than installed.
  all.push_back({.name = "PHPExtensionDisabledForFPM",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php echo ctype_digit(\"42\") ? \"shop says "
                                "42\\n\" : \"no\\n\";' > public/index.php; git commit -qam ctype; git push -q 2>/dev/null");
                       wait(t, [&] { return t.answers(200); }, "the shop does not answer with ctype loaded");
                       mustSh("phpdismod -v 8.2 -s fpm ctype && service php8.2-fpm restart >/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "ctype_digit() belongs to PHP's extension ctype, which php-fpm 8.2 does not load (Uncaught "
                         "Error: Call to undefined function ctype_digit() in {dir}/public/index.php on line 1)",
                 .fixes = {"sudo phpenmod -v 8.2 -s fpm ctype && sudo service php8.2-fpm restart"},
                 .health = "fail",
                 .notAFix = "zun deploy",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // A file the page requires, copied in by root with mode 0600: the
  // pool's account (the operator's) may not read it; PHP opens it again on
  // the next request, with no restart.
  all.push_back({.name = "PHPRequiredFileRootsOnly",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php return 42;' > config.php; printf '%s\\n' "
                                "'<?php $n = require __DIR__ . \"/../config.php\"; echo \"shop says \", $n, \"\\n\";' > "
                                "public/index.php; git add -A; git commit -qm config; git push -q 2>/dev/null");
                       wait(t, [&] { return t.answers(200); }, "the shop does not answer with its settings");
                       mustSh("chown root:root " + t.dir + "/config.php && chmod 600 " + t.dir + "/config.php");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "PHP may not read {dir}/config.php (mode 0600, owner root) (require({dir}/config.php): "
                         "Failed to open stream: Permission denied)",
                 .fixes = {"sudo chown zuntest {dir}/config.php && chmod u+r {dir}/config.php"},
                 .health = "fail",
                 .notAFix = "zun deploy",
                 .healthSays = {"[FAIL] {target}"},
                 // The pool's own read, no one else's.
                 .after = [](T& t) {
                   EXPECT_EQ(Sh("stat -c '%U %a' " + t.dir + "/config.php").out, "zuntest 600\n");
                   EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n");
                 }});
  // The app's package.json made to declare ES modules: node refuses the
  // CommonJS entry at once, and pm2's loader keeps the process that never
  // listens online.
  all.push_back({.name = "NodeCommonJSEntryLoadedAsAnESModule",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("printf '%s\\n' '{' '  \"name\": \"api\",' '  \"type\": \"module\",' "
                                "'  \"version\": \"1.0.0\",' '  \"dependencies\": {\"zun-dep\": \"file:./dep\"}' '}' > " +
                                t.dir + "/package.json");
                       t.pm2("restart zun_com-example_api");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "node loads the app's app.js as an ES module (\"type\": \"module\" at line 3 of "
                         "{dir}/package.json), but it is CommonJS (require is not defined in ES module scope)",
                 .fixes = {"editor {dir}/package.json   # take the \"type\": \"module\" out of line 3 (or rename app.js "
                           "to .cjs)",
                           "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i '/\"type\": \"module\"/d' " + t.dir + "/package.json"); }}},
                 .healthSays = {"[FAIL] {target}"}});
  // The app reads its settings at start, from a file of its git tree.
  auto readsSettings = [wait](T& t) {
    std::string app = kNodeApp;
    app.insert(app.find('\n', app.find('\n') + 1) + 1,
               "const settings = JSON.parse(fs.readFileSync(path.join(__dirname, 'config.json'), 'utf8'));\n");
    t.sb->Write(t.dir + "/app.js", app);
    t.sb->Write(t.dir + "/config.json", "{\"greeting\": \"api says\"}\n");
    Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js " + t.dir + "/config.json");
    t.mustOp("cd " + t.dir + " && printf 'node_modules/\\n' > .gitignore && git init -q -b main && git add -A && "
             "git -c user.email=op@zun.test -c user.name=op commit -qm app");
    t.pm2("restart zun_com-example_api");
    wait(t, [&] { return t.answers(200); }, "the api does not answer with its settings");
  };
  auto crashAgain = [](T& t) {
    int before = t.pm2Restarts();
    t.pm2("restart zun_com-example_api");
    ASSERT_TRUE(WaitUntil([&] { return t.pm2Restarts() >= before + 3; }, 60000))
        << "pm2 does not start the crashing process again";
  };
  all.push_back({.name = "NodeSettingsFileGone",
                 .site = "api",
                 .inject =
                     [readsSettings, crashAgain](T& t) {
                       ASSERT_NO_FATAL_FAILURE(readsSettings(t));
                       t.mustOp("rm " + t.dir + "/config.json");
                       ASSERT_NO_FATAL_FAILURE(crashAgain(t));
                     },
                 .root = "the app cannot open {dir}/config.json: it is not there (ENOENT: no such file or directory, "
                         "open '{dir}/config.json')",
                 .fixes = {"cd {dir} && git checkout -- config.json && zun service restart {target}"},
                 .health = "fail",
                 .healthSays = {"[FAIL] {target}"}});
  // The settings file made root's and closed (a copy made with sudo): the
  // app's account may not read it.
  all.push_back({.name = "NodeSettingsFileMadeRoots",
                 .site = "api",
                 .inject =
                     [readsSettings, crashAgain](T& t) {
                       ASSERT_NO_FATAL_FAILURE(readsSettings(t));
                       mustSh("chown root:root " + t.dir + "/config.json && chmod 0600 " + t.dir + "/config.json");
                       ASSERT_NO_FATAL_FAILURE(crashAgain(t));
                     },
                 .root = "the app may not read {dir}/config.json (mode 0600, owner root) (EACCES: permission denied, "
                         "open '{dir}/config.json')",
                 .fixes = {"sudo chown zuntest {dir}/config.json && chmod u+r {dir}/config.json && zun service "
                           "restart {target}"},
                 .health = "fail",
                 .healthSays = {"[FAIL] {target}"},
                 // The app's own read, no one else's.
                 .after = [](T& t) { EXPECT_EQ(Sh("stat -c '%U %a' " + t.dir + "/config.json").out, "zuntest 600\n"); }});
  // A comma taken out of the app's package.json and the app restarted:
  // node cannot parse it before it runs a line of the app, and says where.
  all.push_back({.name = "NodePackageJsonSyntaxError",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("sed -i 's/\"version\": \"1.0.0\",/\"version\": \"1.0.0\"/' " + t.dir +
                                "/package.json && ! grep -q '\"1.0.0\",' " + t.dir + "/package.json");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "node cannot parse {dir}/package.json, so the app never starts: Expected ',' or '}' after "
                         "property value in JSON at position 35 (line 1)",
                 .fixes = {"editor {dir}/package.json   # correct line 1 (Expected ',' or '}' after property value in "
                           "JSON at position 35)",
                           "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("sed -i 's/\"version\": \"1.0.0\" /\"version\": \"1.0.0\", /' " +
                                        t.dir + "/package.json");
                             }}},
                 .inEvidence = {"SyntaxError: Error parsing {dir}/package.json: Expected ',' or '}' after property "
                                "value in JSON at position 35"},
                 .healthCause = "node cannot parse {dir}/package.json, so the app never starts: Expected ',' or '}' "
                                "after property value in JSON at position 35 (line 1)",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "api says 42\n"); }});
  // The hosts file made readable by root alone: root's programs still
  // resolve the site's name, the operator's (and any other account's) do
  // not, though the entry is there. Each test has /etc as an overlay of
  // its own, so the mode goes with it whatever the outcome.
  all.push_back({.name = "HostsFileReadableByRootOnly",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("chmod 600 /etc/hosts");
                       // The fixture's client runs as root, who still reads the file.
                       wait(t,
                            [&] {
                              return t.op("curl -s -o /dev/null --noproxy '*' --max-time 5 http://" + t.host + "/")
                                         .status == 6;
                            },
                            "the operator's client still resolves the name");
                     },
                 .root = "the system hosts file /etc/hosts cannot be read by " + std::string(kTestUser) +
                         " (mode 0600, owner root): no name in it resolves for this account's programs",
                 .fixes = {"sudo chmod 644 /etc/hosts"},
                 .health = "fail",
                 .rows = {"[FAIL] dns       {host} does not resolve: the system hosts file /etc/hosts cannot be read "
                          "by " + std::string(kTestUser) + " (mode 0600, owner root)"},
                 .healthCause = "the system hosts file /etc/hosts cannot be read by " + std::string(kTestUser) +
                                " (mode 0600, owner root): no name in it resolves for this account's programs",
                 .healthSays = {"[FAIL] {target}"},
                 .after =
                     [](T& t) {
                       EXPECT_EQ(Sh("stat -c '%U %a' /etc/hosts").out, "root 644\n");
                       EXPECT_EQ(t.op("curl -s --noproxy '*' --max-time 5 http://" + t.host + "/").out, "static site\n");
                     }});

  // ---- the web server ----
  all.push_back({.name = "NginxStopped",
                 .site = "web",
                 .inject = [](T& t) { t.stopServer("nginx"); },
                 .root = "nginx (the web server) is not running",
                 .fixes = {kRunHere},
                 .health = "fail",
                 .healthSays = {"[FAIL] {target}",
                                "~    Status : FAILED -- clients meet connection refused on (127\\.0\\.0\\.1|::1):80"}});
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
  // Hand edits of the host file that every other check misses: the site
  // answers, with another site's page or the server's 502.
  all.push_back({.name = "HostFileRootEditedToAnotherSite",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; zun service add com-example/other --service-type=static; "
                                "zun host add other.zun.test --target=com-example/other --domain-type=local "
                                "--add-hosts; echo 'other site' > " + t.root +
                                "/domains/com-example/other/public/index.html");
                       mustSh("sed -i 's#/domains/com-example/web/public;#/domains/com-example/other/public;#' "
                              "/etc/nginx/sites-available/zun__web.zun.test.conf");
                       t.reloadServer();
                       wait(t, [&] { return HttpGet(t.host).body == "other site\n" && t.settled(); },
                            "the other site's page is not served");
                     },
                 .root = "the nginx host file /etc/nginx/sites-enabled/zun__web.zun.test.conf differs from what zun "
                         "writes for {host}: line 26 reads \"root {root}/domains/com-example/other/public;\" where zun "
                         "writes \"root {root}/domains/com-example/web/public;\"",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .rows = {"[FAIL] nginx     running, but the host file of {host} differs from what zun writes for it "
                          "(edited by hand?)"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // What diagnose names for a host file edited by hand (the lines that
  // differ), and a page served alike over http and https.
  auto editedFile = [](const std::string& server, const std::string& folder, const std::string& lines) {
    return "the " + server + " host file /etc/" + folder + "/sites-enabled/zun__{host}.conf differs from what zun "
           "writes for {host}: " + lines;
  };
  auto servesBoth = [](const std::string& host, const std::string& body) {
    EXPECT_EQ(HttpGet(host).body, body) << host;
    EXPECT_EQ(HttpsGet(host).body, body) << host;
  };
  // The same edits in a file that also serves the service's other host
  // (a certificate took it in) and redirects it to the preferred name: the
  // rewrite keeps both.
  all.push_back({.name = "AliasHostFileRootEditedToAnotherSite",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; zun service add com-example/other --service-type=static; "
                                "zun host add other.zun.test --target=com-example/other --domain-type=local "
                                "--add-hosts; echo 'other site' > " + t.root +
                                "/domains/com-example/other/public/index.html; "
                                "zun host add www.web.zun.test --target=com-example/web --domain-type=local "
                                "--add-hosts; zun ssl issue web.zun.test --provider=self-signed --no-redirect");
                       ASSERT_FALSE(fs::exists("/etc/nginx/sites-available/zun__www.web.zun.test.conf"));
                       mustSh("sed -i 's#/domains/com-example/web/public;#/domains/com-example/other/public;#' "
                              "/etc/nginx/sites-available/zun__web.zun.test.conf");
                       t.reloadServer();
                       wait(
                           t,
                           [&] {
                             return HttpGet("www.web.zun.test").body == "other site\n" &&
                                    HttpsGet(t.host).body == "other site\n" && t.settled();
                           },
                           "the other site's page is not served");
                     },
                 .root = editedFile("nginx", "nginx",
                                    "line 26 reads \"root {root}/domains/com-example/other/public;\" where zun writes "
                                    "\"root {root}/domains/com-example/web/public;\"; line 61 reads \"root "
                                    "{root}/domains/com-example/other/public;\" where zun writes \"root "
                                    "{root}/domains/com-example/web/public;\""),
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .after =
                     [servesBoth](T& t) {
                       servesBoth(t.host, "static site\n");
                       servesBoth("www.web.zun.test", "static site\n");
                       EXPECT_FALSE(fs::exists("/etc/nginx/sites-available/zun__www.web.zun.test.conf"));
                     }});
  all.push_back({.name = "PreferredNameHostFileProxyPortEdited",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; zun host add www.api.zun.test --target=com-example/api --domain-type=local "
                                "--add-hosts; zun ssl issue api.zun.test --provider=self-signed --no-redirect "
                                "--preferred=api.zun.test");
                       wait(
                           t, [&] { return HttpGet("www.api.zun.test", "/x").status == 301; },
                           "www.api.zun.test is not redirected");
                       mustSh(t.fill("sed -i 's#127.0.0.1:{port}/#127.0.0.1:{otherport}/#g' "
                                     "/etc/apache2/sites-available/zun__api.zun.test.conf"));
                       t.reloadServer();
                       wait(
                           t, [&] { return HttpGet(t.host).status >= 500 && HttpsGet(t.host).status >= 500; },
                           "apache still reaches the app");
                     },
                 .root = editedFile("apache", "apache2",
                                    "line 27 reads \"ProxyPass / http://127.0.0.1:{otherport}/\" where zun writes "
                                    "\"ProxyPass / http://127.0.0.1:{port}/\"; line 28 reads \"ProxyPassReverse / "
                                    "http://127.0.0.1:{otherport}/\" where zun writes \"ProxyPassReverse / "
                                    "http://127.0.0.1:{port}/\"; line 51 reads \"ProxyPass / "
                                    "http://127.0.0.1:{otherport}/\" where zun writes \"ProxyPass / "
                                    "http://127.0.0.1:{port}/\"; 1 more (see evidence)"),
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .after =
                     [servesBoth](T& t) {
                       servesBoth(t.host, "api says 42\n");
                       auto redirected = HttpGet("www.api.zun.test", "/x");
                       EXPECT_EQ(redirected.status, 301);
                       EXPECT_EQ(redirected.location, "http://api.zun.test/x");
                     }});
  all.push_back({.name = "HostFileProxyPortEdited",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's#proxy_pass http://127.0.0.1:" + std::to_string(t.port) +
                              ";#proxy_pass http://127.0.0.1:" + std::to_string(t.port + 7) +
                              ";#' /etc/nginx/sites-available/zun__api.zun.test.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "the nginx host file /etc/nginx/sites-enabled/zun__api.zun.test.conf differs from what zun "
                         "writes for {host}: line 29 reads \"proxy_pass http://127.0.0.1:{otherport};\" where zun "
                         "writes \"proxy_pass http://127.0.0.1:{port};\"",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail"});
  // TLS turned off by hand in apache's https host: the port speaks plain
  // http to clients that shake hands.
  all.push_back({.name = "ApacheHostFileSSLEngineOff",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/SSLEngine On/SSLEngine Off/' "
                              "/etc/apache2/sites-available/zun__web.zun.test.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails(); }, "the site still answers over https");
                     },
                 .root = "~the apache host file /etc/apache2/sites-enabled/zun__web\\.zun\\.test\\.conf differs from "
                         "what zun writes for web\\.zun\\.test: line \\d+ reads \"SSLEngine Off\" where zun writes "
                         "\"SSLEngine On\"",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .after = [](T& t) { EXPECT_EQ(HttpsGet(t.host).body, "static site\n"); }});
  // The enabled entry edited with plain `sed -i`, which puts a file of its
  // own where Debian's link was: a redirect to an https port no host
  // listens on. The file still opens with the workspace's mark, so the
  // rewrite takes it back and links the site file again.
  auto linkedAgain = [](const std::string& folder) {
    return [folder](T& t) {
      std::string enabled = "/etc/" + folder + "/sites-enabled/zun__" + t.host + ".conf";
      EXPECT_TRUE(fs::is_symlink(enabled)) << enabled;
      EXPECT_EQ(fs::canonical(enabled).string(), "/etc/" + folder + "/sites-available/zun__" + t.host + ".conf");
      EXPECT_EQ(HttpGet(t.host).body, "static site\n");
    };
  };
  const std::string unlinked = "/etc/{folder}/sites-enabled/zun__{host}.conf is a file, no longer the link to "
                               "/etc/{folder}/sites-available/zun__{host}.conf; ";
  auto unlinkedIn = [unlinked](const std::string& folder) {
    std::string text = unlinked;
    for (size_t at; (at = text.find("{folder}")) != std::string::npos;) text.replace(at, 8, folder);
    return text;
  };
  all.push_back({.name = "ApacheEnabledLinkReplacedBySedI",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i '0,/ServerName " + t.host + "/s//&\\n    Redirect permanent \\/ https:\\/\\/" +
                              t.host + "\\//' /etc/apache2/sites-enabled/zun__" + t.host + ".conf");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails(); }, "the site still answers");
                     },
                 .root = editedFile("apache", "apache2",
                                    unlinkedIn("apache2") +
                                        "line 9 adds \"Redirect permanent / https://{host}/\", which zun does not write"),
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .healthCause = editedFile("apache", "apache2",
                                           unlinkedIn("apache2") + "line 9 adds \"Redirect permanent / "
                                                                   "https://{host}/\", which zun does not write"),
                 .after = linkedAgain("apache2")});
  all.push_back({.name = "NginxEnabledLinkReplacedBySedI",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i '0,/server_name " + t.host + ";/s//&\\n    return 403;/' "
                              "/etc/nginx/sites-enabled/zun__" + t.host + ".conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(403); }, "nginx does not answer 403");
                     },
                 .root = editedFile("nginx", "nginx",
                                    unlinkedIn("nginx") + "line 10 adds \"return 403;\", which zun does not write"),
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .after = linkedAgain("nginx")});
  // The same, by a hand that also took away the mark: a file zun cannot
  // tell from one the operator wrote, which the rewrite refuses and names
  // until it is moved away.
  all.push_back({.name = "ApacheEnabledLinkReplacedByUnmarkedFile",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i '1d; 0,/ServerName " + t.host + "/s//&\\n    Redirect permanent \\/ "
                              "https:\\/\\/" + t.host + "\\//' /etc/apache2/sites-enabled/zun__" + t.host + ".conf");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails(); }, "the site still answers");
                     },
                 .root = "~" + editedFile("apache", "apache2", "") + "/etc/apache2/sites-enabled/zun__{host}\\.conf is "
                         "a file, no longer the link to /etc/apache2/sites-available/zun__{host}\\.conf; .*",
                 .fixes = {"move /etc/apache2/sites-enabled/zun__{host}.conf out of /etc/apache2/sites-enabled by hand "
                           "(zun did not write it for this workspace)",
                           "zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               // Before the file goes, the rewrite refuses it and says why.
                               std::string enabled = "/etc/apache2/sites-enabled/zun__" + t.host + ".conf";
                               auto refused = t.op("zun host add " + t.host + " --target=" + t.target + " --replace");
                               EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
                               EXPECT_NE(refused.err.find("refusing to replace " + enabled + ": it is a file, no longer "
                                                          "the link to /etc/apache2/sites-available/zun__" + t.host +
                                                          ".conf, and zun did not write it for this workspace"),
                                         std::string::npos)
                                   << refused.err;
                               EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(enabled)));
                               mustSh("mv " + enabled + " " + t.sb->root + "/moved-away.conf");
                             }}},
                 .after = linkedAgain("apache2")});
  // The python app imports a module the machine lacks: Debian's python3
  // takes modules from apt, and this row installs nothing from the
  // network, so the operator takes the import out instead.
  all.push_back({.name = "PythonImportOfAMissingModule",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.op("sed -i '1i import zun_absent_module' " + t.dir + "/app.py && zun service restart " +
                            t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "~app crashes on start \\(pm2 gave up restarting it\\) -- Python dependency missing "
                         "\\(ModuleNotFoundError\\): No module named 'zun_absent_module', imported at "
                         "{dir}/app\\.py:1",
                 .fixes = {"sudo apt install python3-zun-absent-module", "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i '/^import zun_absent_module$/d' " + t.dir + "/app.py"); }}},
                 .inEvidence = {"No module named 'zun_absent_module'"}});
  // The python app's own sqlite database (and its folder) made root's, as
  // a migration run with sudo leaves them: every write is refused.
  all.push_back({.name = "PythonSqliteDatabaseMadeRoots",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.py", kSqliteApp);
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the app does not answer with its database");
                       mustSh("chown -R root:root " + t.dir + "/data && chmod 0755 " + t.dir + "/data && chmod 0644 " +
                              t.dir + "/data/app.db");
                       wait(t, [&] { return t.answers(500); }, "the app does not answer 500");
                     },
                 .root = "the app may not write its sqlite database: {dir}/data/app.db (mode 0644, owner root), its "
                         "folder {dir}/data (mode 0755, owner root) (sqlite3.OperationalError: attempt to write a "
                         "readonly database)",
                 .fixes = {"sudo chown zuntest {dir}/data/app.db {dir}/data && chmod u+w {dir}/data/app.db {dir}/data "
                           "&& zun service restart {target}"},
                 .health = "fail",
                 .rows = {"~\\[WARN\\] logs      [0-9]+ known error pattern\\(s\\) in pm2 error log.*"},
                 .inEvidence = {"sqlite3.OperationalError: attempt to write a readonly database"},
                 .healthSays = {"[FAIL] {target}"},
                 // The app's own writes, no one else's.
                 .after = [](T& t) {
                   EXPECT_EQ(Sh("stat -c '%U %a' " + t.dir + "/data " + t.dir + "/data/app.db").out,
                             "zuntest 755\nzuntest 644\n");
                   EXPECT_NE(HttpGet(t.host).body.find("py says"), std::string::npos);
                 }});
  // The python app's folder bind-mounted read-only over itself: the log
  // file the app opens at start cannot be made, and it crashes.
  all.push_back({.name = "PythonFolderRemountedReadOnly",
                 .site = "py",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.py", R"PY(import logging, os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
HERE = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(HERE, "logs"), exist_ok=True)
logging.basicConfig(filename=os.path.join(HERE, "logs", "app.log"), level=logging.INFO)
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        logging.info("GET %s", self.path)
        body = b"py says hello\n"
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
)PY");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the app does not answer with its log");
                       // A log file made anew at each start: the read-only folder refuses it.
                       mustSh("rm -f " + t.dir + "/logs/app.log && mount --bind " + t.dir + " " + t.dir +
                              " && mount -o remount,bind,ro " + t.dir);
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(503); }, "apache does not answer 503");
                     },
                 .root = "~the app may not write {dir}/logs/app\\.log: the mount at {dir} is read-only \\(ro[^)]*\\) "
                         "\\(OSError: \\[Errno 30\\] Read-only file system: '{dir}/logs/app\\.log'\\)",
                 .fixes = {"sudo mount -o remount,bind,rw {dir} && zun service restart {target}"},
                 .health = "fail",
                 .rows = {"~\\[WARN\\] logs      [0-9]+ known error pattern\\(s\\) in pm2 error log.*"},
                 .inEvidence = {"OSError: [Errno 30] Read-only file system: '{dir}/logs/app.log'"},
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) {
                   EXPECT_EQ(HttpGet(t.host).body, "py says hello\n");
                   mustSh("umount -l " + t.dir);
                 }});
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
  // Another site's block, read before zun's file, takes the name: the
  // client gets an answer, not the site's; the server's own view says so.
  all.push_back({.name = "AnotherBlockTakesTheName",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf 'server { listen 80; server_name web.zun.test; return 200 \"other\\\\n\"; }\\n' "
                              "> /etc/nginx/conf.d/other.conf");
                       t.reloadServer();
                       wait(t, [&] { return HttpGet(t.host).body == "other\n" && t.settled(); },
                            "the other block does not answer");
                     },
                 .root = "nginx gives {host} to another site's block at /etc/nginx/conf.d/other.conf:1, not to zun's "
                         "host file",
                 .fixes = {"sudoedit /etc/nginx/conf.d/other.conf   # root's: take {host} out of the names of the block "
                           "at line 1 (or remove the block), then: zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               mustSh("rm /etc/nginx/conf.d/other.conf");
                               t.mustOp("zun host reload");
                             }}},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // The hosts file sends the name to ::1 too, where no site of nginx's
  // claims it: a client trying that address meets the default host.
  all.push_back({.name = "LocalNameAlsoSentWhereNoSiteClaimsIt",
                 .site = "web",
                 .inject = [](T&) { mustSh("sed -i '1i ::1 web.zun.test' /etc/hosts"); },
                 .root = "~nginx has no site for {host} on ::1:80, where the name leads clients too \\(its default "
                         "site at /etc/nginx/sites-enabled/000_zun_default\\.conf:[0-9]+ answers there\\)",
                 .fixes = {"sudoedit /etc/hosts   # root's: take {host} out of line 1 (::1), which sends clients to "
                           "::1, where nginx has no site for it"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("sed -i '/^::1 web\\.zun\\.test$/d' /etc/hosts"); }}}});
  // nginx stopped, another program on its port: clients get its answer.
  all.push_back({.name = "AnotherProgramAnswersOnTheServersPort",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.stopServer("nginx");
                       t.sb->Write(t.sb->root + "/squat/index.html", "squatter\n");
                       t.squatter = std::make_unique<Background>(std::vector<std::string>{
                           "python3", "-m", "http.server", "80", "--bind", "127.0.0.1", "--directory",
                           t.sb->root + "/squat"});
                       wait(t, [&] { return HttpGet(t.host).body == "squatter\n"; }, "the squatter does not answer");
                     },
                 .root = "~a process of root \\(it says it is \"SimpleHTTP/[^\"]+\"\\) answers {host} on "
                         "127\\.0\\.0\\.1:80, not nginx",
                 .fixes = {"stop a process of root, which listens on 127.0.0.1:80, then: zun run"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.squatter.reset();
                               t.mustOp("zun run");
                             }}}});
  all.push_back({.name = "ConfigurationBroken",
                 .site = "web",
                 .inject = [](T&) { mustSh("echo 'no_such_directive on;' > /etc/nginx/conf.d/broken.conf"); },
                 .root = "nginx configuration is broken (config test failed at /etc/nginx/conf.d/broken.conf:1)",
                 .fixes = {"sudoedit /etc/nginx/conf.d/broken.conf   # root's: correct line 1 as the error above "
                           "says (or remove what was added there)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("rm /etc/nginx/conf.d/broken.conf"); }}},
                 .closer = {"sudo /usr/sbin/nginx -t"}});
  // Stopped with that configuration, the server cannot start: diagnose
  // says why, and so does run, which fails.
  all.push_back({.name = "ConfigurationBrokenAndServerStopped",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       t.stopServer("nginx");
                       mustSh("echo 'no_such_directive on;' > /etc/nginx/conf.d/broken.conf");
                     },
                 .root = "nginx configuration is broken (config test failed at /etc/nginx/conf.d/broken.conf:1)",
                 .fixes = {"sudoedit /etc/nginx/conf.d/broken.conf   # root's: correct line 1 as the error above "
                           "says (or remove what was added there)",
                           "zun run"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("rm /etc/nginx/conf.d/broken.conf"); }}},
                 .rows = {"[FAIL] nginx     not running, and its config test FAILED: it cannot start"},
                 .closer = {"sudo /usr/sbin/nginx -t"},
                 .runFails = "unknown directive \"no_such_directive\" in /etc/nginx/conf.d/broken.conf:1"});

  // ---- names, configuration and source ----
  all.push_back({.name = "LocalNameLeftTheHostsFile",
                 .site = "web",
                 .inject = [](T&) { mustSh("sed -i '/web\\.zun\\.test/d' /etc/hosts"); },
                 .root = "local host {host} has no entry in the system hosts file",
                 .fixes = {"zun host add {host} --target={target} --replace --add-hosts"},
                 .health = "fail"});
  // The name's line edited to another address: no client here reaches the
  // site, though the server answers on loopback; host add writes it back.
  all.push_back({.name = "LocalNameSentElsewhere",
                 .site = "web",
                 .inject =
                     [](T&) { mustSh("sed -i 's/^127\\.0\\.0\\.1 web\\.zun\\.test$/10.77.0.5 web.zun.test/' /etc/hosts"); },
                 .root = "local host {host} resolves to 10.77.0.5, not to this machine",
                 .fixes = {"zun host add {host} --target={target} --replace --add-hosts"},
                 .health = "fail",
                 .after = [](T& t) {
                   EXPECT_TRUE(Sh("getent hosts " + t.host).out.starts_with("127.0.0.1 ")) << ReadFile("/etc/hosts");
                 }});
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
                 .fixes = {"chmod o+x {dir}/public   # or: setfacl -m u:www-data:x {dir}/public"},
                 .health = "fail",
                 .closer = {"namei -l {dir}/public   # the web server's workers must be able to enter every folder "
                            "(the files row names the one)"}});
  // The document root made root's and closed: the operator's own chmod
  // is refused; the folder goes back to the operator first.
  all.push_back({.name = "DocumentRootMadeRoots",
                 .site = "web",
                 .inject = [](T& t) { mustSh("chown root:root " + t.dir + "/public && chmod 0700 " + t.dir + "/public"); },
                 .root = "the web server's workers (www-data) cannot reach the document root {dir}/public",
                 .fixes = {"zun service chown {target} zuntest   # {dir}/public is root's: gives the service's folder "
                           "back to you",
                           "chmod o+x {dir}/public   # or: setfacl -m u:www-data:x {dir}/public"},
                 .health = "fail"});
  // A file where the document root's folder was: no permission fix
  // applies to it.
  all.push_back({.name = "DocumentRootReplacedByAFile",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && mv public public.away && echo notes > public");
                       wait(t, [&] { return t.answers(500); }, "nginx does not fail the folder that is a file");
                     },
                 .root = "the document root {dir}/public is a file, not a folder",
                 .fixes = {"move the file {dir}/public out of the way and put the site's folder back there"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("cd " + t.dir + " && rm public && mv public.away public"); }}},
                 .rows = {"[SKIP] files     (document root missing)"}});
  // A deploy from a shell whose umask (027, a hardened login's) takes
  // read from others: the pages it writes are the operator's group's
  // alone, and the workers are refused them. The folder is reached; the
  // files are what is closed, and the umask that made them so is named.
  // The reports run under the same umask, as from that shell.
  all.push_back({.name = "DeployUnderUmask027WritesPagesTheWorkersCannotRead",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^UMASK\\s.*/UMASK\\t\\t027/' /etc/login.defs");
                       std::string other = t.sb->root + "/other-clone";
                       t.mustOp("set -e; git clone -q " + t.sb->root + "/origins/web.git " + other + "; cd " + other +
                                "; git config user.email dev@zun.test; git config user.name dev; "
                                "echo 'static site v2' > public/index.html; echo 'about us' > public/about.html; "
                                "git add -A; git commit -qm v2; git push -q");
                       ::umask(027);
                       t.op("zun deploy " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the page");
                     },
                 .root = "2 files under {dir}/public cannot be read by the workers (www-data): mode 0640, e.g. "
                         "index.html, about.html; files written under umask 027 (this shell's), as a deploy from it "
                         "writes them",
                 .fixes = {"chmod -R o+rX '{dir}/public'   # a deploy under umask 027 writes its files so again: run it "
                           "under umask 022"},
                 .health = "fail",
                 .rows = {"[FAIL] files     workers as www-data cannot read {dir}/public/index.html"},
                 .after =
                     [](T& t) {
                       ::umask(022);
                       EXPECT_EQ(HttpGet(t.host).body, "static site v2\n");
                       EXPECT_EQ(HttpGet(t.host, "/about.html").body, "about us\n");
                       // The operator keeps the group's read and no more.
                       EXPECT_EQ(Sh("stat -c %a " + t.dir + "/public/about.html").out, "644\n");
                     }});
  // The same mode given by hand, from a shell whose umask leaves others
  // their read: the files are named, no umask is.
  all.push_back({.name = "PageReadableByItsGroupOnly",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("chmod 0640 " + t.dir + "/public/index.html");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the page");
                     },
                 .root = "1 file under {dir}/public cannot be read by the workers (www-data): mode 0640, e.g. "
                         "index.html",
                 .fixes = {"chmod -R o+rX '{dir}/public'"},
                 .health = "fail",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // More files closed than the walk under the document root visits: the
  // count is a floor, said so, and the one chmod opens them all.
  all.push_back({.name = "ManyPagesReadableByTheirGroupOnly",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + "/public && mkdir many && cd many && seq -f 'f%05g' 21000 | xargs "
                                "touch && chmod 0640 * ../index.html");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the page");
                     },
                 .root = "~at least [0-9]+ files under {dir}/public cannot be read by the workers \\(www-data\\): mode "
                         "0640, e\\.g\\. index\\.html, many/f00001, many/f00002",
                 .fixes = {"chmod -R o+rX '{dir}/public'"},
                 .health = "fail",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "static site\n");
                       EXPECT_EQ(Sh("stat -c %a " + t.dir + "/public/many/f21000").out, "644\n");
                       t.mustOp("rm -r " + t.dir + "/public/many");
                     }});
  // The page itself closed to everyone, its owner too: the fix opens it to
  // the workers and gives the owner back what the workers get.
  all.push_back({.name = "PageClosedToEveryone",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("chmod 000 " + t.dir + "/public/index.html");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the page");
                     },
                 .root = "the web server's workers (www-data) cannot reach the document root {dir}/public",
                 .fixes = {"chmod u+r,o+r {dir}/public/index.html   # or: setfacl -m u:www-data:r "
                           "{dir}/public/index.html"},
                 .health = "fail",
                 .after = [](T& t) { t.mustOp("cat " + t.dir + "/public/index.html >/dev/null"); }});
  // The operator closes the home folder (chmod 700 ~): chmod sets the
  // access list's mask to nothing, and the www-data entry zun made no
  // longer lets the workers in; the default host, in the same home, is
  // refused as well. The request's later lines (a redirection cycle) are
  // history once the folder is open again.
  all.push_back({.name = "HomeClosedByTheOperator",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("chmod 700 ~");
                       wait(t, [&] { return t.answers(500); }, "nginx does not fail the closed home");
                     },
                 .root = "the web server's workers (www-data) cannot reach the document root {dir}/public",
                 .fixes = {"setfacl -m u:www-data:x {home}"},
                 .health = "fail",
                 .rows = {"[FAIL] files     workers as www-data cannot enter {home}"},
                 .healthSays = {"    [FAIL] http://no-such-site.invalid -> 403 (the default host cannot serve its "
                                "page: the web server's workers (www-data) cannot enter {home})"}});
  // nginx.conf's user line changed to a tutorial's nobody: the workers
  // leave the account the operator's folders are opened to. The line is
  // the cause; opening the home to nobody is not the repair.
  all.push_back({.name = "NginxWorkersRunAsNobody",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^user www-data;/user nobody nogroup;/' /etc/nginx/nginx.conf && grep -q '^user "
                              "nobody nogroup;' /etc/nginx/nginx.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(500); }, "the workers still serve the site");
                     },
                 .root = "~/etc/nginx/nginx\\.conf line [0-9]+ \\(user nobody nogroup;\\) runs the workers as nobody, "
                         "not www-data, the account this machine's sites are opened to; as nobody they cannot enter "
                         "{home}",
                 .fixes = {"~sudo sed -i '[0-9]+s/\\^user nobody nogroup;\\$/user www-data;/' /etc/nginx/nginx\\.conf",
                           "zun host reload"},
                 .health = "fail",
                 .rows = {"[FAIL] files     workers as nobody cannot enter {home}"},
                 .notAFix = "setfacl -m u:nobody:x {home}",
                 .healthSays = {"    [FAIL] http://no-such-site.invalid -> 403 (the default host cannot serve its "
                                "page: the web server's workers (nobody) cannot enter {home})"},
                 .after =
                     [](T&) {
                       EXPECT_EQ(Sh("grep -c '^user www-data;$' /etc/nginx/nginx.conf").out, "1\n");
                       // The reload's new workers run as www-data; the old ones end.
                       EXPECT_TRUE(WaitUntil([] { return Sh("ps -o user= -C nginx | sort -u").out == "root\nwww-data\n"; },
                                             30000))
                           << Sh("ps -o user,args -C nginx").out;
                     }});
  all.push_back({.name = "OutOfInodes",
                 .site = "web",
                 .smallDisk = true,
                 .inodes = 2000,
                 .inject =
                     [](T& t) {
                       t.op("mkdir " + t.root + "/backups/many && cd " + t.root +
                            "/backups/many && python3 -c 'import itertools\nfor i in itertools.count():\n  "
                            "open(str(i), \"w\").close()' 2>/dev/null");
                     },
                 .root = "the disk is out of inodes -- no file can be created, however much space is free",
                 .fixes = {"delete files that are not needed: many small files use up inodes (caches, sessions, old "
                           "backups/logs are the usual candidates)"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("rm -r " + t.root + "/backups/many"); }}}});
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
  // A pair made for client authentication only: its chain is good, yet a
  // client refuses it for serving TLS.
  all.push_back({.name = "CertificateForClientAuthenticationOnly",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       std::string made = "/tmp/zun-eku-" + t.host;
                       mustSh("set -e; mkdir -p " + made + "; cd " + made +
                              "; openssl req -x509 -newkey rsa:2048 -nodes -days 90 -keyout privkey.pem -out "
                              "fullchain.pem -subj /CN=" + t.host + " -addext subjectAltName=DNS:" + t.host +
                              " -addext extendedKeyUsage=clientAuth 2>/dev/null; cp fullchain.pem privkey.pem " +
                              t.root + "/ssl/hosts/" + t.host + "/; chown " + kTestUser + " " + t.root +
                              "/ssl/hosts/" + t.host + "/*.pem; cp fullchain.pem privkey.pem " + t.pairCopies() + "/");
                       t.reloadServer();
                       std::string fingerprint =
                           Sh("openssl x509 -noout -fingerprint -in " + made + "/fullchain.pem").out;
                       t.waitFor(
                           [&] {
                             auto r = Sh("echo | openssl s_client -connect 127.0.0.1:443 -servername " + t.host +
                                         " 2>/dev/null | openssl x509 -noout -fingerprint");
                             return r.out == fingerprint && t.settled() && t.clientFails();
                           },
                           "the server does not present the new pair");
                     },
                 .root = "the SSL certificate for {host} is not made for serving TLS: its key usage leaves out "
                         "servers, so clients refuse it (unsuitable certificate purpose)",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail",
                 .rows = {"[FAIL] client    https://{host}/ at 127.0.0.1:443 -> unsuitable certificate purpose"}});
  // An authority's leaf served without its intermediate: the machine
  // trusts the authority, yet no client can build the chain to it. The
  // pair on record is the leaf, which is no ground to take it as such.
  all.push_back({.name = "CertificateServedWithoutItsIntermediate",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       std::string made = "/tmp/zun-chain-" + t.host;
                       makeAuthorityChain(made, t.host);
                       mustSh("set -e; cd " + made + "; cp leaf.pem fullchain.pem; cp fullchain.pem privkey.pem " +
                              t.root + "/ssl/hosts/" + t.host + "/; chown " + kTestUser + " " + t.root +
                              "/ssl/hosts/" + t.host + "/*.pem; cp fullchain.pem privkey.pem " + t.pairCopies() + "/");
                       t.reloadServer();
                       std::string fingerprint = Sh("openssl x509 -noout -fingerprint -in " + made + "/leaf.pem").out;
                       t.waitFor(
                           [&] {
                             auto r = Sh("echo | openssl s_client -connect 127.0.0.1:443 -servername " + t.host +
                                         " 2>/dev/null | openssl x509 -noout -fingerprint");
                             return r.out == fingerprint && t.settled() && t.clientFails();
                           },
                           "the server does not present the leaf alone");
                     },
                 .root = "the certificate file of {host} ({root}/ssl/hosts/{host}/fullchain.pem) holds the host's "
                         "own certificate only, issued by \"Fault Intermediate\", without the intermediate that "
                         "links it to an authority this machine trusts (or, for a private authority, without that "
                         "authority in the trust store): clients of this machine cannot link it to an authority they trust (unable to get local issuer "
                         "certificate)",
                 .fixes = {"zun ssl install {host} --cert=/path/fullchain.pem --key=/path/privkey.pem   # a pair for "
                           "{host} from your certificate authority"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               std::string made = "/tmp/zun-chain-" + t.host;
                               mustSh("cd " + made + " && cat leaf.pem int.pem > whole.pem && chmod 644 whole.pem "
                                      "privkey.pem && chmod 755 " + made);
                               t.mustOp("zun ssl install " + t.host + " --cert=" + made + "/whole.pem --key=" + made +
                                        "/privkey.pem");
                             }}},
                 .rows = {"[FAIL] client    https://{host}/ at 127.0.0.1:443 -> unable to get local issuer certificate",
                          "[FAIL] ssl       certificate chain incomplete (unable to get local issuer certificate)"}});
  // The machine's OpenSSL settings raised to security level 3 by hand: a
  // 2048-bit key no longer meets it, so every client here refuses the pair
  // (nginx refuses it at its reload; its workers serve on).
  // The authority's chain written intermediate-first, and apache
  // restarted: it takes the first certificate as the host's, which the key
  // does not match, and does not start.
  all.push_back({.name = "ApacheChainInWrongOrderThenRestart",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       std::string made = t.sb->root + "/chain";
                       makeAuthorityChain(made, t.host);
                       mustSh("set -e; cd " + made + "; cat int.pem leaf.pem > fullchain.pem; cp fullchain.pem "
                              "privkey.pem " + t.root + "/ssl/hosts/" + t.host + "/; chown " + kTestUser + " " +
                              t.root + "/ssl/hosts/" + t.host + "/*.pem; cp fullchain.pem privkey.pem " +
                              t.pairCopies() + "/");
                       t.stopServer("apache");
                       Sh("apache2ctl start");
                       wait(t, [&] { return t.clientFails(); }, "the site still answers");
                     },
                 .root = "apache (the web server) does not start: the certificate file "
                         "{root}/ssl/hosts/{host}/fullchain.pem holds its host's own certificate in place 2 of 2, "
                         "after \"Fault Intermediate\": a server takes the first as the host's, and the key "
                         "{root}/ssl/hosts/{host}/privkey.pem does not match it",
                 .fixes = {"zun ssl install {host} --cert=/path/fullchain.pem --key=/path/privkey.pem   # the same "
                           "certificates, {host}'s own first, then the intermediate that issued it",
                           "zun run"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               std::string made = t.sb->root + "/chain";
                               mustSh("cd " + made + " && cat leaf.pem int.pem > whole.pem && chmod 644 whole.pem "
                                      "privkey.pem && chmod 755 " + made);
                               t.mustOp("zun ssl install " + t.host + " --cert=" + made + "/whole.pem --key=" + made +
                                        "/privkey.pem");
                             }}},
                 .after = [](T& t) { EXPECT_EQ(HttpsGet(t.host).body, "static site\n"); }});
  // A hand-made status page on <VirtualHost 127.0.0.1:80>: apache picks
  // the hosts of the most specific address first, so it answers every
  // request to 127.0.0.1:80 and no *:80 host is looked at. Where the name
  // leads is right: no fix of /etc/hosts.
  all.push_back({.name = "ApacheHostOfTheAddressTakesEveryName",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf '%s\\n' '<VirtualHost 127.0.0.1:80>' '    ServerName localhost' "
                              "'    <Location /server-status>' '        SetHandler server-status' "
                              "'        Require local' '    </Location>' '</VirtualHost>' > "
                              "/etc/apache2/sites-available/status.conf && a2ensite -q status && "
                              "apache2ctl graceful");
                       wait(t, [&] { return HttpGet(t.host).body != "static site\n"; },
                            "the host of the address does not take the name");
                     },
                 .root = "apache answers every request to 127.0.0.1:80 from /etc/apache2/sites-enabled/status.conf "
                         "line 1 (<VirtualHost 127.0.0.1:80>, ServerName localhost): a host for that address is "
                         "chosen before every *:80 host, so {host}'s own host is never reached",
                 .fixes = {"sudo a2dissite status", "zun host reload"},
                 .health = "fail",
                 .rows = {"[FAIL] apache    running, but its host at /etc/apache2/sites-enabled/status.conf:1 "
                          "(<VirtualHost 127.0.0.1:80>) answers every request to 127.0.0.1:80, before every *:80 "
                          "host"},
                 .notAFix = "sudoedit /etc/hosts",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // nginx started again by hand on an older copy of its main file, one
  // that reads no sites: its test and zun's view read nginx.conf, the
  // master serves the copy, and `zun run` finds it running.
  all.push_back({.name = "NginxRunsFromAnotherConfigFile",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed '/sites-enabled/d' /etc/nginx/nginx.conf > /etc/nginx/nginx.conf.dpkg-old");
                       t.stopServer("nginx");
                       mustSh("/usr/sbin/nginx -c /etc/nginx/nginx.conf.dpkg-old");
                       wait(t, [&] { return HttpGet(t.host).body != "static site\n"; },
                            "nginx still serves the site");
                     },
                 .root = "~nginx runs \\(pid [0-9]+\\) from another configuration file, "
                         "/etc/nginx/nginx\\.conf\\.dpkg-old \\(its -c\\), not /etc/nginx/nginx\\.conf: what it "
                         "serves is not what its test and zun's host files describe",
                 .fixes = {"sudo /usr/sbin/nginx -c /etc/nginx/nginx.conf.dpkg-old -s quit", "zun run"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] nginx     running \\(pid [0-9]+\\) from /etc/nginx/nginx\\.conf\\.dpkg-old "
                          "\\(its -c\\), not /etc/nginx/nginx\\.conf"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  all.push_back({.name = "SystemOpenSSLSecurityLevelRaised",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       // This test's /etc only.
                       mustSh("sed -i 's/^\\[openssl_init\\]$/[openssl_init]\\nssl_conf = ssl_sect\\n\\n"
                              "[ssl_sect]\\nsystem_default = system_default_sect\\n\\n[system_default_sect]\\n"
                              "CipherString = DEFAULT:@SECLEVEL=3\\n\\n[openssl_init_rest]/' /etc/ssl/openssl.cnf");
                       Sh("/usr/sbin/nginx -s reload");
                       t.waitFor([&] { return t.settled() && t.clientFails(); }, "clients still take the pair");
                     },
                 .root = "~this machine's OpenSSL settings hold TLS to security level 3 \\(/etc/ssl/openssl\\.cnf "
                         "line [0-9]+: CipherString = DEFAULT:@SECLEVEL=3\\), which the certificate of {host} does "
                         "not meet: .* \\(.*(key too small|key too weak).*\\)",
                 .fixes = {"~sudoedit /etc/ssl/openssl\\.cnf   # root's: line [0-9]+ raises the TLS security level to "
                           "3: lower it \\(Debian's own is 2\\), or serve a pair whose key meets it"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("sed -i 's/@SECLEVEL=3/@SECLEVEL=2/' /etc/ssl/openssl.cnf"); }}},
                 .after = [](T& t) { EXPECT_EQ(HttpsGet(t.host).body, "static site\n"); }});
  all.push_back({.name = "CertificateNotValidYet",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       auto now = std::chrono::system_clock::now();
                       t.replacePair(t.host, now + 3 * 365 * 24h, true, now + 365 * 24h);
                     },
                 .root = "~the SSL certificate for {host} is not valid yet \\(valid from [0-9]{4}-[0-9]{2}-[0-9]{2}\\)",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail",
                 .notInHealth = "earlier certificate"});
  // apache's default-ssl site enabled where its package's pair was never
  // made: apache refuses to start, in its test's own words.
  all.push_back({.name = "ApacheDefaultSslWithoutItsPair",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       t.stopServer("apache");
                       mustSh("rm -f /etc/ssl/certs/ssl-cert-snakeoil.pem /etc/ssl/private/ssl-cert-snakeoil.key; "
                              "a2ensite default-ssl >/dev/null");
                       Sh("apache2ctl start");
                       wait(t, [&] { return t.clientFails(); }, "the site still answers");
                     },
                 .root = "apache (the web server) does not start: its configuration test refuses "
                         "/etc/apache2/sites-enabled/default-ssl.conf line 31: SSLCertificateFile: file "
                         "'/etc/ssl/certs/ssl-cert-snakeoil.pem' does not exist or is empty",
                 .fixes = {"sudo a2dissite default-ssl", "zun run"},
                 .health = "fail",
                 .rows = {"[FAIL] apache    not running, and its config test FAILED: it cannot start"},
                 .runFails = "default-ssl.conf",
                 .after = [](T& t) { EXPECT_EQ(HttpsGet(t.host).body, "static site\n"); }});
  // A leaf of a private authority this machine does not trust, served
  // alone; the authority's certificate is in the operator's home, and
  // trusting it here is the mend (the trust store's folder is this
  // test's own).
  all.push_back({.name = "CertificateOfAPrivateAuthorityNotTrustedHere",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       mustSh("mount -t tmpfs -o mode=0755 tmpfs /usr/local/share/ca-certificates");
                       std::string made = t.sb->root + "/made-ca";
                       fs::create_directories(made);
                       mustSh("set -e; cd " + made +
                              "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 365 "
                              "-subj '/CN=Office Local CA' -addext basicConstraints=critical,CA:TRUE "
                              "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
                              "openssl req -newkey rsa:2048 -nodes -keyout privkey.pem -subj /CN=" + t.host +
                              " -out leaf.csr 2>/dev/null; printf 'subjectAltName=DNS:" + t.host +
                              "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext; "
                              "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 90 "
                              "-extfile ext -out fullchain.pem 2>/dev/null");
                       std::string pair = t.root + "/ssl/hosts/" + t.host;
                       mustSh("cp " + made + "/fullchain.pem " + made + "/privkey.pem " + pair + "/ && chown " +
                              kTestUser + " " + pair + "/*.pem && cp " + made + "/fullchain.pem " + made +
                              "/privkey.pem " + t.pairCopies() + "/ && cp " + made + "/ca.pem " + t.sb->home +
                              "/office-ca.crt && chown " + kTestUser + " " + t.sb->home + "/office-ca.crt");
                       t.reloadServer();
                       std::string fp = Sh("openssl x509 -noout -fingerprint -in " + made + "/fullchain.pem").out;
                       wait(t,
                            [&] {
                              return Sh("echo | openssl s_client -connect 127.0.0.1:443 -servername " + t.host +
                                        " 2>/dev/null | openssl x509 -noout -fingerprint")
                                             .out == fp &&
                                     t.settled() && t.clientFails();
                            },
                            "the new pair is not presented");
                     },
                 .root = "the certificate file of {host} ({root}/ssl/hosts/{host}/fullchain.pem) holds the host's own "
                         "certificate only, issued by \"Office Local CA\", which no authority this machine trusts "
                         "vouches for: clients need the intermediate that links it to a trusted authority, or, for a "
                         "private authority, its certificate in this machine's trust store (unable to get local "
                         "issuer certificate); {home}/office-ca.crt holds the certificate of \"Office Local CA\", "
                         "which signs it",
                 .fixes = {"sudo cp {home}/office-ca.crt /usr/local/share/ca-certificates/office-ca.crt && sudo "
                           "update-ca-certificates"},
                 .health = "fail",
                 .rows = {"[FAIL] client    https://{host}/ at 127.0.0.1:443 -> unable to get local issuer certificate"},
                 .healthSays = {"~    \\[FAIL\\] cert {host}: clients of this machine refuse it \\(unable to get "
                                "local issuer certificate\\)"},
                 .after = [](T& t) {
                   EXPECT_FALSE(t.clientFails());
                   Sh("umount /usr/local/share/ca-certificates");
                 }});
  // A login meant for one tool, asked for "/" in a conf of apache's for
  // every host: every client gets 401.
  all.push_back({.name = "ApacheServerWideLoginAtRoot",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf 'admin:$apr1$Xb3zJ2ql$3wT0cVb7y0yX0Y6PqkqP40\\n' > /etc/apache2/.htpasswd && "
                              "printf '<Location />\\n    AuthType Basic\\n    AuthName admin-tools\\n"
                              "    AuthUserFile /etc/apache2/.htpasswd\\n    Require valid-user\\n</Location>\\n' "
                              "> /etc/apache2/conf-available/admin-tools.conf && a2enconf admin-tools >/dev/null");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails(); }, "apache does not ask for a login");
                     },
                 .root = "apache asks every client for a login: /etc/apache2/conf-enabled/admin-tools.conf line 5: "
                         "Require valid-user (in <Location />, AuthType Basic)",
                 .fixes = {"sudo a2disconf admin-tools", "zun host reload"},
                 .health = "fail",
                 .rows = {"[FAIL] client    http://{host}/ at 127.0.0.1:80 -> 401"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // The same in a conf of nginx's for every server: auth_basic in
  // conf.d reaches each site's server block.
  all.push_back({.name = "NginxServerWideLogin",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf 'admin:$apr1$Xb3zJ2ql$3wT0cVb7y0yX0Y6PqkqP40\\n' > /etc/nginx/.htpasswd && "
                              "printf 'auth_basic \"staff only\";\\nauth_basic_user_file /etc/nginx/.htpasswd;\\n' "
                              "> /etc/nginx/conf.d/staff.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails(); }, "nginx does not ask for a login");
                     },
                 .root = "nginx asks every client for a login: /etc/nginx/conf.d/staff.conf line 1: auth_basic "
                         "\"staff only\";",
                 .fixes = {"sudoedit /etc/nginx/conf.d/staff.conf   # root's: line 1 asks every client for a login: "
                           "take it out, or move it to the place that needs one",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("rm /etc/nginx/conf.d/staff.conf"); }}},
                 .rows = {"[FAIL] client    http://{host}/ at 127.0.0.1:80 -> 401"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // The pair on record replaced behind zun's back: root's server still
  // presents root's copy of the earlier pair, which only a host write
  // replaces.
  all.push_back({.name = "EarlierCertificateStillServed",
                 .site = "web",
                 .cert = true,
                 .inject = [](T& t) { t.replacePair(t.host, std::chrono::system_clock::now() + 90 * 24h, false); },
                 .root = "the web server still serves an earlier certificate for {host}, root's copy "
                         "/etc/nginx/sites-available/.zun-certs__{host}/live/fullchain.pem, not the pair on record",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail"});
  // The pair loaded, then root's copy replaced (by hand) without a reload:
  // a reload loads it.
  all.push_back({.name = "EarlierCopyStillServed",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       t.replacePair(t.host, std::chrono::system_clock::now() + 90 * 24h, false);
                       mustSh("cp " + t.root + "/ssl/hosts/" + t.host + "/*.pem " + t.pairCopies() + "/");
                     },
                 .root = "the web server still serves an earlier certificate for {host}, not the pair on record",
                 .fixes = {"zun host reload"},
                 .health = "fail"});
  // The host's file made to load another site's pair.
  all.push_back({.name = "AnotherSitesCertificateServed",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       t.mustOp("set -e; zun service add com-example/other --service-type=static; "
                                "zun host add other.zun.test --target=com-example/other --domain-type=local "
                                "--add-hosts; zun ssl issue other.zun.test --provider=self-signed");
                       mustSh("sed -i 's#/.zun-certs__web.zun.test/#/.zun-certs__other.zun.test/#g' "
                              "/etc/nginx/sites-available/zun__web.zun.test.conf");
                       t.reloadServer();
                       t.waitFor(
                           [&] {
                             auto r = Sh("echo | openssl s_client -connect 127.0.0.1:443 -servername web.zun.test "
                                         "2>/dev/null | openssl x509 -noout -subject");
                             return r.out.find("other.zun.test") != std::string::npos && t.settled();
                           },
                           "nginx does not serve the other site's certificate");
                     },
                 .root = "the nginx host file /etc/nginx/sites-enabled/zun__web.zun.test.conf differs from what zun "
                         "writes for {host}: line 48 reads \"ssl_certificate "
                         "/etc/nginx/sites-available/.zun-certs__other.zun.test/live/fullchain.pem;\" where zun writes "
                         "\"ssl_certificate /etc/nginx/sites-available/.zun-certs__web.zun.test/live/fullchain.pem;\"; "
                         "line 49 reads \"ssl_certificate_key "
                         "/etc/nginx/sites-available/.zun-certs__other.zun.test/live/privkey.pem;\" where zun writes "
                         "\"ssl_certificate_key /etc/nginx/sites-available/.zun-certs__web.zun.test/live/privkey.pem;\"",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] ssl       the server presents another certificate than the pair on record: "
                          "serves one for other\\.zun\\.test, .*"}});
  // The key on record replaced by hand behind zun's back: root's server
  // keeps presenting root's copy, but the pair on record no longer loads,
  // and the next host write would refuse it.
  all.push_back({.name = "KeyOfAnotherPairBehindZunsBack",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       std::string key = t.root + "/ssl/hosts/" + t.host + "/privkey.pem";
                       t.mustOp("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                                " 2>/dev/null");
                     },
                 .root = "the certificate pair of {host} on record is broken: private key "
                         "{root}/ssl/hosts/{host}/privkey.pem does not match certificate on record",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail",
                 .rows = {"[FAIL] ssl       the pair on record does not load: private key "
                          "{root}/ssl/hosts/{host}/privkey.pem does not match certificate on record"}});
  // The key of root's copy replaced behind zun's back, then a reload that
  // nginx refused: the sites still answer, the next restart takes them
  // down. Health, with the operator's rights, cannot read root's key; the
  // server's own test in diagnose names the copy it refuses.
  all.push_back({.name = "KeyOfRootsCopyBehindZunsBack",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       mustSh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + t.pairCopies() +
                              "/privkey.pem 2>/dev/null");
                       // A reload that nginx refuses: its master keeps the
                       // configuration it has (its control program would
                       // stop at the test).
                       mustSh("kill -HUP $(cat /run/nginx.pid)");
                     },
                 .root = "the web server refuses the certificate pair of {host}: key values mismatch",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail",
                 .rows = {"[FAIL] ssl       the web server refuses the pair on record: key values mismatch"},
                 .closer = {"sudo /usr/sbin/nginx -t"}});
  all.push_back({.name = "CertificateFileGone",
                 .site = "web",
                 .cert = true,
                 .inject = [](T& t) { mustSh("rm " + t.root + "/ssl/hosts/" + t.host + "/fullchain.pem"); },
                 .root = "SSL is enabled for {host} but its certificate file is gone",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail"});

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
                 .fixes = {"zun service reload {target}   # writes the pool file again, tests it and reloads php-fpm"},
                 .health = "fail",
                 .closer = {"sudo /usr/sbin/php-fpm8.2 -t   # validate the php-fpm config"}});
  // php-fpm that will not start: its own test names the file and line.
  auto brokenFPM = [](const std::string& file) {
    return [file](T&) {
      mustSh("echo 'no_such_entry = yes' >> " + file + " && (service php8.2-fpm restart >/dev/null 2>&1; true)");
      ASSERT_TRUE(WaitUntil([] { return !fs::exists("/run/php/php8.2-fpm.pid"); }, 10000));
    };
  };
  all.push_back({.name = "PoolFileRefusedByPHPFPM",
                 .site = "shop",
                 .inject = brokenFPM("/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf"),
                 .root = "~php-fpm 8\\.2 cannot start: its configuration test fails at "
                         "/etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf:[0-9]+",
                 .fixes = {"zun service reload {target}   # writes its pool file again and starts php-fpm"},
                 .health = "fail",
                 .closer = {"sudo /usr/sbin/php-fpm8.2 -t"},
                 .runFails = "unknown entry 'no_such_entry'"});
  all.push_back({.name = "MasterConfigurationRefusedByPHPFPM",
                 .site = "shop",
                 .inject =
                     [brokenFPM](T& t) {
                       mustSh("cp /etc/php/8.2/fpm/php-fpm.conf /root-php-fpm.conf.orig");
                       brokenFPM("/etc/php/8.2/fpm/php-fpm.conf")(t);
                     },
                 .root = "~php-fpm 8\\.2 cannot start: its configuration test fails at "
                         "/etc/php/8\\.2/fpm/php-fpm\\.conf:[0-9]+",
                 .fixes = {"~sudoedit /etc/php/8\\.2/fpm/php-fpm\\.conf   # root's: correct line [0-9]+ as the error "
                           "above says \\(or remove what was added there\\)",
                           "zun run"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("mv /root-php-fpm.conf.orig /etc/php/8.2/fpm/php-fpm.conf"); }}},
                 .closer = {"sudo /usr/sbin/php-fpm8.2 -t"},
                 .runFails = "unknown entry 'no_such_entry'"});
  // The lines of a mended fault are no evidence of the next one.
  all.push_back({.name = "PHPMasterStoppedAfterAnEarlierSocketFault",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^listen.group = www-data$/listen.group = zuntest/' "
                              "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && service php8.2-fpm restart "
                              ">/dev/null");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                       t.mustOp("zun service reload " + t.target + " >/dev/null");
                       wait(t, [&] { return t.answers(200); }, "the shop does not answer");
                       mustSh("service php8.2-fpm stop >/dev/null");
                     },
                 .root = "the php-fpm 8.2 master process is down",
                 .fixes = {kRunHere},
                 .health = "fail",
                 .notInEvidence = "Permission denied"});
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
                 // The failure in PHP's own words, where it stands.
                 .root = "a PHP fatal error in {dir}/public/index.php on line 1: checkout failed: the stock service "
                         "is unavailable",
                 .fixes = {"editor {dir}/public/index.php   # correct line 1 (a PHP fatal error: checkout failed: the "
                           "stock service is unavailable)",
                           "zun deploy {target}   # when the error is in the source: once its fix is pushed"},
                 .health = "fail",
                 .prose = {0},
                 // PHP's opcache serves the script it holds until it next
                 // looks at the file's time (2 s on Debian): a request in
                 // that window is one more failure, stamped after the fix.
                 .byHand = {{1, [](T& t) {
                               auto file = fs::path(t.dir) / "public/index.php";
                               EXPECT_TRUE(WaitUntil(
                                   [&] {
                                     auto age = fs::file_time_type::clock::now() - fs::last_write_time(file);
                                     return age > std::chrono::seconds(3);
                                   },
                                   10000));
                             }}}});
  // An .htaccess brought from a shared host, whose handler picked a PHP
  // version there: apache has no such handler and hands the script out.
  all.push_back({.name = "ApacheHtaccessPHPHandlerOfAnotherHost",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("printf '%s\\n' '# php -- BEGIN generated handler, do not edit' "
                                "'<FilesMatch \"\\.php$\">' '    SetHandler application/x-httpd-ea-php74' "
                                "'</FilesMatch>' '# php -- END generated handler' > " + t.dir + "/public/.htaccess");
                       wait(t, [&] { return t.clientFails(); }, "the client still gets the page");
                     },
                 .root = "{dir}/public/.htaccess:3: \"SetHandler application/x-httpd-ea-php74\" gives .php files a "
                         "handler of its own: the client gets the PHP source of the page, not its output: the web "
                         "server does not hand .php files to php-fpm",
                 .fixes = {"editor {dir}/public/.htaccess   # take out line 3 (\"SetHandler "
                           "application/x-httpd-ea-php74\"): the site's own handler sends .php files to php-fpm"},
                 .health = "fail",
                 .prose = {0},
                 // apache reads .htaccess at every request: no reload.
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i 3d " + t.dir + "/public/.htaccess"); }}},
                 .rows = {"[FAIL] client    http://{host}/ at 127.0.0.1:80 -> 200 with the PHP source of the page, "
                          "not its output"},
                 .healthSays = {"~ +\\[FAIL\\] http://.* -> 200 .*the PHP source of the page, not its output.*"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // A helper module of the operator's named http.py beside the python app:
  // python finds it before its own http package, which the app imports.
  all.push_back({.name = "PythonStdlibPackageShadowedByAFile",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.op("printf 'def get(url):\\n    return url\\n' > " + t.dir + "/http.py && zun service restart " +
                            t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "~app crashes on start \\(pm2 gave up restarting it\\) -- {dir}/http\\.py hides the package "
                         "'http' the app imports \\(Python's own, or one installed\\): No module named 'http\\.server'; "
                         "'http' is not a package, imported at {dir}/app\\.py:\\d+",
                 .fixes = {"mv {dir}/http.py {dir}/http_local.py   # rename it, and its imports",
                           "zun service restart {target}"},
                 .health = "fail",
                 .inEvidence = {"No module named 'http.server'; 'http' is not a package"},
                 .notAFix = "sudo apt install"});
  // A 1024-bit pair copied in by hand, and apache restarted: OpenSSL
  // refuses the key, so apache does not start.
  all.push_back({.name = "ApacheCertificateKeyTooSmallAfterARestart",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       std::string made = t.sb->root + "/weak";
                       std::string pair = t.root + "/ssl/hosts/" + t.host;
                       mustSh("set -e; mkdir -p " + made + "; cd " + made + "; openssl req -x509 -newkey rsa:1024 "
                              "-nodes -keyout privkey.pem -out fullchain.pem -days 365 -subj /CN=" + t.host +
                              " -addext subjectAltName=DNS:" + t.host + " 2>/dev/null; cp fullchain.pem privkey.pem " +
                              pair + "/; chown " + kTestUser + " " + pair + "/*.pem; cp fullchain.pem privkey.pem " +
                              t.pairCopies() + "/");
                       t.stopServer("apache");
                       Sh("apache2ctl start");
                       wait(t, [&] { return t.clientFails(); }, "the site still answers");
                     },
                 .root = "apache (the web server) does not start: it refuses the certificate pair of {host} "
                         "({root}/ssl/hosts/{host}/fullchain.pem): ee key too small",
                 .fixes = {"zun ssl issue {host} --provider=self-signed   # a pair it accepts", "zun run"},
                 .health = "fail",
                 .inEvidence = {"ee key too small"},
                 .after = [](T& t) { EXPECT_EQ(HttpsGet(t.host).body, "static site\n"); }});
  // Root's copy of the key given a passphrase, and apache stopped: its
  // start asks for the passphrase through a dialog no one answers, so
  // zun's start is ended at its bound and says why.
  all.push_back({.name = "ApacheKeyGivenAPassphraseThenRestarted",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       std::string key = t.pairCopies() + "/privkey.pem";
                       mustSh("set -e; openssl pkey -in " + key + " -aes256 -passout pass:secret -out " + key +
                              ".enc; cat " + key + ".enc > " + key + "; rm " + key + ".enc");
                       t.stopServer("apache");
                       auto began = std::chrono::steady_clock::now();
                       auto r = t.op("zun run");
                       auto took = std::chrono::steady_clock::now() - began;
                       EXPECT_NE(r.status, 0) << r.out << r.err;
                       EXPECT_NE((r.out + r.err).find("apache did not start within 30s (it may be waiting for a "
                                                      "key's passphrase)"),
                                 std::string::npos)
                           << r.out << r.err;
                       EXPECT_LT(took, std::chrono::seconds(60));
                       EXPECT_TRUE(t.clientFails());
                     },
                 .root = "~apache cannot load the key /etc/apache2/sites-available/\\.zun-certs__{host}/live/"
                         "privkey\\.pem of {host}: it is encrypted with a passphrase, which a server started "
                         "unattended cannot give",
                 .fixes = {"zun ssl issue {host} --provider=self-signed   # a pair whose key has no passphrase",
                           "zun run"},
                 .health = "fail",
                 .after = [](T& t) { EXPECT_EQ(HttpsGet(t.host).body, "static site\n"); }});

  // A parse error the operator typed into the page: PHP's own words name
  // the file and line; the fix is the edit, or the origin's source.
  auto parseError = [](T& t) {
    t.mustOp("cd " + t.dir + " && printf '%s\\n' '<?php echo \"shop\";' '$oops = ;' > public/index.php");
    t.waitFor([&] { return t.answers(500); }, "the server does not answer 500");
  };
  auto parseErrorRow = [parseError](const std::string& name, const std::string& server) {
    return Fault{.name = name,
                 .site = "shop",
                 .server = server,
                 .inject = parseError,
                 .root = "~a PHP parse error in {dir}/public/index\\.php on line 2: syntax error, .*",
                 .fixes = {"~editor {dir}/public/index\\.php   # correct line 2 \\(a PHP parse error: syntax error, .*\\)",
                           "zun deploy {target}   # when the error is in the source: once its fix is pushed"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("cd " + t.dir + " && git checkout -q -- public/index.php"); }}},
                 .rows = {"~\\[WARN\\] logs      1 known error pattern\\(s\\) in [^\\n]*"}};
  };
  all.push_back(parseErrorRow("PHPParseError", "nginx"));
  // apache's logs are root's alone (0750): read through the consented
  // elevated read, as zun host logs would need them.
  all.push_back(parseErrorRow("PHPParseErrorInALogOnlyRootReads", "apache"));
  // A syntax error in the pool file zun wrote: php-fpm names the file it
  // could not include, and zun writes it again.
  all.push_back({.name = "PoolFileSyntaxError",
                 .site = "shop",
                 .inject =
                     [](T&) {
                       mustSh("echo '[broken' >> /etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && "
                              "(service php8.2-fpm restart >/dev/null 2>&1; true)");
                       ASSERT_TRUE(WaitUntil([] { return !fs::exists("/run/php/php8.2-fpm.pid"); }, 10000));
                     },
                 .root = "~php-fpm 8\\.2 cannot start: its configuration test fails at "
                         "/etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf:[0-9]+",
                 .fixes = {"zun service reload {target}   # writes its pool file again and starts php-fpm"},
                 .health = "fail",
                 .closer = {"sudo /usr/sbin/php-fpm8.2 -t"}});

  // One worker in the pool and a request that holds it: every other
  // request waits, and php-fpm says the pool is at its limit.
  all.push_back({.name = "PoolAtItsProcessLimit",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' 'pm = dynamic' 'pm.max_children = 1' "
                                "'pm.start_servers = 1' 'pm.min_spare_servers = 1' 'pm.max_spare_servers = 1' "
                                "> .zun/php-fpm.ini; printf '%s\\n' '<?php sleep(600);' > public/slow.php; "
                                "zun service reload " + t.target + " >/dev/null");
                       wait(t, [&] { return t.answers(200); }, "the shop does not answer");
                       t.slowClient = std::make_unique<Background>(std::vector<std::string>{
                           "curl", "-s", "--noproxy", "*", "-o", "/dev/null", "http://" + t.host + "/slow.php"});
                       ASSERT_TRUE(WaitUntil(
                           [] {
                             return Sh("grep -c 'zun_com-example_shop] server reached pm.max_children' "
                                       "/var/log/php8.2-fpm.log")
                                        .out != "0\n";
                           },
                           20000))
                           << "php-fpm does not say the pool is at its limit";
                     },
                 .root = "the php-fpm pool of {target} is at its process limit (pm.max_children = 1): requests wait "
                         "for a free worker",
                 .fixes = {"set pm.max_children = 2 (line 2 of {dir}/.zun/php-fpm.ini), then: zun service reload "
                           "{target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.slowClient.reset();
                               t.mustOp("sed -i 's/^pm.max_children = 1$/pm.max_children = 2/' " + t.dir +
                                        "/.zun/php-fpm.ini && zun service reload " + t.target);
                             }}}});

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
  auto crashOnAMissingModule = [](T& t) {
    t.mustOp("rm -rf " + t.dir + "/node_modules");
    int before = t.pm2Restarts();
    t.pm2("restart zun_com-example_api");
    // pm2 starts it again each time it ends: it is flapping once that has
    // happened a few times (a busy machine takes a while).
    ASSERT_TRUE(WaitUntil([&] { return t.pm2Restarts() >= before + 6; }, 60000))
        << "pm2 does not start the crashing process again";
  };
  all.push_back({.name = "NodeCrashingOnAMissingModule",
                 .site = "api",
                 .inject = crashOnAMissingModule,
                 // Node names it twice, once in each of two of the known
                 // patterns: which one the last lines of the log show first
                 // is the name.
                 // pm2 may have given up by the time diagnose looks.
                 .root = "~app crashes on start \\(pm2 (keeps|gave up) restarting it\\) -- Node\\.js dependency missing "
                         "\\((Cannot find module|MODULE_NOT_FOUND)\\)",
                 .fixes = {"cd {dir} && npm install && zun service restart {target}"},
                 .health = "fail",
                 .closer = {"zun service logs {target} --no-follow"}});
  // An app that throws at its start is no running service, for run too.
  all.push_back({.name = "NodeThrowingAtStart",
                 .site = "api",
                 .inject =
                     [](T& t) {
                       t.sb->Write(t.dir + "/throw-at-start", "");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/throw-at-start");
                       int before = t.pm2Restarts();
                       t.pm2("restart zun_com-example_api");
                       ASSERT_TRUE(WaitUntil([&] { return t.pm2Restarts() >= before + 6; }, 60000))
                           << "pm2 does not start the throwing app again";
                     },
                 // The crash in its own words, as the app threw it.
                 .root = "~app crashes on start \\(pm2 (keeps|gave up) restarting it\\): Error: the settings file "
                         "is corrupt",
                 .fixes = {"zun service restart {target}   # once what its error log shows is mended"},
                 .health = "fail",
                 .mendFirst = [](T& t) { t.mustOp("rm " + t.dir + "/throw-at-start"); },
                 .closer = {"zun service logs {target} --no-follow"},
                 .runFails = "zun_com-example_api did not start"});
  all.push_back({.name = "PM2DaemonDown",
                 .site = "api",
                 .inject = [](T& t) { t.pm2("kill"); },
                 .root = "pm2 is not running",
                 .fixes = {kRunHere},
                 .health = "fail",
                 .reportsSay = "pm2 is not running"});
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
                 // nginx's lines of the crash, before the restart that
                 // mended it, are set aside as well.
                 // No line of the crash weighs, stands as evidence or names
                 // its log; what nginx says of the stopped app now may.
                 .rows = {"~\\[(PASS|WARN)\\] logs      (nothing logged since the last start|[^\\n]* in nginx error "
                          "log( tell of a failure)? -- see evidence below)"},
                 .notInEvidence = "MODULE_NOT_FOUND"});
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
                 .fixes = {"~stop python3 \\(pid [0-9]+\\), which holds port {port}, or give this service another "
                           "port; then: zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.mustOp("pkill -f '^python3 " + t.sb->root + "/squat.py'");
                               t.mustOp("zun service restart " + t.target);
                             }}},
                 .closer = {"lsof -nP -iTCP:{port} -sTCP:LISTEN   # who holds the port"}});
  all.push_back({.name = "AppListeningElsewhere",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/wrong-port", "");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/wrong-port");
                       t.pm2("restart zun_com-example_api");
                       wait(t, [&] { return t.listening(t.port + 1); }, "the app does not listen on the other port");
                     },
                 .root = "~the app is running but not listening on its configured port {port} \\(PORT env "
                         "ignored, or binding another port\\); it listens on [0-9, ]+",
                 .fixes = {"~check the app reads the PORT environment variable \\(zun sets PORT={port}; it listens on "
                           "[0-9, ]+\\), then: zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.mustOp("rm " + t.dir + "/wrong-port && zun service restart " + t.target);
                             }}}});
  // Its own port on another loopback address: PORT is not the fault.
  all.push_back({.name = "AppListeningOnAnotherAddress",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/other-address", "");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/other-address");
                       t.pm2("restart zun_com-example_api");
                       wait(
                           t,
                           [&] {
                             return Sh("lsof -nP -iTCP@127.0.0.2:" + std::to_string(t.port) + " -sTCP:LISTEN").status ==
                                    0;
                           },
                           "the app does not listen on the other address");
                     },
                 .root = "the app listens on port {port} of another address, not on 127.0.0.1 where the web server "
                         "connects",
                 .fixes = {"make the app listen on 127.0.0.1 (or on every address), then: zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.mustOp("rm " + t.dir + "/other-address && zun service restart " + t.target);
                             }}}});
  // Restarted outside zun with another PORT: zun's restart puts it back.
  all.push_back({.name = "PortChangedOutsideZun",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.mustOp(t.fill("PORT={otherport} pm2 restart zun_com-example_api --update-env >/dev/null"));
                       wait(t, [&] { return t.listening(t.port + 7); }, "the app does not listen on the other port");
                     },
                 .root = "the app runs with PORT={otherport} from a start outside zun (it listens on {otherport}); "
                         "zun sets PORT={port}",
                 .fixes = {"zun service restart {target}   # restarts it with zun's environment (PORT={port})"},
                 .health = "fail"});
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
  // Each answer sends the client back where it was: a browser gives up.
  all.push_back({.name = "AppRedirectsToItself",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/redirect-self", "");
                       wait(t, [&] { return t.answers(301); }, "the app does not redirect");
                     },
                 .root = "~api\\.zun\\.test answers with redirects that never reach a page \\(redirect loop: / -> "
                         "http://api\\.zun\\.test/\\): .*",
                 .fixes = {},
                 .health = "fail",
                 .mendFirst = [](T& t) { t.mustOp("rm " + t.dir + "/redirect-self"); },
                 .rows = {"~\\[FAIL\\] client    http://api\\.zun\\.test/ at 127\\.0\\.0\\.1:80 -> redirect loop: / -> "
                          "http://api\\.zun\\.test/"},
                 .healthSays = {"~    \\[FAIL\\] http://api\\.zun\\.test -> 301 \\(redirect loop: .*"}});
  all.push_back({.name = "AppAnswers500",
                 .site = "api",
                 .inject = [startFlagged](T& t) { startFlagged(t, "fail-once"); },
                 .root = "the app answers 500: an error inside the app",
                 .fixes = {"zun service restart {target}"},
                 .health = "fail",
                 // The app's line no pattern knows, quoted as the evidence,
                 // is no log free of errors.
                 .rows = {"[WARN] logs      no known error pattern in pm2 error log, but the failing run's evidence "
                          "quotes it: handler failed: the session cache is corrupt"}});

  // The app's earlier fault, mended by a restart, left nginx's lines of it;
  // with pm2's daemon gone there is no start to date from, and they are
  // still no evidence of today's.
  all.push_back({.name = "PM2DaemonDownAfterAnEarlierFault",
                 .site = "api",
                 .inject =
                     [startFlagged, wait](T& t) {
                       startFlagged(t, "reset-once");
                       wait(t, [&] { return t.answers(502); }, "the app does not drop the request");
                       std::time_t seen = std::time(nullptr);
                       ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > seen; }, 5000));
                       t.mustOp("zun service restart " + t.target);
                       wait(t, [&] { return t.answers(200); }, "the restart does not mend the app");
                       t.pm2("kill");
                     },
                 .root = "pm2 is not running",
                 .fixes = {kRunHere},
                 .health = "fail",
                 .notInEvidence = "prematurely closed"});

  // ---- go under pm2 ----
  all.push_back({.name = "GoBinaryNotBuilt",
                 .site = "app",
                 .inject = [](T& t) { t.mustOp("rm " + t.dir + "/app"); },
                 .root = "entry point app does not exist (source not deployed, or binary not built)",
                 .fixes = {"cd {dir} && go build -o app ."},
                 .health = "fail"});
  all.push_back({.name = "GoBinaryNotExecutable",
                 .site = "app",
                 .inject = [](T& t) { t.mustOp("chmod a-x " + t.dir + "/app"); },
                 .root = "go entry binary exists but is not executable",
                 .fixes = {"chmod +x {dir}/app"},
                 .health = "fail"});

  // ---- each kind of fix the reports print, run as printed ----
  // The app is up while the web server in front of it is not: health's
  // status says the process is online and what its clients meet.
  all.push_back({.name = "NginxStoppedInFrontOfARunningApp",
                 .site = "api",
                 .inject = [](T& t) { t.stopServer("nginx"); },
                 .root = "nginx (the web server) is not running",
                 .fixes = {kRunHere},
                 .health = "fail",
                 .healthSays = {"[FAIL] {target}",
                                "~    Status : Online, but clients meet connection refused on "
                                "(127\\.0\\.0\\.1|::1):80"}});
  // A service whose source was never put in place: the operator clones
  // the repository the fix asks for.
  all.push_back({.name = "SourceNeverCloned",
                 .site = "web",
                 .inject = [](T& t) { t.mustOp("cd " + t.dir + " && rm -rf .git public"); },
                 .root = "document root directory does not exist (source not deployed?)",
                 .fixes = {"zun source clone {target} <git-url>   # or put the service's source in {dir}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) {
                               t.mustOp("zun source clone " + t.target + " " + t.sb->root + "/origins/web.git");
                             }}}});
  // A pair from the operator's own authority that has ended: the fix
  // installs the new pair the operator was given.
  auto customPair = [](T& t, const std::string& name) {
    std::string made = t.sb->home + "/" + name;
    t.mustOp("set -e; mkdir -p " + made + "; cd " + made +
             "; openssl req -x509 -newkey rsa:2048 -nodes -keyout privkey.pem -out fullchain.pem -days 90 -subj "
             "/CN=" + t.host + " -addext subjectAltName=DNS:" + t.host + " 2>/dev/null; zun ssl install " + t.host +
             " --cert=" + made + "/fullchain.pem --key=" + made + "/privkey.pem");
  };
  all.push_back({.name = "CustomCertificateEnded",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [customPair](T& t) {
                       customPair(t, "from-the-authority");
                       t.replacePair(t.host, std::chrono::system_clock::now() - 5h);
                     },
                 .root = "SSL certificate for {host} has expired",
                 .fixes = {"zun ssl install {host} --cert=/path/fullchain.pem --key=/path/privkey.pem   # a pair for "
                           "{host} from your certificate authority"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [customPair](T& t) { customPair(t, "renewed-by-the-authority"); }}}});
  // Debian's own default site back in zun's default host's place (a
  // package's reinstall): a name no site serves gets Debian's page; setup
  // puts zun's default host back.
  all.push_back({.name = "DefaultHostNoLongerTheDefault",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       t.target = "default/web";
                       mustSh("rm /etc/nginx/sites-enabled/000_zun_default.conf && ln -s "
                              "/etc/nginx/sites-available/default /etc/nginx/sites-enabled/default");
                       t.reloadServer();
                       HttpResponse r;
                       EXPECT_TRUE(WaitUntil(
                           [&] {
                             r = HttpGet("no-such-site.invalid");
                             return r.body.find("Application Not Found") == std::string::npos && t.settled();
                           },
                           20000))
                           << "the default host still answers: " << r.status << "\n" << r.body;
                     },
                 .root = "~a name no site serves gets .*, not zun's default host",
                 .fixes = {"zun setup   # makes zun's default host the one the web server picks for such names"},
                 .health = "fail"});

  // A request limit for the whole http block, written per minute where
  // per second was meant: nginx answers every name 503 after the first
  // request, the names no site serves among them. No other site answers
  // those: the limit does, and both reports say so.
  auto serverWideLimit = [wait](T& t) {
    mustSh("printf 'limit_req_zone $binary_remote_addr zone=perip:10m rate=1r/m;\\nlimit_req zone=perip;\\n' > "
           "/etc/nginx/conf.d/ratelimit.conf");
    t.reloadServer();
    wait(t, [&] { return HttpGet(t.host).status == 503 && t.settled(); }, "the limit does not answer 503");
    wait(t, [&] { return HttpGet("no-such-site.invalid").status == 503; }, "the limit spares unknown names");
  };
  const std::string limitRoot =
      "~nginx turns requests away by its request limit of zone \"perip\" \\(limiting requests, excess: [0-9.]+ by "
      "zone \"perip\"\\): \"limit_req zone=perip;\" at /etc/nginx/conf\\.d/ratelimit\\.conf:2, its rate "
      "\"limit_req_zone \\$binary_remote_addr zone=perip:10m rate=1r/m;\" at /etc/nginx/conf\\.d/ratelimit\\.conf:1";
  const std::string limitFix = "sudoedit /etc/nginx/conf.d/ratelimit.conf   # root's: take out \"limit_req "
                               "zone=perip;\" at line 2 (or raise the rate of zone perip)";
  auto limitTakenOut = [](T&) { mustSh("sed -i 2d /etc/nginx/conf.d/ratelimit.conf"); };
  const std::string unservedLimited =
      "    [FAIL] http://no-such-site.invalid -> 503 (an error the web server answers, not a site's page)";
  all.push_back({.name = "RequestLimitServerWide",
                 .site = "py",
                 .inject = serverWideLimit,
                 .root = limitRoot,
                 .fixes = {limitFix, "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, limitTakenOut}},
                 .notInHealth = "another site answers",
                 .healthSays = {"[FAIL] {target}", unservedLimited,
                                "~    \\[FAIL\\] " + limitRoot.substr(1)}});
  // The same limit seen from zun's default site: the names no site serves
  // get the limit's 503, which zun setup would not change.
  all.push_back({.name = "RequestLimitServerWideAtTheDefaultHost",
                 .site = "web",
                 .inject =
                     [serverWideLimit](T& t) {
                       t.target = "default/web";
                       serverWideLimit(t);
                     },
                 .root = limitRoot,
                 .fixes = {limitFix, "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, limitTakenOut}},
                 .rows = {"[FAIL] default   no-such-site.invalid -> 503, an error the web server answers"},
                 .notAFix = "zun setup",
                 .notInHealth = "another site answers",
                 .healthSays = {unservedLimited, "~    \\[FAIL\\] " + limitRoot.substr(1)}});

  // ---- nginx's own configuration: its sites include off, a listen on loopback that takes every name ----
  // The stock include of the sites folder commented out in nginx.conf:
  // nginx reads no site of zun's, and nothing listens on port 80.
  all.push_back({.name = "SitesIncludeCommentedOut",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's|^\\([[:space:]]*\\)include /etc/nginx/sites-enabled/\\*;|\\1#include "
                              "/etc/nginx/sites-enabled/*;|' /etc/nginx/nginx.conf");
                       t.reloadServer();
                       wait(t, [&] { return HttpGet(t.host).status == 0 && t.settled(); }, "port 80 still answers");
                     },
                 .root = "~nginx does not read zun's host file /etc/nginx/sites-enabled/zun__{host}\\.conf \\(nor any "
                         "site of /etc/nginx/sites-enabled\\): line [0-9]+ of /etc/nginx/nginx\\.conf comments out "
                         "\"include /etc/nginx/sites-enabled/\\*;\"",
                 .fixes = {"~sudoedit /etc/nginx/nginx\\.conf   # root's: uncomment line [0-9]+ \\(include "
                           "/etc/nginx/sites-enabled/\\*;\\), which reads zun's host files",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's|#include /etc/nginx/sites-enabled/\\*;|include "
                                      "/etc/nginx/sites-enabled/*;|' /etc/nginx/nginx.conf");
                             }}},
                 .rows = {"~\\[FAIL\\] nginx     running, but it does not read zun's host file of {host}: line [0-9]+ "
                          "of /etc/nginx/nginx\\.conf comments out \"include /etc/nginx/sites-enabled/\\*;\""},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // A block of conf.d listening on 127.0.0.1:80 itself (a status page's
  // way): nginx picks the address before the name, so it answers every
  // name there with 200, a page not the site's.
  all.push_back({.name = "LoopbackListenTakesEveryName",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf 'server {\\n    listen 127.0.0.1:80;\\n    location / { return 200 \"status "
                              "page\\\\n\"; }\\n}\\n' > /etc/nginx/conf.d/status.conf");
                       t.reloadServer();
                       wait(t, [&] { return HttpGet(t.host).body == "status page\n" && t.settled(); },
                            "the status block does not answer");
                     },
                 .root = "nginx gives every name on 127.0.0.1:80 to the block at /etc/nginx/conf.d/status.conf:1: its "
                         "\"listen 127.0.0.1:80;\" (line 2) is more specific than the listen of zun's host file, so "
                         "it answers {host} there",
                 .fixes = {"sudoedit /etc/nginx/conf.d/status.conf   # root's: give \"listen 127.0.0.1:80;\" at line 2 a "
                           "port of its own (or take the block out)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's/listen 127.0.0.1:80;/listen 127.0.0.1:8080;/' "
                                      "/etc/nginx/conf.d/status.conf");
                             }}},
                 .rows = {"[FAIL] client    http://{host}/ at 127.0.0.1:80 -> 200 from another site (the page a name "
                          "no site serves gets)",
                          "[FAIL] http-host via {host} :80 -> 200 from another site (the page a name no site serves "
                          "gets)"},
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "static site\n");
                       mustSh("rm -f /etc/nginx/conf.d/status.conf");
                     }});
  // Health without sudo has no view of nginx's sites: the page a name no
  // site serves, answered for the site's own name, fails it all the same.
  all.push_back({.name = "LoopbackListenSeenByHealthWithoutSudo",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf 'server {\\n    listen 127.0.0.1:80;\\n    location / { return 200 \"status "
                              "page\\\\n\"; }\\n}\\n' > /etc/nginx/conf.d/status.conf");
                       t.reloadServer();
                       wait(t, [&] { return HttpGet(t.host).body == "status page\n" && t.settled(); },
                            "the status block does not answer");
                       auto r = t.op("zun health </dev/null");
                       EXPECT_EQ(r.status, 1) << r.out << r.err;
                       EXPECT_NE(r.out.find("[FAIL] http://" + t.host +
                                            " -> 200 (another site answers: the page a name no site serves gets)"),
                                 std::string::npos)
                           << r.out;
                     },
                 .root = "nginx gives every name on 127.0.0.1:80 to the block at /etc/nginx/conf.d/status.conf:1: its "
                         "\"listen 127.0.0.1:80;\" (line 2) is more specific than the listen of zun's host file, so "
                         "it answers {host} there",
                 .fixes = {"sudoedit /etc/nginx/conf.d/status.conf   # root's: give \"listen 127.0.0.1:80;\" at line 2 a "
                           "port of its own (or take the block out)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("rm /etc/nginx/conf.d/status.conf"); }}}});

  // ---- causes named in the servers' own words ----
  // open_basedir added to zun's pool file by hand: php answers 404 "No
  // input file specified." though the page is there; the pool file written
  // again mends it, and health right after that reload finds no drift.
  all.push_back({.name = "OpenBasedirAddedToThePool",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("echo 'php_admin_value[open_basedir] = /srv' >> "
                              "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && service php8.2-fpm reload "
                              ">/dev/null");
                       wait(t, [&] { return t.answers(404); }, "the shop does not answer 404");
                     },
                 .root = "~open_basedir = /srv \\(line [0-9]+ of /etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf\\) "
                         "keeps PHP out of the site's own script {dir}/public/index\\.php \\(.*\\)",
                 .fixes = {"zun service reload {target}   # writes its pool file again, without the open_basedir line "
                           "added there"},
                 .health = "fail",
                 .rows = {"[FAIL] client    http://{host}/ at 127.0.0.1:80 -> 404",
                          "[FAIL] http-host via {host} :80 -> 404 (nothing served at /, though {dir}/public/index.php "
                          "is there)"},
                 .notInHealth = "may be normal for APIs",
                 .after =
                     [](T& t) {
                       auto r = t.op("zun service reload " + t.target + " >/dev/null && zun health");
                       EXPECT_EQ(r.status, 0) << r.out << r.err;
                       EXPECT_EQ(r.out.find("does not match"), std::string::npos) << r.out;
                     }});
  // A rule that refuses every client, in a file of the server's own
  // configuration: named with its file and line, no permission advice.
  all.push_back({.name = "DenyRuleInTheServersConfiguration",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("echo 'deny all;' > /etc/nginx/conf.d/zz-deny.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(403); }, "nginx does not answer 403");
                     },
                 .root = "nginx refuses the request by a rule of its configuration \"deny all;\" at "
                         "/etc/nginx/conf.d/zz-deny.conf:1 (access forbidden by rule)",
                 .fixes = {"sudoedit /etc/nginx/conf.d/zz-deny.conf   # root's: take out the rule \"deny all;\" at line "
                           "1 (or allow the clients it refuses)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("rm /etc/nginx/conf.d/zz-deny.conf"); }}}});
  // A retired app's proxy left in a file of apache's conf-enabled, at
  // server level: its ProxyPass / comes before every host's own, to a port
  // where nothing answers, while the app answers on its own.
  all.push_back({.name = "ApacheServerLevelProxyPassOfARetiredApp",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf '%s\\n' '# the old intranet app' 'ProxyPass / http://127.0.0.1:8099/' "
                              "'ProxyPassReverse / http://127.0.0.1:8099/' > /etc/apache2/conf-available/legacy-app.conf "
                              "&& a2enconf -q legacy-app >/dev/null");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(503); }, "apache does not answer 503");
                     },
                 .root = "apache sends the requests for {host} to 127.0.0.1:8099, where nothing answers: \"ProxyPass / "
                         "http://127.0.0.1:8099/\" at /etc/apache2/conf-enabled/legacy-app.conf:2; the app answers on "
                         "its own port {port} (AH00957: http: attempt to connect to 127.0.0.1:8099 (127.0.0.1:8099) "
                         "failed)",
                 .fixes = {"sudo a2disconf legacy-app && sudo service apache2 reload"},
                 .health = "fail",
                 .rows = {"[PASS] http-app  direct 127.0.0.1:{port} -> 200"},
                 .notAFix = "zun service restart",
                 .healthCause = "apache sends the requests for {host} to 127.0.0.1:8099, where nothing answers: "
                                "\"ProxyPass / http://127.0.0.1:8099/\" at /etc/apache2/conf-enabled/legacy-app.conf:2; "
                                "the app answers on its own port {port} (AH00957: http: attempt to connect to "
                                "127.0.0.1:8099 (127.0.0.1:8099) failed)",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "api says 42\n"); }});
  // A file the server's configuration reads that never ends: a named pipe
  // in apache's conf-enabled, a link there to /dev/zero, a pipe in nginx's
  // conf.d. The running server serves on, but its test (and its next
  // reload) would wait for good: the reports name the file, not a pass.
  struct EndlessInclude {
    std::string name, server, file, make;
  };
  for (const auto& e : {EndlessInclude{"ApacheConfEnabledNamedPipe", "apache", "/etc/apache2/conf-enabled/zz-pipe.conf",
                                       "mkfifo /etc/apache2/conf-enabled/zz-pipe.conf"},
                        EndlessInclude{"ApacheConfEnabledLinkToDevZero", "apache",
                                       "/etc/apache2/conf-enabled/zero.conf",
                                       "ln -s /dev/zero /etc/apache2/conf-enabled/zero.conf"},
                        EndlessInclude{"NginxConfDNamedPipe", "nginx", "/etc/nginx/conf.d/zz-pipe.conf",
                                       "mkfifo /etc/nginx/conf.d/zz-pipe.conf"}}) {
    std::string label = e.server == "nginx" ? "nginx    " : "apache   ";
    all.push_back({.name = e.name,
                   .site = "web",
                   .server = e.server,
                   .inject = [make = e.make](T&) { mustSh(make); },
                   .root = e.server + "'s configuration reads " + e.file + ", which is no regular file (a named pipe "
                           "or a device): its configuration test, and its next reload or start, wait on it for ever",
                   .fixes = {"sudo rm " + e.file},
                   .health = "fail",
                   .rows = {"[FAIL] " + label + " running, but its config test did not finish (not run: " + e.file +
                            " is no regular file, and the test would wait on it for ever)"},
                   .after = [file = e.file](T& t) {
                     EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
                     EXPECT_EQ(HttpGet(t.host).body, "static site\n");
                   }});
  }
  // Such a file reached through an Include of a folder the reports do not
  // look in: the test's bound ends it, and the reports say so, never a
  // pass. The operator takes the Include out.
  all.push_back({.name = "ApacheIncludeOfANamedPipeElsewhere",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [](T&) {
                       mustSh("mkdir -p /etc/apache2/extra && mkfifo /etc/apache2/extra/pipe.conf && echo 'Include "
                              "/etc/apache2/extra/pipe.conf' > /etc/apache2/conf-enabled/zz-extra.conf");
                     },
                 .root = "apache's configuration test did not finish (ended after 20 s: a file it reads may be a "
                         "named pipe or a device that never ends)",
                 .fixes = {},
                 .health = "fail",
                 .mendFirst = [](T&) { mustSh("rm /etc/apache2/conf-enabled/zz-extra.conf"); },
                 .rows = {"[FAIL] apache    running, but its config test did not finish (ended after 20 s: a file it "
                          "reads may be a named pipe or a device that never ends)"}});
  // The page a link into a release folder, then a hardening snippet turns
  // nginx's following of links off: 403, and nothing in nginx's log.
  all.push_back({.name = "NginxDisableSymlinksOverALinkedPage",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; mkdir -p releases/1; cp public/index.html releases/1/; "
                                "rm public/index.html; ln -s ../releases/1/index.html public/index.html");
                       wait(t, [&] { return t.answers(200); }, "the linked page is not served");
                       mustSh("printf 'disable_symlinks on;\\n' > /etc/nginx/conf.d/hardening.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(403); }, "nginx does not answer 403");
                     },
                 .root = "nginx will not follow the symlink {dir}/public/index.html (to {dir}/releases/1/index.html): "
                         "\"disable_symlinks on;\" at /etc/nginx/conf.d/hardening.conf:1 forbids links on the way to "
                         "the site's files",
                 .fixes = {"sudoedit /etc/nginx/conf.d/hardening.conf   # root's: turn \"disable_symlinks on;\" at line "
                           "1 off (or if_not_owner)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T&) {
                               mustSh("sed -i 's/disable_symlinks on;/disable_symlinks off;/' "
                                      "/etc/nginx/conf.d/hardening.conf");
                             }}},
                 .healthCause = "nginx will not follow the symlink {dir}/public/index.html (to "
                                "{dir}/releases/1/index.html): \"disable_symlinks on;\" at "
                                "/etc/nginx/conf.d/hardening.conf:1 forbids links on the way to the site's files",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // An .htaccess written by root with umask 077 (a sudo tee): apache's
  // workers may not read it, and apache refuses the whole folder.
  all.push_back({.name = "ApacheHtaccessRootsOnly",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("(umask 077; printf 'Options -Indexes\\n' > " + t.dir + "/public/.htaccess)");
                       wait(t, [&] { return t.answers(403); }, "apache does not answer 403");
                     },
                 .root = "apache's workers (www-data) may not read {dir}/public/.htaccess (mode 0600, owner root), "
                         "which apache reads for the folder's settings (pcfg_openfile: unable to check htaccess file, "
                         "ensure it is readable and that '{dir}/public/' is executable)",
                 .fixes = {"sudo chown zuntest {dir}/public/.htaccess && chmod o+r {dir}/public/.htaccess"},
                 .health = "fail",
                 .healthCause = "apache's workers (www-data) may not read {dir}/public/.htaccess (mode 0600, owner "
                                "root), which apache reads for the folder's settings (pcfg_openfile: unable to check "
                                "htaccess file, ensure it is readable and that '{dir}/public/' is executable)",
                 .after = [](T& t) {
                   EXPECT_EQ(Sh("stat -c '%U %a' " + t.dir + "/public/.htaccess").out, "zuntest 604\n");
                 }});
  all.push_back({.name = "ApacheDenyRuleInItsConfiguration",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf '<Location />\\n    Require all denied\\n</Location>\\n' > "
                              "/etc/apache2/conf-available/zz-deny.conf && a2enconf -q zz-deny >/dev/null");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(403); }, "apache does not answer 403");
                     },
                 .root = "apache refuses the request by a rule of its configuration \"Require all denied\" at "
                         "/etc/apache2/conf-enabled/zz-deny.conf:2 (client denied by server configuration)",
                 // conf-enabled holds a link, which sudoedit refuses: the
                 // fix names the file it leads to.
                 .fixes = {"sudoedit /etc/apache2/conf-available/zz-deny.conf   # root's: take out the rule "
                           "\"Require all denied\" at line 2 (or allow the clients it refuses)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               // The edit as printed opens; the rule then goes
                               // as the editor would take it out.
                               t.mustOp("SUDO_EDITOR=true sudoedit /etc/apache2/conf-available/zz-deny.conf");
                               mustSh("sed -i '/Require all denied/d' /etc/apache2/conf-available/zz-deny.conf");
                             }}}});
  // apache's module for http:// upstreams turned off under a node app:
  // the app answers, apache has no handler to reach it.
  all.push_back({.name = "ApacheProxyHttpModuleDisabled",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("a2dismod -q -f proxy_http >/dev/null 2>&1 && apache2ctl graceful");
                       wait(t, [&] { return t.answers(500); }, "apache does not answer 500");
                     },
                 .root = "apache has no handler for the app's http:// address: it needs its module proxy_http, which "
                         "is not enabled (AH01144: No protocol handler was valid for the URL / (scheme 'http'))",
                 .fixes = {"sudo a2enmod proxy_http && sudo service apache2 reload"},
                 .health = "fail",
                 .rows = {"[PASS] http-app  direct 127.0.0.1:{port} -> 200"},
                 .notAFix = "zun service restart",
                 .healthSays = {"[FAIL] {target}"}});
  // The operator's .htaccess turns on mod_rewrite, which Debian leaves
  // off: apache refuses every request of the site.
  all.push_back({.name = "ApacheHtaccessRewriteWithoutModule",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("printf '%s\\n' 'RewriteEngine On' 'RewriteRule ^old-page$ / [R=301,L]' > " + t.dir +
                                "/public/.htaccess");
                       wait(t, [&] { return t.answers(500); }, "apache does not answer 500");
                     },
                 .root = "apache refuses the requests: RewriteEngine at {dir}/public/.htaccess:1 needs its module "
                         "rewrite, which is not enabled (Invalid command 'RewriteEngine', perhaps misspelled or "
                         "defined by a module not included in the server configuration)",
                 .fixes = {"sudo a2enmod rewrite && sudo service apache2 reload"},
                 .health = "fail",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // mod_ssl turned off while apache was down: the host file's SSLEngine
  // keeps it from starting again.
  all.push_back({.name = "ApacheSSLModuleDisabledAndRestarted",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       t.stopServer("apache");
                       mustSh("a2dismod -q -f ssl >/dev/null 2>&1");
                       EXPECT_NE(Sh("apache2ctl start").status, 0);
                       wait(t, [&] { return t.clientFails(); }, "the site still answers");
                     },
                 .root = "~apache cannot start: SSLEngine at /etc/apache2/sites-enabled/zun__web\\.zun\\.test\\.conf:"
                         "[0-9]+ needs its module ssl, which is not enabled \\(Invalid command 'SSLEngine', perhaps "
                         "misspelled or defined by a module not included in the server configuration\\)",
                 .fixes = {"sudo a2enmod ssl", "zun run"},
                 .health = "fail",
                 .closer = {"sudo /usr/sbin/apachectl -t"},
                 .notAFix = "zun host add"});
  // --- process and document-root faults ---
  // The app's process stopped by a signal: pm2 still lists it online and
  // the kernel still takes its connections; the web server only waits.
  all.push_back({.name = "AppProcessStoppedBySignal",
                 .site = "api",
                 .inject =
                     [](T& t) {
                       auto pid = t.op("pm2 pid zun_com-example_api");
                       ASSERT_EQ(pid.status, 0) << pid.err;
                       std::string number = pid.out.substr(pid.out.rfind('\n', pid.out.size() - 2) + 1);
                       mustSh("kill -STOP " + number);
                     },
                 .root = "~the app's process \\(pid [0-9]+\\) is stopped by a signal \\(state T\\): it holds its "
                         "port but runs no code, so no request is answered",
                 .fixes = {"zun service restart {target}"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] process   pm2 online \\(up [^)]*\\), but its process \\(pid [0-9]+\\) is "
                          "stopped by a signal \\(state T\\)",
                          "[FAIL] http-host via {host} :80 -> no response (the web server answers, and waits for the "
                          "app behind it)"},
                 .notInEvidence = "Get \"",
                 .notAFix = "zun host reload"});
  // The database the node app connects to at each request stopped: the
  // app's own line names the address, where nothing listens any more.
  // The machine's MariaDB keeps its data and run folder private to the
  // test (its mount namespace).
  all.push_back({.name = "NodeAppsMariaDBStopped",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       apiOnMariaDB(t, "127.0.0.1");
                       mustSh("service mariadb stop >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "the app cannot reach 127.0.0.1:3306, where nothing listens (the port of MariaDB/MySQL): "
                         "connect ECONNREFUSED 127.0.0.1:3306",
                 .fixes = {"sudo service mariadb start"},
                 .health = "fail",
                 .rows = {"[FAIL] http-app  direct 127.0.0.1:{port} -> 500 (app is up but erroring)"},
                 .inEvidence = {"Error: connect ECONNREFUSED 127.0.0.1:3306"},
                 .notAFix = "zun service restart",
                 .after =
                     [](T& t) {
                       EXPECT_FALSE(t.clientFails());
                       stopTheTestsMariaDB();
                     }});
  // The php pool's workers and php-fpm's master stopped by a signal (as a
  // debugger leaves them): the kernel still takes the pool's connections.
  all.push_back({.name = "PHPPoolProcessesStoppedBySignal",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("for p in $(pgrep -u " + std::string(kTestUser) +
                              " php-fpm); do kill -STOP $p; done; kill -STOP $(cat /run/php/php8.2-fpm.pid)");
                       wait(t, [&] { return t.clientFails(); }, "the shop still answers");
                     },
                 .root = "~php-fpm 8\\.2's master \\(pid [0-9]+\\) and this pool's workers \\(pids [0-9]+(, [0-9]+)+\\) "
                         "are stopped \\(state T: a signal stopped them\\): the pool's socket takes connections, but "
                         "no process reads them",
                 .fixes = {"~sudo kill -CONT [0-9]+", "~kill -CONT [0-9]+( [0-9]+)+"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] process   php-fpm 8\\.2 dedicated pool stopped \\(state T: a signal stopped "
                          "them\\): pids [0-9]+( [0-9]+)+"},
                 .notAFix = "zun service reload",
                 .after = [](T& t) { EXPECT_FALSE(t.clientFails()); }});
  // A bad log rotation left the app's pm2 logs root's: pm2 cannot open
  // them, so its restart leaves the app stopped.
  all.push_back({.name = "PM2LogFilesMadeRoots",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       mustSh("chown root:root " + t.sb->root + "/pm2/logs/zun-com-example-api-*.log && chmod 0640 " +
                              t.sb->root + "/pm2/logs/zun-com-example-api-*.log");
                       t.op("pm2 restart zun_com-example_api");
                       wait(t, [&] { return t.pm2Status() == "stopped"; }, "pm2 still runs the app");
                     },
                 .root = "~pm2 cannot start the app: it may not open its log files \\S+/pm2/logs/"
                         "zun-com-example-api-out-0\\.log \\(owner root, mode 0640\\), \\S+/pm2/logs/"
                         "zun-com-example-api-error-0\\.log \\(owner root, mode 0640\\) \\(EACCES: permission "
                         "denied, open '\\S+/pm2/logs/zun-com-example-api-(out|error)-0\\.log'\\)",
                 .fixes = {"~sudo chown zuntest \\S+/pm2/logs/zun-com-example-api-out-0\\.log \\S+/pm2/logs/"
                           "zun-com-example-api-error-0\\.log   # gives the app's log files back to you",
                           "zun service restart {target}"},
                 .health = "fail",
                 .notAFix = "zun service start"});
  // An empty file system mounted over the document root: the site's
  // files are there, beneath it.
  all.push_back({.name = "DocumentRootHiddenByAMount",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("mount -t tmpfs -o mode=0755 tmpfs " + t.dir + "/public");
                       wait(t, [&] { return t.answers(403); }, "nginx does not answer 403");
                     },
                 .root = "{dir}/public is a mount point (tmpfs from tmpfs) that hides the deployed files beneath it",
                 .fixes = {"sudo umount {dir}/public"},
                 .health = "fail",
                 .rows = {"[FAIL] files     {dir}/public is a mount point (tmpfs from tmpfs)"},
                 .notAFix = "zun deploy"});
  // The app's own entry file gone from its git tree, after a deny rule
  // that was mended: the entry is named, not a dependency, and the mended
  // rule's lines are no evidence.
  all.push_back({.name = "NodeEntryFileGoneAfterAMendedDenyRule",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && printf 'node_modules/\\n' > .gitignore && git init -q -b main && "
                                "git add -A && git -c user.email=op@zun.test -c user.name=op commit -qm app");
                       mustSh("echo 'deny all;' > /etc/nginx/conf.d/zz-deny.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(403); }, "nginx does not answer 403");
                       mustSh("rm /etc/nginx/conf.d/zz-deny.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(200); }, "the api does not answer");
                       t.mustOp("rm " + t.dir + "/app.js");
                       int before = t.pm2Restarts();
                       t.pm2("restart zun_com-example_api");
                       ASSERT_TRUE(WaitUntil([&] { return t.pm2Restarts() >= before + 3; }, 60000))
                           << "pm2 does not start the crashing process again";
                     },
                 .root = "the app's entry file {dir}/app.js is missing: node cannot start it (Cannot find module "
                         "'{dir}/app.js')",
                 .fixes = {"cd {dir} && git checkout -- app.js && zun service restart {target}"},
                 .health = "fail",
                 .notInEvidence = "access forbidden by rule"});
  // ---- php pool: its socket file deleted, its user edited ----
  // The pool's socket file removed under its running master: the workers
  // run, nginx's connect finds no file. A reload would hand the deleted
  // socket on; a full restart makes the file again, and so does zun's own
  // reload of the pool.
  all.push_back({.name = "PoolSocketFileDeleted",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("rm /run/php/zun_com-example_shop.sock");
                       wait(t, [&] { return t.answers(502); }, "the shop does not answer 502");
                     },
                 .root = "the socket file /run/php/zun_com-example_shop.sock that the host's fastcgi_pass names is "
                         "missing while the pool's php-fpm master and workers run (php-fpm makes it only at a full "
                         "start; a reload keeps the deleted one)",
                 .fixes = {"sudo service php8.2-fpm restart   # a full restart makes the pool's socket again"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] process   php-fpm 8\\.2 pool zun_com-example_shop runs \\([0-9]+ workers\\), "
                          "but its socket /run/php/zun_com-example_shop\\.sock is gone"},
                 .after =
                     [wait](T& t) {
                       mustSh("rm /run/php/zun_com-example_shop.sock");
                       wait(t, [&] { return t.answers(502); }, "the shop does not answer 502");
                       t.mustOp("zun service reload " + t.target);
                       EXPECT_TRUE(t.answers(200)) << "zun service reload left the pool without its socket";
                     }});
  // zun's pool file edited to run the pool as nobody, and php-fpm
  // reloaded: nobody may not enter the operator's tree, php answers "File
  // not found."; the edited line is the cause, and the pool file written
  // again mends it.
  all.push_back({.name = "PoolUserEditedToNobody",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^user = .*/user = nobody/' /etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf "
                              "&& service php8.2-fpm reload >/dev/null");
                       wait(t, [&] { return t.answers(404); }, "the shop does not answer 404");
                     },
                 .root = "~zun's pool file /etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf was edited: line "
                         "[0-9]+ reads \"user = nobody\" where zun writes \"user = zuntest\"",
                 .fixes = {"zun service reload {target}   # writes its pool file as zun writes it and reloads php-fpm"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] files     pool zun_com-example_shop's workers as nobody cannot (enter|read) .*"},
                 .healthSays = {"~    \\[warn\\] php settings: the running pool does not match this service's \\.zun "
                                "files \\(zun service reload {target}\\)"}});
  // The web server's log folder removed while it is stopped: it cannot
  // start until the folder is made again as its package makes it.
  all.push_back({.name = "NginxLogFolderGone",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       t.stopServer("nginx");
                       mustSh("rm -rf /var/log/nginx");
                     },
                 .root = "~nginx cannot start: the folder /var/log/nginx is missing, and it must open a file there "
                         "\\(.*\\)",
                 .fixes = {"sudo install -d -m 0755 -o root -g adm /var/log/nginx   # root's: the folder as its package "
                           "makes it",
                           "zun run"},
                 .health = "fail",
                 .after = [](T&) {
                   auto info = Sh("stat -c '%U:%G %a' /var/log/nginx");
                   EXPECT_EQ(info.out, "root:adm 755\n");
                 }});
  // The resolver told to skip the hosts file: the entry zun wrote is there
  // but never read.
  all.push_back({.name = "ResolverSkipsTheHostsFile",
                 .site = "web",
                 .inject = [](T&) { mustSh("sed -i 's/^hosts:.*/hosts: dns/' /etc/nsswitch.conf"); },
                 .root = "~the hosts line of /etc/nsswitch\\.conf \\(line [0-9]+: \"hosts: dns\"\\) does not consult "
                         "files, so the entry zun wrote for {host} in the hosts file is never read",
                 .fixes = {"~sudoedit /etc/nsswitch\\.conf   # root's: make line [0-9]+ read \"hosts: files dns\""},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("sed -i 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf"); }}}});
  // The address of zun's hosts line typed with a letter l for the last 1:
  // the resolver skips the line, and the entry written again mends it.
  all.push_back({.name = "HostsFileAddressTypo",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^127\\.0\\.0\\.1 web\\.zun\\.test$/127.0.0.l web.zun.test/' /etc/hosts && "
                              "grep -q '^127.0.0.l web.zun.test$' /etc/hosts");
                       wait(t, [&] { return t.clientFails(); }, "the name still resolves");
                     },
                 .root = "~the hosts-file line for {host} at /etc/hosts:[0-9]+ holds \"127\\.0\\.0\\.l\", which is not "
                         "an address, so the resolver skips it",
                 .fixes = {"zun host add {host} --target={target} --replace --add-hosts   # writes its entry in zun's "
                           "block again"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] dns       {host} does not resolve: its hosts-file line at /etc/hosts:[0-9]+ "
                          "holds \"127\\.0\\.0\\.l\", which is not an address"},
                 .after = [](T&) { EXPECT_EQ(Sh("grep -c '^127.0.0.1 web.zun.test$' /etc/hosts").out, "1\n"); }});
  // nginx's protocols narrowed to TLSv1 alone, which OpenSSL refuses at
  // Debian's security level: connections are accepted, handshakes fail.
  all.push_back({.name = "NginxTLSProtocolsNarrowedToTLSv1",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^\\tssl_protocols .*/\\tssl_protocols TLSv1;/' /etc/nginx/nginx.conf && "
                              "grep -q 'ssl_protocols TLSv1;' /etc/nginx/nginx.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails() && t.settled(); }, "the handshake still succeeds");
                     },
                 .root = "~the TLS handshake with nginx fails \\(.*SSL routines::.*\\): \"ssl_protocols TLSv1;\" at "
                         "/etc/nginx/nginx\\.conf:[0-9]+ allows no protocol clients offer \\(OpenSSL refuses TLSv1 and "
                         "TLSv1\\.1 at its default security level\\)",
                 .fixes = {"~sudoedit /etc/nginx/nginx\\.conf   # root's: make line [0-9]+ read \"ssl_protocols "
                           "TLSv1\\.2 TLSv1\\.3;\"",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's/^\\tssl_protocols .*/\\tssl_protocols TLSv1.2 TLSv1.3;/' "
                                      "/etc/nginx/nginx.conf");
                             }}},
                 // The certificate's dates are good, yet no client gets it.
                 .rows = {"~\\[FAIL\\] http-host via {host} :443 -> .*SSL routines::.*",
                          "~\\[FAIL\\] ssl       the TLS handshake fails \\(.*SSL routines::.*\\): clients get no "
                          "certificate \\(the self-signed cert on record has [0-9]+d left\\)"},
                 .healthSays = {"~    \\[FAIL\\] cert {host}: the TLS handshake fails \\(.*SSL routines::.*\\): "
                                "clients get no certificate"}});
  // A hardening snippet's TLS 1.2 ciphers for ECDSA keys while the site's
  // certificate has an RSA key, and TLS 1.3 left out: no cipher in common.
  all.push_back({.name = "NginxCiphersForTheOtherKeyType",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       std::string pem = t.root + "/ssl/hosts/" + t.host + "/fullchain.pem";
                       ASSERT_NE(Sh("openssl x509 -noout -text -in " + pem + " | grep 'Public Key Algorithm'")
                                     .out.find("rsaEncryption"),
                                 std::string::npos);
                       mustSh("sed -i 's/^\\tssl_protocols .*/\\tssl_protocols TLSv1.2;\\n\\tssl_ciphers "
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305;/' /etc/nginx/nginx.conf && "
                              "grep -q '^.ssl_ciphers ECDHE-ECDSA' /etc/nginx/nginx.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails() && t.settled(); }, "the handshake still succeeds");
                     },
                 .root = "~the TLS handshake with nginx fails \\(.*SSL routines::.*\\): /etc/nginx/nginx\\.conf:[0-9]+: "
                         "ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305 holds no cipher for "
                         "this site's RSA key \\(only ECDSA ciphers\\), and TLS 1\\.3 is off \\(/etc/nginx/nginx\\.conf:"
                         "[0-9]+: ssl_protocols TLSv1\\.2\\), so no handshake can succeed",
                 .fixes = {"~sudoedit /etc/nginx/nginx\\.conf   # root's: take out line [0-9]+ \"ssl_ciphers "
                           "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305;\" and make line [0-9]+ read "
                           "\"ssl_protocols TLSv1\\.2 TLSv1\\.3;\"",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i '/^\\tssl_ciphers /d; s/^\\tssl_protocols .*/\\tssl_protocols TLSv1.2 "
                                      "TLSv1.3;/' /etc/nginx/nginx.conf");
                             }}},
                 .rows = {"~\\[FAIL\\] http-host via {host} :443 -> .*SSL routines::.*"},
                 .after = [](T&) { EXPECT_EQ(Sh("grep -c ssl_ciphers /etc/nginx/nginx.conf").out, "0\n"); }});
  // apache's Listen moved to another port and apache started again: it
  // runs, but nothing listens where clients connect.
  all.push_back({.name = "ApacheListenMovedOffPort80",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^Listen 80$/Listen 8080/' /etc/apache2/ports.conf && "
                              "grep -q '^Listen 8080$' /etc/apache2/ports.conf");
                       t.stopServer("apache");
                       mustSh("apache2ctl start");
                       wait(t, [&] { return t.clientFails() && t.listening(8080); }, "the site still answers");
                     },
                 .root = "~apache runs but listens on port 8080, not on 80 where clients connect: \"Listen 8080\" at "
                         "/etc/apache2/ports\\.conf:[0-9]+",
                 .fixes = {"~sudoedit /etc/apache2/ports\\.conf   # root's: make line [0-9]+ read \"Listen 80\"",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("sed -i 's/^Listen 8080$/Listen 80/' /etc/apache2/ports.conf"); }}},
                 .notAFix = kRunHere});
  // ---- settings the servers' own log lines name ----
  // security.limit_extensions added to zun's pool file: php-fpm answers
  // 403 though the files check passes; the pool file written again mends
  // it, and the cause names the setting, not permissions.
  all.push_back({.name = "LimitExtensionsAddedToThePool",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("echo 'security.limit_extensions = .php7' >> "
                              "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && service php8.2-fpm reload "
                              ">/dev/null");
                       wait(t, [&] { return t.answers(403); }, "the shop does not answer 403");
                     },
                 .root = "~php-fpm refuses to run the site's script {dir}/public/index\\.php: security\\.limit_extensions "
                         "= \\.php7 \\(line [0-9]+ of /etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf\\) "
                         "leaves \\.php out \\(Access to the script .*\\)",
                 .fixes = {"zun service reload {target}   # writes its pool file again, without the "
                           "security.limit_extensions line added there"},
                 .health = "fail"});
  // zun's pool file moved to a TCP port and php-fpm reloaded: no socket
  // is made, the web server answers 502. The edited listen line is the
  // cause in both reports, not a socket deleted under the master, and the
  // pool file written again brings the socket back.
  all.push_back({.name = "PoolListenEditedToTCP",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's|^listen *= *.*|listen = 127.0.0.1:9000|' "
                              "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && service php8.2-fpm reload "
                              ">/dev/null");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "~zun's pool file /etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf was edited: line "
                         "[0-9]+ reads \"listen = 127\\.0\\.0\\.1:9000\" where zun writes \"listen = "
                         "/run/php/zun_com-example_shop\\.sock\"",
                 .fixes = {"zun service reload {target}   # writes its pool file as zun writes it and reloads php-fpm"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] process   php-fpm 8\\.2 pool zun_com-example_shop runs \\([0-9]+ workers\\), "
                          "but its socket /run/php/zun_com-example_shop\\.sock is gone: its pool file has it listen "
                          "on 127\\.0\\.0\\.1:9000"},
                 .notAFix = "sudo service php8.2-fpm restart",
                 .healthCause = "~zun's pool file /etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf was edited: "
                                "line [0-9]+ reads \"listen = 127\\.0\\.0\\.1:9000\" where zun writes \"listen = "
                                "/run/php/zun_com-example_shop\\.sock\"",
                 .after =
                     [](T& t) {
                       auto pool = t.op("grep -c '^listen = /run/php/zun_com-example_shop.sock$' "
                                        "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf");
                       EXPECT_EQ(pool.out, "1\n") << "the pool file was not written again";
                       EXPECT_TRUE(t.answers(200));
                     }});
  // A low open-file limit added to zun's pool file: the workers cannot
  // open what a request needs and the client waits. Health names the same
  // edited line diagnose names, not the wait.
  all.push_back({.name = "PoolRlimitFilesTooLow",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's|^listen *= *.*|&\\nrlimit_files = 4|' "
                              "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf && service php8.2-fpm restart "
                              ">/dev/null");
                       wait(t, [&] { return t.clientFails(); }, "the shop still answers");
                     },
                 .root = "~zun's pool file /etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf was edited: line "
                         "[0-9]+ adds \"rlimit_files = 4\", which zun does not write",
                 .fixes = {"zun service reload {target}   # writes its pool file as zun writes it and reloads php-fpm"},
                 .health = "fail",
                 .healthCause = "~zun's pool file /etc/php/8\\.2/fpm/pool\\.d/zun_com-example_shop\\.conf was edited: "
                                "line [0-9]+ adds \"rlimit_files = 4\", which zun does not write"});
  // nginx's workers given too few connections to reach the app: the
  // setting is named with its file and line, no restart of the app.
  all.push_back({.name = "NginxWorkerConnectionsTooFew",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/worker_connections [0-9]*;/worker_connections 4;/' /etc/nginx/nginx.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(500); }, "nginx does not answer 500");
                     },
                 .root = "~nginx's workers run out of connections \\(4 worker_connections are not enough\\): "
                         "\"worker_connections 4;\" at /etc/nginx/nginx\\.conf:[0-9]+",
                 .fixes = {"~sudoedit /etc/nginx/nginx\\.conf   # root's: raise worker_connections at line [0-9]+ "
                           "\\(Debian's default is 768\\)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's/worker_connections [0-9]*;/worker_connections 768;/' "
                                      "/etc/nginx/nginx.conf");
                             }}}});
  // nginx's workers held to a handful of open files: nginx's own words
  // and the setting that limits them, not a guess at the app.
  all.push_back({.name = "NginxWorkerRlimitNofileTooLow",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i '1i worker_rlimit_nofile 12;' /etc/nginx/nginx.conf");
                       t.reloadServer();
                       // Most workers cannot even start with 12 files, so
                       // nginx never has its full count: the answer alone.
                       wait(t, [&] { return HttpGet(t.host).status == 500; }, "nginx does not answer 500");
                     },
                 .root = "~nginx's workers run out of open files \\(.*\\(24: Too many open files\\)\\): "
                         "\"worker_rlimit_nofile 12;\" at /etc/nginx/nginx\\.conf:1",
                 .fixes = {"sudoedit /etc/nginx/nginx.conf   # root's: take out \"worker_rlimit_nofile 12;\" at line 1 "
                           "(or raise it well above worker_connections)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("sed -i '/^worker_rlimit_nofile /d' /etc/nginx/nginx.conf"); }}},
                 .inEvidence = {"(24: Too many open files)"}});
  // Client certificates demanded over TLS 1.3: the refusal comes after the
  // handshake, on a port that accepts connections, so nothing is to start.
  all.push_back({.name = "ApacheSSLVerifyClientRequire",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i --follow-symlinks '0,/SSLEngine.*/s//&\\n    SSLVerifyClient require\\n    "
                              "SSLCACertificateFile \\/etc\\/ssl\\/certs\\/ca-certificates.crt/' "
                              "/etc/apache2/sites-enabled/zun__web.zun.test.conf");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails(); }, "the site still answers over https");
                     },
                 .root = "~the apache host file /etc/apache2/sites-enabled/zun__web\\.zun\\.test\\.conf differs from "
                         "what zun writes for web\\.zun\\.test: line \\d+ adds \"SSLVerifyClient require\", which "
                         "zun does not write; line \\d+ adds \"SSLCACertificateFile "
                         "/etc/ssl/certs/ca-certificates\\.crt\", which zun does not write",
                 .fixes = {"zun host add {host} --target={target} --replace"},
                 .health = "fail",
                 .notAFix = "zun run",
                 .after = [](T& t) { EXPECT_EQ(HttpsGet(t.host).body, "static site\n"); }});
  // ---- what the client's own request meets: links, timeouts, the app's account ----
  // The document root a link whose target is gone: the link and its target
  // are named, not a deploy that puts nothing there.
  all.push_back({.name = "DocumentRootLinkToAMissingFolder",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && mv public public.v1 && ln -s releases/v2 public");
                       wait(t, [&] { return t.answers(500); }, "nginx does not fail the dangling root");
                     },
                 .root = "the document root {dir}/public is a link to {dir}/releases/v2, which does not exist",
                 .fixes = {"put the site's folder at {dir}/releases/v2, or point the link at a folder that exists: "
                           "ln -sfn <folder> {dir}/public"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("cd " + t.dir + " && mkdir releases && mv public.v1 releases/v2"); }}},
                 .rows = {"[FAIL] config    document root is a link to a missing target: {dir}/public -> "
                          "{dir}/releases/v2"},
                 .healthSays = {"    [FAIL] the document root {dir}/public is a link to {dir}/releases/v2, which does "
                                "not exist"}});
  // nginx's temporary folder taken from its workers (a restore or a
  // cleanup made it root's) while it runs: answers larger than its buffers
  // reach clients cut short. The folder, its owner and mode and the
  // workers are named, and the folder goes back to them.
  all.push_back({.name = "NginxProxyTempFolderMadeRoots",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       // The namespace's own copy of nginx's state folder, as
                       // the package leaves it but for the proxy's.
                       mustSh("mount -t tmpfs -o mode=0755 tmpfs /var/lib/nginx && cd /var/lib/nginx && "
                              "mkdir body proxy fastcgi uwsgi scgi && chown www-data:root * && chmod 0700 *");
                       t.mustOp("touch " + t.dir + "/big-answer");
                       // A client slower than the app makes nginx keep the
                       // answer in its temporary folder: it reads on once
                       // the bytes waiting for it stop growing.
                       const std::string slowClient =
                           "import fcntl, socket, struct, termios, time\n"
                           "s = socket.create_connection(('127.0.0.1', 80), timeout=10)\n"
                           "s.sendall(b'GET / HTTP/1.1\\r\\nHost: " + t.host + "\\r\\nConnection: close\\r\\n\\r\\n')\n"
                           "s.recv(1)\n"
                           "last, until = -1, time.monotonic() + 2\n"
                           "while time.monotonic() < until:\n"
                           "    queued = struct.unpack('i', fcntl.ioctl(s, termios.FIONREAD, b'0000'))[0]\n"
                           "    if queued == last and queued > 0:\n"
                           "        break\n"
                           "    last = queued\n"
                           "    time.sleep(0.01)\n"
                           "while s.recv(1 << 16):\n"
                           "    pass\n";
                       const std::string script = t.sb->root + "/slow-client.py";
                       t.sb->Write(script, slowClient);
                       // The folder's first levels, as nginx has made them
                       // once it served a while; then all of it is taken from
                       // the workers (nginx's own configuration test gives
                       // them back the folder itself, not what is inside).
                       mustSh("cd /var/lib/nginx/proxy && mkdir 0 1 2 3 4 5 6 7 8 9 && chmod 0700 * && "
                              "chown -R root:root /var/lib/nginx/proxy");
                       wait(t,
                            [&] {
                              Sh("python3 " + script);
                              return Sh("grep -q 'Permission denied) while reading upstream' /var/log/nginx/" +
                                        t.host + ".error.log")
                                         .status == 0;
                            },
                            "nginx does not fail to keep the answer");
                     },
                 .root = "~nginx's workers \\(www-data\\) may not write (inside )?its temporary folder "
                         "/var/lib/nginx/proxy \\(owned by [a-z-]+, mode 0700(; .*)?\\), where it keeps answers larger "
                         "than its buffers: clients get them cut short \\(open\\(\\) \"/var/lib/nginx/proxy/[0-9/]+\" failed \\(13: Permission "
                         "denied\\) while reading upstream\\)",
                 .fixes = {"sudo chown -R www-data: /var/lib/nginx/proxy"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] client    http://api\\.zun\\.test/ at 127\\.0\\.0\\.1:80 -> the answer was cut "
                          "short after [0-9]+ (of [0-9]+ bytes|bytes, without its last chunk)"},
                 .notAFix = "namei ",
                 .healthSays = {"~    \\[FAIL\\] http://api\\.zun\\.test -> 200 \\(the answer was cut short after [0-9]+ "
                                "(of [0-9]+ bytes|bytes, without its last chunk)\\)"},
                 .after = [](T& t) {
                   auto r = HttpGet(t.host);
                   EXPECT_EQ(r.body.size(), (6u << 20) + 13) << r.body.substr(0, 40);
                 }});
  // A read timeout set low in a conf.d file: nginx answers 504 while php
  // is only slow; the setting is named with its file and line.
  all.push_back({.name = "NginxReadTimeoutShorterThanTheScript",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf '# slow pages\\nfastcgi_read_timeout 1s;\\n' > /etc/nginx/conf.d/zz-timeouts.conf");
                       t.mustOp("printf '%s\\n' '<?php usleep(2500000); echo \"shop says slowly\\n\";' > " + t.dir +
                                "/public/index.php");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(504); }, "nginx does not give up on the slow page");
                     },
                 .root = "nginx gives up on the app after 1s: \"fastcgi_read_timeout 1s;\" at "
                         "/etc/nginx/conf.d/zz-timeouts.conf:2",
                 .fixes = {"sudoedit /etc/nginx/conf.d/zz-timeouts.conf   # root's: raise fastcgi_read_timeout at line "
                           "2 (nginx's default is 60s), or take the line out",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's/fastcgi_read_timeout 1s;/fastcgi_read_timeout 60s;/' "
                                      "/etc/nginx/conf.d/zz-timeouts.conf");
                             }}},
                 .notInHealth = "zun service reload"});
  // A request limit of apache's cut below what every client sends, by
  // hand in a file of its own configuration: apache refuses each plain
  // request, its page says which limit, and the line is named.
  for (const auto& [name, line, code, words, byDefault] :
       {std::tuple<std::string, std::string, int, std::string, std::string>{
            "ApacheLimitRequestFieldSizeTooSmall", "LimitRequestFieldSize 16", 400,
            "Size of a request header field exceeds server limit\\.", "8190"},
        {"ApacheLimitRequestLineTooShort", "LimitRequestLine 8", 414,
         "The requested URL's length exceeds the capacity limit for this server\\.", "8190"}}) {
    all.push_back({.name = name,
                   .site = "web",
                   .server = "apache",
                   .inject =
                       [wait, line](T& t) {
                         mustSh("echo '" + line + "' >> /etc/apache2/conf-available/security.conf && "
                                "apache2ctl graceful");
                         wait(t, [&] { return t.clientFails(); }, "the client is still served");
                       },
                   .root = "~apache refuses every plain request for {host} with " + std::to_string(code) + " \\(" +
                           words + "\\): \"" + line + "\" at /etc/apache2/conf-available/security\\.conf:[0-9]+",
                   .fixes = {"~sudoedit /etc/apache2/conf-available/security\\.conf   # root's: line [0-9]+: take out "
                             "\"" + line + "\" or raise it \\(apache's default is " + byDefault + "\\)",
                             "zun host reload"},
                   .health = "fail",
                   .prose = {0},
                   .byHand = {{0, [line](T&) {
                                 mustSh("sed -i '/^" + line + "$/d' /etc/apache2/conf-available/security.conf");
                               }}},
                   .rows = {"[FAIL] http-host via {host} :80 -> " + std::to_string(code) +
                            " (a plain request refused)"},
                   .healthSays = {"[FAIL] {target}"}});
  }
  // apache's workers cut to two, and clients that open more connections
  // than that and never finish their request: every other client waits.
  // The helper keeps its connections open for as long as the test runs
  // (ten minutes at most), opening a new one for each that apache drops.
  all.push_back({.name = "ApacheWorkersHeldBySlowClients",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [](T& t) {
                       mustSh("printf '%s\\n' '<IfModule mpm_event_module>' 'ServerLimit 1' 'StartServers 1' "
                              "'ThreadLimit 2' 'ThreadsPerChild 2' 'MaxRequestWorkers 2' 'MinSpareThreads 1' "
                              "'MaxSpareThreads 2' '</IfModule>' > /etc/apache2/conf-available/limits.conf && "
                              "a2enconf -q limits && apache2ctl restart");
                       t.waitFor([&] { return t.answers(200); }, "apache does not answer");
                       t.slowClient = std::make_unique<Background>(std::vector<std::string>{
                           "python3", "-c", std::string(kHeldConnections), t.host});
                       ASSERT_TRUE(WaitUntil(
                           [] {
                             return Sh("grep -c 'server reached MaxRequestWorkers setting' /var/log/apache2/error.log")
                                        .out != "0\n";
                           },
                           20000))
                           << "apache does not say its workers are all busy";
                       t.waitFor([&] { return t.clientFails(); }, "the client is still served");
                     },
                 .root = "~every worker of apache is busy, so new clients wait \\(server reached MaxRequestWorkers "
                         "setting, consider raising the MaxRequestWorkers setting\\): \"MaxRequestWorkers 2\" at "
                         "/etc/apache2/conf-available/limits\\.conf:6",
                 .fixes = {"sudoedit /etc/apache2/conf-available/limits.conf   # root's: line 6: raise \"MaxRequestWorkers "
                           "2\" (Debian's mpm_event.conf sets 150), with ServerLimit and ThreadsPerChild, which bound it",
                           "sudo service apache2 restart"},
                 .health = "fail",
                 // The init script waits for the stopped master to go, which
                 // this rig's own process namespace keeps as a zombie: the
                 // full restart is the rig's.
                 .prose = {0, 1},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's/^ServerLimit 1$/ServerLimit 16/; s/^ThreadLimit 2$/ThreadLimit 64/; "
                                      "s/^ThreadsPerChild 2$/ThreadsPerChild 25/; "
                                      "s/^MaxRequestWorkers 2$/MaxRequestWorkers 150/; "
                                      "s/^MaxSpareThreads 2$/MaxSpareThreads 75/' "
                                      "/etc/apache2/conf-available/limits.conf");
                             }},
                            {1, [](T& t) {
                               ASSERT_NO_FATAL_FAILURE(t.stopServer("apache"));
                               ASSERT_NO_FATAL_FAILURE(t.startServer("apache"));
                             }}},
                 .rows = {"[FAIL] http-host via {host} :80 -> no response (every apache worker busy)"}});
  // A page whose response header outgrows nginx's fastcgi buffer: 502,
  // with the buffer's setting named (nginx's default, or the line that
  // sets it) and a snippet of the service's own that raises it for the
  // host, published by writing the host again.
  for (const auto& [name, setting, where] :
       {std::tuple<std::string, std::string, std::string>{
            "PHPHeaderLargerThanNginxsDefaultBuffer", "",
            "fastcgi_buffer_size is not set, so it is nginx's default (one memory page, 4k or 8k)"},
        {"PHPHeaderLargerThanNginxsBufferSetting", "fastcgi_buffer_size 4k;",
         "\"fastcgi_buffer_size 4k;\" at /etc/nginx/conf.d/zz-buffers.conf:2"}}) {
    all.push_back({.name = name,
                   .site = "shop",
                   .inject =
                       [wait, setting](T& t) {
                         if (!setting.empty()) {
                           mustSh("printf '# responses\\n" + setting + "\\n' > /etc/nginx/conf.d/zz-buffers.conf");
                           t.reloadServer();
                         }
                         t.mustOp("printf '%s\\n' '<?php header(\"X-Trace: \" . str_repeat(\"a\", 9000)); echo "
                                  "\"shop says 42\\n\";' > " + t.dir + "/public/index.php");
                         wait(t, [&] { return t.answers(502); }, "nginx takes the large header");
                       },
                   .root = "nginx cannot hold the app's response header in its buffer (upstream sent too big header "
                           "while reading response header from upstream): " + where,
                   .fixes = {"mkdir -p {dir}/.zun/nginx && printf 'fastcgi_buffer_size 32k;\\nfastcgi_buffers 16 "
                             "16k;\\n' > {dir}/.zun/nginx/buffers.conf",
                             "zun host add {host} --target={target} --replace   # publishes the service's .zun/nginx "
                             "snippets"},
                   .health = "fail",
                   .notInHealth = "zun service reload"});
  }
  // The go service's folder mounted noexec: the binary keeps its execute
  // bits but the kernel refuses to run it; the mount is named, not the
  // app's PORT.
  all.push_back({.name = "GoBinaryOnANoexecMount",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       mustSh("mount --bind " + t.dir + " " + t.dir + " && mount -o remount,bind,noexec " + t.dir);
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "the binary still runs");
                     },
                 .root = "~the entry binary {dir}/app cannot run: {dir} is mounted noexec \\(.* from .*\\), so "
                         "the kernel refuses to execute it \\(EACCES\\)",
                 .fixes = {"sudo mount -o remount,exec {dir}", "zun service restart {target}"},
                 .health = "fail",
                 // Detached lazily: the running binary keeps the mount busy.
                 .after = [](T& t) { mustSh("umount -l " + t.dir); }});
  // Another file system mounted over /run/php under a running php-fpm:
  // the master runs on with its socket and pid file out of sight. The
  // mount is named and taken away; `zun run` starts no second master
  // inside it meanwhile.
  for (const std::string server : {"nginx", "apache"}) {
    all.push_back({.name = server == "nginx" ? "PHPSocketFolderUnderAMount" : "PHPSocketFolderUnderAMountWithApache",
                   .site = "shop",
                   .server = server,
                   .inject =
                       [wait](T& t) {
                         mustSh("mount -t tmpfs -o mode=0755 tmpfs /run/php");
                         wait(t, [&] { return t.clientFails(); }, "the shop still answers");
                       },
                   .root = "~the php-fpm 8\\.2 master runs \\(pid [0-9]+\\), but /run/php is now another file "
                           "system \\(tmpfs\\) mounted over the folder it made its sockets in: it hides the pool's "
                           "socket /run/php/zun_com-example_shop\\.sock and the master's pid file",
                   .fixes = {"sudo umount /run/php   # root's: the mount hides php-fpm's sockets beneath it"},
                   .health = "fail",
                   .rows = {"~\\[FAIL\\] process   php-fpm 8\\.2 master runs \\(pid [0-9]+\\), but its socket folder "
                            "/run/php is hidden by another file system \\(tmpfs\\) mounted over /run/php"},
                   .runFails = "php-fpm 8.2 is running already (master pid ",
                   .after =
                       [](T&) {
                         EXPECT_EQ(Sh("pgrep -c -f '^php-fpm: master process'").out, "1\n")
                             << Sh("ps -eo pid,args").out;
                       }});
  }
  // php's session folder closed to every account but root's: the pool's
  // account can no longer open a session file, and the page refuses
  // without one. The folder is named, not the service's.
  all.push_back({.name = "PHPSessionFolderClosedToThePool",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("printf '%s\\n' '<?php' 'if (!session_start()) { http_response_code(500); exit(\"no "
                                "session\\n\"); }' '$_SESSION[\"n\"] = ($_SESSION[\"n\"] ?? 0) + 1;' "
                                "'echo \"shop says \", 6 * 7, \"\\n\";' > " + t.dir + "/public/index.php");
                       wait(t, [&] { return t.answers(200); }, "the session page does not serve");
                       mustSh("chmod 0700 /var/lib/php/sessions");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~php-fpm's pool \\(account " + std::string(kTestUser) +
                         "\\) may not write its session folder /var/lib/php/sessions \\(mode 0700, owner root\\): "
                         "session_start\\(\\): open\\(/var/lib/php/sessions/sess_[a-z0-9]+, O_RDWR\\) failed: "
                         "Permission denied \\(13\\)",
                 .fixes = {"sudo chmod 1733 /var/lib/php/sessions   # root's: each account may add its sessions "
                           "there, none may list them"},
                 .health = "fail",
                 .closer = {"namei -l /var/lib/php/sessions   # the owner and mode of every folder down to the "
                            "sessions"},
                 .notAFix = "zun service reload",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(Sh("stat -c '%a %U' /var/lib/php/sessions").out, "1733 root\n");
                       EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n");
                     }});
  // composer's vendor/ (kept out of git) gone right after the page that
  // needs it was committed: the install is named, not line 2 of the page,
  // even with the change and the error in one second.
  all.push_back({.name = "PHPVendorFolderRemoved",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; mkdir -p vendor; "
                                "printf '%s\\n' '<?php function shop_total() { return 42; }' > vendor/autoload.php; "
                                "echo '{\"require\": {}}' > composer.json; echo '/vendor/' >> .gitignore; "
                                "printf '%s\\n' '<?php' \"require __DIR__ . '/../vendor/autoload.php';\" "
                                "'echo \"shop says \", shop_total(), \"\\n\";' > public/index.php; "
                                "git add -A; git commit -qm 'use the autoloader'; rm -rf vendor");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~the app's composer dependencies are not installed: {dir}/vendor/autoload\\.php is missing "
                         "\\(composer\\.json is there\\), so PHP fails \\(Uncaught Error: Failed opening required "
                         "'{dir}/public/\\.\\./vendor/autoload\\.php' .* in {dir}/public/index\\.php on line 2\\)",
                 .fixes = {"~(composer is not on this machine: install it \\(Debian's package: sudo apt install "
                           "composer\\), then: )?cd {dir} && composer install"},
                 .health = "fail",
                 .prose = {0},
                 // What the install puts back: the autoloader.
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("mkdir -p " + t.dir + "/vendor && printf '%s\\n' '<?php function "
                                        "shop_total() { return 42; }' > " + t.dir + "/vendor/autoload.php");
                             }}},
                 .notAFix = "editor ",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // A release-style deploy: the go entry a link into releases/, switched
  // to a release never built. pm2 keeps calling the app online though its
  // start made no process.
  all.push_back({.name = "GoReleaseLinkToAnUnbuiltRelease",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; mkdir -p releases/r1 releases/r2; mv app releases/r1/app; "
                                "ln -s releases/r1/app app; zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the first release does not serve");
                       t.mustOp("set -e; cd " + t.dir + "; cp *.go go.mod releases/r2/; ln -sfn releases/r2/app app; "
                                "zun service restart " + t.target + " >/dev/null 2>&1 || true");
                       wait(t, [&] { return t.answers(502); }, "the app still serves");
                     },
                 .root = "{dir}/app is a link to releases/r2/app, which is not there",
                 .fixes = {"cd {dir}/releases/r2 && go build -o app . && zun service restart {target}",
                           "or point the link back at a release that is built: ln -sfn releases/r1/app {dir}/app && "
                           "zun service restart {target}"},
                 .health = "fail",
                 .prose = {1},
                 .rows = {"[FAIL] config    entry point is a link to a missing file: {dir}/app -> releases/r2/app",
                          "[FAIL] process   pm2 lists it online, but no process runs (pid N/A)"},
                 .after =
                     [](T& t) {
                       EXPECT_EQ(Sh("readlink " + t.dir + "/app").out, "releases/r2/app\n");
                       EXPECT_EQ(HttpGet(t.host).status, 200);
                     }});
  // The certificate turned into DER in place, in the pair on record and in
  // root's copy, then nginx restarted: it refuses to start on the file.
  // Each file back in PEM form and the server started bring it back.
  all.push_back({.name = "CertificateInDERThenRestart",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [wait](T& t) {
                       for (const std::string& f :
                            {t.root + "/ssl/hosts/" + t.host + "/fullchain.pem", t.pairCopies() + "/fullchain.pem"}) {
                         mustSh("set -e; openssl x509 -in " + f + " -outform DER -out " + f + ".der; cat " + f +
                                ".der > " + f + "; rm " + f + ".der");
                       }
                       // Its control program would test the files first and stop at them.
                       mustSh("kill -QUIT " + std::to_string(T::masterPid("nginx")));
                       wait(t, [&] { return !t.serverRunning("nginx"); }, "nginx does not stop");
                       EXPECT_NE(Sh("/usr/sbin/nginx").status, 0) << "nginx started on a certificate in DER form";
                       wait(t, [&] { return t.clientFails(); }, "the site still answers");
                     },
                 .root = "the web server refuses the certificate pair of {host}: "
                         "/etc/nginx/sites-available/.zun-certs__{host}/live/fullchain.pem is not a PEM certificate "
                         "(it is DER: its bytes begin 30 82, not \"-----BEGIN CERTIFICATE-----\"), so nginx cannot "
                         "load it (no start line:Expecting: TRUSTED CERTIFICATE)",
                 .fixes = {"sudo openssl x509 -inform DER -in /etc/nginx/sites-available/.zun-certs__{host}/live/"
                           "fullchain.pem -out /etc/nginx/sites-available/.zun-certs__{host}/live/fullchain.pem   # "
                           "root's: the certificate in PEM form",
                           "openssl x509 -inform DER -in {root}/ssl/hosts/{host}/fullchain.pem -out "
                           "{root}/ssl/hosts/{host}/fullchain.pem   # the certificate in PEM form",
                           kRunHere},
                 .health = "fail",
                 .closer = {"sudo /usr/sbin/nginx -t"}});
  // A pair on a curve no client offers: the server loads it, and every
  // handshake fails, though its dates are good.
  all.push_back({.name = "CertificateOnTheSecp256k1Curve",
                 .site = "web",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       std::string made = t.sb->root + "/made-k1";
                       mustSh("set -e; mkdir -p " + made + "; cd " + made +
                              "; openssl ecparam -name secp256k1 -genkey -noout -out privkey.pem; openssl req -new "
                              "-x509 -key privkey.pem -subj /CN=" + t.host + " -addext subjectAltName=DNS:" + t.host +
                              " -days 90 -out fullchain.pem 2>/dev/null; cp fullchain.pem privkey.pem " + t.root +
                              "/ssl/hosts/" + t.host + "/; chown " + kTestUser + " " + t.root + "/ssl/hosts/" +
                              t.host + "/*.pem; cp fullchain.pem privkey.pem " + t.pairCopies() + "/");
                       t.reloadServer();
                       t.waitFor([&] { return t.clientFails() && t.settled(); }, "the handshake still succeeds");
                     },
                 .root = "the certificate's key is on the curve secp256k1, which TLS clients do not accept (they "
                         "take RSA, or EC on P-256, P-384 or P-521): every handshake with {host} fails",
                 .fixes = {"zun ssl issue {host} --provider=self-signed"},
                 .health = "fail",
                 .rows = {"[FAIL] ssl       the certificate's key is on the curve secp256k1, which TLS clients do "
                          "not accept (they take RSA, or EC on P-256, P-384 or P-521)"},
                 .healthSays = {"    [FAIL] cert {host}: the certificate's key is on the curve secp256k1, which TLS "
                                "clients do not accept (they take RSA, or EC on P-256, P-384 or P-521): every "
                                "handshake fails -- run: zun ssl issue {host} --provider=self-signed"}});
  // An authority's chain put in by hand whose intermediate has ended, the
  // host's own certificate current: clients refuse the chain for it.
  all.push_back({.name = "ChainWithAnExpiredIntermediate",
                 .site = "web",
                 .server = "apache",
                 .cert = true,
                 .inject =
                     [](T& t) {
                       std::string made = "/tmp/zun-expint-" + t.host;
                       mustSh("set -e; rm -rf " + made + "; mkdir -p " + made + "/ca; cd " + made +
                              "; : > ca/index.txt; echo 1000 > ca/serial; printf '[ca]\\ndefault_ca = d\\n[d]\\n"
                              "database = ca/index.txt\\nserial = ca/serial\\nnew_certs_dir = ca\\ndefault_md = "
                              "sha256\\npolicy = p\\nunique_subject = no\\n[p]\\ncommonName = supplied\\n' > ca.cnf; "
                              "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Fault Root' "
                              "-days 30 -out root.pem -addext basicConstraints=critical,CA:TRUE -addext "
                              "keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; openssl req -newkey rsa:2048 "
                              "-nodes -keyout int.key -subj '/CN=Fault Intermediate' -out int.csr 2>/dev/null; "
                              "printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,"
                              "cRLSign\\n' > int.ext; openssl ca -batch -notext -config ca.cnf -cert root.pem "
                              "-keyfile root.key -in int.csr -out int.pem -startdate 20240101000000Z -enddate "
                              "20250101000000Z -extfile int.ext 2>/dev/null; openssl req -newkey rsa:2048 -nodes "
                              "-keyout privkey.pem -subj /CN=" + t.host + " -out leaf.csr 2>/dev/null; printf "
                              "'subjectAltName=DNS:" + t.host + "\\nextendedKeyUsage=serverAuth\\n' > leaf.ext; "
                              "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -days 60 "
                              "-out leaf.pem -extfile leaf.ext 2>/dev/null; cat leaf.pem int.pem > fullchain.pem; "
                              "cat root.pem >> /etc/ssl/certs/ca-certificates.crt; cp fullchain.pem privkey.pem " +
                              t.root + "/ssl/hosts/" + t.host + "/; chown " + kTestUser + " " + t.root +
                              "/ssl/hosts/" + t.host + "/*.pem; cp fullchain.pem privkey.pem " + t.pairCopies() +
                              "/");
                       t.reloadServer();
                       std::string fingerprint = Sh("openssl x509 -noout -fingerprint -in " + made + "/leaf.pem").out;
                       t.waitFor(
                           [&] {
                             auto r = Sh("echo | openssl s_client -connect 127.0.0.1:443 -servername " + t.host +
                                         " 2>/dev/null | openssl x509 -noout -fingerprint");
                             return r.out == fingerprint && t.settled() && t.clientFails();
                           },
                           "the server does not present the chain");
                     },
                 .root = "clients refuse the chain {host} serves: its intermediate \"CN=Fault Intermediate\" "
                         "(certificate 2 of fullchain.pem) expired on 2025-01-01 (certificate has expired)",
                 .fixes = {"zun ssl install {host} --cert=/path/fullchain.pem --key=/path/privkey.pem   # a chain "
                           "from your certificate authority with a current intermediate in place of \"CN=Fault "
                           "Intermediate\" (certificate 2)"},
                 .health = "fail",
                 .prose = {0},
                 // The authority signs the same intermediate again, current.
                 .byHand = {{0,
                             [](T& t) {
                               std::string made = "/tmp/zun-expint-" + t.host;
                               mustSh("set -e; cd " + made + "; openssl ca -batch -notext -config ca.cnf -cert "
                                      "root.pem -keyfile root.key -in int.csr -out int2.pem -days 30 -extfile int.ext "
                                      "2>/dev/null; cat leaf.pem int2.pem > whole.pem; chmod 644 whole.pem "
                                      "privkey.pem; chmod 755 " + made);
                               t.mustOp("zun ssl install " + t.host + " --cert=" + made + "/whole.pem --key=" + made +
                                        "/privkey.pem");
                             }}},
                 .rows = {"Host   : {host}  [ssl: a pair issued by \"Fault Intermediate\"]",
                          "[FAIL] ssl       the chain's intermediate \"CN=Fault Intermediate\" (certificate 2 of "
                          "fullchain.pem) expired on 2025-01-01 (certificate has expired)"},
                 .healthSays = {"    [FAIL] cert {host}: clients of this machine refuse the chain it serves: its "
                                "intermediate \"CN=Fault Intermediate\" (certificate 2 of fullchain.pem) expired on "
                                "2025-01-01 (certificate has expired)"}});
  // A commit that turned the pages into Git LFS pointers, checked out
  // where git-lfs is not installed: the server hands out the pointer file
  // with a 200.
  all.push_back({.name = "PageCommittedAsAGitLfsPointer",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '*.html filter=lfs diff=lfs merge=lfs -text\\n' > "
                                ".gitattributes; printf 'version https://git-lfs.github.com/spec/v1\\noid sha256:" +
                                std::string(kStaticPageOid) + "\\nsize 12\\n' > public/index.html; git add -A; "
                                "git commit -qm 'track pages with lfs'");
                       t.waitFor(
                           [&] {
                             return t.op("curl -s --noproxy '*' --max-time 5 http://" + t.host + "/")
                                 .out.starts_with("version https://git-lfs.github.com/spec/v1\n");
                           },
                           "the pointer is not served");
                     },
                 .root = "{dir}/public/index.html is a Git LFS pointer, not the page: {dir}/.gitattributes line 1 "
                         "sends *.html through the lfs filter, and git-lfs is not installed here, so checkouts "
                         "write pointers",
                 .fixes = {"sudo apt-get install git-lfs", "cd {dir} && git lfs install --local && git lfs pull"},
                 .health = "fail",
                 // No package is installed and no LFS server runs here: the
                 // page's object, whose sha256 the pointer names, is put back
                 // as git lfs pull would write it.
                 .prose = {0, 1},
                 .byHand = {{1,
                             [](T& t) {
                               std::string page = t.dir + "/public/index.html";
                               t.mustOp("printf 'static site\\n' > " + page);
                               EXPECT_EQ(t.op("sha256sum < " + page).out.substr(0, 64), kStaticPageOid);
                             }}},
                 .rows = {"[FAIL] client    http://{host}/ at 127.0.0.1:80 -> 200, but the page is a Git LFS pointer "
                          "(oid sha256:" + std::string(kStaticPageOid) + ", size 12), not the file"},
                 .healthSays = {"    [FAIL] http://{host} -> 200 (the page is a Git LFS pointer (oid sha256:" +
                                std::string(kStaticPageOid) + ", size 12), not the file)"}});
  // The deployed tree left on a work-in-progress branch: every client
  // gets its page with a 200.
  all.push_back({.name = "WorkTreeLeftOnAWipBranch",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; git checkout -q -b wip; echo 'under construction' > "
                                "public/index.html; git commit -qam wip");
                     },
                 .root = "the work tree of {dir} is on branch wip, not main (the branch zun deploys): clients get "
                         "wip's pages",
                 .fixes = {"git -C {dir} checkout main"},
                 .health = "fail",
                 .rows = {"[FAIL] git       work tree on branch wip, not main"}});
  // The page committed and pushed as a link to the developer's own copy:
  // a deploy finds nothing new to pull.
  all.push_back({.name = "PageCommittedAsADanglingLink",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; git rm -q public/index.html; "
                                "ln -s /home/dev/site/public/index.html public/index.html; git add public/index.html; "
                                "git commit -qm 'page from my copy'; git push -q 2>/dev/null");
                       t.waitFor([&] { return t.answers(403); }, "nginx does not answer 403");
                     },
                 .root = "~{dir}/public/index\\.html is a link to /home/dev/site/public/index\\.html, which does not "
                         "exist \\(as committed: [0-9a-f]+ page from my copy\\)",
                 .fixes = {"~git -C {dir} checkout [0-9a-f]+~1 -- public/index\\.html   # the page as it was before "
                           "that commit; commit and push it too"},
                 .health = "fail",
                 .rows = {"[FAIL] files     index.html in {dir}/public is a link to a missing file"}});
  // A sparse checkout (for a quick look at the code) that leaves the
  // document root out of the deployed tree.
  all.push_back({.name = "SparseCheckoutLeavesOutTheDocumentRoot",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       t.mustOp("cd " + t.dir + " && git sparse-checkout set --no-cone '/*' '!/public/'");
                       t.waitFor([&] { return !t.answers(200); }, "the site still answers 200");
                     },
                 .root = "git's sparse-checkout in {dir} leaves out public/ (the document root): "
                         "{dir}/.git/info/sparse-checkout holds only /* !/public/",
                 .fixes = {"git -C {dir} sparse-checkout disable"},
                 .health = "fail",
                 .rows = {"[FAIL] config    document root missing: {dir}/public (git's sparse-checkout leaves it "
                          "out)"}});
  // apache killed outright, its pid file left behind, and the pid taken by
  // another live program: apache's control program takes that program for
  // apache and refuses to start, so zun run must not say it started.
  all.push_back({.name = "ApacheStalePidFileOfALiveProcess",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       std::string master = std::to_string(T::masterPid("apache"));
                       mustSh("kill -9 $(ps -o pid= --ppid " + master + ") " + master);
                       mustSh("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + t.sb->root +
                              "/other.pid; cp " + t.sb->root + "/other.pid /run/apache2/apache2.pid");
                       wait(t, [&] { return t.clientFails(); }, "apache still serves");
                     },
                 .root = "~apache is not running, and its pid file /var/run/apache2/apache2\\.pid names pid [0-9]+, which "
                         "is another program \\(sleep\\): apache's start refuses \\(\"httpd \\(pid [0-9]+\\) already "
                         "running\"\\)",
                 .fixes = {"sudo rm /var/run/apache2/apache2.pid", kRunHere},
                 .health = "fail",
                 .runFails = "apache is not running, and its pid file /var/run/apache2/apache2.pid names pid ",
                 .after = [](T& t) {
                   EXPECT_EQ(HttpGet(t.host).body, "static site\n");
                   Sh("kill $(cat " + t.sb->root + "/other.pid)");
                 }});
  // A conf of apache's for every host refuses some clients by their
  // User-Agent: curl gets 403 while the probe's own request passes. The
  // client check's curl leaves its request in the host's access log.
  all.push_back({.name = "ApacheRefusesClientsByUserAgent",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf '<Location />\\n  <If \"%%{HTTP_USER_AGENT} =~ /curl|wget|python/\">\\n"
                              "    Require all denied\\n  </If>\\n</Location>\\n' > "
                              "/etc/apache2/conf-available/zz-bots.conf && a2enconf -q zz-bots >/dev/null");
                       t.reloadServer();
                       wait(t, [&] { return t.clientFails(); }, "curl is not refused");
                     },
                 .root = "apache refuses the request by a rule of its configuration \"Require all denied\" at "
                         "/etc/apache2/conf-enabled/zz-bots.conf:3 (client denied by server configuration)",
                 .fixes = {"sudo a2disconf zz-bots", "zun host reload"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] client    http://{host}/ at 127\\.0\\.0\\.1:80 -> 403 for a client sending "
                          "User-Agent \"curl/[^\"]+\" \\(the access log's last request for / from such a client\\)",
                          "~\\[FAIL\\] http-host via {host} :80 -> 200, but 403 for a client sending User-Agent "
                          "\"curl/[^\"]+\" .*"},
                 .after = [](T& t) { EXPECT_FALSE(t.clientFails()); }});
  // An Alias of / left in apache's conf-enabled: every host gets Debian's
  // own page with 200, which the client step tells from the site's index.
  all.push_back({.name = "ApacheServerWideAliasOfRoot",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf 'Alias / /var/www/html/\\n' > /etc/apache2/conf-available/old-site.conf && "
                              "a2enconf -q old-site >/dev/null");
                       t.reloadServer();
                       wait(
                           t, [&] { return HttpGet(t.host).body.find("Debian Default Page") != std::string::npos; },
                           "apache does not serve its default page");
                     },
                 .root = "apache serves every host's / from /var/www/html/: /etc/apache2/conf-enabled/old-site.conf "
                         "line 1: Alias / /var/www/html/ (server-wide)",
                 .fixes = {"sudo a2disconf old-site", "zun host reload"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] client    http://{host}/ at 127\\.0\\.0\\.1:80 -> 200, but the page is not "
                          "{dir}/public/index\\.html \\(the page served begins \"<!DOCTYPE html.*\" \\.\\.\\. "
                          "\"Apache2 Debian Default Page.*\"\\)"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // A maintenance switch left on in apache's conf-enabled: apache answers
  // 503 itself, though the static site has no app behind it.
  all.push_back({.name = "ApacheMaintenanceRedirectLeftOn",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf '%s\\n' '# maintenance window' 'RedirectMatch 503 ^/(?!maintenance\\.html)' > "
                              "/etc/apache2/conf-available/maintenance.conf && a2enconf -q maintenance >/dev/null");
                       t.reloadServer();
                       wait(t, [&] { return t.answers(503); }, "apache does not answer 503");
                     },
                 .root = "apache answers 503 to every request by a rule of its configuration: "
                         "/etc/apache2/conf-enabled/maintenance.conf line 2: RedirectMatch 503 "
                         "^/(?!maintenance\\.html) (server-wide)",
                 .fixes = {"sudo a2disconf maintenance", "zun host reload"},
                 .health = "fail",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // apache's status page set for every "/" in its conf-enabled: each host,
  // the php site too, answers 200 with apache's page instead of its own.
  all.push_back({.name = "ApacheServerWideHandlerTakesRoot",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("printf '<Location />\\n  SetHandler server-status\\n</Location>\\n' > "
                              "/etc/apache2/conf-available/status.conf && a2enconf -q status >/dev/null");
                       t.reloadServer();
                       wait(
                           t, [&] { return HttpGet(t.host).body.find("Apache Status") != std::string::npos; },
                           "apache does not serve its status page");
                     },
                 .root = "apache hands every host's / to its handler server-status: "
                         "/etc/apache2/conf-enabled/status.conf line 2: SetHandler server-status (in <Location />, "
                         "server-wide)",
                 .fixes = {"sudo a2disconf status", "zun host reload"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] client    http://{host}/ at 127\\.0\\.0\\.1:80 -> 200, but a rule apache reads "
                          "for every host answers in the site's place \\(the page served begins .* \\.\\.\\. "
                          "\"Apache Status\"\\)"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // The checkout an older commit, and a git killed meanwhile left its
  // index lock: the deploy that brings the page back stops on the lock
  // until it is gone.
  all.push_back({.name = "StaleGitIndexLockInTheCheckout",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && git reset -q --hard HEAD~1 && : > .git/index.lock");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the folder");
                     },
                 .root = "the document root {dir}/public has no index.html, the page the site answers / with",
                 .fixes = {"rm {dir}/.git/index.lock", "zun deploy {target}"},
                 .health = "fail",
                 .rows = {"[WARN] git       {dir}/.git/index.lock is left from a git that did not finish (no git runs "
                          "in {dir}): git refuses to change the checkout while it is there"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // A clean of ignored files took the settings file the page requires,
  // which git ignores: neither a deploy nor a checkout brings it back.
  all.push_back({.name = "IgnoredFileCleanedFromTheCheckout",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php return 42;' > config.php; "
                                "printf '%s\\n' config.php >> .gitignore; printf '%s\\n' '<?php $n = require __DIR__ "
                                ". \"/../config.php\"; echo \"shop says \", $n, \"\\n\";' > public/index.php; "
                                "git add -A; git commit -qm config; git push -q 2>/dev/null");
                       wait(t, [&] { return t.answers(200); }, "the shop does not answer with its settings");
                       t.mustOp("cd " + t.dir + " && git clean -q -fdX");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~{dir}/config\\.php is missing, and git ignores it \\({dir}/\\.gitignore line 3: "
                         "config\\.php\\), so no deploy or checkout brings it back: PHP cannot open it \\(.*Failed "
                         "opening required '{dir}/public/\\.\\./config\\.php'.*\\)",
                 .fixes = {"restore {dir}/config.php from a backup of the source, or write it anew   # zun keeps "
                           "source archives in {root}/backups/com-example/source/ (zun has no command that restores "
                           "them); those zun source backup makes leave ignored files out, those made before a clone "
                           "or a rollback hold them"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("printf '%s\\n' '<?php return 42;' > " + t.dir + "/config.php"); }}},
                 .notAFix = "editor",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // The same, with the settings file where a name holds what git's and
  // PHP's plain output would split at: a colon in the folder whose own
  // .gitignore names it, a quote and a blank in the folder the page
  // requires it from.
  auto ignoredFileIn = [wait](T& t, const std::string& folder, const std::string& ignoreFile,
                              const std::string& pattern) {
    t.sb->Write(t.dir + "/" + folder + "/settings.php", "<?php return 42;\n");
    std::string ignores = t.dir + "/" + ignoreFile;
    t.sb->Write(ignores, (fs::exists(ignores) ? t.sb->Read(ignores) : std::string()) + pattern + "\n");
    t.sb->Write(t.dir + "/public/index.php", "<?php $n = require __DIR__ . \"/../" + folder +
                                                 "/settings.php\"; echo \"shop says \", $n, \"\\n\";\n");
    Sh("chown -R " + std::string(kTestUser) + " " + t.dir);
    t.mustOp("set -e; cd " + t.dir + "; git add -A; git commit -qm settings; git push -q 2>/dev/null");
    wait(t, [&] { return t.answers(200); }, "the shop does not answer with its settings");
    t.mustOp("cd " + t.dir + " && git clean -q -fdX");
    wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
  };
  auto settingsBack = [](const std::string& folder) {
    return [folder](T& t) {
      t.sb->Write(t.dir + "/" + folder + "/settings.php", "<?php return 42;\n");
      Sh("chown -R " + std::string(kTestUser) + " " + t.dir + "/" + folder);
    };
  };
  auto restoreFix = [](const std::string& folder) {
    return "restore {dir}/" + folder + "/settings.php from a backup of the source, or write it anew   # zun keeps "
           "source archives in {root}/backups/com-example/source/ (zun has no command that restores them); those "
           "zun source backup makes leave ignored files out, those made before a clone or a rollback hold them";
  };
  all.push_back({.name = "IgnoredFileCleanedUnderAFolderWithAColon",
                 .site = "shop",
                 .inject = [ignoredFileIn](T& t) { ignoredFileIn(t, "cfg:prod", "cfg:prod/.gitignore", "settings.php"); },
                 .root = "~{dir}/cfg:prod/settings\\.php is missing, and git ignores it \\({dir}/cfg:prod/\\.gitignore "
                         "line 1: settings\\.php\\), so no deploy or checkout brings it back: PHP cannot open it "
                         "\\(.*Failed opening required '{dir}/public/\\.\\./cfg:prod/settings\\.php'.*\\)",
                 .fixes = {restoreFix("cfg:prod")},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, settingsBack("cfg:prod")}},
                 .notAFix = "editor",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  all.push_back({.name = "IgnoredFileCleanedUnderAFolderWithAQuote",
                 .site = "shop",
                 .inject = [ignoredFileIn](T& t) { ignoredFileIn(t, "o'brien conf", ".gitignore", "o'brien conf/"); },
                 .root = "~{dir}/o'brien conf/settings\\.php is missing, and git ignores it \\({dir}/\\.gitignore "
                         "line [0-9]+: o'brien conf/\\), so no deploy or checkout brings it back: PHP cannot open it "
                         "\\(.*Failed opening required '{dir}/public/\\.\\./o'brien conf/settings\\.php'.*\\)",
                 .fixes = {restoreFix("o'brien conf")},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, settingsBack("o'brien conf")}},
                 .notAFix = "editor",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // The app's entry closed to the account pm2 runs it as: the config row
  // decides as the kernel does, and names the file, its mode and owner.
  all.push_back({.name = "EntryClosedToTheServicesAccount",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("chmod 000 " + t.dir + "/app.js");
                       t.pm2("restart zun_com-example_api");
                       wait(t, [&] { return t.answers(502); }, "the app still answers");
                     },
                 .root = "the service's account (zuntest) may not read {dir}/app.js (mode 0000, owner zuntest), so "
                         "its entry app.js cannot start",
                 .fixes = {"chmod u+r {dir}/app.js", "zun service restart {target}"},
                 .health = "fail",
                 .rows = {"[FAIL] config    entry app.js found, but the service's account (zuntest) may not read "
                          "{dir}/app.js (mode 0000, owner zuntest)"}});
  // The go app refuses to start without API_KEY, which its service record
  // gave it; the record restored from a copy that predates the key, and
  // the app started anew from it: it says why it stops, in its own words.
  all.push_back({.name = "GoAppExitsOnAVariableTheRecordLost",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/main.go", R"GO(package main

import (
	"fmt"
	"log"
	"net/http"
	"os"
)

func main() {
	if os.Getenv("API_KEY") == "" {
		log.Fatal("config: API_KEY is not set; refusing to start")
	}
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) { fmt.Fprintln(w, "app says 42") })
	log.Fatal(http.ListenAndServe("127.0.0.1:"+os.Getenv("PORT"), nil))
}
)GO");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/main.go");
                       std::string record = t.root + "/domains/com-example/services.config.json";
                       t.mustOp("set -e; cd " + t.dir + "; go build -o app .; cp " + record + " " + t.sb->root +
                                "/services.before-key.json; " + setEnvInRecord(record, "s3cret") +
                                "zun service stop " + t.target + " >/dev/null; zun service start " + t.target +
                                " >/dev/null");
                       wait(t, [&] { return t.answers(200); }, "the go app does not answer with its key");
                       t.op("cp " + t.sb->root + "/services.before-key.json " + record +
                            "; pm2 delete zun_com-example_app >/dev/null 2>&1; zun service start " + t.target +
                            " >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the go app does not fail");
                     },
                 .root = "the app exits at start, saying: config: API_KEY is not set; refusing to start (API_KEY is "
                         "not in its environment: the service's record {root}/domains/com-example/services.config.json "
                         "sets no API_KEY)",
                 .fixes = {"editor {root}/domains/com-example/services.config.json   # add \"API_KEY\": \"<its value>\" "
                           "to the \"env\" of service \"app\"",
                           "zun service start {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp(setEnvInRecord(t.root + "/domains/com-example/services.config.json", "s3cret"));
                             }}},
                 .inEvidence = {"config: API_KEY is not set; refusing to start"},
                 .healthCause = "the app exits at start, saying: config: API_KEY is not set; refusing to start "
                                "(API_KEY is not in its environment: the service's record "
                                "{root}/domains/com-example/services.config.json sets no API_KEY)",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "app says 42\n"); }});
  // The app's MariaDB account lets in, but its rights on the app's
  // database taken away: a restart meets the same refusal; the grant is
  // what gives them back.
  all.push_back({.name = "MariaDBRefusesTheAppsAccountItsDatabase",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       apiOnMariaDB(t, "127.0.0.1");
                       mustSh("mariadb -e \"create database shopdb; create table shopdb.orders (id int); insert "
                              "into shopdb.orders values (1),(2); create user 'shopapp'@'localhost' identified by "
                              "'S3cret-1'; create user 'shopapp'@'127.0.0.1' identified by 'S3cret-1'; grant all on "
                              "shopdb.* to 'shopapp'@'localhost'; grant all on shopdb.* to 'shopapp'@'127.0.0.1';\"");
                       t.sb->Write(t.dir + "/app.js", kMariaDBLoginApp);
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
                       setShopAppAccount(t, "S3cret-1");
                       t.op("zun service stop " + t.target + " >/dev/null 2>&1; zun service start " + t.target +
                            " >/dev/null 2>&1");
                       wait(t, [&] { return HttpGet(t.host).body.find("orders=2") != std::string::npos; },
                            "the api does not answer with its database");
                       mustSh("mariadb -e \"revoke all privileges on shopdb.* from 'shopapp'@'localhost'; revoke all "
                              "privileges on shopdb.* from 'shopapp'@'127.0.0.1'; flush privileges;\"");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "MariaDB refuses the app's account 'shopapp'@'localhost' the database shopdb (ERROR 1044 "
                         "(42000): Access denied for user 'shopapp'@'localhost' to database 'shopdb'): the account "
                         "lacks its rights there",
                 .fixes = {"sudo mariadb -e \"GRANT ALL PRIVILEGES ON \\`shopdb\\`.* TO 'shopapp'@'localhost'\"   # "
                           "gives the account its rights on shopdb back"},
                 .health = "fail",
                 .inEvidence = {"Access denied for user 'shopapp'@'localhost' to database 'shopdb'"},
                 .notAFix = "zun service restart",
                 .healthCause = "MariaDB refuses the app's account 'shopapp'@'localhost' the database shopdb (ERROR "
                                "1044 (42000): Access denied for user 'shopapp'@'localhost' to database 'shopdb'): "
                                "the account lacks its rights there",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("orders=2"), std::string::npos);
                       stopTheTestsMariaDB();
                     }});
  // The go service's program overwritten by a one-shot command of the
  // same module (it prints and ends): pm2 starts it again and again, each
  // start ending with exit code 0, until it gives up. Not a crash: the
  // entry is rebuilt from the service's main package.
  all.push_back({.name = "GoEntryOverwrittenByAOneShotCommand",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; mkdir -p cmd/migrate; printf '%s\\n' 'package main' "
                                "'import \"fmt\"' 'func main() { fmt.Println(\"migrations applied: 0\") }' > "
                                "cmd/migrate/main.go; go build -o app ./cmd/migrate");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.pm2Status("zun_com-example_app") == "errored"; },
                            "pm2 does not give the app up");
                     },
                 .root = "~the app ends by itself at each start \\(exit code 0\\) after printing \"migrations "
                         "applied: 0\": {dir}/app is not a server that keeps running \\(built "
                         "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\)",
                 .fixes = {"cd {dir} && go build -o app .", "zun service restart {target}"},
                 .health = "fail",
                 // Its output log speaks at each start: the logs row never passes.
                 .rows = {"~\\[WARN\\] logs +.+"},
                 .inEvidence = {"migrations applied: 0"},
                 .healthCause = "~the app ends by itself at each start \\(exit code 0\\) after printing "
                                "\"migrations applied: 0\": {dir}/app is not a server that keeps running.*",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("ZUN Go Service Ready"), std::string::npos);
                     }});
  // The operator's own python shell on the app's sqlite database, left
  // inside a transaction: every write of the app waits for the lock in
  // vain. A restart meets the same lock (its start writes too).
  all.push_back({.name = "SqliteLockedByAStrayProcess",
                 .site = "py",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.py", kSqliteApp);
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the app does not answer with its database");
                       t.stray = t.sb->Start("/usr/bin/python3",
                                             {"-c", "import sqlite3, time\nc = sqlite3.connect('" + t.dir +
                                                        "/data/app.db', isolation_level=None)\nc.execute('BEGIN "
                                                        "EXCLUSIVE')\nc.execute(\"insert into visits values "
                                                        "('by hand')\")\ntime.sleep(100000)\n"},
                                             t.sb->root + "/stray.out", t.sb->root + "/stray.err");
                       wait(t, [&] { return t.answers(500); }, "the app does not answer 500");
                     },
                 .root = "~the app's sqlite database {dir}/data/app\\.db is locked by another process: pid [0-9]+ "
                         "\\(/usr/bin/python3 -c import sqlite3, time .*\\) holds it open "
                         "\\(sqlite3\\.OperationalError: database is locked\\)",
                 .fixes = {"~kill [0-9]+"},
                 .health = "fail",
                 .inEvidence = {"sqlite3.OperationalError: database is locked"},
                 .notAFix = "zun service restart",
                 .after = [](T& t) { EXPECT_NE(HttpGet(t.host).body.find("py says"), std::string::npos); }});
  // The node app now reads a key of group appkeys, which the operator
  // joined after pm2's daemon started: the daemon's apps lack the group.
  // The fix hands the key to no one.
  all.push_back({.name = "PM2DaemonPredatesGroupMembership",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       std::string keys = t.sb->root + "/keys";
                       mustSh(dropKeyGroup() + "; groupadd appkeys && install -d -o root -g appkeys -m 0750 " + keys +
                              " && echo k3y > " + keys + "/api.key && chown root:appkeys " + keys +
                              "/api.key && chmod 0640 " + keys + "/api.key && usermod -aG appkeys " + kTestUser);
                       t.sb->Write(t.dir + "/app.js",
                                   "const key = require('fs').readFileSync('" + keys + "/api.key', 'utf8').trim();\n"
                                   "require('http').createServer((q, s) => s.end('api says ' + key.length + '\\n'))"
                                   ".listen(Number(process.env.PORT), '127.0.0.1');\n");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the app reads the key");
                     },
                 .root = "~zuntest is in group appkeys, which may read (.*)/keys/api\\.key, but pm2's daemon \\(pid "
                         "[0-9]+\\) started before that and its apps lack the group \\(EACCES: permission denied, "
                         "open '\\1/keys/api\\.key'\\)",
                 .fixes = {"sg appkeys -c 'pm2 update'   # pm2's daemon starts anew with the group, and its apps with "
                           "it"},
                 .health = "fail",
                 .notAFix = "sudo chown",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "api says 3\n");
                       EXPECT_EQ(Sh("stat -c '%U:%G %a' " + t.sb->root + "/keys/api.key").out, "root:appkeys 640\n");
                       Sh(dropKeyGroup());
                     }});
  // An app that starts, listens and dies on each request: neither report
  // passes its process while clients fail, and both quote the crash.
  all.push_back({.name = "NodeCrashingOnEachRequest",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.js",
                                   "const fs = require('fs');\nconst path = require('path');\n"
                                   "require('http').createServer((q, s) => {\n"
                                   "  const session = fs.readFileSync(path.join(__dirname, 'data', 'session.json'), "
                                   "'utf8');\n  s.end('api says ' + session);\n"
                                   "}).listen(Number(process.env.PORT), '127.0.0.1');\n");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
                       t.pm2("restart zun_com-example_api");
                       wait(t, [&] { return t.listening(t.port) && t.answers(502); }, "the app does not die on a request");
                       // That request ended the app: diagnose starts once pm2
                       // has it listening again, as a client finds it later.
                       wait(t, [&] { return t.listening(t.port); }, "pm2 does not start the app again");
                     },
                 .root = "the app cannot open {dir}/data/session.json: it is not there (ENOENT: no such file or "
                         "directory, open '{dir}/data/session.json')",
                 .fixes = {"put {dir}/data/session.json in place (from the app's source or its backup), then: zun "
                           "service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("mkdir -p " + t.dir + "/data && echo 42 > " + t.dir +
                                        "/data/session.json && zun service restart " + t.target);
                             }}},
                 .rows = {"~\\[FAIL\\] process   pm2 online \\([0-9]+ restarts\\) -- it crashes on each request: the "
                          "client's request ended it and pm2 started it again: Error: ENOENT: no such file or "
                          "directory, open '.*/data/session\\.json'"},
                 .healthSays = {"~    Status : FAILED -- pm2 online \\([0-9]+ restarts\\) -- it crashes on each "
                                "request: .*Error: ENOENT: no such file or directory, open '.*/data/session\\.json'"}});
  // Another site's file removed from sites-available while its link in
  // sites-enabled stays: nginx runs on until it starts again, then refuses.
  // The link goes; no edit of Debian's include line is the fix.
  all.push_back({.name = "NginxDanglingEnabledLink",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       mustSh("printf '%s\\n' 'server {' '    listen 80;' '    server_name old.zun.test;' "
                              "'    root /var/www/html;' '}' > /etc/nginx/sites-available/old && ln -s "
                              "/etc/nginx/sites-available/old /etc/nginx/sites-enabled/old && "
                              "/usr/sbin/nginx -s reload && rm /etc/nginx/sites-available/old");
                       // The next start (a reboot's) reads the files again;
                       // nginx -s quit would read them first, and refuse.
                       mustSh("kill -QUIT " + std::to_string(T::masterPid("nginx")));
                       t.waitFor([&] { return !t.serverRunning("nginx"); }, "nginx did not stop");
                       EXPECT_NE(Sh("/usr/sbin/nginx").status, 0) << "nginx starts with the link left";
                     },
                 .root = "~/etc/nginx/sites-enabled/old is a link to /etc/nginx/sites-available/old, which is gone "
                         "\\(open\\(\\) \"/etc/nginx/sites-enabled/old\" failed \\(2: No such file or directory\\) in "
                         "/etc/nginx/nginx\\.conf:[0-9]+\\)",
                 .fixes = {"sudo rm /etc/nginx/sites-enabled/old", "zun run"},
                 .health = "fail",
                 .rows = {"[FAIL] nginx     not running, and its config test FAILED: it cannot start"},
                 .closer = {"sudo /usr/sbin/nginx -t"},
                 .notAFix = "sudoedit",
                 .runFails = "open() \"/etc/nginx/sites-enabled/old\" failed (2: No such file or directory)"});
  // nginx's master killed outright (as an out-of-memory kill does): its
  // workers serve on with the configuration they started with, and a site
  // added afterwards is never loaded. The add says so rather than success.
  all.push_back({.name = "NginxMasterKilledWorkersLiveOn",
                 .site = "web",
                 .inject =
                     [](T& t) {
                       mustSh("kill -9 " + std::to_string(T::masterPid("nginx")));
                       t.waitFor([&] { return !t.serverRunning("nginx"); }, "the master lives");
                       auto add = t.op("zun service add com-example/web2 --service-type=static </dev/null "
                                       ">/dev/null && zun host add web2.zun.test --target=com-example/web2 "
                                       "--domain-type=local --add-hosts");
                       EXPECT_NE(add.status, 0) << add.out << add.err;
                       EXPECT_NE((add.out + add.err).find("nginx's master process is gone"), std::string::npos)
                           << add.out << add.err;
                       t.target = "com-example/web2";
                       t.host = "web2.zun.test";
                       t.dir = t.root + "/domains/com-example/web2";
                       t.mustOp("echo 'web two' > " + t.dir + "/public/index.html");
                     },
                 .root = "~nginx's master process is gone \\(pid [0-9]+ from /run/nginx\\.pid does not run\\); its "
                         "workers \\(pids [0-9, ]+\\) still hold port 80[0-9, ]* with the configuration they were "
                         "started with, so changes since are not served",
                 .fixes = {"~sudo kill [0-9]+( [0-9]+)*", "zun run"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] nginx     master process gone \\(pid [0-9]+ from /run/nginx\\.pid does not "
                          "run\\); workers left: [0-9, ]+"},
                 .notAFix = "stop "});
  // nginx's temporary folder on a small file system of its own that is
  // full: answers larger than its buffers reach clients cut short. The
  // folder, the file system and how full it is are named, and it is given
  // room.
  all.push_back({.name = "NginxProxyTempDiskFull",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       mustSh("mount -t tmpfs -o size=1m,mode=0700 tmpfs /var/lib/nginx/proxy && chown www-data:root "
                              "/var/lib/nginx/proxy && (dd if=/dev/zero of=/var/lib/nginx/proxy/fill bs=4k "
                              "2>/dev/null; true)");
                       t.mustOp("touch " + t.dir + "/big-answer");
                       // A client that reads after a pause makes nginx keep
                       // the answer in its temporary folder.
                       wait(t,
                            [&] {
                              Sh("python3 -c \"import socket, time\ns = socket.create_connection(('127.0.0.1', 80), "
                                 "timeout=10)\ns.sendall(b'GET / HTTP/1.1\\r\\nHost: " + t.host +
                                 "\\r\\nConnection: close\\r\\n\\r\\n')\ntime.sleep(1)\nwhile s.recv(1 << 16): "
                                 "pass\n\"");
                              return Sh("grep -q '(28: No space left on device) while reading upstream' "
                                        "/var/log/nginx/" + t.host + ".error.log")
                                         .status == 0;
                            },
                            "nginx does not fail to keep the answer");
                     },
                 .root = "~nginx cannot write its temporary file for the app's answer: /var/lib/nginx/proxy is full "
                         "\\(28: No space left on device; tmpfs mounted there: 100% used\\)",
                 .fixes = {"~sudo mount -o remount,size=[0-9]+m /var/lib/nginx/proxy   # room for what is there and a "
                           "temporary file of up to 1024m \\(proxy_max_temp_file_size\\)"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] http-host via api\\.zun\\.test :80 -> 200 \\(the answer was cut short after "
                          "[0-9]+ (of [0-9]+ bytes|bytes, without its last chunk)\\)"},
                 .after = [](T& t) {
                   auto r = HttpGet(t.host);
                   EXPECT_EQ(r.body.size(), (6u << 20) + 13) << r.body.substr(0, 40);
                 }});
  // The site's document root is a data disk's mount point that /etc/fstab
  // lists, and the disk is not mounted (after a boot): the folder beneath
  // is empty. Mounting it is the fix, not a new source.
  all.push_back({.name = "DataDiskInFstabNotMounted",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       std::string disk = t.sb->root + "/data disk/public";
                       mustSh("mkdir -p '" + disk + "' && echo 'static site' > '" + disk + "/index.html' && chown -R " +
                              kTestUser + " '" + t.sb->root + "/data disk' && chmod 0755 " + t.sb->root + " '" +
                              t.sb->root + "/data disk' '" + disk + "' && rm -rf " + t.dir + "/public/* && printf '%s\\n' '" +
                              t.sb->root + "/data\\040disk/public " + t.dir +
                              "/public none bind,nofail 0 0' >> /etc/fstab && mount " + t.dir + "/public");
                       wait(t, [&] { return t.answers(200); }, "the site does not answer from the disk");
                       mustSh("umount " + t.dir + "/public");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the empty folder");
                     },
                 .root = "~{dir}/public is listed in /etc/fstab \\(line [0-9]+: /.*/data disk/public\\) but nothing is "
                         "mounted there, so {dir}/public is the empty folder beneath it",
                 .fixes = {"sudo mount {dir}/public"},
                 .health = "fail",
                 .notAFix = "zun source clone",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "static site\n");
                       mustSh("umount -l " + t.dir + "/public");
                     }});
  // The shop's library is a git submodule, and the checkout lost it (a
  // clone without its submodules): PHP cannot open the file the page
  // requires. The submodule's update brings it back; the page is right.
  all.push_back({.name = "GitSubmoduleNotCheckedOut",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       std::string o = t.sb->root + "/origins";
                       t.mustOp("set -e; git config --global protocol.file.allow always; git init -q --bare -b main " +
                                o + "/lib.git; git init -q -b main " + o + "/libwork; cd " + o +
                                "/libwork; git config user.email op@zun.test; git config user.name op; "
                                "printf '%s\\n' '<?php function greet() { return \"shop says 42\\n\"; }' > greet.php; "
                                "git add .; git commit -qm lib; git remote add origin " + o + "/lib.git; "
                                "git push -q -u origin main 2>/dev/null; cd " + t.dir + "; git submodule -q add " + o +
                                "/lib.git lib; printf '%s\\n' '<?php require __DIR__ . \"/../lib/greet.php\"; echo "
                                "greet();' > public/index.php; git add -A; git commit -qm 'the library as a "
                                "submodule'; git push -q 2>/dev/null");
                       wait(t, [&] { return HttpGet(t.host).body == "shop says 42\n"; }, "the shop does not greet");
                       t.mustOp("cd " + t.dir + " && git submodule deinit -q -f lib");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~the git submodule lib of {dir} is not checked out \\(its folder {dir}/lib is empty\\), so "
                         "PHP cannot open {dir}/lib/greet\\.php \\(.*Failed opening required "
                         "'{dir}/public/\\.\\./lib/greet\\.php'.* in {dir}/public/index\\.php on line 1\\)",
                 .fixes = {"cd {dir} && git submodule update --init -- lib"},
                 .health = "fail",
                 .notAFix = "editor",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // A deploy of a page whose require names lib/Config.php while the
  // commit holds lib/config.php (a case-insensitive disk found it): the
  // require line is mended in the source and deployed, the file's name
  // stays as committed.
  all.push_back({.name = "DeployedRequireOfAFileCasedOtherwise",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       std::string other = t.sb->root + "/other-clone";
                       t.mustOp("set -e; git clone -q " + t.sb->root + "/origins/shop.git " + other + "; cd " + other +
                                "; git config user.email dev@zun.test; git config user.name dev; mkdir -p lib; "
                                "printf '%s\\n' '<?php return [\"greeting\" => \"shop says\"];' > lib/config.php; "
                                "printf '%s\\n' '<?php $c = require __DIR__ . \"/../lib/Config.php\"; echo "
                                "$c[\"greeting\"], \" \", 6 * 7, \"\\n\";' > public/index.php; git add -A; "
                                "git commit -qm 'settings in lib'; git push -q");
                       t.op("zun deploy " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~{dir}/lib/Config\\.php is not there, but {dir}/lib/config\\.php is: the names differ only "
                         "in letter case, and this machine's file names are case-sensitive \\(.*Failed opening "
                         "required '{dir}/public/\\.\\./lib/Config\\.php'.* in {dir}/public/index\\.php on line 1\\)",
                 .fixes = {"editor {dir}/public/index.php   # line 1: name config.php as it is on disk, not "
                           "Config.php; commit and push the change",
                           "zun deploy {target}   # once the change is pushed"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("set -e; cd " + t.dir + "; sed -i 's|/lib/Config.php|/lib/config.php|' "
                                        "public/index.php; git commit -qam 'require lib/config.php as committed'; "
                                        "git push -q");
                             }}},
                 .healthSays = {"[FAIL] {target}"},
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n");
                       // The origin holds the mended line, and the file
                       // keeps its committed name.
                       EXPECT_NE(t.op("git -C " + t.sb->root + "/origins/shop.git show HEAD:public/index.php").out.find(
                                     "/../lib/config.php"),
                                 std::string::npos);
                       EXPECT_TRUE(fs::exists(t.dir + "/lib/config.php"));
                     }});
  // The page truncated to nothing (a deploy on a full disk): the server
  // answers 200 with an empty body, a blank page. git holds the page.
  all.push_back({.name = "StaticIndexTruncatedToEmpty",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp(": > " + t.dir + "/public/index.html");
                       wait(t, [&] {
                         auto r = HttpGet(t.host);
                         return r.status == 200 && r.body.empty();
                       }, "the page still has a body");
                     },
                 .root = "the site's index file {dir}/public/index.html is empty (0 bytes)",
                 .fixes = {"cd {dir} && git checkout -- public/index.html"},
                 .health = "fail",
                 .rows = {"~\\[FAIL\\] client +http://{host}/ at 127\\.0\\.0\\.1:80 -> an empty page \\(0 bytes\\).*"},
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // The same, where git does not hold the page: only its source or a
  // backup brings it back.
  all.push_back({.name = "StaticIndexTruncatedToEmptyOutsideGit",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; git rm -q --cached public/index.html; git commit -qm "
                                "'the page out of git'; : > public/index.html");
                       wait(t, [&] {
                         auto r = HttpGet(t.host);
                         return r.status == 200 && r.body.empty();
                       }, "the page still has a body");
                     },
                 .root = "the site's index file {dir}/public/index.html is empty (0 bytes)",
                 .fixes = {"put the page back in {dir}/public/index.html (from the site's source or its backup)"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("echo 'static site' > " + t.dir + "/public/index.html"); }}},
                 .notAFix = "cd ",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // Debian's /etc/nginx/fastcgi_params emptied (a copy gone wrong): nginx
  // gives php-fpm no REQUEST_METHOD, and php-fpm answers 200 with nothing.
  all.push_back({.name = "NginxFastcgiParamsEmptied",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("cp -p /etc/nginx/fastcgi_params " + t.sb->root + "/fastcgi_params.orig && "
                              ": > /etc/nginx/fastcgi_params && /usr/sbin/nginx -s reload");
                       wait(t, [&] {
                         auto r = HttpGet(t.host);
                         return r.status == 200 && r.body.empty() && t.settled();
                       }, "the page still has a body");
                     },
                 .root = "~the host's PHP block includes /etc/nginx/fastcgi_params \\(/etc/nginx/sites-enabled/"
                         "zun__{host}\\.conf line [0-9]+\\), which is empty: php-fpm is given no REQUEST_METHOD, so "
                         "PHP runs nothing and the page is empty",
                 .fixes = {"sudo mv /etc/nginx/fastcgi_params /etc/nginx/fastcgi_params.broken && sudo apt-get "
                           "install --reinstall -o Dpkg::Options::=--force-confmiss nginx-common   # nginx-common's own "
                           "copy of the file comes back",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 // The package's copy, as the reinstall brings it back.
                 .byHand = {{0, [](T& t) { mustSh("cp -p " + t.sb->root + "/fastcgi_params.orig /etc/nginx/fastcgi_params"); }}},
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // A page written for a server with short_open_tag on, deployed here:
  // PHP reads "<?" as text and the client gets the page's source.
  all.push_back({.name = "PHPShortOpenTagPageServedAsSource",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && printf '%s\\n' '<? echo \"shop says \", 6 * 7, \"\\n\"; ?>' > "
                                "public/index.php && git commit -qam 'page from the old server'");
                       wait(t, [&] { return HttpGet(t.host).body.starts_with("<? echo"); }, "the source is not served");
                     },
                 .root = "~the page {dir}/public/index\\.php opens PHP with \"<\\?\", which PHP reads as text: "
                         "short_open_tag is Off \\(/.*php\\.ini line [0-9]+\\), so clients get its source",
                 .fixes = {"editor {dir}/public/index.php   # make line 1 open PHP with \"<?php\" (short_open_tag is "
                           "off here)"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i '1s/^<?/<?php/' " + t.dir + "/public/index.php"); }}},
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // apache in front of a node app that listens on "localhost"; the hosts
  // file's 127.0.0.1 line for the name taken out by hand, the app
  // restarted: "localhost" is ::1 alone, where apache never connects.
  all.push_back({.name = "NodeOnLocalhostAfterHostsLostIPv4Localhost",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.js",
                                   "require('http').createServer((q, s) => s.end('api says 42\\n'))"
                                   ".listen(Number(process.env.PORT), 'localhost');\n");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
                       t.pm2("restart zun_com-example_api");
                       wait(t, [&] { return t.answers(200); }, "the api does not answer on localhost");
                       mustSh("grep -q '^::1' /etc/hosts || echo '::1 localhost ip6-localhost ip6-loopback' >> "
                              "/etc/hosts; sed -i '/^127\\.0\\.0\\.1[[:space:]]\\+localhost/d' /etc/hosts");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return !t.answers(200); }, "apache still reaches the app");
                     },
                 .root = "the app listens on [::1]:{port} only, not on 127.0.0.1:{port} where the web server "
                         "connects: it listens on \"localhost\", which /etc/hosts gives only as ::1 (no 127.0.0.1 "
                         "line for localhost)",
                 // With both lines, the resolver gives ::1 first.
                 .fixes = {"~sudoedit /etc/hosts   # root's: put back the line \"127\\.0\\.0\\.1 localhost\", and "
                           "take localhost out of line [0-9]+ \\(::1\\), which comes first for the name",
                           "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i -e '/^::1[[:space:]]/s/[[:space:]]localhost\\([[:space:]]\\|$\\)/\\1/' "
                                      "-e '1i 127.0.0.1 localhost' /etc/hosts");
                             }}},
                 .rows = {"[FAIL] port      process is up but nothing listens on 127.0.0.1:{port}; it listens on "
                          "[::1]:{port} only"},
                 .after = [](T& t) { EXPECT_FALSE(t.clientFails()); }});
  // apache + node: the app reaches its database by a name the hosts file
  // gave it (db.internal), and each failure is written to its error log;
  // a tidy-up of the hosts file took the line out. The app looks the name
  // up at each request: no restart is needed once it resolves again.
  all.push_back({.name = "AppsDatabaseNameLeftTheHostsFile",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("echo '127.0.0.1 db.internal' >> /etc/hosts");
                       apiOnMariaDB(t, "db.internal");
                       mustSh("sed -i '/db\\.internal/d' /etc/hosts");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 // Without a name server in the test's network, the resolver
                 // answers nothing (EAI_AGAIN) where one would say no.
                 .root = "~the app cannot resolve db\\.internal, the name it connects to \\(getaddrinfo "
                         "(ENOTFOUND db\\.internal\\): neither /etc/hosts nor the resolver knows it|EAI_AGAIN "
                         "db\\.internal\\): /etc/hosts does not hold it, and the resolver gives no answer)",
                 .fixes = {"sudoedit /etc/hosts   # root's: add the address of db.internal"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("echo '127.0.0.1 db.internal' >> /etc/hosts"); }}},
                 .notInEvidence = "AH00957",
                 .inEvidence = {"Error: getaddrinfo "},
                 .notAFix = "zun service restart",
                 .after =
                     [](T& t) {
                       EXPECT_FALSE(t.clientFails());
                       stopTheTestsMariaDB();
                     }});
  // A line typed into the python app that does not compile, and the app
  // restarted: python's own words name the file and line.
  all.push_back({.name = "PythonSyntaxErrorAfterAnEdit",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.op("printf '%s\\n' 'def greeting(:' '    return 1' >> " + t.dir +
                            "/app.py && zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "~python cannot compile {dir}/app\\.py, so the app never starts: SyntaxError: invalid syntax "
                         "\\(File \"{dir}/app\\.py\", line [0-9]+\\)",
                 .fixes = {"~editor {dir}/app\\.py   # correct line [0-9]+ \\(SyntaxError: invalid syntax\\)",
                           "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i '/^def greeting(:$/,$d' " + t.dir + "/app.py"); }}},
                 .inEvidence = {"File \"{dir}/app.py\", line ", "SyntaxError: invalid syntax"},
                 .healthCause = "~python cannot compile {dir}/app\\.py, so the app never starts: SyntaxError: "
                                "invalid syntax \\(File \"{dir}/app\\.py\", line [0-9]+\\)",
                 .healthSays = {"[FAIL] {target}"}});
  // The python app's sqlite database overwritten with other bytes (a bad
  // restore): the file is named with what it begins with, and a restart
  // alone would meet it again (the app opens it at start, and crashes).
  all.push_back({.name = "PythonSqliteFileIsNotADatabase",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.py", kSqliteApp);
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the app does not answer with its database");
                       t.mustOp("python3 -c \"open('" + t.dir +
                                "/data/app.db','wb').write(b'backup of 2026-12-01: '*300)\"");
                       wait(t, [&] { return t.answers(500); }, "the app does not answer 500");
                     },
                 .root = "the app's sqlite database {dir}/data/app.db is not a database: its bytes begin "
                         "\"backup of 2026-1\", not \"SQLite format 3\" (sqlite3.DatabaseError: file is not a "
                         "database)",
                 .fixes = {"put back a good copy of {dir}/data/app.db (the one there now is kept as "
                           "{dir}/data/app.db.bad): mv {dir}/data/app.db {dir}/data/app.db.bad",
                           "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 // No copy of it here: set aside, the app makes a new one.
                 .byHand = {{0, [](T& t) { t.mustOp("mv " + t.dir + "/data/app.db " + t.dir + "/data/app.db.bad"); }}},
                 .inEvidence = {"sqlite3.DatabaseError: file is not a database"},
                 .healthCause = "the app's sqlite database {dir}/data/app.db is not a database: its bytes begin "
                                "\"backup of 2026-1\", not \"SQLite format 3\" (sqlite3.DatabaseError: file is not a "
                                "database)",
                 .after = [](T& t) {
                   EXPECT_NE(HttpGet(t.host).body.find("py says"), std::string::npos);
                   EXPECT_EQ(t.sb->Read(t.dir + "/data/app.db.bad").substr(0, 16), "backup of 2026-1");
                 }});
  // MariaDB restarted with skip-networking in a file of its own: it runs,
  // answers on its socket, and refuses the node app's TCP connection. The
  // fix is the line, not a start of a server that runs.
  all.push_back({.name = "MariaDBRunsWithSkipNetworking",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       apiOnMariaDB(t, "127.0.0.1");
                       mustSh("printf '[mysqld]\\nskip-networking\\n' > /etc/mysql/mariadb.conf.d/99-local.cnf && "
                              "service mariadb restart >/dev/null 2>&1");
                       wait(t, [] { return Sh("mariadb-admin ping >/dev/null 2>&1").status == 0; }, "mariadb is not up");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "MariaDB runs, but does not listen on TCP: /etc/mysql/mariadb.conf.d/99-local.cnf line 2: "
                         "skip-networking, so it answers only on its socket /run/mysqld/mysqld.sock, not on "
                         "127.0.0.1:3306 where the app connects",
                 .fixes = {"sudoedit /etc/mysql/mariadb.conf.d/99-local.cnf   # root's: take out line 2 "
                           "(skip-networking)",
                           "sudo service mariadb restart"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) { mustSh("sed -i 2d /etc/mysql/mariadb.conf.d/99-local.cnf"); }}},
                 .inEvidence = {"line 2: skip-networking", "Error: connect ECONNREFUSED 127.0.0.1:3306"},
                 .notAFix = "sudo service mariadb start",
                 .healthCause = "MariaDB runs, but does not listen on TCP: /etc/mysql/mariadb.conf.d/99-local.cnf "
                                "line 2: skip-networking, so it answers only on its socket /run/mysqld/mysqld.sock, "
                                "not on 127.0.0.1:3306 where the app connects",
                 .after =
                     [](T& t) {
                       EXPECT_FALSE(t.clientFails());
                       stopTheTestsMariaDB();
                     }});
  // MariaDB moved to the machine's other address (for the LAN's clients)
  // in a file of its own: it runs, and refuses the node app's connection
  // to 127.0.0.1. The fix keeps that address and adds the app's.
  all.push_back({.name = "MariaDBBoundToTheMachinesOtherAddress",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       apiOnMariaDB(t, "127.0.0.1");
                       mustSh("ip addr add 10.255.255.1/32 dev lo && "
                              "printf '[mysqld]\\nbind-address = 10.255.255.1\\n' > "
                              "/etc/mysql/mariadb.conf.d/99-local.cnf && service mariadb restart >/dev/null 2>&1");
                       wait(t, [] { return Sh("mariadb-admin ping >/dev/null 2>&1").status == 0; }, "mariadb is not up");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "MariaDB runs, but listens only on 10.255.255.1, not on 127.0.0.1:3306 where the app "
                         "connects: /etc/mysql/mariadb.conf.d/99-local.cnf line 2: bind-address = 10.255.255.1",
                 .fixes = {"sudoedit /etc/mysql/mariadb.conf.d/99-local.cnf   # root's: line 2: make it bind-address "
                           "= 10.255.255.1,127.0.0.1 (the address kept, the app's added)",
                           "sudo service mariadb restart"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T&) {
                               mustSh("sed -i '2s/.*/bind-address = 10.255.255.1,127.0.0.1/' "
                                      "/etc/mysql/mariadb.conf.d/99-local.cnf");
                             }}},
                 .inEvidence = {"Error: connect ECONNREFUSED 127.0.0.1:3306"},
                 .notAFix = "sudo service mariadb start",
                 .healthCause = "MariaDB runs, but listens only on 10.255.255.1, not on 127.0.0.1:3306 where the app "
                                "connects: /etc/mysql/mariadb.conf.d/99-local.cnf line 2: bind-address = 10.255.255.1",
                 .after =
                     [](T& t) {
                       EXPECT_FALSE(t.clientFails());
                       // Its LAN's clients keep their address.
                       EXPECT_EQ(Sh("bash -c 'exec 3<>/dev/tcp/10.255.255.1/3306'").status, 0);
                       stopTheTestsMariaDB();
                       mustSh("ip addr del 10.255.255.1/32 dev lo");
                     }});
  // The shop's page logs in to MariaDB with PDO, the password written in
  // the page; the DBA rotated it. PHP's uncaught exception is the
  // database's refusal, and the page's line is where the password is.
  all.push_back({.name = "MariaDBRefusesThePHPPagesPassword",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       startTheTestsMariaDB(t);
                       mustSh("mariadb -e \"create database shopdb; create table shopdb.orders (id int); insert into "
                              "shopdb.orders values (1),(2); create user 'shopapp'@'localhost' identified by "
                              "'Rotated-2'; create user 'shopapp'@'127.0.0.1' identified by 'Rotated-2'; grant all on "
                              "shopdb.* to 'shopapp'@'localhost'; grant all on shopdb.* to 'shopapp'@'127.0.0.1';\"");
                       t.sb->Write(t.dir + "/public/index.php",
                                   "<?php\n$db = new PDO('mysql:host=127.0.0.1;dbname=shopdb', 'shopapp', "
                                   "'S3cret-1');\necho 'shop has ', $db->query('select count(*) from orders')"
                                   "->fetchColumn(), \" orders\\n\";\n");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/public/index.php");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "MariaDB refuses the app's login as 'shopapp'@'localhost' (Access denied for user "
                         "'shopapp'@'localhost' (using password: YES)): the password the app gives is not the "
                         "account's; the page gives its password in its call at {dir}/public/index.php:2",
                 .fixes = {"editor {dir}/public/index.php   # give the account's password in the call at line 2"},
                 .health = "fail",
                 .prose = {0},
                 // PHP's opcache serves the page it holds until it next
                 // looks at the file's time (2 s on Debian).
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("sed -i s/S3cret-1/Rotated-2/ " + t.dir + "/public/index.php");
                               auto file = fs::path(t.dir) / "public/index.php";
                               EXPECT_TRUE(WaitUntil(
                                   [&] {
                                     auto age = fs::file_time_type::clock::now() - fs::last_write_time(file);
                                     return age > std::chrono::seconds(3);
                                   },
                                   10000));
                             }}},
                 .inEvidence = {"Access denied for user 'shopapp'@'localhost' (using password: YES)"},
                 .healthCause = "MariaDB refuses the app's login as 'shopapp'@'localhost' (Access denied for user "
                                "'shopapp'@'localhost' (using password: YES)): the password the app gives is not the "
                                "account's; the page gives its password in its call at {dir}/public/index.php:2",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "shop has 2 orders\n");
                       stopTheTestsMariaDB();
                     }});
  // The node app's table dropped under it: MariaDB's words, quoted by the
  // app in its log, name the table; a restart brings no table back.
  all.push_back({.name = "MariaDBTableDroppedUnderNodeApp",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       shopDbApp(t);
                       mustSh("mariadb -e 'drop table shopdb.orders'");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "~the app answers 500: MariaDB says ERROR 1146 \\(42S02\\) at line 1: Table "
                         "'shopdb\\.orders' doesn't exist \\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): the table "
                         "orders is gone from the database shopdb",
                 .fixes = {"restore the table orders of the database shopdb from a backup (a dump of it loaded with: "
                           "sudo mariadb shopdb < <dump.sql>)"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T&) {
                               mustSh("mariadb -e 'create table shopdb.orders (id int); insert into shopdb.orders "
                                      "values (1),(2)'");
                             }}},
                 .inEvidence = {"Table 'shopdb.orders' doesn't exist"},
                 .notAFix = "zun service restart",
                 .healthCause = "~the app answers 500: MariaDB says ERROR 1146 \\(42S02\\) at line 1: Table "
                                "'shopdb\\.orders' doesn't exist \\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): "
                                "the table orders is gone from the database shopdb",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("orders=2"), std::string::npos);
                       stopTheTestsMariaDB();
                     }});
  // Stray sessions hold every connection MariaDB allows (its limit lowered
  // at run time): the app's logins are turned away; a restart of the app
  // frees none of them.
  all.push_back({.name = "MariaDBTooManyConnections",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       shopDbApp(t);
                       mustSh("for i in $(seq 12); do setsid nohup mariadb -u shopapp -pS3cret-1 -e 'select "
                              "sleep(600)' >/dev/null 2>&1 & echo $! >> " + t.sb->root + "/sessions.pids; done");
                       wait(t,
                            [] {
                              return Sh("mariadb -N -e \"select count(*) from information_schema.processlist where "
                                        "user='shopapp'\"").out == "12\n";
                            },
                            "the sessions do not hold their connections");
                       mustSh("mariadb -e 'set global max_connections = 10'");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "~the app answers 500: MariaDB says 1040 - Too many connections "
                         "\\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): sessions hold every connection its "
                         "max_connections \\(set in none of its option files: its default, or a SET GLOBAL since it "
                         "started\\) allows",
                 .fixes = {"end the sessions that hold the connections (sudo mariadb -e 'SHOW PROCESSLIST' lists "
                           "them; sudo mariadb -e 'KILL <Id>' ends one), or raise max_connections in its [mysqld] "
                           "options"},
                 .health = "fail",
                 .prose = {0},
                 // The sessions are the clients' the row started: ended
                 // by their ids (with more sessions than its limit, not
                 // even root's extra connection gets in to KILL them).
                 .byHand = {{0,
                             [](T& t) {
                               mustSh("kill $(cat " + t.sb->root + "/sessions.pids)");
                               EXPECT_TRUE(WaitUntil(
                                   [] {
                                     return Sh("mariadb -N -e \"select count(*) from information_schema.processlist "
                                               "where user='shopapp'\"").out == "0\n";
                                   },
                                   20000));
                             }}},
                 .closer = {"sudo mariadb -e 'SHOW PROCESSLIST'   # the sessions that hold its connections"},
                 .inEvidence = {"1040 - Too many connections"},
                 .notAFix = "zun service restart",
                 .healthCause = "~the app answers 500: MariaDB says 1040 - Too many connections "
                                "\\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): sessions hold every connection its "
                                "max_connections \\(set in none of its option files: its default, or a SET GLOBAL "
                                "since it started\\) allows",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("orders=2"), std::string::npos);
                       stopTheTestsMariaDB();
                     }});
  // php-fpm's ini gives PHP's MySQL driver another layout's socket path:
  // the page's connection to "localhost" finds no socket there while
  // MariaDB listens on its own. The setting is the cause, not the page.
  all.push_back({.name = "PHPPdoMysqlDefaultSocketOfAnotherLayout",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       startTheTestsMariaDB(t);
                       mustSh("mariadb -e \"create database shopdb; create table shopdb.orders (id int); insert into "
                              "shopdb.orders values (1),(2),(3); create user 'shopweb'@'localhost' identified by "
                              "'S3cret-2'; grant all on shopdb.* to 'shopweb'@'localhost';\"");
                       t.sb->Write(t.dir + "/public/index.php",
                                   "<?php\n$db = new PDO('mysql:host=localhost;dbname=shopdb', 'shopweb', "
                                   "'S3cret-2');\necho 'shop says ', $db->query('select count(*) from "
                                   "orders')->fetchColumn(), \" orders\\n\";\n");
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/public/index.php");
                       t.mustOp("cd " + t.dir + " && git commit -qam 'orders from the database' && git push -q");
                       wait(t, [&] { return HttpGet(t.host).body == "shop says 3 orders\n"; },
                            "the page does not answer from its database");
                       t.sb->Write("/etc/php/8.2/fpm/conf.d/99-db.ini",
                                   "pdo_mysql.default_socket = /var/lib/mysql/mysql.sock\n");
                       Sh("chown root:root /etc/php/8.2/fpm/conf.d/99-db.ini");
                       mustSh("service php8.2-fpm restart >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "PHP's pdo_mysql.default_socket is /var/lib/mysql/mysql.sock "
                         "(/etc/php/8.2/fpm/conf.d/99-db.ini:1), where no socket is; MariaDB listens on "
                         "/run/mysqld/mysqld.sock (Uncaught PDOException: SQLSTATE[HY000] [2002] No such file or "
                         "directory in {dir}/public/index.php on line 2)",
                 .fixes = {"sudoedit /etc/php/8.2/fpm/conf.d/99-db.ini   # root's: set pdo_mysql.default_socket to "
                           "/run/mysqld/mysqld.sock at line 1",
                           "sudo service php8.2-fpm restart"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's|/var/lib/mysql/mysql.sock|/run/mysqld/mysqld.sock|' "
                                      "/etc/php/8.2/fpm/conf.d/99-db.ini");
                             }}},
                 .notAFix = "zun deploy",
                 .healthSays = {"[FAIL] {target}"},
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "shop says 3 orders\n");
                       // Its own file goes, as before the row; the
                       // workers read it again at their next start.
                       mustSh("rm /etc/php/8.2/fpm/conf.d/99-db.ini && service php8.2-fpm restart >/dev/null 2>&1");
                       stopTheTestsMariaDB();
                     }});
  // The app's MariaDB account's password expired: the server lets the app
  // in but runs none of its queries (1820). Its password given again, as
  // it is, ends the expiry; a restart of the app changes nothing.
  all.push_back({.name = "MariaDBAppAccountPasswordExpired",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       shopDbApp(t);
                       mustSh("mariadb -e \"alter user 'shopapp'@'localhost' password expire; alter user "
                              "'shopapp'@'127.0.0.1' password expire;\"");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "~the app answers 500: MariaDB says ERROR 1820 \\(HY000\\) at line 1: You must SET PASSWORD "
                         "before executing this statement \\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): the "
                         "password of the app's account shopapp \\(DB_USER in its record's env\\) has expired, so the "
                         "server runs none of its queries",
                 .fixes = {"sudo mariadb -N -r -e \"SELECT CONCAT('ALTER USER ', QUOTE(User), '@', QUOTE(Host), ' "
                           "IDENTIFIED VIA ', plugin, ' USING ', QUOTE(authentication_string), ';') FROM mysql.user "
                           "WHERE User = 'shopapp' AND password_expired = 'Y'\" | sudo mariadb   # the expired "
                           "accounts of shopapp get their own password again, which ends the expiry; the app's "
                           "password stays right"},
                 .health = "fail",
                 .inEvidence = {"ERROR 1820 (HY000) at line 1: You must SET PASSWORD before executing this statement"},
                 .notAFix = "zun service restart",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("orders=2"), std::string::npos);
                       // The password is the one it had: the app's stays right.
                       EXPECT_EQ(Sh("mariadb -N -e \"select count(*) from mysql.user where user='shopapp' and "
                                    "password_expired='N'\"").out,
                                 "2\n");
                       stopTheTestsMariaDB();
                     }});
  // MariaDB restarted read-only (a replica's setting left in an option
  // file): the app's writes are refused (1290). The line taken out keeps
  // it writable across starts; SET GLOBAL makes it so at once. A restart
  // of the app changes nothing.
  all.push_back({.name = "MariaDBRestartedReadOnly",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       visitsApp(t);
                       t.sb->Write("/etc/mysql/mariadb.conf.d/60-replica.cnf", "[mariadbd]\nread_only = 1\n");
                       mustSh("chown root:root /etc/mysql/mariadb.conf.d/60-replica.cnf && service mariadb restart "
                              ">/dev/null 2>&1");
                       wait(t, [] { return Sh("mariadb-admin ping >/dev/null 2>&1").status == 0; }, "no mariadb");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "~the app answers 500: MariaDB says ERROR 1290 \\(HY000\\) at line 1: The MariaDB server is "
                         "running with the --read-only option so it cannot execute this statement "
                         "\\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): MariaDB runs read-only "
                         "\\(/etc/mysql/mariadb\\.conf\\.d/60-replica\\.cnf:2: read_only = 1\\), so the app's writes "
                         "are refused",
                 .fixes = {"sudo sed -i '2d' /etc/mysql/mariadb.conf.d/60-replica.cnf   # takes out line 2 (read_only "
                           "= 1): the next start runs writable",
                           "sudo mariadb -e 'SET GLOBAL read_only = OFF'   # writable at once, no restart"},
                 .health = "fail",
                 .inEvidence = {"ERROR 1290 (HY000) at line 1: The MariaDB server is running with the --read-only "
                                "option so it cannot execute this statement"},
                 .notAFix = "zun service restart",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("visits="), std::string::npos);
                       // Its next start keeps it writable.
                       mustSh("service mariadb restart >/dev/null 2>&1");
                       t.waitFor([] { return Sh("mariadb-admin ping >/dev/null 2>&1").status == 0; }, "no mariadb");
                       EXPECT_NE(HttpGet(t.host).body.find("visits="), std::string::npos);
                       mustSh("rm /etc/mysql/mariadb.conf.d/60-replica.cnf");
                       stopTheTestsMariaDB();
                     }});
  // The same line in an option file linked into the server's folder (as
  // Debian links my.cnf to its alternatives): the line goes from the file
  // the link leads to, and the link stays a link.
  all.push_back({.name = "MariaDBReadOnlyFromALinkedOptionFile",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       visitsApp(t);
                       t.sb->Write("/etc/mysql/replica.cnf", "[mariadbd]\nread_only = 1\n");
                       mustSh("chown root:root /etc/mysql/replica.cnf && ln -s /etc/mysql/replica.cnf "
                              "/etc/mysql/mariadb.conf.d/60-replica.cnf && service mariadb restart >/dev/null 2>&1");
                       wait(t, [] { return Sh("mariadb-admin ping >/dev/null 2>&1").status == 0; }, "no mariadb");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "~the app answers 500: MariaDB says ERROR 1290 \\(HY000\\) at line 1: The MariaDB server is "
                         "running with the --read-only option so it cannot execute this statement "
                         "\\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): MariaDB runs read-only "
                         "\\(/etc/mysql/mariadb\\.conf\\.d/60-replica\\.cnf:2: read_only = 1\\), so the app's writes "
                         "are refused",
                 .fixes = {"sudo sed -i '2d' /etc/mysql/replica.cnf   # takes out line 2 (read_only = 1): the next "
                           "start runs writable",
                           "sudo mariadb -e 'SET GLOBAL read_only = OFF'   # writable at once, no restart"},
                 .health = "fail",
                 .notAFix = "zun service restart",
                 .after =
                     [](T& t) {
                       EXPECT_TRUE(fs::is_symlink("/etc/mysql/mariadb.conf.d/60-replica.cnf"));
                       EXPECT_EQ(Sh("cat /etc/mysql/replica.cnf").out, "[mariadbd]\n");
                       mustSh("service mariadb restart >/dev/null 2>&1");
                       t.waitFor([] { return Sh("mariadb-admin ping >/dev/null 2>&1").status == 0; }, "no mariadb");
                       EXPECT_NE(HttpGet(t.host).body.find("visits="), std::string::npos);
                       mustSh("rm /etc/mysql/mariadb.conf.d/60-replica.cnf /etc/mysql/replica.cnf");
                       stopTheTestsMariaDB();
                     }});
  // The same turned on at run time: no option file names it, and SET
  // GLOBAL alone mends it.
  all.push_back({.name = "MariaDBSetReadOnlyAtRunTime",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       visitsApp(t);
                       mustSh("mariadb -e 'SET GLOBAL read_only = ON'");
                       wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
                     },
                 .root = "~the app answers 500: MariaDB says ERROR 1290 \\(HY000\\) at line 1: The MariaDB server is "
                         "running with the --read-only option so it cannot execute this statement "
                         "\\(.*/zun-com-example-api-error[-0-9]*\\.log:[0-9]+\\): MariaDB runs read-only \\(set at "
                         "run time: SET GLOBAL\\), so the app's writes are refused",
                 .fixes = {"sudo mariadb -e 'SET GLOBAL read_only = OFF'   # writable at once, no restart"},
                 .health = "fail",
                 .notAFix = "zun service restart",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("visits="), std::string::npos);
                       stopTheTestsMariaDB();
                     }});
  // A deploy by git pull over a hotfix committed on the server stops on a
  // conflict: the page holds the markers and the merge is unfinished. The
  // merge is the cause; no pull runs until it is given up or concluded,
  // and while it is unfinished diagnose does not pass, the page mended or
  // not.
  all.push_back({.name = "GitPullStopsOnAConflictMergeUnfinished",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       std::string other = t.sb->root + "/other-clone";
                       t.mustOp("set -e; git clone -q " + t.sb->root + "/origins/shop.git " + other + "; cd " + other +
                                "; git config user.email dev@zun.test; git config user.name dev; printf '%s\\n' "
                                "'<?php echo \"shop says \", 7 * 6, \" (v2)\\n\";' > public/index.php; git commit "
                                "-qam v2; git push -q");
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php echo \"shop says \", 42, "
                                "\" (hotfix)\\n\";' > public/index.php; git commit -qam hotfix; "
                                "git -c pull.rebase=false pull -q >/dev/null 2>&1 || true; grep -q '<<<<<<<' "
                                "public/index.php");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "a git pull in {dir} stopped on a conflict and left the merge unfinished (1 unmerged: "
                         "public/index.php): conflict markers in the files break the site",
                 .fixes = {"git -C {dir} merge --abort   # gives the merge up: the work tree as before the pull",
                           "the work tree has commits of its own the origin lacks (git -C {dir} log --oneline "
                           "MERGE_HEAD..HEAD before the abort, @{u}..HEAD after): merge them in the origin, then: "
                           "zun deploy {target}"},
                 .health = "fail",
                 .prose = {1},
                 // The page mended by hand, the merge left as it is: the
                 // site answers, yet diagnose warns of the merge.
                 .mendFirst =
                     [](T& t) {
                       t.mustOp("printf '%s\\n' '<?php echo \"shop says \", 7 * 6, \" (v2)\\n\";' > " + t.dir +
                                "/public/index.php");
                       t.waitFor([&] { return HttpGet(t.host).body == "shop says 42 (v2)\n"; },
                                 "the mended page is not served");
                       auto mended = t.sb->Zun({"diagnose", t.target}, std::string(4, '\n'));
                       EXPECT_TRUE(std::regex_search(mended.out,
                                                     std::regex("\n\\[WARN\\] git +a merge is unfinished in the work "
                                                                "tree \\(1 unmerged: public/index\\.php\\): git -C " +
                                                                t.dir + " merge --abort gives it up")))
                           << mended.out;
                       EXPECT_NE(mended.out.find("\nNo failure found on this machine, but a merge is unfinished "
                                                 "in " + t.dir + " (see the git row).\n"),
                                 std::string::npos)
                           << mended.out;
                       EXPECT_EQ(mended.out.find("No problems found"), std::string::npos) << mended.out;
                     },
                 .rows = {"~\\[FAIL\\] git +merge unfinished \\(1 unmerged: public/index\\.php\\)"},
                 .notAFix = "editor",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "shop says 42 (hotfix)\n");
                       EXPECT_NE(t.op("git -C " + t.dir + " rev-parse -q --verify MERGE_HEAD").status, 0);
                     }});
  // The service's own nginx snippet sends every request to https before
  // the host has a certificate: nothing serves https for the name. The
  // snippet's line is the cause; the ssl check does not pass meanwhile.
  all.push_back({.name = "ForceHttpsSnippetBeforeACertificate",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/.zun/nginx/force-https.conf", "return 301 https://$host$request_uri;\n");
                       Sh("chown -R " + std::string(kTestUser) + " " + t.dir + "/.zun");
                       t.mustOp("zun host add " + t.host + " --target=" + t.target +
                                " --domain-type=local --replace >/dev/null");
                       wait(t, [&] { return t.answers(301); }, "no redirect");
                     },
                 .root = "{dir}/.zun/nginx/force-https.conf:1 (return 301 https://$host$request_uri;) sends every "
                         "request to https, but no https site serves {host} (no certificate on record for it)",
                 .fixes = {"editor {dir}/.zun/nginx/force-https.conf   # take out line 1, or keep it once the host has "
                           "a certificate: zun ssl issue {host}",
                           "zun host add {host} --target={target} --replace   # publishes the service's .zun/nginx "
                           "snippets"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i 1d " + t.dir + "/.zun/nginx/force-https.conf"); }}},
                 .rows = {"~\\[FAIL\\] ssl +none on record, yet {dir}/\\.zun/nginx/force-https\\.conf:1 sends clients "
                          "to https"},
                 .notAFix = "zun ssl issue",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "api says 42\n"); }});
  // A cleaner of /tmp took the folder the python app made at its start:
  // each request's write in it fails; the folder is what is missing.
  all.push_back({.name = "PythonTmpCacheFolderReaped",
                 .site = "py",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.py", kPyTmpCache);
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return HttpGet(t.host).body == "py says cached\n"; }, "py app does not answer");
                       mustSh("find /tmp -maxdepth 1 -name 'pyapp-cache-*' -exec rm -rf {} +");
                       wait(t, [&] { return t.answers(500); }, "the app does not answer 500");
                     },
                 .root = "~the app answers 500: the app cannot open /tmp/pyapp-cache-[0-9]+/last-visit: its folder "
                         "/tmp/pyapp-cache-[0-9]+ is gone \\(FileNotFoundError: \\[Errno 2\\] No such file or "
                         "directory: '/tmp/pyapp-cache-[0-9]+/last-visit'\\) "
                         "\\(.*/zun-com-example-py-error[-0-9]*\\.log:[0-9]+, at .*/app\\.py:8\\)",
                 .fixes = {"~mkdir -p /tmp/pyapp-cache-[0-9]+   # make the folder again",
                           "zun service restart {target}   # an app that makes the folder at its start makes it "
                           "again"},
                 .health = "fail",
                 .inEvidence = {"FileNotFoundError: [Errno 2] No such file or directory"},
                 .healthCause = "~the app answers 500: the app cannot open /tmp/pyapp-cache-[0-9]+/last-visit: its "
                                "folder /tmp/pyapp-cache-[0-9]+ is gone .*",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "py says cached\n");
                       Sh("find /tmp -maxdepth 1 -name 'pyapp-cache-*' -exec rm -rf {} +");
                     }});
  // The DBA changed the password of the node app's MariaDB account; the
  // app still gives the old one, from its record's env. A restart gives
  // the same; the record's value is what changes it.
  for (const std::string server : {"nginx", "apache"}) {
    auto setPass = setShopAppAccount;
    all.push_back(
        {.name = server == "nginx" ? "MariaDBRefusesTheAppsOldPassword" : "MariaDBRefusesTheAppsOldPasswordBehindApache",
         .site = "api",
         .server = server,
         .inject =
             [wait, setPass](T& t) {
               apiOnMariaDB(t, "127.0.0.1");
               mustSh("mariadb -e \"create database shopdb; create table shopdb.orders (id int); insert into "
                      "shopdb.orders values (1),(2); create user 'shopapp'@'localhost' identified by 'S3cret-1'; "
                      "create user 'shopapp'@'127.0.0.1' identified by 'S3cret-1'; grant all on shopdb.* to "
                      "'shopapp'@'localhost'; grant all on shopdb.* to 'shopapp'@'127.0.0.1';\"");
               t.sb->Write(t.dir + "/app.js", kMariaDBLoginApp);
               Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.js");
               setPass(t, "S3cret-1");
               t.op("zun service stop " + t.target + " >/dev/null 2>&1; zun service start " + t.target +
                    " >/dev/null 2>&1");
               wait(t, [&] { return HttpGet(t.host).body.find("orders=2") != std::string::npos; },
                    "the api does not answer with its database");
               mustSh("mariadb -e \"alter user 'shopapp'@'localhost' identified by 'Rotated-2'; alter user "
                      "'shopapp'@'127.0.0.1' identified by 'Rotated-2';\"");
               wait(t, [&] { return t.answers(500); }, "the api does not answer 500");
             },
         .root = "MariaDB refuses the app's login as 'shopapp'@'localhost' (Access denied for user "
                 "'shopapp'@'localhost' (using password: YES)): the password the app gives is not the account's; "
                 "the app's password comes from DB_PASS in the \"env\" of service \"api\" in its record "
                 "{root}/domains/com-example/services.config.json",
         .fixes = {"editor {root}/domains/com-example/services.config.json   # set DB_PASS in the \"env\" of "
                   "service \"api\" to the account's password",
                   "pm2 delete zun_com-example_api && zun service start {target}   # pm2 forgets the environment it "
                   "kept; the app starts anew from the record, with that password"},
         .health = "fail",
         .prose = {0},
         .byHand = {{0, [setPass](T& t) { setPass(t, "Rotated-2"); }}},
         .inEvidence = {"Access denied for user 'shopapp'@'localhost' (using password: YES)"},
         .notAFix = "zun service restart",
         .healthCause = "MariaDB refuses the app's login as 'shopapp'@'localhost' (Access denied for user "
                        "'shopapp'@'localhost' (using password: YES)): the password the app gives is not the "
                        "account's; the app's password comes from DB_PASS in the \"env\" of service \"api\" in its "
                        "record {root}/domains/com-example/services.config.json",
         .after =
             [](T& t) {
               EXPECT_FALSE(t.clientFails());
               stopTheTestsMariaDB();
             }});
  }
  // The python app restarted from a shell that had a proxy of its own,
  // long gone: pm2 keeps http_proxy, and every request to the app's
  // backend (which is up) goes to the proxy's port, where nothing listens.
  all.push_back({.name = "PythonAppRequestsGoThroughAGoneProxy",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.stray = t.sb->Start("/usr/bin/python3",
                                             {"-c", "import http.server as h\nclass H(h.BaseHTTPRequestHandler):\n"
                                                    " def do_GET(s):\n  s.send_response(200); "
                                                    "s.send_header('Content-Length','3'); s.end_headers(); "
                                                    "s.wfile.write(b'17\\n')\n"
                                                    "h.HTTPServer(('127.0.0.1', 8899), H).serve_forever()\n"},
                                             t.sb->root + "/stray.out", t.sb->root + "/stray.err");
                       t.sb->Write(t.dir + "/app.py", kBackendPyApp);
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return HttpGet(t.host).body.find("py says stock 17") != std::string::npos; },
                            "the app does not answer with its backend");
                       t.mustOp("http_proxy=http://127.0.0.1:3128 pm2 restart zun_com-example_py --update-env "
                                ">/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the app does not answer 500");
                     },
                 .root = "the app's requests go through the proxy http_proxy=http://127.0.0.1:3128 in its "
                         "environment, where nothing listens (URLError: <urlopen error [Errno 111] Connection "
                         "refused>)",
                 .fixes = {"pm2 delete zun_com-example_py && env -u http_proxy zun service restart {target}   # pm2 "
                           "forgets the environment it kept; the app starts anew from zun's settings, without the "
                           "proxy"},
                 .health = "fail",
                 .inEvidence = {"urllib.error.URLError: <urlopen error [Errno 111] Connection refused>"},
                 .healthCause = "the app's requests go through the proxy http_proxy=http://127.0.0.1:3128 in its "
                                "environment, where nothing listens (URLError: <urlopen error [Errno 111] Connection "
                                "refused>)",
                 .after =
                     [](T& t) {
                       EXPECT_NE(HttpGet(t.host).body.find("py says stock 17"), std::string::npos);
                       auto r = t.op("pm2 jlist");
                       EXPECT_EQ(r.out.find("127.0.0.1:3128"), std::string::npos) << r.out;
                     }});
  // NODE_OPTIONS in the service's record preloads an agent that is not
  // there (an APM agent's set-up followed half way): node stops before the
  // app's first line. npm has nothing to install for an absolute path;
  // pm2 keeps a variable taken out of the record until the process goes.
  all.push_back({.name = "NodeOptionsPreloadMissing",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       std::string record = t.root + "/domains/com-example/services.config.json";
                       t.mustOp("python3 - " + record +
                                " <<'P'\nimport json, sys\np = sys.argv[1]\nd = json.load(open(p))\n"
                                "for s in d['services']:\n    if s['name'] == 'api':\n        s.setdefault('env', {})"
                                "['NODE_OPTIONS'] = '--require " +
                                t.dir + "/apm/agent.js'\njson.dump(d, open(p, 'w'), indent=2)\nP\n");
                       t.op("zun service stop " + t.target + " >/dev/null 2>&1; zun service start " + t.target +
                            " >/dev/null 2>&1");
                       wait(t, [&] { return t.pm2Status() == "errored"; }, "pm2 does not give the api up");
                     },
                 .root = "node cannot load {dir}/apm/agent.js, which NODE_OPTIONS (\"--require {dir}/apm/agent.js\") "
                         "in the service's record {root}/domains/com-example/services.config.json preloads: the file "
                         "is not there (Error: Cannot find module '{dir}/apm/agent.js')",
                 .fixes = {"editor {root}/domains/com-example/services.config.json   # take --require "
                           "{dir}/apm/agent.js out of the \"env\" NODE_OPTIONS of service \"api\"",
                           "pm2 delete zun_com-example_api && zun service start {target}   # pm2 forgets the "
                           "environment it kept; the app starts anew from the record, without the preload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("python3 - " + t.root +
                                        "/domains/com-example/services.config.json <<'P'\nimport json, sys\n"
                                        "p = sys.argv[1]\nd = json.load(open(p))\nfor s in d['services']:\n"
                                        "    s.get('env', {}).pop('NODE_OPTIONS', None)\n"
                                        "json.dump(d, open(p, 'w'), indent=2)\nP\n");
                             }}},
                 .inEvidence = {"Cannot find module '{dir}/apm/agent.js'"},
                 .notAFix = "cd {dir} && npm install",
                 .healthCause = "node cannot load {dir}/apm/agent.js, which NODE_OPTIONS (\"--require "
                                "{dir}/apm/agent.js\") in the service's record "
                                "{root}/domains/com-example/services.config.json preloads: the file is not there "
                                "(Error: Cannot find module '{dir}/apm/agent.js')",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body.find("api says"), 0u); }});
  // The loopback interface left down (as after the network set-up lost
  // its "auto lo"): nothing sent to 127.0.0.1 reaches a server, which no
  // server's state explains.
  all.push_back({.name = "LoopbackInterfaceDown",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("ip link set lo down");
                       wait(t, [&] { return t.clientFails(); }, "the client still gets an answer");
                     },
                 .root = "the loopback interface lo is down: no connection to 127.0.0.1 reaches this machine's "
                         "servers",
                 .fixes = {"sudo ip link set lo up"},
                 .health = "fail",
                 .notAFix = "zun host reload",
                 .healthCause = "the loopback interface lo is down: no connection to 127.0.0.1 reaches this "
                                "machine's servers",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).status, 200); }});
  // A heap cap of 2 MB for node in the record's NODE_OPTIONS: V8 ends node
  // (a trap, which pm2 counts as exit code 0) before the app's first line;
  // the output log still holds an earlier run's words.
  all.push_back({.name = "NodeHeapLimitTooSmallInRecord",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       std::string record = t.root + "/domains/com-example/services.config.json";
                       t.mustOp("python3 - " + record +
                                " <<'P'\nimport json, sys\np = sys.argv[1]\nd = json.load(open(p))\n"
                                "for s in d['services']:\n    if s['name'] == 'api':\n        s.setdefault('env', {})"
                                "['NODE_OPTIONS'] = '--max-old-space-size=2'\njson.dump(d, open(p, 'w'), indent=2)\nP\n");
                       t.op("zun service stop " + t.target + " >/dev/null 2>&1; zun service start " + t.target +
                            " >/dev/null 2>&1");
                       wait(t, [&] { return t.pm2Status() == "errored"; }, "pm2 does not give the api up");
                     },
                 .root = "~^node runs out of its heap at start: NODE_OPTIONS=--max-old-space-size=2 in the record of "
                         "com-example/api \\(.*/domains/com-example/services\\.config\\.json\\) caps it at 2 MB "
                         "\\(.*(Fatal javascript OOM|JavaScript heap out of memory|Reached heap limit).*\\)$",
                 .fixes = {"editor {root}/domains/com-example/services.config.json   # take --max-old-space-size=2 "
                           "out of the \"env\" NODE_OPTIONS of service \"api\" (or raise it)",
                           "pm2 delete zun_com-example_api && zun service start {target}   # pm2 forgets the "
                           "environment it kept; the app starts anew from the record"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("python3 - " + t.root +
                                        "/domains/com-example/services.config.json <<'P'\nimport json, sys\n"
                                        "p = sys.argv[1]\nd = json.load(open(p))\nfor s in d['services']:\n"
                                        "    s.get('env', {}).pop('NODE_OPTIONS', None)\n"
                                        "json.dump(d, open(p, 'w'), indent=2)\nP\n");
                             }}},
                 .notInEvidence = "api listening on port",
                 .healthCause = "~^node runs out of its heap at start: NODE_OPTIONS=--max-old-space-size=2 in the "
                                "record of com-example/api .* caps it at 2 MB .*",
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body.find("api says"), 0u); }});
  // The app's settings file saved by an editor with a UTF-8 byte order
  // mark: node's JSON.parse refuses the file's first character, and each
  // start ends there.
  all.push_back({.name = "NodeSettingsJSONWithAByteOrderMark",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/settings.json", "\xEF\xBB\xBF{\"greeting\": \"hello\"}\n");
                       mustSh("sed -i \"2a const settings = JSON.parse(fs.readFileSync(path.join(__dirname, "
                              "'settings.json'), 'utf8'));\" " + t.dir + "/app.js && chown " + std::string(kTestUser) +
                              " " + t.dir + "/settings.json");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the api does not fail");
                     },
                 .root = "{dir}/settings.json begins with a byte order mark (EF BB BF), which JSON.parse refuses",
                 .fixes = {"sed -i '1s/^\\xEF\\xBB\\xBF//' {dir}/settings.json", "zun service restart {target}"},
                 .health = "fail",
                 .inEvidence = {"SyntaxError: Unexpected token"},
                 .healthCause = "{dir}/settings.json begins with a byte order mark (EF BB BF), which JSON.parse refuses",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(Sh("head -c 2 " + t.dir + "/settings.json").out, "{\"");
                       EXPECT_EQ(HttpGet(t.host).body.find("api says"), 0u);
                     }});
  // /dev/shm left root's 0755 (a chmod meant for another folder): the
  // python app's multiprocessing lock cannot make its semaphore there, so
  // each start ends. The test's own mount namespace gets a tmpfs of its own
  // over /dev/shm: the machine's is never changed.
  all.push_back({.name = "PythonSharedMemoryFolderClosed",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i '1i import multiprocessing; _lock = multiprocessing.Lock()' " + t.dir +
                              "/app.py");
                       mustSh("mount -t tmpfs -o mode=1777 zun-shm /dev/shm && chmod 0755 /dev/shm");
                       // The mount on top is the test's own.
                       ASSERT_EQ(Sh("findmnt -n -o SOURCE /dev/shm | tail -n 1").out, "zun-shm\n");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the python app does not fail");
                     },
                 .root = "/dev/shm is mode 0755 (owner root): only root may make the shared memory that python "
                         "multiprocessing needs (it must be 1777)",
                 .fixes = {"sudo chmod 1777 /dev/shm", "zun service restart {target}"},
                 .health = "fail",
                 .inEvidence = {"PermissionError: [Errno 13] Permission denied"},
                 .notAFix = "namei",
                 .healthCause = "/dev/shm is mode 0755 (owner root): only root may make the shared memory that "
                                "python multiprocessing needs (it must be 1777)",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(Sh("stat -c '%a %U' /dev/shm").out, "1777 root\n");
                       EXPECT_EQ(HttpGet(t.host).status, 200);
                       mustSh("umount -l /dev/shm");
                     }});
  // The python app restarted under pm2 with an encoding python does not
  // know for its standard streams: python stops before the app's first
  // line, and pm2 keeps the variable through every later restart.
  all.push_back({.name = "PythonIOEncodingUnknownInAppsEnvironment",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.op("PYTHONIOENCODING=utf-99 pm2 restart zun_com-example_py --update-env >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the python app does not fail");
                     },
                 .root = "python cannot start: LookupError: unknown encoding: utf-99 -- PYTHONIOENCODING=utf-99 is "
                         "in the environment pm2 keeps for the app, not in its record",
                 .fixes = {"pm2 delete zun_com-example_py && zun service start {target}   # pm2 forgets the "
                           "environment it kept; the app starts anew from the record, without PYTHONIOENCODING"},
                 .health = "fail",
                 .inEvidence = {"Fatal Python error: init_stdio_encoding", "LookupError: unknown encoding: utf-99"},
                 .healthCause = "python cannot start: LookupError: unknown encoding: utf-99 -- PYTHONIOENCODING=utf-99 "
                                "is in the environment pm2 keeps for the app, not in its record",
                 .after =
                     [](T& t) {
                       auto r = t.op("pm2 jlist");
                       EXPECT_EQ(r.out.find("utf-99"), std::string::npos) << r.out;
                     }});
  // The api restarted by hand with a debugger's break in node's
  // arguments: pm2 keeps them, node waits for a debugger before the app's
  // first line, and the port never opens while pm2 calls the app online.
  all.push_back({.name = "NodeArgsKeptByPM2WaitForADebugger",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       t.pm2("restart zun_com-example_api --node-args=--inspect-brk=127.0.0.1:9229");
                       wait(t, [&] { return t.clientFails(); }, "the api does not fail");
                     },
                 .root = "node waits for a debugger before the app's first line: --inspect-brk=127.0.0.1:9229 is in "
                         "the node arguments pm2 keeps for the app, not in its record",
                 .fixes = {"pm2 delete zun_com-example_api && zun service start {target}   # pm2 forgets the node "
                           "arguments it kept; the app starts anew from the record, without "
                           "--inspect-brk=127.0.0.1:9229"},
                 .health = "fail",
                 .healthCause = "node waits for a debugger before the app's first line: --inspect-brk=127.0.0.1:9229 "
                                "is in the node arguments pm2 keeps for the app, not in its record",
                 .after =
                     [](T& t) {
                       auto r = t.op("pm2 jlist");
                       EXPECT_EQ(r.out.find("inspect-brk"), std::string::npos) << r.out;
                     }});
  // A warning the python app raises at start, harmless until the operator
  // restarts it under pm2 with PYTHONWARNINGS=error: the warning is raised
  // as an exception and each start ends there.
  all.push_back({.name = "PythonWarningsErrorKeptByPM2",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("sed -i '1i import warnings; warnings.warn(\"no cache folder configured: caching in "
                                "memory\")' " + t.dir + "/app.py && zun service restart " + t.target +
                                " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the python app does not answer despite its warning");
                       t.op("PYTHONWARNINGS=error pm2 restart zun_com-example_py --update-env >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the python app does not fail");
                     },
                 .root = "python cannot start: UserWarning: no cache folder configured: caching in memory -- "
                         "PYTHONWARNINGS=error is in the environment pm2 keeps for the app, not in its record",
                 .fixes = {"pm2 delete zun_com-example_py && zun service start {target}   # pm2 forgets the "
                           "environment it kept; the app starts anew from the record, without PYTHONWARNINGS"},
                 .health = "fail",
                 .inEvidence = {"UserWarning: no cache folder configured: caching in memory"},
                 .healthCause = "python cannot start: UserWarning: no cache folder configured: caching in memory -- "
                                "PYTHONWARNINGS=error is in the environment pm2 keeps for the app, not in its record",
                 .after =
                     [](T& t) {
                       auto r = t.op("pm2 jlist");
                       EXPECT_EQ(r.out.find("PYTHONWARNINGS"), std::string::npos) << r.out;
                     }});
  // The python app's data folder a link into a deploy's shared folder
  // that a redeploy took away: python's makedirs meets the name, not a
  // folder, and each start ends there.
  all.push_back({.name = "PythonDataLinkToARemovedSharedFolder",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.py", kSqliteApp);
                       Sh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the app does not answer with its database");
                       t.mustOp("set -e; mkdir -p " + t.root + "/shared; mv " + t.dir + "/data " + t.root +
                                "/shared/data; ln -s " + t.root + "/shared/data " + t.dir + "/data; rm -rf " + t.root +
                                "/shared; zun service restart " + t.target + " >/dev/null 2>&1 || true");
                       wait(t, [&] { return t.clientFails(); }, "the python app does not fail");
                     },
                 .root = "{dir}/data is a link to {root}/shared/data, which does not exist (FileExistsError: [Errno "
                         "17] File exists: '{dir}/data')",
                 .fixes = {"rm {dir}/data   # the link only: the app makes its folder there anew",
                           "zun service restart {target}"},
                 .health = "fail",
                 .inEvidence = {"FileExistsError: [Errno 17] File exists: '{dir}/data'"},
                 .healthCause = "{dir}/data is a link to {root}/shared/data, which does not exist (FileExistsError: "
                                "[Errno 17] File exists: '{dir}/data')",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(Sh("stat -c '%F %U' " + t.dir + "/data").out, "directory zuntest\n");
                     }});
  // The web server's account deleted by a clean-up, then nginx started
  // again: its user line is sound, the account is what is gone. The
  // account database is this test's own (an overlay on /etc), so the
  // machine's stays as it is.
  all.push_back({.name = "WwwDataAccountDeletedThenRestart",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       std::string o = t.sb->root + "/etc-overlay";
                       mustSh("mkdir -p " + o + "/upper " + o + "/work && mount -t overlay overlay -o lowerdir=/etc,"
                              "upperdir=" + o + "/upper,workdir=" + o + "/work /etc");
                       mustSh("/usr/sbin/nginx -s stop");
                       // Its ended processes linger unreaped in this test's namespace.
                       wait(t, [] { return Sh("pgrep -x -r R,S,D nginx").status != 0; }, "nginx does not stop");
                       mustSh("userdel -f www-data");
                       Sh("/usr/sbin/nginx");
                       wait(t, [&] { return t.clientFails(); }, "the site does not fail");
                     },
                 .root = "nginx does not start: the account www-data that /etc/nginx/nginx.conf line 1 (user "
                         "www-data;) names does not exist on this machine (getpwnam(\"www-data\") failed)",
                 .fixes = {"sudo groupadd -g 33 www-data && sudo useradd -u 33 -g 33 -d /var/www -s /usr/sbin/nologin "
                           "-M www-data   # root's: the account made again",
                           "zun run"},
                 .health = "fail",
                 .inEvidence = {"getpwnam(\"www-data\") failed in /etc/nginx/nginx.conf:1"},
                 .after =
                     [](T&) {
                       EXPECT_EQ(Sh("id -u www-data; id -g www-data").out, "33\n33\n");
                       EXPECT_EQ(Sh("ps -o stat=,user= -C nginx | awk '$1 !~ /Z/ {print $2}' | sort -u").out,
                                 "root\nwww-data\n");
                     }});
  // The node app's dependencies installed with sudo under umask 077: its
  // node_modules root's and closed, which node tells as a missing module.
  all.push_back({.name = "NodeModulesMadeRootsBySudoNpm",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       mustSh("chown -R root:root " + t.dir + "/node_modules && chmod 0700 " + t.dir + "/node_modules");
                       t.op("pm2 restart zun_com-example_api >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the api does not fail");
                     },
                 .root = "the app's dependencies are installed but closed to its account (zuntest): {dir}/node_modules "
                         "is root's, mode 0700 (Error: Cannot find module 'zun-dep')",
                 .fixes = {"zun service chown {target} zuntest   # {dir}/node_modules is root's: gives the service's "
                           "folder back to you",
                           "zun service restart {target}"},
                 .health = "fail",
                 .notAFix = "cd {dir} && npm install",
                 .healthCause = "the app's dependencies are installed but closed to its account (zuntest): "
                                "{dir}/node_modules is root's, mode 0700 (Error: Cannot find module 'zun-dep')",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(Sh("stat -c '%U %a' " + t.dir + "/node_modules").out, "zuntest 700\n");
                     }});
  // A go app that loads its templates at start, deployed without them:
  // it panics, and its panic names the file.
  all.push_back({.name = "GoAppPanicsOnAMissingTemplate",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; mkdir -p templates; echo hi > templates/index.html; "
                                "printf '%s\\n' 'package main' 'import \"os\"' 'func init() {' "
                                "'  if _, err := os.Stat(\"templates/index.html\"); err != nil { panic(\"cannot load "
                                "templates: \" + err.Error()) }' '}' > tmpl.go; go build -o app .; "
                                "zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(200); }, "the go app is not back");
                       t.op("cd " + t.dir + " && rm -r templates && zun service restart " + t.target +
                            " >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the go app does not fail");
                     },
                 .root = "the app panics at start, so pm2 cannot keep it running: panic: cannot load templates: stat "
                         "templates/index.html: no such file or directory ({dir}/templates/index.html is missing)",
                 .fixes = {"put {dir}/templates/index.html in place (from the app's source or its backup), then: zun "
                           "service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("mkdir -p " + t.dir + "/templates && echo hi > " + t.dir +
                                        "/templates/index.html && zun service restart " + t.target);
                             }}},
                 .inEvidence = {"panic: cannot load templates: stat templates/index.html: no such file or directory"},
                 .healthCause = "the app panics at start, so pm2 cannot keep it running: panic: cannot load templates: "
                                "stat templates/index.html: no such file or directory ({dir}/templates/index.html is "
                                "missing)"});
  // The python app restarted under pm2 with a PYTHONHOME that holds no
  // python: python finds none of its own library, and pm2 keeps the
  // variable through every later restart.
  all.push_back({.name = "PythonHomeWithoutItsLibrary",
                 .site = "py",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.op("PYTHONHOME=/opt/python3.9 pm2 restart zun_com-example_py --update-env >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the python app does not fail");
                     },
                 .root = "python cannot find its standard library: PYTHONHOME=/opt/python3.9 in the app's environment "
                         "under pm2 names a folder without it (ModuleNotFoundError: No module named 'encodings')",
                 .fixes = {"pm2 delete zun_com-example_py && env -u PYTHONHOME zun service restart {target}   # pm2 "
                           "forgets the environment it kept; the app starts anew from zun's settings, without "
                           "PYTHONHOME"},
                 .health = "fail",
                 .inEvidence = {"PYTHONHOME = '/opt/python3.9'", "ModuleNotFoundError: No module named 'encodings'"},
                 .notAFix = "sudo apt install",
                 .healthCause = "python cannot find its standard library: PYTHONHOME=/opt/python3.9 in the app's "
                                "environment under pm2 names a folder without it (ModuleNotFoundError: No module "
                                "named 'encodings')",
                 .after =
                     [](T& t) {
                       auto r = t.op("pm2 jlist");
                       EXPECT_EQ(r.out.find("/opt/python3.9"), std::string::npos) << r.out;
                     }});
  // The go program built for another machine (arm64) and restarted: the
  // kernel refuses it and a shell reads it as a script.
  all.push_back({.name = "GoBinaryForAnotherArchitecture",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("cd " + t.dir + " && GOARCH=arm64 go build -o app .");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "~the app's program {dir}/app is built for aarch64 \\(ELF machine 183\\), not for this "
                         "machine \\([a-z0-9_]+\\): the kernel will not run it, so a shell read it as a script "
                         "\\({dir}/app: 1: Syntax error: \"\\(\" unexpected\\)",
                 .fixes = {"cd {dir} && go build -o app .", "zun service restart {target}"},
                 .health = "fail",
                 .inEvidence = {"{dir}/app: 1: Syntax error: \"(\" unexpected"},
                 .healthCause = "~the app's program {dir}/app is built for aarch64 \\(ELF machine 183\\), not for "
                                "this machine .*",
                 .healthSays = {"[FAIL] {target}"}});
  // node_modules copied from a developer's Mac: the dependency's native
  // module, with its sources, is a Mach-O file that node's dlopen refuses.
  all.push_back({.name = "NodeNativeModuleBuiltOnAMac",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       std::string dep = t.dir + "/dep";
                       writeNativeDependency(t);
                       // A 64-bit x86_64 Mach-O header, as clang on an Intel Mac writes one.
                       t.mustOp("mkdir -p " + dep + "/build/Release && printf '\\317\\372\\355\\376\\007\\000\\000"
                                "\\001' > " + dep + "/build/Release/zun_dep.node && head -c 4096 /dev/zero >> " + dep +
                                "/build/Release/zun_dep.node");
                       Sh("chown -R " + std::string(kTestUser) + " " + dep);
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "{dir}/dep/build/Release/zun_dep.node is not a Linux library (Mach-O 64-bit x86_64, a macOS "
                         "build): node cannot load it (Error: {dir}/dep/build/Release/zun_dep.node: invalid ELF header)",
                 // The headers of the node that runs the app, where it has
                 // them: node-gyp needs no download.
                 .fixes = {"~cd {dir} && npm rebuild( --nodedir=[^ ]+)?   # builds the app's native modules on this "
                           "machine",
                           "zun service restart {target}"},
                 .health = "fail",
                 .inEvidence = {"Error: {dir}/dep/build/Release/zun_dep.node: invalid ELF header"},
                 .healthSays = {"[FAIL] {target}"},
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "api says 42\n");
                       EXPECT_TRUE(t.sb->Read(t.dir + "/dep/build/Release/zun_dep.node").starts_with("\x7f" "ELF"));
                     }});
  // The dependency's native module built for another machine (an arm64
  // build copied over): node's dlopen does not open it.
  all.push_back({.name = "NodeNativeModuleBuiltForAnotherMachine",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       std::string dep = t.dir + "/dep";
                       writeNativeDependency(t);
                       // A library of this machine with the ELF header's
                       // machine made aarch64 (183), as a cross build
                       // writes it.
                       t.mustOp("set -e; mkdir -p " + dep + "/build/Release; cd " + dep + "/build/Release; printf "
                                "'int zun_dep(void) { return 42; }\\n' > arm.c; gcc -shared -fPIC -o zun_dep.node "
                                "arm.c; rm arm.c; printf '\\267\\000' | dd of=zun_dep.node bs=1 seek=18 "
                                "conv=notrunc 2>/dev/null");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "~{dir}/dep/build/Release/zun_dep\\.node is not a library for this machine \\(ELF 64-bit "
                         "for aarch64; node here is 64-bit [a-z0-9_]+\\): node cannot load it \\(Error: "
                         "{dir}/dep/build/Release/zun_dep\\.node: cannot open shared object file: No such file or "
                         "directory\\)",
                 .fixes = {"~cd {dir} && npm rebuild( --nodedir=[^ ]+)?   # builds the app's native modules on this "
                           "machine",
                           "zun service restart {target}"},
                 .health = "fail",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "api says 42\n"); }});
  // The go program, built with cgo against a library in /usr/local/lib,
  // after an upgrade replaced that library with its next version: the
  // loader does not find the one the program names. Rebuilt, it links to
  // the version now installed.
  all.push_back({.name = "GoProgramsLibraryReplacedByItsNextVersion",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       linkGoAppToALibrary(t);
                       mustSh("set -e; rm /usr/local/lib/libzunrate.so*; cd " + t.sb->root +
                              "; gcc -shared -fPIC -Wl,-soname,libzunrate.so.2 -o /usr/local/lib/libzunrate.so.2.0 "
                              "rate.c; ln -s libzunrate.so.2.0 /usr/local/lib/libzunrate.so.2; ln -s libzunrate.so.2 "
                              "/usr/local/lib/libzunrate.so; ldconfig");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "the app cannot start: the loader does not find libzunrate.so.1, which {dir}/app needs "
                         "({dir}/app: error while loading shared libraries: libzunrate.so.1: cannot open shared object "
                         "file: No such file or directory)",
                 .fixes = {"put libzunrate.so.1 back where the loader finds it (ldconfig -p lists what it finds), or "
                           "rebuild {dir}/app against the libraries now installed:",
                           "cd {dir} && go build -a -o app .", "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .inEvidence = {"{dir}/app: error while loading shared libraries: libzunrate.so.1: cannot open shared "
                                "object file: No such file or directory"},
                 .healthSays = {"[FAIL] {target}"},
                 .after =
                     [](T& t) {
                       EXPECT_NE(Sh("ldd " + t.dir + "/app").out.find("libzunrate.so.2 => /usr/local/lib/"),
                                 std::string::npos);
                     }});
  // The same library removed with nothing in its place: the operator
  // puts it back (from the build or backup it came from), as the first
  // fix says; the rebuild then links to it again.
  all.push_back({.name = "GoProgramsLibraryRemoved",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       linkGoAppToALibrary(t);
                       mustSh("rm /usr/local/lib/libzunrate.so* && ldconfig");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "the app cannot start: the loader does not find libzunrate.so.1, which {dir}/app needs "
                         "({dir}/app: error while loading shared libraries: libzunrate.so.1: cannot open shared object "
                         "file: No such file or directory)",
                 .fixes = {"put libzunrate.so.1 back where the loader finds it (ldconfig -p lists what it finds), or "
                           "rebuild {dir}/app against the libraries now installed:",
                           "cd {dir} && go build -a -o app .", "zun service restart {target}"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { installRateLibrary(t); }}},
                 .healthSays = {"[FAIL] {target}"},
                 .after =
                     [](T& t) {
                       EXPECT_NE(Sh("ldd " + t.dir + "/app").out.find("libzunrate.so.1 => /usr/local/lib/"),
                                 std::string::npos);
                     }});
  // The library a Debian package installed, its file deleted by hand
  // (a cleanup of /usr/local/lib): the package brings it back.
  all.push_back({.name = "GoProgramsPackagedLibraryDeleted",
                 .site = "app",
                 .inject =
                     [wait](T& t) {
                       ownUsrLocalLib(t);
                       installRatePackage(t);
                       // The development link, as the library's -dev package gives it.
                       mustSh("ln -s libzunrate.so.1 /usr/local/lib/libzunrate.so");
                       buildGoAppOnTheLibrary(t);
                       mustSh("rm /usr/local/lib/libzunrate.so.1* && ldconfig");
                       t.op("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return t.answers(502); }, "nginx does not answer 502");
                     },
                 .root = "the app cannot start: the loader does not find libzunrate.so.1, which {dir}/app needs "
                         "(package libzunrate1 installed it; its copy is gone) ({dir}/app: error while loading shared "
                         "libraries: libzunrate.so.1: cannot open shared object file: No such file or directory)",
                 .fixes = {"sudo apt-get install --reinstall libzunrate1", "zun service restart {target}"},
                 .health = "fail",
                 .healthSays = {"[FAIL] {target}"},
                 .after =
                     [](T& t) {
                       EXPECT_NE(Sh("ldd " + t.dir + "/app").out.find("libzunrate.so.1 => /usr/local/lib/"),
                                 std::string::npos);
                     }});
  // max_execution_time lowered in php-fpm's own php.ini, under a page that
  // computes for 3 s: PHP ends it, and names the limit.
  all.push_back({.name = "PHPMaxExecutionTimeLoweredInFPMsPHPIni",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php $t = microtime(true); while "
                                "(microtime(true) - $t < 3) {}' 'echo \"shop says \", 6 * 7, \"\\n\";' > "
                                "public/index.php; git commit -qam 'the catalogue computed'; git push -q 2>/dev/null");
                       mustSh("sed -i 's/^max_execution_time = .*/max_execution_time = 1/' /etc/php/8.2/fpm/php.ini && "
                              "service php8.2-fpm reload >/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~PHP ends the script at its max_execution_time: max_execution_time = 1 \\(line [0-9]+ of "
                         "/etc/php/8\\.2/fpm/php\\.ini\\) \\(Maximum execution time of 1 second exceeded in "
                         "{dir}/public/index\\.php on line 1\\)",
                 .fixes = {"~sudoedit /etc/php/8\\.2/fpm/php\\.ini   # root's: raise max_execution_time at line [0-9]+ "
                           "\\(e\\.g\\. to 30\\)",
                           "sudo service php8.2-fpm restart"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's/^max_execution_time = 1$/max_execution_time = 30/' "
                                      "/etc/php/8.2/fpm/php.ini");
                             }}},
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // opcache preloading turned on in php-fpm's conf.d (as a framework
  // advises) with a script that is not there: php-fpm refuses to start.
  all.push_back({.name = "PHPOpcachePreloadOfAMissingFile",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [](T&) {
                       mustSh("printf 'opcache.preload=/var/www/shop/config/preload.php\\nopcache.preload_user=www-data"
                              "\\n' > /etc/php/8.2/fpm/conf.d/99-preload.ini && (service php8.2-fpm restart "
                              ">/dev/null 2>&1; true)");
                       ASSERT_TRUE(WaitUntil([] { return !fs::exists("/run/php/php8.2-fpm.pid"); }, 10000));
                     },
                 .root = "php-fpm 8.2 cannot start: opcache.preload = /var/www/shop/config/preload.php (line 1 of "
                         "/etc/php/8.2/fpm/conf.d/99-preload.ini) names a file that is not there (Failed opening "
                         "required '/var/www/shop/config/preload.php')",
                 .fixes = {"sudoedit /etc/php/8.2/fpm/conf.d/99-preload.ini   # root's: take opcache.preload out of "
                           "line 1 (or make /var/www/shop/config/preload.php exist)",
                           "zun run"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i '/^opcache.preload=/d' /etc/php/8.2/fpm/conf.d/99-preload.ini");
                             }}},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // mod_rewrite on and an .htaccess whose rule matches what it made (a
  // front folder prefixed again and again): apache gives up with a 500.
  all.push_back({.name = "ApacheHtaccessRewriteLoop",
                 .site = "web",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("a2enmod rewrite >/dev/null && apache2ctl graceful");
                       t.mustOp("printf 'RewriteEngine On\\nRewriteRule ^(.*)$ /public/$1 [L]\\n' > " + t.dir +
                                "/public/.htaccess");
                       wait(t, [&] { return t.answers(500); }, "no 500");
                     },
                 .root = "apache stops after 10 internal redirects: the rule at {dir}/public/.htaccess:2 (RewriteRule "
                         "^(.*)$ /public/$1 [L]) rewrites its own result again (AH00124: Request exceeded the limit "
                         "of 10 internal redirects)",
                 .fixes = {"editor {dir}/public/.htaccess   # line 2: the rule matches what it made; take it out, or "
                           "put a RewriteCond above it that leaves its own result alone"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i 2d " + t.dir + "/public/.htaccess"); }}},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "static site\n"); }});
  // /etc/hosts a link (as a configuration tool makes it) to a file that
  // was removed: no name of it resolves, localhost included.
  all.push_back({.name = "HostsFileADanglingLink",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("mkdir -p /etc/hosts.d && cp /etc/hosts /etc/hosts.d/hosts && rm /etc/hosts && ln -s "
                              "/etc/hosts.d/hosts /etc/hosts && rm -r /etc/hosts.d");
                       wait(t, [&] { return Sh("getent hosts " + t.host).status != 0; }, "the name still resolves");
                     },
                 .root = "/etc/hosts is a link to /etc/hosts.d/hosts, which does not exist: no name in it resolves, "
                         "localhost included",
                 .fixes = {"zun host add {host} --target={target} --replace --add-hosts   # writes /etc/hosts.d/hosts "
                           "again: this machine's own lines (localhost) and {host}'s"},
                 .health = "fail",
                 .rows = {"[FAIL] dns       {host} does not resolve: /etc/hosts is a link to /etc/hosts.d/hosts, "
                          "which does not exist"},
                 .after = [](T& t) {
                   EXPECT_TRUE(Sh("getent hosts " + t.host).out.starts_with("127.0.0.1 ")) << ReadFile("/etc/hosts");
                   // ahostsv4 would ask for an address beyond loopback: there is none here.
                   auto lo = Sh("getent ahosts localhost");
                   EXPECT_TRUE(lo.out.starts_with("127.0.0.1 ") || lo.out.find("\n127.0.0.1 ") != std::string::npos)
                       << lo.out;
                   std::string hosts = ReadFile("/etc/hosts.d/hosts");
                   EXPECT_TRUE(hosts.starts_with("127.0.0.1\tlocalhost\n")) << hosts;
                   EXPECT_NE(hosts.find("\n::1     localhost ip6-localhost ip6-loopback\n"), std::string::npos)
                       << hosts;
                 }});
  // A page that runs a program, and php-fpm's php.ini hardened after:
  // PHP calls the function undefined, though the page is right.
  all.push_back({.name = "PHPDisableFunctionsInFPMsPHPIni",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php $n = exec(\"echo 42\");' "
                                "'echo \"shop says \", $n, \"\\n\";' > public/index.php; git commit -qam 'answer "
                                "from a program'; git push -q 2>/dev/null");
                       wait(t, [&] { return HttpGet(t.host).body == "shop says 42\n"; }, "the exec page does not answer");
                       mustSh("sed -i 's/^disable_functions =.*/disable_functions = exec,passthru,shell_exec,system,"
                              "proc_open,popen/' /etc/php/8.2/fpm/php.ini && service php8.2-fpm reload >/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~exec\\(\\) is disabled for php-fpm 8\\.2 by disable_functions at "
                         "/etc/php/8\\.2/fpm/php\\.ini:[0-9]+ \\(Uncaught Error: Call to undefined function "
                         "exec\\(\\) in {dir}/public/index\\.php on line 1\\)",
                 .fixes = {"~sudoedit /etc/php/8\\.2/fpm/php\\.ini   # root's: take exec out of disable_functions at "
                           "line [0-9]+",
                           "sudo service php8.2-fpm restart"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's/^disable_functions = exec,/disable_functions = /' "
                                      "/etc/php/8.2/fpm/php.ini");
                             }}},
                 .notAFix = "zun deploy",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // The python app importing a module of its own beside app.py, then
  // restarted under pm2 with PYTHONSAFEPATH from a shell: python no longer
  // looks in the script's folder, and pm2 keeps the variable. No package
  // is missing.
  all.push_back({.name = "PythonSafePathHidesTheAppsOwnModule",
                 .site = "py",
                 .inject =
                     [wait](T& t) {
                       t.sb->Write(t.dir + "/app.py", R"PY(import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import shophelpers
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("py says %d\n" % shophelpers.total()).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
)PY");
                       t.sb->Write(t.dir + "/shophelpers.py", "def total():\n    return 42\n");
                       mustSh("chown " + std::string(kTestUser) + " " + t.dir + "/app.py " + t.dir + "/shophelpers.py");
                       t.mustOp("zun service restart " + t.target + " >/dev/null 2>&1");
                       wait(t, [&] { return HttpGet(t.host).body == "py says 42\n"; }, "the python app does not answer");
                       t.op("PYTHONSAFEPATH=1 pm2 restart zun_com-example_py --update-env >/dev/null 2>&1");
                       wait(t, [&] { return t.clientFails(); }, "the python app does not fail");
                     },
                 .root = "python does not look in the app's folder, where {dir}/shophelpers.py is: PYTHONSAFEPATH=1 "
                         "is in the app's environment under pm2, not in its record (ModuleNotFoundError: No module "
                         "named 'shophelpers')",
                 .fixes = {"pm2 delete zun_com-example_py && zun service start {target}   # pm2 forgets the "
                           "environment it kept; the app starts anew from the record, without PYTHONSAFEPATH"},
                 .health = "fail",
                 .inEvidence = {"ModuleNotFoundError: No module named 'shophelpers'"},
                 .notAFix = "sudo apt",
                 .healthCause = "python does not look in the app's folder, where {dir}/shophelpers.py is: "
                                "PYTHONSAFEPATH=1 is in the app's environment under pm2, not in its record "
                                "(ModuleNotFoundError: No module named 'shophelpers')",
                 .after =
                     [](T& t) {
                       EXPECT_EQ(HttpGet(t.host).body, "py says 42\n");
                       auto r = t.op("pm2 jlist");
                       EXPECT_EQ(r.out.find("PYTHONSAFEPATH"), std::string::npos) << r.out;
                     }});
  // A page requiring a library file from Debian's PHP folder, and
  // php-fpm's include_path edited to leave that folder out: the page is
  // right, the setting is the cause. The folder is this test's own copy.
  all.push_back({.name = "PHPIncludePathEditedLeavesOutUsrSharePhp",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       std::string up = t.sb->root + "/sharephp";
                       mustSh("mkdir -p " + up + " && mount -t tmpfs tmpfs " + up + " && mkdir " + up + "/u " + up +
                              "/w && mount -t overlay overlay -o lowerdir=/usr/share/php,upperdir=" + up +
                              "/u,workdir=" + up + "/w /usr/share/php && mkdir -p /usr/share/php/Shop && printf "
                              "'%s\\n' '<?php function shop_total() { return 42; }' > /usr/share/php/Shop/Total.php");
                       t.mustOp("set -e; cd " + t.dir + "; printf '%s\\n' '<?php require \"Shop/Total.php\";' "
                                "'echo \"shop says \", shop_total(), \"\\n\";' > public/index.php; git commit -qam "
                                "'total from the shared library'; git push -q 2>/dev/null");
                       wait(t, [&] { return HttpGet(t.host).body == "shop says 42\n"; }, "the page does not answer");
                       mustSh("sed -i 's|^;include_path = \".:/usr/share/php\"|include_path = \".:/opt/php-lib\"|' "
                              "/etc/php/8.2/fpm/php.ini && grep -q '^include_path = \".:/opt/php-lib\"' "
                              "/etc/php/8.2/fpm/php.ini && service php8.2-fpm reload >/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~PHP's include_path is \\.:/opt/php-lib \\(/etc/php/8\\.2/fpm/php\\.ini line [0-9]+\\), "
                         "which leaves out /usr/share/php where Shop/Total\\.php is \\(Uncaught Error: Failed opening "
                         "required 'Shop/Total\\.php' \\(include_path='\\.:/opt/php-lib'\\) in "
                         "{dir}/public/index\\.php on line 1\\)",
                 .fixes = {"~sudoedit /etc/php/8\\.2/fpm/php\\.ini   # root's: add /usr/share/php to include_path at "
                           "line [0-9]+",
                           "sudo service php8.2-fpm restart"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i 's|^include_path = \".:/opt/php-lib\"|include_path = "
                                      "\".:/opt/php-lib:/usr/share/php\"|' /etc/php/8.2/fpm/php.ini");
                             }}},
                 .notAFix = "zun deploy",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // opcache told never to look at the files again: the failing version
  // deployed and run, then mended on disk; php-fpm keeps the copy it
  // compiled.
  all.push_back({.name = "OpcacheKeepsServingAMendedPage",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       // Its time as a deploy leaves it: opcache caches no
                       // file changed in the last two seconds.
                       t.mustOp("set -e; cd " + t.dir + "; git checkout -q HEAD~1 -- public/index.php; "
                                "touch -d '-10 min' public/index.php");
                       mustSh("sed -i 's/^;opcache.validate_timestamps=1/opcache.validate_timestamps=0/' "
                              "/etc/php/8.2/fpm/php.ini && service php8.2-fpm restart >/dev/null");
                       wait(t, [&] { return t.answers(500); }, "the failing version is not served");
                       t.mustOp("set -e; cd " + t.dir + "; git checkout -q HEAD -- public/index.php");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "~php-fpm 8\\.2 still runs its cached earlier copy of {dir}/public/index\\.php, because "
                         "opcache\\.validate_timestamps=0 at /etc/php/8\\.2/fpm/php\\.ini:[0-9]+: the file changed "
                         "after php-fpm started and PHP does not read it again \\(a PHP fatal error on line 1: "
                         "checkout failed: the stock service is unavailable\\)",
                 .fixes = {"~sudo service php8\\.2-fpm restart   # drops opcache's copies; with "
                           "opcache\\.validate_timestamps=0 \\(/etc/php/8\\.2/fpm/php\\.ini:[0-9]+\\) each change "
                           "of the files needs one"},
                 .health = "fail",
                 .notAFix = "zun deploy",
                 .healthSays = {"[FAIL] {target}"},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // An .htaccess that is a link to a file of root's outside the site:
  // chown and chmod would change that file, so the link is named and no
  // command is given; the operator puts the site's own file there.
  all.push_back({.name = "ApacheHtaccessLinkedOutOfTheSite",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("(umask 077; echo secret > " + t.root + "/secret) && ln -s " + t.root + "/secret " +
                              t.dir + "/public/.htaccess");
                       wait(t, [&] { return t.answers(403); }, "apache does not answer 403");
                     },
                 .root = "apache's workers (www-data) may not read {dir}/public/.htaccess, a link to {root}/secret "
                         "(mode 0600, owner root), which apache reads for the folder's settings (pcfg_openfile: "
                         "unable to check htaccess file, ensure it is readable and that '{dir}/public/' is "
                         "executable)",
                 .fixes = {"put the site's own .htaccess in place of the link {dir}/public/.htaccess (to "
                           "{root}/secret): no chown or chmod is given, as it would change {root}/secret"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("rm " + t.dir + "/public/.htaccess"); }}},
                 .after = [](T& t) { EXPECT_EQ(Sh("stat -c '%U %a' " + t.root + "/secret").out, "root 600\n"); }});
  // A page's own log line that reads like apache's refused .htaccess,
  // naming a file of root's: not apache's words, so no fix touches it.
  all.push_back({.name = "PageLogsWordsOfARefusedHtaccess",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("(umask 077; echo secret > " + t.root + "/secret)");
                       t.mustOp("printf '%s\\n' \"<?php error_log('" + t.root +
                                "/secret pcfg_openfile: unable to check htaccess file, ensure it is readable'); "
                                "http_response_code(500); echo 'x';\" > " + t.dir + "/public/index.php");
                       wait(t, [&] { return t.answers(500); }, "the shop does not answer 500");
                     },
                 .root = "the app answers 500 through the web server: an error inside the app",
                 .fixes = {"zun service reload {target}   # restarts its php-fpm workers",
                           "zun deploy {target}   # when the error is in the source: once its fix is pushed"},
                 .health = "fail",
                 .prose = {1},
                 // The page as it was; opcache looks at it again after 2 s.
                 .byHand = {{1,
                             [](T& t) {
                               t.mustOp("cd " + t.dir + " && git checkout -q -- public/index.php");
                               auto file = fs::path(t.dir) / "public/index.php";
                               EXPECT_TRUE(WaitUntil(
                                   [&] {
                                     auto age = fs::file_time_type::clock::now() - fs::last_write_time(file);
                                     return age > std::chrono::seconds(3);
                                   },
                                   10000));
                             }}},
                 .notInHealth = "chown",
                 .after = [](T& t) { EXPECT_EQ(Sh("stat -c '%U %a' " + t.root + "/secret").out, "root 600\n"); }});
  // An app that prints, once, words that only the web server's log or a
  // mount of the service's own may be taken from: its own error, mended by
  // its restart; nothing in nginx's files or elsewhere is blamed.
  auto appSays = [wait](T& t, const std::string& words) {
    t.sb->Write(t.dir + "/fail-words", words);
    t.sb->Write(t.dir + "/fail-once", "");
    Sh("chown " + std::string(kTestUser) + " " + t.dir + "/fail-words " + t.dir + "/fail-once");
    t.pm2("restart zun_com-example_api");
    wait(t, [&] { return !fs::exists(t.dir + "/fail-once"); }, "the app did not start with its flag");
    wait(t, [&] { return t.answers(500); }, "the app does not answer 500");
  };
  all.push_back({.name = "AppPrintsTheWebServersWords",
                 .site = "api",
                 .inject =
                     [appSays](T& t) {
                       mustSh("sed -i '1i worker_rlimit_nofile 4096;' /etc/nginx/nginx.conf && printf 'server {\\n"
                              "    listen 127.0.0.1:8081;\\n    server_name legacy.test;\\n    location / {\\n"
                              "        proxy_pass http://127.0.0.1:8099;\\n    }\\n}\\n' > "
                              "/etc/nginx/conf.d/legacy.conf");
                       t.reloadServer();
                       // A root-only folder it names as nginx's temporary one.
                       mustSh("mkdir -p " + t.root + "/keys && echo secret > " + t.root + "/keys/secret && chmod 700 " +
                              t.root + "/keys && chmod 600 " + t.root + "/keys/secret");
                       appSays(t, "cache: open() \"/srv/cache/x\" failed (24: Too many open files)\n"
                                  "2026/01/01 00:00:00 [error] 1#1: *1 connect() failed (111: Connection refused) "
                                  "while connecting to upstream, client: 127.0.0.1, server: x, request: \"GET / "
                                  "HTTP/1.1\", upstream: \"http://127.0.0.1:8099/\", host: \"x\"\n"
                                  "2026/01/01 00:00:00 [crit] 1#1: *1 open() \"" + t.root +
                                  "/keys/0000000001\" failed (13: Permission denied) while reading upstream");
                     },
                 // Its own words, counted as the app's: no folder is given away.
                 .root = "the app answers 500: an error inside the app -- permission denied on a file or socket",
                 .fixes = {"zun service restart {target}"},
                 .health = "fail",
                 .after = [](T& t) {
                   EXPECT_EQ(Sh("stat -c '%U %a' " + t.root + "/keys " + t.root + "/keys/secret").out,
                             "root 700\nroot 600\n");
                   mustSh("rm /etc/nginx/conf.d/legacy.conf && sed -i '/^worker_rlimit_nofile /d' "
                          "/etc/nginx/nginx.conf");
                 }});
  // A file of root's outside the service's folder the app may not read:
  // it is not handed to the operator.
  all.push_back({.name = "AppMayNotReadARootFileOutsideItsFolder",
                 .site = "api",
                 .inject =
                     [appSays](T& t) {
                       mustSh("(umask 077; echo secret > " + t.root + "/secret)");
                       appSays(t, "Error: EACCES: permission denied, open '" + t.root + "/secret'");
                     },
                 .root = "the app may not read {root}/secret (mode 0600, owner root) (EACCES: permission denied, "
                         "open '{root}/secret')",
                 .fixes = {"{root}/secret is root's, outside the service's folder: no chown is given for it; the app "
                           "reads a copy of its own in its folder"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("zun service restart " + t.target + " >/dev/null"); }}},
                 .after = [](T& t) { EXPECT_EQ(Sh("stat -c '%U %a' " + t.root + "/secret").out, "root 600\n"); }});
  all.push_back({.name = "AppNamesAReadOnlyMountNotItsOwn",
                 .site = "api",
                 .inject =
                     [appSays](T& t) {
                       std::string ro = t.root + "/elsewhere";
                       mustSh("mkdir -p " + ro + " && mount --bind " + ro + " " + ro + " && mount -o remount,bind,ro " +
                              ro);
                       appSays(t, "Error: EROFS: read-only file system, open '" + ro + "/x'");
                     },
                 .root = "the app answers 500: an error inside the app",
                 .fixes = {"zun service restart {target}"},
                 .health = "fail",
                 .after = [](T& t) { mustSh("umount " + t.root + "/elsewhere"); }});
  // A process of the operator's that takes the php-fpm master's title
  // while the real master is down: it runs no php-fpm and is not root's,
  // so it is no master, and `zun run` starts php-fpm.
  all.push_back({.name = "PHPMasterTitleTakenByAnotherProcess",
                 .site = "shop",
                 .inject =
                     [wait](T& t) {
                       mustSh("service php8.2-fpm stop >/dev/null");
                       t.mustOp("(exec -a 'php-fpm: master process (/etc/php/8.2/fpm/php-fpm.conf)' sleep 600 "
                                "</dev/null >/dev/null 2>&1 &)");
                       wait(t, [] { return Sh("pgrep -u " + std::string(kTestUser) +
                                              " -f '^php-fpm: master process'").status == 0; },
                            "the titled process does not run");
                     },
                 .root = "the php-fpm 8.2 master process is down",
                 .fixes = {kRunHere},
                 .health = "fail",
                 .after =
                     [](T&) {
                       EXPECT_EQ(Sh("pgrep -c -u root -f '^php-fpm: master process'").out, "1\n")
                           << Sh("ps -eo pid,user,args").out;
                       Sh("pkill -u " + std::string(kTestUser) + " -f '^php-fpm: master process'");
                     }});
  // The app's own error page in nginx's words for a request over its
  // header limit, passed on by nginx: the app's own port answers the same,
  // so nginx's limit is not named.
  all.push_back({.name = "AppPageInTheWordsOfNginxsHeaderLimit",
                 .site = "api",
                 .inject =
                     [wait](T& t) {
                       mustSh("sed -i 's/^http {/http {\\n\\tlarge_client_header_buffers 4 16k;/' "
                              "/etc/nginx/nginx.conf");
                       t.reloadServer();
                       fs::rename(t.dir + "/app.js", t.dir + "/app.js.away");
                       t.sb->Write(t.dir + "/app.js",
                                   "const port = Number(process.env.PORT);\n"
                                   "require('http').createServer((q, s) => { s.statusCode = 400;\n"
                                   "  s.end('<html><head><title>400 Request Header Or Cookie Too Large</title>"
                                   "</head><body><center><h1>400 Bad Request</h1></center><center>Request Header "
                                   "Or Cookie Too Large</center></body></html>'); }).listen(port, '127.0.0.1');\n");
                       mustSh("chown -R " + std::string(kTestUser) + " " + t.dir);
                       t.mustOp("zun service restart " + t.target + " >/dev/null");
                       wait(t, [&] { return t.answers(400); }, "the app does not answer 400");
                     },
                 .root = "not identified",
                 .fixes = {},
                 .health = "fail",
                 .mendFirst =
                     [](T& t) {
                       t.mustOp("mv " + t.dir + "/app.js.away " + t.dir + "/app.js && zun service restart " +
                                t.target + " >/dev/null");
                     },
                 .rows = {"[PASS] http-app  direct 127.0.0.1:{port} -> 400",
                          "[WARN] http-host via {host} :80 -> 400 (served, app-level error)"},
                 .notAFix = "sudoedit",
                 .notInHealth = "large_client_header_buffers"});
  // The web server's own refusal in front of an app whose own port serves
  // the same request: the server's limit is named.
  all.push_back({.name = "ApacheHeaderLimitBeforeTheApp",
                 .site = "api",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       mustSh("echo 'LimitRequestFieldSize 16' >> /etc/apache2/conf-available/security.conf && "
                              "apache2ctl graceful");
                       wait(t, [&] { return t.answers(400); }, "apache does not refuse the request");
                     },
                 .root = "~apache refuses every plain request for {host} with 400 \\(Size of a request header field "
                         "exceeds server limit\\.\\): \"LimitRequestFieldSize 16\" at "
                         "/etc/apache2/conf-available/security\\.conf:[0-9]+",
                 .fixes = {"~sudoedit /etc/apache2/conf-available/security\\.conf   # root's: line [0-9]+: take out "
                           "\"LimitRequestFieldSize 16\" or raise it \\(apache's default is 8190\\)",
                           "zun host reload"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T&) {
                               mustSh("sed -i '/^LimitRequestFieldSize 16$/d' "
                                      "/etc/apache2/conf-available/security.conf");
                             }}},
                 .rows = {"[PASS] http-app  direct 127.0.0.1:{port} -> 200",
                          "[FAIL] http-host via {host} :80 -> 400 (a plain request refused)"}});
  // A line before the handler's that names php for another extension
  // (.phps shows a file's source by design): the handler line is named.
  all.push_back({.name = "ApacheHtaccessHandlerAfterAPhpsLine",
                 .site = "shop",
                 .server = "apache",
                 .inject =
                     [wait](T& t) {
                       t.mustOp("printf '%s\\n' 'AddType application/x-httpd-php-source .phps' "
                                "'<FilesMatch \"\\.php$\">' '    SetHandler application/x-httpd-ea-php74' "
                                "'</FilesMatch>' > " + t.dir + "/public/.htaccess");
                       wait(t, [&] { return t.clientFails(); }, "the client still gets the page");
                     },
                 .root = "{dir}/public/.htaccess:3: \"SetHandler application/x-httpd-ea-php74\" gives .php files a "
                         "handler of its own: the client gets the PHP source of the page, not its output: the web "
                         "server does not hand .php files to php-fpm",
                 .fixes = {"editor {dir}/public/.htaccess   # take out line 3 (\"SetHandler "
                           "application/x-httpd-ea-php74\"): the site's own handler sends .php files to php-fpm"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0, [](T& t) { t.mustOp("sed -i 3d " + t.dir + "/public/.htaccess"); }}},
                 .after = [](T& t) { EXPECT_EQ(HttpGet(t.host).body, "shop says 42\n"); }});
  // The page a link to a file of root's outside the site: a chmod would
  // open that file, so the link is named and no command is given.
  all.push_back({.name = "PageLinkedToARootFileOutsideTheSite",
                 .site = "web",
                 .inject =
                     [wait](T& t) {
                       mustSh("(umask 077; echo secret > " + t.root + "/secret)");
                       t.mustOp("cd " + t.dir + "/public && mv index.html index.away && ln -s " + t.root +
                                "/secret index.html");
                       wait(t, [&] { return t.answers(403); }, "nginx does not refuse the page");
                     },
                 .root = "the web server's workers (www-data) cannot reach the document root {dir}/public",
                 .fixes = {"put a file of the site's own in place of the link {dir}/public/index.html (to "
                           "{root}/secret): no chmod is given, as it would change {root}/secret"},
                 .health = "fail",
                 .prose = {0},
                 .byHand = {{0,
                             [](T& t) {
                               t.mustOp("cd " + t.dir + "/public && rm index.html && mv index.away index.html");
                             }}},
                 .after = [](T& t) { EXPECT_EQ(Sh("stat -c '%U %a' " + t.root + "/secret").out, "root 600\n"); }});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// The host's own configuration keeps a bot out by its User-Agent: the
// bot's refused request in the access log is the site's way, not a client
// failing.
class HostsOwnRuleTest : public DebianServerTest {};

TEST_F(HostsOwnRuleTest, AUserAgentRuleIsTheSitesWay) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  page("com-example/web", "index.html", "static site\n");
  sb->Write(serviceDir("com-example/web") + "/.zun/nginx/bots.conf",
            "if ($http_user_agent ~* \"badbot\") { return 403; }\n");
  mustZun({"host", "add", "web.zun.test", "--target=com-example/web", "--domain-type=local", "--replace"},
          std::string(8, '\n'));
  ASSERT_TRUE(serves("web.zun.test", 200, "static site\n"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        Sh("curl -s -o /dev/null -A 'badbot/1.0' http://web.zun.test/");
        return ReadFile("/var/log/nginx/web.zun.test.access.log").find("\"badbot/1.0\"") != std::string::npos;
      },
      5000));
  EXPECT_NE(ReadFile("/var/log/nginx/web.zun.test.access.log").find("\" 403 "), std::string::npos);
  auto r = sb->Zun({"diagnose", "com-example/web"}, std::string(4, '\n'));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No problems found"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("badbot"), std::string::npos) << r.out;
}

// Health without sudo (cron's closed input, a refusal) cannot run the web
// server's configuration test: the sweep says so, with the command that
// runs it, and the question for a stopped server's test says it only reads.
class HealthWithoutSudoTest : public DebianServerTest {};

TEST_F(HealthWithoutSudoTest, SaysTheConfigurationWasNotTested) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  page("com-example/web", "index.html", "static site\n");
  ASSERT_TRUE(serves("web.zun.test", 200, "static site\n"));
  const std::string untested = "nginx configuration NOT tested: its test needs sudo, which this run did not get -- "
                               "run: sudo /usr/sbin/nginx -t";
  for (const std::string input : {"", "n\n"}) {
    auto r = sb->Zun({"health"}, input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nFailed  : 0\n[warn] " + untested + "\n"), std::string::npos) << r.out << r.err;
    auto doc = sb->Zun({"health", "--json"}, input);
    auto parsed = jsonio::Parse(doc.out);
    ASSERT_TRUE(parsed && parsed->is_object() && parsed->contains("config_untested")) << doc.out;
    EXPECT_EQ((*parsed)["config_untested"], untested);
  }
  auto consented = sb->Zun({"health"}, "\n");
  EXPECT_EQ(consented.status, 0) << consented.out << consented.err;
  EXPECT_EQ(consented.out.find("NOT tested"), std::string::npos) << consented.out;

  ASSERT_NO_FATAL_FAILURE(stopServer("nginx"));
  auto refused = sb->Zun({"health"}, "n\n");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("zun needs to run '/usr/sbin/nginx -T' (it only reads the configuration and writes "
                             "nothing) with elevated (sudo) privileges [Y/n]: "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find("\n[FAIL] com-example/web\n    Status : FAILED -- clients meet connection refused on "),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("[warn] " + untested + "\n"), std::string::npos) << refused.out;
  // Given, the stopped server's test runs and leaves no pid file behind.
  auto given = sb->Zun({"health"}, "\n");
  EXPECT_EQ(given.status, 1) << given.out << given.err;
  EXPECT_EQ(given.out.find("NOT tested"), std::string::npos) << given.out;
  EXPECT_FALSE(fs::exists("/run/nginx.pid"));
}

// The site's account can write its .git: a named pipe put there for HEAD
// holds every git that opens it. The reports ask git with a bound and end,
// the site judged on what clients get.
class HostileGitTest : public DebianServerTest {};

TEST_F(HostileGitTest, ReportsEndWhenGitWaitsOnAPipe) {
  ASSERT_NO_FATAL_FAILURE(nginxWithSites({{"com-example/web", "static", "web.zun.test"}}));
  page("com-example/web", "index.html", "static site\n");
  ASSERT_TRUE(serves("web.zun.test", 200, "static site\n"));
  auto made = sb->Run("sh", {"-c", "cd " + serviceDir("com-example/web") +
                                       " && git init -q -b main . && git add -A && git -c user.email=dev@zun.test "
                                       "-c user.name=dev commit -qm site && rm .git/HEAD && mkfifo .git/HEAD"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diagnose", "com-example/web"},
                                              std::vector<std::string>{"health"}}) {
    std::vector<std::string> argv = {"100", Program("zun")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = sb->Run("timeout", argv, std::string(4, '\n'));
    EXPECT_EQ(r.status, 0) << args[0] << " (124: it did not end)\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace zun::e2e

