// Test driver for the process managers and starter files, whose callers
// (the service commands and run) have not landed yet. The store is the
// workspace of the run's configuration.
//   starter <dir> <service> <port> <type>        starter files
//   add-service <domain> <service> <port> <type> | remove-service <domain> <service>
//   ecosystem <domain>                           rebuild the domain's ecosystem file
//   pm2 <words...>                               pm2 on the terminal
//   pm2-capture <words...>                       pm2 captured, output printed
//   pm2-list | pm2-save | pm2-version | pm2-home
//   pm2-orphans | pm2-zun-names                  names from a captured process list
//   unit-write <domain> <service> <dir> <exec> [KEY=VALUE...]
//   unit-remove|unit-enable|unit-start|unit-stop|unit-restart|unit-active|unit-diag <domain> <service>
//   unit-info <domain>/<service>...               one batch sample
//   unit-recent <domain> <service> <n> | unit-logs <domain> <service> <lines>
// Operations are separated by "--" and run in one process.
#include <vector>

#include "config/config.h"
#include "domainmodel/store.h"
#include "driver_common.h"
#include "pm2/pm2.h"
#include "servicefiles/servicefiles.h"
#include "systemd/systemd.h"

using namespace zun;

namespace {

Result<domainmodel::Store> store() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  return domainmodel::Store(cfg->Domains);
}

std::vector<std::string> rest(const std::vector<std::string>& op) { return {op.begin() + 1, op.end()}; }

void printLines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) driver::out.Write(l + "\n");
}

Error pm2Op(const std::vector<std::string>& op) {
  const std::string& name = op.at(0);
  if (name == "pm2") return pm2::Run(rest(op));
  if (name == "pm2-capture") {
    auto [out, err] = pm2::RunCapture(rest(op));
    driver::out.Write(out);
    return err;
  }
  if (name == "pm2-list") {
    auto list = pm2::List();
    if (!list) return list.error();
    for (const auto& [n, p] : *list) {
      driver::out.Write(strfmt::Sprintf("%s pid=%d status=%s up=%t restarts=%d cpu=%.1f memory=%d\n", n, p.PID,
                                        p.Status, p.Uptime.count() > 0, p.Restarts, p.CPUPercent, p.MemoryBytes));
    }
    return {};
  }
  if (name == "pm2-save") return pm2::Save();
  if (name == "pm2-version") {
    driver::out.Write(pm2::Version() + "\n");
    return {};
  }
  if (name == "pm2-home") {
    auto home = pm2::Home();
    if (!home) return home.error();
    driver::out.Write(*home + "\n");
    return {};
  }
  if (name == "pm2-orphans" || name == "pm2-zun-names") {
    auto s = store();
    if (!s) return s.error();
    auto [out, err] = pm2::RunCapture({"jlist"});
    if (err) return err;
    printLines(name == "pm2-orphans" ? pm2::orphanPM2Names(out, *s) : pm2::zunPM2Names(out));
    return {};
  }
  return errors::New("unknown operation " + name);
}

Error unitOp(const std::vector<std::string>& op) {
  const std::string& name = op.at(0);
  if (name == "unit-write") {
    systemd::Unit u{op.at(1), op.at(2), "zun service " + op.at(1) + "/" + op.at(2) + " (node)", op.at(3), op.at(4), {}};
    for (size_t i = 5; i < op.size(); ++i) {
      size_t eq = op[i].find('=');
      u.Env[op[i].substr(0, eq)] = op[i].substr(eq + 1);
    }
    return systemd::WriteUnit(u);
  }
  if (name == "unit-info") {
    std::vector<systemd::Ref> refs;
    for (const auto& t : rest(op)) {
      auto target = domainmodel::ParseTarget(t);
      if (!target) return target.error();
      refs.push_back({target->Domain, target->Service});
    }
    for (const auto& [ref, info] : systemd::GetInfoBatch(refs)) {
      std::string cpu = info.CPUKnown ? strfmt::Sprintf("%.1f", info.CPUPercent) : "unknown";
      std::string mem = info.MemKnown ? std::to_string(info.MemoryBytes) : "unknown";
      driver::out.Write(strfmt::Sprintf("%s/%s active=%t state=%s pid=%d cpu=%s memory=%s\n", ref.Domain, ref.Service,
                                        info.Active, info.State, info.PID, cpu, mem));
    }
    return {};
  }
  const std::string& domain = op.at(1);
  const std::string& service = op.at(2);
  if (name == "unit-remove") return systemd::RemoveUnit(domain, service);
  if (name == "unit-enable") return systemd::Enable(domain, service);
  if (name == "unit-start") return systemd::Start(domain, service);
  if (name == "unit-stop") return systemd::Stop(domain, service);
  if (name == "unit-restart") return systemd::Restart(domain, service);
  if (name == "unit-active") {
    driver::out.Write(systemd::IsActive(domain, service) ? "active\n" : "not active\n");
    return {};
  }
  if (name == "unit-diag") {
    auto d = systemd::ShowDiagState(domain, service);
    if (!d) return d.error();
    driver::out.Write(strfmt::Sprintf("active=%s sub=%s result=%s restarts=%d status=%d\n", d->ActiveState,
                                      d->SubState, d->Result, d->NRestarts, d->ExecMainStatus));
    return {};
  }
  if (name == "unit-recent") {
    auto [text, err] = systemd::RecentLogs(domain, service, std::stoi(op.at(3)));
    driver::out.Write("[" + text + "]\n");
    return err;
  }
  if (name == "unit-logs") return systemd::Logs(domain, service, op.at(3));
  return errors::New("unknown operation " + name);
}

Error runOp(const std::vector<std::string>& op) {
  const std::string& name = op.at(0);
  if (name == "starter") return servicefiles::Create(op.at(1), op.at(2), std::stoi(op.at(3)), op.at(4));
  if (name == "add-service" || name == "remove-service" || name == "ecosystem") {
    auto s = store();
    if (!s) return s.error();
    if (name == "add-service") return s->AddService(op.at(1), op.at(2), "", std::stoi(op.at(3)), op.at(4), "");
    if (name == "remove-service") return s->RemoveService(op.at(1), op.at(2));
    return pm2::WriteEcosystem(*s, op.at(1));
  }
  if (name.starts_with("pm2")) return pm2Op(op);
  if (name.starts_with("unit-")) return unitOp(op);
  return errors::New("unknown operation " + name);
}

}  // namespace

int main(int argc, char** argv) { return driver::RunOps(argc, argv, runOp); }
