// The application object of one run: configuration, streams, prompts, reports,
// the gates every invocation passes and the dispatch of command words to their
// handlers (one file per command family, cmd_<family>.cpp, with helpers beside
// them).
//
// Entry points: App::New (loads the configuration, opens the streams, installs
// the consent question) and App::Run (the gates in order: --json, no run under
// sudo, per-command help, an initialised workspace, the workspace lock; then
// dispatch to cmd<Word>, and the status from the handler's Error or Verdict).
//
// Invariants:
// - Handlers write files only through osutil and run programs only through
//   proc (rootstep::SudoCommand for a root step).
// - An error is printed once, by Run; lost output and an unreadable answer
//   fail the command.
// - A change to a web server is tested before it is loaded and put back when
//   the server refuses it; a host is in a record at every step of a move;
//   removals delete records last, so a stopped removal can be run again.
// - "Host ready", "Service ready" and "Default host configured" are printed
//   only once a client's view was checked (web_reach.cpp).
// - Consent comes only from an answer that was read (an empty line is the
//   default yes); the end of input or a failed read is no.
// - The renewal hook (ssl sync as root) acts on exactly the host it is given,
//   on the server that holds this workspace's file for it.
//
// Platform differences of the commands sit in the _unix/_windows files and
// report_platform.h.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "diagnosis/engine.h"
#include "domainmodel/names.h"
#include "domainmodel/store.h"
#include "errors/errors.h"
#include "gitignore/gitignore.h"
#include "hostprovider/provider.h"
#include "jsonio/jsonio.h"
#include "osutil/file.h"
#include "osutil/follow.h"
#include "osutil/osutil.h"
#include "osutil/stream.h"
#include "phpfpm/phpfpm.h"
#include "pm2/pm2.h"
#include "ssl/ssl.h"
#include "strfmt/strfmt.h"
#include "systemd/systemd.h"
#include "zunlock/zunlock.h"

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "cliapp/flags.h"
#include "cliapp/php_pool.h"
#include "cliapp/report.h"
#include "cliapp/service_runtime.h"

namespace zun::cliapp {


class App;
// The outcome of the domain-type step of host add: "local" or "public", the
// hosts-file line of a local host ("" when the operator is to add it by
// hand), and whether this run wrote it.
struct hostWizardResult {
  std::string DomainType;
  std::string HostsEntry;
  bool AutoConfigured = false;
};

// A file that a host-file change removed, kept to be put back: a link's
// target or a file's content (read false: it could not be read).
struct SavedHostFile {
  std::string path;
  bool isLink = false;
  std::string data;
  bool read = false;
};

// What a host-file change rewrote or removed besides writing its own host's
// file, put back (last first) when the web server refuses the change; a
// file of removed that is still there is left as it is.
struct HostFilesBefore {
  std::vector<hostprovider::HostConfigSnapshot> snapshots;
  std::vector<SavedHostFile> removed;
};

// Found by errors::Is in the error of a change whose files are written and
// passed the server's test while the running server did not reload: what
// is on disk is the change.
extern const Error ErrNotLoaded;
// ---- log files ----
// The last n lines of the file from its current position, without their
// line ends (a carriage return before the line feed dropped); a line of
// 1 MiB or more fails the read.
Result<std::vector<std::string>> lastNLines(osutil::File& file, int n);
// The line count of host logs: a positive decimal number, else 100.
int tailLineCount(const std::string& text);
// Prints the last lines of the log, then whatever is appended to it (from
// the start again after a truncation), polling every 500 ms; returns only
// when the log cannot be opened or read at first.
Error tailFollow(osutil::Writer* w, const std::string& path, const std::string& countText);
// tailFollow with the poll interval given and a check before every pass
// that ends the loop when it says so.
Error tailFollowUntil(osutil::Writer* w, const std::string& path, const std::string& countText,
                      const std::function<bool()>& stop, std::chrono::milliseconds interval);

// The state of the run, held before the context that refers to it.
struct RunHolder {
  RunHolder(config::Config cfg, osutil::Writer* out, osutil::Writer* err, osutil::LineReader* in)
      : state(std::move(cfg), out, err, in) {}
  RunState state;
};

class App : private RunHolder, public Context {
 public:
  // The run's application object over the process's standard streams.
  static Result<std::unique_ptr<App>> New();
  // An application object over the given configuration and streams.
  App(config::Config cfg, osutil::Writer* out, osutil::Writer* err, osutil::LineReader* in);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  int Run(const Words& args);

  // The usage forms of one command (and of its sub-command, when one is
  // named) on standard output; false when no form belongs to the word.
  bool commandUsage(const std::string& word, const Words& rest);
  int failEarly(bool jsonMode, const std::string& summary, const std::vector<std::string>& advice);
  void reportLockBusySkip(const std::string& host);

  // ---- workspace folder tree ----

  // ---- setup wizard steps (each changes Cfg in place) ----
  Error setupWebServer(bool configExisted, const std::string& recordedWebServer);
  // The web server's own steps once the configuration is saved: the
  // workers' way to ZUN_HOME, the sites that take the default host's
  // names, the default host, checked from the client's side.
  void setupServerSteps(const hostprovider::Provider& provider);
  void setupWorkersReach(const hostprovider::Provider& provider);
  // False when a rival the operator kept would make the server refuse the
  // default host; disabled: one was disabled.
  bool setupDefaultHostRivals(const hostprovider::Provider& provider, bool* disabled);
  // The default host, then what a name no site serves gets; disabled: a
  // rival went, which only a reload carries out.
  void setupDefaultHost(const hostprovider::Provider& provider, bool disabled);
  // The test and reload that take the disabled sites away; false (with a
  // warning) when they fail.
  bool reloadAfterDisabling(const hostprovider::Provider& provider);
  // A change of web server: refused (before anything is written) when the
  // hosts on the old one cannot move; moved (an error: nothing moved, the
  // new server as it was; unserved: what clients meet of the moved hosts
  // that are not answered by their sites), then the old server cleared.
  Error checkServerSwitch(const std::string& from, const std::string& to);
  Error moveHosts(const hostprovider::Provider& from, const hostprovider::Provider& to,
                  std::vector<std::string>* unserved);
  // next: the server that takes over (none without one).
  Error retireServer(const hostprovider::Provider& from, const hostprovider::Provider* next);
  // The web servers other than the configured one (and but), where zun's
  // files stay only when a switch was stopped after the configuration
  // named the new server: each is cleared as the switch clears the old.
  // Only while this workspace's mark of a switch is there, and only the
  // servers it names: files on a server this workspace never switched
  // from or to (another workspace's, say) are not its own.
  Error retireOtherServers(const hostprovider::Provider* configured, const std::string& but);
  // The mark a change of web server leaves in the workspace from before
  // its first step until the old server is cleared.
  std::string serverSwitchMark() const;
  void setupSSL(bool configExisted, const std::string& recordedSSL);
  void setupPHP(const std::string& recordedEndpoint);

  // ---- path ----

  // ---- web server ----
  // A static or php service whose document root the server's running
  // workers cannot reach: the error that names the folder that stops them
  // and the fix; inPlace says what the command has already made. None when
  // they can (or no worker runs to ask for).
  Error documentRootOutOfReach(const hostprovider::Provider& provider, const std::string& domain,
                               const std::string& service, const std::string& inPlace);
  // Lets the workers search the folder, as its owner (this account, else
  // root after the consent question): an access-list entry for their
  // account, else search rights for every account.
  Error grantSearch(const ReachRefusal& refusal);
  // diagnosis::probeDefaultHost, asked again for a moment while another answer comes and the
  // server runs.
  Result<ProbeAnswer> askDefaultHost(const hostprovider::Provider& provider);
  // The service's custom-config reference file; problems only warn.
  void writeCustomConfigScaffold(const hostprovider::Provider& provider, const hostprovider::WriteParams& params);
  // The web server's label in report headings: "nginx (nginx/1.22.1)",
  // "<name> (not installed)" or "(not configured)".
  std::string diagServerLabel();

  // ---- hosts ----
  Result<hostWizardResult> hostAdd(const std::string& host, const flags& f);
  Result<std::string> promptHostTarget();
  // Renders, writes, enables, tests and reloads one host's file. prior: the
  // files as they were before the caller changed them (a replacement: the
  // host's own snapshot first), restored when the change fails; without it
  // the snapshot is taken here. The files in prior's removed list go once
  // the host's file is enabled (a replacement's other files of the host),
  // and so do the aliases' own generated files: a name is served by one
  // file.
  Error writeHostConfig(const hostprovider::Provider& provider, const std::string& host, const std::string& domain,
                        const std::string& service, const std::string& svcType, int port, const std::string& siteFile,
                        const std::vector<std::string>& aliases, const std::string& preferred,
                        HostFilesBefore* prior = nullptr);
  Result<hostprovider::WriteParams> buildWriteParams(const hostprovider::Provider& provider, const std::string& host,
                                                     const std::string& domain, const std::string& service,
                                                     const std::string& svcType, int port,
                                                     const std::string& siteFile,
                                                     const std::vector<std::string>& aliases,
                                                     const std::string& preferred,
                                                     const std::vector<phpfpm::Version>* detected = nullptr);
  Error applyHostParams(const hostprovider::Provider& provider, const hostprovider::WriteParams& params,
                        HostFilesBefore* prior = nullptr);
  // Puts the snapshot back; failures only warn.
  void rollbackHostConfig(const hostprovider::Provider& provider, const hostprovider::HostConfigSnapshot& snapshot);
  // Puts back everything the change recorded, last first; failures warn.
  void restoreHostFiles(const hostprovider::Provider& provider, const HostFilesBefore& before);
  // The host as the workspace already spells it (a service's record, else
  // the name of its generated file): one host whatever the letter case it
  // is typed in; the name as typed when it is new.
  std::string hostSpelling(const hostprovider::Provider& provider, const std::string& host);
  // The write parameters of every other host file that still serves the
  // name, without it (its other names kept, and its preferred name unless
  // that is the name): what the
  // name's removal or replacement rewrites so that no file of zun's but its
  // own serves it.
  Result<std::vector<hostprovider::WriteParams>> filesWithoutName(const hostprovider::Provider& provider,
                                                                  const std::string& name);
  // Records those files' state in before and writes them; a failed write
  // puts back what before holds (the file it failed on is unchanged) and
  // is returned.
  Error writeFilesWithoutName(const hostprovider::Provider& provider,
                              const std::vector<hostprovider::WriteParams>& rewrites, HostFilesBefore& before);
  // The host's files as they are: its generated pair in a snapshot, its
  // other files (written by hand under its name, or under another letter
  // case) kept whole in before.removed, enabled entries first.
  Error keepHostFiles(const hostprovider::Provider& provider, const std::string& host, HostFilesBefore& before);
  // keepHostFiles, then the files removed, enabled entries first.
  Error removeHostFilesKept(const hostprovider::Provider& provider, const std::string& host, HostFilesBefore& before);
  // The names other than the host that its own file serves (the service's
  // other hosts it carries as aliases).
  std::vector<std::string> namesAlsoServed(const hostprovider::Provider& provider, const std::string& host);
  // Once the host's file no longer carries them: a warning for each of
  // those names that no file serves now, with the command that publishes
  // it again.
  void warnNamesLeftUnserved(const hostprovider::Provider& provider, const std::string& host,
                             const std::vector<std::string>& names);
  Result<hostWizardResult> runHostDomainWizard(const std::string& host, const std::string& domain,
                                               const std::string& service, const std::string& requestedType,
                                               const std::string& hostsMode);
  Result<std::string> promptDomainType(const std::string& defaultType);
  Result<hostWizardResult> configureLocalHostsEntry(const std::string& host, const std::string& hostsMode);
  void domainTypeSummaryNote(const hostWizardResult& result, const std::string& host);
  Error printHostList(const hostprovider::Provider& provider);
  Error hostRemove(const std::string& host, const flags& f);
  // A host file of the web server that serves the name (its own, or one of
  // another host that carries it): that file's host; none without one, or
  // without a web server.
  std::optional<std::string> servedUnrecorded(const std::string& host);
  // ssl remove of a host no record holds: its certificate folder, after
  // the question, unless a host file still serves the name.
  Error removeUnrecordedCertificate(const std::string& host, const flags& f);
  // The server's part of a host's removal: its files and root's copies go,
  // and another host's file that serves the name as an alias is written
  // without it (the server must accept that first, or nothing changes).
  // alsoServed gets the names the host's own file served besides it;
  // filesFound whether any file was there (only then is a reload due);
  // leftAlone, when given, the files of others that stay, named.
  Error removeHostFromServer(const hostprovider::Provider& provider, const std::string& host,
                             std::vector<std::string>* alsoServed, bool* filesFound,
                             std::vector<std::string>* leftAlone = nullptr);
  // The workspace's part: the hosts entry, the certificate folder, then the
  // records (last, so that a run stopped before still finds the host).
  // Each failure is a warning; false when something is left.
  bool removeHostFromWorkspace(const std::string& host);
  Error hostLogs(const std::string& host, const Words& rest, const flags& f);


  // ---- certificates ----
  // The account that owns the certificate files: the owner of ZUN_HOME.
  Result<osutil::Owner> certificateOwner();
  // Hands the host's certificate folder to that account; failures warn.
  void giveCertificateFilesToOperator(const std::string& host);
  // The service a certificate command works on: its first host (primary)
  // and the others, in stored order.
  struct SSLTarget {
    std::string primary;
    std::vector<std::string> aliases;
    std::string domain;
    std::string service;
  };
  Result<SSLTarget> resolveSSLTarget(const std::string& target);
  // certbot's renewal hook (ssl sync as root): exactly the host given, the
  // lineage certbot names, on the server that holds this workspace's host
  // file for it, whose names the record must serve as they are.
  Result<SSLTarget> resolveHookTarget(const std::string& target);
  // Rewrites the host's file with the certificate record on disk.
  Error rewriteHostConfigWithSSL(const std::string& host, const std::string& domain, const std::string& service,
                                 const std::string& svcType, const std::vector<std::string>& aliases,
                                 const std::string& preferred);
  // Rewrites the host's file serving HTTPS with the given record; a run as
  // root copies certbot's pair (certbot's folder, root's), where given, for
  // a server that reads root's copies.
  Error applyHostConfigWithState(const std::string& host, const std::string& domain, const std::string& service,
                                 const std::string& svcType, const std::vector<std::string>& aliases,
                                 const std::string& preferred, const ssl::State& state,
                                 const std::pair<std::string, std::string>& rootPair = {});
  // The host file with the new record, then the record. A refused change
  // puts the previous pair back (change, when a pair changed), as the host
  // file is put back; one written and tested but not loaded keeps both, as
  // the files on disk are, and returns that error.
  Error applyNewRecord(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                       const ssl::State& state, ssl::PairChange* change);
  // The redirect in force for a record: its choice, else the legacy
  // default (on exactly under apache).
  bool storedForceHTTPS(const ssl::State& state) const;
  // --redirect, --no-redirect, else the operator's answer.
  Result<bool> resolveForceHTTPS(const flags& f, const std::string& provider, const std::string& host);
  void reportRedirect(const std::string& host, bool force);
  Error prepareACMEWebroot();
  // certbot's renewal hook for the host; "" when zun's own path is unknown.
  std::string renewHookCommand(const std::string& host);
  void warnIfRenewalHookMissing(const std::string& host);
  Result<ssl::Copied> copyManagedCertificate(const std::string& host);
  // Whether root's copy of the host's pair (the one its file names) differs
  // from the pair given, where this run can read both.
  bool rootCopyStale(const std::string& host, const std::string& cert, const std::string& key);
  Error sslSync(const std::string& host, const std::string& domain, const std::string& service,
                const std::string& svcType, const std::vector<std::string>& aliases, const std::string& preferred);
  // Writes sync.json with the current time; a failure only warns.
  void recordSync(const std::string& host, ssl::SyncResult result);
  // The host whose certificate record serves the name: its own, else that
  // of the host whose file carries it as an alias.
  std::string certificateHostOf(const std::string& host);
  Error sslStatus(const std::string& host, const std::string& domain, const std::string& service, bool jsonMode);
  // ssl install: a warning with its dates for a certificate that is not
  // valid yet or has ended.
  void warnOutsideValidity(const std::string& certPath);

  // ---- version and doctor ----

  // ---- upgrade ----

  // ---- clean and reset ----
  // Every domain's records readable; otherwise the warning has been given
  // and orphans must be kept.
  bool recordsReadable();
  // zun__*.conf and default-host entries left in the provider's folders.
  std::vector<std::string> leftoverHostFiles(const hostprovider::Provider& provider);

  // ---- command handlers ----
  Error cmdSSL(const Words& words, bool jsonMode);
  Error cmdHost(const Words& words);
  Error cmdClean(const Words& words);
  Error cmdReset(const Words& words);
  Error cmdSetup(const Words& words);

  // forwarding, to go
  Error cmdCreate(const Words& words);

 private:
  Verdict dispatch(const std::string& word, const Words& rest, bool jsonMode, bool* known);
};


// The wizards' platform policy: whether certbot can be offered with this
// web server.
bool letsEncryptUsable(bool certbotFound, const std::string& hostProvider);

// The port a host file of the service proxies to: the service's own for
// node, go and python, else (and when it cannot be read) 0.
int proxiedPort(const domainmodel::Store& store, const std::string& domain, const std::string& service,
                const std::string& svcType);

// What a rewrite of a host file keeps of it: the names it serves besides
// its host (the aliases) that keep says stay, and the name its redirects
// send to while that is still served (the host's own spelling when it is
// the host).
struct HostFileNames {
  std::vector<std::string> aliases;
  std::string preferred;
};
HostFileNames namesInHostFile(const hostprovider::Provider& provider, const std::string& path, const std::string& host,
                              const std::function<bool(const std::string&)>& keep = {});

// Certificates.
bool containsSlash(const std::string& text);
// Names a browser treats as this machine's or a test's: no dot, or a
// reserved ending (.local, .localhost, .test, .example, .invalid).
bool isLocalHostname(const std::string& host);
// The text in single quotes for a POSIX shell, inner quotes as '\''.
inline std::string shellQuote(const std::string& text) { return strfmt::ShellQuote(text); }
// The text as one word of a command line shown to the operator: as it is
// when it holds only letters, digits and "/._-+:@%,=", else shellQuote's.
inline std::string shellWord(const std::string& text) { return strfmt::ShellWord(text); }
// The provider's reload command as the operator would type it: a configured
// line as it is configured (the shell runs it as it stands), else each word
// through shellWord.
std::string reloadCommandShown(const hostprovider::Provider& provider);
// certbot's renewal hook line for the workspace, program and host.
std::string renewHookLine(const std::string& zunHome, const std::string& program, const std::string& host);
// Local time in RFC 3339 form to the second ("Z" for UTC).
std::string rfc3339Local(std::time_t t);

// Gate predicates of the dispatcher.
bool supportsJSON(const std::string& word, const Words& rest);
bool allowsSudoElevation(const std::string& word, const Words& rest);
// The platform's part of New and Run: unix installs the run's one consent
// question and refuses a run under sudo; Windows never elevates itself, so
// it has neither.
void installConsentQuestion(Context& app);
bool refusesSudoRun(const std::string& word, const Words& rest);
// The real user id that file owners are compared with; none on Windows,
// whose files have no numeric owner.
std::optional<uint32_t> processUID();
// Whether run offers to register pm2 as a boot service (unix only).
bool offersPM2BootRegistration();
// Removes the enabled folder's generated links whose host file is gone:
// unix; Windows enables by copying, so there is nothing to look for.
void removeDanglingHostLinks(const hostprovider::Provider& provider);
bool requiresInitializedWorkspace(const std::string& word);
bool commandNeedsLock(const std::string& word, const Words& rest);
bool skipsWhenLockBusy(const std::string& word, const Words& rest);
// How long certbot's hook waits for a lock that no zun command above it
// holds before it fails.
inline constexpr std::chrono::seconds kHookLockWait{30};
// The lock, taken as soon as it is free within kHookLockWait.
Result<std::unique_ptr<zunlock::Handle>> awaitLock(const std::string& root);

}  // namespace zun::cliapp
