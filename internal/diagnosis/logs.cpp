// The log scan of a diagnosis: the ends of the service's own error log and
// of the web server's error log for the host, searched for known error
// patterns and for paths into a previous workspace.
#include <algorithm>
#include <ctime>
#include <set>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "procfs/procfs.h"
#include "phpfpm/phpfpm.h"
#include "pm2/pm2.h"
#include "systemd/systemd.h"

namespace zun::diagnosis {

namespace {

struct logSource {
  std::string name;
  std::vector<std::string> lines;
  // Written before the process's current start: shown, never weighed.
  bool older = false;
};

bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int number(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool wordChars(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (!wordChar(s[i])) return false;
  }
  return true;
}

int daysIn(int year, int month) {
  static const int table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : table[month - 1];
}

// A wall-clock time of the local time zone; nullopt for an impossible one.
std::optional<std::chrono::system_clock::time_point> localTime(int year, int month, int day, int hour, int minute,
                                                               int second) {
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

int monthNumber(std::string_view name) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lower = strfmt::ToLower(name);
  for (int i = 0; i < 12; ++i) {
    if (lower == names[i]) return i + 1;
  }
  return 0;
}

}  // namespace

const std::vector<logPattern>& logPatterns() {
  static const std::vector<logPattern> patterns = {
      {"eaddrinuse", "port", "port already in use (EADDRINUSE)",
       "lsof -i :<port of this service>   # find the conflicting process, then: zun service restart <target>"},
      {"cannot find module", "deps", "Node.js dependency missing (Cannot find module)",
       "cd <dir> && npm install && zun service restart <target>"},
      {"module_not_found", "deps", "Node.js dependency missing (MODULE_NOT_FOUND)",
       "cd <dir> && npm install && zun service restart <target>"},
      {"modulenotfounderror", "deps", "Python dependency missing (ModuleNotFoundError)",
       "cd <dir> && pip install -r requirements.txt && zun service restart <target>"},
      {"permission denied", "perm", "permission denied on a file or socket",
       "namei -l <dir>   # the owner and mode of every folder down to the service: who may not enter which"},
      {"out of memory", "oom", "out of memory",
       "check free memory (free -m); add swap or reduce the app's memory usage"},
      {"oom-kill", "oom", "killed by the OOM killer (out of memory)",
       "check free memory (free -m); add swap or reduce the app's memory usage"},
      {"econnrefused", "db", "the app's own upstream (often the database) refuses connections (ECONNREFUSED)",
       "check the database/upstream service this app connects to"},
      {"enoent", "enoent", "a file or directory the app needs is missing (ENOENT)",
       "check the entry point and any paths in <dir>/.env"},
      {"certificate has expired", "tls", "a TLS certificate in the chain has expired",
       "zun ssl status <host> / zun ssl renew <host>"},
  };
  return patterns;
}

std::vector<std::string> tailLinesOf(std::string_view text, bool atStart, int n) {
  if (!atStart) {
    size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::vector<std::string> out;
  if (n <= 0) return out;
  // Walks back from the end: only the lines that are kept are looked at.
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  if (text.empty()) return out;
  while (static_cast<int>(out.size()) < n) {
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> tailFileLines(const std::string& path, int n) {
  auto file = osutil::File::OpenRegular(path);
  if (!file) return {};
  auto info = file->Stat();
  if (!info) return {};
  uint64_t size = static_cast<uint64_t>(std::max<int64_t>(info->size, 0));
  uint64_t from = size > diagLogTailBytes ? size - diagLogTailBytes : 0;
  std::string buf(size - from, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto r = file->ReadAt(buf.data() + got, buf.size() - got, from + got);
    if (!r) return {};
    if (*r == 0) break;
    got += *r;
  }
  buf.resize(got);
  return tailLinesOf(buf, from == 0, n);
}

std::optional<std::chrono::system_clock::time_point> webLogTime(const std::string& line) {
  std::string_view s = line;
  // nginx: 2026/12/13 14:01:05
  if (digits(s, 0, 4) && s.size() >= 19 && s[4] == '/' && digits(s, 5, 2) && s[7] == '/' && digits(s, 8, 2) &&
      s[10] == ' ' && digits(s, 11, 2) && s[13] == ':' && digits(s, 14, 2) && s[16] == ':' && digits(s, 17, 2)) {
    if (auto t = localTime(number(s, 0, 4), number(s, 5, 2), number(s, 8, 2), number(s, 11, 2), number(s, 14, 2),
                           number(s, 17, 2))) {
      return t;
    }
  }
  // apache: [Sun Dec 13 14:01:05.123456 2026]
  if (s.size() >= 2 && s[0] == '[' && wordChars(s, 1, 3) && s.size() > 4 && s[4] == ' ' && wordChars(s, 5, 3) &&
      s.size() > 8 && s[8] == ' ' && digits(s, 9, 2) && s.size() > 11 && s[11] == ' ' && digits(s, 12, 2) &&
      s.size() > 14 && s[14] == ':' && digits(s, 15, 2) && s.size() > 17 && s[17] == ':' && digits(s, 18, 2) &&
      s.size() > 20 && s[20] == '.' && digits(s, 21, 1)) {
    size_t i = 21;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i < s.size() && s[i] == ' ' && digits(s, i + 1, 4) && s.size() > i + 5 && s[i + 5] == ']') {
      int month = monthNumber(s.substr(5, 3));
      if (month != 0) {
        return localTime(number(s, i + 1, 4), month, number(s, 9, 2), number(s, 12, 2), number(s, 15, 2),
                         number(s, 18, 2));
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> freshLogLines(const std::vector<std::string>& lines,
                                       std::chrono::system_clock::time_point now) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto t = webLogTime(l);
    if (t && now - *t > diagLogFreshness) continue;
    out.push_back(l);
  }
  return out;
}

std::string staleZunPath(const std::string& line, const std::string& zunHome) {
  // Every double-quoted absolute path ("/..." of at least two characters),
  // left to right, without overlaps.
  size_t i = 0;
  while ((i = line.find('"', i)) != std::string::npos) {
    if (i + 1 < line.size() && line[i + 1] == '/') {
      size_t close = line.find('"', i + 2);
      if (close == std::string::npos) break;
      if (close > i + 2) {
        std::string path = line.substr(i + 1, close - i - 1);
        i = close + 1;
        if (path.find("/domains/") == std::string::npos) continue;
        if (path == zunHome || path.starts_with(zunHome + "/")) continue;
        return path;
      }
    }
    ++i;
  }
  return "";
}

std::string lowerForMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    int32_t rune = 0;
    size_t n = strfmt::DecodeRune(text, i, &rune);
    if (rune == 0x212A) {
      out.push_back('k');  // KELVIN SIGN
    } else if (rune == 0x130) {
      out.push_back('i');  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    } else {
      out.append(text.substr(i, n));  // its lower case is not ASCII, so it cannot join a match
    }
    i += n;
  }
  return out;
}

const logPattern* matchLogPattern(const std::string& line) {
  std::string lower = lowerForMatch(line);
  for (const auto& p : logPatterns()) {
    if (lower.find(p.substr) != std::string::npos) return &p;
  }
  return nullptr;
}

const logPattern* phpSocketDenial(const std::string& line, const domainmodel::Service& svc) {
  // The web server refused by the pool's socket: nginx's "connect() to
  // unix:<socket> failed (13: Permission denied)", apache's "(13)Permission
  // denied: ... connect to Unix domain socket <socket>".
  static const logPattern ownPool{
      "php-fpm socket: permission denied", "perm",
      "the web server's workers may not connect to this service's php-fpm socket",
      "zun service reload <target>   # gives the pool's socket the web server's group"};
  static const logPattern sharedPool{
      "shared php-fpm socket: permission denied", "perm",
      "the web server's workers may not connect to the shared php-fpm socket",
      "let the web server's account use the shared pool's socket (listen.owner/listen.group in its pool file), then "
      "restart php-fpm"};
  if (!domainmodel::TemplateRequiresPHP(svc.Type)) return nullptr;
  std::string lower = lowerForMatch(line);
  if (lower.find("permission denied") == std::string::npos || lower.find(".sock") == std::string::npos) return nullptr;
  return svc.PHPVersion.empty() ? &sharedPool : &ownPool;
}

void mergeLogPattern(diagnosis& d, const logPattern& pattern, const std::string& fix) {
  if (d.causeByKind(pattern.kind)) {
    d.addCauseDetail(pattern.kind, pattern.cause, confHigh, "log evidence: " + pattern.cause, {fix});
    return;
  }
  if (auto proc = d.causeByKind("proc")) {
    if (proc->text.find(pattern.cause) == std::string::npos) proc->text += " -- " + pattern.cause;
    if (proc->conf < confHigh) proc->conf = confHigh;
    // A fix that mends what the log names and restarts makes a bare
    // restart of the same service one fix too many.
    std::string restart = "zun service restart " + d.target;
    if (fix.find(restart) != std::string::npos) {
      std::erase_if(proc->fixes, [&](const std::string& f) {
        return f == restart || f.starts_with(restart + " ");
      });
    }
    proc->addFixes({fix});
    return;
  }
  d.addCause(pattern.kind, pattern.cause, confLow, {fix});
}

int64_t Engine::componentsSince(const diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                             const hostprovider::Provider& provider, const std::string& probeHost) {
  int64_t since = d.pm2Started;
  auto later = [&](std::optional<int64_t> t) {
    if (t && *t > since) since = *t;
  };
  auto written = [](const std::string& path) -> std::optional<int64_t> {
    auto t = modifiedMillis(path);
    return t ? std::optional<int64_t>(*t) : std::nullopt;
  };
  if (auto pid = provider.MasterPID()) later(procfs::StartMillis(*pid));
  if (auto file = provider.SiteAvailableFile(probeHost)) later(written(*file));
  if (!svc.PHPVersion.empty()) {
    // The pool's file as zun last wrote it, and its master's pid file,
    // written again at each start and graceful reload.
    if (auto [version, found] = phpfpm::ResolveVersion(svc.PHPVersion); found) {
      later(written(phpfpm::PoolFilePath(version, domain, svc.Name)));
      later(written(phpfpm::masterPIDFile(version)));
    }
  }
  return since;
}

bool lineIsEarlier(const std::string& line, int64_t since, const std::string& zunHome) {
  auto stamp = webLogTime(line);
  if (!stamp) return false;
  // Stamps are whole seconds: the line may have been written until the
  // next one.
  int64_t end = std::chrono::duration_cast<std::chrono::milliseconds>(stamp->time_since_epoch()).count() + 1000;
  if (since > 0 && end <= since) return true;
  // A file of the workspace the line names (or a folder above it) changed
  // after it: a refused open is history once the mode was mended.
  for (size_t at = 0; (at = line.find("\"/", at)) != std::string::npos;) {
    size_t close = line.find('"', at + 1);
    if (close == std::string::npos) break;
    std::string path = line.substr(at + 1, close - at - 1);
    at = close + 1;
    for (std::string p = path; p.starts_with(zunHome + "/"); p = pathutil::Dir(p)) {
      if (auto changed = changedMillis(p); changed && *changed >= end) return true;
    }
  }
  return false;
}

void Engine::diagLogs(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                   const std::string& probeHost) {
  std::vector<logSource> sources;
  std::string manager = domainmodel::ProcessProviderFor(svc.Type);
  if (manager == "pm2") {
    std::string path = d.pm2ErrLog;
    if (path.empty()) {
      if (auto home = pm2::Home()) path = *home + "/logs/" + pm2::Name(domain, svc.Name) + "-error.log";
    }
    if (!path.empty()) {
      auto lines = tailFileLines(path, diagLogLines);
      // pm2 stamps no lines; a log last written before the process's
      // current start holds only an earlier run's story (a crash fixed
      // since), which must not decide today's cause.
      auto written = modifiedMillis(path);
      bool older = written && d.pm2Started > 0 && *written < d.pm2Started;
      if (!lines.empty()) {
        std::string name = older ? "pm2 error log (before the current start)" : "pm2 error log";
        sources.push_back({name, std::move(lines), older});
      }
    }
  } else if (manager == "systemd") {
    auto [text, err] = systemd::RecentLogs(domain, svc.Name, diagLogLines);
    if (!err && !text.empty()) sources.push_back({"journalctl", strfmt::Split(text, "\n")});
  }
  if (!probeHost.empty()) {
    if (auto provider = Provider()) {
      auto lines = tailFileLines(provider->LogDir() + "/" + probeHost + ".error.log", diagLogLines);
      lines = freshLogLines(lines, std::chrono::system_clock::now());
      // A line written before the web server, the app or its pool last
      // started, or before zun last changed them or the file the line
      // names, tells of an earlier state: shown as such, never weighed.
      int64_t since = componentsSince(d, domain, svc, *provider, probeHost);
      std::vector<std::string> current, earlier;
      for (auto& l : lines) {
        (lineIsEarlier(l, since, Cfg.ZunHome) ? earlier : current).push_back(std::move(l));
      }
      if (!current.empty()) sources.push_back({provider->Name + " error log", std::move(current)});
      if (!earlier.empty()) {
        sources.push_back({provider->Name + " error log (before the last start or change)", std::move(earlier), true});
      }
    }
  }
  if (sources.empty()) {
    d.skip("logs", "no logs readable (may need root, or nothing logged yet)");
    return;
  }
  int matched = 0;
  std::set<std::string> seen;
  std::set<std::string> mergedKinds;
  bool staleFound = false;
  for (const auto& src : sources) {
    if (src.older) continue;
    for (const auto& l : src.lines) {
      if (!staleFound) {
        std::string path = staleZunPath(l, Cfg.ZunHome);
        if (!path.empty()) {
          size_t at = path.find("/domains/");
          std::string oldRoot = at == 0 ? path : path.substr(0, at);
          d.addCause("config",
                     strfmt::Sprintf("the web server references %s -- outside the current ZUN_HOME (%s); a config from "
                                     "a previous installation is still active",
                                     oldRoot, Cfg.ZunHome),
                     confHigh,
                     {"sudo grep -rln " + strfmt::ShellQuote(oldRoot) +
                      " /etc/nginx /etc/apache2 2>/dev/null   # find the stale config; zun setup / zun host add "
                      "regenerate zun-managed ones"});
          d.addEvidence(src.name, {l});
          ++matched;
          staleFound = true;
        }
      }
      const logPattern* p = phpSocketDenial(l, svc);
      if (!p) p = matchLogPattern(l);
      if (!p || seen.count(p->substr)) continue;
      seen.insert(p->substr);
      std::string fix = strfmt::ReplaceAll(p->fix, "<target>", d.target);
      fix = strfmt::ReplaceAll(fix, "<dir>", strfmt::ShellWord(d.dir));
      fix = strfmt::ReplaceAll(fix, "<host>", probeHost);
      // A fix is run as printed: the port is filled in when there is one.
      if (svc.Port != 0) fix = strfmt::ReplaceAll(fix, "<port of this service>", std::to_string(svc.Port));
      // Two patterns of one kind (node names a missing module both ways)
      // are one finding: the cause is named and fixed once.
      if (mergedKinds.insert(p->kind).second) mergeLogPattern(d, *p, fix);
      d.addEvidence(src.name, {l});
      ++matched;
    }
  }
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.name);
  std::string joined = strfmt::Join(names, ", ");
  if (matched > 0) {
    d.warn("logs", strfmt::Sprintf("%d known error pattern(s) in %s -- see evidence below", matched, joined));
    return;
  }
  d.pass("logs", strfmt::Sprintf("scanned %s -- no known error patterns", joined));
  if (d.failed && d.evidence.empty()) {
    // The first log of the current run; an older one only when there is
    // no other.
    auto shown = std::find_if(sources.begin(), sources.end(), [](const logSource& s) { return !s.older; });
    if (shown == sources.end()) shown = sources.begin();
    const auto& lines = shown->lines;
    size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
    d.addEvidence(shown->name, std::vector<std::string>(lines.begin() + from, lines.end()));
  }
}

}  // namespace zun::diagnosis
