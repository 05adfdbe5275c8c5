// The host-wide PHP-FPM endpoint in each web server's form, and the
// addresses a PHP-FPM installation listens on, read from its own
// configuration.
#include <algorithm>

#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "provider.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

// The configured endpoint always wins. Otherwise the first listed socket path that exists is used,
// with "unix:" in front. The flag is false only when neither gives one. For sockets
// {"/run/a.sock", "/run/b.sock"} where only the second exists, the result is {"unix:/run/b.sock",
// true}.
std::pair<std::string, bool> phpFPMEndpointFrom(const config::Config& cfg, const std::vector<std::string>& sockets) {
  if (!cfg.PHPFPMEndpoint.empty()) return {cfg.PHPFPMEndpoint, true};
  for (const auto& sock : sockets) {
    if (pathExists(sock)) return {"unix:" + sock, true};
  }
  return {"", false};
}

// Falls back to the sockets named in unixPHPFPMSockets, in their listed order.
std::pair<std::string, bool> PHPFPMEndpoint(const config::Config& cfg) {
  return phpFPMEndpointFrom(cfg, unixPHPFPMSockets);
}

Result<std::string> PHPFPMEndpointForNginx(const config::Config& cfg) {
  auto [ep, found] = PHPFPMEndpoint(cfg);
  if (!found) return Fail(errors::New("PHP_FPM_ENDPOINT is not configured"));
  return ep;
}

// Apache cannot take the bare endpoint. It is turned into a proxy handler string by
// FormatEndpointForApache.
Result<std::string> PHPFPMEndpointForApache(const config::Config& cfg) {
  auto [ep, found] = PHPFPMEndpoint(cfg);
  if (!found) return Fail(errors::New("PHP_FPM_ENDPOINT is not configured"));
  return FormatEndpointForApache(ep);
}

std::string EndpointFromText(std::string_view text) {
  // Refuses control characters, space, DEL, comment and statement marks, quotes and backslashes,
  // any of which would split or end a word in the host file.
  auto plain = [](std::string_view v) {
    return !v.empty() && std::none_of(v.begin(), v.end(), [](unsigned char c) {
      return c <= ' ' || c == 0x7f || c == '#' || c == ';' || c == '"' || c == '\'' || c == '\\';
    });
  };
  std::string_view path = text.starts_with("unix:") ? text.substr(5) : text;
  if (path.starts_with("/")) return plain(path) && path.size() > 1 ? "unix:" + std::string(path) : "";
  // A "unix:" prefix followed by anything other than an absolute path is refused rather than read
  // as host:port.
  if (path.size() != text.size()) return "";
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  // Five digits at most keeps stoi from overflowing. The range check then refuses "0" and "99999".
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return "";
  int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return "";
  // "[]" is not taken as bracketed, so its brackets fail the character check below.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  bool ok = std::all_of(inner.begin(), inner.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || (bracketed && c == ':');
  });
  return ok ? std::string(text) : "";
}

std::string FormatEndpointForApache(const std::string& ep) {
  if (strfmt::HasPrefix(ep, "unix:")) return strfmt::Sprintf("proxy:unix:%s|fcgi://localhost/", ep.substr(5));
  return strfmt::Sprintf("proxy:fcgi://%s", ep);
}

std::optional<std::string> WrittenPHPFPMEndpoint(const std::string& providerName, std::string_view hostFile) {
  // nginx: fastcgi_pass <word>; apache: SetHandler "<text>". A quoted
  // value keeps what follows a backslash.
  bool nginx = providerName == "nginx";
  std::string_view directive = nginx ? "fastcgi_pass " : "SetHandler \"";
  // Only the first line starting with the directive is read. If that line has no closing mark or
  // an empty value, the result is nullopt, even when later lines hold the directive.
  for (std::string_view line : strfmt::Split(hostFile, "\n")) {
    line = strfmt::TrimSpace(line);
    if (!line.starts_with(directive)) continue;
    std::string_view rest = line.substr(directive.size());
    // Apache's value is always quoted. nginx's value is quoted only when it begins with a quote,
    // and otherwise ends at ';'. So "fastcgi_pass unix:/run/php.sock;" yields
    // "unix:/run/php.sock".
    bool quoted = !nginx || rest.starts_with('"');
    if (nginx && quoted) rest.remove_prefix(1);
    std::string value;
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      // A backslash as the last character has nothing to escape and is kept as text.
      if (quoted && c == '\\' && i + 1 < rest.size()) {
        value.push_back(rest[++i]);
      } else if (quoted ? c == '"' : c == ';') {
        if (value.empty()) return std::nullopt;
        return value;
      } else {
        value.push_back(c);
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The leading stars of the pattern and the chunk up to the next star that
// is not inside a class.
std::string_view scanChunk(std::string_view* pattern, bool* star) {
  *star = false;
  // Every leading star is dropped and reported through *star. For "*.conf" the chunk is ".conf"
  // and the pattern left over is empty.
  while (!pattern->empty() && pattern->front() == '*') {
    pattern->remove_prefix(1);
    *star = true;
  }
  // A star inside a bracket class, or one escaped by a backslash, stays in the chunk. For "a*b"
  // the chunk is "a" and "*b" remains.
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern->size(); ++i) {
    char c = (*pattern)[i];
    if (c == '\\') {
      if (i + 1 < pattern->size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  std::string_view chunk = pattern->substr(0, i);
  pattern->remove_prefix(i);
  return chunk;
}

// One class bound, with its escape; nullopt when the class is malformed.
std::optional<char> classChar(std::string_view* chunk) {
  // An unescaped '-' or ']' cannot be a bound. A bound with nothing after it is malformed, because
  // the class never closes.
  if (chunk->empty() || chunk->front() == '-' || chunk->front() == ']') return std::nullopt;
  if (chunk->front() == '\\') {
    chunk->remove_prefix(1);
    if (chunk->empty()) return std::nullopt;
  }
  char c = chunk->front();
  chunk->remove_prefix(1);
  if (chunk->empty()) return std::nullopt;
  return c;
}

// Matches the chunk at the start of s: the rest of s when it matches,
// nullopt in *rest when it does not; false result when malformed.
bool matchChunk(std::string_view chunk, std::string_view s, std::optional<std::string_view>* rest) {
  // After a mismatch the rest of the chunk is still walked, so bad syntax later in the chunk still
  // makes the result false.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char pc = chunk.front();
    if (pc == '[') {
      // c stays 0 once the match has failed, and it is then only compared for form.
      char c = 0;
      if (!failed) {
        c = s.front();
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      while (true) {
        // ']' closes the class only after at least one range. "[]" therefore reaches classChar,
        // which rejects it.
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        auto lo = classChar(&chunk);
        if (!lo) return false;
        char hi = *lo;
        // classChar has already made sure that text remains, so front() is safe here.
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          auto h = classChar(&chunk);
          if (!h) return false;
          hi = *h;
        }
        if (*lo <= c && c <= hi) match = true;
        ++ranges;
      }
      // "[a-c]" against 'b' sets match. With '^' the outcome is inverted.
      if (match == negated) failed = true;
    } else if (pc == '?') {
      if (!failed) {
        // '?' stands for any one character except '/'.
        if (s.front() == '/') failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    } else {
      if (pc == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return false;
      }
      if (!failed) {
        if (chunk.front() != s.front()) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  *rest = failed ? std::nullopt : std::optional<std::string_view>(s);
  return true;
}

}  // namespace

std::optional<bool> matchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk = scanChunk(&pattern, &star);
    // A trailing star takes the rest of the name, provided it contains no '/'.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::optional<std::string_view> rest;
    if (!matchChunk(chunk, name, &rest)) return std::nullopt;
    // A direct match is kept without retrying if it used up the name or more pattern follows. At
    // the last chunk, leftover name sends the search on through the star positions.
    if (rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::optional<std::string_view> r;
        if (!matchChunk(chunk, name.substr(i + 1), &r)) return std::nullopt;
        if (r) {
          // At the last chunk, only a match that ends the name counts.
          if (pattern.empty() && !r->empty()) continue;
          name = *r;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // A failed match still reports a malformed remainder.
    while (!pattern.empty()) {
      bool s2 = false;
      std::string_view c2 = scanChunk(&pattern, &s2);
      std::optional<std::string_view> r;
      if (!matchChunk(c2, "", &r)) return std::nullopt;
    }
    return false;
  }
  return name.empty();
}

namespace {

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

std::vector<std::string> globFiles(const std::string& pattern) {
  if (!hasMeta(pattern)) {
    if (pathExists(pattern)) return {pattern};
    return {};
  }
  // The match against "" serves only to check the pattern's syntax. A malformed pattern finds no
  // files.
  if (!matchPattern(pattern, "")) return {};
  std::string dir = pathutil::Dir(pattern);
  std::string base = pathutil::Base(pattern);
  std::vector<std::string> dirs;
  if (!hasMeta(dir)) {
    dirs = {dir};
  } else if (dir != pattern) {
    dirs = globFiles(dir);
  }
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    if (!dirExists(d)) continue;
    auto entries = osutil::ReadDir(d);
    if (!entries) continue;
    for (const auto& e : *entries) {
      // A base pattern that is malformed for an entry matches nothing. Results follow ReadDir's
      // order.
      auto m = matchPattern(base, e.name);
      if (m && *m) out.push_back(pathutil::Join({d, e.name}));
    }
  }
  return out;
}

// Any line starting with "include" counts, and ';' lines are comments. Relative patterns resolve
// against the configuration file's folder. Only the given file is read, not the files it includes.
std::vector<std::string> resolveFPMIncludes(const std::string& confFile) {
  auto text = readConfigFile(confFile);
  if (!text) return {};
  std::vector<std::string> out;
  for (const auto& raw : strfmt::Split(*text, "\n")) {
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty() || line.front() == ';' || !line.starts_with("include")) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string pattern(strfmt::TrimSpace(line.substr(eq + 1)));
    if (!strfmt::HasPrefix(pattern, "/")) pattern = pathutil::Join({pathutil::Dir(confFile), pattern});
    for (auto& path : globFiles(pattern)) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> parseFPMListen(const std::string& confFile) {
  auto text = readConfigFile(confFile);
  if (!text) return {};
  std::vector<std::string> out;
  for (const auto& raw : strfmt::Split(*text, "\n")) {
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty() || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (strfmt::TrimSpace(line.substr(0, eq)) != "listen") continue;
    std::string value(strfmt::TrimSpace(line.substr(eq + 1)));
    if (value.empty()) continue;
    out.push_back(strfmt::HasPrefix(value, "/") ? "unix:" + value : value);
  }
  return out;
}

// Runs the binary's test with errors merged into the captured output. The main file is taken from
// a line such as "configuration file /etc/php-fpm.conf test is successful". If no such line
// appears, the result is empty whatever the exit status.
std::vector<std::string> DetectListenAddrs(const std::string& fpmBin) {
  if (fpmBin.empty()) return {};
  proc::Cmd cmd;
  cmd.program = fpmBin;
  cmd.args = {"-t"};
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  auto res = proc::Run(cmd);
  std::string mainFile;
  for (const auto& line : strfmt::Split(res.out, "\n")) {
    size_t at = line.find("configuration file ");
    if (at == std::string::npos) continue;
    size_t start = at + std::string_view("configuration file ").size();
    size_t end = line.find(" test is successful", start);
    if (end == std::string::npos) continue;
    mainFile = std::string(strfmt::TrimSpace(std::string_view(line).substr(start, end - start)));
    break;
  }
  if (mainFile.empty()) return {};
  return listenAddrsFromConfig(mainFile);
}

// The main file's addresses come first, then those of its includes. A repeated address keeps only
// its first place.
std::vector<std::string> listenAddrsFromConfig(const std::string& mainFile) {
  std::vector<std::string> files = {mainFile};
  for (auto& f : resolveFPMIncludes(mainFile)) {
    // A pool zun writes for one service (zun_<domain>_<service>.conf) is
    // that service's own, no endpoint for the others.
    if (pathutil::Base(f).starts_with("zun_")) continue;
    files.push_back(std::move(f));
  }
  std::vector<std::string> out;
  for (const auto& f : files) {
    for (auto& addr : parseFPMListen(f)) {
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
    }
  }
  return out;
}

}  // namespace zun::hostprovider
