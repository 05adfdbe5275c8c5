// The run's state and the context the command modules share.
#include "cliapp/context.h"

#include "diagnosis/engine.h"

namespace zun::cliapp {

RunState::RunState(config::Config config, osutil::Writer* o, osutil::Writer* e, osutil::LineReader* i)
    : cfg(std::move(config)), store(cfg.Domains), out(o), err(e), in(i) {
  store.Warn = [this](const std::string& line) {
    err->Write("[WARN] " + strfmt::EscapeLines(line, kContinuation) + "\n");
  };
}

Context::Context(RunState& state)
    : Cfg(state.cfg),
      Store(state.store),
      Out(state.out),
      Err(state.err),
      In(state.in),
      consentAnswers(state.consentAnswers),
      providerOverride(state.providerOverride),
      ignoredSettingsTold(state.ignoredSettingsTold),
      deferReachCheck(state.deferReachCheck) {}

std::string errorLine(const std::string& message) {
  return "ERROR: " + strfmt::EscapeLines(message, kContinuation) + "\n";
}

bool Context::workspaceInitialized() const {
  for (const auto* dir : {&Cfg.ZunHome, &Cfg.Domains, &Cfg.Backups, &Cfg.Configs, &Cfg.Logs, &Cfg.SSL}) {
    if (!diagnosis::dirExists(*dir)) return false;
  }
  return true;
}

Error Context::writeJSON(const jsonio::Value& value) { return Out->Write(jsonio::Marshal(value) + "\n"); }

void Context::writeJSONError(const std::string& message) {
  jsonio::Value doc = jsonio::Value::object();
  doc["schema"] = SchemaVersion;
  doc["error"] = message;
  writeJSON(doc);
}

// Output that could not be written is a failed command, whichever line was
// lost: the first failed write is reported.
bool Context::outputLost() {
  Error lost = Out->FirstFailure();
  if (!lost) return false;
  Err->Write(errorLine(lost.Message()));
  return true;
}

}  // namespace zun::cliapp
