// Real web servers for the end-to-end tests: nginx, apache2 and php-fpm
// started from Debian's programs under a temporary prefix with a small
// configuration of their own, a loopback HTTP backend for proxied services,
// a client (curl) that sets the Host header, and a self-signed certificate.
// The tests run in their own network namespace (netns-run.sh), so the
// servers take ports 80 and 443 of that namespace only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/harness.h"

namespace zun::e2e {

// True when the test runs in the namespaces netns-run.sh makes (it is the
// first process of its own process namespace); the tests that start servers
// or mount folders skip otherwise.
bool InOwnNamespaces();
// Puts empty folders over the system's own web-server site and log folders,
// in this test's mount namespace only, so that a test can never write
// there by accident.
void IsolateSystemFolders();
// Writes an executable script.
void WriteScript(const std::string& path, const std::string& text);

// Polls until the check passes or the time is up.
bool WaitUntil(const std::function<bool()>& check, int timeoutMs);

struct HttpResponse {
  int status = 0;  // 0 when the request failed
  std::string body;
  std::string location;  // the Location header of a redirect
};

// Waits until nginx runs a single worker (worker_processes 1): once a
// request was answered by the configuration a reload brought, the workers
// of the previous one are gone, and no later request can meet them. Reads
// this test's own process table (netns-run.sh).
bool SingleNginxWorker(int timeoutMs = 10000);

// GET http://127.0.0.1<path> with the Host header.
HttpResponse HttpGet(const std::string& host, const std::string& path = "/");
// GET https://<host><path>, the name resolved to 127.0.0.1, certificate not
// checked (it is self-signed).
HttpResponse HttpsGet(const std::string& host, const std::string& path = "/");

// The system calls that remove or rename a file or folder.
extern const std::vector<std::string> kRemoveAndRenameCalls;
// Runs the zun command once for every call of each of those system calls,
// killed (SIGKILL, which nothing can hold) on entering the first, then the
// second, ... of them, until a run makes no more and ends on its own; after
// each kill, afterKill is told where ("unlink #2"). strace injects the
// signal, so each kill happens at exactly that call. Returns how many kills
// each system call had.
std::map<std::string, int> KillAtEachCall(Sandbox& sb, const std::vector<std::string>& args,
                                          const std::function<void(const std::string& where)>& afterKill);
// Shown by a failed expectation: status, redirect target and body.
void PrintTo(const HttpResponse& r, std::ostream* os);

// Asks with the request (HttpGet or HttpsGet) until the answer matches, for
// at most timeoutMs, and fails showing the last answer. A server applies a
// reload (or a restart of what it proxies to) asynchronously: until its old
// workers have quit, one of them may still take a request after a new one
// has answered. So every read after a change waits for its answer.
::testing::AssertionResult Eventually(HttpResponse (*request)(const std::string&, const std::string&),
                                      const std::string& host, const std::string& path,
                                      const ::testing::Matcher<const HttpResponse&>& expected, int timeoutMs = 20000);
// What Eventually waits for: the whole body, a part of it, the status, a
// redirect.
::testing::Matcher<const HttpResponse&> Body(const std::string& text);
::testing::Matcher<const HttpResponse&> BodyHas(const std::string& text);
::testing::Matcher<const HttpResponse&> StatusIs(int status);
::testing::Matcher<const HttpResponse&> RedirectsTo(int status, const std::string& location);

// The first line of a host file zun writes for the workspace at zunHome
// (its root with links resolved), line feed included.
std::string WorkspaceMark(const std::string& zunHome);

// A self-signed pair for the names (first one is the subject).
struct CertPair {
  std::string cert;
  std::string key;
};
CertPair MakeSelfSigned(const std::string& dir, const std::vector<std::string>& names);

// True when the nginx of this process namespace runs exactly the workers
// its configuration asks for: after a reload the old workers still take
// connections until they have taken the signal to stop, so one good
// answer proves nothing yet.
bool NginxSettled(int workers);

// The live children of a process now, each as its process id and start
// time, so that a reused id is not taken for the same process.
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent);
// Waits until none of these children of the process is left, for at most
// timeoutMs (the workers of a web server before its reload).
::testing::AssertionResult ChildrenGone(pid_t parent, const std::vector<std::pair<pid_t, std::string>>& before,
                                        int timeoutMs = 20000);

// A web server under a prefix folder: its configuration, pid, logs and
// temporary files stay there; host files are read from sitesEnabled.
class WebServer {
 public:
  virtual ~WebServer();
  std::string prefix;
  std::string sitesAvailable;
  std::string sitesEnabled;
  std::string logDir;

  // The configuration test and reload as shell commands (for the
  // *_TEST_COMMAND and *_RELOAD_COMMAND settings).
  virtual std::string TestCommand() const = 0;
  virtual std::string ReloadCommand() const = 0;
  // The control program with the prefix's options, as a wrapper script an
  // operator would configure as nginx_bin / apache_bin.
  virtual std::string WriteWrapper(const std::string& path) const = 0;
  // Starts the server in the foreground of a background process and waits
  // until its master process runs and has its workers.
  void Start();
  void Stop();
  bool Running() const;
  // The master process id from the pid file; -1 when absent.
  pid_t MasterPid() const;
  // The live workers (the master's children) now, each as its process id
  // and start time, so that a reused id is not taken for the same worker.
  std::vector<std::pair<pid_t, std::string>> Workers() const;
  // Waits until none of these workers is left, for at most timeoutMs: a
  // reload reaches the server asynchronously, and until the workers of
  // before it have quit, one of them may still take a request. A test whose
  // program probes the server once itself (diagnose, health) takes the
  // workers before the change and waits for them to go.
  ::testing::AssertionResult Replaced(const std::vector<std::pair<pid_t, std::string>>& before,
                                      int timeoutMs = 20000) const;
  // Configuration-file lines that point zun at this server: web server,
  // folders, logs, and (withCommands) the test and reload commands.
  std::string ConfigLines(const std::string& name, bool withCommands = true) const;

 protected:
  virtual std::vector<std::string> foregroundArgv() const = 0;
  std::string pidFile() const { return pidPath; }
  std::string pidPath;  // set by each server's constructor
  std::unique_ptr<Background> proc_;
};

class Nginx : public WebServer {
 public:
  // separateEnabled: sites-available and sites-enabled apart (the Debian
  // layout); otherwise one folder.
  Nginx(const std::string& root, bool separateEnabled = true);
  std::string TestCommand() const override;
  std::string ReloadCommand() const override;
  std::string WriteWrapper(const std::string& path) const override;
  std::string Options() const;
  // NginxSettled for this server's one worker.
  bool Settled() const;

 protected:
  std::vector<std::string> foregroundArgv() const override;
};

// Whether the host is answered by a site of its own (not the default
// host's page) with no worker of an older configuration left: a reload
// applies after the command that asked for it has returned.
bool SiteLoaded(const Nginx& nginx, const std::string& host);

class Apache : public WebServer {
 public:
  Apache(const std::string& root, bool separateEnabled = true);
  std::string TestCommand() const override;
  std::string ReloadCommand() const override;
  std::string WriteWrapper(const std::string& path) const override;
  std::string Options() const;

 protected:
  std::vector<std::string> foregroundArgv() const override;
};

// What the nginx and apache suites share: a sandbox with a workspace, the
// configuration file naming the server under test, and host-file changes
// made through the driver.
class WebServerTest : public ::testing::Test {
 protected:
  // The configuration file: the server, then extra lines (a later line
  // wins, so they override).
  void configure(const std::string& extra = "", bool withCommands = true);
  RunResult driver(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt);
  std::string serviceDir(const std::string& target) const;
  void page(const std::string& target, const std::string& name, const std::string& text);
  // A host-file change through the driver; fails the test when refused.
  void writeHost(const std::vector<std::string>& flags);
  // Waits for the body at the path (see Eventually).
  ::testing::AssertionResult serves(const std::string& host, const std::string& body, const std::string& path = "/");
  // The default host's page, for any path but its stylesheet's, with 404:
  // no client (nor zun's probes) takes it for a working site.
  void defaultPageAnswers404(const std::string& index);

  // Checks both servers share (the server is not started yet).
  // A workspace path with a double quote and a backslash reaches the default
  // host quoted and escaped; the file counts as current afterwards, so the
  // next calls neither rewrite nor reload it.
  void defaultHostWithAQuoteAndABackslashIsWrittenOnce();
  // A host and an alias typed with capitals keep their letters in the file,
  // and requests for them are served and redirected whatever their case.
  void capitalisedHostAndAliasServeAndRedirect();

  std::string serverName;  // "nginx" or "apache"
  WebServer* server = nullptr;
  std::unique_ptr<Sandbox> sb;
};

// php-fpm with one pool on a unix socket under the prefix.
class PhpFpm {
 public:
  explicit PhpFpm(const std::string& root);
  ~PhpFpm();
  std::string prefix;
  std::string socket;
  std::string conf;
  void Start();

 private:
  std::unique_ptr<Background> proc_;
};

// Homebrew's PHP 8.2 as this machine can have it: a Homebrew tree under a
// prefix (etc/php/8.2 with its php-fpm.d pool folder, var/run, var/log), a
// stand-in for Homebrew's php-fpm (Debian's php-fpm8.2 reading that tree's
// master configuration, which loads one base pool), and a stand-in `brew`
// whose services list/start/restart drive it, for that one formula. The
// tree and the stand-ins belong to the sandbox's account, which starts the
// master through `brew services start`.
struct HomebrewPHP {
  void Prepare(Sandbox& sb, const std::string& prefix, const std::string& binDir);
  std::string prefix, root, confDir, poolDir, sockDir, fpmBin, errorLog, baseSocket, pidFile;
};

// php-fpm masters daemonize, so a test that is process 1 of its namespace
// inherits them once their parent is gone. This reaps those that exit,
// since a zombie master still counts as running for Debian's init script,
// which would then wait for it to stop. Only php-fpm processes are reaped:
// the harness waits for the children it starts itself.
class OrphanReaper {
 public:
  OrphanReaper();
  ~OrphanReaper();

 private:
  void loop();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback HTTP server standing in for a node, go or python service: it
// answers every request with "backend " followed by the Host and
// X-Forwarded-Proto headers it received.
class Backend {
 public:
  Backend();
  ~Backend();
  int port() const { return port_; }

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zun::e2e
