// The context every command module works over: the run's configuration,
// records, output and prompts, consent and web server.
//
// The dispatcher (App, app.h) builds one RunState per run and hands its
// modules a Context over it. A module is a class that derives from Context
// (or holds one), so its bodies write Cfg.X, warn(...), Out->Write(...)
// directly. A Context only refers to the RunState: copying it into another
// module shares the one configuration, record store, input buffer, consent
// count and provider settings of the run, never a copy of them.
//
// Invariants:
// - Standard input is read through the one LineReader of the run; once it
//   failed, every question is refused (see inputFailure).
// - Consent comes only from an answer that was read (an empty line is the
//   default yes); the end of input or a failed read is no.
// - Outside text in [WARN] lines goes through strfmt::EscapeLines, so it
//   cannot pass for a line of zun's.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cliapp/flags.h"
#include "cliapp/report.h"
#include "config/config.h"
#include "diagnosis/engine.h"
#include "domainmodel/store.h"
#include "errors/errors.h"
#include "hostprovider/provider.h"
#include "jsonio/jsonio.h"
#include "osutil/stream.h"
#include "strfmt/strfmt.h"

namespace zun::cliapp {

// The report handlers (doctor, health, diagnose) also say whether they found
// a problem; failed without an error ends the run with status 1 silently.
using Verdict = diagnosis::Verdict;

inline constexpr int SchemaVersion = 1;

// Where a continuation line of an "ERROR: " or "[WARN] " line starts: under
// the message, whose prefixes are both this wide.
inline constexpr std::string_view kContinuation = "       ";
// "ERROR: " and the message as terminal lines: controls shown as \xNN, a
// line break of the message as a break and the continuation's indent.
std::string errorLine(const std::string& message);

// What one run holds once, whichever modules it passes through.
struct RunState {
  RunState(config::Config config, osutil::Writer* out, osutil::Writer* err, osutil::LineReader* in);
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  config::Config cfg;
  domainmodel::Store store;
  osutil::Writer* out;
  osutil::Writer* err;
  osutil::LineReader* in;
  std::string providerOverride;
  std::set<std::string> ignoredSettingsTold;
  int consentAnswers = 0;
  bool deferReachCheck = false;
};

class Context {
 public:
  explicit Context(RunState& state);
  // Another view of the same run.
  Context(const Context&) = default;
  Context& operator=(const Context&) = delete;

  config::Config& Cfg;
  domainmodel::Store& Store;
  osutil::Writer*& Out;
  osutil::Writer*& Err;
  osutil::LineReader*& In;

  // ---- output lines ----
  template <class... A>
  void ok(std::string_view format, const A&... args) {
    Out->Write("[OK] " + strfmt::Sprintf(format, args...) + "\n");
  }
  template <class... A>
  void info(std::string_view format, const A&... args) {
    Out->Write("[INFO] " + strfmt::Sprintf(format, args...) + "\n");
  }
  template <class... A>
  void warn(std::string_view format, const A&... args) {
    Err->Write("[WARN] " + strfmt::EscapeLines(strfmt::Sprintf(format, args...), kContinuation) + "\n");
  }
  template <class... A>
  Error errf(std::string_view format, const A&... args) {
    return Errorf(format, args...);
  }
  Error writeJSON(const jsonio::Value& value);
  void writeJSONError(const std::string& message);
  reporter newReporter(bool jsonMode);
  bool colorEnabled() const;
  void usage();
  // Reports the first write to standard output that failed, if any.
  bool outputLost();
  bool workspaceInitialized() const;

  // ---- prompts ----
  // Once standard input failed (a line too long to be an answer), every
  // question is refused: confirmations answer no, typed ones fail with the
  // input's error, others read as empty. inputFailure tells a question
  // whose empty answer would go on writing that it must stop instead; Run
  // reports the failure as the command's error.
  Error inputFailure() const { return In->Failure(); }
  std::string prompt(const std::string& message);
  std::string promptDefault(const std::string& message, const std::string& def);
  bool confirmYesDefaultNo(const std::string& message);
  bool confirmYesDefaultYes(const std::string& message);
  // The elevation question: yes by default, but only an answer that was
  // read gives consent; the end of input, a failed read or no input at all
  // is no, since nobody was there to give it.
  bool confirmConsent(const std::string& message);
  bool confirmYN(const std::string& message);
  Error requireTyped(const std::string& message, const std::string& word);
  // The elevation consent questions of this run answered with a line (the
  // end of the input answers none).
  int& consentAnswers;

  // ---- web server ----
  // The configured web server's provider ("unsupported host provider: %s"
  // for anything but nginx and apache).
  Result<hostprovider::Provider> Provider();
  // The server by name ("nginx", "apache"), told this workspace's records.
  Result<hostprovider::Provider> ProviderNamed(const std::string& name);
  // The web server this run works on instead of the configured one (the
  // renewal hook: the server that holds the host's file); "" for none.
  std::string& providerOverride;
  // The servers whose set-aside settings this run has warned about.
  std::set<std::string>& ignoredSettingsTold;
  // create runs service add and host add as its steps: they leave out
  // their ready lines for a document root out of reach, and create names
  // the folder and the fix at its end.
  bool& deferReachCheck;
};

// A command family's entry: the words after its command word, and whether
// --json was given (only the reports that support it are reached with it).
using Entry = Verdict (*)(Context& ctx, const Words& words, bool jsonMode);

}  // namespace zun::cliapp
