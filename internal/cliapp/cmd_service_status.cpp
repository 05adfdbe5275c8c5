// zun service status: the process state of every service, grouped by how it
// runs (pm2, systemd, PHP-FPM pool, web server). One pm2 list and one
// systemd sample per run, however many services there are.
#include "app.h"
#include "cliapp/service_internal.h"
#include "domainmodel/names.h"
#include "pm2/pm2.h"

namespace zun::cliapp {

namespace {

// One line of the report. enabled and ok choose the colour of state in renderGroup. A non-empty
// procName adds a second line with cpuStr and memStr.
struct statusRow {
  std::string target;
  std::string state;
  std::string port;
  std::string extra;
  bool enabled = false;
  bool ok = false;
  std::string procName;
  std::string cpuStr;
  std::string memStr;
};

struct statusGroup {
  std::string key;
  std::string label;
  std::vector<statusRow> rows;
};

// The order here is the order the groups are printed in. A group that gets no rows is left out of
// the output.
std::vector<statusGroup> emptyGroups() {
  return {{"pm2", "PM2 (node)", {}},
          {"systemd", "SYSTEMD (go/python)", {}},
          {"php", "PHP-FPM (php)", {}},
          {"static", "STATIC (no process)", {}}};
}

// Any manager other than pm2 or systemd, including an empty one, falls to the template. For
// example, manager "" with a PHP type gives "php", and with any other type gives "static".
std::string groupOf(const std::string& type, const std::string& manager) {
  if (manager == "pm2" || manager == "systemd") return manager;
  return domainmodel::TemplateRequiresPHP(type) ? "php" : "static";
}

// Gives "-" both when the template takes no port and when the port is 0. A port of 3000 gives
// ":3000".
std::string portText(const domainmodel::Service& s) {
  if (!domainmodel::TemplateRequiresPort(s.Type)) return "-";
  int port = domainmodel::ServicePort(s);
  return port != 0 ? strfmt::Sprintf(":%d", port) : "-";
}

// The lookup is by procName, so the caller must set it first. A process missing from the list
// reads "not started", and ok stays false.
void fillPM2(statusRow& row, const std::map<std::string, pm2::ProcessInfo>& list) {
  row.cpuStr = "-";
  row.memStr = "-";
  auto it = list.find(row.procName);
  if (it == list.end()) {
    row.state = "not started";
    return;
  }
  const auto& p = it->second;
  row.state = p.Status;
  row.ok = p.Status == "online";
  row.cpuStr = formatPercent(p.CPUPercent);
  row.memStr = formatBytes(p.MemoryBytes);
  if (p.PID != 0) row.extra = strfmt::Sprintf("pid %d", p.PID);
  // Uptime is cut to whole seconds. An empty result adds nothing, and otherwise two spaces
  // separate it from the pid text.
  std::string up = formatUptime(std::chrono::duration_cast<std::chrono::seconds>(p.Uptime).count());
  if (!up.empty()) row.extra += (row.extra.empty() ? "" : "  ") + up;
}

// ok comes from the Active flag, not from the state text. cpu and mem stay "-" unless the sample
// marks them known.
void fillSystemd(statusRow& row, const std::map<systemd::Ref, systemd::Info>& sample, const systemd::Ref& ref) {
  row.cpuStr = "-";
  row.memStr = "-";
  auto it = sample.find(ref);
  // A unit whose second sample failed comes back all zero: its state is
  // not known, not empty.
  if (it == sample.end() || it->second.State.empty()) {
    row.state = "unknown";
    return;
  }
  const auto& info = it->second;
  row.state = info.State;
  row.ok = info.Active;
  if (info.PID != 0) row.extra = strfmt::Sprintf("pid %d", info.PID);
  if (info.CPUKnown) row.cpuStr = formatPercent(info.CPUPercent);
  if (info.MemKnown) row.memStr = formatBytes(info.MemoryBytes);
}

// A PHP service has no port of its own. ok is set only when the pool is found alive or when no
// version is recorded.
void fillPHP(Context& app, statusRow& row, const std::string& domain, const domainmodel::Service& s,
             const std::vector<phpfpm::Version>& versions) {
  row.port = "n/a";
  if (s.PHPVersion.empty()) {
    // No version recorded: the host-wide endpoint, unless the add that was
    // to make the service's own pool did not get that far.
    if (auto unfinished = ServiceRuntimeModule(app).findUnfinishedAdd(domain, s.Name); unfinished && !unfinished->phpVersion.empty()) {
      row.state = strfmt::Sprintf("php %s pool never made -- finish it: %s", unfinished->phpVersion,
                                  ServiceRuntimeModule(app).finishAddCommand(domain, s.Name, *unfinished));
      return;
    }
    row.state = "assumed running (fpm)";
    row.ok = true;
    return;
  }
  // The match is on the version number alone. If no detected version matches, the row says the
  // version is gone and ok stays false.
  for (const auto& v : versions) {
    if (v.Number != s.PHPVersion) continue;
    row.ok = phpfpm::PoolAlive(v, domain, s.Name);
    row.state = strfmt::Sprintf(row.ok ? "running (php %s pool)" : "not running (php %s pool)", s.PHPVersion);
    return;
  }
  row.state = strfmt::Sprintf("php %s no longer detected on this host", s.PHPVersion);
}

// The group's rows as aligned lines, each followed by its process line.
std::string renderGroup(const statusGroup& g, bool color) {
  std::string table;
  for (const auto& r : g.rows) {
    std::string mark = r.enabled ? tag(color, color::Cyan, "✓", "[on]") : tag(color, color::Red, "✗", "[off]");
    std::string state = r.state;
    // Enabled but not ok is red, disabled is dim, and enabled and ok is left plain.
    if (r.enabled && !r.ok) state = colorize(color, color::Red, state);
    if (!r.enabled) state = colorize(color, color::Dim, state);
    table += "  " + mark + "\t" + r.target + "\t" + r.port + "\t" + r.extra + "\t" + state + "\n";
  }
  // alignTabs lines up the columns across the whole group. Index i of the split lines is row i.
  // The trailing newline leaves one extra empty piece, which the loop never reads.
  std::vector<std::string> lines = strfmt::Split(alignTabs(table), "\n");
  std::string out;
  for (size_t i = 0; i < g.rows.size(); ++i) {
    out += lines[i] + "\n";
    const auto& r = g.rows[i];
    if (r.procName.empty()) continue;
    out += "      " + colorize(color, color::Dim, strfmt::Sprintf("%-28s cpu %-7s mem %s", r.procName, r.cpuStr,
                                                                  r.memStr)) +
           "\n";
  }
  return out;
}

}  // namespace

Error ServiceModule::cmdServiceStatus() { return serviceStatus(domainmodel::ProcessProviderFor); }

// There are two passes over the services. The first looks only at enabled services, to learn which
// sources must be queried, so pm2, systemd and PHP detection each run at most once. The second
// pass builds one row per service, disabled ones included.
Error ServiceModule::serviceStatus(const ProcessRule& managerOf) {
  auto services = Store.ListAllServices();
  if (!services) return services.error();

  bool anyPM2 = false;
  bool anyPHPPool = false;
  std::vector<systemd::Ref> units;
  for (const auto& ref : *services) {
    const auto& s = ref.Service;
    if (!s.Enabled) continue;
    std::string manager = managerOf(s.Type);
    if (manager == "pm2") anyPM2 = true;
    if (manager == "systemd") units.push_back({ref.Domain, s.Name});
    // Only a service with a recorded PHP version needs detection. fillPHP returns before it reads
    // versions when none is recorded.
    if (manager.empty() && domainmodel::TemplateRequiresPHP(s.Type) && !s.PHPVersion.empty()) anyPHPPool = true;
  }
  std::map<std::string, pm2::ProcessInfo> processes;
  if (anyPM2) {
    // A status report starts no daemon: with none, every pm2 app is down.
    auto list = osutil::Exists("pm2") ? pm2::ListRunning() : pm2::List();
    // On any failure processes stays empty, so every enabled pm2 row reads "not started".
    if (list) {
      processes = std::move(*list);
    } else if (errors::Is(list.error(), pm2::ErrNotRunning)) {
      warn("pm2 is not running: no pm2 app runs (start them with: zun run)");
    } else {
      warn("pm2 status unavailable: %s", list.error());
    }
  }
  std::map<systemd::Ref, systemd::Info> sample;
  // Only enabled systemd services are sampled. A disabled one never reaches fillSystemd, because
  // its row takes the "disabled" branch.
  if (!units.empty()) sample = systemd::GetInfoBatch(units);
  // Detection looks at the machine afresh each time: once is enough here.
  std::vector<phpfpm::Version> versions;
  if (anyPHPPool) versions = phpfpm::DetectVersions();

  auto groups = emptyGroups();
  for (const auto& ref : *services) {
    const auto& s = ref.Service;
    std::string manager = managerOf(s.Type);
    std::string key = groupOf(s.Type, manager);
    statusRow row;
    row.target = ref.Domain + "/" + s.Name;
    row.port = portText(s);
    row.enabled = s.Enabled;
    if (!s.Enabled) {
      row.state = "disabled";
    } else if (key == "pm2") {
      row.procName = pm2::Name(ref.Domain, s.Name);
      fillPM2(row, processes);
    } else if (key == "systemd") {
      // This name only labels the row's process line. The sample itself is looked up by domain and
      // service name.
      row.procName = "zun_" + ref.Domain + "_" + s.Name;
      fillSystemd(row, sample, {ref.Domain, s.Name});
    } else if (key == "php") {
      fillPHP(*this, row, ref.Domain, s, versions);
    } else {
      row.state = "served by web server";
      row.port = "n/a";
      row.ok = true;
    }
    // groupOf only yields the four keys made by emptyGroups, so each row lands in exactly one
    // group.
    for (auto& g : groups) {
      if (g.key == key) g.rows.push_back(std::move(row));
    }
  }

  bool color = colorEnabled();
  std::string text;
  for (const auto& g : groups) {
    if (g.rows.empty()) continue;
    if (!text.empty()) text += "\n";
    text += colorize(color, color::Magenta, g.label) + "\n" + renderGroup(g, color);
  }
  // The text is empty only when every group is empty, which means the store listed no services.
  if (text.empty()) {
    Out->Write("No services found.\n");
    return {};
  }
  text += "\n" + colorize(color, color::Dim, "(process status only -- for end-to-end health: zun health)") + "\n";
  Out->Write(text);
  return {};
}

}  // namespace zun::cliapp
