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
#include "cliapp/host_internal.h"
#include "cliapp/php_pool.h"
#include "cliapp/report.h"
#include "cliapp/service_runtime.h"
#include "cliapp/ssl_internal.h"

namespace zun::cliapp {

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

  // forwarding, to go: the host and certificate steps that create, service
  // and the reports still reach through App.
  template <class... A>
  auto hostAdd(A&&... a) { return HostModule(*this).hostAdd(std::forward<A>(a)...); }
  Error writeHostConfig(const hostprovider::Provider& provider, const std::string& host, const std::string& domain,
                        const std::string& service, const std::string& svcType, int port, const std::string& siteFile,
                        const std::vector<std::string>& aliases, const std::string& preferred) {
    return HostModule(*this).writeHostConfig(provider, host, domain, service, svcType, port, siteFile, aliases,
                                             preferred);
  }
  template <class... A>
  auto buildWriteParams(A&&... a) { return HostModule(*this).buildWriteParams(std::forward<A>(a)...); }
  template <class... A>
  auto warnNamesLeftUnserved(A&&... a) { return HostModule(*this).warnNamesLeftUnserved(std::forward<A>(a)...); }
  template <class... A>
  auto runHostDomainWizard(A&&... a) { return HostModule(*this).runHostDomainWizard(std::forward<A>(a)...); }
  template <class... A>
  auto domainTypeSummaryNote(A&&... a) { return HostModule(*this).domainTypeSummaryNote(std::forward<A>(a)...); }
  template <class... A>
  auto removeHostFromServer(A&&... a) { return HostModule(*this).removeHostFromServer(std::forward<A>(a)...); }
  template <class... A>
  auto removeHostFromWorkspace(A&&... a) { return HostModule(*this).removeHostFromWorkspace(std::forward<A>(a)...); }
  template <class... A>
  auto documentRootOutOfReach(A&&... a) { return HostModule(*this).documentRootOutOfReach(std::forward<A>(a)...); }
  template <class... A>
  auto diagServerLabel(A&&... a) { return HostModule(*this).diagServerLabel(std::forward<A>(a)...); }
  template <class... A>
  auto cmdSSL(A&&... a) { return SSLModule(*this).cmdSSL(std::forward<A>(a)...); }

  // ---- create wizard: availability checks and menus ----
  // resuming: a create of this target that did not finish left what is
  // there (its service, its host), which this one finishes.
  Error validateCreateTargetAvailable(const std::string& host, const std::string& domain, const std::string& service,
                                      const std::string& alias, bool resuming = false);
  // The mark a create leaves in the domain folder from its service's add to
  // its end: the next create of the target finishes what it began.
  std::string unfinishedCreateMarker(const std::string& domain, const std::string& service) const;
  // The host of a create of the target that did not finish, when it is
  // this host (the one its mark names, or, without a readable mark, one
  // the record holds); "" when there is none to finish. A mark naming
  // another host is an error: what is left is that host's.
  Result<std::string> unfinishedCreateHost(const std::string& host, const std::string& domain,
                                           const std::string& service);
  Error validateHostAliasAvailable(const std::string& alias, const std::string& domain, const std::string& service);
  Result<std::string> promptCreateTemplate();
  // versions: at least two, in detection order.
  std::string promptPHPVersion(const std::vector<phpfpm::Version>& versions);
  bool promptAddWebsiteAlias(const std::string& host, const std::string& alias);
  // The host, the alias, or "" for no redirect.
  std::string promptPreferredWebsiteAddress(const std::string& host, const std::string& alias);
  std::string promptSSLProvider(const std::string& defaultProvider);

  // ---- sources ----
  // Writes and verifies the zip archive of a service or domain folder;
  // gitignoreOverride is "enable", "disable" or "" (the domain's setting).
  Result<std::string> sourceBackup(const std::string& target, const std::string& gitignoreOverride);
  Error sourceClone(const std::string& target, const Words& rest);
  Error preserveDotEnv(const std::string& dest, const std::string& tmp);
  Error preserveDotZun(const std::string& dest, const std::string& tmp);
  Error offerCloneDeploy(const std::string& domain, const std::string& service, const std::string& target);
  // git pull in dir; with stash, local changes are parked before and put
  // back after. rollbackTarget names the target in the recovery hint.
  Error gitPull(const std::string& dir, const std::string& rollbackTarget, bool stash);
  // The last step of a deploy: the web server reloaded (noRestart, or no
  // process manager), or the process restarted under its manager ("pm2",
  // "systemd") and checked to be running.
  Error deployRestart(const std::string& domain, const std::string& service, const std::string& serviceType,
                      const std::string& manager, bool noRestart);

  // ---- services: runtime checks and preparation ----

  // ---- services: status, chown and run ----
  Error cmdServiceStatus();
  Error serviceStatus(const ProcessRule& managerOf);
  Error cmdServiceChown(const std::string& domain, const std::string& service, const Words& words);
  Result<osutil::User> resolveChownTarget(const Words& words);
  Error chownServiceTree(const std::string& dir, const osutil::User& account);
  Error runEnabledServices(const ProcessRule& managerOf);
  Error runService(const std::string& domain, const domainmodel::Service& service, const ProcessRule& managerOf);
  Error ensurePHPPoolRunning(const std::string& domain, const std::string& service, const std::string& phpVersion);
  Error ensurePM2Runtime();
  // The PHP-FPM versions the enabled services' own pools run under: each
  // that is not running is started, and said so.
  void startPHPFPMVersions(const std::vector<domainmodel::ServiceRef>& enabled);
  // The optional boot registration, offered once the services are up (a
  // "no" to it never stops a needed step). A "no" at its own question is
  // kept, and later runs do not ask again while its mark stays.
  void offerPM2BootRegistration();
  std::string pm2BootDeclinedMark() const;
  // declinedNow: the operator answered no at this step's own question.
  Error registerPM2Startup(bool* declinedNow = nullptr);


  // ---- info ----
  // info with the process-manager rule given (tests name systemd for a type).
  Error infoReport(const Words& words, const ProcessRule& managerOf);
  void printProcessInfo(const std::string& domain, const std::string& service, const domainmodel::Service& svc,
                        const ProcessRule& managerOf);
  void printReachabilityInfo(const std::string& domain, const std::string& service, const std::string& svcType);

  // ---- version and doctor ----

  // ---- upgrade ----

  // ---- diagnose, health and info ----
  // The workspace as the reports see it.
  friend class ReportWorkspace;

  // ---- command handlers ----
  Error cmdRun(const Words& words);
  Error cmdInfo(const Words& words);
  Error cmdDeploy(const Words& words);
  Verdict cmdHealth(const Words& words, bool jsonMode);
  Error cmdSource(const Words& words);
  Error cmdCreate(const Words& words);
  Error cmdService(const Words& words);
  Verdict cmdDiagnose(const Words& words);
  Error cmdRollback(const Words& words);

 private:
  Verdict dispatch(const std::string& word, const Words& rest, bool jsonMode, bool* known);
};

// The workspace as the reports' engine sees it: this run's settings,
// records and web server, and what only the command layer knows how to do.
class ReportWorkspace : public diagnosis::Workspace {
 public:
  explicit ReportWorkspace(App& app) : app_(app) {}
  const config::Config& Settings() override { return app_.Cfg; }
  domainmodel::Store& Records() override { return app_.Store; }
  Result<hostprovider::Provider> WebServer() override { return app_.Provider(); }
  Error RuntimeMissing(const std::string& type) override;
  std::optional<std::vector<std::string>> HostFileAsWritten(const hostprovider::Provider& provider,
                                                            const std::string& host, const std::string& enabledFile,
                                                            const std::string& domain, const std::string& service,
                                                            const std::vector<std::string>& serviceHosts,
                                                            const std::vector<phpfpm::Version>* detected) override;
  phpSettingsState PHPSettings(const std::string& domain, const domainmodel::Service& svc,
                               const phpfpm::Version& version) override {
    return PHPPoolModule(app_).readPHPSettingsState(domain, svc.Name, svc, version);
  }
  std::string ServerLabel() override { return app_.diagServerLabel(); }
  std::pair<std::string, Error> Git(const std::string& dir, const std::vector<std::string>& args) override;

 private:
  App& app_;
};

// The create wizard's platform policy: whether certbot can be offered
// with this web server, and the advice after a failed hosts-file write.
bool letsEncryptUsable(bool certbotFound, const std::string& hostProvider);
std::string aliasHostsEntryHint();

// The text in single quotes for a POSIX shell, inner quotes as '\''.
inline std::string shellQuote(const std::string& text) { return strfmt::ShellQuote(text); }
// The text as one word of a command line shown to the operator: as it is
// when it holds only letters, digits and "/._-+:@%,=", else shellQuote's.
inline std::string shellWord(const std::string& text) { return strfmt::ShellWord(text); }

// Source trees and archives.
// Takes the warning lines of a step that goes on past what it cannot do.
using LineSink = std::function<void(const std::string&)>;
bool excluded(const std::string& relPath, const std::vector<std::string>& patterns);
// Archives src into the open file out, leaving out what the exclude list
// or the ignore matcher (may be null) selects; entries that are left out
// for being links or special files are reported through warn. progress
// (may be null) hears of every write.
Error zipDir(const std::string& src, osutil::File& out, osutil::WriteProgress* progress,
             const std::vector<std::string>& excludePatterns, const gitignore::Matcher* gi,
             const LineSink& warn);
// Reads the archive once, first byte to last, and checks all of it.
Error verifyZip(osutil::File& in);
// Puts the tree tmp in the place of dest, keeping dest when that fails;
// what could not be removed afterwards (dest's old tree, a partial copy) is
// told through warn.
Error replaceDir(const std::string& tmp, const std::string& dest, const LineSink& warn);
// A rename, or a copy and removal across file systems.
Error moveDir(const std::string& src, const std::string& dest, const LineSink& warn);
Error copyDir(const std::string& src, const std::string& dest);
Error copyFile(const std::string& src, const std::string& dest, uint32_t mode);
// One git query in dir: its trimmed standard output (also when it fails)
// and the run error ("exit status N"); standard error is not shown.
std::pair<std::string, Error> gitOutput(const std::string& dir, const Words& args);
// A step that changes the tree or builds in it: the program in dir, its
// output on the terminal, no input.
Error runInFolder(const std::string& dir, const std::string& program, const Words& args);
// The package.json in dir has a "build" entry among its "scripts" texts; an
// unreadable, oversized or undecodable file has none.
bool hasBuildScript(const std::string& dir);

// The lines of a process manager's own status text shown by info.
inline constexpr size_t maxDumpLines = 25;
// The text without its trailing line feeds, cut to its first max lines
// (nothing marks the cut).
std::string truncateLines(std::string_view text, size_t max);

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
