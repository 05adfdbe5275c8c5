#include "jsonio/jsonio.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2.h"

namespace zun::pm2 {

namespace {

// The script pm2 starts and the interpreter it starts it with; an empty
// interpreter leaves the key out (pm2 runs node scripts itself).
std::pair<std::string, std::string> scriptAndInterpreter(const std::string& type, const std::string& entryPoint) {
  std::string entry = entryPoint.empty() ? domainmodel::DefaultEntryPoint(type) : entryPoint;
  std::string interpreter;
  if (type == "python") {
    if (osutil::Exists("python3")) {
      interpreter = "python3";
    } else if (osutil::Exists("python")) {
      interpreter = "python";
    } else {
      interpreter = "python3";
    }
  } else if (type == "go") {
    interpreter = "none";
  }
  return {"./" + entry, interpreter};
}

}  // namespace

std::string Name(const std::string& domain, const std::string& service) { return "zun_" + domain + "_" + service; }

std::string EcosystemPath(const std::string& domainDir) { return pathutil::Join({domainDir, "zun.config.json"}); }

Error WriteEcosystem(const domainmodel::Store& store, const std::string& domain) {
  auto services = store.LoadServices(domain);
  if (!services) return services.error();
  jsonio::Value apps = jsonio::Value::array();
  for (const auto& s : services->Services) {
    if (!s.Enabled || domainmodel::ProcessProviderFor(s.Type) != "pm2") continue;
    auto [script, interpreter] = scriptAndInterpreter(s.Type, s.EntryPoint);
    std::map<std::string, std::string> env;
    if (s.Type == "node") env["NODE_ENV"] = "production";
    for (const auto& [k, v] : s.Env) env[k] = v;
    if (s.Port != 0) env["PORT"] = std::to_string(s.Port);
    jsonio::Value app = jsonio::Value::object();
    app["name"] = Name(domain, s.Name);
    app["cwd"] = store.ServiceDir(domain, s.Name);
    app["script"] = script;
    if (!interpreter.empty()) app["interpreter"] = interpreter;
    app["instances"] = 1;
    app["exec_mode"] = "fork";
    app["autorestart"] = true;
    app["watch"] = false;
    jsonio::Value envObj = jsonio::Value::object();
    for (const auto& [k, v] : env) envObj[k] = v;
    app["env"] = envObj;
    apps.push_back(app);
  }
  jsonio::Value doc = jsonio::Value::object();
  doc["apps"] = apps;
  return osutil::WriteFileAtomic(EcosystemPath(store.DomainDir(domain)), jsonio::Marshal(doc) + "\n", 0644);
}

}  // namespace zun::pm2
