/*
 * Runs real nginx, apache2 and php-fpm under temporary prefixes for end-to-end tests, queries them
 * through a curl subprocess, and reads /proc to follow their master and worker processes. The
 * Nginx and Apache constructors write a private configuration, then WebServer::Start launches
 * foregroundArgv in a Background and polls the pid file through MasterPid, Running and Workers
 * until workers appear. Stop ends the server and removes the pid file. Eventually and the matchers
 * wrap HttpGet or HttpsGet, which parse curl's output. OrphanReaper and Backend each run a thread
 * until their destructor sets stop_ and joins it.
 */
#include "webserver_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "proc/proc.h"

namespace zun::e2e {
namespace fs = std::filesystem;

namespace {

// Parent folders are created first so a file can land in a fresh prefix. The ofstream temporary is
// flushed and closed at the end of its statement, before the permissions are applied. perms::none
// means the file keeps the permissions it was created with.
void writeText(const std::string& path, const std::string& text, fs::perms mode = fs::perms::none) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (mode != fs::perms::none) fs::permissions(path, mode);
}

// stderr is merged into the captured stdout, so the exception carries the command line, the error
// and everything the program printed.
void mustRun(const std::string& program, const std::vector<std::string>& args) {
  proc::Cmd c;
  c.program = program;
  c.args = args;
  c.out = proc::Output::Capture;
  c.err = proc::Output::Merge;
  auto r = proc::Run(c);
  if (r.err) throw std::runtime_error(proc::CommandLine(c) + ": " + r.err.Message() + "\n" + r.out);
}

// The -w format appends a line feed, then "<http_code> <redirect_url>", after the body. The last
// line feed therefore splits body from status. For example, a body "hi\n" redirected with 301 to X
// gives "hi\n\n301 X": the body is "hi\n", the status 301 and the location "X".
HttpResponse curl(std::vector<std::string> args) {
  proc::Cmd c;
  c.program = "curl";
  c.args = {"-s", "-k", "--max-time", "10", "-o", "-", "-w", "\n%{http_code} %{redirect_url}"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.out = proc::Output::Capture;
  auto r = proc::Run(c);
  HttpResponse resp;
  // rfind rather than find because the body itself may contain line feeds.
  size_t nl = r.out.rfind('\n');
  // With no line feed at all, the response keeps status 0 and an empty body.
  if (nl == std::string::npos) return resp;
  resp.body = r.out.substr(0, nl);
  std::string tail = r.out.substr(nl + 1);
  size_t sp = tail.find(' ');
  // When curl cannot connect it reports the code "000", which atoi turns into the status 0.
  resp.status = std::atoi(tail.substr(0, sp).c_str());
  // Without a redirect, redirect_url is empty, so the tail is "200 " and the location becomes an
  // empty string.
  if (sp != std::string::npos) resp.location = tail.substr(sp + 1);
  return resp;
}

}  // namespace

// Process id 1 means this process was the first one started in its own pid namespace.
bool InOwnNamespaces() { return getpid() == 1; }

// Only folders that exist get a tmpfs, so a machine without one of the servers is left alone.
// mount needs the privileges of the test's own mount namespace.
void IsolateSystemFolders() {
  for (const char* dir : {"/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/etc/apache2/sites-available",
                          "/etc/apache2/sites-enabled", "/var/log/nginx", "/var/log/apache2"}) {
    // The log folders as the packages make them: root's, which no other
    // account may write.
    bool logs = std::string_view(dir).starts_with("/var/log/");
    // Site folders get 1777, which any account may write, with the sticky bit set. Log folders get
    // 0755, which only root may write.
    if (fs::is_directory(dir)) mustRun("mount", {"-t", "tmpfs", "-o", logs ? "mode=0755" : "mode=1777", "tmpfs", dir});
  }
}

// Gives the file mode 0755.
void WriteScript(const std::string& path, const std::string& text) {
  writeText(path, text, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// Polls every 50 ms. One last check after the deadline means a timeout of 0 still checks once, and
// a condition that turns true during the final sleep still counts.
bool WaitUntil(const std::function<bool()>& check, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// These are the calls KillAtEachCall steps through, one after another.
const std::vector<std::string> kRemoveAndRenameCalls = {"unlink", "unlinkat", "rmdir", "rename", "renameat", "renameat2"};

// For each call, n counts up from 1 and a fresh run is killed at the n-th use of that call. When a
// run finishes without being killed, it must have exited 0, and the loop moves on to the next
// call. The cap ends after the 201st kill of one call.
std::map<std::string, int> KillAtEachCall(Sandbox& sb, const std::vector<std::string>& args,
                                          const std::function<void(const std::string& where)>& afterKill) {
  std::map<std::string, int> kills;
  for (const auto& call : kRemoveAndRenameCalls) {
    for (int n = 1;; ++n) {
      // "-o /dev/null" discards strace's trace, and "trace=" limits tracing to the one call.
      // "when=n" makes strace inject SIGKILL on the n-th entry only.
      std::vector<std::string> traced = {"-o", "/dev/null", "-e", "trace=" + call,
                                         "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(n),
                                         Program("zun")};
      traced.insert(traced.end(), args.begin(), args.end());
      auto r = sb.Run("/usr/bin/strace", traced);
      // Ended on its own: no such call left to stop at. (A run through
      // runuser reports the kill as 128 + 9.)
      if (r.status != -1 && r.status != 137) {
        EXPECT_EQ(r.status, 0) << call << " #" << n << ": " << r.err;
        break;
      }
      // Only killed runs are counted, so a call the command never makes maps to no entry, or to 0
      // where it was touched.
      ++kills[call];
      std::cout << "killed at " << call << " #" << n << "\n";
      afterKill(call + " #" + std::to_string(n));
      // The check follows the kill, so n = 201 is the last run that is killed before the test
      // gives up on that call.
      if (n > 200) {
        ADD_FAILURE() << "the command never ends on its own under " << call;
        break;
      }
    }
  }
  return kills;
}

// Counts processes across the whole process table whose title is nginx's worker title, so every
// nginx in this namespace is included.
bool SingleNginxWorker(int timeoutMs) {
  return WaitUntil(
      [] {
        int workers = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
          std::string name = e.path().filename();
          // Only the all-digit entries of /proc are processes; the rest, such as "self" or "net",
          // are skipped.
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          std::string cmdline = ReadFile(e.path().string() + "/cmdline");
          if (cmdline.starts_with("nginx: worker process")) ++workers;
        }
        return workers == 1;
      },
      timeoutMs);
}

// Always connects to port 80 on loopback. The Host header alone chooses the virtual host.
HttpResponse HttpGet(const std::string& host, const std::string& path) {
  return curl({"-H", "Host: " + host, "http://127.0.0.1" + path});
}

// --resolve points host:443 at loopback, so the name travels in both SNI and Host. curl's -k skips
// certificate checks.
HttpResponse HttpsGet(const std::string& host, const std::string& path) {
  return curl({"--resolve", host + ":443:127.0.0.1", "https://" + host + path});
}

// googletest finds this function by argument lookup and uses it to print an HttpResponse in
// failure messages. The location appears only when there is one.
void PrintTo(const HttpResponse& r, std::ostream* os) {
  *os << "status " << r.status;
  if (!r.location.empty()) *os << ", location " << ::testing::PrintToString(r.location);
  *os << ", body " << ::testing::PrintToString(r.body);
}

::testing::AssertionResult Eventually(HttpResponse (*request)(const std::string&, const std::string&),
                                      const std::string& host, const std::string& path,
                                      const ::testing::Matcher<const HttpResponse&>& expected, int timeoutMs) {
  HttpResponse last;
  // Each attempt is stored in last, so the failure message shows the answer of the final attempt.
  if (WaitUntil([&] { return expected.Matches(last = request(host, path)); }, timeoutMs)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << host << path << " did not answer as expected ("
                                       << ::testing::DescribeMatcher<const HttpResponse&>(expected) << ") within "
                                       << timeoutMs << " ms; the last answer: " << ::testing::PrintToString(last);
}

::testing::Matcher<const HttpResponse&> Body(const std::string& text) {
  // Field matchers name the member they test, which DescribeMatcher shows in Eventually's failure
  // message.
  return ::testing::Field("body", &HttpResponse::body, text);
}
::testing::Matcher<const HttpResponse&> BodyHas(const std::string& text) {
  return ::testing::Field("body", &HttpResponse::body, ::testing::HasSubstr(text));
}
::testing::Matcher<const HttpResponse&> StatusIs(int status) {
  return ::testing::Field("status", &HttpResponse::status, status);
}
::testing::Matcher<const HttpResponse&> RedirectsTo(int status, const std::string& location) {
  // Both the status and the location must match; the body is not looked at.
  return ::testing::AllOf(StatusIs(status), ::testing::Field("location", &HttpResponse::location, location));
}

// canonical resolves links and throws when zunHome does not exist, so the workspace must be
// created before this is called.
std::string WorkspaceMark(const std::string& zunHome) {
  return "# written by zun for the workspace \"" + std::filesystem::canonical(zunHome).string() + "\"\n";
}

// Builds a subjectAltName from the names. {"a.test","b.test"} becomes
// "subjectAltName=DNS:a.test,DNS:b.test", and the first name is also the CN. names.at(0) throws on
// an empty list.
CertPair MakeSelfSigned(const std::string& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  CertPair pair{dir + "/fullchain.pem", dir + "/privkey.pem"};
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
  // -nodes leaves the key unencrypted, so a server can load it without a passphrase. The
  // certificate is valid for two days.
  mustRun("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + names.at(0),
                      "-addext", san, "-keyout", pair.key, "-out", pair.cert});
  // Workers that read the key after dropping privileges need to open it.
  fs::permissions(pair.key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  // The key is made world-readable by the permissions call just above.
  return pair;
}

// ---- WebServer ----

WebServer::~WebServer() { Stop(); }

void WebServer::Start() {
  // A new Background replaces any earlier one.
  proc_ = std::make_unique<Background>(foregroundArgv());
  // Waits up to 20 s for a live, non-zombie master in the pid file that has at least one child.
  // Otherwise it throws with the server's error log.
  if (!WaitUntil([&] { return Running() && !Workers().empty(); }, 20000)) {
    // The error log is included because a failed start is usually explained there.
    throw std::runtime_error("web server under " + prefix + " did not start: " + ReadFile(logDir + "/error.log"));
  }
}

// The pid is read before stopping. When this object did not start the master itself but a pid file
// names one, that master gets SIGKILL.
void WebServer::Stop() {
  pid_t pid = MasterPid();
  if (proc_) {
    proc_->Stop();
    proc_.reset();
  } else if (pid > 0) {
    kill(pid, SIGKILL);
  }
  // Waits up to 20 s until the pid file no longer names a live master. If the server was never
  // started, MasterPid gives -1 and this returns at once.
  WaitUntil([&] { return !Running(); }, 20000);
  // Removing the pid file keeps a later MasterPid from returning an id that may belong to another
  // process by then.
  fs::remove(pidFile());
}

pid_t WebServer::MasterPid() const {
  std::string text = ReadFile(pidFile());
  // Empty or non-numeric text parses as 0 and is reported as -1.
  int pid = std::atoi(text.c_str());
  return pid > 0 ? pid : -1;
}

// Scans every process's stat line for the given parent and returns each child's pid with its start
// time.
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> children;
  if (parent <= 0) return children;
  std::error_code ec;
  // With an error_code, an entry that disappears mid-scan ends the loop instead of throwing.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ... starttime": the fields after the
    // last ")" are plain, the start time the 20th of them.
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    // The last ")" is used because the command name between the parentheses may itself contain
    // ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the ")" the fields are split on whitespace: f[0] is the state, f[1] the ppid and f[19]
    // the start time, which is field 22 of stat.
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // Lines too short to reach f[19] are skipped, and so are zombies, which are no longer running.
    if (f.size() < 20 || f[0] == "Z" || std::atoi(f[1].c_str()) != parent) continue;
    children.emplace_back(std::atoi(pid.c_str()), f[19]);
  }
  return children;
}

::testing::AssertionResult ChildrenGone(pid_t parent, const std::vector<std::pair<pid_t, std::string>>& before,
                                        int timeoutMs) {
  // left is rebuilt on every poll. A child counts only when both its pid and start time match an
  // entry in before, so workers started after the change are ignored.
  std::vector<std::pair<pid_t, std::string>> left;
  auto gone = [&] {
    left.clear();
    for (const auto& w : ChildrenOf(parent)) {
      if (std::find(before.begin(), before.end(), w) != before.end()) left.push_back(w);
    }
    return left.empty();
  };
  if (WaitUntil(gone, timeoutMs)) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  // On timeout, the pids still found are listed.
  failure << "workers of before the change still running after " << timeoutMs << " ms:";
  for (const auto& w : left) failure << " " << w.first;
  return failure;
}

// With no master, MasterPid gives -1, and ChildrenOf returns nothing for a parent at or below 0.
std::vector<std::pair<pid_t, std::string>> WebServer::Workers() const { return ChildrenOf(MasterPid()); }

::testing::AssertionResult WebServer::Replaced(const std::vector<std::pair<pid_t, std::string>>& before,
                                               int timeoutMs) const {
  return ChildrenGone(MasterPid(), before, timeoutMs);
}

// A pid file alone does not prove a running server.
bool WebServer::Running() const {
  pid_t pid = MasterPid();
  if (pid <= 0) return false;
  // A killed master that nobody reaped yet is a zombie, not a server.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // The state letter sits two characters after the last ")", past the space. The bound check keeps
  // a short or empty stat from being read past its end.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Unlike SingleNginxWorker, this does not wait; it counts once and compares.
bool NginxSettled(int workers) {
  // Every nginx worker of this process namespace is the one server's.
  int running = 0;
  // Entries of /proc that are not processes have no nginx title, so they do not add to the count.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = ReadFile(e.path().string() + "/cmdline");
    if (cmdline.starts_with("nginx: worker process")) ++running;
  }
  return running == workers;
}

// One, because the nginx.conf this class writes sets worker_processes 1.
bool Nginx::Settled() const { return NginxSettled(1); }

// "Application Not Found" is in the default host's page, which unknown hosts get, as
// capitalisedHostAndAliasServeAndRedirect shows. If nginx is not running, the answer alone
// decides.
bool SiteLoaded(const Nginx& nginx, const std::string& host) {
  // The answer first: once a worker of the new configuration gave it, the
  // old worker must have gone too.
  return HttpGet(host).body.find("Application Not Found") == std::string::npos &&
         (!nginx.Running() || nginx.Settled());
}

// Any name other than "nginx" gets APACHE_ keys. For "nginx" with prefix /r/nginx, this gives
// "host_provider=nginx", "NGINX_SITES_AVAILABLE=/r/nginx/sites-available" and so on, one setting
// per line.
std::string WebServer::ConfigLines(const std::string& name, bool withCommands) const {
  std::string key = name == "nginx" ? "NGINX_" : "APACHE_";
  std::string lines = "host_provider=" + name + "\n" + key + "SITES_AVAILABLE=" + sitesAvailable + "\n" + key +
                      "SITES_ENABLED=" + sitesEnabled + "\n" + key + "LOG_DIR=" + logDir + "\n";
  if (withCommands) {
    lines += key + "TEST_COMMAND=" + TestCommand() + "\n" + key + "RELOAD_COMMAND=" + ReloadCommand() + "\n";
  }
  return lines;
}

// ---- the shared fixture ----

void WebServerTest::configure(const std::string& extra, bool withCommands) {
  // The server's lines come first and the extra lines after them.
  sb->Write(sb->configFile, server->ConfigLines(serverName, withCommands) + extra);
}

RunResult WebServerTest::driver(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  // The test's own driver program runs inside the sandbox, with optional standard input.
  return sb->Run(Program("zun-web-driver"), args, input);
}

// For example, "test-example/app" maps to <zunHome>/domains/test-example/app.
std::string WebServerTest::serviceDir(const std::string& target) const { return sb->zunHome + "/domains/" + target; }

void WebServerTest::page(const std::string& target, const std::string& name, const std::string& text) {
  // Pages go into the public folder of the service's directory.
  sb->Write(serviceDir(target) + "/public/" + name, text);
}

void WebServerTest::writeHost(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"write-host"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto r = driver(args);
  // ASSERT_EQ returns only from this helper; the caller keeps running unless it checks for a fatal
  // failure.
  ASSERT_EQ(r.status, 0) << r.err;
}

void WebServerTest::defaultPageAnswers404(const std::string& index) {
  // Each of these paths, including a stylesheet the default host does not have, must give 404 with
  // exactly the index page as body.
  for (const char* path : {"/", "/some/page", "/assets/missing.css"}) {
    EXPECT_TRUE(Eventually(HttpGet, "unknown.test", path, testing::AllOf(StatusIs(404), Body(index)))) << path;
  }
}

::testing::AssertionResult WebServerTest::serves(const std::string& host, const std::string& body,
                                                const std::string& path) {
  return Eventually(HttpGet, host, path, Body(body));
}

void WebServerTest::defaultHostWithAQuoteAndABackslashIsWrittenOnce() {
  // The workspace path gets a double quote and a backslash, and InitWorkspace must follow so the
  // workspace exists at that path.
  sb->zunHome = sb->root + "/q\"uo\\te/zun";
  sb->InitWorkspace();
  std::string reloads = sb->Path("reloads");
  std::string key = serverName == "nginx" ? "NGINX_" : "APACHE_";
  // The reload command first appends a line to the reloads file, so the file's line count equals
  // the number of reloads.
  configure(key + "RELOAD_COMMAND=echo reload >> " + reloads + " && " + server->ReloadCommand() + "\n");
  server->Start();
  auto first = driver({"default-host"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The first call writes the default host and reports skipped=false.
  EXPECT_EQ(first.out, "skipped=false regenerated=false\n");
  std::string site = server->sitesAvailable + "/000_zun_default.conf";
  std::string text = sb->Read(site);
  ASSERT_TRUE(serves("unknown.test", sb->Read(sb->zunHome + "/domains/default/web/public/index.html")));
  // Two more calls must report skipped=true, leave the file byte for byte the same, and not
  // reload, so the reloads file still holds exactly one line.
  for (int i = 0; i < 2; ++i) {
    auto again = driver({"default-host"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "skipped=true regenerated=false\n");
  }
  EXPECT_EQ(sb->Read(site), text);
  EXPECT_EQ(sb->Read(reloads), "reload\n");
}

void WebServerTest::capitalisedHostAndAliasServeAndRedirect() {
  // The default host is written before the new host, so unknown names have a site to fall back to.
  server->Start();
  ASSERT_EQ(driver({"default-host"}).status, 0);
  page("test-example/app", "index.html", "capital site\n");
  // The host and alias are given with capitals, which must survive into the file name checked at
  // the end.
  writeHost({"--host=App.Example.test", "--target=test-example/app", "--aliases=WWW.Example.test",
             "--preferred=App.Example.test"});
  // Until the old workers have gone, one may still take a request.
  ASSERT_TRUE(serves("app.example.test", "capital site\n"));
  for (const char* host : {"App.Example.test", "APP.EXAMPLE.TEST"}) {
    EXPECT_TRUE(serves(host, "capital site\n")) << host;
  }
  for (const char* alias : {"www.example.test", "WWW.Example.test"}) {
    // Both spellings of the alias redirect with 301 to the preferred host as typed, keeping the
    // path and query.
    EXPECT_TRUE(Eventually(HttpGet, alias, "/p?q=1", RedirectsTo(301, "http://App.Example.test/p?q=1")));
  }
  EXPECT_TRUE(Eventually(HttpGet, "other.example.test", "/", BodyHas("Application Not Found")));
  EXPECT_TRUE(fs::exists(server->sitesAvailable + "/zun__App.Example.test.conf"));
}

// ---- nginx ----

Nginx::Nginx(const std::string& root, bool separateEnabled) {
  // Every path the server writes is under the prefix, so it needs no system folder apart from the
  // two files copied from /etc/nginx.
  prefix = root + "/nginx";
  pidPath = prefix + "/nginx.pid";
  sitesAvailable = prefix + "/sites-available";
  // Without separateEnabled, both settings name the same folder.
  sitesEnabled = separateEnabled ? prefix + "/sites-enabled" : sitesAvailable;
  logDir = prefix + "/logs";
  for (const auto& d : {sitesAvailable, sitesEnabled, logDir, prefix + "/tmp", prefix + "/conf"}) {
    fs::create_directories(d);
  }
  // nginx.conf includes mime.types by a relative path, so the file is copied beside it in the conf
  // folder, as is fastcgi_params.
  fs::copy_file("/etc/nginx/mime.types", prefix + "/conf/mime.types", fs::copy_options::overwrite_existing);
  fs::copy_file("/etc/nginx/fastcgi_params", prefix + "/conf/fastcgi_params", fs::copy_options::overwrite_existing);
  // The temporary paths are set explicitly so nginx never falls back to its compiled-in system
  // folders. The include takes every file in sitesEnabled, whatever its extension.
  writeText(prefix + "/conf/nginx.conf",
            "worker_processes 1;\n"
            "pid " + pidFile() + ";\n"
            "error_log " + logDir + "/error.log warn;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "    include mime.types;\n"
            "    default_type application/octet-stream;\n"
            "    access_log " + logDir + "/access.log;\n"
            "    client_body_temp_path " + prefix + "/tmp/body;\n"
            "    proxy_temp_path " + prefix + "/tmp/proxy;\n"
            "    fastcgi_temp_path " + prefix + "/tmp/fastcgi;\n"
            "    uwsgi_temp_path " + prefix + "/tmp/uwsgi;\n"
            "    scgi_temp_path " + prefix + "/tmp/scgi;\n"
            "    include " + sitesEnabled + "/*;\n"
            "}\n");
}

std::string Nginx::Options() const {
  // The test, reload and wrapper commands all use these same options, so they reach the master
  // through the same configuration and pid file.
  return "-p " + prefix + " -e " + logDir + "/error.log -c " + prefix + "/conf/nginx.conf";
}

std::string Nginx::TestCommand() const { return "nginx " + Options() + " -t"; }
// "-s reload" signals the master named by the pid file in the configuration.
std::string Nginx::ReloadCommand() const { return "nginx " + Options() + " -s reload"; }

std::string Nginx::WriteWrapper(const std::string& path) const {
  // "$@" passes the wrapper's own arguments on to nginx after the prefix's options.
  writeText(path, "#!/bin/sh\nexec /usr/sbin/nginx " + Options() + " \"$@\"\n", fs::perms::owner_all |
                                                                                  fs::perms::group_read | fs::perms::group_exec |
                                                                                  fs::perms::others_read | fs::perms::others_exec);
  return path;
}

std::vector<std::string> Nginx::foregroundArgv() const {
  // "daemon off;" keeps the master in the foreground, as a child of the Background process.
  std::vector<std::string> argv = {"/usr/sbin/nginx", "-p", prefix, "-e", logDir + "/error.log", "-c",
                                   prefix + "/conf/nginx.conf", "-g", "daemon off;"};
  return argv;
}

// ---- apache ----

Apache::Apache(const std::string& root, bool separateEnabled) {
  prefix = root + "/apache";
  // The pid file sits in the run folder, next to DefaultRuntimeDir and the mutex files.
  pidPath = prefix + "/run/httpd.pid";
  sitesAvailable = prefix + "/sites-available";
  sitesEnabled = separateEnabled ? prefix + "/sites-enabled" : sitesAvailable;
  logDir = prefix + "/logs";
  for (const auto& d : {sitesAvailable, sitesEnabled, logDir, prefix + "/run", prefix + "/conf"}) {
    fs::create_directories(d);
  }
  // Listen 80 and 443 apply inside the test's network namespace. ServerName localhost sets a
  // server name for the configuration.
  std::string conf = "ServerRoot \"" + prefix + "\"\nServerName localhost\nListen 80\nListen 443\n"
                     "PidFile " + pidFile() + "\nDefaultRuntimeDir " + prefix + "/run\nMutex file:" + prefix +
                     "/run default\n";
  // Modules are loaded one by one from Debian's module folder, because this configuration includes
  // none of Debian's.
  for (const char* mod : {"mpm_event", "authz_core", "dir", "mime", "alias", "rewrite", "proxy", "proxy_http",
                          "proxy_fcgi", "socache_shmcb", "ssl"}) {
    conf += std::string("LoadModule ") + mod + "_module /usr/lib/apache2/modules/mod_" + mod + ".so\n";
  }
  // StartServers 1 and ServerLimit 1 give a single child process with 8 threads. IncludeOptional
  // takes only *.conf files and accepts a missing folder.
  conf += "User www-data\nGroup www-data\nErrorLog " + logDir + "/error.log\nLogLevel warn\n"
          "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-agent}i\\\"\" combined\n"
          "TypesConfig /etc/mime.types\n"
          "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
          "IncludeOptional " + sitesEnabled + "/*.conf\n";
  writeText(prefix + "/conf/httpd.conf", conf);
}

std::string Apache::Options() const { return "-d " + prefix + " -f " + prefix + "/conf/httpd.conf"; }

std::string Apache::TestCommand() const { return "apache2 " + Options() + " -t"; }
// "-k graceful" lets children finish their current requests before the new configuration takes
// over.
std::string Apache::ReloadCommand() const { return "apache2 " + Options() + " -k graceful"; }

// For example, "wrapper graceful" runs apache2 with the prefix's options and "-k graceful", while
// "wrapper configtest" runs "-t".
std::string Apache::WriteWrapper(const std::string& path) const {
  // apachectl's words become apache2's -k actions and -t.
  writeText(path,
            "#!/bin/sh\ncase \"$1\" in\n  configtest|-t) exec /usr/sbin/apache2 " + Options() +
                " -t ;;\n  *) exec /usr/sbin/apache2 " + Options() + " -k \"$1\" ;;\nesac\n",
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  return path;
}

std::vector<std::string> Apache::foregroundArgv() const {
  // -DFOREGROUND keeps the parent process in the foreground under the Background.
  return {"/usr/sbin/apache2", "-d", prefix, "-f", prefix + "/conf/httpd.conf", "-DFOREGROUND"};
}

// ---- php-fpm ----

PhpFpm::PhpFpm(const std::string& root) {
  prefix = root + "/php-fpm";
  // The socket lives under the prefix. listen.mode 0666 lets a web server's workers connect
  // whatever account they run as.
  socket = prefix + "/php.sock";
  conf = prefix + "/php-fpm.conf";
  // "daemonize = no" together with -F keeps the master attached to the Background. "pm = static"
  // fixes the pool at two children.
  writeText(conf, "[global]\npid = " + prefix + "/php-fpm.pid\nerror_log = " + prefix +
                      "/php-fpm.log\ndaemonize = no\n\n[www]\nuser = www-data\ngroup = www-data\nlisten = " + socket +
                      "\nlisten.mode = 0666\npm = static\npm.max_children = 2\n");
}

PhpFpm::~PhpFpm() {
  // Does nothing when Start was never called.
  if (proc_) proc_->Stop();
}

void PhpFpm::Start() {
  proc_ = std::make_unique<Background>(std::vector<std::string>{"php-fpm8.2", "-y", conf, "-F"});
  // Start counts as done once the socket file appears, waiting up to 10 s; otherwise it throws
  // with the pool's log.
  if (!WaitForFile(socket, 10000)) throw std::runtime_error("php-fpm did not start: " + ReadFile(prefix + "/php-fpm.log"));
}

// ---- Homebrew's PHP ----

void HomebrewPHP::Prepare(Sandbox& sb, const std::string& prefixDir, const std::string& binDir) {
  // The paths copy a Homebrew tree under prefixDir.
  prefix = prefixDir;
  root = prefix + "/etc/php";
  confDir = root + "/8.2";
  poolDir = confDir + "/php-fpm.d";
  sockDir = prefix + "/var/run";
  errorLog = prefix + "/var/log/php-fpm.log";
  baseSocket = sockDir + "/www.sock";
  pidFile = sockDir + "/php@8.2.pid";
  fpmBin = prefix + "/opt/php@8.2/sbin/php-fpm";
  sb.Mkdir(poolDir);
  sb.Mkdir(sockDir);
  sb.Mkdir(prefix + "/var/log");
  // Here "daemonize = yes" makes the master detach from whoever started it, which is why
  // OrphanReaper exists.
  sb.Write(confDir + "/php-fpm.conf", "[global]\npid = " + pidFile + "\nerror_log = " + errorLog +
                                          "\ndaemonize = yes\ninclude = " + poolDir + "/*.conf\n");
  sb.Write(poolDir + "/www.conf", "[www]\nlisten = " + baseSocket + "\npm = static\npm.max_children = 1\n");
  // Homebrew's php-fpm reads its own prefix's configuration.
  WriteScript(fpmBin, "#!/bin/sh\nexec /usr/sbin/php-fpm8.2 -y " + confDir + "/php-fpm.conf \"$@\"\n");
  // The brew script tests whether the master is running from the pid file, with ps showing a state
  // other than Z. start succeeds at once if it is already running. Otherwise it launches fpmBin,
  // and on failure waits until no master whose title contains confDir is left before printing the
  // error. restart sends QUIT and waits for the old master to go first.
  WriteScript(binDir + "/brew",
              "#!/bin/sh\n"
              "pidfile=" + pidFile + "\n"
              "running() { pid=$(cat \"$pidfile\" 2>/dev/null) && [ -n \"$pid\" ] && ps -o stat= -p \"$pid\" | grep -qv Z; }\n"
              // Like a service manager, it reports a failed start once the
              // failed master has gone.
              "start() { running && return 0; " + fpmBin + " && return 0\n"
              "  while pgrep -f '^php-fpm: master process \\(" + confDir + "/' >/dev/null; do sleep 0.05; done\n"
              "  echo 'Error: Failure while executing; php-fpm exited.'; exit 1; }\n"
              "[ \"$1\" = services ] || exit 1\n"
              "case \"$2\" in\n"
              "  list) echo 'Name    Status  User    File'\n"
              "        if running; then echo 'php@8.2 started zuntest ~/Library/LaunchAgents/homebrew.mxcl.php@8.2.plist';\n"
              "        else echo 'php@8.2 none'; fi ;;\n"
              "  start|restart)\n"
              "    [ \"$3\" = php@8.2 ] || { echo \"Error: No available formula with the name \\\"$3\\\".\"; exit 1; }\n"
              "    if [ \"$2\" = restart ] && running; then kill -QUIT \"$pid\"; while running; do sleep 0.05; done; fi\n"
              "    start; echo \"==> Successfully $2ed \\`php@8.2\\`\" ;;\n"
              "  *) exit 1 ;;\n"
              "esac\n");
  // Ownership moves to the sandbox's account before brew runs, so that account can write the pid
  // file, the socket and the log.
  sb.GiveToUser(prefix);
  sb.GiveToUser(binDir);
  auto r = sb.Run(binDir + "/brew", {"services", "start", "php@8.2"});
  // Throws with brew's output if it fails, so later tests never meet a half-started pool.
  if (r.status != 0) throw std::runtime_error("cannot start the Homebrew stand-in: " + r.out + r.err);
}

// The thread starts in the initializer list, so reaping begins as soon as the object exists.
OrphanReaper::OrphanReaper() : thread_([this] { loop(); }) {}

OrphanReaper::~OrphanReaper() {
  // The loop sees stop_ within one 20 ms sleep plus one scan, and join waits for that.
  stop_ = true;
  thread_.join();
}

// Every 20 ms it scans /proc for zombie php-fpm processes whose parent is process 1, which is this
// test, and reaps them.
void OrphanReaper::loop() {
  while (!stop_) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string pid = it->path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile("/proc/" + pid + "/stat");
      // comm sits between the first "(" and the last ")". The state is at close+2 and the ppid
      // starts at close+4, which the size check keeps in range.
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
      std::string comm = stat.substr(open + 1, close - open - 1);
      char state = stat[close + 2];
      int ppid = std::atoi(stat.c_str() + close + 4);
      // WNOHANG means waitpid never blocks the scan, and only processes matching all three
      // conditions are waited for.
      if (state == 'Z' && ppid == 1 && comm.starts_with("php-fpm")) waitpid(std::stoi(pid), nullptr, WNOHANG);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- backend ----

Backend::Backend() {
  // SOCK_CLOEXEC keeps the listening socket out of the programs the tests launch.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into port_.
  addr.sin_port = 0;
  // Any failure in socket, bind or listen throws before the thread starts.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("backend: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, so port_ is already set for the test.
  thread_ = std::thread([this] { serve(); });
}

Backend::~Backend() {
  // serve polls with a 100 ms timeout, so it sees stop_ within about that time, and join returns
  // after that.
  stop_ = true;
  thread_.join();
  close(fd_);
}

// Handles one connection at a time, answering each with a fixed response and then closing it.
void Backend::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the headers. It gives up after 2 s without data, or at
    // end of file, and then answers whatever it has.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd rp{c, POLLIN, 0};
      if (poll(&rp, 1, 2000) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // A name matches only right after a CRLF, so the request line is never taken for a header.
    // Matching is case-sensitive, and "-" stands for an absent header. For "\r\nHost: a.test\r\n",
    // at moves past the name plus 4 characters for CRLF and ": ", which gives "a.test".
    auto header = [&](const std::string& name) {
      size_t at = request.find("\r\n" + name + ": ");
      if (at == std::string::npos) return std::string("-");
      at += name.size() + 4;
      return request.substr(at, request.find("\r\n", at) - at);
    };
    std::string body = "backend host=" + header("Host") + " proto=" + header("X-Forwarded-Proto");
    // For example, a request for a.test sent over https gives the body "backend host=a.test
    // proto=https", with its length in Content-Length.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t ignored = write(c, response.data(), response.size());
    (void)ignored;
    close(c);
  }
}

}  // namespace zun::e2e
