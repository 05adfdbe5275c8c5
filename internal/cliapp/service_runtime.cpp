// What the service commands share with the other commands that prepare,
// check or tear down one service: the runtimes each type needs, the PHP-FPM
// version of a new pool and the pool itself, the go build, the systemd
// unit, the start of a written process and the port search.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "procfs/procfs.h"
#include "pm2/pm2.h"
#include "proc/proc.h"

namespace zun::cliapp {

// ---- runtimes ----

bool commandExists(const std::string& name) { return osutil::Exists(name); }

std::string pythonBinary() {
  for (const char* name : {"python3", "python"}) {
    if (std::string path = osutil::Which(name); !path.empty()) return path;
  }
  return "python3";
}

Error ServiceRuntimeModule::requireNodeRuntime() {
  std::vector<std::string> missing;
  for (const char* name : {"node", "npm", "pm2"}) {
    if (!commandExists(name)) missing.push_back(name);
  }
  if (missing.empty()) return {};
  return errf("template requires Node.js runtime. Missing: %v. Install it, then run: zun doctor", missing);
}

namespace {
Error requirePM2(Context& app) {
  if (commandExists("pm2")) return {};
  return app.errf("template requires PM2 on this OS (no systemd). Missing: pm2. Install it, then run: zun doctor");
}
}  // namespace

Error ServiceRuntimeModule::requireGoRuntime() {
  if (!commandExists("go")) return errf("template requires the Go runtime. Missing: go. Install it, then run: zun doctor");
  return requirePM2(*this);
}

Error ServiceRuntimeModule::requirePythonRuntime() {
  if (!commandExists("python3") && !commandExists("python")) {
    return errf("template requires Python. Missing: python3. Install it, then run: zun doctor");
  }
  proc::Cmd pip;
  pip.program = pythonBinary();
  pip.args = {"-m", "pip", "--version"};
  // "-m" imports from the working folder first: run where no pip.py of
  // whatever folder the operator stands in can answer for pip.
  pip.dir = "/";
  if (proc::Run(pip).err) {
    return errf("template requires pip (python3 -m pip). Missing: pip. Install it, then run: zun doctor");
  }
  return requirePM2(*this);
}

Error ServiceRuntimeModule::requirePHPRuntime() {
  if (!phpfpm::DetectVersions().empty() || hostprovider::PHPFPMEndpoint(Cfg).second) return {};
  return errf(
      "template requires PHP-FPM runtime. Install a per-version PHP-FPM (/etc/php/<version>/fpm on Linux, "
      "php@<version> via Homebrew on macOS) or configure PHP_FPM_ENDPOINT in %s/host.env",
      Cfg.Configs);
}

Error ServiceRuntimeModule::requireTemplateRuntime(const std::string& serviceType) {
  if (domainmodel::TemplateRequiresNode(serviceType)) return requireNodeRuntime();
  if (domainmodel::TemplateRequiresGo(serviceType)) return requireGoRuntime();
  if (domainmodel::TemplateRequiresPython(serviceType)) return requirePythonRuntime();
  if (domainmodel::TemplateRequiresPHP(serviceType)) return requirePHPRuntime();
  return {};
}

std::string runtimeVersionLabel(const std::string& serviceType) {
  std::string program;
  std::vector<std::string> args = {"--version"};
  if (serviceType == "go") {
    program = "go";
    args = {"version"};
  } else if (serviceType == "php") {
    program = "php";
  } else if (serviceType == "node") {
    program = "node";
  } else if (serviceType == "python") {
    program = commandExists("python3") ? "python3" : "python";
  } else {
    return "";
  }
  if (!commandExists(program)) return "not installed";
  std::string line = osutil::RunVersion(program, args);
  auto fields = strfmt::Fields(line);
  if (serviceType == "go") return fields.size() >= 3 ? fields[2] : line;
  if (serviceType == "php") return fields.size() >= 2 ? fields[0] + " " + fields[1] : line;
  if (serviceType == "python" && line.starts_with("Python ")) return line.substr(7);
  return line;
}

// ---- PHP-FPM pools ----

std::string phpVersionNumbers(const std::vector<phpfpm::Version>& versions) {
  std::vector<std::string> numbers;
  for (const auto& v : versions) numbers.push_back(v.Number);
  return strfmt::Join(numbers, ", ");
}

Result<std::string> ServiceRuntimeModule::resolvePHPVersion(const std::string& requested, bool noPool) {
  if (noPool) return std::string();
  auto versions = phpfpm::DetectVersions();
  if (versions.empty()) return std::string();
  if (!requested.empty()) {
    for (const auto& v : versions) {
      if (v.Number == requested) return v.Number;
    }
    return Fail(errf("PHP version %s not found (detected: %s)", requested, phpVersionNumbers(versions)));
  }
  if (versions.size() == 1) return versions[0].Number;
  return Fail(errf("multiple PHP-FPM versions detected (%s); specify --php-version=", phpVersionNumbers(versions)));
}

// ---- services ----

Error ServiceRuntimeModule::requireServiceExists(const std::string& domain, const std::string& service) {
  if (Store.ServiceExists(domain, service)) return {};
  return errf("service not found: %s/%s", domain, service);
}

std::string ServiceRuntimeModule::unfinishedAddMarker(const std::string& domain, const std::string& service) const {
  return pathutil::Join({Store.DomainDir(domain), ".zun-adding-" + service});
}

std::optional<UnfinishedAdd> ServiceRuntimeModule::findUnfinishedAdd(const std::string& domain, const std::string& service) const {
  std::string path = unfinishedAddMarker(domain, service);
  if (!osutil::Lstat(path)) return std::nullopt;
  UnfinishedAdd pending;
  // One that cannot be read still marks the folder as an add's own.
  if (auto text = osutil::ReadRegularFile(path, 4096)) {
    auto words = strfmt::Fields(*text);
    if (!words.empty()) pending.type = words[0];
    if (words.size() > 1) pending.phpVersion = words[1];
  }
  return pending;
}

Error ServiceRuntimeModule::markUnfinishedAdd(const std::string& domain, const std::string& service, const UnfinishedAdd& add) {
  std::string text = add.type + (add.phpVersion.empty() ? "" : " " + add.phpVersion) + "\n";
  return osutil::WriteFileAtomic(unfinishedAddMarker(domain, service), text, 0644);
}

Error ServiceRuntimeModule::clearUnfinishedAdd(const std::string& domain, const std::string& service) {
  Error err = osutil::Remove(unfinishedAddMarker(domain, service));
  if (err && !errors::IsNotExist(err)) return err;
  return {};
}

std::string ServiceRuntimeModule::finishAddCommand(const std::string& domain, const std::string& service, const UnfinishedAdd& add) {
  std::string command = strfmt::Sprintf("zun service add %s/%s", domain, service);
  if (!add.type.empty()) command += " --service-type=" + add.type;
  if (domainmodel::TemplateRequiresPHP(add.type)) {
    command += add.phpVersion.empty() ? " --no-php-pool" : " --php-version=" + add.phpVersion;
  }
  auto services = Store.LoadServices(domain);
  const domainmodel::Service* recorded = services ? services->FindService(service) : nullptr;
  if (recorded && domainmodel::TemplateRequiresPort(recorded->Type)) {
    command += strfmt::Sprintf(" --port=%d", domainmodel::ServicePort(*recorded));
  }
  if (recorded && recorded->EntryPoint != domainmodel::DefaultEntryPoint(recorded->Type)) {
    const std::string& entry = recorded->EntryPoint;
    bool plain = std::all_of(entry.begin(), entry.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/';
    });
    command += " --entry=" + (plain ? entry : shellQuote(entry));
  }
  return command;
}

std::string ServiceRuntimeModule::clearServiceCommand(const std::string& domain, const std::string& service) {
  auto hosts = Store.ListHostsForService(domain, service);
  bool cascade = hosts && !hosts->empty();
  return strfmt::Sprintf("zun service remove %s/%s%s --yes", domain, service, cascade ? " --cascade" : "");
}

bool ServiceRuntimeModule::usesPerServicePHPFPM(const std::string& domain, const std::string& service) {
  return !Store.GetServicePHPVersion(domain, service).empty();
}

Error ServiceRuntimeModule::buildGoService(const std::string& dir, const std::string& entry) {
  proc::Cmd cmd;
  cmd.program = "go";
  cmd.args = {"build", "-o", entry, "."};
  cmd.dir = dir;
  cmd.out = proc::Output::Inherit;
  cmd.err = proc::Output::Inherit;
  if (auto err = proc::Run(cmd).err) return Errorf("go build failed: %w", err);
  return {};
}

std::string systemdExecWord(const std::string& word) {
  std::string escaped = strfmt::ReplaceAll(word, "$", "$$");
  if (!escaped.empty() && escaped.find_first_of(" \t\"'\\;") == std::string::npos) return escaped;
  std::string quoted = "\"";
  for (char c : escaped) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

systemd::Unit ServiceRuntimeModule::systemdUnitFor(const std::string& domain, const std::string& service,
                                  const std::string& serviceType, const std::string& entry) {
  systemd::Unit unit;
  unit.Domain = domain;
  unit.Service = service;
  unit.Description = strfmt::Sprintf("zun service %s/%s (%s)", domain, service, serviceType);
  unit.WorkingDir = Store.ServiceDir(domain, service);
  // systemd splits ExecStart into words itself, so a folder with a blank in
  // its path is quoted rather than cut in two.
  unit.ExecStart = systemdExecWord(pathutil::Join({unit.WorkingDir, entry}));
  if (domainmodel::TemplateRequiresPython(serviceType)) {
    unit.ExecStart = systemdExecWord(pythonBinary()) + " " + unit.ExecStart;
  }
  if (auto services = Store.LoadServices(domain)) {
    if (const auto* s = services->FindService(service)) unit.Env = s->Env;
  }
  return unit;
}

Error ServiceRuntimeModule::startWrittenProcess(const std::string& domain, const std::string& service,
                               const std::string& processManager) {
  if (processManager == "pm2") {
    std::string ecosystem = pm2::EcosystemPath(Store.DomainDir(domain));
    std::string name = pm2::Name(domain, service);
    if (auto err = pm2::Run({"start", ecosystem, "--only", name})) {
      // pm2's own CLI trips over a process its daemon is relaunching at that
      // moment (a crash loop): "Process N not found". The daemon still holds
      // it, so the start is asked once more; what it then meets is watched.
      auto list = pm2::List();
      if (!list || !list->count(name)) return err;
      if (auto again = pm2::Run({"start", ecosystem, "--only", name})) return again;
    }
    if (auto err = pm2::Save()) return err;
    if (auto err = awaitPM2Start(domain, service)) return err;
    resetPM2Counters(domain, service);
    return {};
  }
  if (processManager == "systemd") {
    if (auto err = systemd::Enable(domain, service)) warn("systemd enable failed: %s", err);
    return systemd::Start(domain, service);
  }
  return {};
}

namespace {

// pm2 reports a process "online" the moment it launches it, and launches it
// again when it dies. A process counts as started once it has stayed up
// this long under one pid while it listens on its port: one that cannot
// bind its port dies within moments of launching, or later on a busy
// machine, while the program that holds the port answers in its stead.
constexpr std::chrono::seconds kStartSettle{2};
// How long a start may take before it counts as failed.
constexpr std::chrono::seconds kStartWait{10};
constexpr std::chrono::milliseconds kStartPoll{250};

// Something accepts connections on the port, over either loopback address
// (the starters listen on the wildcard of both families).
bool portAccepting(int port) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    if (!dialTCP(strfmt::Sprintf("%s:%d", host, port), std::chrono::milliseconds(500))) return true;
  }
  return false;
}

// The process (or one it started) listens on its port, which takes
// connections: a port that another program holds accepts them too. It must
// still be alive once the port has answered: one that failed its bind may
// be dying while pm2 still shows it online.
bool servesPort(int64_t pid, int port) {
  return procfs::TreeListensOn(pid, port).value_or(true) && portAccepting(port) && !procfs::Ended(pid);
}

// The end of the process's error log tells of a port another program holds.
bool logTellsPortTaken(const std::string& path) {
  if (path.empty()) return false;
  for (const auto& line : tailFileLines(path, 40)) {
    std::string lower = strfmt::ToLower(line);
    if (lower.find("eaddrinuse") != std::string::npos || lower.find("address already in use") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Why a process that pm2 saw last as p did not start; died says it ended
// (or was launched again) while the start was watched.
std::string startFailure(const pm2::ProcessInfo& p, bool died, int port) {
  std::string why;
  // The log keeps what earlier starts wrote: it counts only while the port
  // is still held.
  if (died && port != 0 && logTellsPortTaken(p.ErrLogPath) && portInUse(port)) {
    why = strfmt::Sprintf("port %d is in use by another program", port);
  } else if (p.Status != "online") {
    why = strfmt::Sprintf("pm2 shows it %s", p.Status);
  } else if (died) {
    why = "it keeps exiting and pm2 keeps restarting it";
  } else if (port != 0 && portInUse(port)) {
    why = strfmt::Sprintf("port %d is in use by another program", port);
  } else {
    why = strfmt::Sprintf("nothing accepts connections on port %d", port);
  }
  if (p.Restarts > 0) why += strfmt::Sprintf(" (%d restarts)", p.Restarts);
  if (died && !p.ErrLogPath.empty()) why += "; its error log: " + p.ErrLogPath;
  return why;
}

}  // namespace

void resetPM2Counters(const std::string& domain, const std::string& service) {
  // A start of zun's is the beginning of a run: the restarts pm2 counted
  // before it (a crash mended since) would read as flapping for minutes.
  pm2::RunCapture({"reset", pm2::Name(domain, service)});
}

Error ServiceRuntimeModule::awaitPM2Start(const std::string& domain, const std::string& service) {
  std::string name = pm2::Name(domain, service);
  int port = 0;
  if (auto p = Store.GetServicePort(domain, service)) port = *p;
  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  std::optional<pm2::ProcessInfo> last;
  std::optional<int64_t> firstRestarts;
  Error listErr;
  while (true) {
    auto list = pm2::List();
    listErr = list ? Error() : list.error();
    auto it = list ? list->find(name) : std::map<std::string, pm2::ProcessInfo>::iterator();
    if (list && it != list->end()) {
      last = it->second;
      if (!firstRestarts) firstRestarts = last->Restarts;
      if (last->Status == "errored" || last->Status == "stopped") break;
      if (last->Status == "online" && last->PID != 0 && last->Uptime >= kStartSettle &&
          (port == 0 || servesPort(last->PID, port))) {
        return {};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStartPoll);
  }
  if (listErr) return Errorf("%s did not start: %w", name, listErr);
  if (!last) return Errorf("%s did not start: pm2 does not list it", name);
  bool died = last->Restarts > *firstRestarts || (last->Status != "online" && last->Status != "launching");
  return Errorf("%s did not start: %s", name, startFailure(*last, died, port));
}

// ---- ports ----

bool portInUse(int port) {
  // A starter listens on the wildcard of both families, which a listener
  // of either family on any address keeps it from.
  for (const char* ip : {"127.0.0.1", "::1", "0.0.0.0", "::"}) {
    Error err = osutil::ListenTCP(ip, port);
    // An address this machine does not have (IPv6 turned off) holds no port.
    if (!err || errors::IsErrno(err, EADDRNOTAVAIL) || errors::IsErrno(err, EAFNOSUPPORT)) continue;
    return true;
  }
  return false;
}

int portOrDefault(int port) { return port < 1 ? 3000 : port; }

Result<int> ServiceRuntimeModule::findNextPort(int start) {
  auto configured = Store.ConfiguredPorts();
  if (!configured) return Fail(configured.error());
  for (int port = std::max(start, 1); port <= 65535; ++port) {
    if (configured->count(port) || portInUse(port)) continue;
    return port;
  }
  return Fail(errf("no free port from %d to 65535", start));
}

Result<int> parsePortFlag(const std::string& value) {
  int port = domainmodel::portFromEnv(value);
  if (port < 1 || port > 65535) return Fail(Errorf("invalid port: %s", value));
  return port;
}

Error checkEntryPoint(const std::string& entry) {
  auto refuse = [&](const char* why) {
    return Errorf("invalid entry point %q: %s; name a file inside the service folder", entry, why);
  };
  for (unsigned char c : entry) {
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
  }
  bool drive = entry.size() >= 2 && entry[1] == ':' && std::isalpha(static_cast<unsigned char>(entry[0]));
  if (pathutil::IsAbs(entry) || entry.starts_with("\\") || drive) {
    return refuse("it is an absolute path");
  }
  for (const auto& part : strfmt::Split(strfmt::ReplaceAll(entry, "\\", "/"), "/")) {
    if (part == "..") return refuse("it climbs out of the folder");
  }
  if (pathutil::Clean(entry) == ".") return refuse("it names the folder itself");
  return {};
}

}  // namespace zun::cliapp
