// The host command family: dispatch of the sub-commands, and the web
// server's configuration test and reload.
#include "app.h"

namespace zun::cliapp {

namespace {

Error notAvailable(const std::string& sub) { return Errorf("zun host %s: not available yet", sub); }

}  // namespace

Error App::cmdHost(const Words& words) {
  if (words.empty()) {
    usage();
    return errf("host action required");
  }
  const std::string& action = words[0];
  if (action == "list") return notAvailable(action);
  if (action == "test") {
    auto provider = Provider();
    if (!provider) return provider.error();
    if (auto err = provider->Test()) return err;
    ok("%s config test passed", provider->Name);
    return {};
  }
  if (action == "reload") {
    auto provider = Provider();
    if (!provider) return provider.error();
    if (auto err = provider->Reload()) return err;
    ok("%s reloaded", provider->Name);
    return {};
  }
  if (words.size() < 2) {
    usage();
    return errf("host and action required");
  }
  if (action == "add" || action == "remove" || action == "logs") return notAvailable(action);
  usage();
  return errf("unknown host action: %s", action);
}

}  // namespace zun::cliapp
