// The log scan of a diagnosis: the ends of the service's own error log and
// of the web server's error log for the host, searched for known error
// patterns and for paths into a previous workspace.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "engine.h"
#include "config/config.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "procfs/procfs.h"
#include "phpfpm/phpfpm.h"
#include "phpfpm/platform.h"
#include "pm2/pm2.h"
#include "rootstep/rootstep.h"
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

std::optional<NamedFile> pythonFrameAbove(const std::vector<std::string>& lines, size_t index) {
  // '  File "/srv/app.py", line 1, in <module>', pm2's prefix before it.
  for (size_t i = index; i-- > 0;) {
    const std::string& l = lines[i];
    size_t at = l.find("File \"");
    if (at == std::string::npos) {
      // The traceback begins the report: nothing above it is of this one.
      if (l.find("Traceback (most recent call last)") != std::string::npos) break;
      continue;
    }
    size_t close = l.find("\", line ", at + 6);
    if (close == std::string::npos) continue;
    std::string file = l.substr(at + 6, close - (at + 6));
    const char* digits = l.c_str() + close + 8;
    int n = 0;
    while (*digits >= '0' && *digits <= '9' && n < 100000000) n = n * 10 + (*digits++ - '0');
    if (file.empty() || n == 0) continue;
    return NamedFile{file, n};
  }
  return std::nullopt;
}

std::string pythonVenvInstalling(const std::string& dir, const std::string& module) {
  auto listed = osutil::ReadRegularFile(dir + "/requirements.txt", 1 << 20);
  if (!listed) return "";
  // Requirement names compare without case, '-' and '_' alike.
  auto norm = [](std::string s) { return strfmt::ReplaceAll(strfmt::ToLower(s), "_", "-"); };
  bool lists = false;
  for (const auto& raw : strfmt::Split(*listed, "\n")) {
    std::string_view l = strfmt::TrimSpace(raw);
    size_t end = l.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");
    if (norm(std::string(l.substr(0, end))) == norm(module)) lists = true;
  }
  if (!lists) return "";
  for (const char* venv : {"venv", ".venv", "env"}) {
    std::string pip = std::string(venv) + "/bin/pip";
    if (osutil::Stat(dir + "/" + pip)) return pip;
  }
  return "";
}

bool pythonStandardModule(const std::string& module) {
  // The modules python needs to start at all, and its builtins: no file of
  // them may be in its library.
  static const std::set<std::string> core = {
      "encodings", "codecs", "io", "abc", "os", "sys", "site", "stat", "posixpath", "genericpath", "_collections_abc",
      "_sitebuiltins", "builtins", "_io", "posix", "_codecs", "_signal", "_abc", "_stat", "_thread", "_warnings",
      "_weakref", "marshal", "time", "errno", "zipimport", "_imp", "_frozen_importlib", "_frozen_importlib_external"};
  if (module.empty() || core.count(module)) return !module.empty();
  // The rest: a module of the system's python3 library.
  auto entries = osutil::ReadDir("/usr/lib");
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (!e.name.starts_with("python3.")) continue;
    std::string lib = pathutil::Join({"/usr/lib", e.name});
    if (osutil::Stat(pathutil::Join({lib, module + ".py"})) ||
        osutil::Stat(pathutil::Join({lib, module, "__init__.py"}))) {
      return true;
    }
  }
  return false;
}

const std::vector<logPattern>& logPatterns() {
  static const std::vector<logPattern> patterns = {
      {"eaddrinuse", "port", "port already in use (EADDRINUSE)",
       "lsof -i :<port of this service>   # find the conflicting process, then: zun service restart <target>"},
      {"cannot find module", "deps", "Node.js dependency missing (Cannot find module)",
       "cd <dir> && npm install && zun service restart <target>"},
      {"module_not_found", "deps", "Node.js dependency missing (MODULE_NOT_FOUND)",
       "cd <dir> && npm install && zun service restart <target>"},
      {"modulenotfounderror", "deps", "Python dependency missing (ModuleNotFoundError)",
       "cd <dir> && pip install -r requirements.txt && zun service restart <target>   # where pip refuses an "
       "externally managed python3 (Debian's own), install the module's package: sudo apt install python3-<module>"},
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
  return tailFile(path, n).value_or(std::vector<std::string>{});
}

Result<std::vector<std::string>> tailFile(const std::string& path, int n) {
  auto file = osutil::File::OpenRegular(path);
  if (!file) return Fail(file.error());
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  uint64_t size = static_cast<uint64_t>(std::max<int64_t>(info->size, 0));
  uint64_t from = size > diagLogTailBytes ? size - diagLogTailBytes : 0;
  std::string buf(size - from, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto r = file->ReadAt(buf.data() + got, buf.size() - got, from + got);
    if (!r) return Fail(r.error());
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
  // php-fpm: [13-Dec-2026 14:01:05]
  if (s.size() >= 22 && s[0] == '[' && digits(s, 1, 2) && s[3] == '-' && wordChars(s, 4, 3) && s[7] == '-' &&
      digits(s, 8, 4) && s[12] == ' ' && digits(s, 13, 2) && s[15] == ':' && digits(s, 16, 2) && s[18] == ':' &&
      digits(s, 19, 2) && s[21] == ']') {
    int month = monthNumber(s.substr(4, 3));
    if (month != 0) {
      return localTime(number(s, 8, 4), month, number(s, 1, 2), number(s, 13, 2), number(s, 16, 2), number(s, 19, 2));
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

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted field at s[*at] (the quote), unescaped; *at moves past
// its closing quote.
std::optional<std::string> quotedField(std::string_view s, size_t* at) {
  if (*at >= s.size() || s[*at] != '"') return std::nullopt;
  std::string out;
  for (size_t i = *at + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *at = i + 1;
      return out;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    int hi = 0, lo = 0;
    if (e == 'x' && i + 2 < s.size() && (hi = hexDigit(s[i + 1])) >= 0 && (lo = hexDigit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    switch (e) {
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: out += e; break;  // \" and \\ stand for themselves
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<AccessRequest> parseAccessLine(std::string_view s) {
  // 127.0.0.1 - - [17/Dec/2026:05:51:52 +0000] "GET / HTTP/1.1" 403 437 "-" "curl/7.88.1"
  AccessRequest r;
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  r.client = std::string(s.substr(0, sp));
  size_t open = s.find(" [", sp);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view t = s.substr(open + 2);
  if (t.size() < 27 || !digits(t, 0, 2) || t[2] != '/' || t[6] != '/' || !digits(t, 7, 4) || t[11] != ':' ||
      !digits(t, 12, 2) || t[14] != ':' || !digits(t, 15, 2) || t[17] != ':' || !digits(t, 18, 2) || t[20] != ' ' ||
      (t[21] != '+' && t[21] != '-') || !digits(t, 22, 4) || t[26] != ']') {
    return std::nullopt;
  }
  int month = monthNumber(t.substr(3, 3));
  int day = number(t, 0, 2), year = number(t, 7, 4);
  int hour = number(t, 12, 2), minute = number(t, 15, 2), second = number(t, 18, 2);
  if (month == 0 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  int offset = (number(t, 22, 2) * 60 + number(t, 24, 2)) * (t[21] == '-' ? -1 : 1);
  r.when = sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute - offset} + seconds{second};
  size_t at = open + 2 + 27;
  if (at >= s.size() || s[at] != ' ') return std::nullopt;
  ++at;
  auto request = quotedField(s, &at);
  if (!request) return std::nullopt;
  auto words = strfmt::Split(*request, " ");
  if (words.size() == 3) {
    r.method = words[0];
    r.target = words[1];
  }
  // The status, then the size.
  if (at + 5 > s.size() || s[at] != ' ' || !digits(s, at + 1, 3) || s[at + 4] != ' ') return std::nullopt;
  r.status = number(s, at + 1, 3);
  at = s.find(' ', at + 5);
  if (at == std::string_view::npos || s.substr(at, 2) != " \"") return std::nullopt;
  ++at;
  if (!quotedField(s, &at)) return std::nullopt;  // the referrer
  if (s.substr(at, 2) != " \"") return std::nullopt;
  ++at;
  auto agent = quotedField(s, &at);
  if (!agent) return std::nullopt;
  if (*agent != "-") r.userAgent = std::move(*agent);
  return r;
}

std::optional<AccessRequest> lastFailedClientRequest(const std::vector<std::string>& lines, const std::string& target,
                                                     const std::string& probeAgent,
                                                     std::chrono::system_clock::time_point now,
                                                     std::chrono::seconds window) {
  for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
    auto r = parseAccessLine(*l);
    if (!r || r->method != "GET" || r->target != target || r->status < 400 || r->userAgent.empty() ||
        r->userAgent == probeAgent) {
      continue;
    }
    if (r->when < now - window || r->when > now + std::chrono::minutes(1)) continue;
    return r;
  }
  return std::nullopt;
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

void mergeLogPattern(diagnosis& d, const logPattern& pattern, const std::vector<std::string>& fixes) {
  if (d.causeByKind(pattern.kind)) {
    d.addCauseDetail(pattern.kind, pattern.cause, confHigh, "log evidence: " + pattern.cause, fixes);
    return;
  }
  if (auto proc = d.causeByKind("proc")) {
    // The finding named takes the place of the crash's raw words.
    if (!proc->quoted.empty() && proc->text.ends_with(proc->quoted)) {
      proc->text.resize(proc->text.size() - proc->quoted.size());
      proc->quoted.clear();
    }
    if (proc->text.find(pattern.cause) == std::string::npos) proc->text += " -- " + pattern.cause;
    if (proc->conf < confHigh) proc->conf = confHigh;
    // A fix that mends what the log names and restarts makes a bare
    // restart of the same service one fix too many.
    std::string restart = "zun service restart " + d.target;
    if (std::any_of(fixes.begin(), fixes.end(),
                    [&](const std::string& fix) { return fix.find(restart) != std::string::npos; })) {
      std::erase_if(proc->fixes, [&](const std::string& f) {
        return f == restart || f.starts_with(restart + " ");
      });
    }
    proc->addFixes(fixes);
    return;
  }
  d.addCause(pattern.kind, pattern.cause, confLow, fixes);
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
  if (auto pid = provider.MasterPID()) {
    later(procfs::StartMillis(*pid));
    // A reload starts new workers and lets the old ones go: the oldest
    // worker serving now started at the last reload.
    std::optional<int64_t> reloaded;
    for (auto child : procfs::Children(*pid)) {
      auto line = procfs::CommandLine(child);
      if (line && line->find("shutting down") != std::string::npos) continue;
      if (auto t = procfs::StartMillis(child); t && (!reloaded || *t < *reloaded)) reloaded = t;
    }
    later(reloaded);
  }
  if (auto file = provider.SiteAvailableFile(probeHost)) later(written(*file));
  // A pm2 app that does not run (stopped, deleted, its daemon killed) has
  // no start to date from: what pm2 did last stands for it (its own log
  // and the process list it saves at each start, restart, stop and kill),
  // and the ecosystem file zun wrote last. Lines from before tell of the
  // run that ended.
  if (d.pm2Started == 0 && domainmodel::ProcessProviderFor(svc.Type) == "pm2") {
    if (auto home = pm2::Home()) {
      later(written(pathutil::Join({*home, "pm2.log"})));
      later(written(pathutil::Join({*home, "dump.pm2"})));
    }
    later(written(pm2::EcosystemPath(Store.DomainDir(domain))));
  }
  // The site's files as a deploy or a mended mode left them.
  if (!diagProcessType(svc.Type)) {
    std::string root = resolveDocroot(d.dir, svc);
    for (const auto& path : {root, root + "/index.html", root + "/index.php", root + "/.htaccess"}) {
      if (auto t = changedMillis(path)) later(*t);
    }
  }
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

LineAge ageOfLine(const std::string& line, int64_t since, const std::string& zunHome) {
  auto stamp = webLogTime(line);
  if (!stamp) return LineAge::current;
  // Stamps are whole seconds: a line of the second in which something
  // started or changed may have come before it or after.
  int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(stamp->time_since_epoch()).count();
  int64_t end = start + 1000;
  LineAge age = LineAge::current;
  auto weigh = [&](int64_t t) {
    if (end <= t) {
      age = LineAge::earlier;
    } else if (start <= t && age == LineAge::current) {
      age = LineAge::sameSecond;
    }
  };
  if (since > 0) weigh(since);
  // A file of the workspace the line names (or a folder above it) changed
  // after it: a refused open is history once the mode was mended.
  for (size_t at = 0; age != LineAge::earlier && (at = line.find("\"/", at)) != std::string::npos;) {
    size_t close = line.find('"', at + 1);
    if (close == std::string::npos) break;
    std::string path = line.substr(at + 1, close - at - 1);
    at = close + 1;
    for (std::string p = path; p.starts_with(zunHome + "/"); p = pathutil::Dir(p)) {
      if (auto changed = changedMillis(p)) weigh(*changed);
    }
  }
  return age;
}

std::optional<int64_t> webLogPID(const std::string& whole) {
  std::string_view line = std::string_view(whole).substr(0, kErrorLineScan);
  size_t at = std::string_view::npos;
  // nginx: "... [error] 327#327: ..."; apache: "... [pid 1234:tid 5] ...".
  if (size_t n = line.find(" [pid "); n != std::string_view::npos) {
    at = n + 6;
  } else if (digits(line, 0, 4) && line.size() > 20) {
    size_t close = line.find("] ", 20);
    if (close != std::string_view::npos) at = close + 2;
  }
  if (at == std::string_view::npos) return std::nullopt;
  int64_t pid = 0;
  size_t i = at;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && pid < (int64_t{1} << 40)) pid = pid * 10 + (line[i++] - '0');
  if (i == at || i >= line.size() || (line[i] != '#' && line[i] != ':' && line[i] != ']')) return std::nullopt;
  return pid;
}

bool lineIsEarlier(const std::string& line, int64_t since, const std::string& zunHome) {
  return ageOfLine(line, since, zunHome) == LineAge::earlier;
}

namespace {

// The path after "in " up to " on line N" (PHP's own messages), with N.
std::optional<std::pair<std::string, int>> phpWhere(std::string_view text) {
  for (size_t at = 0; (at = text.find(" in /", at)) != std::string_view::npos; ++at) {
    std::string_view rest = text.substr(at + 4);
    size_t on = rest.find(" on line ");
    if (on == std::string_view::npos) continue;
    std::string_view path = rest.substr(0, on);
    if (path.find_first_of(" \t\"") != std::string_view::npos) continue;
    int n = 0;
    size_t i = on + 9;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && n < 100000000) n = n * 10 + (rest[i++] - '0');
    if (i == on + 9) continue;
    return std::pair{std::string(path), n};
  }
  return std::nullopt;
}

// An uncaught Error names its place "in /srv/a/index.php:3": the place,
// and the message cut before it.
std::optional<std::pair<std::string, int>> phpUncaughtWhere(std::string_view& message) {
  size_t in = message.rfind(" in /");
  if (in == std::string_view::npos) return std::nullopt;
  std::string_view place = message.substr(in + 4);
  size_t colon = place.rfind(':');
  std::string_view digits = colon == std::string_view::npos ? "" : place.substr(colon + 1);
  if (digits.empty() || digits.size() >= 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto where = std::pair{std::string(place.substr(0, colon)), std::stoi(std::string(digits))};
  message = message.substr(0, in);
  return where;
}

// The function PHP calls undefined ("Call to undefined function exec()"),
// without its namespace; empty when the message names none.
std::string phpUndefinedFunction(std::string_view message) {
  constexpr std::string_view marker = "call to undefined function ";
  std::string lower = strfmt::ToLower(std::string(message));
  size_t at = lower.find(marker);
  if (at == std::string::npos) return "";
  size_t from = at + marker.size();
  size_t close = message.find('(', from);
  if (close == std::string_view::npos || close == from || close - from > 100) return "";
  std::string_view name = message.substr(from, close - from);
  if (size_t ns = name.rfind('\\'); ns != std::string_view::npos) name.remove_prefix(ns + 1);
  return std::string(name);
}

// Whether line n of the file as it is now still holds what PHP complains
// of: the function it calls undefined, or the start of the message it
// raised. A parse error or a file that cannot be read is taken as held.
bool phpLineHolds(const std::string& path, int n, const NamedFailure& f) {
  if (f.what == "a PHP parse error" || n <= 0) return true;
  auto text = osutil::ReadRegularFile(path, 4 << 20);
  if (!text) return true;
  auto lines = strfmt::Split(*text, "\n");
  if (static_cast<size_t>(n) > lines.size()) return false;
  const std::string& l = lines[static_cast<size_t>(n) - 1];
  if (!f.name.empty()) return l.find(f.name) != std::string::npos;
  std::string_view m = f.message;
  if (m.starts_with("Uncaught ")) {
    size_t colon = m.find(": ");
    if (colon != std::string_view::npos) m.remove_prefix(colon + 2);
  }
  m = m.substr(0, 24);
  return m.empty() || l.find(m) != std::string::npos;
}

// The first double-quoted absolute path of a line.
std::string quotedPath(std::string_view line) {
  size_t at = line.find("\"/");
  if (at == std::string_view::npos) return "";
  size_t close = line.find('"', at + 1);
  return close == std::string_view::npos ? "" : std::string(line.substr(at + 1, close - at - 1));
}

// The unix socket a line names ("unix:/run/php/x.sock").
std::string socketPath(std::string_view line) {
  size_t at = line.find("unix:/");
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + 5);
  return std::string(rest.substr(0, rest.find_first_of(": \t\",)")));
}

}  // namespace

std::string missingSocketNamed(std::string_view line) {
  line = line.substr(0, kErrorLineScan);
  if (line.find("(2: No such file or directory)") != std::string_view::npos &&
      line.find("connect() to unix:/") != std::string_view::npos) {
    return socketPath(line);
  }
  constexpr std::string_view apache = "Unix domain socket /";
  size_t at = line.find(apache);
  if (at == std::string_view::npos || line.find("(2)No such file or directory: ") == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + apache.size() - 1);
  return std::string(rest.substr(0, rest.find_first_of(" \t")));
}

namespace {

// What php wrote, from an nginx line that relays it; the line itself
// otherwise.
std::string_view fastCGIQuote(std::string_view line) {
  constexpr std::string_view marker = "FastCGI sent in stderr: \"";
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return line;
  std::string_view quoted = line.substr(at + marker.size());
  // nginx closes the quote before its own words ("... while reading
  // response header from upstream, client: ..."); a line it cut at its
  // bound has no end.
  size_t end = quoted.find("\" while ");
  if (end == std::string_view::npos) end = quoted.rfind("\", ");
  return end == std::string_view::npos ? quoted : quoted.substr(0, end);
}

// A PHP fatal error that one of its settings gives: the message up to
// its " in <file> on line <n>", and that place.
NamedFailure phpSettingFailure(std::string_view message, const char* kind, const char* what) {
  NamedFailure f;
  auto where = phpWhere(message);
  if (where) message = message.substr(0, message.find(" in " + where->first));
  f.kind = kind;
  f.what = what;
  f.message = std::string(strfmt::TrimSpace(message.substr(0, 200)));
  if (size_t end = f.message.find('"'); end != std::string::npos) f.message.resize(end);
  if (where) {
    f.path = where->first;
    f.line = where->second;
  }
  return f;
}

}  // namespace

// The configuration files apache's conf-enabled folder holds, in the
// order apache includes them.
std::vector<std::string> apacheConfEnabled(const hostprovider::Provider& provider) {
  std::vector<std::string> files;
  std::string confEnabled = pathutil::Join({pathutil::Dir(provider.SitesEnabled()), "conf-enabled"});
  if (auto entries = osutil::ReadDir(confEnabled)) {
    std::vector<std::string> names;
    for (const auto& e : *entries) {
      if (e.name.ends_with(".conf")) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) files.push_back(pathutil::Join({confEnabled, name}));
  }
  return files;
}

std::string upstreamAddress(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string name = strfmt::ToLower(url.substr(0, scheme));
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A unix socket or a named upstream group has no port of its own.
  if (rest.empty() || rest.starts_with("unix:")) return "";
  size_t bracket = rest.rfind(']');
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    return std::string(rest);
  }
  if (name == "http" || name == "ws") return std::string(rest) + ":80";
  if (name == "https" || name == "wss") return std::string(rest) + ":443";
  return "";
}

namespace {

// "<host>:<port>" as the app's driver wrote it; "" when the port is no
// number.
std::string hostPort(std::string_view host, std::string_view port) {
  if (host.empty() || port.empty() || port.size() > 5) return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace

std::optional<PortService> serviceOfPort(int port, const std::function<bool(const std::string&)>& installed) {
  static const struct {
    int port;
    const char* name;
    std::vector<const char*> units;
  } known[] = {
      {3306, "MariaDB/MySQL", {"mariadb", "mysql"}},
      {5432, "PostgreSQL", {"postgresql"}},
      {6379, "Redis", {"redis-server"}},
      {11211, "memcached", {"memcached"}},
      {27017, "MongoDB", {"mongod"}},
  };
  for (const auto& k : known) {
    if (k.port != port) continue;
    PortService s{k.name, ""};
    for (const char* unit : k.units) {
      if (installed(unit)) {
        s.unit = unit;
        break;
      }
    }
    return s;
  }
  return std::nullopt;
}

std::optional<PortService> serviceOfPort(int port) {
  return serviceOfPort(port, [](const std::string& unit) {
    // The service command starts a unit by its init script or its
    // systemd unit file.
    return static_cast<bool>(osutil::Stat("/etc/init.d/" + unit)) ||
           static_cast<bool>(osutil::Stat("/lib/systemd/system/" + unit + ".service"));
  });
}

MySQLListenSettings readMySQLListenSettings(
    const std::vector<std::string>& files,
    const std::function<std::optional<std::string>(const std::string&)>& read,
    const std::function<std::vector<std::string>(const std::string&)>& list) {
  MySQLListenSettings out;
  std::set<std::string> seen;
  std::function<void(const std::string&, int)> readFile = [&](const std::string& file, int depth) {
    if (depth > 8 || !seen.insert(file).second) return;
    auto text = read(file);
    if (!text) return;
    bool server = false, clientServer = false;
    auto lines = strfmt::Split(*text, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view l = strfmt::TrimSpace(lines[i]);
      if (l.starts_with("!includedir")) {
        std::string folder(strfmt::TrimSpace(l.substr(11)));
        auto names = list(folder);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
          if (name.ends_with(".cnf")) readFile(pathutil::Join({folder, name}), depth + 1);
        }
        continue;
      }
      if (l.starts_with("!include")) {
        readFile(std::string(strfmt::TrimSpace(l.substr(8))), depth + 1);
        continue;
      }
      if (l.empty() || l.front() == '#' || l.front() == ';') continue;
      if (l.front() == '[') {
        std::string group = strfmt::ToLower(strfmt::TrimSpace(l.substr(1, l.find(']') - 1)));
        server = group == "mysqld" || group == "mariadb" || group == "mariadbd" || group == "server";
        clientServer = group == "client-server";
        continue;
      }
      if (!server && !clientServer) continue;
      std::string_view option = l.substr(0, l.find('#'));
      size_t eq = option.find('=');
      std::string name = strfmt::ReplaceAll(strfmt::ToLower(strfmt::TrimSpace(option.substr(0, eq))), "_", "-");
      if (name.starts_with("loose-")) name = name.substr(6);
      std::string value = eq == std::string_view::npos ? "" : std::string(strfmt::TrimSpace(option.substr(eq + 1)));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      MySQLSetting at{file, static_cast<int>(i + 1), std::string(strfmt::TrimSpace(option)), value};
      if (name == "socket") {
        out.socket = at;
      } else if (!server) {
        continue;
      } else if (name == "skip-networking") {
        std::string v = strfmt::ToLower(value);
        bool off = v == "0" || v == "off" || v == "false";
        out.skipNetworking = off ? std::nullopt : std::optional(at);
      } else if (name == "port") {
        out.port = at;
      } else if (name == "bind-address") {
        out.bindAddress = at;
      } else if (name == "max-connections") {
        out.maxConnections = at;
      } else if (name == "read-only") {
        // A bare option turns it on; the last one read decides.
        std::string v = strfmt::ToLower(value);
        bool off = v == "0" || v == "off" || v == "false";
        out.readOnly = off ? std::nullopt : std::optional(at);
      }
    }
  };
  for (const auto& file : files) readFile(file, 0);
  return out;
}

namespace {
// The settings of the machine's MySQL or MariaDB option files and their
// includes, as the server reads them.
MySQLListenSettings systemMySQLSettings() {
  return readMySQLListenSettings(
      {"/etc/my.cnf", "/etc/mysql/my.cnf"},
      [](const std::string& file) -> std::optional<std::string> {
        auto text = osutil::ReadRegularFile(file, 1 << 20);
        if (!text) return std::nullopt;
        return *text;
      },
      [](const std::string& folder) {
        std::vector<std::string> names;
        if (auto entries = osutil::ReadDir(folder)) {
          for (const auto& e : *entries) {
            if (!e.isDir) names.push_back(e.name);
          }
        }
        return names;
      });
}
}  // namespace

std::pair<std::string, std::vector<std::string>> redirectLimitCause(int64_t limit,
                                                                    const std::vector<Engine::RuleAt>& rules,
                                                                    const std::string& message) {
  std::string text = strfmt::Sprintf("apache stops after %d internal redirects", limit);
  std::vector<std::string> fixes;
  size_t named = std::min(rules.size(), Engine::kRulesNamed);
  if (rules.size() == 1) {
    text += strfmt::Sprintf(": the rule at %s:%d (%s) rewrites its own result again", rules[0].file,
                            static_cast<int64_t>(rules[0].line), rules[0].text);
  } else if (!rules.empty()) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < named; ++i) {
      shown.push_back(strfmt::Sprintf("%s:%d (%s)", rules[i].file, static_cast<int64_t>(rules[i].line),
                                      rules[i].text));
    }
    text += ": one of the rules at " + strfmt::Join(shown, ", ") +
            (rules.size() > named ? " or of the further ones in those files" : "") + " rewrites its own result again";
  }
  text += " (" + message + ")";
  for (size_t i = 0; i < named; ++i) {
    fixes.push_back(editFix(rules[i].file, rules[i].line,
                            "line %d: the rule matches what it made; take it out, or put a RewriteCond above it "
                            "that leaves its own result alone"));
  }
  return {text, fixes};
}

std::string refusedAddress(const NamedFailure& f) {
  if (f.name.empty() && f.path == "mysql") return "127.0.0.1:3306";
  return f.name;
}

int localPortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size() || address.size() - colon > 6) return 0;
  std::string host = address.substr(0, colon);
  // Only this machine's own IPv4 addresses are asked whether anything
  // listens there.
  if (host != "localhost" && !host.starts_with("127.")) return 0;
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

std::function<bool(const std::string&)> refusalListensNow(const std::vector<std::string>& lines) {
  // node's report of a refusal names the address on its first line only
  // ("code: 'ECONNREFUSED'" follows): when every address named listens
  // now, all the report's lines are of that past.
  bool listens = false;
  for (const auto& l : lines) {
    auto f = refusedConnection(l);
    if (!f) continue;
    int port = localPortOf(refusedAddress(*f));
    if (port == 0) continue;
    listens = tcpListening(port);
    if (!listens) break;
  }
  if (!listens) return [](const std::string&) { return false; };
  return [](const std::string& l) {
    // A line that names an address is past where that is this machine's.
    auto f = refusedConnection(l);
    if (f && !refusedAddress(*f).empty()) return localPortOf(refusedAddress(*f)) != 0;
    return lowerForMatch(l).find("econnrefused") != std::string::npos;
  };
}

std::optional<NamedFailure> unresolvedName(std::string_view line) {
  // Offsets found in it are used in the line: the same length, ASCII only.
  std::string lower = strfmt::ToLower(line);
  NamedFailure f;
  f.kind = "unresolved";
  f.what = "a name the app connects to that does not resolve";
  // node: "Error: getaddrinfo ENOTFOUND db.internal" (EAI_AGAIN: the
  // resolver gave no answer in time).
  for (std::string_view code : {"getaddrinfo enotfound ", "getaddrinfo eai_again "}) {
    size_t at = lower.find(code);
    if (at == std::string::npos) continue;
    std::string_view rest = line.substr(at + code.size());
    std::string_view name = rest.substr(0, rest.find_first_of(" \t'\",:;)"));
    if (name.empty()) return std::nullopt;
    f.name = std::string(name);
    f.message = std::string(line.substr(at, code.size() + name.size()));
    return f;
  }
  // python: "socket.gaierror: [Errno -2] Name or service not known",
  // "[Errno -3] Temporary failure in name resolution"; no name in it.
  for (std::string_view words : {"name or service not known", "temporary failure in name resolution"}) {
    size_t at = lower.find(words);
    size_t from = lower.rfind("socket.gaierror: ", at);
    if (at == std::string::npos || from == std::string::npos) continue;
    f.message = std::string(line.substr(from, at + words.size() - from));
    return f;
  }
  return std::nullopt;
}

std::function<bool(const std::string&)> resolvedNow(const std::vector<std::string>& lines,
                                                    const std::function<bool(const std::string&)>& resolves) {
  // node's report names the name on its first line only ("code:
  // 'ENOTFOUND'", "hostname: ..." follow): when every name it could not
  // resolve resolves now, all the report's lines are of that past.
  bool any = false;
  for (const auto& l : lines) {
    auto f = unresolvedName(l);
    if (!f || f->name.empty()) continue;
    if (!resolves(f->name)) return [](const std::string&) { return false; };
    any = true;
  }
  if (!any) return [](const std::string&) { return false; };
  return [](const std::string& l) {
    if (unresolvedName(l)) return true;
    std::string lower = lowerForMatch(l);
    return lower.find("enotfound") != std::string::npos || lower.find("eai_again") != std::string::npos ||
           lower.find("getaddrinfo") != std::string::npos;
  };
}

std::optional<NamedFailure> refusedConnection(std::string_view line) {
  // Offsets found in it are used in the line: the same length, ASCII only.
  std::string lower = strfmt::ToLower(line);
  NamedFailure f;
  f.kind = "upstream-refused";
  f.what = "an address the app connects to that refuses it";
  // node: "Error: connect ECONNREFUSED 127.0.0.1:3306".
  if (size_t at = lower.find("econnrefused "); at != std::string::npos) {
    std::string_view rest = line.substr(at + 13);
    std::string_view address = rest.substr(0, rest.find_first_not_of("0123456789abcdefABCDEF.:[]"));
    size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) f.name = hostPort(address.substr(0, colon), address.substr(colon + 1));
    size_t from = lower.rfind("connect econnrefused", at);
    from = from != std::string::npos && from + 8 == at ? from : at;
    f.message = std::string(line.substr(from, at + 13 + address.size() - from));
    return f.name.empty() ? std::nullopt : std::optional<NamedFailure>(f);
  }
  // PHP's MySQL drivers: "SQLSTATE[HY000] [2002] Connection refused"
  // names no address; a host without a port is MySQL's own 3306.
  if (size_t at = lower.find("[2002] connection refused"); at != std::string::npos) {
    size_t from = lower.rfind("sqlstate[", at);
    from = from != std::string::npos && at - from < 20 ? from : at;
    f.message = std::string(line.substr(from, at + 25 - from));
    f.path = "mysql";
    return f;
  }
  // python's drivers around "[Errno 111] Connection refused" (redis:
  // "Error 111 connecting to localhost:6379. Connection refused.";
  // psycopg: "connection to server at "127.0.0.1", port 5432 failed:
  // Connection refused").
  bool errno111 = lower.find("[errno 111] connection refused") != std::string::npos;
  size_t redis = lower.find("error 111 connecting to ");
  size_t pg = lower.find("connection to server at \"");
  if (!errno111 && redis == std::string::npos &&
      (pg == std::string::npos || lower.find("connection refused", pg) == std::string::npos)) {
    return std::nullopt;
  }
  f.message = errno111 ? "[Errno 111] Connection refused" : "Connection refused";
  auto quoted = [&](std::string_view marker, char quote) -> std::string_view {
    size_t at = lower.find(marker);
    if (at == std::string::npos) return {};
    std::string_view rest = line.substr(at + marker.size());
    return rest.substr(0, std::min(rest.find(quote), rest.size()));
  };
  if (redis != std::string::npos) {
    std::string_view rest = line.substr(redis + 24);
    std::string_view address = rest.substr(0, rest.find_first_of(" "));
    if (address.ends_with('.')) address.remove_suffix(1);
    size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) f.name = hostPort(address.substr(0, colon), address.substr(colon + 1));
    f.message = "Error 111 connecting to " + std::string(address) + ". Connection refused.";
  } else if (pg != std::string::npos) {
    std::string_view host = quoted("connection to server at \"", '"');
    size_t port = lower.find("\", port ", pg);
    if (port != std::string::npos) {
      std::string_view digits = line.substr(port + 8);
      digits = digits.substr(0, digits.find_first_not_of("0123456789"));
      f.name = hostPort(host, digits);
      f.message = strfmt::Sprintf("connection to server at \"%s\", port %s failed: Connection refused", host, digits);
    }
  } else if (auto host = quoted("host='", '\''); !host.empty()) {
    // urllib3: "HTTPConnectionPool(host='127.0.0.1', port=8000)".
    size_t port = lower.find("port=");
    if (port != std::string::npos) {
      std::string_view digits = line.substr(port + 5);
      f.name = hostPort(host, digits.substr(0, digits.find_first_not_of("0123456789")));
    }
  } else if (auto mysql = quoted("mysql server on '", '\''); !mysql.empty()) {
    // PyMySQL: "Can't connect to MySQL server on '127.0.0.1' ([Errno 111]
    // Connection refused)": MySQL's own port.
    f.name = mysql.find(':') == std::string_view::npos ? std::string(mysql) + ":3306" : std::string(mysql);
  }
  return f;
}

std::optional<NamedFailure> databaseLoginRefused(std::string_view line) {
  // Offsets found in it are used in the line: the same length, ASCII only.
  std::string lower = strfmt::ToLower(line);
  NamedFailure f;
  f.kind = "db-login";
  if (size_t at = lower.find("access denied for user '"); at != std::string::npos) {
    // 'u'@'h' (using password: YES)
    size_t userAt = at + 24;
    size_t userEnd = line.find('\'', userAt);
    if (userEnd == std::string_view::npos || userEnd == userAt || line.substr(userEnd, 3) != "'@'") {
      return std::nullopt;
    }
    size_t hostEnd = line.find('\'', userEnd + 3);
    if (hostEnd == std::string_view::npos) return std::nullopt;
    size_t using_ = lower.find(" (using password: ", hostEnd);
    if (using_ != hostEnd + 1) return std::nullopt;
    size_t close = line.find(')', using_);
    if (close == std::string_view::npos) return std::nullopt;
    f.what = "MariaDB/MySQL";
    f.name = std::string(line.substr(userAt, userEnd - userAt));
    f.path = std::string(line.substr(userAt - 1, hostEnd + 2 - userAt));
    f.message = std::string(line.substr(at, close + 1 - at));
    f.line = lower.substr(using_ + 18, 2) == "no" ? 1 : 0;
    return f;
  }
  if (size_t at = lower.find("password authentication failed for user \""); at != std::string::npos) {
    size_t userAt = at + 41;
    size_t userEnd = line.find('"', userAt);
    if (userEnd == std::string_view::npos || userEnd == userAt) return std::nullopt;
    f.what = "PostgreSQL";
    f.name = std::string(line.substr(userAt, userEnd - userAt));
    f.path = std::string(line.substr(userAt - 1, userEnd + 2 - userAt));
    f.message = std::string(line.substr(at, userEnd + 1 - at));
    return f;
  }
  return std::nullopt;
}

std::optional<NamedFailure> databaseRightsRefused(std::string_view line) {
  // Offsets found in it are used in the line: the same length, ASCII only.
  std::string lower = strfmt::ToLower(line);
  NamedFailure f;
  f.kind = "db-rights";
  f.what = "MariaDB/MySQL";
  size_t at = lower.find("access denied for user '");
  size_t userAt = at + 24;
  if (at == std::string::npos) {
    at = lower.find(" command denied to user '");
    if (at == std::string::npos) return std::nullopt;
    userAt = at + 25;
    // The command's word before it: "SELECT command denied".
    at = lower.find_last_of(" :", at - 1);
    at = at == std::string::npos ? 0 : at + 1;
  }
  size_t userEnd = line.find('\'', userAt);
  if (userEnd == std::string_view::npos || userEnd == userAt || line.substr(userEnd, 3) != "'@'") return std::nullopt;
  size_t hostEnd = line.find('\'', userEnd + 3);
  if (hostEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(hostEnd + 1);
  size_t end = 0;
  if (rest.starts_with(" to database '")) {
    size_t close = rest.find('\'', 14);
    if (close == std::string_view::npos || close == 14) return std::nullopt;
    f.database = std::string(rest.substr(14, close - 14));
    end = close + 1;
  } else if (rest.starts_with(" for table ")) {
    std::string_view table = rest.substr(11);
    if (table.starts_with('`')) {
      // `db`.`table`
      size_t close = table.find('`', 1);
      if (close == std::string_view::npos || close == 1) return std::nullopt;
      if (table.substr(close, 3) == "`.`") {
        f.database = std::string(table.substr(1, close - 1));
        close = table.find('`', close + 3);
        if (close == std::string_view::npos) return std::nullopt;
      }
      end = 11 + close + 1;
    } else if (table.starts_with('\'')) {
      size_t close = table.find('\'', 1);
      if (close == std::string_view::npos || close == 1) return std::nullopt;
      end = 11 + close + 1;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The server's error number before its words: "ERROR 1044 (42000): ".
  size_t from = at;
  if (size_t error = lower.rfind("error ", at); error != std::string::npos && lower.find("): ", error) + 3 == at) {
    from = error;
  }
  f.name = std::string(line.substr(userAt, userEnd - userAt));
  f.path = std::string(line.substr(userAt - 1, hostEnd + 2 - userAt));
  f.message = std::string(line.substr(from, hostEnd + 1 + end - from));
  return f;
}

std::optional<NamedFailure> databaseServerError(std::string_view line) {
  // Offsets found in it are used in the line: the same length, ASCII only.
  std::string lower = strfmt::ToLower(line);
  NamedFailure f;
  f.what = "MariaDB/MySQL";
  // The server's error number before its words: "ERROR 1146 (42S02) at
  // line 1: ", "1040 - ".
  auto fromNumber = [&](size_t at, std::string_view number) {
    size_t error = lower.rfind("error " + std::string(number), at);
    if (error != std::string::npos && at - error < 40) return error;
    size_t bare = lower.rfind(std::string(number) + " - ", at);
    if (bare != std::string::npos && bare + number.size() + 3 == at) return bare;
    return at;
  };
  if (size_t at = lower.find("table '"); at != std::string::npos) {
    size_t close = line.find('\'', at + 7);
    if (close == std::string_view::npos || close == at + 7 || lower.substr(close, 15) != "' doesn't exist") {
      return std::nullopt;
    }
    std::string_view named = line.substr(at + 7, close - (at + 7));
    size_t dot = named.find('.');
    f.kind = "db-table";
    f.database = dot == std::string_view::npos ? "" : std::string(named.substr(0, dot));
    f.name = std::string(dot == std::string_view::npos ? named : named.substr(dot + 1));
    size_t from = fromNumber(at, "1146");
    f.message = std::string(line.substr(from, close + 15 - from));
    return f;
  }
  // Only with its number: an app's own "too many connections" is not the
  // server's.
  if (size_t at = lower.find("too many connections");
      at != std::string::npos && (lower.find("1040") != std::string::npos ||
                                  lower.find("er_con_count_error") != std::string::npos)) {
    f.kind = "db-connections";
    size_t from = fromNumber(at, "1040");
    f.message = std::string(line.substr(from, at + 20 - from));
    return f;
  }
  // The account's password expired: let in, but held to SET PASSWORD
  // (1820), or refused at login by a client that cannot take that (1862).
  for (auto [words, number] : {std::pair<std::string_view, std::string_view>{
                                   "you must set password before executing this statement", "1820"},
                               {"your password has expired", "1862"}}) {
    size_t at = lower.find(words);
    if (at == std::string::npos) continue;
    f.kind = "db-expired";
    size_t from = fromNumber(at, number);
    f.message = std::string(line.substr(from, at + words.size() - from));
    return f;
  }
  // Writes refused by a server that runs read-only (1290): "The MariaDB
  // server is running with the --read-only option so it cannot execute
  // this statement"; MySQL's may say --super-read-only.
  if (size_t at = lower.find("read-only option"); at != std::string::npos && lower.find("running with the --") < at &&
                                                  (lower.find("1290") != std::string::npos ||
                                                   lower.find("er_option_prevents_statement") != std::string::npos)) {
    f.kind = "db-readonly";
    size_t start = lower.rfind("the ", lower.rfind("running with the --", at));
    if (start == std::string::npos || at - start > 80) start = lower.rfind("running with the --", at);
    size_t from = fromNumber(start, "1290");
    size_t end = at + 16;
    constexpr std::string_view tail = " so it cannot execute this statement";
    if (lower.compare(end, tail.size(), tail) == 0) end += tail.size();
    f.message = std::string(line.substr(from, end - from));
    return f;
  }
  return std::nullopt;
}

std::optional<NamedFailure> pythonFileNotFound(std::string_view line) {
  constexpr std::string_view marker = "FileNotFoundError: [Errno 2] No such file or directory: '";
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t close = line.find('\'', at + marker.size());
  if (close == std::string_view::npos || close == at + marker.size()) return std::nullopt;
  NamedFailure f;
  f.kind = "py-enoent";
  f.what = "a file the app opens is missing";
  f.path = std::string(line.substr(at + marker.size(), close - at - marker.size()));
  f.message = std::string(line.substr(at, close + 1 - at));
  return f;
}

std::string grantAllCommand(const std::string& client, const std::string& user, const std::string& host,
                            const std::string& database) {
  auto literal = [](const std::string& s) {
    return "'" + strfmt::ReplaceAll(strfmt::ReplaceAll(s, "\\", "\\\\"), "'", "''") + "'";
  };
  std::string sql = "GRANT ALL PRIVILEGES ON `" + strfmt::ReplaceAll(database, "`", "``") + "`.* TO " +
                    literal(user) + "@" + literal(host);
  // Within bash's double quotes only these four keep a meaning.
  std::string quoted;
  for (char c : sql) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return "sudo " + client + " -e \"" + quoted + "\"";
}

std::string unexpireCommand(const std::string& client, const std::string& user) {
  auto literal = [](const std::string& s) {
    return "'" + strfmt::ReplaceAll(strfmt::ReplaceAll(s, "\\", "\\\\"), "'", "''") + "'";
  };
  // Each expired account of the user given its own password again: the
  // server counts that as a change and lets it in, and what the app gives
  // stays right. (PASSWORD EXPIRE NEVER leaves an expired one expired.)
  std::string sql = "SELECT CONCAT('ALTER USER ', QUOTE(User), '@', QUOTE(Host), ' IDENTIFIED VIA ', plugin, "
                    "' USING ', QUOTE(authentication_string), ';') FROM mysql.user WHERE " +
                    (user.empty() ? std::string() : "User = " + literal(user) + " AND ") + "password_expired = 'Y'";
  std::string quoted;
  for (char c : sql) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return "sudo " + client + " -N -r -e \"" + quoted + "\" | sudo " + client;
}

std::string proxyAddress(std::string_view value) {
  value = strfmt::TrimSpace(value);
  if (value.empty()) return "";
  // curl and python take a bare host:port as http's.
  std::string url = value.find("://") == std::string_view::npos ? "http://" + std::string(value) : std::string(value);
  // Credentials before the host are not part of its address.
  size_t scheme = url.find("://");
  size_t at = url.find('@', scheme + 3);
  if (at != std::string::npos && at < url.find_first_of("/?#", scheme + 3)) url.erase(scheme + 3, at + 1 - (scheme + 3));
  return upstreamAddress(url);
}

bool noProxyCovers(std::string_view noProxy, std::string_view host) {
  std::string h = strfmt::ToLower(strfmt::TrimSpace(host));
  for (const auto& entry : strfmt::Split(std::string(noProxy), ",")) {
    std::string e = strfmt::ToLower(strfmt::TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    // An entry may carry a port; the host is what it names.
    if (size_t colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) e.resize(colon);
    // "example.com", ".example.com" and "*.example.com" all name the
    // domain and the hosts within it.
    if (e.starts_with("*")) e = e.substr(1);
    if (e.starts_with(".")) e = e.substr(1);
    if (!e.empty() && (h == e || h.ends_with("." + e))) return true;
  }
  return false;
}

std::optional<NamedFailure> failureInOwnWords(const std::string& whole) {
  // An nginx line that relays php's stderr: php's words are the message,
  // nginx's tail after the quote is not.
  std::string_view line = fastCGIQuote(std::string_view(whole).substr(0, kErrorLineScan));
  // Offsets found in it are used in the line: the same length, ASCII only.
  std::string lower = strfmt::ToLower(line);
  NamedFailure f;
  // node's: "Error: ENOENT: no such file or directory, open '/srv/a/x.json'".
  for (auto [marker, kind, what] :
       {std::tuple{"enoent: no such file or directory, open '", "enoent", "a file the app opens is missing"},
        std::tuple{"eacces: permission denied, open '", "eacces", "a file the app may not read"}}) {
    size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::string_view rest = line.substr(at + std::strlen(marker));
    size_t close = rest.find('\'');
    if (close == std::string_view::npos || close == 0) continue;
    f.kind = kind;
    f.what = what;
    f.path = std::string(rest.substr(0, close));
    f.message = std::string(line.substr(at, std::strlen(marker) + close + 1));
    return f;
  }
  // The word before ": " that names the error ("sqlite3.OperationalError",
  // "OSError"): where the message starts.
  auto errorWordBefore = [&](size_t at) {
    if (at < 2 || line.substr(at - 2, 2) != ": ") return at;
    size_t from = at - 2;
    while (from > 0 && line[from - 1] != ' ' && line[from - 1] != '\t') --from;
    return from;
  };
  // sqlite's, in python's and node's words: "sqlite3.OperationalError:
  // attempt to write a readonly database", "SQLITE_BUSY: database is
  // locked" (another connection holds a transaction the app's waited for
  // in vain).
  struct SqliteWords {
    std::string_view words;
    const char* kind;
    const char* what;
  };
  for (const auto& w : {SqliteWords{"attempt to write a readonly database", "sqlite-readonly",
                                    "a sqlite database the app may not write"},
                        SqliteWords{"database is locked", "sqlite-locked",
                                    "a sqlite database another process holds locked"},
                        SqliteWords{"file is not a database", "sqlite-notadb",
                                    "a sqlite database file that holds other bytes"}}) {
    size_t at = lower.find(w.words);
    if (at == std::string::npos) continue;
    f.kind = w.kind;
    f.what = w.what;
    size_t from = errorWordBefore(at);
    f.message = std::string(line.substr(from, at + w.words.size() - from));
    return f;
  }
  // A write on a read-only file system: python's "OSError: [Errno 30]
  // Read-only file system: '/x'", node's "EROFS: read-only file system,
  // open '/x'".
  for (auto [marker, verbs] : {std::pair{std::string_view("[errno 30] read-only file system: '"), false},
                               std::pair{std::string_view("erofs: read-only file system, "), true}}) {
    size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    size_t open = at + marker.size() - 1;
    if (verbs) open = line.find('\'', open);
    if (open == std::string_view::npos) continue;
    size_t close = line.find('\'', open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    size_t from = verbs ? at : errorWordBefore(at);
    f.kind = "erofs";
    f.what = "a file the app may not write on a read-only file system";
    f.path = std::string(line.substr(open + 1, close - open - 1));
    f.message = std::string(line.substr(from, close + 1 - from));
    return f;
  }
  if (lower.find("require is not defined in es module scope") != std::string::npos ||
      lower.find("err_require_esm") != std::string::npos) {
    f.kind = "esm";
    f.what = "CommonJS code loaded as an ES module";
    f.message = lower.find("err_require_esm") != std::string::npos ? "ERR_REQUIRE_ESM"
                                                                   : "require is not defined in ES module scope";
    return f;
  }
  if (size_t at = lower.find("allowed memory size of "); at != std::string::npos) {
    return phpSettingFailure(line.substr(at), "memory-limit", "PHP's memory_limit");
  }
  // A file auto_prepend_file/auto_append_file names: PHP opens it before
  // any script, so no script is its place ("in Unknown on line 0").
  if (size_t at = lower.find("failed opening required '");
      at != std::string::npos && lower.find("in unknown on line 0") != std::string::npos) {
    if (auto opened = phpFailedOpening(line.substr(at)); opened && !opened->file.empty()) {
      f.kind = "prepend";
      f.what = "a file PHP must run before every script";
      f.path = opened->file;
      f.message = "Failed opening required '" + f.path + "'";
      return f;
    }
  }
  if (size_t at = lower.find("access to the script '"); at != std::string::npos &&
                                                        lower.find("security.limit_extensions") != std::string::npos) {
    std::string_view rest = line.substr(at + 22);
    f.kind = "limit-extensions";
    f.what = "php-fpm's security.limit_extensions";
    f.path = std::string(rest.substr(0, rest.find('\'')));
    f.message = "Access to the script '" + f.path + "' has been denied (see security.limit_extensions)";
    return f;
  }
  // nginx's words when a worker is at its open-files limit: "open() "/x"
  // failed (24: Too many open files)", "accept4() failed (24: ...)".
  constexpr std::string_view emfile = "(24: too many open files)";
  if (size_t at = lower.find(emfile); at != std::string::npos) {
    f.kind = "open-files";
    f.what = "nginx's workers out of open files";
    size_t from = at + 1;
    if (size_t call = lower.rfind("() ", at); call != std::string::npos) {
      while (call > 0 && (std::isalnum(static_cast<unsigned char>(line[call - 1])) || line[call - 1] == '_')) --call;
      from = call;
    }
    size_t end = at + emfile.size() - (from == at + 1 ? 1 : 0);
    f.message = std::string(line.substr(from, end - from));
    return f;
  }
  if (size_t at = lower.find("worker_connections are not enough"); at != std::string::npos) {
    f.kind = "worker-connections";
    f.what = "nginx's workers out of connections";
    // "4 worker_connections are not enough": the number before it.
    size_t from = at;
    if (from > 0 && line[from - 1] == ' ') --from;
    while (from > 0 && line[from - 1] >= '0' && line[from - 1] <= '9') --from;
    f.message = std::string(strfmt::TrimSpace(line.substr(from, at + 33 - from)));
    return f;
  }
  // nginx keeps an upstream's whole response header in one buffer; the
  // upstream's scheme tells whose setting that buffer is.
  if (size_t at = lower.find("upstream sent too big header"); at != std::string::npos) {
    f.kind = "header-buffer";
    f.what = "nginx's buffer for the upstream's response header";
    size_t end = lower.find(", client:", at);
    f.message = std::string(strfmt::TrimSpace(line.substr(at, end == std::string::npos ? 120 : end - at)));
    if (size_t up = lower.find("upstream: \""); up != std::string::npos) {
      std::string_view scheme = std::string_view(lower).substr(up + 11);
      scheme = scheme.substr(0, scheme.find("://"));
      if (scheme == "fastcgi" || scheme == "uwsgi" || scheme == "scgi") {
        f.name = std::string(scheme);
      } else if (scheme == "http" || scheme == "https") {
        f.name = "proxy";
      }
    }
    return f;
  }
  if (size_t at = lower.find("limiting requests, excess: "); at != std::string::npos) {
    size_t zone = lower.find("by zone \"", at);
    if (zone != std::string::npos) {
      size_t close = line.find('"', zone + 9);
      if (close != std::string_view::npos && close > zone + 9) {
        f.kind = "limit-req";
        f.what = "nginx's request limit";
        f.name = std::string(line.substr(zone + 9, close - zone - 9));
        f.message = std::string(line.substr(at, close + 1 - at));
        return f;
      }
    }
  }
  // PHP ends a script at its max_execution_time: a setting, not the code.
  if (size_t at = lower.find("maximum execution time of "); at != std::string::npos &&
                                                            lower.find("php fatal error:") != std::string::npos) {
    return phpSettingFailure(line.substr(at), "max-execution-time", "PHP's max_execution_time");
  }
  // A file the script opens that its pool's account may not read: PHP's
  // warning names it ("require(/srv/a/config.php): Failed to open stream:
  // Permission denied"), the fatal error after it does not.
  constexpr std::string_view denied = "): failed to open stream: permission denied";
  if (size_t at = lower.find(denied); at != std::string::npos) {
    size_t open = lower.rfind('(', at);
    if (open != std::string::npos && open + 1 < at && line[open + 1] == '/') {
      size_t call = open;
      while (call > 0 && (std::isalnum(static_cast<unsigned char>(line[call - 1])) || line[call - 1] == '_')) --call;
      f.kind = "php-eacces";
      f.what = "a file PHP may not read";
      f.path = std::string(line.substr(open + 1, at - open - 1));
      f.message = std::string(line.substr(call, at + denied.size() - call));
      return f;
    }
  }
  // The files session handler opening a session file in a folder the
  // pool's account may not write: "session_start(): open(/var/lib/php/
  // sessions/sess_x, O_RDWR) failed: Permission denied (13)".
  constexpr std::string_view sessionOpen = "session_start(): open(/";
  if (size_t at = lower.find(sessionOpen); at != std::string::npos) {
    size_t from = at + sessionOpen.size() - 1;
    size_t comma = line.find(", O_", from);
    size_t said = comma == std::string_view::npos ? comma : lower.find(") failed: permission denied", comma);
    // The flags between: "O_RDWR", "O_RDWR|O_CREAT", no space.
    if (said != std::string::npos && lower.substr(comma + 2, said - comma - 2).find(' ') == std::string::npos) {
      size_t end = said + std::string_view(") failed: permission denied").size();
      // errno's number after the words, as PHP writes it: " (13)".
      if (line.substr(end, 5) == " (13)") end += 5;
      f.kind = "php-session";
      f.what = "a session file PHP may not open";
      f.path = std::string(line.substr(from, comma - from));
      f.message = std::string(line.substr(at, end - at));
      return f;
    }
  }
  // A page's own database login refused and not caught (PDO's or
  // mysqli's exception): the database's refusal is the cause, and the
  // place PHP names is the call that gave the password.
  if (size_t fatal = lower.find("php fatal error:"); fatal != std::string::npos) {
    if (auto login = databaseLoginRefused(line.substr(fatal))) {
      std::string_view message = line.substr(fatal + 16);
      auto where = phpWhere(message);
      message = message.substr(0, message.find('\n'));
      if (auto uncaught = phpUncaughtWhere(message)) where = uncaught;
      if (where) {
        login->callFile = where->first;
        login->callLine = where->second;
      }
      return login;
    }
  }
  // A function or class of an extension php-fpm does not load: the
  // extension is the cause, not the page that calls it.
  if (size_t fatal = lower.find("php fatal error:"); fatal != std::string::npos) {
    for (auto [marker, end] : {std::pair{"call to undefined function ", '('}, std::pair{"class \"", '"'}}) {
      size_t at = lower.find(marker, fatal);
      if (at == std::string::npos) continue;
      size_t from = at + std::strlen(marker);
      size_t close = line.find(end, from);
      if (close == std::string_view::npos || close == from || close - from > 100) continue;
      std::string_view name = line.substr(from, close - from);
      if (size_t ns = name.rfind('\\'); ns != std::string_view::npos) name.remove_prefix(ns + 1);
      if (end == '"' && !lower.substr(close + 1).starts_with(" not found")) continue;
      if (phpExtensionOf(name).module.empty()) continue;
      std::string_view message = line.substr(fatal + 16);
      auto where = phpWhere(message);
      if (where) message = message.substr(0, message.find(" in " + where->first));
      message = message.substr(0, message.find('\n'));
      if (!where) where = phpUncaughtWhere(message);
      f.kind = "php-extension";
      f.what = "a PHP extension php-fpm does not load";
      f.name = std::string(name);
      f.message = std::string(strfmt::TrimSpace(message.substr(0, 300)));
      if (size_t q = f.message.find("\" while "); q != std::string::npos) f.message.resize(q);
      if (where) {
        f.path = where->first;
        f.line = where->second;
      }
      return f;
    }
  }
  for (auto [marker, what] : {std::pair{"php parse error:", "a PHP parse error"},
                              std::pair{"php fatal error:", "a PHP fatal error"}}) {
    size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::string_view message = line.substr(at + std::string_view(marker).size());
    auto where = phpWhere(message);
    if (where) message = message.substr(0, message.find(" in " + where->first));
    message = message.substr(0, message.find('\n'));
    if (!where) where = phpUncaughtWhere(message);
    f.kind = "php";
    f.what = what;
    // A function PHP calls undefined may be one its settings disable.
    f.name = phpUndefinedFunction(message);
    f.message = std::string(strfmt::TrimSpace(message.substr(0, 300)));
    if (size_t q = f.message.find("\" while "); q != std::string::npos) f.message.resize(q);
    if (where) {
      f.path = where->first;
      f.line = where->second;
    }
    return f;
  }
  if (size_t at = lower.find("server reached pm.max_children setting ("); at != std::string::npos) {
    f.kind = "pool-limit";
    f.what = "the pool at its process limit";
    std::string_view rest = std::string_view(lower).substr(at + 40);
    int n = 0;
    for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && n < 100000; ++i) {
      n = n * 10 + (rest[i] - '0');
    }
    f.line = n;  // the limit
    return f;
  }
  if (size_t at = lower.find("open_basedir restriction in effect"); at != std::string::npos) {
    f.kind = "open-basedir";
    f.what = "PHP's open_basedir restriction";
    f.message = std::string(strfmt::TrimSpace(line.substr(at, 300)));
    if (size_t end = f.message.find('"'); end != std::string::npos) f.message.resize(end);
    return f;
  }
  if (lower.find("primary script unknown") != std::string::npos) {
    f.kind = "script-unknown";
    f.what = "php-fpm finds no script to run";
    f.message = "Primary script unknown";
    return f;
  }
  // nginx: "access forbidden by rule"; apache: "client denied by server
  // configuration: /path".
  if (lower.find("access forbidden by rule") != std::string::npos) {
    f.kind = "deny-rule";
    f.what = "a rule of the web server's configuration refuses the request";
    f.message = "access forbidden by rule";
    return f;
  }
  if (size_t at = lower.find("client denied by server configuration"); at != std::string::npos) {
    f.kind = "deny-rule";
    f.what = "a rule of the web server's configuration refuses the request";
    f.message = "client denied by server configuration";
    std::string_view rest = line.substr(at + 37);
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      f.path = std::string(strfmt::TrimSpace(rest.substr(slash, rest.find_first_of(" \t,", slash) - slash)));
    }
    return f;
  }
  // apache, of a request it rewrote (or sent on inside) until its limit:
  // "AH00124: Request exceeded the limit of 10 internal redirects due to
  // probable configuration error. ...". line: the limit.
  if (size_t at = lower.find("request exceeded the limit of "); at != std::string::npos) {
    size_t num = at + 30;
    size_t end = lower.find(" internal redirects", num);
    if (end != std::string::npos && end > num && end - num <= 9 &&
        std::all_of(line.begin() + num, line.begin() + end, [](char c) { return c >= '0' && c <= '9'; })) {
      if (at >= 9 && line.substr(at - 9, 2) == "AH") at -= 9;
      f.kind = "redirect-loop";
      f.what = "a request apache rewrites without end";
      f.line = std::stoi(std::string(line.substr(num, end - num)));
      f.message = std::string(line.substr(at, end + 19 - at));
      return f;
    }
  }
  // apache, of a directive no loaded module gives, in an .htaccess file:
  // "/srv/x/.htaccess: Invalid command 'RewriteEngine', perhaps ...".
  if (std::string directive = unknownApacheDirective(line); !directive.empty()) {
    size_t at = line.find("Invalid command '");
    f.kind = "unknown-directive";
    f.what = "a directive apache does not know";
    f.name = directive;
    f.message = std::string(strfmt::TrimSpace(line.substr(at, 200)));
    std::string_view before = line.substr(0, at);
    if (before.ends_with(": ")) before.remove_suffix(2);
    if (size_t slash = before.rfind(" /"); slash != std::string_view::npos) {
      std::string_view path = before.substr(slash + 1);
      if (path.find_first_of(" \t\"") == std::string_view::npos) f.path = std::string(path);
    }
    return f;
  }
  // apache's mod_proxy without the module of the upstream's scheme:
  // "AH01144: No protocol handler was valid for the URL / (scheme 'http')".
  if (size_t at = lower.find("no protocol handler was valid for the url"); at != std::string::npos) {
    size_t scheme = lower.find("(scheme '", at);
    size_t close = scheme == std::string::npos ? std::string::npos : line.find('\'', scheme + 9);
    if (close != std::string_view::npos && close > scheme + 9) {
      if (at >= 9 && line.substr(at - 9, 2) == "AH") at -= 9;
      f.kind = "proxy-handler";
      f.what = "no module of apache's for the upstream's scheme";
      f.name = std::string(line.substr(scheme + 9, close - scheme - 9));
      f.message = std::string(line.substr(at, close + 2 - at));
      return f;
    }
  }
  // node: "Error: Cannot find module '/srv/app/app.js'".
  if (size_t at = lower.find("cannot find module '"); at != std::string::npos) {
    std::string_view rest = line.substr(at + 20);
    size_t close = rest.find('\'');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    f.kind = "module";
    f.what = "a module node cannot find";
    f.path = std::string(rest.substr(0, close));
    f.message = "Cannot find module '" + f.path + "'";
    return f;
  }
  if (lower.find("address already in use") != std::string::npos) {
    f.kind = "address-in-use";
    f.what = "an address in use";
    // nginx: "bind() to 0.0.0.0:80 failed"; apache: "could not bind to
    // address [::]:80".
    for (const char* marker : {"bind() to ", "bind to address "}) {
      if (size_t at = line.find(marker); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + std::strlen(marker));
        f.message = std::string(rest.substr(0, rest.find_first_of(" \t")));
        break;
      }
    }
    return f;
  }
  // apache checks an .htaccess file in each folder on the way to the
  // page: "AH00529: /srv/a/public/.htaccess pcfg_openfile: unable to check
  // htaccess file, ensure it is readable and that '/srv/a/public/' is
  // executable". A denied read of it refuses every request below.
  if (size_t at = lower.find(" pcfg_openfile: unable to check htaccess file"); at != std::string::npos) {
    std::string_view before = line.substr(0, at);
    std::string_view path = before.substr(before.rfind(' ') + 1);
    // apache's own line: its first code is AH00529, right before the
    // path. A script's words apache passes on come under a code of their
    // own (AH01071: Got error 'PHP message: ...').
    std::string_view head = before.substr(0, before.size() - path.size());
    size_t code = head.find(" AH");
    bool own = code != std::string_view::npos && head.substr(code) == " AH00529: ";
    if (own && path.starts_with('/')) {
      f.kind = "htaccess-eacces";
      f.what = "an .htaccess file apache may not read";
      f.path = std::string(path);
      f.message = std::string(strfmt::TrimSpace(line.substr(at + 1, 300)));
      return f;
    }
  }
  // The web server cannot connect to the upstream a line of its
  // configuration names: apache "AH00957: http: attempt to connect to
  // 127.0.0.1:8099 (127.0.0.1:8099) failed"; nginx "connect() failed (111:
  // Connection refused) while connecting to upstream, ..., upstream:
  // "http://127.0.0.1:8099/"". name: the address it tried.
  if (size_t at = lower.find("attempt to connect to "); at != std::string::npos) {
    size_t end = lower.find(" failed", at);
    std::string_view rest = line.substr(at + 22);
    std::string_view address = rest.substr(0, rest.find_first_of(" \t"));
    if (end != std::string::npos && !address.empty() && address.find(':') != std::string_view::npos) {
      size_t from = lower.rfind("ah00957: ", at);
      from = from != std::string::npos && at - from < 40 ? from : at;
      f.kind = "upstream-connect";
      f.what = "an upstream address the web server cannot connect to";
      f.name = std::string(address);
      f.message = std::string(line.substr(from, end + 7 - from));
      return f;
    }
  }
  if (size_t at = lower.find("connect() failed ("); at != std::string::npos) {
    size_t end = lower.find(" while connecting to upstream", at);
    size_t up = lower.find("upstream: \"", at);
    if (end != std::string::npos && up != std::string::npos) {
      std::string_view url = line.substr(up + 11);
      url = url.substr(0, url.find('"'));
      std::string address = upstreamAddress(url);
      if (!address.empty()) {
        f.kind = "upstream-connect";
        f.what = "an upstream address the web server cannot connect to";
        f.name = address;
        f.message = std::string(line.substr(at, end + 29 - at));
        return f;
      }
    }
  }
  // nginx keeps an answer larger than its buffers in a temporary file as
  // it relays it; its failed call names the file: "<call>() "<path>"
  // failed (<errno>: ...) while reading upstream". call: the one call the
  // line must name ("" for any).
  auto tempFileFailure = [&](size_t at, std::string_view tail, std::string_view call, const char* kind,
                             const char* what) {
    size_t open = lower.rfind("() \"", at);
    if (open == std::string::npos || line.size() <= open + 4 || line[open + 4] != '/') return false;
    size_t start = line.find_last_of(" \t", open);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (!call.empty() && line.substr(start, open - start) != call) return false;
    size_t close = line.find('"', open + 4);
    if (close == std::string_view::npos || close >= at) return false;
    f.kind = kind;
    f.what = what;
    f.path = std::string(line.substr(open + 4, close - open - 4));
    f.message = std::string(line.substr(start, at + tail.size() - start));
    return true;
  };
  // "open() "/var/lib/nginx/proxy/6/00/0000000006" failed (13: Permission
  // denied) while reading upstream". What an upstream wrote on its error
  // output, relayed in nginx's log, is the app's words, not nginx's.
  constexpr std::string_view tempDenied = "failed (13: permission denied) while reading upstream";
  if (size_t at = lower.find(tempDenied);
      at != std::string::npos && lower.find("sent in stderr") == std::string::npos &&
      tempFileFailure(at, tempDenied, "open", "temp-eacces", "a temporary file the web server may not make")) {
    return f;
  }
  // ... and on a full disk: "pwritev() "/var/lib/nginx/proxy/1/00/0000000001"
  // failed (28: No space left on device) while reading upstream". The
  // relay's own words are taken off above: the whole line tells it.
  constexpr std::string_view tempFull = "failed (28: no space left on device) while reading upstream";
  if (size_t at = lower.find(tempFull);
      at != std::string::npos && whole.find("sent in stderr") == std::string::npos &&
      tempFileFailure(at, tempFull, "", "temp-enospc", "a temporary file of the web server's on a full disk")) {
    return f;
  }
  if (auto login = databaseLoginRefused(line)) return login;
  if (auto rights = databaseRightsRefused(line)) return rights;
  if (auto server = databaseServerError(line)) return server;
  if (auto missing = pythonFileNotFound(line)) return missing;
  if (auto refused = refusedConnection(line)) return refused;
  if (auto unresolved = unresolvedName(line)) return unresolved;
  if (lower.find("permission denied") != std::string::npos) {
    f.kind = "permission";
    f.what = "permission denied on a path";
    f.path = socketPath(line);
    if (f.path.empty()) f.path = quotedPath(line);
    return f.path.empty() ? std::nullopt : std::optional<NamedFailure>(f);
  }
  return std::nullopt;
}

PHPExtension phpExtensionOf(std::string_view name) {
  // PHP's names are the same in any case. A prefix ends in "_" or "*";
  // anything else is a whole name. The first entry that matches decides
  // (image_type_to_mime_type is of PHP's core, imagecreate of gd's).
  struct Entry {
    std::string_view name, module, package;
  };
  static const Entry table[] = {
      {"ctype_", "ctype", "common"},
      {"mb_", "mbstring", "mbstring"},
      {"curl_", "curl", "curl"},
      {"simplexml_", "simplexml", "xml"},
      {"simplexmlelement", "simplexml", "xml"},
      {"xml_", "xml", "xml"},
      {"xmlreader", "xmlreader", "xml"},
      {"xmlwriter", "xmlwriter", "xml"},
      {"dom_", "dom", "xml"},
      {"domdocument", "dom", "xml"},
      {"domxpath", "dom", "xml"},
      {"image_", "", ""},
      {"image*", "gd", "gd"},
      {"numfmt_", "intl", "intl"},
      {"grapheme_", "intl", "intl"},
      {"normalizer_", "intl", "intl"},
      {"numberformatter", "intl", "intl"},
      {"normalizer", "intl", "intl"},
      {"mysqli_", "mysqli", "mysql"},
      {"mysqli", "mysqli", "mysql"},
      {"zip_", "zip", "zip"},
      {"ziparchive", "zip", "zip"},
      {"bcadd", "bcmath", "bcmath"},
      {"bcsub", "bcmath", "bcmath"},
      {"bcmul", "bcmath", "bcmath"},
      {"bcdiv", "bcmath", "bcmath"},
      {"bcmod", "bcmath", "bcmath"},
      {"bcpow", "bcmath", "bcmath"},
      {"bcpowmod", "bcmath", "bcmath"},
      {"bcsqrt", "bcmath", "bcmath"},
      {"bcscale", "bcmath", "bcmath"},
      {"bccomp", "bcmath", "bcmath"},
      {"gmp_", "gmp", "gmp"},
      {"iconv", "iconv", "common"},
      {"iconv_", "iconv", "common"},
  };
  std::string lower = strfmt::ToLower(name);
  for (const auto& e : table) {
    bool prefix = e.name.ends_with('_') || e.name.ends_with('*');
    std::string_view stem = e.name.ends_with('*') ? e.name.substr(0, e.name.size() - 1) : e.name;
    if (prefix ? (lower.starts_with(stem) && lower.size() > stem.size()) : lower == stem) {
      return {std::string(e.module), std::string(e.package)};
    }
  }
  return {};
}

std::string unknownApacheDirective(std::string_view line) {
  constexpr std::string_view marker = "Invalid command '";
  size_t at = line.find(marker);
  if (at == std::string_view::npos || line.find("defined by a module not included", at) == std::string_view::npos) {
    return "";
  }
  std::string_view rest = line.substr(at + marker.size());
  size_t close = rest.find('\'');
  if (close == std::string_view::npos || close == 0 || close > 100) return "";
  return std::string(rest.substr(0, close));
}

std::string apacheModuleOfDirective(std::string_view directive) {
  // apache's directives are the same in any case. Each prefix or name is
  // the module Debian ships for it (a longer prefix before a shorter one).
  static const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"rewrite", "rewrite"},   {"sslproxy", "ssl"},       {"ssl", "ssl"},           {"proxyhtml", "proxy_html"},
      {"proxy", "proxy"},       {"expires", "expires"},    {"deflate", "deflate"},   {"remoteip", "remoteip"},
      {"authldap", "authnz_ldap"}, {"brotli", "brotli"},
  };
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"header", "headers"},          {"requestheader", "headers"}, {"setenvif", "setenvif"},
      {"setenvifnocase", "setenvif"}, {"browsermatch", "setenvif"}, {"setenv", "env"},
      {"unsetenv", "env"},            {"passenv", "env"},           {"substitute", "substitute"},
      {"userdir", "userdir"},         {"cgidscripttimeout", "cgid"},
  };
  std::string lower = strfmt::ToLower(directive);
  for (const auto& [name, module] : names) {
    if (lower == name) return std::string(module);
  }
  for (const auto& [prefix, module] : prefixes) {
    if (lower.starts_with(prefix)) return std::string(module);
  }
  return "";
}

std::string apacheProxyModuleOf(std::string_view scheme) {
  static const std::pair<std::string_view, std::string_view> modules[] = {
      {"http", "proxy_http"},   {"https", "proxy_http"},  {"ws", "proxy_wstunnel"},  {"wss", "proxy_wstunnel"},
      {"fcgi", "proxy_fcgi"},   {"ajp", "proxy_ajp"},     {"uwsgi", "proxy_uwsgi"},  {"scgi", "proxy_scgi"},
      {"h2", "proxy_http2"},    {"h2c", "proxy_http2"},   {"balancer", "proxy_balancer"},
  };
  std::string lower = strfmt::ToLower(scheme);
  for (const auto& [name, module] : modules) {
    if (lower == name) return std::string(module);
  }
  return "";
}

bool crashStillHolds(const std::string& line) {
  auto f = failureInOwnWords(line);
  if (!f || (f->kind != "module" && f->kind != "enoent") || !f->path.starts_with('/')) return false;
  auto access = readFileAccess(f->path);
  return !access && errors::IsNotExist(access.error());
}

bool missingFileAsked(const std::string& whole) {
  std::string_view line = std::string_view(whole).substr(0, kErrorLineScan);
  // nginx: open() "/x/favicon.ico" failed (2: No such file or directory),
  // apache: AH00128: File does not exist: /x/favicon.ico
  return (line.find("open() \"/") != std::string_view::npos &&
          line.find("(2: No such file or directory)") != std::string_view::npos && line.find(" request: ") != std::string_view::npos) ||
         line.find("AH00128: File does not exist") != std::string_view::npos;
}

bool namesFailure(const std::string& whole) {
  std::string_view line = std::string_view(whole).substr(0, kErrorLineScan);
  // nginx's levels, apache's module:level, php-fpm's and PHP's words.
  for (const char* marker : {" [error] ", " [crit] ", " [alert] ", " [emerg] ", ":error] ", ":crit] ", ":alert] ",
                             ":emerg] ", "] ERROR: ", "] ALERT: ", "] WARNING: [pool ", "PHP Fatal error",
                             "PHP Parse error"}) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// Reads the end of a log: plainly, else (only root may read it) with root
// rights after the run's consent, where the run may ask it (mayAsk).
// unread: the command that reads it, when neither could.
struct LogRead {
  std::vector<std::string> lines;
  bool exists = false;
  std::string unread;
};

LogRead readLogEnd(const std::string& path, int n, bool mayAsk) {
  LogRead r;
  auto lines = tailFile(path, n);
  if (lines) {
    r.exists = true;
    r.lines = std::move(*lines);
    return r;
  }
  if (!errors::IsPermission(lines.error())) return r;
  r.exists = true;
  auto text = mayAsk ? rootstep::ReadTailPrivileged(path, diagLogTailBytes) : Result<std::string>(Fail(lines.error()));
  if (!text) {
    r.unread = strfmt::Sprintf("sudo tail -n %d %s", static_cast<int64_t>(n), strfmt::ShellWord(path));
    return r;
  }
  r.lines = tailLinesOf(*text, text->size() < diagLogTailBytes, n);
  return r;
}

// The sqlite databases of the service folder (files ending .db, .sqlite,
// .sqlite3, and the journals beside them) that the account may not write,
// each with its folder when that is closed to it too (sqlite writes its
// journal there).
// The app's sqlite files in its folder (its databases, and with journals
// their journals too), four levels down at most.
std::vector<std::string> appDatabaseFiles(const std::string& dir, bool journals) {
  std::vector<std::string> found;
  std::function<void(const std::string&, int)> walk = [&](const std::string& folder, int depth) {
    auto entries = osutil::ReadDir(folder);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string path = pathutil::Join({folder, e.name});
      if (e.isDir) {
        // Installed packages and hidden folders (git's, zun's) hold no
        // database of the app's.
        if (depth < 4 && !e.name.starts_with('.') && e.name != "node_modules" && e.name != "vendor") {
          walk(path, depth + 1);
        }
        continue;
      }
      if (!e.isRegular) continue;
      for (const char* suffix : {".db", ".sqlite", ".sqlite3"}) {
        if (e.name.ends_with(suffix) ||
            (journals && (e.name.ends_with(std::string(suffix) + "-journal") ||
                          e.name.ends_with(std::string(suffix) + "-wal")))) {
          found.push_back(path);
          break;
        }
      }
    }
  };
  walk(dir, 0);
  return found;
}

std::vector<std::pair<std::string, FileAccess>> closedDatabases(const std::string& dir, const WorkerAccount& who) {
  std::vector<std::pair<std::string, FileAccess>> out;
  std::set<std::string> listed;
  auto add = [&](const std::string& path, const FileAccess& access) {
    if (listed.insert(path).second) out.emplace_back(path, access);
  };
  for (const auto& path : appDatabaseFiles(dir, true)) {
    auto access = readFileAccess(path);
    if (!access || accountMay(*access, who, 2)) continue;
    add(path, *access);
    std::string folder = pathutil::Dir(path);
    if (auto up = readFileAccess(folder); up && !accountMay(*up, who, 3)) add(folder, *up);
  }
  return out;
}

// The first of the app's sqlite databases whose file holds something else
// than a database (a bad restore, a copy of another file), with its first
// bytes; an empty file is one sqlite makes a database of.
std::optional<std::pair<std::string, std::string>> foreignDatabase(const std::string& dir) {
  static constexpr std::string_view kHeader("SQLite format 3\0", 16);
  for (const auto& path : appDatabaseFiles(dir, false)) {
    std::string head;
    if (osutil::ReadRegularFile(path, [&](std::string_view chunk) {
          head.append(chunk.substr(0, kHeader.size() - head.size()));
          return head.size() < kHeader.size();
        })) {
      continue;
    }
    if (!head.empty() && head != kHeader) return std::pair{path, head};
  }
  return std::nullopt;
}

// The option of NODE_OPTIONS in the service's record that preloads path
// ("--require <path>", as written); none when it names no such file.
std::optional<std::string> nodePreloadOption(const domainmodel::Service& svc, const std::string& path) {
  auto options = svc.Env.find("NODE_OPTIONS");
  if (options == svc.Env.end()) return std::nullopt;
  auto words = strfmt::Fields(options->second);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    for (std::string_view flag : {"--require", "-r", "--import", "--loader", "--experimental-loader"}) {
      if (w == flag && i + 1 < words.size() && words[i + 1] == path) return std::string(w) + " " + path;
      if (w.starts_with(flag) && w.size() > flag.size() && w[flag.size()] == '=' && w.substr(flag.size() + 1) == path) {
        return std::string(w);
      }
    }
  }
  return std::nullopt;
}

// A MariaDB/MySQL server that runs but refuses the app's connection to
// address (port 3306): the setting of its configuration that keeps it off
// TCP, or on another port, named with its file and line.
struct ListenSetting {
  std::string text;
  std::vector<std::string> fixes;
  MySQLSetting setting;
};
std::optional<ListenSetting> mysqlListensElsewhere(const std::string& address, int port, const std::string& unit) {
  auto running = procfs::Named({"mariadbd", "mysqld"});
  std::erase_if(running, [](const procfs::Stat& s) { return !s.Live(); });
  if (running.empty()) return std::nullopt;
  std::string name = running.front().comm == "mariadbd" ? "MariaDB" : "MySQL";
  auto settings = systemMySQLSettings();
  std::string restart = unit.empty() ? "" : "sudo service " + unit + " restart";
  auto fixesFor = [&](const MySQLSetting& s, const std::string& what) {
    std::vector<std::string> fixes{editFix(s.file, s.line, what)};
    if (!restart.empty()) fixes.push_back(restart);
    return fixes;
  };
  if (settings.skipNetworking) {
    const auto& s = *settings.skipNetworking;
    std::string socket = settings.socket && !settings.socket->value.empty() ? settings.socket->value
                                                                           : "/run/mysqld/mysqld.sock";
    return ListenSetting{
        strfmt::Sprintf("%s runs, but does not listen on TCP: %s line %d: %s, so it answers only on its socket %s, "
                        "not on %s where the app connects",
                        name, s.file, s.line, s.text, socket, address),
        fixesFor(s, "take out line %d (" + strfmt::ReplaceAll(s.text, "%", "%%") + ")"), s};
  }
  if (settings.bindAddress && !settings.bindAddress->value.empty()) {
    // The address the app connects to, or any: the server takes it there.
    // bind-address may list several (comma-separated).
    std::string host = address.substr(0, address.rfind(':'));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto loopbackName = [](std::string_view a) { return a == "localhost" || a == "127.0.0.1"; };
    const auto& s = *settings.bindAddress;
    bool covers = false;
    for (const auto& entry : strfmt::Split(s.value, ",")) {
      std::string a(strfmt::TrimSpace(entry));
      if (a == "*" || a == "0.0.0.0" || a == "::" || a == host || (loopbackName(a) && loopbackName(host))) covers = true;
    }
    if (!covers) {
      // The address kept for the clients that use it, the app's added.
      return ListenSetting{
          strfmt::Sprintf("%s runs, but listens only on %s, not on %s where the app connects: %s line %d: %s", name,
                          s.value, address, s.file, s.line, s.text),
          fixesFor(s, "line %d: make it bind-address = " + strfmt::ReplaceAll(s.value + "," + host, "%", "%%") +
                          " (the address kept, the app's added)"),
          s};
    }
  }
  if (settings.port && std::atoi(settings.port->value.c_str()) > 0 && std::atoi(settings.port->value.c_str()) != port) {
    const auto& s = *settings.port;
    return ListenSetting{strfmt::Sprintf("%s runs, but listens on port %s, not on %s where the app connects: %s line "
                                         "%d: %s",
                                         name, s.value, address, s.file, s.line, s.text),
                         fixesFor(s, strfmt::Sprintf("make line %%d read port = %d (where the app connects)", port)),
                         s};
  }
  return std::nullopt;
}

}  // namespace

std::optional<LockHolder> sqliteLockHolder(const std::string& dir, int64_t appPID) {
  auto databases = appDatabaseFiles(dir, false);
  if (databases.empty()) return std::nullopt;
  // The app's own processes hold it too, between their requests.
  std::set<procfs::Pid> own;
  if (appPID > 0) {
    for (auto p : procfs::Tree(appPID)) own.insert(p);
  }
  auto locks = procfs::Locks();
  for (const auto& db : databases) {
    auto real = osutil::RealPath(db);
    if (!real) continue;
    auto holders = procfs::FileHolders(*real);
    std::erase_if(holders, [&](procfs::Pid p) { return own.count(p) > 0; });
    auto info = osutil::Stat(*real);
    if (!info) continue;
    // One that holds a lock on it (sqlite's locks are POSIX locks, which
    // the kernel lists), a write lock first; one that only has it open
    // keeps no writer out.
    std::optional<procfs::Pid> holder;
    for (bool write : {true, false}) {
      for (const auto& l : locks) {
        if (holder) break;
        if (l.write == write && l.device == info->dev && l.inode == info->ino &&
            std::find(holders.begin(), holders.end(), l.pid) != holders.end()) {
          holder = l.pid;
        }
      }
    }
    if (!holder) continue;
    LockHolder found;
    found.database = db;
    found.pid = *holder;
    if (auto ids = procfs::ReadIDs(*holder)) found.uid = ids->uid;
    if (auto line = procfs::CommandLine(*holder)) {
      std::string text = *line;
      while (!text.empty() && text.back() == '\0') text.pop_back();
      std::replace(text.begin(), text.end(), '\0', ' ');
      std::replace(text.begin(), text.end(), '\n', ' ');
      found.command = truncateLine(text);
    }
    return found;
  }
  return std::nullopt;
}

std::optional<LateGroup> groupJoinedAfterPM2(const diagnosis& d, const std::string& path) {
  if (!kUnixPermissions || !pathutil::IsAbs(path)) return std::nullopt;
  auto uid = ownUID();
  if (!uid) return std::nullopt;
  auto member = accountGroups(*uid);
  auto home = pm2::Home();
  if (!member || !home) return std::nullopt;
  // pm2's daemon: its apps get the groups it has.
  auto text = osutil::ReadRegularFile(pathutil::Join({*home, "pm2.pid"}), 64);
  if (!text) return std::nullopt;
  int64_t daemon = 0;
  for (char c : strfmt::TrimSpace(*text)) {
    if (c < '0' || c > '9') return std::nullopt;
    daemon = daemon * 10 + (c - '0');
  }
  auto ids = daemon > 0 ? procfs::ReadIDs(daemon) : std::nullopt;
  if (!ids || ids->uid != *uid) return std::nullopt;
  WorkerAccount running{ids->uid, ids->gid, ids->groups};
  // The app's own process, when one runs, has what the daemon gave it.
  if (d.pm2PID > 0) {
    if (auto app = procfs::ReadIDs(d.pm2PID)) running = WorkerAccount{app->uid, app->gid, app->groups};
  }
  WorkerAccount login{*uid, ids->gid, *member};
  auto refused = firstRefusal(path, running, 4, readFileAccess);
  // A new login of the account may read it all the way down.
  if (!refused || firstRefusal(path, login, 4, readFileAccess)) return std::nullopt;
  auto access = readFileAccess(*refused);
  if (!access) return std::nullopt;
  auto& groups = running.groups;
  bool has = running.gid == access->gid || std::find(groups.begin(), groups.end(), access->gid) != groups.end();
  bool joined = std::find(member->begin(), member->end(), access->gid) != member->end();
  if (has || !joined) return std::nullopt;
  LateGroup late;
  late.user = accountLabel(*uid);
  auto name = osutil::LookupGroupName(std::to_string(access->gid));
  late.group = name ? *name : std::to_string(access->gid);
  late.daemon = daemon;
  return late;
}

std::string pairRefusalOfLastStart(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  // The last attempt's lines: those of the process that wrote the last.
  auto pid = webLogPID(lines.back());
  if (!pid) return "";
  for (size_t i = lines.size(); i-- > 0;) {
    if (webLogPID(lines[i]) != pid) break;
    const std::string& l = lines[i];
    for (const char* reason : {"ee key too small", "ca md too weak", "ca key too small", "ee md too weak",
                               "key values mismatch", "AH02565", "AH02580", "Pass phrase incorrect"}) {
      if (l.find(reason) != std::string::npos) return l;
    }
  }
  return "";
}

bool asksPassphrase(const std::string& line) {
  return line.find("AH02580") != std::string::npos || line.find("Pass phrase incorrect") != std::string::npos;
}

bool encryptedKey(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

std::vector<std::string> hostErrorLogEnd(const hostprovider::Provider& provider, const std::string& host,
                                         bool mayAsk) {
  return readLogEnd(provider.LogDir() + "/" + host + ".error.log", diagLogLines, mayAsk).lines;
}


std::vector<std::string> hostAccessLogEnd(const hostprovider::Provider& provider, const std::string& host,
                                          bool mayAsk) {
  // More lines than an error log's: the probes' own requests are there too.
  return readLogEnd(provider.LogDir() + "/" + host + ".access.log", 200, mayAsk).lines;
}

std::vector<std::string> serverErrorLogEnd(const hostprovider::Provider& provider, bool mayAsk) {
  return readLogEnd(provider.LogDir() + "/error.log", diagLogLines, mayAsk).lines;
}

std::string apacheWorkersExhausted(const std::vector<std::string>& lines) {
  std::string found;
  for (const auto& l : lines) {
    // Each start or restart: what was said before is of an earlier run.
    if (l.find("resuming normal operations") != std::string::npos) found.clear();
    if (l.find("server reached MaxRequestWorkers setting") != std::string::npos) found = l;
  }
  return found;
}

namespace {

// The package node cannot find, when its folder is there but closed to the
// app's account (this one: zun's pm2 runs its apps as the operator): the
// cause and the fixes that open it again; nullopt when it is plainly not
// installed, or the account may read it.
std::optional<std::pair<std::string, std::vector<std::string>>> closedDependency(const diagnosis& d,
                                                                                 const NamedFailure& f) {
  if (!kUnixPermissions) return std::nullopt;
  auto uid = ownUID();
  auto groups = ownGroups();
  if (!uid || !groups) return std::nullopt;
  WorkerAccount app{*uid, groups->first, groups->second};
  std::string package = pathutil::Join({d.dir, "node_modules", f.path});
  // Read and entered: the package's folder and every one above it.
  auto refused = firstRefusal(package, app, 5, readFileAccess);
  if (!refused || !refused->starts_with(d.dir + "/node_modules")) return std::nullopt;
  auto access = readFileAccess(*refused);
  if (!access) return std::nullopt;
  std::string account = accountLabel(*uid);
  std::string owner = accountLabel(access->uid);
  std::string text = strfmt::Sprintf(
      "the app's dependencies are installed but closed to its account (%s): %s is %s's, mode %s (Error: %s)", account,
      *refused, owner, modeText(access->mode), f.message);
  std::vector<std::string> fixes;
  if (access->uid != *uid) {
    // Root's files: the operator's own chmod is refused, the folder comes
    // back to the operator first (the owner's bits then open it).
    fixes.push_back(strfmt::Sprintf("zun service chown %s %s   # %s is %s's: gives the service's folder back to you",
                                    d.target, accountWord(*uid), *refused, owner));
  } else {
    fixes.push_back(strfmt::Sprintf("chmod -R u+rX %s", strfmt::ShellWord(*refused)));
  }
  fixes.push_back("zun service restart " + d.target);
  return std::make_pair(text, fixes);
}

}  // namespace

bool clientsCutShort(const diagnosis& d) {
  if (!d.path) return false;
  return std::any_of(d.path->steps.begin(), d.path->steps.end(),
                     [](const ClientStep& s) { return s.answer && s.answer->cutShort; });
}

std::string tempFolderOf(const std::string& file) {
  // The file's name is a number, under up to three levels of folders of
  // one or two hex digits each (proxy_temp_path's levels).
  std::string folder = pathutil::Dir(file);
  for (int level = 0; level < 3; ++level) {
    std::string name = pathutil::Base(folder);
    bool hashed = !name.empty() && name.size() <= 2 &&
                  name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hashed || folder == "/") break;
    folder = pathutil::Dir(folder);
  }
  return folder;
}

std::optional<TempRefusal> tempFolderRefusal(const std::string& file, const WorkerAccount& who) {
  std::string folder = tempFolderOf(file);
  if (folder.empty() || folder == "/") return std::nullopt;
  auto access = readFileAccess(folder);
  if (!access || !access->isDir) return std::nullopt;
  // Above it, a folder the workers may not enter is another fault, named
  // by the walk of the path.
  auto refused = firstRefusal(folder, who, 3, readFileAccess);
  if (refused && *refused != folder) return std::nullopt;
  if (refused) return TempRefusal{folder, *access, true, "", {}};
  // Its levels: one made by another account (root's, by a copy, a restore
  // or a chown -R) refuses the workers too. nginx's own configuration test
  // gives the folder itself back to them, not what is inside.
  std::string level = pathutil::Dir(file);
  std::vector<std::string> levels;
  while (level.size() > folder.size()) {
    levels.insert(levels.begin(), level);
    level = pathutil::Dir(level);
  }
  for (const auto& l : levels) {
    auto a = readFileAccess(l);
    // Not this account's to look into: what is inside is not seen.
    if (!a) return errors::IsNotExist(a.error()) ? std::nullopt
                                                 : std::optional<TempRefusal>(TempRefusal{folder, *access, false, "", {}});
    if (a->isDir && !accountMay(*a, who, 3)) return TempRefusal{folder, *access, true, l, *a};
  }
  return std::nullopt;
}

std::optional<FullTempFolder> fullTempFolder(const std::string& folder) {
  auto real = osutil::RealPath(folder);
  auto mounts = procfs::Mounts();
  auto bytes = diskUsageBytes(folder);
  auto percent = diskUsagePercent(folder);
  if (!real || !mounts || !bytes || !percent) return std::nullopt;
  auto m = mountHolding(*mounts, *real);
  if (!m) return std::nullopt;
  return FullTempFolder{*m, *percent, (bytes->used + (1 << 20) - 1) >> 20};
}

std::set<std::string> Engine::nginxTempFolders(const hostprovider::Provider& provider) {
  // Debian's build keeps them here unless the configuration says otherwise.
  std::set<std::string> folders;
  for (const char* name : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    folders.insert(std::string("/var/lib/nginx/") + name);
  }
  if (provider.Name != "nginx") return folders;
  for (const char* directive :
       {"client_body_temp_path", "proxy_temp_path", "fastcgi_temp_path", "uwsgi_temp_path", "scgi_temp_path"}) {
    for (const auto& rule : nginxDirectives(provider, directive)) {
      auto words = strfmt::Fields(std::string_view(rule.text).substr(0, rule.text.find(';')));
      if (words.size() >= 2 && words[1].starts_with("/")) folders.insert(pathutil::Clean(std::string(words[1])));
    }
  }
  return folders;
}

namespace {
// Where the app's pm2 error log holds the line (its first copy: each
// request that meets it again adds one, and a report names one place): the
// log's file:line, and the app's file:line where a python traceback above
// it names one. Empty where the log is not pm2's or no longer holds it.
struct WrittenAt {
  std::string log;
  std::string app;
};
WrittenAt writtenAt(const diagnosis& d, const domainmodel::Service& svc, const std::string& line) {
  WrittenAt at;
  std::string path = d.pm2ErrLog;
  if (path.empty() && domainmodel::ProcessProviderFor(svc.Type) == "pm2") {
    if (auto home = pm2::Home()) {
      path = *home + "/logs/" + pm2::Name(d.target.substr(0, d.target.find('/')), svc.Name) + "-error.log";
    }
  }
  if (path.empty()) return at;
  auto text = osutil::ReadRegularFile(path, 64 << 20);
  if (!text) return at;
  auto lines = strfmt::Split(*text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != line) continue;
    at.log = strfmt::Sprintf("%s:%d", path, static_cast<int>(i + 1));
    if (auto frame = pythonFrameAbove(lines, i)) at.app = strfmt::Sprintf("%s:%d", frame->path, frame->line);
    break;
  }
  return at;
}

// "the app answers 500" where the app's own check saw it answer a 5xx:
// what the client met, said before the app's words.
std::string appAnswered(const diagnosis& d) {
  for (const auto& c : d.causes) {
    size_t at = c->text.find(": an error inside the app");
    if (c->text.starts_with("the app answers ") && at != std::string::npos) return c->text.substr(0, at) + ": ";
  }
  return "";
}
}  // namespace

std::optional<Engine::SocketSettingCause> Engine::mysqlSocketSettingCause(const diagnosis& d,
                                                                          const domainmodel::Service& svc,
                                                                          const std::string& said) {
  // PDO's "SQLSTATE[HY000] [2002] No such file or directory", mysqli's
  // exception and warning: the socket the driver opened is not there.
  std::string lower = strfmt::ToLower(said);
  bool pdo = lower.find("[2002] no such file or directory") != std::string::npos;
  bool mysqli = lower.find("mysqli_sql_exception: no such file or directory") != std::string::npos ||
                lower.find("/2002): no such file or directory") != std::string::npos;
  if (!pdo && !mysqli) return std::nullopt;
  auto isSocket = [](const std::string& path) {
    auto info = osutil::Stat(path);
    return info && !info->isDir && !info->isRegular && !info->isCharDevice;
  };
  std::string setting = pdo ? "pdo_mysql.default_socket" : "mysqli.default_socket";
  auto at = phpSettingFor(d, svc, setting);
  if (!at || at->value.empty() || isSocket(at->value)) return std::nullopt;
  // Where the server listens: its option files' socket, else Debian's.
  std::string real;
  auto options = systemMySQLSettings();
  if (options.socket && isSocket(options.socket->value)) {
    real = options.socket->value;
  } else if (isSocket("/run/mysqld/mysqld.sock")) {
    real = "/run/mysqld/mysqld.sock";
  }
  std::string server = "MariaDB/MySQL";
  if (auto running = procfs::Named({"mariadbd", "mysqld"}); !running.empty()) {
    server = running.front().comm == "mariadbd" ? "MariaDB" : "MySQL";
  }
  SocketSettingCause c;
  c.at = *at;
  c.setting = setting;
  std::string listens = real.empty() ? strfmt::Sprintf("and no %s socket is found here", server)
                                     : strfmt::Sprintf("%s listens on %s", server, real);
  c.text = strfmt::Sprintf("PHP's %s is %s (%s:%d), where no socket is; %s (%s)", setting, at->value, at->file,
                           at->line, listens, said);
  c.edit = real.empty() ? "set " + setting + " at line %d to the socket the server listens on"
                        : "set " + setting + " to " + strfmt::ReplaceAll(real, "%", "%%") + " at line %d";
  return c;
}

bool Engine::nameFailure(diagnosis& d, const domainmodel::Service& svc, const NamedFailure& f,
                         const std::string& line) {
  auto adopt = [&](const std::string& kind, const std::string& text, const std::vector<std::string>& fixes) {
    // The log names what the other checks saw only from outside: its
    // words and the fixes that act on them take the cause's place.
    auto c = d.causeByKind(kind);
    if (!c) {
      d.addCause(kind, text, confHigh, fixes);
      return;
    }
    c->text = text;
    c->conf = confHigh;
    c->fixes.clear();
    c->addFixes(fixes);
  };
  // The command that gives the account uid the read of a file of its
  // own: u+r; of another's (root's), the file comes back to it first.
  auto readBack = [](const std::string& path, uint32_t owner, uint32_t uid) {
    std::string file = strfmt::ShellWord(path);
    if (owner == uid) return "chmod u+r " + file;
    std::string account = accountLabel(uid);
    if (account.starts_with("uid ")) account = std::to_string(uid);
    return strfmt::Sprintf("sudo chown %s %s && chmod u+r %s", strfmt::ShellWord(account), file, file);
  };
  // The path comes from a log: a link (chown and chmod change its target)
  // or another account's file outside the service's folder is not handed
  // to this account. What is said instead; nullopt where readBack holds.
  auto noReadBack = [&](const std::string& path, uint32_t owner, uint32_t uid) -> std::optional<std::string> {
    if (auto link = osutil::Lstat(path); link && link->isSymlink) {
      auto real = osutil::RealPath(path);
      return strfmt::Sprintf("%s is a link to %s: no chown or chmod is given, as it would change %s", path,
                             real ? *real : std::string("another file"), real ? *real : std::string("that file"));
    }
    if (owner == uid) return std::nullopt;
    auto real = osutil::RealPath(path);
    auto home = osutil::RealPath(d.dir);
    if (real && home && real->starts_with(*home + "/")) return std::nullopt;
    return strfmt::Sprintf("%s is %s's, outside the service's folder: no chown is given for it; the app reads a "
                           "copy of its own in its folder",
                           path, accountLabel(owner));
  };
  auto reloadFix = [&] {
    return svc.UsesPerServicePHPFPM() ? "zun service reload " + d.target
                                      : std::string("restart php-fpm (e.g. sudo systemctl restart php*-fpm)");
  };
  // A PHP setting named with its file and line: zun's pool file is
  // written again by the service's reload; another file is edited.
  auto settingFixes = [&](const SettingAt& at, const std::string& setting, const std::string& what) {
    if (at.kind == "pool") {
      return std::vector<std::string>{"zun service reload " + d.target + "   # writes its pool file again, without the " +
                                      setting + " line added there"};
    }
    return std::vector<std::string>{editFix(at.file, at.line, what), reloadFix()};
  };
  if (f.kind == "worker-connections") {
    auto provider = Provider();
    if (!provider) return false;
    auto set = nginxDirectives(*provider, "worker_connections");
    std::vector<std::string> fixes;
    std::string where;
    if (!set.empty()) {
      where = strfmt::Sprintf(": \"%s\" at %s:%d", set.front().text, set.front().file, set.front().line);
      fixes.push_back(editFix(set.front().file, set.front().line,
                              "raise worker_connections at line %d (Debian's default is 768)"));
      fixes.push_back(provider->IsRunning() ? "zun host reload" : "zun run");
    }
    overruleStatusGuess(d, "server",
                        strfmt::Sprintf("nginx's workers run out of connections (%s)%s", f.message, where), fixes);
    return true;
  }
  if (f.kind == "open-files") {
    auto provider = Provider();
    if (!provider || provider->Name != "nginx") return false;
    auto set = nginxDirectives(*provider, "worker_rlimit_nofile");
    std::vector<std::string> fixes;
    std::string where;
    if (!set.empty()) {
      const auto& at = set.front();
      where = strfmt::Sprintf(": \"%s\" at %s:%d", at.text, at.file, at.line);
      fixes.push_back(editFix(at.file, at.line,
                              "take out \"" + strfmt::ReplaceAll(at.text, "%", "%%") +
                                  "\" at line %d (or raise it well above worker_connections)"));
      fixes.push_back(provider->IsRunning() ? "zun host reload" : "zun run");
    } else if (auto master = provider->MasterPID()) {
      // No setting: the workers keep the limit they were started with.
      std::optional<int64_t> limit;
      for (auto pid : procfs::Children(*master)) {
        if ((limit = procfs::OpenFilesLimit(pid))) break;
      }
      if (limit) {
        where = strfmt::Sprintf(": its workers may hold %d open files, the limit nginx was started with "
                                "(no worker_rlimit_nofile in its configuration)",
                                *limit);
      }
    }
    overruleStatusGuess(d, "server", strfmt::Sprintf("nginx's workers run out of open files (%s)%s", f.message, where),
                        fixes);
    return true;
  }
  if (f.kind == "header-buffer") {
    auto provider = Provider();
    if (!provider) return false;
    std::string module = f.name;
    if (module.empty()) module = domainmodel::TemplateRequiresPHP(svc.Type) ? "fastcgi" : "proxy";
    const std::string setting = module + "_buffer_size";
    auto at = nginxSettingFor(*provider, d, setting);
    // nginx's sizes: a number, "k" or "m" after it.
    int64_t setK = 0;
    if (at) {
      auto words = strfmt::Fields(std::string_view(at->text).substr(0, at->text.size() - 1));
      if (words.size() == 2 && !words[1].empty()) {
        std::string_view v = words[1];
        int64_t unit = 1;
        char last = static_cast<char>(std::tolower(static_cast<unsigned char>(v.back())));
        if (last == 'k' || last == 'm') {
          unit = last == 'k' ? 1024 : 1024 * 1024;
          v.remove_suffix(1);
        }
        int64_t n = 0;
        bool digits = !v.empty() && v.size() < 12;
        for (char c : v) digits = digits && c >= '0' && c <= '9';
        for (char c : v) n = digits ? n * 10 + (c - '0') : 0;
        setK = n * unit / 1024;
      }
    }
    // Twice what is set, 32k at least; the buffers beside it hold twice
    // that between them, as nginx requires of its busy buffers.
    int64_t wantK = std::max<int64_t>(32, setK * 2);
    std::string lines = strfmt::Sprintf("%s %dk;\\n%s_buffers 16 %dk;\\n", setting, wantK, module, wantK / 2);
    std::string text = strfmt::Sprintf("nginx cannot hold the app's response header in its buffer (%s): ", f.message);
    if (at) {
      text += strfmt::Sprintf("\"%s\" at %s:%d", at->text, at->file, at->line);
    } else {
      text += setting + " is not set, so it is nginx's default (one memory page, 4k or 8k)";
    }
    const std::string custom = pathutil::Join({d.dir, ".zun", "nginx"});
    const std::string copies = ".zun-snippets__" + d.probeHost;
    std::string publish = hostRewriteFix(d.probeHost, d.target) + "   # publishes the service's .zun/nginx snippets";
    std::vector<std::string> fixes;
    if (at && (pathutil::Base(pathutil::Dir(at->file)) == copies || pathutil::Dir(at->file) == custom)) {
      // Set in a snippet of the service's own: that line is the one to
      // change (a second one in the same block is refused).
      fixes.push_back(editFix(pathutil::Join({custom, pathutil::Base(at->file)}), at->line,
                              strfmt::Sprintf("make line %%d read \"%s %dk;\" (with \"%s_buffers 16 %dk;\")", setting,
                                              wantK, module, wantK / 2)));
    } else {
      // A snippet of its own in the service's custom folder, taken into
      // the host's block (the host file written again leaves out any line
      // added to it).
      std::string name = "buffers.conf";
      for (int i = 2; osutil::Stat(pathutil::Join({custom, name})) && i < 100; ++i) {
        name = strfmt::Sprintf("buffers-%d.conf", i);
      }
      fixes.push_back(strfmt::Sprintf("mkdir -p %s && printf '%s' > %s", strfmt::ShellWord(custom), lines,
                                      strfmt::ShellWord(pathutil::Join({custom, name}))));
    }
    fixes.push_back(publish);
    overruleStatusGuess(d, "server", text, fixes);
    return true;
  }
  if (f.kind == "limit-req") {
    auto provider = Provider();
    if (!provider) return false;
    std::optional<RuleAt> zone, use;
    for (const auto& r : nginxDirectives(*provider, "limit_req_zone")) {
      if (r.text.find("zone=" + f.name + ":") != std::string::npos) zone = r;
    }
    for (const auto& r : nginxDirectives(*provider, "limit_req")) {
      if (!use && r.text.find("zone=" + f.name) != std::string::npos) use = r;
    }
    std::string where;
    std::vector<std::string> fixes;
    if (use) where += strfmt::Sprintf(": \"%s\" at %s:%d", use->text, use->file, use->line);
    if (zone) where += strfmt::Sprintf("%s\"%s\" at %s:%d", use ? ", its rate " : ": ", zone->text, zone->file, zone->line);
    const std::optional<RuleAt>& edit = use ? use : zone;
    if (edit) {
      if (pathutil::Base(edit->file) == "zun__" + d.probeHost + ".conf") {
        fixes.push_back(hostRewriteFix(d.probeHost, d.target) + "   # writes the host file again, without the limit");
      } else {
        fixes.push_back(editFix(edit->file, edit->line,
                                "take out \"" + strfmt::ReplaceAll(edit->text, "%", "%%") +
                                    "\" at line %d (or raise the rate of zone " + f.name + ")"));
        fixes.push_back(provider->IsRunning() ? "zun host reload" : "zun run");
      }
    }
    overruleStatusGuess(d, "server",
                        strfmt::Sprintf("nginx turns requests away by its request limit of zone \"%s\" (%s)%s",
                                        f.name, f.message, where),
                        fixes);
    return true;
  }
  if (f.kind == "limit-extensions") {
    if (!domainmodel::TemplateRequiresPHP(svc.Type)) return false;
    auto at = phpSettingFor(d, svc, "security.limit_extensions");
    std::string text = strfmt::Sprintf("php-fpm refuses to run the site's script %s: ", f.path);
    std::vector<std::string> fixes;
    if (at) {
      text += strfmt::Sprintf("security.limit_extensions = %s (line %d of %s) leaves .php out", at->value, at->line,
                              at->file);
      fixes = settingFixes(*at, "security.limit_extensions",
                           "add .php to security.limit_extensions at line %d (or take the line out)");
    } else {
      text += "its security.limit_extensions leaves the script's extension out";
    }
    overruleStatusGuess(d, "script", text + " (" + f.message + ")", fixes);
    return true;
  }
  if (f.kind == "memory-limit" || f.kind == "prepend") {
    if (!domainmodel::TemplateRequiresPHP(svc.Type)) return false;
    std::optional<SettingAt> at;
    std::string setting = "memory_limit";
    if (f.kind == "prepend") {
      for (const char* name : {"auto_prepend_file", "auto_append_file"}) {
        if (auto found = phpSettingFor(d, svc, name); found && !at) {
          at = found;
          setting = name;
        }
      }
    } else {
      at = phpSettingFor(d, svc, setting);
    }
    std::string text;
    std::vector<std::string> fixes;
    if (f.kind == "memory-limit") {
      std::string where = f.path.empty() ? "" : strfmt::Sprintf(" in %s on line %d", f.path, f.line);
      text = "PHP runs out of the memory its memory_limit allows";
      if (at) text += strfmt::Sprintf(": memory_limit = %s (line %d of %s)", at->value, at->line, at->file);
      text += " (" + f.message + where + ")";
      if (at) fixes = settingFixes(*at, setting, "raise memory_limit at line %d (e.g. to 128M)");
    } else {
      text = strfmt::Sprintf("PHP cannot open %s, which it must run before every script", f.path);
      if (at) text += strfmt::Sprintf(": %s = %s (line %d of %s)", setting, at->value, at->line, at->file);
      text += " (" + f.message + ")";
      if (at) {
        fixes = settingFixes(*at, setting,
                             "take " + setting + " out of line %d (or make " + strfmt::ReplaceAll(f.path, "%", "%%") +
                                 " exist)");
      }
    }
    overruleStatusGuess(d, "proc", text, fixes);
    return true;
  }
  // A system file of php-fpm's (php.ini, conf.d) is read by its master
  // for every pool: the master starts again to read it.
  auto restartForSystem = [&](const SettingAt& at, std::vector<std::string>& fixes) {
    if (at.kind != "system" || !svc.UsesPerServicePHPFPM() || fixes.empty()) return;
    if (auto [version, found] = phpfpm::ResolveVersion(svc.PHPVersion); found) {
      if (std::string restart = phpfpm::RestartCommand(version); !restart.empty()) fixes.back() = restart;
    }
  };
  // A function PHP calls undefined that php-fpm's disable_functions
  // lists: the setting is the cause, not the page nor an extension.
  if ((f.kind == "php" || f.kind == "php-extension") && !f.name.empty() &&
      domainmodel::TemplateRequiresPHP(svc.Type)) {
    if (auto at = phpDisabledBy(d, svc, f.name)) {
      std::string fpm = "php-fpm";
      if (auto [version, found] = phpfpm::ResolveVersion(svc.PHPVersion); found && svc.UsesPerServicePHPFPM()) {
        fpm += " " + version.Number;
      }
      std::string where = f.path.empty() ? "" : strfmt::Sprintf(" in %s on line %d", f.path, f.line);
      std::string text = strfmt::Sprintf("%s() is disabled for %s by disable_functions at %s:%d (%s%s)", f.name, fpm,
                                         at->file, at->line, f.message, where);
      auto fixes = settingFixes(*at, "disable_functions",
                                "take " + strfmt::ReplaceAll(f.name, "%", "%%") +
                                    " out of disable_functions at line %d");
      restartForSystem(*at, fixes);
      overruleStatusGuess(d, "php-setting", text, fixes);
      return true;
    }
  }
  if (f.kind == "max-execution-time") {
    if (!domainmodel::TemplateRequiresPHP(svc.Type)) return false;
    auto at = phpSettingFor(d, svc, "max_execution_time");
    std::string where = f.path.empty() ? "" : strfmt::Sprintf(" in %s on line %d", f.path, f.line);
    std::string text = "PHP ends the script at its max_execution_time";
    std::vector<std::string> fixes;
    if (at) {
      text += strfmt::Sprintf(": max_execution_time = %s (line %d of %s)", at->value, at->line, at->file);
      fixes = settingFixes(*at, "max_execution_time", "raise max_execution_time at line %d (e.g. to 30)");
      restartForSystem(*at, fixes);
    }
    text += " (" + f.message + where + ")";
    overruleStatusGuess(d, "proc", text, fixes);
    return true;
  }
  if (f.kind == "esm") {
    if (!diagProcessType(svc.Type)) return false;
    std::string pkg = pathutil::Join({d.dir, "package.json"});
    int typeLine = 0;
    if (auto text = osutil::ReadRegularFile(pkg, 4 << 20)) {
      auto lines = strfmt::Split(*text, "\n");
      for (size_t i = 0; i < lines.size() && typeLine == 0; ++i) {
        std::string compact;
        for (char c : lines[i]) {
          if (c != ' ' && c != '\t') compact += c;
        }
        if (compact.find("\"type\":\"module\"") != std::string::npos) typeLine = static_cast<int>(i + 1);
      }
    }
    std::string written = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
    std::vector<std::string> fixes;
    std::string text;
    if (typeLine > 0) {
      text = strfmt::Sprintf("node loads the app's %s as an ES module (\"type\": \"module\" at line %d of %s), but "
                             "it is CommonJS (%s)",
                             written, typeLine, pkg, f.message);
      fixes.push_back(editFix(pkg, typeLine,
                              "take the \"type\": \"module\" out of line %d (or rename " + written + " to .cjs)"));
      fixes.push_back("zun service restart " + d.target);
    } else {
      text = strfmt::Sprintf("node loads CommonJS code of the app as an ES module (%s)", f.message);
    }
    overruleStatusGuess(d, "proc", text, fixes);
    std::erase_if(d.causes, [](const std::shared_ptr<diagCause>& c) { return c->kind == "port"; });
    return true;
  }
  if (f.kind == "php-eacces") {
    if (!domainmodel::TemplateRequiresPHP(svc.Type)) return false;
    auto info = osutil::Stat(f.path);
    std::string mode =
        info ? strfmt::Sprintf(" (mode %s, owner %s)", modeText(info->mode), accountLabel(info->uid)) : std::string();
    std::vector<std::string> fixes;
    // The account the pool's workers run as, which opens the file. PHP
    // opens it again on each request: no restart follows. zun's pools run
    // as the operator; a pool of another account's is left to its owner.
    auto pids = svc.UsesPerServicePHPFPM()
                    ? phpfpm::PoolWorkerPIDs(d.target.substr(0, d.target.find('/')), svc.Name)
                    : std::vector<int>{};
    auto ids = pids.empty() ? std::nullopt : procfs::ReadIDs(pids.front());
    auto me = ownUID();
    if (info && ids && me && ids->uid == *me) {
      auto refused = noReadBack(f.path, info->uid, *me);
      fixes.push_back(refused ? *refused : readBack(f.path, info->uid, *me));
    }
    overruleStatusGuess(d, "file-access", strfmt::Sprintf("PHP may not read %s%s (%s)", f.path, mode, f.message),
                        fixes);
    return true;
  }
  if (f.kind == "php-session") {
    // The pool's workers make and open the session files: the folder
    // they may not write is the cause; a file of its own another account
    // holds is left to the generic words.
    if (!domainmodel::TemplateRequiresPHP(svc.Type) || !svc.UsesPerServicePHPFPM() || !kUnixPermissions) return false;
    auto pids = phpfpm::PoolWorkerPIDs(d.target.substr(0, d.target.find('/')), svc.Name);
    auto ids = pids.empty() ? std::nullopt : procfs::ReadIDs(pids.front());
    if (!ids) return false;
    WorkerAccount pool{ids->uid, ids->gid, ids->groups};
    std::string folder = pathutil::Dir(f.path);
    auto refused = firstRefusal(folder, pool, 3, readFileAccess);
    if (!refused) return false;
    auto access = readFileAccess(*refused);
    if (!access) return false;
    std::string account = accountLabel(pool.uid);
    std::string mode = strfmt::Sprintf("mode %s, owner %s", modeText(access->mode), accountLabel(access->uid));
    std::string text =
        *refused == folder
            ? strfmt::Sprintf("php-fpm's pool (account %s) may not write its session folder %s (%s): %s", account,
                              folder, mode, f.message)
            : strfmt::Sprintf("php-fpm's pool (account %s) may not enter %s (%s) on the way to its session folder "
                              "%s: %s",
                              account, *refused, mode, folder, f.message);
    std::vector<std::string> fixes;
    if (*refused == folder && access->uid == 0) {
      // Debian's own mode for it: any account adds its session files,
      // none lists or removes another's.
      fixes.push_back("sudo chmod 1733 " + strfmt::ShellWord(folder) +
                      "   # root's: each account may add its sessions there, none may list them");
    } else {
      fixes = accessFixes(d.dir, d.target, *access, pool, *refused == folder ? 3u : 1u, *refused, account);
    }
    // Shown apart, under the looks: who may enter which folder on the way.
    fixes.push_back("namei -l " + strfmt::ShellWord(folder) + "   # the owner and mode of every folder down to the "
                    "sessions");
    overruleStatusGuess(d, "file-access", text, fixes);
    return true;
  }
  if (f.kind == "php-extension") {
    if (!domainmodel::TemplateRequiresPHP(svc.Type) || !svc.UsesPerServicePHPFPM()) return false;
    auto [version, found] = phpfpm::ResolveVersion(svc.PHPVersion);
    if (!found) return false;
    auto ext = phpExtensionOf(f.name);
    std::string where = f.path.empty() ? "" : strfmt::Sprintf(" in %s on line %d", f.path, f.line);
    std::string text = strfmt::Sprintf("%s belongs to PHP's extension %s, which php-fpm %s does not load (%s%s)",
                                       f.message.find("Class \"") != std::string::npos ? f.name : f.name + "()",
                                       ext.module, version.Number, f.message, where);
    std::vector<std::string> fixes;
    std::string restart = phpfpm::RestartCommand(version);
    // Debian's layout: the module's ini in mods-available beside the
    // version's fpm folder is enabled for fpm; without it, its package
    // is not installed.
    std::string mods = pathutil::Join({pathutil::Dir(pathutil::Dir(version.PoolDir)), "mods-available"});
    if (version.manager == phpfpm::Manager::System && !restart.empty() && osutil::Stat(mods)) {
      if (osutil::Stat(pathutil::Join({mods, ext.module + ".ini"}))) {
        fixes.push_back(strfmt::Sprintf("sudo phpenmod -v %s -s fpm %s && %s", version.Number, ext.module, restart));
      } else {
        fixes.push_back(strfmt::Sprintf("sudo apt install php%s-%s && %s", version.Number, ext.package, restart));
      }
    }
    overruleStatusGuess(d, "php-extension", text, fixes);
    return true;
  }
  if (f.kind == "sqlite-readonly") {
    if (!diagProcessType(svc.Type) || !kUnixPermissions) return false;
    auto uid = ownUID();
    auto groups = ownGroups();
    if (!uid || !groups) return false;
    // The app runs as this account: the database it may not write is one
    // of its folder's that this account may not write.
    auto closed = closedDatabases(d.dir, WorkerAccount{*uid, groups->first, groups->second});
    if (closed.empty()) return false;
    std::vector<std::string> about, others, all;
    for (const auto& [path, access] : closed) {
      about.push_back(strfmt::Sprintf("%s%s (mode %s, owner %s)", access.isDir ? "its folder " : "", path,
                                      modeText(access.mode), accountLabel(access.uid)));
      all.push_back(strfmt::ShellWord(path));
      if (access.uid != *uid) others.push_back(strfmt::ShellWord(path));
    }
    std::string text = strfmt::Sprintf("the app may not write its sqlite database: %s (%s)", strfmt::Join(about, ", "),
                                       f.message);
    // Files of another account's (root's) come back to this one, then
    // the write it needs; other accounts get nothing more.
    std::string fix;
    if (!others.empty()) {
      std::string account = accountLabel(*uid);
      if (account.starts_with("uid ")) account = std::to_string(*uid);
      fix = strfmt::Sprintf("sudo chown %s %s && ", strfmt::ShellWord(account), strfmt::Join(others, " "));
    }
    fix += strfmt::Sprintf("chmod u+w %s && zun service restart %s", strfmt::Join(all, " "), d.target);
    overruleStatusGuess(d, "proc", text, {fix});
    return true;
  }
  if (f.kind == "sqlite-locked") {
    if (!diagProcessType(svc.Type)) return false;
    auto holder = sqliteLockHolder(d.dir, d.pm2PID);
    if (!holder) return false;
    auto uid = ownUID();
    std::string who = holder->command.empty() ? "" : " (" + holder->command + ")";
    std::string text = strfmt::Sprintf("the app's sqlite database %s is locked by another process: pid %d%s holds it "
                                       "open (%s)",
                                       holder->database, holder->pid, who, f.message);
    // A restart meets the same lock: the holder ends, and the app's next
    // request gets the database.
    bool mine = uid && holder->uid && *holder->uid == *uid;
    overruleStatusGuess(d, "proc", text, {strfmt::Sprintf("%skill %d", mine ? "" : "sudo ", holder->pid)});
    return true;
  }
  if (f.kind == "sqlite-notadb") {
    if (!diagProcessType(svc.Type)) return false;
    auto bad = foreignDatabase(d.dir);
    if (!bad) return false;
    std::string file = strfmt::ShellWord(bad->first);
    std::string kept = strfmt::ShellWord(bad->first + ".bad");
    // A restart alone meets the same bytes (and an app that opens its
    // database at start then crashes): a good copy must come back first.
    overruleStatusGuess(d, "proc",
                        strfmt::Sprintf("the app's sqlite database %s is not a database: its bytes begin %q, not "
                                        "\"SQLite format 3\" (%s)",
                                        bad->first, bad->second, f.message),
                        {strfmt::Sprintf("put back a good copy of %s (the one there now is kept as %s.bad): mv %s %s",
                                         bad->first, bad->first, file, kept),
                         "zun service restart " + d.target});
    return true;
  }
  if (f.kind == "erofs") {
    if (!diagProcessType(svc.Type)) return false;
    auto mounts = procfs::Mounts();
    if (!mounts) return false;
    // The file may not be there yet (the write would have made it): its
    // folder tells the mount.
    // A relative path is the app's working folder's: the service folder.
    std::string path = pathutil::IsAbs(f.path) ? f.path : pathutil::Join({d.dir, f.path});
    std::string real = pathutil::Clean(path);
    if (auto r = osutil::RealPath(real)) {
      real = *r;
    } else if (auto up = osutil::RealPath(pathutil::Dir(real))) {
      real = pathutil::Join({*up, pathutil::Base(real)});
    }
    auto m = mountHolding(*mounts, real);
    if (!m || !mountedReadOnly(*m)) return false;
    // The path is the log's word: only the mount that holds the service's
    // folder, or one within it, is the app's to have made writable.
    auto home = osutil::RealPath(d.dir);
    if (!home) return false;
    auto holding = mountHolding(*mounts, *home);
    bool within = m->point == *home || m->point.starts_with(*home + "/");
    if (!within && !(holding && holding->point == m->point)) return false;
    overruleStatusGuess(d, "proc",
                        strfmt::Sprintf("the app may not write %s: the mount at %s is read-only (%s) (%s)", path,
                                        m->point, m->options, f.message),
                        {readWriteRemount(*m) + " && zun service restart " + d.target});
    return true;
  }
  if (f.kind == "enoent" || f.kind == "eacces") {
    if (!diagProcessType(svc.Type)) return false;
    // The config row found the entry closed to the service already: the
    // crash is that, with its fixes there.
    if (f.kind == "eacces" && d.causeByKind("entry")) return true;
    if (f.kind == "eacces" && domainmodel::ProcessProviderFor(svc.Type) == "pm2") {
      if (auto late = groupJoinedAfterPM2(d, f.path)) {
        overruleStatusGuess(
            d, "proc",
            strfmt::Sprintf("%s is in group %s, which may read %s, but pm2's daemon (pid %d) started before that and "
                            "its apps lack the group (%s)",
                            late->user, late->group, f.path, late->daemon, f.message),
            // A login's groups are those of the account database: sg gives
            // this one the group, and pm2 update starts the daemon anew from
            // it and starts again the apps it ran.
            {strfmt::Sprintf("sg %s -c 'pm2 update'   # pm2's daemon starts anew with the group, and its apps with it",
                             strfmt::ShellWord(late->group))});
        return true;
      }
    }
    std::vector<std::string> fixes;
    std::string text;
    if (f.kind == "enoent") {
      text = strfmt::Sprintf("the app cannot open %s: it is not there (%s)", f.path, f.message);
      // A file of the app's own git tree comes back from it, as it was.
      std::string clean = pathutil::Clean(f.path);
      std::string rel = clean.starts_with(d.dir + "/") ? clean.substr(d.dir.size() + 1) : "";
      if (!rel.empty() && gitTree(d.dir) && !ws_.Git(d.dir, {"ls-files", "--error-unmatch", "--", rel}).second) {
        fixes.push_back(strfmt::Sprintf("cd %s && git checkout -- %s && zun service restart %s",
                                        strfmt::ShellWord(d.dir), strfmt::ShellWord(rel), d.target));
      } else {
        fixes.push_back(strfmt::Sprintf("put %s in place (from the app's source or its backup), then: zun service "
                                        "restart %s",
                                        f.path, d.target));
      }
    } else {
      auto info = osutil::Stat(f.path);
      auto me = ownUID();
      std::string mode = info ? strfmt::Sprintf(" (mode %s, owner %s)", modeText(info->mode), accountLabel(info->uid))
                              : std::string();
      text = strfmt::Sprintf("the app may not read %s%s (%s)", f.path, mode, f.message);
      std::string file = strfmt::ShellWord(f.path);
      // The app runs as this account: its own read is all it needs, and
      // other accounts get no read of the app's settings. A file of
      // another account's comes back to this one first.
      if (info && me) {
        auto refused = noReadBack(f.path, info->uid, *me);
        fixes.push_back(refused ? *refused : readBack(f.path, info->uid, *me) + " && zun service restart " + d.target);
      } else if (pathutil::Clean(f.path).starts_with(d.dir + "/")) {
        // Only a file of the service's own folder: the path is the log's.
        fixes.push_back(strfmt::Sprintf("sudo chmod u+r,o+r %s && zun service restart %s", file, d.target));
      }
    }
    overruleStatusGuess(d, "proc", text, fixes);
    return true;
  }
  if (f.kind == "php") {
    std::string where = f.path.empty() ? "" : strfmt::Sprintf(" in %s on line %d", f.path, f.line);
    // A file an unfinished merge left its conflict markers in: the merge
    // is the cause, named with its files; no edit of the page alone
    // lets a deploy pull again.
    if (d.causeByKind("git-merge") &&
        std::find(d.unmerged.begin(), d.unmerged.end(), pathutil::Clean(f.path)) != d.unmerged.end()) {
      return true;
    }
    // PHP's MySQL drivers reach "localhost" through a unix socket; a
    // default socket set in PHP's ini where none is (another layout's
    // path) fails every connection: the setting is the cause, not the page.
    if (domainmodel::TemplateRequiresPHP(svc.Type)) {
      if (auto cause = mysqlSocketSettingCause(d, svc, f.message + where)) {
        auto fixes = settingFixes(cause->at, cause->setting, cause->edit);
        restartForSystem(cause->at, fixes);
        overruleStatusGuess(d, "php-setting", cause->text, fixes);
        return true;
      }
    }
    // A file PHP cannot open in a submodule of the service's checkout that
    // was never checked out (a clone without its submodules): the
    // submodule's update brings it, no edit of the page does.
    for (auto opened = phpFailedOpening(f.message); opened && domainmodel::TemplateRequiresPHP(svc.Type);
         opened.reset()) {
      std::string file = opened->file;
      // A library file PHP looks up along its include_path, under PHP's
      // own folder that an edited include_path leaves out: the setting is
      // the cause, the page is right. Named where it is set as PHP said.
      std::string scriptDir = f.path.empty() ? d.dir : pathutil::Dir(f.path);
      if (auto miss = phpIncludePathMiss(f.message, scriptDir, [](const std::string& p) {
            auto info = osutil::Stat(p);
            return info && info->isRegular;
          })) {
        auto at = phpSettingFor(d, svc, "include_path");
        if (at && at->value == miss->includePath) {
          std::string text = strfmt::Sprintf("PHP's include_path is %s (%s line %d), which leaves out %s where %s is "
                                             "(%s%s)",
                                             at->value, at->file, at->line, miss->folder, miss->file, f.message, where);
          auto fixes = settingFixes(*at, "include_path",
                                    "add " + strfmt::ReplaceAll(miss->folder, "%", "%%") +
                                        " to include_path at line %d");
          restartForSystem(*at, fixes);
          overruleStatusGuess(d, "php-setting", text, fixes);
          return true;
        }
      }
      // The name as written differs from the file's only in letter case
      // (it worked on a case-insensitive disk): the line that names it is
      // mended in the source, not the file renamed on this machine alone.
      if (std::string twin = caseTwinOf(file); !twin.empty() && !f.path.empty()) {
        std::string wanted = pathutil::Clean(file);
        auto escaped = [](const std::string& text) { return strfmt::ReplaceAll(text, "%", "%%"); };
        std::vector<std::string> fixes{editFix(f.path, f.line,
                                               "line %d: name " + escaped(pathutil::Base(twin)) +
                                                   " as it is on disk, not " + escaped(pathutil::Base(wanted)) +
                                                   (gitTree(d.dir) ? "; commit and push the change" : ""))};
        if (gitTree(d.dir)) fixes.push_back("zun deploy " + d.target + "   # once the change is pushed");
        overruleStatusGuess(d, "case-name",
                            strfmt::Sprintf("%s is not there, but %s is: the names differ only in letter case, and "
                                            "this machine's file names are case-sensitive (%s%s)",
                                            wanted, twin, f.message, where),
                            fixes);
        return true;
      }
      // composer's installed packages (vendor/, kept out of git) not
      // there: the install brings them, no edit of the page does.
      if (std::string project = composerVendorMissing(d.dir, file); !project.empty()) {
        std::string install = strfmt::Sprintf("cd %s && composer install", strfmt::ShellWord(project));
        overruleStatusGuess(
            d, "composer",
            strfmt::Sprintf("the app's composer dependencies are not installed: %s is missing (composer.json is "
                            "there), so PHP fails (%s%s)",
                            pathutil::Clean(file), f.message, where),
            {osutil::Exists("composer")
                 ? install
                 : "composer is not on this machine: install it (Debian's package: sudo apt install composer), "
                   "then: " + install});
        return true;
      }
      // A file git ignores, gone from the checkout (a clean of ignored
      // files): no deploy or checkout brings it back, no edit of the page
      // does either.
      if (auto gone = ignoredFileGone(d, file)) {
        overruleStatusGuess(d, "ignored-file",
                            strfmt::Sprintf("%s is missing, and git ignores it (%s line %d: %s), so no deploy or "
                                            "checkout brings it back: PHP cannot open it (%s%s)",
                                            gone->file, gone->source, gone->line, gone->pattern, f.message, where),
                            {ignoredFileFix(d, gone->file)});
        return true;
      }
      std::string sub = submoduleNotCheckedOut(d.dir, file);
      if (sub.empty()) continue;
      std::string folder = pathutil::Join({d.dir, sub});
      overruleStatusGuess(
          d, "submodule",
          strfmt::Sprintf("the git submodule %s of %s is not checked out (its folder %s is %s), so PHP cannot "
                          "open %s (%s%s)",
                          sub, d.dir, folder, osutil::Lstat(folder) ? "empty" : "missing", pathutil::Clean(file),
                          f.message, where),
          {strfmt::Sprintf("cd %s && git submodule update --init -- %s", strfmt::ShellWord(d.dir),
                           strfmt::ShellWord(sub))});
      return true;
    }
    if (!f.path.empty() && domainmodel::TemplateRequiresPHP(svc.Type) && earlierPHPCopy(d, svc, f, line)) return true;
    std::string text = strfmt::Sprintf("%s%s: %s", f.what, where, f.message);
    std::vector<std::string> fixes;
    if (!f.path.empty()) {
      fixes.push_back(editFix(f.path, f.line,
                              "correct line %d (" + strfmt::ReplaceAll(f.what + ": " + f.message, "%", "%%") + ")"));
    }
    if (gitTree(d.dir)) {
      fixes.push_back("zun deploy " + d.target + "   # when the error is in the source: once its fix is pushed");
    }
    adopt("proc", text, fixes);
    return true;
  }
  if (f.kind == "pool-limit") {
    if (!svc.UsesPerServicePHPFPM()) return false;
    int more = f.line > 0 ? f.line * 2 : 10;
    std::string file = pathutil::Join({d.dir, ".zun", "php-fpm.ini"});
    std::string where = "add it to " + strfmt::ShellWord(file);
    if (auto text = osutil::ReadRegularFile(file, 1 << 20)) {
      auto lines = strfmt::Split(*text, "\n");
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view l = strfmt::TrimSpace(lines[i]);
        if (l.starts_with("pm.max_children") && l.find('=') != std::string_view::npos) {
          where = strfmt::Sprintf("line %d of %s", static_cast<int64_t>(i + 1), strfmt::ShellWord(file));
          break;
        }
      }
    }
    adopt("proc",
          strfmt::Sprintf("the php-fpm pool of %s is at its process limit (pm.max_children = %d): requests wait for a "
                          "free worker",
                          d.target, f.line),
          {strfmt::Sprintf("set pm.max_children = %d (%s), then: zun service reload %s", more, where, d.target)});
    // Requests through the web server wait for a worker: the web server
    // seen hanging is this, not a fault of its own to reload away.
    if (auto hung = d.causeByKind("server"); hung && hung->text == kWebServerHangs) {
      auto pool = d.causeByKind("proc");
      pool->details.insert(pool->details.end(), hung->details.begin(), hung->details.end());
      std::erase(d.causes, hung);
    }
    return true;
  }
  if (f.kind == "address-in-use") {
    auto provider = Provider();
    if (!provider || provider->IsRunning()) return false;
    std::string addr = f.message.empty() ? "its address" : f.message;
    size_t colon = addr.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
    std::string who = port > 0 ? holderOf(port) : "";
    if (who.empty()) who = "another program";
    adopt("server",
          strfmt::Sprintf("%s cannot start: %s holds %s (address already in use)", provider->Name, who, addr),
          {strfmt::Sprintf("stop %s, which holds %s, then: zun run", who, addr)});
    return true;
  }
  if (f.kind == "open-basedir" || f.kind == "script-unknown") {
    if (!domainmodel::TemplateRequiresPHP(svc.Type)) return false;
    auto named = phpScriptRefusal(d, svc, f);
    adopt("script", named.text, named.fixes);
    return true;
  }
  if (f.kind == "proxy-handler") {
    auto provider = Provider();
    if (!provider || provider->Name != "apache") return false;
    std::string module = apacheProxyModuleOf(f.name);
    if (module.empty()) return false;
    auto fix = apacheModuleFix(*provider, module, provider->IsRunning());
    if (!fix.installed) return false;
    overruleStatusGuess(d, "server",
                        strfmt::Sprintf("apache has no handler for the app's %s:// address: it needs its module %s, "
                                        "which is %s (%s)",
                                        f.name, module, fix.state, f.message),
                        fix.fixes);
    return true;
  }
  if (f.kind == "redirect-loop") {
    auto provider = Provider();
    if (!provider || provider->Name != "apache") return false;
    auto [text, fixes] = redirectLimitCause(f.line, rewriteRules(*provider, d, svc), f.message);
    overruleStatusGuess(d, "server", text, fixes);
    return true;
  }
  if (f.kind == "unknown-directive") {
    auto provider = Provider();
    if (!provider || provider->Name != "apache") return false;
    // The line of the file that holds the directive, where it can be read.
    int at = 0;
    if (!f.path.empty()) {
      if (auto text = osutil::ReadRegularFile(f.path, 1 << 20)) {
        auto lines = strfmt::Split(*text, "\n");
        for (size_t i = 0; i < lines.size() && at == 0; ++i) {
          auto fields = strfmt::Fields(lines[i]);
          if (!fields.empty() && strfmt::EqualFold(fields.front(), f.name)) at = static_cast<int>(i + 1);
        }
      }
    }
    std::string where = f.path.empty() ? "" : at > 0 ? strfmt::Sprintf(" at %s:%d", f.path, at) : " in " + f.path;
    std::string module = apacheModuleOfDirective(f.name);
    auto fix = module.empty() ? ModuleFix{} : apacheModuleFix(*provider, module, provider->IsRunning());
    std::string text;
    std::vector<std::string> fixes;
    if (fix.installed) {
      text = strfmt::Sprintf("apache refuses the requests: %s%s needs its module %s, which is %s (%s)", f.name, where,
                             module, fix.state, f.message);
      fixes = fix.fixes;
    } else {
      text = strfmt::Sprintf("apache refuses the requests: %s%s is a directive it does not know (%s)", f.name, where,
                             f.message);
      if (at > 0) {
        fixes.push_back(
            editFix(f.path, at, "correct or take out " + strfmt::ReplaceAll(f.name, "%", "%%") + " at line %d"));
      }
    }
    overruleStatusGuess(d, "server", text, fixes);
    return true;
  }
  if (f.kind == "htaccess-eacces") {
    // The file apache reads for a folder on the way to the site's pages:
    // an .htaccess of the document root, or of a folder above it within
    // the service's folder, or below it.
    if (pathutil::Base(f.path) != ".htaccess" || pathutil::Clean(f.path) != f.path) return false;
    std::string folder = pathutil::Dir(f.path);
    std::string docroot = pathutil::Clean(resolveDocroot(d.dir, svc));
    auto within = [](const std::string& path, const std::string& top) {
      return path == top || path.starts_with(top + "/");
    };
    if (!within(folder, d.dir) || !(within(docroot, folder) || within(folder, docroot))) return false;
    auto realFolder = osutil::RealPath(folder);
    auto realDir = osutil::RealPath(d.dir);
    if (!realFolder || !realDir || !within(*realFolder, *realDir)) return false;
    auto provider = Provider();
    auto named = provider ? htaccessRefusal(*provider, f.path) : std::nullopt;
    if (!named) return false;
    overruleStatusGuess(d, "file-access", strfmt::Sprintf("%s (%s)", named->text, f.message), named->fixes);
    return true;
  }
  if (f.kind == "db-login") {
    std::string domain = d.target.substr(0, d.target.find('/'));
    std::string server = f.what;
    std::string client = "mariadb";
    if (server != "PostgreSQL") {
      auto known = serviceOfPort(3306);
      if (known && known->unit == "mariadb") server = "MariaDB";
      if (known && known->unit == "mysql") server = "MySQL", client = "mysql";
    }
    std::string text = strfmt::Sprintf("%s refuses the app's login as %s (%s): %s", server, f.path, f.message,
                                       f.line == 1 ? "the app gives no password, and the account wants one"
                                                   : "the password the app gives is not the account's");
    std::vector<std::string> fixes;
    // Where the app's record gives it the account: the variable that holds
    // the user, and the one beside it that holds the password (or a URL
    // with both).
    std::string passKey;
    std::string userKey;
    for (const auto& [key, value] : svc.Env) {
      if (value == f.name) userKey = key;
      if (passKey.empty() && value.find("://" + f.name + ":") != std::string::npos) passKey = key;
    }
    if (passKey.empty() && !userKey.empty()) {
      std::string upper = strfmt::ToUpper(userKey);
      std::string prefix = upper.substr(0, upper.find("USER"));
      for (const auto& [key, value] : svc.Env) {
        std::string k = strfmt::ToUpper(key);
        if (k.find("PASS") == std::string::npos) continue;
        if (passKey.empty() || (k.starts_with(prefix) && !strfmt::ToUpper(passKey).starts_with(prefix))) {
          passKey = key;
        }
      }
    }
    bool pm2Managed = domainmodel::ProcessProviderFor(svc.Type) == "pm2";
    // A page of the service's own (not a library's under vendor/) that
    // makes the connection itself at the place PHP names: the password is
    // given there.
    bool pageCall = false;
    if (passKey.empty() && !f.callFile.empty() && f.callLine > 0 &&
        pathutil::Clean(f.callFile).starts_with(d.dir + "/") && f.callFile.find("/vendor/") == std::string::npos) {
      if (auto page = osutil::ReadRegularFile(f.callFile, 4 << 20)) {
        auto lines = strfmt::Split(*page, "\n");
        if (static_cast<size_t>(f.callLine) <= lines.size()) {
          std::string l = strfmt::ToLower(lines[static_cast<size_t>(f.callLine) - 1]);
          pageCall = l.find("new pdo") != std::string::npos || l.find("mysqli") != std::string::npos;
        }
      }
    }
    if (pageCall) {
      text += strfmt::Sprintf("; the page gives its password in its call at %s:%d", f.callFile, f.callLine);
      // PHP reads the page again at the next request: the edit is all.
      fixes.push_back(editFix(f.callFile, f.callLine, "give the account's password in the call at line %d"));
    } else if (!passKey.empty()) {
      std::string record = Store.ServicesPath(domain);
      text += strfmt::Sprintf("; the app's password comes from %s in the \"env\" of service \"%s\" in its record %s",
                              passKey, svc.Name, record);
      fixes.push_back(editFix(record, 0,
                              strfmt::ReplaceAll("set " + passKey + " in the \"env\" of service \"" + svc.Name +
                                                     "\" to the account's password",
                                                 "%", "%%")));
      // pm2 keeps the environment it started the app with: a start from
      // the record after the process is gone gives it the new value.
      fixes.push_back(pm2Managed ? strfmt::Sprintf("pm2 delete %s && zun service start %s   # pm2 forgets the "
                                                   "environment it kept; the app starts anew from the record, with "
                                                   "that password",
                                                   pm2::Name(domain, svc.Name), d.target)
                                 : "zun service restart " + d.target);
    } else {
      // A zun database profile that logs in as the same user keeps the
      // password the operator gave zun for it.
      if (auto entries = osutil::ReadDir(pathutil::Join({Cfg.Configs, "database"}))) {
        for (const auto& e : *entries) {
          if (!e.name.ends_with(".env")) continue;
          std::string file = pathutil::Join({Cfg.Configs, "database", e.name});
          auto kv = config::ParseKV(file);
          if (!kv || !kv->count("DB_USER") || kv->at("DB_USER") != f.name) continue;
          text += strfmt::Sprintf("; the zun database profile %s logs in as %s too (its DB_PASS)", file, f.name);
          break;
        }
      }
      std::string change =
          server == "PostgreSQL"
              ? strfmt::Sprintf("sudo -u postgres psql -c \"ALTER USER %s PASSWORD '<the password the app gives>'\"",
                                f.name)
              : strfmt::Sprintf("sudo %s -e \"ALTER USER %s IDENTIFIED BY '<the password the app gives>'\"", client,
                                f.path);
      fixes.push_back(change + "   # the account takes the app's password again; or give the app the account's "
                               "password where it keeps it, then: zun service restart " + d.target);
    }
    overruleStatusGuess(d, "db", text, fixes);
    return true;
  }
  if (f.kind == "db-table" || f.kind == "db-connections" || f.kind == "db-expired" || f.kind == "db-readonly" ||
      f.kind == "py-enoent") {
    if (!diagProcessType(svc.Type)) return false;
    auto where = writtenAt(d, svc, line);
    std::string said = where.log.empty() ? "" : " (" + where.log + (where.app.empty() ? "" : ", at " + where.app) + ")";
    std::string answered = appAnswered(d);
    std::string text;
    std::vector<std::string> fixes;
    if (f.kind == "py-enoent") {
      // Only a request's failure: a start's is the process checks' to name.
      if (answered.empty()) return false;
      // A folder gone under the file (a cleaner of /tmp took it): the
      // folder is what is missing, not the file the app makes in it.
      std::string folder = pathutil::Dir(pathutil::Clean(f.path));
      bool folderGone = !osutil::Stat(folder);
      if (folderGone) {
        text = strfmt::Sprintf("%sthe app cannot open %s: its folder %s is gone (%s)%s", answered, f.path, folder,
                               f.message, said);
        fixes = {strfmt::Sprintf("mkdir -p %s   # make the folder again", strfmt::ShellWord(folder)),
                 "zun service restart " + d.target + "   # an app that makes the folder at its start makes it again"};
      } else {
        text = strfmt::Sprintf("%sthe app cannot open %s: it is not there (%s)%s", answered, f.path, f.message, said);
        fixes = {strfmt::Sprintf("put %s in place (from the app's source or its backup), then: zun service "
                                 "restart %s",
                                 f.path, d.target)};
      }
      overruleStatusGuess(d, "proc", text, fixes);
      return true;
    }
    std::string server = "MariaDB/MySQL";
    std::string client = "mariadb";
    auto known = serviceOfPort(3306);
    if (known && known->unit == "mariadb") server = "MariaDB";
    if (known && known->unit == "mysql") server = "MySQL", client = "mysql";
    if (f.kind == "db-expired") {
      // The server's words name no account: the user the app's record
      // gives it (a variable of its env named for a user).
      std::string user, userKey;
      for (const auto& [key, value] : svc.Env) {
        std::string k = strfmt::ToUpper(key);
        if (value.empty() || k.find("USER") == std::string::npos || k.find("PASS") != std::string::npos) continue;
        if (userKey.empty() || k.find("DB") != std::string::npos) user = value, userKey = key;
      }
      std::string account =
          user.empty() ? "the app's account"
                       : strfmt::Sprintf("the app's account %s (%s in its record's env)", user, userKey);
      text = strfmt::Sprintf("%s%s says %s%s: the password of %s has expired, so the server runs none of its "
                             "queries",
                             answered, server, f.message, said, account);
      fixes = {unexpireCommand(client, user) + "   # " +
               (user.empty() ? std::string("every expired account") : "the expired accounts of " + user) +
               " get their own password again, which ends the expiry; the app's password stays right"};
    } else if (f.kind == "db-readonly") {
      // Where the server reads it from its option files, that line goes;
      // SET GLOBAL turns it off at once, for the run until the next start.
      auto settings = systemMySQLSettings();
      std::string where = settings.readOnly ? strfmt::Sprintf("%s:%d: %s", settings.readOnly->file,
                                                              settings.readOnly->line, settings.readOnly->text)
                                            : std::string("set at run time: SET GLOBAL");
      text = strfmt::Sprintf("%s%s says %s%s: %s runs read-only (%s), so the app's writes are refused", answered,
                             server, f.message, said, server, where);
      if (settings.readOnly) {
        // sed -i writes a new file in the name's place: a link (Debian's
        // my.cnf is one, to its alternatives) would become a copy, so the
        // file it leads to is edited.
        const std::string& named = settings.readOnly->file;
        fixes.push_back(strfmt::Sprintf("sudo sed -i '%dd' %s   # takes out line %d (%s): the next start runs "
                                        "writable",
                                        settings.readOnly->line,
                                        strfmt::ShellWord(osutil::RealPath(named).value_or(named)),
                                        settings.readOnly->line, settings.readOnly->text));
      }
      fixes.push_back(
          strfmt::Sprintf("sudo %s -e 'SET GLOBAL read_only = OFF'   # writable at once, no restart", client));
    } else if (f.kind == "db-table") {
      text = strfmt::Sprintf("%s%s says %s%s: the table %s is gone%s", answered, server, f.message, said, f.name,
                             f.database.empty() ? "" : " from the database " + f.database);
      fixes = {strfmt::Sprintf("restore the table %s%s from a backup (a dump of it loaded with: sudo %s%s < "
                               "<dump.sql>)",
                               f.name, f.database.empty() ? "" : " of the database " + f.database, client,
                               f.database.empty() ? "" : " " + f.database)};
    } else {
      auto settings = systemMySQLSettings();
      std::string limit =
          settings.maxConnections
              ? strfmt::Sprintf("max_connections (%s:%d: %s)", settings.maxConnections->file,
                                settings.maxConnections->line, settings.maxConnections->text)
              : std::string("max_connections (set in none of its option files: its default, or a SET GLOBAL since "
                            "it started)");
      text = strfmt::Sprintf("%s%s says %s%s: sessions hold every connection its %s allows", answered, server,
                             f.message, said, limit);
      std::string raise = settings.maxConnections
                              ? strfmt::Sprintf("or raise max_connections at %s:%d", settings.maxConnections->file,
                                                settings.maxConnections->line)
                              : std::string("or raise max_connections in its [mysqld] options");
      fixes = {strfmt::Sprintf("end the sessions that hold the connections (sudo %s -e 'SHOW PROCESSLIST' lists "
                               "them; sudo %s -e 'KILL <Id>' ends one), %s",
                               client, client, raise),
               strfmt::Sprintf("sudo %s -e 'SHOW PROCESSLIST'   # the sessions that hold its connections", client)};
    }
    overruleStatusGuess(d, "db", text, fixes);
    return true;
  }
  if (f.kind == "db-rights") {
    // Let in, but refused the database: the account lacks its rights
    // there; giving them back needs no change to the app.
    std::string server = "MariaDB/MySQL";
    std::string client = "mariadb";
    auto known = serviceOfPort(3306);
    if (known && known->unit == "mariadb") server = "MariaDB";
    if (known && known->unit == "mysql") server = "MySQL", client = "mysql";
    std::string host = f.path.substr(f.name.size() + 4, f.path.size() - f.name.size() - 5);
    std::string text =
        f.database.empty()
            ? strfmt::Sprintf("%s refuses the app's account %s a table (%s): the account lacks its rights there",
                              server, f.path, f.message)
            : strfmt::Sprintf("%s refuses the app's account %s the database %s (%s): the account lacks its rights "
                              "there",
                              server, f.path, f.database, f.message);
    std::vector<std::string> fixes;
    if (!f.database.empty()) {
      fixes.push_back(grantAllCommand(client, f.name, host, f.database) + "   # gives the account its rights on " +
                      f.database + " back");
    }
    overruleStatusGuess(d, "db", text, fixes);
    return true;
  }
  if (f.kind == "upstream-refused" && diagProcessType(svc.Type)) {
    // The app's requests sent to a proxy its environment names (pm2 keeps
    // what the shell that last restarted it had): a proxy of this machine
    // where nothing listens refuses every one, whatever the backend.
    std::map<std::string, std::string> env;
    std::string domain = d.target.substr(0, d.target.find('/'));
    if (auto table = pm2List()) {
      auto p = table->find(pm2::Name(domain, svc.Name));
      if (p != table->end()) env = p->second.Env;
    }
    if (d.pm2PID > 0) {
      // What the process itself holds, where it can be read.
      if (auto raw = procfs::Environment(d.pm2PID)) {
        env.clear();
        for (const auto& entry : strfmt::Split(*raw, std::string_view("\0", 1))) {
          size_t eq = entry.find('=');
          if (eq != std::string::npos && eq > 0) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
      }
    }
    std::string noProxy = env.count("no_proxy") ? env["no_proxy"] : env.count("NO_PROXY") ? env["NO_PROXY"] : "";
    std::string named = refusedAddress(f);
    std::string namedHost = named.substr(0, named.rfind(':'));
    std::string first;
    std::vector<std::string> gone;
    for (const char* key : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      auto v = env.find(key);
      if (v == env.end()) continue;
      std::string address = proxyAddress(v->second);
      int port = localPortOf(address);
      if (port == 0 || tcpListening(port)) continue;
      // A refusal that names another address is not the proxy's.
      if (!named.empty() && named != address) continue;
      gone.push_back(key);
      if (first.empty()) first = std::string(key) + "=" + v->second;
    }
    // Requests to a host NO_PROXY names go direct; where the line names no
    // host, any NO_PROXY leaves open which way they went.
    bool direct = !noProxy.empty() && (named.empty() ? true : noProxyCovers(noProxy, namedHost));
    if (!gone.empty() && !direct) {
      // python's words for it: the exception the app met last (urllib's
      // URLError around the socket's refusal), its module left out.
      std::string said = line;
      auto lines = d.pm2ErrLog.empty() ? std::vector<std::string>{} : tailFileLines(d.pm2ErrLog, 80);
      auto from = std::find(lines.rbegin(), lines.rend(), line);
      if (from != lines.rend()) {
        for (auto it = from.base(); it != lines.end() && it - from.base() < 30; ++it) {
          if (it->empty() || *it == line || std::isspace(static_cast<unsigned char>(it->front()))) continue;
          if (!refusedConnection(*it)) continue;
          said = *it;
          d.addEvidence("pm2 error log", {said});
          break;
        }
      }
      std::string words = std::string(strfmt::TrimSpace(std::string_view(said).substr(0, 200)));
      size_t colon = words.find(": ");
      if (colon != std::string::npos && words.find(' ') > colon) {
        size_t dot = words.rfind('.', colon);
        if (dot != std::string::npos) words = words.substr(dot + 1);
      } else {
        words = f.message;
      }
      std::vector<std::string> fixes;
      std::vector<std::string> recorded;
      for (const auto& key : gone) {
        if (svc.Env.count(key)) recorded.push_back(key);
      }
      std::string unset;
      for (const auto& key : gone) unset += " -u " + key;
      if (!recorded.empty()) {
        std::string record = Store.ServicesPath(domain);
        fixes.push_back(editFix(record, 0,
                                strfmt::ReplaceAll("take " + strfmt::Join(recorded, ", ") + " out of the \"env\" of "
                                                   "service \"" + svc.Name + "\"",
                                                   "%", "%%")));
        fixes.push_back(strfmt::Sprintf("pm2 delete %s && env%s zun service start %s   # pm2 forgets the environment "
                                        "it kept; the app starts anew from the record, without the proxy",
                                        pm2::Name(domain, svc.Name), unset, d.target));
      } else {
        fixes.push_back(strfmt::Sprintf("pm2 delete %s && env%s zun service restart %s   # pm2 forgets the "
                                        "environment it kept; the app starts anew from zun's settings, without the "
                                        "proxy",
                                        pm2::Name(domain, svc.Name), unset, d.target));
      }
      overruleStatusGuess(d, "db",
                          strfmt::Sprintf("the app's requests go through the proxy %s in its environment, where "
                                          "nothing listens (%s)",
                                          first, words),
                          fixes);
      return true;
    }
  }
  if (f.kind == "upstream-refused") {
    std::string address = refusedAddress(f);
    int port = localPortOf(address);
    // One that listens now refused earlier, not today.
    if (port == 0 || tcpListening(port)) return false;
    auto known = serviceOfPort(port);
    if (auto off = known && port == 3306 ? mysqlListensElsewhere(address, port, known->unit) : std::nullopt) {
      overruleStatusGuess(d, "db", off->text, off->fixes);
      d.addEvidence(off->setting.file, {strfmt::Sprintf("line %d: %s", off->setting.line, off->setting.text)});
      return true;
    }
    std::string text = strfmt::Sprintf("the app cannot reach %s, where nothing listens", address);
    if (known) text += strfmt::Sprintf(" (the port of %s)", known->name);
    text += ": " + f.message;
    std::vector<std::string> fixes;
    if (known && !known->unit.empty()) fixes.push_back("sudo service " + known->unit + " start");
    overruleStatusGuess(d, "db", text, fixes);
    return true;
  }
  if (f.kind == "unresolved") {
    if (f.name.empty()) {
      overruleStatusGuess(d, "db", strfmt::Sprintf("the app cannot resolve a name it connects to (%s)", f.message), {});
      return true;
    }
    // Asked again through the system resolver: a name that resolves now
    // failed earlier, not today.
    if (auto now = lookupHost(f.name, diagDNSTimeout); now && !now->empty()) return false;
    // EAI_AGAIN: the resolver gave no answer, where ENOTFOUND is its "no".
    bool unanswered = strfmt::ToLower(f.message).find("eai_again") != std::string::npos;
    overruleStatusGuess(d, "db",
                        strfmt::Sprintf("the app cannot resolve %s, the name it connects to (%s): %s", f.name,
                                        f.message,
                                        unanswered ? "/etc/hosts does not hold it, and the resolver gives no answer"
                                                   : "neither /etc/hosts nor the resolver knows it"),
                        {editFix("/etc/hosts", 0, "add the address of " + strfmt::ReplaceAll(f.name, "%", "%%"))});
    return true;
  }
  if (f.kind == "upstream-connect") {
    if (!diagProcessType(svc.Type)) return false;
    auto provider = Provider();
    auto named = provider ? proxyElsewhere(*provider, d, svc, f.name) : std::nullopt;
    if (!named) return false;
    overruleStatusGuess(d, "proxy-target", strfmt::Sprintf("%s (%s)", named->text, f.message), named->fixes);
    return true;
  }
  if (f.kind == "deny-rule") {
    auto provider = Provider();
    if (!provider) return false;
    auto rule = denyRule(*provider, d);
    std::string where = rule ? strfmt::Sprintf(" \"%s\" at %s:%d", rule->text, rule->file, rule->line) : "";
    std::vector<std::string> fixes;
    if (rule) {
      std::string base = pathutil::Base(rule->file);
      // A rule that refuses only some clients (the probe's request
      // passes) is the policy its whole conf makes: turned off as a whole,
      // where one that refuses everyone is a line to take out.
      bool someClients = d.path && std::any_of(d.path->steps.begin(), d.path->steps.end(),
                                               [](const ClientStep& s) { return s.agentRefused; });
      auto off = someClients ? apacheConfOff(*provider, rule->file) : std::nullopt;
      if (base == "zun__" + d.probeHost + ".conf") {
        fixes.push_back(hostRewriteFix(d.probeHost, d.target) + "   # writes the host file again, without the rule");
      } else if (off) {
        fixes.push_back(*off);
        fixes.push_back(provider->IsRunning() ? "zun host reload" : "zun run");
      } else {
        fixes.push_back(editFix(rule->file, rule->line,
                                "take out the rule \"" + strfmt::ReplaceAll(rule->text, "%", "%%") +
                                    "\" at line %d (or allow the clients it refuses)"));
        fixes.push_back(provider->IsRunning() ? "zun host reload" : "zun run");
      }
    }
    adopt("perm",
          strfmt::Sprintf("%s refuses the request by a rule of its configuration%s (%s)", provider->Name,
                          rule ? where : std::string(", not by file permissions"), f.message),
          fixes);
    return true;
  }
  if (f.kind == "module") {
    if (!diagProcessType(svc.Type)) return false;
    std::string written = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
    std::string entry = pathutil::Join({d.dir, written});
    std::string named = f.path.starts_with("/") ? f.path : pathutil::Join({d.dir, f.path});
    // A file NODE_OPTIONS preloads, set in the service's record: node
    // stops before the app's first line, and npm has nothing to install.
    if (auto preload = svc.Type == "node" && pathutil::IsAbs(f.path) && !osutil::Lstat(f.path)
                           ? nodePreloadOption(svc, f.path)
                           : std::nullopt) {
      // pm2's environment of the process says the same, where it has one.
      if (auto table = pm2List()) {
        auto p = table->find(pm2::Name(d.target.substr(0, d.target.find('/')), svc.Name));
        if (p != table->end() && !p->second.Env.empty()) {
          auto given = p->second.Env.find("NODE_OPTIONS");
          if (given == p->second.Env.end() || given->second.find(f.path) == std::string::npos) preload.reset();
        }
      }
      if (preload) {
        std::string domain = d.target.substr(0, d.target.find('/'));
        std::string record = Store.ServicesPath(domain);
        // pm2 lays the record's variables over those it kept, at a start
        // as at a restart: one taken out of the record is forgotten only
        // with the process.
        adopt("proc",
              strfmt::Sprintf("node cannot load %s, which NODE_OPTIONS (\"%s\") in the service's record %s preloads: "
                              "the file is not there (Error: %s)",
                              f.path, svc.Env.at("NODE_OPTIONS"), record, f.message),
              {editFix(record, 0,
                       strfmt::ReplaceAll("take " + *preload + " out of the \"env\" NODE_OPTIONS of service \"" +
                                              svc.Name + "\"",
                                          "%", "%%")),
               strfmt::Sprintf("pm2 delete %s && zun service start %s   # pm2 forgets the environment it kept; the "
                               "app starts anew from the record, without the preload",
                               pm2::Name(domain, svc.Name), d.target)});
        std::erase_if(d.causes, [](const std::shared_ptr<diagCause>& c) { return c->kind == "deps"; });
        return true;
      }
    }
    // A package name: its folder may be there, closed to the app's account
    // (a `sudo npm install` leaves it root's), which node tells as missing.
    if (auto closed = svc.Type == "node" && !f.path.starts_with("/") && !f.path.starts_with(".")
                          ? closedDependency(d, f)
                          : std::nullopt) {
      overruleStatusGuess(d, "proc", closed->first, closed->second);
      // node's code for it names the same absence: not a second cause.
      std::erase_if(d.causes, [](const std::shared_ptr<diagCause>& c) { return c->kind == "deps"; });
      return true;
    }
    // Only the service's own entry file: a missing dependency is npm's.
    if (pathutil::Clean(named) != pathutil::Clean(entry) || osutil::Lstat(entry)) return false;
    std::vector<std::string> fixes;
    auto [tracked, err] = ws_.Git(d.dir, {"ls-files", "--error-unmatch", "--", written});
    if (!err && gitTree(d.dir)) {
      fixes.push_back(strfmt::Sprintf("cd %s && git checkout -- %s && zun service restart %s", strfmt::ShellWord(d.dir),
                                      strfmt::ShellWord(written), d.target));
    } else {
      fixes.push_back(sourceFix(d, ""));
    }
    adopt("proc",
          strfmt::Sprintf("the app's entry file %s is missing: node cannot start it (%s)", entry, f.message), fixes);
    // The same absence seen by the configuration check, and node's code
    // for it, are this cause, not others.
    std::erase_if(d.causes, [](const std::shared_ptr<diagCause>& c) { return c->kind == "deploy" || c->kind == "deps"; });
    return true;
  }
  if (f.kind == "temp-eacces") {
    auto provider = Provider();
    auto who = provider ? workers(*provider) : std::nullopt;
    if (!who || !kUnixPermissions) return false;
    auto refusal = tempFolderRefusal(f.path, *who);
    // Unseen inside, the refusal holds only while clients still get
    // answers cut short.
    if (!refusal || (!refusal->seen && !clientsCutShort(d))) return false;
    // The fix gives the folder to the workers: only one nginx keeps its
    // temporary files in, whatever a line names.
    if (!nginxTempFolders(*provider).count(refusal->folder)) return false;
    std::string account = accountLabel(who->uid);
    std::string folder = strfmt::ShellWord(refusal->folder);
    // The workers' own folder again, all of it: the levels inside were
    // made by whoever took it from them.
    std::string fix = strfmt::Sprintf(
        "sudo chown -R %s: %s", strfmt::ShellWord(account.starts_with("uid ") ? std::to_string(who->uid) : account),
        folder);
    std::string where = strfmt::Sprintf("its temporary folder %s (owned by %s, mode %s", refusal->folder,
                                        accountLabel(refusal->access.uid), modeText(refusal->access.mode));
    if (!refusal->level.empty()) {
      where = "inside " + where +
              strfmt::Sprintf("; %s is owned by %s, mode %s)", refusal->level, accountLabel(refusal->levelAccess.uid),
                              modeText(refusal->levelAccess.mode));
    } else if (!refusal->seen) {
      where = "inside " + where + "; what is inside is not open to this account to look into)";
    } else {
      where += ")";
    }
    adopt("perm",
          strfmt::Sprintf("%s's workers (%s) may not write %s, where it keeps answers larger than its buffers: "
                          "clients get them cut short (%s)",
                          provider->Name, account, where, f.message),
          {fix});
    return true;
  }
  if (f.kind == "temp-enospc") {
    auto provider = Provider();
    if (!provider) return false;
    std::string folder = tempFolderOf(f.path);
    if (!nginxTempFolders(*provider).count(folder)) return false;
    auto full = fullTempFolder(folder);
    // Room again, and clients served whole: an earlier state's line.
    if (!full || (full->percent < kTempFullPercent && !clientsCutShort(d))) return false;
    const auto& m = full->mount;
    std::string fs = m.source.empty() || m.source == m.fstype ? m.fstype : m.fstype + " " + m.source;
    std::string where = m.point == folder ? fs + " mounted there" : fs + " mounted at " + m.point;
    std::string why = strfmt::Sprintf("%s cannot write its temporary file for the app's answer: %s is full (28: No "
                                      "space left on device; %s: %d%% used)",
                                      provider->Name, folder, where, full->percent);
    std::vector<std::string> fixes;
    std::string point = strfmt::ShellWord(full->mount.point);
    if (full->mount.fstype == "tmpfs") {
      // A memory file system's size is a limit, not memory taken: room for
      // what is there now and nginx's largest temporary file by default.
      fixes.push_back(strfmt::Sprintf("sudo mount -o remount,size=%dm %s   # room for what is there and a "
                                      "temporary file of up to 1024m (proxy_max_temp_file_size)",
                                      full->usedMiB + 1024, point));
    } else {
      fixes.push_back(strfmt::Sprintf("free space on %s (%s): sudo du -xh --max-depth=2 %s | sort -rh | head "
                                      "shows what fills it",
                                      m.point, fs, point));
    }
    adopt("disk", why, fixes);
    return true;
  }
  if (f.kind == "permission") {
    // A php-fpm socket has its own pattern; a file or folder of the site
    // has the files row's fix, and the log names it.
    if (f.path == socketPath(line)) return false;
    auto provider = Provider();
    auto who = provider ? workers(*provider) : std::nullopt;
    if (!who || !kUnixPermissions) return false;
    auto refused = firstRefusal(f.path, *who, 4, readFileAccess);
    if (!refused) return false;
    auto access = readFileAccess(*refused);
    if (!access) return false;
    unsigned want = *refused == f.path && !access->isDir ? 4 : 1;
    // Workers moved off the account the sites are opened to: the line that
    // moved them is mended, not the folder.
    auto named = readFileAccess(f.path);
    auto moved = workersUserMoved(*provider, accountLabel(who->uid), f.path, named && !named->isDir ? 4u : 1u);
    auto fixes =
        moved ? moved->fixes : accessFixes(d.dir, d.target, *access, *who, want, *refused, accountLabel(who->uid));
    // The files row's chmod of a whole folder the refused path lies in
    // opens it too: no second fix for the one file.
    if (auto cause = d.causeByKind("perm"); cause && !moved) {
      for (std::string folder = pathutil::posix::Dir(*refused);; folder = pathutil::posix::Dir(folder)) {
        std::string whole = "chmod -R o+rX " + strfmt::ShellQuote(folder);
        if (std::any_of(cause->fixes.begin(), cause->fixes.end(), [&](const std::string& fix) {
              return fix == whole || fix.starts_with(whole + " ");
            })) {
          fixes.clear();
          break;
        }
        if (pathutil::posix::Dir(folder) == folder) break;
      }
    }
    d.addCauseDetail("perm",
                     strfmt::Sprintf("the web server's workers (%s) are refused %s (permission denied)",
                                     accountLabel(who->uid), *refused),
                     confHigh, "log evidence: permission denied on " + f.path, fixes);
    return true;
  }
  return false;
}

Engine::ModuleFix Engine::apacheModuleFix(const hostprovider::Provider& provider, const std::string& module,
                                          bool running) {
  ModuleFix out;
  std::string etc = pathutil::Dir(provider.SitesAvailable());
  if (!osutil::Stat(pathutil::Join({etc, "mods-available", module + ".load"}))) return out;
  out.installed = true;
  out.state = osutil::Stat(pathutil::Join({etc, "mods-enabled", module + ".load"})) ? "not loaded" : "not enabled";
  std::string enable = "sudo a2enmod " + module;
  if (!running) {
    out.fixes = {enable, "zun run"};
    return out;
  }
  std::string reload = provider.ServiceCommand("reload");
  out.fixes = {enable + " && " + (reload.empty() ? std::string("zun host reload") : reload)};
  return out;
}

bool Engine::earlierPHPCopy(diagnosis& d, const domainmodel::Service& svc, const NamedFailure& f,
                            const std::string& line) {
  auto changed = modifiedMillis(f.path);
  auto stamp = webLogTime(line);
  if (!changed || !stamp) return false;
  int64_t errorAt = std::chrono::duration_cast<std::chrono::milliseconds>(stamp->time_since_epoch()).count();
  // Stamps are whole seconds: changed after the error's second ended, or
  // within it and the line no longer holds what PHP complains of.
  bool changedAfter = *changed >= errorAt + 1000;
  bool held = phpLineHolds(f.path, f.line, f);
  if (held && !changedAfter) return false;
  std::string what = strfmt::Sprintf("%s on line %d: %s", f.what, f.line, f.message);
  if (svc.UsesPerServicePHPFPM()) {
    if (auto [version, found] = phpfpm::ResolveVersion(svc.PHPVersion); found) {
      auto off = [](const std::string& v) {
        std::string l = strfmt::ToLower(v);
        return l == "0" || l == "off" || l == "false" || l == "no";
      };
      // The master's pid file is written at each start and reload, which
      // empty opcache: a file changed since may be held in its earlier copy.
      auto started = modifiedMillis(phpfpm::masterPIDFile(version));
      auto enabled = phpSettingFor(d, svc, "opcache.enable");
      std::optional<SettingAt> keeps;
      std::string setting;
      if (auto validate = phpSettingFor(d, svc, "opcache.validate_timestamps"); validate && off(validate->value)) {
        keeps = validate;
        setting = "opcache.validate_timestamps";
      } else if (auto freq = phpSettingFor(d, svc, "opcache.revalidate_freq")) {
        int64_t secs = std::atoll(freq->value.c_str());
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        if (secs >= 60 && now - *changed < secs * 1000) {
          keeps = freq;
          setting = "opcache.revalidate_freq";
        }
      }
      if (started && *changed > *started && (!enabled || !off(enabled->value)) && keeps) {
        std::string text = strfmt::Sprintf(
            "php-fpm %s still runs its cached earlier copy of %s, because %s=%s at %s:%d: the file changed after "
            "php-fpm started and PHP does not read it again (%s)",
            version.Number, f.path, setting, keeps->value, keeps->file, keeps->line, what);
        std::vector<std::string> fixes;
        if (std::string restart = phpfpm::RestartCommand(version); !restart.empty()) {
          fixes.push_back(strfmt::Sprintf("%s   # drops opcache's copies; with %s=%s (%s:%d) each change of the "
                                          "files needs one",
                                          restart, setting, keeps->value, keeps->file, keeps->line));
        }
        overruleStatusGuess(d, "php-setting", text, fixes);
        return true;
      }
    }
  }
  // PHP reads the file again: what it ran is gone, unless the change came
  // before the error. A change within the error's second counts as before
  // it: the request that logged it may have read the file as it is now.
  if (!changedAfter) return false;
  overruleStatusGuess(d, "proc",
                      strfmt::Sprintf("the error came from an earlier copy of %s, changed since (%s): a request now "
                                      "shows whether it still holds",
                                      f.path, what),
                      {});
  return true;
}

void Engine::overruleStatusGuess(diagnosis& d, const std::string& kind, const std::string& text,
                                 const std::vector<std::string>& fixes) {
  static const char* const guesses[] = {"an error inside the app", "its error log names the cause",
                                        "cannot reach the app behind it", "(permissions or docroot)",
                                        "timed out (hung or too slow)", "(PORT env ignored, or binding another port)",
                                        "the app is not accepting connections"};
  std::erase_if(d.causes, [&](const std::shared_ptr<diagCause>& c) {
    for (const char* g : guesses) {
      if (c->text.find(g) != std::string::npos) return true;
    }
    return false;
  });
  if (auto c = d.causeByKind(kind)) {
    c->text = text;
    c->conf = confHigh;
    c->fixes.clear();
    c->addFixes(fixes);
    return;
  }
  d.addCause(kind, text, confHigh, fixes);
}

std::optional<Engine::RuleAt> Engine::denyRule(const hostprovider::Provider& provider, const diagnosis& d) {
  std::string hostFile = "zun__" + d.probeHost + ".conf";
  // Files of other sites refuse nothing of this one.
  auto otherSite = [&](const std::string& file) {
    std::string base = pathutil::Base(file);
    return base.starts_with("zun__") && base != hostFile;
  };
  std::optional<RuleAt> found;
  auto consider = [&](const std::string& file, int line, std::string_view text) {
    if (otherSite(file)) return;
    bool own = pathutil::Base(file) == hostFile;
    if (!found || (own && pathutil::Base(found->file) != hostFile)) found = RuleAt{file, line, std::string(text)};
  };
  if (provider.Name == "nginx") {
    for (const auto& rule : nginxDirectives(provider, "deny")) consider(rule.file, rule.line, rule.text);
    return found;
  }
  // apache shows no files in its view: the host's own file and the
  // configuration it enables.
  std::vector<std::string> files;
  if (auto own = provider.SiteAvailableFile(d.probeHost)) files.push_back(*own);
  for (auto& file : apacheConfEnabled(provider)) files.push_back(std::move(file));
  for (const auto& file : files) {
    auto text = osutil::ReadRegularFile(file, 4 << 20);
    if (!text) continue;
    auto lines = strfmt::Split(*text, "\n");
    // A rule inside a block for some files only (.ht*, .git) is the
    // stock one, not this.
    int narrowed = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view code = strfmt::TrimSpace(std::string_view(lines[i]).substr(0, lines[i].find('#')));
      std::string lower = lowerForMatch(code);
      if (lower.starts_with("<files") || lower.starts_with("<directorymatch")) ++narrowed;
      if ((lower.starts_with("</files") || lower.starts_with("</directorymatch")) && narrowed > 0) --narrowed;
      if (narrowed > 0) continue;
      if (lower == "require all denied" || lower == "deny from all") consider(file, static_cast<int>(i + 1), code);
    }
  }
  return found;
}

namespace {
// The status every client step got, when the client's whole path passes
// now (the last answer of any redirects it followed).
std::optional<int> servedNow(const diagnosis& d) {
  if (!d.path || d.path->lookup || d.path->steps.empty() || d.path->failed()) return std::nullopt;
  const ClientStep& step = d.path->steps.front();
  int status = step.finalStatus > 0 ? step.finalStatus : step.answer ? step.answer->status : 0;
  if (status == 0) return std::nullopt;
  return status;
}

// Whether every line names the request a client of the host makes ("GET
// / HTTP/1.1" to that host), as nginx and apache note it: a line that
// names none, or another, may tell of a failure clients still meet.
bool namesTheClientsRequest(const std::vector<evidenceItem>& evidence, const std::string& host) {
  if (evidence.empty() || host.empty()) return false;
  return std::all_of(evidence.begin(), evidence.end(), [&](const evidenceItem& e) {
    return e.line.find("request: \"GET / HTTP/") != std::string::npos &&
           e.line.find("host: \"" + host + "\"") != std::string::npos;
  });
}

// ", last written <stamp>": the newest stamp of the lines, as the log
// writes it; "" when none carries one.
std::string lastWritten(const std::vector<evidenceItem>& evidence) {
  std::optional<std::chrono::system_clock::time_point> newest;
  std::string stamp;
  for (const auto& e : evidence) {
    auto t = webLogTime(e.line);
    if (!t || (newest && *t < *newest)) continue;
    newest = t;
    size_t cut = e.line.starts_with('[') ? e.line.find(']') + 1 : std::min<size_t>(19, e.line.size());
    stamp = e.line.substr(0, cut);
  }
  return stamp.empty() ? "" : ", last written " + stamp;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// No error log names anything since the last start: silence, unless the
// app's output log holds what it printed at each of its starts.
void passQuietLogs(diagnosis& d) {
  if (!d.pm2OutSpoke.empty()) {
    d.warn("logs", "nothing in the error logs, but " + d.pm2OutSpoke +
                       " holds what the app printed at its starts -- see evidence below");
    return;
  }
  d.pass("logs", "nothing logged since the last start");
}
}  // namespace

void Engine::diagLogs(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                      const std::string& probeHost) {
  std::vector<logSource> sources;
  std::vector<std::string> unread;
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
      // pm2 may write a dead run's last words just after it started the
      // next run (on a busy machine its reads of the old pipe trail the new
      // start): words of the start's first moments, from a run that is up
      // and serving clients since, are the earlier run's.
      constexpr int64_t kLateWords = 3000;
      bool serving = d.procRunning && d.siteAnswered && d.path && !d.path->failed();
      bool upPastLateWords = d.begunMs > d.pm2Started + kLateWords;
      // Asked within those first moments (right after a fix's restart):
      // wait them out, bounded by their length, and the run that is still
      // the same one since has kept serving through them.
      if (!older && written && d.pm2Started > 0 && *written < d.pm2Started + kLateWords && serving &&
          !upPastLateWords && !d.quick) {
        int64_t left = d.pm2Started + kLateWords - nowMillis();
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, kLateWords)));
        auto again = pm2::ListRunning();
        auto now = again ? again->find(pm2::Name(domain, svc.Name)) : std::map<std::string, pm2::ProcessInfo>::iterator();
        upPastLateWords = again && now != again->end() && now->second.Status == "online" &&
                          now->second.StartedMs == d.pm2Started && nowMillis() > d.pm2Started + kLateWords;
        written = modifiedMillis(path);
        if (upPastLateWords) lines = tailFileLines(path, diagLogLines);
      }
      if (!older && written && d.pm2Started > 0 && *written < d.pm2Started + kLateWords && upPastLateWords &&
          serving) {
        older = true;
      }
      // A crash that names a file still missing tells today's story too: the
      // next start meets it again, whenever the last line was written.
      std::vector<std::string> still, before, answered;
      auto refusalPast = refusalListensNow(lines);
      auto resolvedPast = resolvedNow(lines, [](const std::string& name) {
        auto now = lookupHost(name, diagDNSTimeout);
        return now && !now->empty();
      });
      // A lock another process held and has let go of since: the app's
      // next request gets the database.
      std::optional<bool> lockHeld;
      auto lockReleased = [&](const std::string& l) {
        auto f = failureInOwnWords(l);
        if (!f || f->kind != "sqlite-locked") return false;
        if (!lockHeld) lockHeld = sqliteLockHolder(d.dir, d.pm2PID).has_value();
        return !*lockHeld;
      };
      // A file node was told to preload (its require stack is
      // "internal/preload") that neither the record nor pm2's environment
      // names any more: a missing one no longer stops the next start.
      std::set<std::string> preloadsDropped;
      for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (strfmt::TrimSpace(lines[i + 1]) != "Require stack:" ||
            strfmt::TrimSpace(lines[i + 2]) != "- internal/preload") {
          continue;
        }
        auto f = failureInOwnWords(lines[i]);
        if (!f || f->kind != "module" || !pathutil::IsAbs(f->path) || nodePreloadOption(svc, f->path)) continue;
        auto table = pm2List();
        auto p = table ? table->find(pm2::Name(domain, svc.Name)) : PM2Table::iterator();
        if (!table || p == table->end()) continue;
        auto given = p->second.Env.find("NODE_OPTIONS");
        if (given != p->second.Env.end() && given->second.find(f->path) != std::string::npos) continue;
        preloadsDropped.insert(lines[i]);
      }
      // A database's refusal of the account's rights (or a table missing,
      // or its connections all held), where this run's requests were
      // answered and the app wrote nothing since it began: the database
      // was mended (a grant, a restore, sessions ended need no restart).
      std::vector<std::string> granted;
      auto rightsGiven = [&](const std::string& l) {
        if (!d.siteAnswered || !written || *written >= d.begunMs) return false;
        auto f = failureInOwnWords(l);
        return f && (f->kind == "db-rights" || f->kind == "db-table" || f->kind == "db-connections" ||
                     f->kind == "db-expired" || f->kind == "db-readonly");
      };
      for (auto& l : lines) {
        if (refusalPast(l) || resolvedPast(l) || lockReleased(l)) {
          answered.push_back(std::move(l));
          continue;
        }
        if (rightsGiven(l)) {
          granted.push_back(std::move(l));
          continue;
        }
        (older && (!crashStillHolds(l) || preloadsDropped.count(l)) ? before : still).push_back(std::move(l));
      }
      if (!still.empty()) sources.push_back({"pm2 error log", std::move(still)});
      if (!before.empty()) sources.push_back({"pm2 error log (before the current start)", std::move(before), true});
      if (!answered.empty()) {
        sources.push_back({"pm2 error log (refused where something listens now)", std::move(answered), true});
      }
      if (!granted.empty()) {
        sources.push_back(
            {"pm2 error log (refused before this run's requests were answered)", std::move(granted), true});
      }
    }
  } else if (manager == "systemd") {
    auto [text, err] = systemd::RecentLogs(domain, svc.Name, diagLogLines);
    if (!err && !text.empty()) sources.push_back({"journalctl", strfmt::Split(text, "\n")});
  }
  auto provider = Provider();
  // A line written before the web server, the app or its pool last
  // started, or before zun last changed them or the file the line names,
  // or one whose complaint no longer holds (a path the workers may enter
  // now), tells of an earlier state: shown as such, never weighed.
  int64_t since = provider ? componentsSince(d, domain, svc, *provider, probeHost) : d.pm2Started;
  auto who = provider ? workers(*provider) : std::nullopt;
  std::optional<WorkerAccount> poolWho;
  if (svc.UsesPerServicePHPFPM()) {
    auto pids = phpfpm::PoolWorkerPIDs(domain, svc.Name);
    if (auto ids = pids.empty() ? std::nullopt : procfs::ReadIDs(pids.front())) {
      poolWho = WorkerAccount{ids->uid, ids->gid, ids->groups};
    }
  }
  auto mended = [&](const std::string& line) {
    if (indexComplaintMended(line) || missingIncludeMended(line)) return true;
    // A socket that was not there takes connections now (a mount that hid
    // it taken away): a later failure would be logged anew.
    std::string socket = missingSocketNamed(line);
    if (!socket.empty() && !phpfpm::dialUnix(socket, phpfpm::poolDialTimeoutMs)) return true;
    auto f = failureInOwnWords(line);
    // A page's refused login whose file changed after the line: PHP reads
    // it again at the next request.
    if (f && f->kind == "db-login" && !f->callFile.empty()) {
      auto changed = modifiedMillis(f->callFile);
      auto stamp = webLogTime(line);
      if (changed && stamp) {
        int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(stamp->time_since_epoch()).count();
        bool served = d.path && !d.path->lookup && !d.path->steps.empty() && !d.path->failed();
        if (*changed >= at + 1000 || (*changed >= at && served)) return true;
      }
    }
    // A session folder the pool's workers may write now refuses no one.
    if (f && f->kind == "php-session" && kUnixPermissions) {
      return poolWho && !firstRefusal(pathutil::Dir(f->path), *poolWho, 3, readFileAccess);
    }
    if (f && f->kind == "php-eacces" && kUnixPermissions) {
      // The pool's workers open the file: one they may read now (or one
      // gone) refuses no one.
      if (poolWho) {
        auto access = readFileAccess(f->path);
        if (!access) return errors::IsNotExist(access.error());
        return !firstRefusal(f->path, *poolWho, 4, readFileAccess);
      }
      return false;
    }
    // An .htaccess the workers may read now (or one gone) refuses no one.
    if (f && f->kind == "htaccess-eacces" && who && kUnixPermissions) {
      auto access = readFileAccess(f->path);
      if (!access) return errors::IsNotExist(access.error());
      return !firstRefusal(f->path, *who, 4, readFileAccess);
    }
    // A temporary folder with room now, whose clients are served whole,
    // is full no longer.
    if (f && f->kind == "temp-enospc") {
      auto full = fullTempFolder(tempFolderOf(f->path));
      return !full || (full->percent < kTempFullPercent && !clientsCutShort(d));
    }
    // A temporary folder the workers may write now refuses no one.
    if (f && f->kind == "temp-eacces" && who && kUnixPermissions) {
      auto refusal = tempFolderRefusal(f->path, *who);
      return !refusal || (!refusal->seen && !clientsCutShort(d));
    }
    if (!f || f->kind != "permission" || !who || !kUnixPermissions) return false;
    // A socket is connected to (written); a file read; a folder searched.
    // One that is gone now refuses no one: a later line says what it met.
    auto access = readFileAccess(f->path);
    if (!access) return errors::IsNotExist(access.error());
    unsigned want = f->path == socketPath(line) ? 2 : access->isDir ? 1 : 4;
    return !firstRefusal(f->path, *who, want, readFileAccess);
  };
  // The web server's processes serving now: a line a process wrote that
  // is gone (a worker of the configuration before the last reload) is of
  // an earlier state, even within the second of that reload.
  std::set<int64_t> serving;
  if (provider) {
    if (auto pid = provider->MasterPID()) {
      serving.insert(*pid);
      for (auto child : procfs::Children(*pid)) {
        auto line = procfs::CommandLine(child);
        if (!line || line->find("shutting down") == std::string::npos) serving.insert(child);
      }
    }
  }
  // The web server's failed connects to the app's own port written before
  // the app's current start, or in its very second, or refused where the
  // app takes connections now: its restart, not today's failure.
  std::optional<bool> appListens;
  auto appRestartNoise = [&](const std::string& line) {
    if (!diagProcessType(svc.Type) || svc.Port == 0) return false;
    auto f = failureInOwnWords(line);
    if (!f || f->kind != "upstream-connect" || localPortOf(f->name) != svc.Port) return false;
    if (d.pm2Started > 0 && ageOfLine(line, d.pm2Started, Cfg.ZunHome) != LineAge::current) return true;
    if (lowerForMatch(line).find("connection refused") == std::string::npos) return false;
    if (!appListens) appListens = tcpListening(svc.Port);
    return *appListens;
  };
  auto addSource = [&](const std::string& name, std::vector<std::string> lines, bool web) {
    lines = freshLogLines(lines, std::chrono::system_clock::now());
    std::vector<std::string> current, earlier;
    // A line of the very second of a start or change is history when a
    // client meets no failure now.
    bool clientsServed = d.path && !d.path->lookup && !d.path->steps.empty() && !d.path->failed();
    auto bareRefusal = refusalListensNow(lines);
    // apache follows a failed connect to a socket with its own "AH01079:
    // failed to make connection to backend" from the same thread: history
    // when that connect is.
    std::string mendedThread;
    std::string noiseThread;
    auto threadOf = [](std::string_view line) {
      size_t at = line.substr(0, kErrorLineScan).find(" [pid ");
      size_t close = at == std::string_view::npos ? at : line.find(']', at);
      return close == std::string_view::npos ? std::string() : std::string(line.substr(at, close + 1 - at));
    };
    // nginx's lines of one request share "<pid>#<tid>: *<connection>": a
    // request whose refusal is mended is history in its later lines too
    // (the redirection cycle it went on to).
    std::set<std::string> pastRequests;
    auto requestOf = [](std::string_view line) {
      line = line.substr(0, kErrorLineScan);
      size_t at = line.find("] ");
      size_t star = at == std::string_view::npos || at > 40 ? std::string_view::npos : line.find(": *", at);
      size_t end = star == std::string_view::npos ? star : line.find(' ', star + 3);
      if (end == std::string_view::npos) return std::string();
      std::string_view key = line.substr(at + 2, end - at - 2);
      bool plain = std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '#' || c == ':' || c == ' ' || c == '*';
      });
      return plain ? std::string(key) : std::string();
    };
    for (auto& l : lines) {
      LineAge age = ageOfLine(l, since, Cfg.ZunHome);
      std::string request = web ? requestOf(l) : std::string();
      auto writer = web && !serving.empty() ? webLogPID(l) : std::nullopt;
      bool gone = writer && !serving.count(*writer);
      bool fixedSince = mended(l);
      bool companion = !mendedThread.empty() && l.find("AH01079: ") != std::string::npos &&
                       l.find(mendedThread) != std::string::npos;
      mendedThread = fixedSince && !missingSocketNamed(l).empty() ? threadOf(l) : "";
      // So does its "AH01114: ... failed to make connection to backend"
      // after a failed connect to the app.
      bool restartNoise = web && appRestartNoise(l);
      bool noiseCompanion = !noiseThread.empty() && l.find("AH01114: ") != std::string::npos &&
                            l.find(noiseThread) != std::string::npos;
      noiseThread = restartNoise ? threadOf(l) : "";
      bool past = age == LineAge::earlier || (age == LineAge::sameSecond && (clientsServed || gone)) || fixedSince ||
                  companion || bareRefusal(l) || restartNoise || noiseCompanion ||
                  (!request.empty() && pastRequests.count(request));
      if (past && !request.empty()) pastRequests.insert(request);
      (past ? earlier : current).push_back(std::move(l));
    }
    if (!current.empty()) sources.push_back({name, std::move(current)});
    if (!earlier.empty()) sources.push_back({name + " (before the last start or change)", std::move(earlier), true});
  };
  // zun's default site has no host: its log is the default host's.
  bool defaultSite = domain == hostprovider::kDefaultDomain && svc.Name == hostprovider::kDefaultService &&
                     svc.Hosts.empty();
  if ((!probeHost.empty() || defaultSite) && provider) {
    std::string path =
        provider->LogDir() + "/" + (probeHost.empty() ? std::string("zun-default") : probeHost) + ".error.log";
    auto read = readLogEnd(path, diagLogLines, d.mayAsk);
    if (!read.unread.empty()) unread.push_back(read.unread);
    addSource(provider->Name + " error log", std::move(read.lines), true);
  }
  // php-fpm's own log: what it says of this service's pool.
  if (svc.UsesPerServicePHPFPM()) {
    if (auto [version, found] = phpfpm::ResolveVersion(svc.PHPVersion); found) {
      std::string pool = phpfpm::PoolName(domain, svc.Name);
      std::string poolFile = phpfpm::PoolFilePath(version, domain, svc.Name);
      auto read = readLogEnd(phpfpm::masterLogFile(version), 200, d.mayAsk);
      if (!read.unread.empty()) unread.push_back(read.unread);
      std::vector<std::string> ours;
      for (auto& l : read.lines) {
        if (l.find("[pool " + pool + "]") != std::string::npos || l.find(poolFile) != std::string::npos) {
          ours.push_back(std::move(l));
        }
      }
      if (ours.size() > static_cast<size_t>(diagLogLines)) ours.erase(ours.begin(), ours.end() - diagLogLines);
      addSource("php-fpm log", std::move(ours), false);
    }
  }
  if (sources.empty()) {
    if (!unread.empty()) {
      for (const auto& look : unread) d.note(look + "   # a log only root may read");
      d.skip("logs", "not readable without root: " + strfmt::Join(unread, "; "));
    } else {
      passQuietLogs(d);
    }
    return;
  }
  int matched = 0;
  int failures = 0;
  // The logs whose lines were counted: the row names those only.
  std::set<std::string> counting;
  std::set<std::string> seen;
  std::set<std::string> mergedKinds;
  bool staleFound = false;
  bool anotherRequest = false;
  for (const auto& src : sources) {
    if (src.older) continue;
    int before = matched + failures;
    for (const auto& l : src.lines) {
      bool counted = false;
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
          counted = true;
        }
      }
      // The servers' own words first: what failed, named as they name it.
      // What only the web server says is taken from its own log alone: an
      // app may print the same words on its output.
      auto f = failureInOwnWords(l);
      if (f &&
          (f->kind == "htaccess-eacces" || f->kind == "upstream-connect" || f->kind == "open-files" ||
           f->kind == "temp-eacces" || f->kind == "temp-enospc" || f->kind == "redirect-loop") &&
          !(provider && src.name == provider->Name + " error log")) {
        f.reset();
      }
      if (f && !seen.count("own:" + f->kind)) {
        if (nameFailure(d, svc, *f, l)) {
          seen.insert("own:" + f->kind);
          if (f->kind == "enoent") seen.insert("enoent");
          if (f->kind == "upstream-refused") seen.insert("econnrefused");
          if (f->kind == "eacces" || f->kind == "php-eacces" || f->kind == "htaccess-eacces" ||
              f->kind == "temp-eacces" || f->kind == "php-session") {
            seen.insert("permission denied");
          }
          if (f->kind == "module") {
            seen.insert("cannot find module");
            seen.insert("module_not_found");
            mergedKinds.insert("deps");
          }
          d.addEvidence(src.name, {l});
          ++matched;
          continue;
        }
      }
      // The process row named its cause from this very line.
      if (d.namedFrom.count(std::string(strfmt::TrimSpace(l)))) {
        ++matched;
        continue;
      }
      const logPattern* p = phpSocketDenial(l, svc);
      if (!p) p = matchLogPattern(l);
      if (!p || seen.count(p->substr)) {
        // A failure no pattern names is still one: shown, never passed.
        if (!counted && !p && namesFailure(l) && !missingFileAsked(l)) {
          if (failures++ == 0) d.addEvidence(src.name, {l});
          // Only the first is shown: whether the rest tell of the same
          // request is kept.
          if (!namesTheClientsRequest({{src.name, l}}, d.probeHost)) anotherRequest = true;
        }
        continue;
      }
      seen.insert(p->substr);
      std::string fix = strfmt::ReplaceAll(p->fix, "<target>", d.target);
      fix = strfmt::ReplaceAll(fix, "<dir>", strfmt::ShellWord(d.dir));
      fix = strfmt::ReplaceAll(fix, "<host>", probeHost);
      // A fix is run as printed: the port is filled in when there is one.
      if (svc.Port != 0) fix = strfmt::ReplaceAll(fix, "<port of this service>", std::to_string(svc.Port));
      std::vector<std::string> fixes;
      logPattern named = *p;
      // python: "No module named 'flask'"; a package name (Debian's
      // python3-<module>) is letters, digits, '-', '_' and '.' only.
      if (size_t at = l.find("No module named '"); at != std::string::npos && fix.find("<module>") != std::string::npos) {
        std::string whole = l.substr(at + 17, l.find('\'', at + 17) - (at + 17));
        std::string module = whole.substr(0, whole.find('.'));
        bool plain = !module.empty() && std::all_of(module.begin(), module.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
        // python's words, and the import that asked for it: the traceback's
        // last frame above the error.
        named.cause += ": No module named '" + whole + "'";
        // The latest report of it: the log's first lines may begin within
        // an earlier traceback.
        size_t index = static_cast<size_t>(&l - src.lines.data());
        for (size_t later = src.lines.size(); later-- > index + 1;) {
          if (src.lines[later] == l) {
            index = later;
            break;
          }
        }
        auto frame = pythonFrameAbove(src.lines, index);
        // "'http' is not a package": a module of that name was found
        // first, a file of the app's own folder (python searches the
        // script's folder before its own library).
        std::string shadow;
        if (plain && l.find("'" + module + "' is not a package") != std::string::npos) {
          std::string folder = frame ? pathutil::Dir(frame->path) : d.dir;
          std::string file = pathutil::Join({folder, module + ".py"});
          // Only the app's own file: a frame's path is the log's word.
          auto realFile = osutil::RealPath(file);
          auto realDir = osutil::RealPath(d.dir);
          bool own = realFile && realDir && realFile->starts_with(*realDir + "/");
          if (auto info = osutil::Lstat(file); own && info && info->isRegular) shadow = file;
        }
        if (!shadow.empty()) {
          named.cause = strfmt::Sprintf("%s hides the package '%s' the app imports (Python's own, or one installed): "
                                        "No module named '%s'; '%s' is not a package",
                                        shadow, module, whole, module);
          if (frame) named.cause += strfmt::Sprintf(", imported at %s:%d", frame->path, frame->line);
          std::string renamed = pathutil::Join({pathutil::Dir(shadow), module + "_local.py"});
          // A file of that name already there is kept: the operator picks
          // another name.
          if (osutil::Lstat(renamed)) {
            fixes = {strfmt::Sprintf("rename %s to a name no module of Python's or of the app's packages has (%s is "
                                     "taken), and its imports",
                                     shadow, renamed),
                     "zun service restart " + d.target};
          } else {
            fixes = {strfmt::Sprintf("mv %s %s   # rename it, and its imports", strfmt::ShellWord(shadow),
                                     strfmt::ShellWord(renamed)),
                     "zun service restart " + d.target};
          }
        } else if (frame) {
          named.cause += strfmt::Sprintf(", imported at %s:%d", frame->path, frame->line);
        }
        // The app's own module beside its entry: nothing to install; python
        // did not look in that folder. The process row names why, when it
        // can tell.
        std::optional<OwnModule> own;
        if (plain && shadow.empty() && svc.Type == "python") {
          std::string entry = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
          own = pythonOwnModule(l, {d.dir, pathutil::Dir(pathutil::Join({d.dir, entry})),
                                    frame ? pathutil::Dir(frame->path) : std::string()});
        }
        if (own) {
          if (auto proc = d.causeByKind("proc"); proc && proc->text.find(own->path) != std::string::npos) {
            d.addEvidence(src.name, {l});
            ++matched;
            continue;
          }
          named.cause = strfmt::Sprintf("python does not find the app's own module %s: No module named '%s'",
                                        own->path, whole);
          if (frame) named.cause += strfmt::Sprintf(", imported at %s:%d", frame->path, frame->line);
          fixes = {"zun service restart " + d.target + "   # once python looks in the app's folder again "
                   "(PYTHONSAFEPATH, PYTHONPATH or python's -P in the app's start keep it out)"};
        } else if (plain && shadow.empty() && pythonStandardModule(module)) {
          // python's own library, never a package to install: the process
          // row names where python looked, when it can tell.
          if (auto proc = d.causeByKind("proc"); proc && proc->text.find("standard library") != std::string::npos) {
            seen.insert(p->substr);
            d.addEvidence(src.name, {l});
            ++matched;
            continue;
          }
          named.cause = strfmt::Sprintf("python cannot find its standard library: No module named '%s'", whole);
          fixes = {"zun service restart " + d.target + "   # once python finds its own library again (its "
                   "installation, or PYTHONHOME/PYTHONPATH in the app's environment)"};
        } else if (plain && shadow.empty()) {
          std::string package = strfmt::ReplaceAll(strfmt::ToLower(module), "_", "-");
          // pip installs into the service's own environment only: Debian's
          // python3 is managed by apt, and refuses pip.
          if (!pythonVenvInstalling(d.dir, module).empty()) {
            fixes = {strfmt::Sprintf("cd %s && %s install -r requirements.txt && zun service restart %s",
                                     strfmt::ShellWord(d.dir), pythonVenvInstalling(d.dir, module), d.target)};
          } else {
            fixes = {"sudo apt install python3-" + package, "zun service restart " + d.target};
          }
        }
      }
      // A placeholder left is no command: the comment with it goes.
      if (size_t at = fix.find("   # where pip refuses"); at != std::string::npos && fix.find("<module>") != std::string::npos) {
        fix.resize(at);
      }
      // Two patterns of one kind (node names a missing module both ways)
      // are one finding: the cause is named and fixed once.
      if (fixes.empty()) fixes = {fix};
      if (mergedKinds.insert(p->kind).second) mergeLogPattern(d, named, fixes);
      d.addEvidence(src.name, {l});
      ++matched;
    }
    if (matched + failures > before) counting.insert(src.name);
  }
  for (const auto& look : unread) d.note(look + "   # a log only root may read");
  // Each log once, by its own name; its earlier lines count for nothing.
  std::vector<std::string> names;
  for (const auto& s : sources) {
    if (!s.older && std::find(names.begin(), names.end(), s.name) == names.end()) names.push_back(s.name);
  }
  std::string joined = strfmt::Join(names, ", ");
  if (matched > 0 || failures > 0) {
    std::vector<std::string> told;
    for (const auto& n : names) {
      if (counting.count(n)) told.push_back(n);
    }
    if (!told.empty()) joined = strfmt::Join(told, ", ");
    std::string detail =
        matched > 0 ? strfmt::Sprintf("%d known error pattern(s) in %s -- see evidence below", matched, joined)
                    : strfmt::Sprintf("%d line(s) in %s tell of a failure -- see evidence below", failures, joined);
    // A failure the servers name since the last start is never passed
    // over: where nothing else failed, it fails the report itself.
    if (d.failed) {
      d.warn("logs", detail);
    } else if (auto served = servedNow(d); served && !anotherRequest && namesTheClientsRequest(d.evidence, d.probeHost)) {
      // The very request the client makes is served now: the lines tell of
      // a failure it no longer meets, not of today's cause.
      d.warn("logs", strfmt::Sprintf("%s%s, yet clients get %d now: a failure that is past -- see evidence below",
                                     detail.substr(0, detail.find(" -- see evidence below")),
                                     lastWritten(d.evidence), *served));
    } else {
      const evidenceItem* first = d.evidence.empty() ? nullptr : &d.evidence.front();
      // The line as the server wrote it, from its level on (the stamp
      // says nothing of the cause).
      std::string said;
      if (first) {
        size_t bracket = first->line.find('[');
        said = first->line.substr(bracket != std::string::npos && bracket <= 40 ? bracket : 0);
      }
      d.fail("logs", detail, "log", confLow,
             first ? strfmt::Sprintf("the %s names a failure since the last start: %s", first->source,
                                     truncateLine(said))
                   : "a log names a failure since the last start",
             {});
    }
    return;
  }
  if (names.empty()) {
    passQuietLogs(d);
    return;
  }
  if (d.failed && d.evidence.empty()) {
    // The first log of the current run; lines of an earlier state are no
    // evidence.
    auto shown = std::find_if(sources.begin(), sources.end(), [](const logSource& s) { return !s.older; });
    if (shown != sources.end()) {
      const auto& lines = shown->lines;
      size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
      d.addEvidence(shown->name, std::vector<std::string>(lines.begin() + from, lines.end()));
    }
  }
  // A line of these logs that the failing run's evidence quotes is no log
  // free of errors: the row says so and names it (the one that reads as
  // an error, else the last).
  std::string quoted;
  if (d.failed) {
    for (const auto& e : d.evidence) {
      bool scanned = std::any_of(sources.begin(), sources.end(), [&](const logSource& s) {
        return !s.older && s.name == e.source && std::find(s.lines.begin(), s.lines.end(), e.line) != s.lines.end();
      });
      if (!scanned) continue;
      bool error = lowerForMatch(e.line).find("error") != std::string::npos;
      if (quoted.empty() || error || lowerForMatch(quoted).find("error") == std::string::npos) quoted = e.line;
      if (error) break;
    }
  }
  if (!quoted.empty()) {
    d.warn("logs", strfmt::Sprintf("no known error pattern in %s, but the failing run's evidence quotes it: %s",
                                   joined, truncateLine(std::string(strfmt::TrimSpace(quoted)))));
    return;
  }
  d.pass("logs", strfmt::Sprintf("scanned %s -- no known error patterns", joined));
}

std::optional<Engine::IgnoredGone> Engine::ignoredFileGone(const diagnosis& d, const std::string& path) {
  if (d.dir.empty() || !gitTree(d.dir)) return std::nullopt;
  std::string file = pathutil::Clean(path);
  if (!file.starts_with(d.dir + "/") || osutil::Lstat(file)) return std::nullopt;
  std::string rel = file.substr(d.dir.size() + 1);
  // Tracked files are not judged by ignore rules: git brings those back.
  if (!ws_.Git(d.dir, {"ls-files", "--error-unmatch", "--", rel}).second) return std::nullopt;
  // NUL-separated fields: a rule file's name or a pattern may hold a colon.
  auto [out, err] = ws_.Git(d.dir, {"check-ignore", "-v", "-z", "--stdin"}, rel + std::string(1, '\0'));
  if (err) return std::nullopt;
  auto rule = gitCheckIgnoreVerbose(out);
  if (!rule) return std::nullopt;
  // git names a rule file of the tree from the top of the tree.
  std::string source = pathutil::IsAbs(rule->source) ? rule->source : pathutil::Join({d.dir, rule->source});
  return IgnoredGone{file, source, rule->line, rule->pattern};
}

std::string Engine::ignoredFileFix(const diagnosis& d, const std::string& file) {
  std::string domain = d.target.substr(0, d.target.find('/'));
  std::string archives = pathutil::Join({Cfg.Backups, domain, "source"});
  auto settings = Store.LoadBackupConfig(domain);
  // Archives made as the domain's settings say follow .gitignore unless
  // told not to; those made before a clone or a rollback hold every file.
  bool followsIgnore = !settings || settings->Source.UseGitIgnore;
  return strfmt::Sprintf("restore %s from a backup of the source, or write it anew   # zun keeps source archives in "
                         "%s/ (zun has no command that restores them)%s",
                         file, archives,
                         followsIgnore ? "; those zun source backup makes leave ignored files out, those made before "
                                         "a clone or a rollback hold them"
                                       : "");
}

}  // namespace zun::diagnosis

