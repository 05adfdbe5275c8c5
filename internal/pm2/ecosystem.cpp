/*
 * Builds and writes the pm2 ecosystem file for one domain. EcosystemFor turns each enabled service
 * whose process provider is pm2 into an App named zun_<domain>_<service>. ToJSON renders the apps
 * into an {"apps": [...]} object. WriteEcosystem loads the domain's services, runs them through
 * both steps and writes the text to zun.config.json in the domain directory. A service that is
 * disabled or run by another provider gets no entry.
 */
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2.h"

namespace zun::pm2 {

namespace {

// The script pm2 starts and the interpreter it starts it with; an empty
// interpreter leaves the key out (pm2 runs node scripts itself).
std::pair<std::string, std::string> scriptAndInterpreter(const std::string& type, const std::string& entryPoint) {
  // An empty entry point falls back to the type's default. The script is always made relative to
  // Cwd with "./".
  std::string entry = entryPoint.empty() ? domainmodel::DefaultEntryPoint(type) : entryPoint;
  std::string interpreter;
  if (type == "python") {
    // python3 is preferred; python is used only when osutil::Exists finds python and not python3.
    if (osutil::Exists("python3")) {
      interpreter = "python3";
    } else if (osutil::Exists("python")) {
      interpreter = "python";
    } else {
      interpreter = "python3";
    }
  } else if (type == "go") {
    // The literal "none" is non-empty, so ToJSON writes it as the interpreter key.
    interpreter = "none";
  }
  return {"./" + entry, interpreter};
}

}  // namespace

std::string Name(const std::string& domain, const std::string& service) { return "zun_" + domain + "_" + service; }

std::string EcosystemPath(const std::string& domainDir) { return pathutil::Join({domainDir, "zun.config.json"}); }

jsonio::Value ToJSON(const App& app) {
  jsonio::Value v = jsonio::Value::object();
  v["name"] = app.Name;
  v["cwd"] = app.Cwd;
  v["script"] = app.Script;
  if (!app.Interpreter.empty()) v["interpreter"] = app.Interpreter;
  v["instances"] = app.Instances;
  v["exec_mode"] = app.ExecMode;
  v["autorestart"] = app.Autorestart;
  v["watch"] = app.Watch;
  jsonio::Value env = jsonio::Value::object();
  for (const auto& [k, val] : app.Env) env[k] = val;
  v["env"] = env;
  return v;
}

jsonio::Value ToJSON(const Ecosystem& eco) {
  jsonio::Value apps = jsonio::Value::array();
  for (const auto& app : eco.Apps) apps.push_back(ToJSON(app));
  jsonio::Value v = jsonio::Value::object();
  v["apps"] = apps;
  return v;
}

Ecosystem EcosystemFor(const domainmodel::Store& store, const domainmodel::ServicesConfig& services) {
  Ecosystem eco;
  for (const auto& s : services.Services) {
    if (!s.Enabled || domainmodel::ProcessProviderFor(s.Type) != "pm2") continue;
    App app;
    app.Name = Name(services.Domain, s.Name);
    app.Cwd = store.ServiceDir(services.Domain, s.Name);
    std::tie(app.Script, app.Interpreter) = scriptAndInterpreter(s.Type, s.EntryPoint);
    // Order decides overrides: the service's env can replace NODE_ENV, and a non-zero port then
    // replaces any PORT the env gave.
    if (s.Type == "node") app.Env["NODE_ENV"] = "production";
    for (const auto& [k, v] : s.Env) app.Env[k] = v;
    if (s.Port != 0) app.Env["PORT"] = std::to_string(s.Port);
    eco.Apps.push_back(std::move(app));
  }
  return eco;
}

Error WriteEcosystem(const domainmodel::Store& store, const std::string& domain) {
  auto services = store.LoadServices(domain);
  if (!services) return services.error();
  std::string text = jsonio::Marshal(ToJSON(EcosystemFor(store, *services))) + "\n";
  // Written with mode 0600, so only the owning account can read the services' environment values.
  return osutil::WriteFileAtomic(EcosystemPath(store.DomainDir(domain)), text, 0600);
}

}  // namespace zun::pm2
