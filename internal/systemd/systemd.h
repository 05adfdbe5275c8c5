// systemd, the second process manager for long-running services: one system
// unit per service (zun_<domain>_<service>.service), written with root rights,
// controlled with systemctl and read back with `systemctl show` and
// journalctl.
//
// Entry points: WriteUnit (then daemon-reload), RemoveUnit, the
// enable/start/stop/restart/is-active actions (root rights), GetInfoBatch and
// ShowDiagState (no root rights), the journal.
//
// Invariant: units are written only for slug names, and a value that would end
// or continue a line (a NUL byte included) is refused, so no record can add a
// directive.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace zun::systemd {

// What one unit file is rendered from.
struct Unit {
  std::string Domain;
  std::string Service;
  std::string Description;
  std::string WorkingDir;
  std::string ExecStart;
  std::map<std::string, std::string> Env;  // written in ascending byte order of the keys
};

struct Ref {
  std::string Domain;
  std::string Service;
  auto operator<=>(const Ref&) const = default;
};

// The sampled state of one unit.
struct Info {
  bool Active = false;
  std::string State;
  int64_t PID = 0;
  double CPUPercent = 0;
  bool CPUKnown = false;
  int64_t MemoryBytes = 0;
  bool MemKnown = false;
};

// The unit properties that diagnosis reads.
struct DiagState {
  std::string ActiveState;
  std::string SubState;
  std::string Result;
  int64_t NRestarts = 0;
  int64_t ExecMainStatus = 0;
};

inline constexpr std::chrono::milliseconds cpuSampleInterval{200};

// "zun_<domain>_<service>.service"
std::string Name(const std::string& domain, const std::string& service);
// /etc/systemd/system/<unit name>
std::string UnitPath(const std::string& domain, const std::string& service);

Error WriteUnit(const Unit& unit);
Error RemoveUnit(const std::string& domain, const std::string& service);
Error Enable(const std::string& domain, const std::string& service);
Error Start(const std::string& domain, const std::string& service);
Error Stop(const std::string& domain, const std::string& service);
Error Restart(const std::string& domain, const std::string& service);
bool IsActive(const std::string& domain, const std::string& service);
// Two samples cpuSampleInterval apart; a ref whose second sample fails gets
// an all-zero Info.
std::map<Ref, Info> GetInfoBatch(const std::vector<Ref>& refs);
Result<DiagState> ShowDiagState(const std::string& domain, const std::string& service);
// `systemctl status <unit> --no-pager -l` without root rights: standard
// output and error together, whatever its exit status.
std::string StatusText(const std::string& domain, const std::string& service);
// The last n lines of the unit's journal; the text is kept when the run fails.
std::pair<std::string, Error> RecentLogs(const std::string& domain, const std::string& service, int n);
// Follows the unit's journal on the terminal until interrupted.
// follow: keep printing what the unit logs after the last lines.
Error Logs(const std::string& domain, const std::string& service, const std::string& lines, bool follow = true);

// ---- Internal, exposed for tests ----

// The unit file text for the account that runs the service. Values that
// would end a line (and so start another directive) are refused.
Result<std::string> unitFileContent(const Unit& unit, const std::string& user, const std::string& group);

struct sampleShowProperties {
  std::string state;
  int64_t pid = 0;
  uint64_t cpuNSec = 0;
  bool cpuKnown = false;
  int64_t memBytes = 0;
  bool memKnown = false;
};

sampleShowProperties parseSample(std::string_view text);
// A systemd unsigned property; false for "[not set]", "" and all ones.
bool parseSystemdUint(std::string_view text, uint64_t* out);
DiagState parseDiagState(std::string_view text);
// CPU percent of one processor between two samples taken interval apart;
// false when either sample lacks its CPU time or the counter went back.
bool cpuPercentFromDelta(const sampleShowProperties& first, const sampleShowProperties& second,
                         std::chrono::nanoseconds interval, double* percent);

}  // namespace zun::systemd
