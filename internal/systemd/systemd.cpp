#include "systemd.h"

#include <charconv>
#include <thread>

#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::systemd {

namespace {

// Unit files are written and removed as root, so a name that is not two
// slugs (a "/" or ".." above all) never reaches a path.
Error checkUnitNames(const std::string& domain, const std::string& service) {
  if (domainmodel::SlugOK(domain) && domainmodel::SlugOK(service)) return {};
  return Errorf("invalid unit name %q: the domain id and the service name must be slugs", Name(domain, service));
}

// systemctl with root rights, its output on the terminal.
Error runSystemctl(const std::vector<std::string>& args) {
  auto cmd = rootstep::SudoCommand("systemctl", args);
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Inherit;
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
}

// systemctl without root rights, standard output captured.
std::pair<std::string, Error> captureSystemctl(const std::vector<std::string>& args) {
  proc::Cmd cmd;
  cmd.program = "systemctl";
  cmd.args = args;
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  return {res.out, res.err};
}

Result<sampleShowProperties> querySample(const std::string& domain, const std::string& service) {
  auto [out, err] =
      captureSystemctl({"show", Name(domain, service), "--property=ActiveState,MainPID,CPUUsageNSec,MemoryCurrent"});
  if (err) return Fail(err);
  return parseSample(out);
}

// Each line of `systemctl show` output split at its first "=".
std::vector<std::pair<std::string, std::string>> properties(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : strfmt::Split(strfmt::TrimSpace(text), "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// A whole decimal integer with an optional sign; false when it is not one.
bool parseInt(std::string_view text, int64_t* out) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// systemd ends a unit file's line at a line feed, a carriage return and
// also a NUL byte.
constexpr std::string_view kLineEnds{"\r\n\0", 3};

// A value that systemd would read as the start of another line refuses the
// whole unit; so does one ending in a backslash, which would join the next
// line (and the directive on it) to this one.
Error checkLine(std::string_view field, std::string_view value) {
  if (value.find_first_of(kLineEnds) != std::string_view::npos) {
    return Errorf("systemd unit %s must not contain a line break: %q", std::string(field), std::string(value));
  }
  size_t backslashes = 0;
  while (backslashes < value.size() && value[value.size() - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) {
    return Errorf("systemd unit %s must not end in a backslash, which would continue it on the next line: %q",
                  std::string(field), std::string(value));
  }
  return {};
}

std::string quoteAssignment(std::string_view assignment) {
  std::string out = "\"";
  for (char c : assignment) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string Name(const std::string& domain, const std::string& service) {
  return "zun_" + domain + "_" + service + ".service";
}

std::string UnitPath(const std::string& domain, const std::string& service) {
  return pathutil::Join({"/etc/systemd/system", Name(domain, service)});
}

Result<std::string> unitFileContent(const Unit& unit, const std::string& user, const std::string& group) {
  const std::pair<const char*, const std::string*> lines[] = {{"Description", &unit.Description},
                                                              {"User", &user},
                                                              {"Group", &group},
                                                              {"WorkingDirectory", &unit.WorkingDir},
                                                              {"ExecStart", &unit.ExecStart}};
  for (const auto& [field, value] : lines) {
    if (auto err = checkLine(field, *value)) return Fail(err);
  }
  for (const auto& [key, value] : unit.Env) {
    // A name holding "=" would set another variable than the one recorded.
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
      return Fail(Errorf("systemd unit environment name is not valid: %q", key));
    }
    // The quoting escapes line feeds and carriage returns, but systemd has
    // no escape for a NUL byte, which would still end the line.
    if (value.find('\0') != std::string::npos) {
      return Fail(Errorf("systemd unit environment value of %s must not contain a NUL byte: %q", key, value));
    }
  }
  // "%" is doubled so that systemd expands no specifier inside a path.
  auto specifiers = [](const std::string& v) { return strfmt::ReplaceAll(v, "%", "%%"); };
  std::string text = "[Unit]\n";
  text += "Description=" + specifiers(unit.Description) + "\n";
  text += "After=network.target\n\n[Service]\nType=simple\n";
  text += "User=" + user + "\n";
  text += "Group=" + group + "\n";
  text += "WorkingDirectory=" + specifiers(unit.WorkingDir) + "\n";
  text += "ExecStart=" + specifiers(unit.ExecStart) + "\n";
  for (const auto& [key, value] : unit.Env) text += "Environment=" + quoteAssignment(key + "=" + value) + "\n";
  text +=
      "Restart=always\nRestartSec=2\nCPUAccounting=yes\nMemoryAccounting=yes\n\n"
      "[Install]\nWantedBy=multi-user.target\n";
  return text;
}

Error WriteUnit(const Unit& unit) {
  if (auto err = checkUnitNames(unit.Domain, unit.Service)) return err;
  auto account = osutil::CurrentUnixUser();
  if (!account) return account.error();
  auto text = unitFileContent(unit, account->user, account->group);
  if (!text) return text.error();
  if (auto err = osutil::WriteFilePrivileged(UnitPath(unit.Domain, unit.Service), *text)) {
    return Errorf("cannot write systemd unit (%s): %w", osutil::kElevationHint, err);
  }
  return runSystemctl({"daemon-reload"});
}

Error RemoveUnit(const std::string& domain, const std::string& service) {
  if (auto err = checkUnitNames(domain, service)) return err;
  std::string unit = Name(domain, service);
  runSystemctl({"stop", unit});
  runSystemctl({"disable", unit});
  std::string path = UnitPath(domain, service);
  if (osutil::Lstat(path)) {
    if (auto err = osutil::RemoveFilePrivileged(path)) {
      return Errorf("cannot remove systemd unit (%s): %w", osutil::kElevationHint, err);
    }
  }
  return runSystemctl({"daemon-reload"});
}

Error Enable(const std::string& domain, const std::string& service) {
  return runSystemctl({"enable", Name(domain, service)});
}
Error Start(const std::string& domain, const std::string& service) {
  return runSystemctl({"start", Name(domain, service)});
}
Error Stop(const std::string& domain, const std::string& service) { return runSystemctl({"stop", Name(domain, service)}); }
Error Restart(const std::string& domain, const std::string& service) {
  return runSystemctl({"restart", Name(domain, service)});
}

bool IsActive(const std::string& domain, const std::string& service) {
  auto cmd = rootstep::SudoCommand("systemctl", {"is-active", Name(domain, service)});
  if (!cmd) return false;
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Merge;
  auto res = proc::Run(*cmd);
  return !res.err && strfmt::TrimSpace(res.out) == "active";
}

sampleShowProperties parseSample(std::string_view text) {
  sampleShowProperties s;
  for (const auto& [key, value] : properties(text)) {
    if (key == "ActiveState") {
      s.state = value;
    } else if (key == "MainPID") {
      // The leading digits; anything unreadable leaves 0.
      if (std::from_chars(value.data(), value.data() + value.size(), s.pid).ec != std::errc()) s.pid = 0;
    } else if (key == "CPUUsageNSec") {
      s.cpuKnown = parseSystemdUint(value, &s.cpuNSec);
    } else if (key == "MemoryCurrent") {
      uint64_t mem = 0;
      s.memKnown = parseSystemdUint(value, &mem) && mem <= static_cast<uint64_t>(INT64_MAX);
      if (s.memKnown) s.memBytes = static_cast<int64_t>(mem);
    }
  }
  return s;
}

bool parseSystemdUint(std::string_view text, uint64_t* out) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // "[not set]", an empty value and all ones are how systemd says there is
  // no value.
  if (text.empty() || ec != std::errc() || ptr != end || v == UINT64_MAX) return false;
  *out = v;
  return true;
}

DiagState parseDiagState(std::string_view text) {
  DiagState d;
  for (const auto& [key, value] : properties(text)) {
    if (key == "ActiveState") {
      d.ActiveState = value;
    } else if (key == "SubState") {
      d.SubState = value;
    } else if (key == "Result") {
      d.Result = value;
    } else if (key == "NRestarts") {
      if (!parseInt(value, &d.NRestarts)) d.NRestarts = 0;
    } else if (key == "ExecMainStatus") {
      if (!parseInt(value, &d.ExecMainStatus)) d.ExecMainStatus = 0;
    }
  }
  return d;
}

bool cpuPercentFromDelta(const sampleShowProperties& first, const sampleShowProperties& second,
                         std::chrono::nanoseconds interval, double* percent) {
  if (!first.cpuKnown || !second.cpuKnown || second.cpuNSec < first.cpuNSec || interval.count() <= 0) return false;
  *percent = static_cast<double>(second.cpuNSec - first.cpuNSec) / static_cast<double>(interval.count()) * 100;
  return true;
}

std::map<Ref, Info> GetInfoBatch(const std::vector<Ref>& refs) {
  std::map<Ref, sampleShowProperties> first;
  for (const auto& ref : refs) {
    if (auto s = querySample(ref.Domain, ref.Service)) first[ref] = *s;
  }
  std::this_thread::sleep_for(cpuSampleInterval);
  std::map<Ref, Info> out;
  for (const auto& ref : refs) {
    auto s = querySample(ref.Domain, ref.Service);
    if (!s) {
      out[ref] = Info{};
      continue;
    }
    Info info;
    info.State = s->state;
    info.Active = s->state == "active";
    info.PID = s->pid;
    if (s->memKnown) {
      info.MemoryBytes = s->memBytes;
      info.MemKnown = true;
    }
    // The divisor is the fixed interval: the time the two queries took is
    // not part of it.
    if (auto it = first.find(ref); it != first.end()) {
      info.CPUKnown = cpuPercentFromDelta(it->second, *s, cpuSampleInterval, &info.CPUPercent);
    }
    out[ref] = info;
  }
  return out;
}

Result<DiagState> ShowDiagState(const std::string& domain, const std::string& service) {
  auto [out, err] =
      captureSystemctl({"show", Name(domain, service), "--property=ActiveState,SubState,Result,NRestarts,ExecMainStatus"});
  if (err) return Fail(err);
  return parseDiagState(out);
}

std::string StatusText(const std::string& domain, const std::string& service) {
  proc::Cmd cmd;
  cmd.program = "systemctl";
  cmd.args = {"status", Name(domain, service), "--no-pager", "-l"};
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  return proc::Run(cmd).out;
}

std::pair<std::string, Error> RecentLogs(const std::string& domain, const std::string& service, int n) {
  proc::Cmd cmd;
  cmd.program = "journalctl";
  cmd.args = {"-u", Name(domain, service), "-n", std::to_string(n), "--no-pager", "--output=cat"};
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  return {std::string(strfmt::TrimSpace(res.out)), res.err};
}

Error Logs(const std::string& domain, const std::string& service, const std::string& lines, bool follow) {
  // journalctl takes "-n" with an optional value: any other word after it
  // would be read as an option of its own, in a run with root rights.
  bool digits = !lines.empty() && lines.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return Errorf("invalid line count: %s", lines);
  std::vector<std::string> args = {"-u", Name(domain, service), "-n", lines};
  args.push_back(follow ? "-f" : "--no-pager");
  auto cmd = rootstep::SudoCommand("journalctl", args);
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Inherit;
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
}

}  // namespace zun::systemd
