// The application object of one run: it owns the run's state, passes the
// gates every invocation passes and dispatches command words, through the
// flat table in app.cpp, to the families' entries (one module per family:
// <family>.h declares the entry, <family>_internal.h its steps).
//
// Entry points: App::New (loads the configuration, opens the streams, installs
// the consent question) and App::Run (the gates in order: --json, no run under
// sudo, per-command help, an initialised workspace, the workspace lock; then
// dispatch to the family's entry, and the status from its Verdict).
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

 private:
  Verdict dispatch(const std::string& word, const Words& rest, bool jsonMode, bool* known);
};


// The wizards' platform policy: whether certbot can be offered with this
// web server.
bool letsEncryptUsable(bool certbotFound, const std::string& hostProvider);

// The text in single quotes for a POSIX shell, inner quotes as '\''.
inline std::string shellQuote(const std::string& text) { return strfmt::ShellQuote(text); }
// The text as one word of a command line shown to the operator: as it is
// when it holds only letters, digits and "/._-+:@%,=", else shellQuote's.
inline std::string shellWord(const std::string& text) { return strfmt::ShellWord(text); }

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
