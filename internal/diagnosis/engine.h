// The engine both reports run on: `zun diagnose` runs every check on one
// service and prints the ranked verdict; `zun health` runs the same checks,
// a cheaper subset, on every enabled service and prints one block each.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "diagnosis/health.h"
#include "diagnosis/resources.h"
#include "jsonio/jsonio.h"
#include "ssl/ssl.h"

namespace zun::diagnosis {

class Engine {
 public:
  // out: where the report goes; color: the terminal takes colours.
  Engine(Workspace& ws, osutil::Writer* out, bool color);

  // zun diagnose <host|domain/service>.
  Verdict Diagnose(const std::vector<std::string>& words);
  // zun health [--json]: the text goes to out unless jsonMode; the document
  // is handed to writeJSON once the sweep is done.
  Verdict Health(bool jsonMode, const std::function<Error(const jsonio::Value&)>& writeJSON);

  // The workspace's settings, records and the run's output, as the checks
  // read them.
  const config::Config& Cfg;
  domainmodel::Store& Store;
  osutil::Writer* Out;

  // ---- the checks ----
  // The checks of one service in their order, each reporting through d:
  // all of them for diagnose; for a sweep (d.quick) the subset health runs,
  // the client's path taken to every host of the service.
  void runChecks(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                 const std::vector<std::string>& hosts, const std::string& probeHost);

  // ---- what holds a service back (blockers.cpp) ----
  // The process row of a process pm2 lists online whose process, or one it
  // started, is halted; false when none is.
  bool diagHaltedProcess(diagnosis& d, int64_t pid, const std::string& detail);
  // The process row of a php-fpm pool none of whose workers runs because
  // they (and, without workers, the master) are stopped; false when one
  // runs or none is stopped.
  bool diagPoolStopped(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                       const phpfpm::Version& v);
  // The process row of a pm2 app that does not run because pm2's own log
  // says it may not open one of its log files, as those files still are;
  // false when pm2's log says nothing of them, or they are mended.
  bool diagPM2LogsRefused(diagnosis& d, const std::vector<std::string>& logPaths, const std::string& detail);
  // The files row of a site that does not answer while a mount inside the
  // workspace covers its document root; false when none does.
  bool diagDocrootMounted(diagnosis& d, const std::string& docroot);
  // The http-host row of a request that got no answer: the app's when the
  // web server answers another name, else the web server's.
  void diagHostTimeout(diagnosis& d, const std::string& p, const domainmodel::Service& svc);

  // ---- diagnose ----
  void printDiagHeader(diagnosis& d, const domainmodel::Service& svc, const std::string& probeHost,
                       size_t hostCount);
  std::string diagRuntimeLabel(const domainmodel::Service& svc);
  void diagDeployCorrelation(diagnosis& d);
  // A .git/index.lock in the service's checkout that no running git holds:
  // named, and its removal put before every fix that changes the checkout.
  void diagGitLock(diagnosis& d);
  void diagConfig(diagnosis& d, const domainmodel::Service& svc);
  // A git work tree whose HEAD is not the branch zun deploys (the one that
  // tracks a remote branch): clients get that branch's files.
  void diagGitBranch(diagnosis& d, const domainmodel::Service& svc);
  // A merge left unfinished in the checkout (a pull stopped on a
  // conflict): a FAIL naming its unmerged files while clients fail, a
  // warning while they do not.
  void diagGitMerge(diagnosis& d);
  // The site's index.html is a link to a missing file: named with the
  // commit that made it one, when git holds it so.
  bool danglingPage(diagnosis& d, const std::string& docroot);
  void diagDNS(diagnosis& d, const std::string& probeHost, const std::string& domain, const std::string& service);
  // The client's path to the host, taken before the checks that hang on it
  // (name, certificate, request): d.path.
  void takePath(diagnosis& d, const std::string& host);
  // The request a real client made of the host and failed (its access
  // log's), taken again with that client's User-Agent: the path fails
  // where that one fails while the probe's passed.
  void retakeAsClient(diagnosis& d, const hostprovider::Provider& provider);
  // "client": one row for each address of this machine the path took.
  void diagClient(diagnosis& d);
  void diagClient(diagnosis& d, const ClientPath& path);
  void diagWebServer(diagnosis& d, const std::string& probeHost);
  // "default": for zun's default site, what a name no site serves gets.
  void diagDefaultHost(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  // The host's enabled file when it differs from the one hostRewriteFix
  // writes now (with the service's other hosts it serves and its preferred
  // name): a hand edit. "" when it is as written, or when that cannot be
  // told (no enabled file, parameters or a file that cannot be read).
  // Diagnose and health share it; it reads the file and renders it, and
  // starts nothing given the detected PHP-FPM versions (a sweep detects
  // them once). differences, when given, gets the lines that differ from
  // the nearest of zun's texts.
  std::string hostFileEdited(const hostprovider::Provider& provider, const std::string& host,
                             const std::string& target, const std::vector<std::string>& serviceHosts,
                             const std::vector<phpfpm::Version>* detected = nullptr,
                             std::vector<PoolLineDiff>* differences = nullptr);
  // Where the server's own view gives the name to another site than zun's
  // file of the host, on an address the client's path took.
  struct SiteConflict {
    std::string kind;
    std::string detail;
    std::string cause;
    std::vector<std::string> fixes;
  };
  std::optional<SiteConflict> viewConflict(const hostprovider::Provider& provider, const std::string& view,
                                           const diagnosis& d, const std::string& host, const std::string& fileHost);
  // Where the server's own view holds no file of zun's for the host: the
  // include that would read it, commented out or gone, with its edit.
  std::optional<SiteConflict> viewLacksHostFile(const hostprovider::Provider& provider, const std::string& view,
                                                const std::string& fileHost);
  // A step answered 2xx with the very page a name no site serves gets
  // (where zun's default host is there to take such names): another
  // site's, not the host's. Marks it failed for the client.
  void markAnotherSite(ClientPath& p);
  void markSourceShown(ClientPath& p);
  // A 200 at "/" of a static site whose body is not its index file's
  // bytes: the client gets another page (meets says so).
  void markNotTheIndex(ClientPath& p);
  void diagSSL(diagnosis& d, const std::string& probeHost);
  // Root's copy of the host's pair that its host file names, when it holds
  // another certificate than the pair on record; "" otherwise.
  std::string olderRootCopy(const std::string& host, const std::string& onRecord);
  // The cause of a configuration test that failed with these lines: the
  // probed host's certificate pair when a line names one of its files
  // (then also d.pairRefusal), else the file the first error names, with
  // fixes that change it (a zun host file is written again) and the test
  // itself as a look.
  struct ConfigCause {
    std::string kind;
    std::string cause;
    std::vector<std::string> fixes;
  };
  ConfigCause brokenConfigCause(const hostprovider::Provider& provider, const std::string& program,
                                const std::vector<std::string>& lines, const std::string& probeHost, diagnosis& d,
                                bool running);
  // A module of Debian's apache2 the configuration or a request needs and
  // the server has not loaded: "not enabled" (no mods-enabled entry) or
  // "not loaded" (enabled since the server last read its configuration);
  // the fixes enable it and reload the running server (or start it).
  // installed: Debian ships it here (mods-available has it); otherwise no
  // fixes.
  struct ModuleFix {
    bool installed = false;
    std::string state;
    std::vector<std::string> fixes;
  };
  static ModuleFix apacheModuleFix(const hostprovider::Provider& provider, const std::string& module, bool running);
  void diagProcess(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  void diagProcessPM2(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  // The app as pm2 lists it now when the client's failed request is what
  // ended it: started again since before (as listed before the client's
  // path was taken) and listening once more. Nothing otherwise.
  std::optional<pm2::ProcessInfo> diedOnRequest(const diagnosis& d, const std::string& name,
                                                const domainmodel::Service& svc, const pm2::ProcessInfo& before);
  void diagProcessSystemd(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  void diagProcessPHP(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  // The pool's workers run but its socket file is gone (removed under a
  // running master, or never made because the pool file has the pool
  // listen elsewhere): the fail row, its cause and what makes the file
  // again; false when the socket is there or no worker runs.
  bool poolSocketGone(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                      const phpfpm::Version& version);
  // The version's master runs, but another file system mounted over the
  // pool socket's folder since hides its socket and pid file: the fail
  // row, its cause and the unmount; false when it is not so.
  bool poolSocketsHidden(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                         const phpfpm::Version& version);
  // zun's pool file edited behind its back (it differs from what zun
  // writes): the lines that differ, named as the cause of a php failure the
  // client meets, with the reload that writes the file again.
  void diagPoolEdited(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  // The pool's own workers (the account the pool file the master runs
  // names) against the site's script: the fail row when they may not reach
  // it, else false.
  bool diagPoolReach(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                     const std::string& docroot);
  void diagPHPSettings(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                       const phpfpm::Version& version);
  // What mends a php-fpm whose test fails with these error lines: a pool
  // file of zun's is written again by its service's reload; another file
  // is named with its line for the operator. The test is the look.
  std::vector<std::string> phpConfigFixes(const phpfpm::Version& version, const std::vector<std::string>& errors);
  // A file php-fpm must open at its start that is not there: the setting
  // that names it (opcache.preload, auto_prepend_file...) and where it is
  // set, as the fail row's cause and fixes; false when no setting names it.
  bool phpStartFileMissing(diagnosis& d, const domainmodel::Service& svc, const phpfpm::Version& version,
                           const std::string& row, const std::vector<std::string>& errors);
  void diagPort(diagnosis& d, const domainmodel::Service& svc);
  void diagHTTP(diagnosis& d, const std::string& probeHost, const domainmodel::Service& svc);
  std::vector<std::string> appErrorFixes(diagnosis& d, const domainmodel::Service& svc);
  // "files": whether the web server's workers can reach the service's
  // document root (and a php service's own pool socket).
  void diagReachability(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  // The disk row: the fullest file system of the workspace, the service's
  // document root and the logs.
  void diagDisk(diagnosis& d, const std::string& domain, const domainmodel::Service& svc);
  void diagLogs(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                const std::string& probeHost);
  // Turns a failure a log names in its own words into the cause it tells
  // of, with the fixes that act on it; false when it adds nothing here.
  bool nameFailure(diagnosis& d, const domainmodel::Service& svc, const NamedFailure& f, const std::string& line);
  // Why php will not run the site's own script (open_basedir keeping it
  // out, "Primary script unknown"), with the setting, file and line that
  // say so where one can be found, and the fixes that change it.
  struct ScriptRefusal {
    std::string text;
    std::vector<std::string> fixes;
  };
  ScriptRefusal phpScriptRefusal(const diagnosis& d, const domainmodel::Service& svc, const NamedFailure& f);
  // The rule of the web server's own view of its configuration that
  // refuses the host's requests (nginx's deny, apache's Require all
  // denied): its file, line and text; none when it cannot be told.
  struct RuleAt {
    std::string file;
    int line = 0;
    std::string text;
  };
  std::optional<RuleAt> denyRule(const hostprovider::Provider& provider, const diagnosis& d);
  // A cause named from the server's configuration and the files it
  // serves, with the fixes that act on it.
  struct Finding {
    std::string text;
    std::vector<std::string> fixes;
  };
  // The ProxyPass/proxy_pass line that sends the host's requests to
  // another address than the app's (address: the one the server's log says
  // it tried; "": a server-wide ProxyPass of apache's to a port where
  // nothing answers), named with its file and line; none otherwise.
  std::optional<Finding> proxyElsewhere(const hostprovider::Provider& provider, const diagnosis& d,
                                        const domainmodel::Service& svc, const std::string& address);
  // Whether the host's own configuration asks clients for a login: its
  // host file, its custom config, an .htaccess of its document root.
  bool hostAsksLogin(const hostprovider::Provider& provider, const diagnosis& d);
  // The RewriteRule lines apache reads for the site's pages: its host file,
  // the service's snippets and the .htaccess files from the service's
  // folder down to its document root; at most kRulesNamed + 1 (the files
  // are the site's to fill: one more than are named tells there are more).
  static constexpr size_t kRulesNamed = 10;
  std::vector<RuleAt> rewriteRules(const hostprovider::Provider& provider, const diagnosis& d,
                                   const domainmodel::Service& svc);
  // The directive of the server's configuration for every host that asks
  // each client for a login, named with its file and line, and the fixes
  // that take it away; none when it cannot be told.
  std::optional<Finding> loginElsewhere(const hostprovider::Provider& provider, const diagnosis& d);
  // An Alias/AliasMatch or a <Location> taking "/" with a SetHandler that
  // is not one the host's own file sets (status 0), or a Redirect/
  // RedirectMatch answering status, of apache's configuration for every
  // host, outside any host's block: named with its file and line, with the
  // fixes that take it away; none otherwise.
  std::optional<Finding> serverWideRootRule(const hostprovider::Provider& provider, int status,
                                            const std::string& host = "");
  // Steps a client passed whose answer a server-wide rule of apache's
  // (above) gave in the host's place: failed, as the client meets them.
  void markServerRule(ClientPath& p, const hostprovider::Provider& provider);
  // nginx's disable_symlinks for the host, set so that it refuses a
  // symlink on the way to the site's index: the link and the line.
  std::optional<Finding> symlinkRefusal(const hostprovider::Provider& provider, const diagnosis& d,
                                        const domainmodel::Service& svc);
  // An .htaccess file apache's workers may not read (it refuses every
  // request below it): its owner and mode, and the fix that gives it back.
  std::optional<Finding> htaccessRefusal(const hostprovider::Provider& provider, const std::string& path);
  // Every line of nginx's own view of its configuration that holds the
  // directive name (file, line, text); none for another server.
  std::vector<RuleAt> nginxDirectives(const hostprovider::Provider& provider, const std::string& name);
  // The folders nginx keeps its temporary files in.
  std::set<std::string> nginxTempFolders(const hostprovider::Provider& provider);
  // The line of nginx's own view that sets the directive for the probed
  // host: its own host file first, else one at the http level (another
  // site's file sets it only for that site); none for another server.
  std::optional<RuleAt> nginxSettingFor(const hostprovider::Provider& provider, const diagnosis& d,
                                        const std::string& name);
  // The 504 a client meets: the web server's read timeout where one is set
  // for the host (its file, line and value, with the edit that raises it),
  // else the upstream that is too slow, named.
  // A refused connection to apache, which runs, where no Listen line of its
  // configuration names the port and its own socket is on the port of the
  // first Listen line: that line (file:line) and its edit; none otherwise.
  struct ListenMoved {
    std::string cause;
    std::vector<std::string> fixes;
  };
  std::optional<ListenMoved> apacheListenMoved(const diagnosis& d, const std::string& webPort, const Error& err);
  // The line of apache's configuration that sets the directive for the
  // probed host: its own host file first, else the last one at server level
  // (apache2.conf, mods-enabled, ports.conf, conf-enabled); none for
  // another server.
  std::optional<RuleAt> apacheSettingFor(const hostprovider::Provider& provider, const diagnosis& d,
                                         const std::string& name);
  // A plain request refused with code (400, 414): the limit the server's
  // page names, with the line that sets it and its edit; none when the page
  // names none. Asked only for the server's own refusal (refusalSource):
  // any app can print the server's words.
  std::optional<Finding> requestLimitRefusal(const diagnosis& d, const std::string& webPort, int code);
  // Whose refusal the web server's answer with code is: the server's own,
  // the app's passed on, or not to be told (php's).
  enum class RefusalSource { Server, App, Unknown };
  RefusalSource refusalSource(const diagnosis& d, const domainmodel::Service& svc, int code);
  // The handshake over TLS fails though the connection was accepted: the
  // ssl_protocols line that leaves out every protocol clients offer (its
  // file, line and the edit), else the TLS library's words alone.
  // nginx's user line naming another account for the workers than
  // www-data, which may reach the target where they may not: the line
  // and the edit that restores it.
  std::optional<Finding> workersUserMoved(const hostprovider::Provider& provider, const std::string& account,
                                          const std::string& target, unsigned want);
  void diagHandshake(diagnosis& d, const std::string& p, const Error& err);
  // An ssl_ciphers list with no cipher for the certificate's key type,
  // while the protocols leave out TLS 1.3 (whose suites take any key).
  std::optional<Finding> cipherKeyMismatch(const hostprovider::Provider& provider, const diagnosis& d,
                                           const std::string& said);
  void diagGatewayTimeout(diagnosis& d, const domainmodel::Service& svc, const std::string& detail,
                          const std::vector<std::string>& restartFixes);
  // A PHP setting where it is set for this service: its file, line, value
  // and kind of place ("settings": the service's .zun/php.ini, "pool":
  // zun's pool file, "user": the site's .user.ini, "system": php-fpm's).
  struct SettingAt {
    std::string file;
    int line = 0;
    std::string value;
    std::string kind;
  };
  std::optional<SettingAt> phpSettingFor(const diagnosis& d, const domainmodel::Service& svc, const std::string& name);
  // PHP's MySQL driver failing to open its socket ("[2002] No such file or
  // directory") where the default socket PHP's ini gives it is not there:
  // the setting, the socket the server listens on, and the edit's words
  // (a format with the line's %d). said: PHP's words and where.
  struct SocketSettingCause {
    SettingAt at;
    std::string setting;
    std::string text;
    std::string edit;
  };
  std::optional<SocketSettingCause> mysqlSocketSettingCause(const diagnosis& d, const domainmodel::Service& svc,
                                                            const std::string& said);
  // Why the host answers a 200 with nothing in it: the site's index file
  // is empty, or (nginx, php) a file the host's PHP block includes gives
  // php-fpm no request method. Its kind, text and fixes; none when neither.
  struct PageCause {
    std::string kind;
    std::string text;
    std::vector<std::string> fixes;
  };
  std::optional<PageCause> emptyPageCause(const diagnosis& d, const domainmodel::Service& svc);
  // Why the page "/" serves is a Git LFS pointer: the .gitattributes line
  // and git-lfs's absence (or objects not fetched).
  std::optional<PageCause> lfsPointerCause(const diagnosis& d, const domainmodel::Service& svc);
  // The site's page opens PHP with the short tag while short_open_tag is
  // off where the pool reads it: PHP hands its source out as text.
  std::optional<PageCause> shortOpenTagCause(const diagnosis& d, const domainmodel::Service& svc);
  // The disable_functions line that lists the function for this
  // service's php-fpm (php.ini, conf.d, the pool's php_admin_value).
  std::optional<SettingAt> phpDisabledBy(const diagnosis& d, const domainmodel::Service& svc,
                                         const std::string& function);
  // A PHP error whose file changed since PHP ran it: the copy php-fpm's
  // opcache holds (a setting keeps it from reading the file again), or an
  // earlier copy whose error a request now may not meet. Names it and
  // returns true; false when the error stands in the file as it is.
  bool earlierPHPCopy(diagnosis& d, const domainmodel::Service& svc, const NamedFailure& f, const std::string& line);
  // The failure a log names takes the place of the guess the answer's
  // status alone made (an error inside the app, the app unreachable, the
  // files' permissions).
  void overruleStatusGuess(diagnosis& d, const std::string& kind, const std::string& text,
                           const std::vector<std::string>& fixes);
  // A file of the service's checkout that is not there and that git
  // ignores (it is not tracked): the file, and the ignore rule's file,
  // line and pattern; none otherwise.
  struct IgnoredGone {
    std::string file;
    std::string source;
    int line = 0;
    std::string pattern;
  };
  std::optional<IgnoredGone> ignoredFileGone(const diagnosis& d, const std::string& path);
  // What brings such a file back: a backup of the source, or the operator
  // writing it anew (prose: zun holds no copy of its own).
  std::string ignoredFileFix(const diagnosis& d, const std::string& file);
  // The latest of the starts and zun's changes of what the service's web
  // log speaks of: the app's start (pm2), the web server's master and the
  // host's file, a php service's pool file and its master's pid file.
  int64_t componentsSince(const diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                          const hostprovider::Provider& provider, const std::string& probeHost);

  // ---- health ----
  // The HTTP line of a service: the answer the client's path met at the
  // first host (step: the address it took, 127.0.0.1 first), or the
  // default host's answer for zun's default site.
  QuickCheckResult healthAnswer(const domainmodel::ServiceRef& ref, const diagnosis& d, const ClientStep* step);
  // served: the certificate the web server presented for the host (PEM),
  // "" when it was not probed.
  CertHealthResult certificateHealth(const domainmodel::ServiceRef& ref, const ssl::LoadedState& cert,
                                     const std::string& served);
  std::string healthRuntimeLabel(const domainmodel::ServiceRef& ref);
  // The health line of a service's PHP settings and whether it is a
  // problem; nothing for a service without a pool of its own.
  std::pair<std::string, bool> phpSettingsHealth(const domainmodel::ServiceRef& ref,
                                                 const std::vector<phpfpm::Version>& versions);
  // The root cause `zun diagnose <domain/service>` names, from its full
  // checks (the log scan among them); "" when it identifies none. Asks no
  // consent question: a step with root rights is taken only when the run
  // needs no question for it (root, or consent already given).
  // sweep: the sweep's diagnosis of it, whose client's path is reused.
  std::string diagnosedCause(const std::string& domain, const domainmodel::Service& svc, const diagnosis& sweep);

  // ---- what the workspace answers, asked once per run ----
  // The configured web server's provider.
  Result<hostprovider::Provider> Provider();
  // The provider's configuration test, run and classified.
  const ConfigTestVerdict& configTest(const hostprovider::Provider& provider);
  // What the plain test of a stopped apache refuses, which its view
  // passes over; none when it refuses nothing or did not run.
  const std::optional<ApacheRefusal>& startRefusal(const hostprovider::Provider& provider);
  // pm2's process list, without starting its daemon.
  Result<PM2Table> pm2List();
  const std::vector<phpfpm::Version>& detectedVersions();
  const std::set<std::string>& localAddresses();
  // The web server's running workers.
  std::optional<WorkerAccount> workers(const hostprovider::Provider& provider);
  bool colorEnabled() const { return color_; }
  Error requireTemplateRuntime(const std::string& type) { return ws_.RuntimeMissing(type); }
  phpSettingsState readPHPSettingsState(const std::string& domain, const domainmodel::Service& svc,
                                        const phpfpm::Version& version) {
    return ws_.PHPSettings(domain, svc, version);
  }

 private:
  Workspace& ws_;
  bool color_;
  std::optional<Result<hostprovider::Provider>> provider_;
  std::optional<ConfigTestVerdict> configTest_;
  std::optional<std::optional<ApacheRefusal>> startRefusal_;
  std::optional<Result<PM2Table>> pm2List_;
  std::optional<std::vector<phpfpm::Version>> versions_;
  std::optional<std::set<std::string>> localAddrs_;
  std::optional<std::optional<WorkerAccount>> workers_;
};

// The line of a php.ini, .user.ini or pool file that sets the setting
// name (plainly or as php_value/php_admin_value); none when it is unset.
// An nginx time ("2s", "1m30s", "500ms", a bare number of seconds) in
// milliseconds; none when it is not one.
std::optional<int64_t> nginxTimeMs(std::string_view value);
// Whether the path matches the glob pattern ('*' and '?' within one
// element of the path), as nginx's include reads it.
bool pathGlobMatch(std::string_view pattern, std::string_view path);

// The Listen lines of an apache configuration file: line number, text,
// port, and whether a block (<IfModule ...>) holds it.
struct ApacheListen {
  int line = 0;
  std::string text;
  int port = 0;
  bool nested = false;
};
std::vector<ApacheListen> apacheListenLines(std::string_view text);

std::optional<Engine::SettingAt> phpSettingIn(const std::string& file, const std::string& name);

// The places whose file systems the disk checks measure for these
// services: ZUN_HOME, each document root, the web server's logs and, for
// pm2 services, pm2's.
std::vector<std::pair<std::string, std::string>> diskPlaces(const config::Config& cfg,
                                                            const domainmodel::Store& store,
                                                            const hostprovider::Provider* provider,
                                                            const std::vector<domainmodel::ServiceRef>& refs);

// apache's cause for a request it stopped after limit internal redirects
// (its message as logged) and the fixes: the rules that may rewrite their
// own result, at most Engine::kRulesNamed of them named.
std::pair<std::string, std::vector<std::string>> redirectLimitCause(int64_t limit,
                                                                    const std::vector<Engine::RuleAt>& rules,
                                                                    const std::string& message);

}  // namespace zun::diagnosis
