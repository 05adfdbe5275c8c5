/*
 * Builds the run's application object and takes each invocation through its gates before handing
 * the command word to its entry. App::New loads the configuration and binds the object to
 * process-wide writers and a reader on the standard descriptors. App::Run refuses an unsupported
 * --json and a run under sudo, answers per-command help, refuses an uninitialised workspace and
 * takes the workspace lock, in that order; dispatch then finds the word in kCommands and calls its
 * entry. The table's flags feed the gate predicates, which add sub-command exceptions for ssl,
 * host and service.
 */
#include <algorithm>

#include "app.h"
#include "cliapp/clean.h"
#include "cliapp/create.h"
#include "cliapp/database.h"
#include "cliapp/deploy.h"
#include "cliapp/diagnose.h"
#include "cliapp/doctor.h"
#include "cliapp/domain.h"
#include "cliapp/host.h"
#include "cliapp/info.h"
#include "cliapp/path.h"
#include "cliapp/run.h"
#include "cliapp/service.h"
#include "cliapp/setup.h"
#include "cliapp/source.h"
#include "cliapp/ssl.h"
#include "cliapp/upgrade.h"
#include "cliapp/version.h"

#include <chrono>
#include <thread>

#include "osutil/osutil.h"
#include "zunlock/zunlock.h"

namespace zun::cliapp {

// RunHolder is listed first among the bases, so its state exists before Context is constructed
// over a reference to it.
App::App(config::Config cfg, osutil::Writer* out, osutil::Writer* err, osutil::LineReader* in)
    : RunHolder(std::move(cfg), out, err, in), Context(state) {}

Result<std::unique_ptr<App>> App::New() {
  auto cfg = config::Load();
  // A configuration that fails to load stops New before any stream is bound, with the error
  // wrapped under "loading configuration".
  if (!cfg) return Fail(Errorf("loading configuration: %w", cfg.error()));
  // Function-local statics, one set per process, so the pointers handed to App stay valid after
  // New returns.
  static osutil::FdWriter out(1);
  static osutil::FdWriter err(2);
  static osutil::LineReader in(0, 4096);
  auto app = std::make_unique<App>(std::move(*cfg), &out, &err, &in);
  // Installed only once the App is on the heap: the unix prompt keeps a pointer to it, which stays
  // valid as the unique_ptr is moved out.
  installConsentQuestion(*app);
  return app;
}

namespace {

Verdict help(Context& ctx, const Words&, bool) {
  ctx.usage();
  return {};
}

// One command word: its entry and what the gates need to know of it.
struct Command {
  // Compared exactly with the first argument; the empty row matches a run whose first word is an
  // empty string.
  std::string_view word;
  Entry run;
  bool json;       // takes --json (ssl only on its status report)
  bool workspace;  // refused until `zun setup` made the workspace
  bool lock;       // holds the workspace lock (see commandNeedsLock for sub-commands)
};

// clang-format off
const Command kCommands[] = {
    // word          entry                            json   workspace lock
    {"",             help,                            false, false,    false},
    {"-h",           help,                            false, false,    false},
    {"help",         help,                            false, false,    false},
    {"--help",       help,                            false, false,    false},
    {"-v",           versioncmd::Run,                 true,  false,    false},
    {"version",      versioncmd::Run,                 true,  false,    false},
    {"--version",    versioncmd::Run,                 true,  false,    false},
    {"env",          versioncmd::Env,                 false, true,     true},
    {"run",          runcmd::Run,                     false, true,     true},
    {"ssl",          sslcmd::Run,                     true,  true,     true},
    {"info",         infocmd::Run,                    false, true,     true},
    {"path",         pathcmd::Run,                    false, true,     false},
    {"host",         hostcmd::Run,                    false, true,     true},
    {"clean",        cleancmd::Clean,                 false, true,     true},
    {"reset",        cleancmd::Reset,                 false, true,     true},
    {"setup",        setupcmd::Run,                   false, false,    true},
    {"deploy",       deploycmd::Run,                  false, true,     true},
    {"health",       diagnosecmd::Health,             true,  true,     false},
    {"domain",       domaincmd::Run,                  false, true,     true},
    {"source",       sourcecmd::Run,                  false, true,     true},
    {"create",       createcmd::Run,                  false, true,     true},
    {"doctor",       doctorcmd::Run,                  true,  false,    true},
    {"service",      servicecmd::Run,                 false, true,     true},
    {"upgrade",      upgrade::Run,                    false, false,    false},
    {"database",     databasecmd::Run,                false, true,     true},
    {"diagnose",     diagnosecmd::Run,                false, true,     false},
    {"rollback",     rollbackcmd::Run,                false, true,     true},
    {"shell-init",   pathcmd::ShellInit,              false, false,    false},
};
// clang-format on

const Command* findCommand(std::string_view word) {
  // A linear scan where the first matching row wins, so a word repeated lower in the table would
  // never be reached.
  for (const auto& c : kCommands) {
    if (c.word == word) return &c;
  }
  // Unknown words get nullptr, which each gate reads its own way: no JSON, a workspace required,
  // the lock needed.
  return nullptr;
}

}  // namespace

bool supportsJSON(const std::string& word, const Words& rest) {
  const Command* c = findCommand(word);
  if (!c || !c->json) return false;
  // The table marks ssl as taking --json, but only its status report does: `ssl status host
  // --json` passes, `ssl sync host --json` is refused.
  return word != "ssl" || (!rest.empty() && rest[0] == "status");
}

bool allowsSudoElevation(const std::string& word, const Words& rest) {
  // The one form allowed under sudo; on unix refusesSudoRun refuses every other word when sudo
  // elevated the run.
  return word == "ssl" && !rest.empty() && rest[0] == "sync";
}

bool requiresInitializedWorkspace(const std::string& word) {
  const Command* c = findCommand(word);
  // An unknown word counts as needing a workspace, so before `zun setup` a mistyped command gets
  // the workspace refusal, not the usage.
  return !c || c->workspace;
}

bool commandNeedsLock(const std::string& word, const Words& rest) {
  const Command* c = findCommand(word);
  // Rows with lock false answer at once; an unknown word falls through and is locked before
  // dispatch reports it.
  if (c && !c->lock) return false;
  std::string sub = rest.empty() ? "" : rest[0];
  // Log views of hosts and services, and ssl renew, run without the lock; other host sub-commands
  // still take it.
  if ((word == "host" || word == "service") && sub == "logs") return false;
  if (word == "ssl" && sub == "renew") return false;
  return true;
}

bool skipsWhenLockBusy(const std::string& word, const Words& rest) {
  // Needs `sync` and one more word after ssl; flags are read only from the words after sync, as in
  // `ssl sync host --skip-if-busy`.
  if (word != "ssl" || rest.size() < 2 || rest[0] != "sync") return false;
  return parseFlags(Words(rest.begin() + 1, rest.end())).Has("skip-if-busy");
}

// Writes the JSON error too when --json was given, then the error line with each advice line under
// it on the error stream; returns 1.
int App::failEarly(bool jsonMode, const std::string& summary, const std::vector<std::string>& advice) {
  if (jsonMode) writeJSONError(summary);
  std::string text = errorLine(summary);
  for (const auto& line : advice) text += line + "\n";
  Err->Write(text);
  return 1;
}

Result<std::unique_ptr<zunlock::Handle>> awaitLock(const std::string& root) {
  auto deadline = std::chrono::steady_clock::now() + kHookLockWait;
  while (true) {
    auto acquired = zunlock::Acquire(root);
    // Success, any error other than a held lock, or a held lock past the deadline fixed before the
    // first try ends the wait; with 200 ms pauses over kHookLockWait's 30 s that is at most about
    // 150 tries.
    if (acquired || !errors::Is(acquired.error(), zunlock::ErrLockHeld) ||
        std::chrono::steady_clock::now() >= deadline) {
      return acquired;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Only informational lines; Run then treats the skip as success, returning 0 unless the output was
// lost.
void App::reportLockBusySkip(const std::string& host) {
  info("ssl sync %s: skipped -- another zun command is holding the lock on %s.", host, Cfg.ZunHome);
  info("From `zun ssl issue` or `zun create` this is expected and nothing is missing:");
  info("that command copies the new certificate itself as soon as certbot returns.");
  info("From an unattended renewal it is not: zun's copy is then older than certbot's.");
  info("Check which it was:  zun ssl status %s", host);
  info("Refresh zun's copy:  zun ssl sync %s", host);
}

int App::Run(const Words& args) {
  if (args.empty()) {
    usage();
    return 1;
  }
  const std::string& word = args[0];
  Words rest(args.begin() + 1, args.end());
  // Read before any gate, so the refusals below answer in JSON too when it was asked for.
  bool jsonMode = parseFlags(rest).Has("json");

  if (jsonMode && !supportsJSON(word, rest)) {
    return failEarly(true, strfmt::Sprintf("--json is not supported by `zun %s`.", word),
                     {"Machine-readable output is available on the read-only reports:", "  zun version --json",
                      "  zun doctor --json", "  zun health --json",
                      "  zun ssl status <host|domain/service> --json"});
  }
  // Ahead of help, so even `sudo zun host --help` is refused.
  if (refusesSudoRun(word, rest)) {
    return failEarly(jsonMode, "do not run zun via sudo (e.g. `sudo zun host add ...`).",
                     {"Run it as your normal user instead -- zun will ask for elevated (sudo)",
                      "permission itself, only for the specific actions that actually need it."});
  }
  // Help asked of a command is answered before anything could refuse it or
  // change a thing: its words are never taken as names.
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return w == "--help" || w == "-h"; }) &&
      commandUsage(word, rest)) {
    // When commandUsage has no form for the word, the run goes on through the gates and the
    // handler sees the --help word.
    return outputLost() ? 1 : 0;
  }
  if (requiresInitializedWorkspace(word) && !workspaceInitialized()) {
    return failEarly(jsonMode, "workspace not initialized.", {"Run `zun setup` first, then re-run this command."});
  }

  // Declared outside the lock branch so the handle lives until Run returns, across dispatch.
  std::unique_ptr<zunlock::Handle> lock;
  if (commandNeedsLock(word, rest)) {
    // One plain attempt first; only a busy lock on `ssl sync --skip-if-busy` gets the skip or the
    // bounded wait below.
    auto acquired = zunlock::Acquire(Cfg.ZunHome);
    if (!acquired && errors::Is(acquired.error(), zunlock::ErrLockHeld) && skipsWhenLockBusy(word, rest)) {
      std::string host = positionalArg(Words(rest.begin() + 1, rest.end()));
      // Only the zun command that runs certbot (an issuance) copies the
      // certificate itself; any other holder would turn a renewal into a
      // silent success, so the hook waits for it, bounded, then fails.
      if (zunlock::HeldByAncestor(Cfg.ZunHome)) {
        reportLockBusySkip(host);
        return outputLost() ? 1 : 0;
      }
      acquired = awaitLock(Cfg.ZunHome);
      if (!acquired && errors::Is(acquired.error(), zunlock::ErrLockHeld)) {
        // No JSON error here: --json is refused for ssl sync at the first gate.
        Err->Write(errorLine(strfmt::Sprintf(
            "ssl sync %s: another zun command held the lock on %s for %d s; zun's copy of the certificate was not "
            "refreshed (run `zun ssl sync %s` once that command is done)",
            host, Cfg.ZunHome, static_cast<int64_t>(kHookLockWait.count()), host)));
        return 1;
      }
    }
    if (!acquired) {
      const Error& err = acquired.error();
      bool busy = errors::Is(err, zunlock::ErrLockHeld);
      if (jsonMode) writeJSONError(err.Message());
      Err->Write(errorLine(err.Message()));
      if (busy) {
        Err->Write("Another zun command is running against the same ZUN_HOME. Wait for it to finish and try again.\n");
      } else if (errors::IsPermission(err)) {
        Err->Write(strfmt::Sprintf(
            "This is a permission problem, not a busy lock -- nothing else is running.\n"
            "%s and the account you are logged in as do not agree on who owns zun's state.\n"
            "Run `zun doctor` for the ownership breakdown once you can, or unblock this one file with:\n"
            "    sudo chown $(id -un) %s/.zun.lock\n",
            Cfg.ZunHome, Cfg.ZunHome));
      }
      return 1;
    }
    lock = std::move(*acquired);
  }

  if (!Cfg.IgnoredSettings.empty()) {
    warn("running as root over files a non-root account can change: ignored %s (no program or folder named there "
         "is used as root; the web server's own program comes from /usr/sbin, /usr/bin, /sbin or /bin, its folders "
         "from root's own settings or the defaults)",
         strfmt::Join(Cfg.IgnoredSettings, ", "));
  }
  bool known = true;
  Verdict v = dispatch(word, rest, jsonMode, &known);
  // An answer that could not be read fails the command, whatever the
  // handler made of the refusal it got instead.
  if (auto err = inputFailure()) v.err = err;
  // After the lock was taken, an unknown word ends in the usage and status 1, ahead of any error.
  if (!known) {
    usage();
    return 1;
  }
  if (v.err) {
    if (jsonMode) writeJSONError(v.err.Message());
    Err->Write(errorLine(v.err.Message()));
    return 1;
  }
  if (outputLost()) return 1;
  // Failed without an error: the handler reported the failure itself and only the status is left.
  return v.failed ? 1 : 0;
}

Verdict App::dispatch(const std::string& word, const Words& rest, bool jsonMode, bool* known) {
  const Command* c = findCommand(word);
  if (!c) {
    *known = false;
    return {};
  }
  return c->run(*this, rest, jsonMode);
}

}  // namespace zun::cliapp
