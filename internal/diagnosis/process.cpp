// The process check of a diagnosis: pm2, systemd or PHP-FPM, by the
// service's process manager; a static service has no process.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <thread>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm/platform.h"
#include "pm2/pm2.h"
#include "proc/proc.h"

namespace zun::diagnosis {

void Engine::diagProcess(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  std::string manager = domainmodel::ProcessProviderFor(svc.Type);
  if (manager == "pm2") {
    diagProcessPM2(d, domain, svc);
  } else if (manager == "systemd") {
    diagProcessSystemd(d, domain, svc);
  } else if (domainmodel::TemplateRequiresPHP(svc.Type)) {
    diagProcessPHP(d, domain, svc);
  } else {
    d.skip("process", "static -- served directly by the web server, no process");
  }
}

namespace {
// How long a stopped process is watched for pm2's next start of it.
constexpr std::chrono::milliseconds kCrashLoopLook{1500};
}  // namespace

std::string lastCrashLine(const std::string& errLog) {
  if (errLog.empty()) return "";
  auto lines = tailFileLines(errLog, 80);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = strfmt::TrimSpace(*it);
    // A stack's frames and the source excerpt above its message are not
    // the crash; its message line is.
    if (l.starts_with("at ") || l.empty()) continue;
    if (l.find("Error:") != std::string_view::npos || l.find("Error [") != std::string_view::npos ||
        l.starts_with("panic:") || l.starts_with("Fatal Python error:")) {
      return std::string(l.substr(0, 300));
    }
  }
  return "";
}

std::optional<pm2::ProcessInfo> Engine::diedOnRequest(const diagnosis& d, const std::string& name,
                                                      const domainmodel::Service& svc, const pm2::ProcessInfo& before) {
  // Only a client that failed can have been what ended it; an app that
  // never gets to listen crashes at start, which the rows below tell.
  if (before.Status != "online" || svc.Port == 0 || !d.path || !d.path->failed()) return std::nullopt;
  // pm2 sees the exit within moments; once it has started the app again, a
  // loaded machine may take many seconds before the app listens. An app
  // that pm2 starts again and again without its listening crashes at
  // start instead, and the wait ends there.
  auto start = std::chrono::steady_clock::now();
  auto seenExit = start + 3 * kCrashLoopLook;
  auto listensAgain = start + 10 * kCrashLoopLook;
  for (;;) {
    auto now = pm2::ListRunning();
    if (!now) return std::nullopt;
    auto it = now->find(name);
    if (it == now->end()) return std::nullopt;
    const auto& p = it->second;
    bool again = p.Restarts > before.Restarts;
    if (again && p.Status == "online" && tcpListening(svc.Port)) return p;
    // Started once more and listening again is what tells; short of that,
    // pm2's next start (or the app's listen) is waited for a moment. pm2
    // may not have seen the exit yet: the closed port already tells it,
    // and a process that has ended will be started again, however long a
    // loaded machine keeps pm2 from noticing.
    bool startsFailing = p.Restarts >= before.Restarts + 3;
    auto t = std::chrono::steady_clock::now();
    bool ended = before.PID > 0 && procfs::Ended(before.PID);
    if ((!again && p.Status == "online" && tcpListening(svc.Port)) || startsFailing ||
        (!again && !ended && t >= seenExit) || t >= listensAgain) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string nodeHeapOOMLine(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = strfmt::TrimSpace(*it);
    while (l.starts_with('#')) l = strfmt::TrimSpace(l.substr(1));
    for (std::string_view said : {"Fatal javascript OOM", "JavaScript heap out of memory", "Reached heap limit"}) {
      if (l.find(said) != std::string_view::npos) return std::string(l.substr(0, 300));
    }
  }
  return "";
}

std::optional<HeapCapOption> nodeHeapCapOption(std::string_view options) {
  std::optional<HeapCapOption> found;
  auto words = strfmt::Fields(options);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    // node takes the flag with "-" or "_" between its words, its value
    // after "=" or as the next word; the last one given counts.
    for (std::string_view flag : {"--max-old-space-size", "--max_old_space_size"}) {
      if (!w.starts_with(flag)) continue;
      std::string_view rest = w.substr(flag.size());
      std::string option(w);
      if (rest.starts_with('=')) {
        rest.remove_prefix(1);
      } else if (rest.empty() && i + 1 < words.size()) {
        rest = words[i + 1];
        option += " " + std::string(rest);
      } else {
        continue;
      }
      int64_t mb = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), mb);
      if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) continue;
      found = HeapCapOption{option, mb};
    }
  }
  return found;
}

std::string exitWords(const std::vector<std::string>& lines) {
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return !strfmt::TrimSpace(l).empty(); });
  if (last == lines.rend()) return "";
  // An error the runtime threw, which other readers name, anywhere in the
  // log's end: an indented line (a stack's frame, a source excerpt, the
  // fields of node's error object), or the words that head one.
  int looked = 0;
  for (auto it = last; it != lines.rend() && looked < 20; ++it) {
    std::string_view l = *it;
    if (strfmt::TrimSpace(l).empty()) continue;
    ++looked;
    if (l.front() == ' ' || l.front() == '\t') return "";
    for (std::string_view thrown : {"Error:", "Error [", "Exception", "panic:", "Traceback", "goroutine ",
                                    "Node.js v", "^", "Fatal Python error"}) {
      if (l.find(thrown) != std::string_view::npos) return "";
    }
  }
  std::string_view said = strfmt::TrimSpace(*last);
  // Words have letters: a closing brace is the end of a structure.
  if (std::none_of(said.begin(), said.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
    return "";
  }
  // Go's log package stamps its lines "2006/01/02 15:04:05 ": the stamp
  // says nothing of the cause.
  auto digits = [&](size_t from, size_t n) {
    if (said.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i) {
      if (said[i] < '0' || said[i] > '9') return false;
    }
    return true;
  };
  if (digits(0, 4) && said.size() > 20 && said[4] == '/' && digits(5, 2) && said[7] == '/' && digits(8, 2) &&
      said[10] == ' ' && digits(11, 2) && said[13] == ':' && digits(14, 2) && said[16] == ':' && digits(17, 2)) {
    size_t at = 19;
    if (at < said.size() && said[at] == '.') {
      while (++at < said.size() && said[at] >= '0' && said[at] <= '9') {
      }
    }
    said = strfmt::TrimSpace(said.substr(at));
  }
  return std::string(said.substr(0, 300));
}

std::string unsetVariableNamed(const std::string& said, const std::map<std::string, std::string>& env) {
  std::string lower = strfmt::ToLower(said);
  bool absent = false;
  for (const char* words : {"not set", "unset", "missing", "required", "undefined", "is empty", "must be set"}) {
    if (lower.find(words) != std::string::npos) absent = true;
  }
  if (!absent) return "";
  // A variable's name: capitals, digits and '_', with at least one '_'
  // or four letters (not a word like "OK" or "TLS").
  for (size_t at = 0; at < said.size();) {
    auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    size_t end = at;
    while (end < said.size() && word(said[end])) ++end;
    if (end == at) {
      ++at;
      continue;
    }
    std::string name = said.substr(at, end - at);
    bool whole = (at == 0 || !lowerOrDigit(said[at - 1])) && (end == said.size() || !lowerOrDigit(said[end]));
    bool named = whole && name[0] >= 'A' && name[0] <= 'Z' &&
                 (name.find('_') != std::string::npos || name.size() >= 4);
    if (named && !env.count(name)) return name;
    at = end;
  }
  return "";
}

std::vector<std::string> keptStartVariables(const std::string& type, const std::string& words,
                                            const std::map<std::string, std::string>& kept,
                                            const std::map<std::string, std::string>& given) {
  std::string own;
  if (type == "python") {
    own = "PYTHON";
  } else if (type == "node") {
    own = "NODE_";
  } else if (domainmodel::TemplateRequiresGo(type)) {
    own = "GO";
  }
  auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  auto nameIn = [&](const std::string& name) {
    for (size_t at = words.find(name); at != std::string::npos; at = words.find(name, at + 1)) {
      size_t end = at + name.size();
      if ((at == 0 || !word(words[at - 1])) && (end == words.size() || !word(words[end]))) return true;
    }
    return false;
  };
  std::vector<std::string> named;
  for (const auto& [name, value] : kept) {
    bool read = (!own.empty() && name.starts_with(own)) || name == "LANG" || name == "LANGUAGE" ||
                name.starts_with("LC_");
    if (!read || value.empty()) continue;
    auto g = given.find(name);
    if (g != given.end() && g->second == value) continue;
    // A value as short as "1" or "C" is in any line: only a longer one is
    // taken as quoted.
    if (nameIn(name) || (value.size() >= 3 && words.find(value) != std::string::npos)) named.push_back(name);
  }
  return named;
}

std::optional<OwnModule> pythonOwnModule(const std::string& said, const std::vector<std::string>& folders) {
  constexpr std::string_view head = "No module named '";
  size_t at = said.find(head);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + head.size();
  size_t close = said.find('\'', from);
  if (close == std::string::npos || close == from) return std::nullopt;
  std::string name = said.substr(from, close - from);
  std::string top = name.substr(0, name.find('.'));
  bool plain = !top.empty() && std::all_of(top.begin(), top.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
  if (!plain) return std::nullopt;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    std::string file = pathutil::Join({folder, top + ".py"});
    if (auto info = osutil::Stat(file); info && info->isRegular) return OwnModule{name, file};
    std::string package = pathutil::Join({folder, top});
    if (auto info = osutil::Stat(package); info && info->isDir) return OwnModule{name, package};
  }
  return std::nullopt;
}

std::string missingFileNamed(const std::string& line, const std::string& dir) {
  // Go's error for a path: "<op> <path>: no such file or directory".
  constexpr std::string_view gone = ": no such file or directory";
  size_t at = line.find(gone);
  if (at == std::string::npos) return "";
  size_t space = line.rfind(' ', at);
  size_t start = space == std::string::npos ? 0 : space + 1;
  std::string path = line.substr(start, at - start);
  if (path.empty() || path.back() == ':') return "";
  // A relative path is the app's working folder's: the service folder.
  std::string full = pathutil::Clean(path.starts_with('/') ? path : pathutil::Join({dir, path}));
  if (osutil::Lstat(full)) return "";
  return full;
}

std::optional<DanglingLink> danglingLinkNamed(const std::string& line, const std::string& dir) {
  // python's "FileExistsError: [Errno 17] File exists: '<path>'" and
  // node's "EEXIST: file already exists, mkdir '<path>'": a folder made
  // where a name already stands.
  size_t at = std::string::npos;
  for (std::string_view head : {"File exists: '", "EEXIST: file already exists, mkdir '"}) {
    if (size_t h = line.find(head); h != std::string::npos) {
      at = h + head.size();
      break;
    }
  }
  if (at == std::string::npos) return std::nullopt;
  size_t end = line.find('\'', at);
  if (end == std::string::npos || end == at) return std::nullopt;
  std::string path = line.substr(at, end - at);
  std::string full = pathutil::Clean(path.starts_with('/') ? path : pathutil::Join({dir, path}));
  // The name stands as a link whose target is not there: makedirs and
  // mkdir see the name taken, yet no folder behind it.
  auto to = osutil::Readlink(full);
  auto info = osutil::Stat(full);
  if (!to || info || !errors::IsNotExist(info.error())) return std::nullopt;
  std::string target = pathutil::Clean(to->starts_with('/') ? *to : pathutil::Join({pathutil::Dir(full), *to}));
  return DanglingLink{full, target};
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "SyntaxError: ...", "json.decoder.JSONDecodeError: ...": a python
// exception's last line.
bool pythonExceptionLine(std::string_view l) {
  size_t colon = l.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = l.substr(0, colon);
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return name.ends_with("Error") || name.ends_with("Exception");
}

}  // namespace

std::optional<PythonCompileError> pythonCompileError(const std::vector<std::string>& lines) {
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view l = strfmt::TrimSpace(lines[i]);
    if (!pythonExceptionLine(l)) continue;
    // The last error is the one that ended the last run.
    if (!l.starts_with("SyntaxError: ") && !l.starts_with("IndentationError: ") && !l.starts_with("TabError: ")) {
      return std::nullopt;
    }
    // Above it: the file and line, the source line and its caret.
    for (size_t back = 1; back <= 4 && back <= i; ++back) {
      std::string_view f = strfmt::TrimSpace(lines[i - back]);
      if (!f.starts_with("File \"")) continue;
      size_t close = f.find("\", line ", 6);
      if (close == std::string_view::npos) return std::nullopt;
      size_t at = close + 8;
      int n = 0;
      while (at < f.size() && isDigit(f[at]) && n < 100000000) n = n * 10 + (f[at++] - '0');
      if (n == 0) return std::nullopt;
      PythonCompileError e;
      e.path = std::string(f.substr(6, close - 6));
      e.line = n;
      e.message = std::string(l.substr(0, 300));
      e.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(i - back),
                     lines.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return e;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The number in text at "<word> " ("position 35", "line 2"); -1 when none,
// or when it is past what an int holds.
int64_t numberAfter(std::string_view text, std::string_view word) {
  size_t at = text.rfind(word);
  if (at == std::string_view::npos) return -1;
  at += word.size();
  int64_t n = -1;
  while (at < text.size() && isDigit(text[at])) {
    n = (n < 0 ? 0 : n * 10) + (text[at++] - '0');
    if (n > std::numeric_limits<int>::max()) return -1;
  }
  return n;
}

}  // namespace

std::optional<NodeParseError> nodeParseError(const std::vector<std::string>& lines) {
  constexpr std::string_view prefix = "SyntaxError: Error parsing ";
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view l = strfmt::TrimSpace(lines[i]);
    // A stack's frames and the lines around its message are not the error.
    if (l.empty() || l.starts_with("at ")) continue;
    if (l.find("Error:") == std::string_view::npos && l.find("Error [") == std::string_view::npos) continue;
    // The last error is the one that ended the last run.
    if (!l.starts_with(prefix)) return std::nullopt;
    std::string_view rest = l.substr(prefix.size());
    size_t colon = rest.find(": ");
    if (!rest.starts_with('/') || colon == std::string_view::npos || colon + 2 >= rest.size()) return std::nullopt;
    NodeParseError e;
    e.path = std::string(rest.substr(0, colon));
    e.message = std::string(rest.substr(colon + 2, 300));
    e.position = numberAfter(e.message, "at position ");
    int64_t line = numberAfter(e.message, "(line ");
    e.line = line > 0 ? static_cast<int>(line) : 0;
    e.said = std::string(l.substr(0, 400));
    return e;
  }
  return std::nullopt;
}

int lineAtPosition(std::string_view text, int64_t position) {
  if (position < 0) return 0;
  int line = 1;
  int64_t units = 0;
  // node counts UTF-16 code units: two for a character past U+FFFF, and
  // one U+FFFD for each byte that is no part of valid UTF-8.
  for (size_t i = 0; i < text.size();) {
    int32_t rune = 0;
    size_t n = strfmt::DecodeRune(text, i, &rune);
    if (n == 0) n = 1;
    int64_t width = rune > 0xFFFF ? 2 : 1;
    if (position >= units && position < units + width) return line;
    units += width;
    if (text[i] == '\n') ++line;
    i += n;
  }
  return 0;
}

std::string programReadAsScript(const std::string& line) {
  std::string_view l = strfmt::TrimSpace(line);
  if (!l.starts_with('/')) return "";
  // dash: "/x/app: 1: Syntax error: ..."; bash: "/x/app: line 1: syntax error ...".
  for (size_t at = 0; (at = l.find(": ", at)) != std::string_view::npos; at += 2) {
    std::string_view rest = l.substr(at + 2);
    if (rest.starts_with("line ")) rest.remove_prefix(5);
    size_t n = 0;
    while (n < rest.size() && isDigit(rest[n])) ++n;
    if (n == 0) continue;
    rest.remove_prefix(n);
    if (rest.starts_with(": Syntax error: ") || rest.starts_with(": syntax error")) return std::string(l.substr(0, at));
  }
  return "";
}

std::optional<uint16_t> elfMachine(std::string_view head) {
  if (head.size() < 20 || !head.starts_with("\x7f" "ELF")) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(head[i])); };
  // EI_DATA: 1 little-endian, 2 big-endian; e_machine follows e_type.
  if (head[5] == 1) return static_cast<uint16_t>(b(18) | (b(19) << 8));
  if (head[5] == 2) return static_cast<uint16_t>((b(18) << 8) | b(19));
  return std::nullopt;
}

namespace {

struct ELFMachine {
  uint16_t number;
  const char* name;
};
constexpr ELFMachine kELFMachines[] = {{3, "i386"},     {8, "mips"},     {20, "ppc"},   {21, "ppc64"},
                                       {22, "s390x"},   {40, "arm"},     {62, "x86_64"}, {183, "aarch64"},
                                       {243, "riscv"}, {258, "loongarch"}};

}  // namespace

std::string elfMachineName(uint16_t elf) {
  for (const auto& m : kELFMachines) {
    if (m.number == elf) return m.name;
  }
  return std::to_string(elf);
}

std::optional<bool> machineRuns(const std::string& machine, uint16_t elf) {
  // A 64-bit kernel also runs its 32-bit relative's programs.
  std::vector<uint16_t> runs;
  if (machine == "x86_64" || machine == "amd64") {
    runs = {62, 3};
  } else if (machine == "aarch64" || machine == "arm64") {
    runs = {183, 40};
  } else if (machine.size() == 4 && machine[0] == 'i' && machine.ends_with("86")) {
    runs = {3};
  } else if (machine.starts_with("armv")) {
    runs = {40};
  } else if (machine.starts_with("riscv")) {
    runs = {243};
  } else if (machine.starts_with("ppc64")) {
    runs = {21};
  } else if (machine == "s390x") {
    runs = {22};
  } else {
    return std::nullopt;
  }
  return std::find(runs.begin(), runs.end(), elf) != runs.end();
}

std::string dlopenRefusedAddon(std::string_view crash) {
  // node words a refused dlopen "Error: " and the loader's own message,
  // which begins with the file's path.
  crash = strfmt::TrimSpace(crash);
  if (!crash.starts_with("Error: /")) return "";
  crash.remove_prefix(7);
  size_t end = crash.find(".node: ");
  if (end == std::string_view::npos) return "";
  std::string_view reason = crash.substr(end + 7);
  for (std::string_view said : {"invalid ELF header", "wrong ELF class", "cannot open shared object file",
                                "file too short", "ELF file"}) {
    if (reason.find(said) != std::string_view::npos) return std::string(crash.substr(0, end + 5));
  }
  return "";
}

namespace {

std::string machOCPU(uint32_t cpu) {
  switch (cpu) {
    case 7: return "i386";
    case 0x01000007: return "x86_64";
    case 12: return "arm";
    case 0x0100000C: return "arm64";
    case 18: return "ppc";
    case 0x01000012: return "ppc64";
    default: return "";
  }
}

}  // namespace

std::string foreignLibraryKind(std::string_view head, int loaderClass, uint16_t loaderMachine) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  if (head.size() >= 4) {
    uint32_t be = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (be == 0xCAFEBABE) return "Mach-O universal, a macOS build";
    bool little = be == 0xCEFAEDFE || be == 0xCFFAEDFE;
    if (little || be == 0xFEEDFACE || be == 0xFEEDFACF) {
      bool wide = be == 0xCFFAEDFE || be == 0xFEEDFACF;
      std::string cpu;
      if (head.size() >= 8) {
        cpu = machOCPU(little ? (b(4) | (b(5) << 8) | (b(6) << 16) | (b(7) << 24))
                              : ((b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7)));
      }
      return std::string("Mach-O ") + (wide ? "64-bit" : "32-bit") + (cpu.empty() ? "" : " " + cpu) +
             ", a macOS build";
    }
  }
  if (head.starts_with("MZ")) return "PE, a Windows build";
  if (auto elf = elfMachine(head)) {
    int cls = head[4];
    if (cls == loaderClass && *elf == loaderMachine) return "";
    auto bits = [](int c) { return std::string(c == 1 ? "32-bit" : c == 2 ? "64-bit" : "of unknown class"); };
    return strfmt::Sprintf("ELF %s for %s; node here is %s %s", bits(cls), elfMachineName(*elf), bits(loaderClass),
                           elfMachineName(loaderMachine));
  }
  if (head.empty()) return "an empty file";
  std::string first;
  for (size_t i = 0; i < std::min<size_t>(head.size(), 4); ++i) {
    constexpr char kHex[] = "0123456789abcdef";
    if (i) first += ' ';
    first += kHex[b(i) >> 4];
    first += kHex[b(i) & 15];
  }
  return "no ELF header: it begins " + first;
}

std::optional<MissingLibrary> loaderMissingLibrary(std::string_view line) {
  line = strfmt::TrimSpace(line);
  constexpr std::string_view kLoading = ": error while loading shared libraries: ";
  constexpr std::string_view kNotFound = ": cannot open shared object file";
  size_t at = line.find(kLoading);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = line.substr(at + kLoading.size());
  size_t end = rest.find(kNotFound);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::string_view library = rest.substr(0, end);
  if (library.find_first_of("/ ") != std::string_view::npos) return std::nullopt;
  return MissingLibrary{std::string(line.substr(0, at)), std::string(library)};
}

std::vector<std::string> dpkgOwners(std::string_view out, std::string_view library) {
  std::vector<std::string> owners;
  for (const auto& raw : strfmt::Split(out, "\n")) {
    std::string_view l = strfmt::TrimSpace(raw);
    // "pkg[:arch][, pkg2]: /path"; a diversion's lines say whose it is.
    if (l.starts_with("diversion by ")) continue;
    size_t colon = l.find(": /");
    if (colon == std::string_view::npos) continue;
    std::string_view path = l.substr(colon + 2);
    if (path.substr(path.rfind('/') + 1) != library) continue;
    for (const auto& name : strfmt::Split(l.substr(0, colon), ",")) {
      std::string pkg(strfmt::TrimSpace(name));
      if (!pkg.empty() && std::find(owners.begin(), owners.end(), pkg) == owners.end()) owners.push_back(pkg);
    }
  }
  return owners;
}

bool jsonRefusesByteOrderMark(std::string_view crash) {
  if (crash.find("SyntaxError") == std::string_view::npos) return false;
  // node 20 and later quote the token; earlier ones give its position.
  return crash.find("Unexpected token '\xEF\xBB\xBF'") != std::string_view::npos ||
         (crash.find("Unexpected token") != std::string_view::npos &&
          crash.find("in JSON at position 0") != std::string_view::npos);
}

std::vector<std::string> quotedJSONNames(std::string_view source) {
  std::vector<std::string> names;
  for (size_t at = 0; at < source.size(); ++at) {
    char q = source[at];
    if (q != '\'' && q != '"' && q != '`') continue;
    size_t close = source.find(q, at + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = source.substr(at + 1, close - at - 1);
    if (name.size() > 5 && name.ends_with(".json") && name.find_first_of("$\\\n") == std::string_view::npos) {
      names.emplace_back(name);
    }
    at = close;
  }
  return names;
}

std::optional<std::string> sourceLine(const std::string& path, int64_t number) {
  if (number <= 0) return std::nullopt;
  // A frame names any path the log says: read as a regular file only
  // (never a pipe or a device), and no further than the line itself.
  constexpr size_t kLongestLine = 64 << 10;
  std::string line;
  int64_t at = 1;
  bool reached = false;
  bool tooLong = false;
  auto err = osutil::ReadRegularFile(path, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (at == number) {
        line.append(chunk.substr(0, nl));
        if (line.size() > kLongestLine) {
          tooLong = true;
          return false;
        }
        if (nl != std::string_view::npos) {
          reached = true;
          return false;
        }
      }
      if (nl == std::string_view::npos) return true;
      ++at;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  });
  // The last line needs no line feed after it.
  if (err || tooLong || (!reached && at != number)) return std::nullopt;
  // A file saved with CRLF line ends.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string sharedMemoryRefusedBy(const std::vector<std::string>& lines) {
  auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
    std::string_view t = strfmt::TrimSpace(l);
    return !t.empty() && !t.starts_with("at ") && !t.starts_with("Node.js v");
  });
  if (last == lines.rend()) return "";
  std::string crash = strfmt::ToLower(*last);
  bool refused = crash.find("permission denied") != std::string::npos || crash.find("eacces") != std::string::npos;
  if (!refused) return "";
  if (crash.find("/dev/shm") != std::string::npos) return "the app";
  // python's traceback above its PermissionError: the semaphore a lock or
  // a pool makes lives in /dev/shm.
  int looked = 0;
  for (auto it = last + 1; it != lines.rend() && looked < 12; ++it, ++looked) {
    if (it->find("Traceback (most recent call last)") != std::string::npos) break;
    if (it->find("SemLock") != std::string::npos) return "python multiprocessing";
  }
  return "";
}

namespace {

// The first bytes of a file (an ELF header's worth); "" when unreadable.
std::string fileHead(const std::string& path) {
  std::string head;
  osutil::ReadRegularFile(path, [&](std::string_view chunk) {
    head.append(chunk.substr(0, 64 - head.size()));
    return head.size() < 64;
  });
  return head;
}

// python's own library not found where the app's environment sends it
// (PYTHONHOME): python stops before it runs a line of the app. pm2 keeps
// the variable through restarts, even those from zun's settings.
bool pythonHomeWithoutLibrary(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                              const std::vector<std::string>& lines, const std::string& detail) {
  if (svc.Type != "python") return false;
  std::string said, configured;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = strfmt::TrimSpace(*it);
    if (said.empty() && l.find("No module named 'encodings'") != std::string_view::npos) said = std::string(l);
    // python's path configuration, printed above its fatal error.
    if (!said.empty() && l.starts_with("PYTHONHOME = ")) {
      configured = std::string(l);
      break;
    }
  }
  if (said.empty()) return false;
  auto home = p.Env.find("PYTHONHOME");
  if (home == p.Env.end() || home->second.empty() || svc.Env.count("PYTHONHOME")) return false;
  // A folder that does hold a python library is not what python missed.
  if (auto entries = osutil::ReadDir(pathutil::Join({home->second, "lib"}))) {
    for (const auto& e : *entries) {
      if (e.name.starts_with("python3") &&
          osutil::Stat(pathutil::Join({home->second, "lib", e.name, "encodings", "__init__.py"}))) {
        return false;
      }
    }
  }
  std::string name = pm2::Name(d.target.substr(0, d.target.find('/')), svc.Name);
  d.fail("process", detail, "proc", confHigh,
         strfmt::Sprintf("python cannot find its standard library: PYTHONHOME=%s in the app's environment under pm2 "
                         "names a folder without it (%s)",
                         home->second, said),
         {strfmt::Sprintf("pm2 delete %s && env -u PYTHONHOME zun service restart %s   # pm2 forgets the environment "
                          "it kept; the app starts anew from zun's settings, without PYTHONHOME",
                          name, d.target)});
  std::vector<std::string> evidence;
  if (!configured.empty()) evidence.push_back(configured);
  evidence.push_back(said);
  d.addEvidence("pm2 error log", evidence);
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

bool writtenThisRun(const pm2::ProcessInfo& p, const std::string& path);

// The fix for any launch pm2 keeps that zun's start would not give: pm2
// restarts (zun's too) reuse what it kept, only a fresh start from the
// record drops it.
std::string forgetKeptLaunch(const diagnosis& d, const domainmodel::Service& svc, const std::string& what,
                             const std::string& without) {
  std::string name = pm2::Name(d.target.substr(0, d.target.find('/')), svc.Name);
  return strfmt::Sprintf("pm2 delete %s && zun service start %s   # pm2 forgets the %s it kept; the app starts anew "
                         "from the record, without %s",
                         name, d.target, what, without);
}

// The runtime's name for its arguments as pm2 keeps them.
std::string runtimeArgsName(const std::string& type) {
  return type == "node" || type == "python" ? type + " arguments" : "interpreter arguments";
}


// The warning raised as an exception that ended the start (python's last
// line "UserWarning: ...", "DeprecationWarning: ..."; node's thrown
// deprecation), "" when the log ends otherwise.
std::string warningEndedStart(const std::vector<std::string>& lines) {
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return !strfmt::TrimSpace(l).empty(); });
  if (last == lines.rend()) return "";
  std::string_view l = strfmt::TrimSpace(*last);
  // node: "(node:123) [DEP0005] DeprecationWarning: ...", thrown as is.
  if (l.starts_with("(node:")) {
    size_t close = l.find(") ");
    if (close == std::string_view::npos) return "";
    l = strfmt::TrimSpace(l.substr(close + 2));
    if (l.starts_with("[")) {
      size_t code = l.find("] ");
      if (code == std::string_view::npos) return "";
      l = l.substr(code + 2);
    }
  }
  size_t colon = l.find(": ");
  if (colon == std::string_view::npos) return "";
  std::string_view type = l.substr(0, colon);
  if (type.empty() || !type.ends_with("Warning")) return "";
  bool name = std::all_of(type.begin(), type.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
  return name ? std::string(strfmt::TrimSpace(*last)).substr(0, 300) : "";
}

// What in the launch pm2 keeps turns the runtime's warnings into errors,
// when zun's start would not: a variable's name (PYTHONWARNINGS with an
// "error" action, NODE_OPTIONS with --throw-deprecation) or an argument
// (python's -W error, node's --throw-deprecation). given is what zun's
// start sets.
std::pair<std::string, std::string> warningsMadeErrors(const std::string& type, const pm2::ProcessInfo& p,
                                                        const std::map<std::string, std::string>& given) {
  auto kept = [&](const std::string& name) -> std::string {
    auto k = p.Env.find(name);
    if (k == p.Env.end()) return "";
    auto g = given.find(name);
    return g != given.end() && g->second == k->second ? "" : k->second;
  };
  if (type == "python") {
    // Its actions are comma-separated filters whose first field is the
    // action ("error", "error::DeprecationWarning").
    for (const auto& filter : strfmt::Split(kept("PYTHONWARNINGS"), ",")) {
      if (strfmt::TrimSpace(filter).starts_with("error")) return {"PYTHONWARNINGS", ""};
    }
    for (size_t i = 0; i < p.RuntimeArgs.size(); ++i) {
      const auto& a = p.RuntimeArgs[i];
      if (a.starts_with("-Werror") || a.starts_with("-W error") || a.starts_with("-We")) return {"", a};
      if (a == "-W" && i + 1 < p.RuntimeArgs.size() && p.RuntimeArgs[i + 1].starts_with("error")) {
        return {"", a + " " + p.RuntimeArgs[i + 1]};
      }
    }
  } else if (type == "node") {
    for (const auto& word : strfmt::Fields(kept("NODE_OPTIONS"))) {
      if (word == "--throw-deprecation") return {"NODE_OPTIONS", ""};
    }
    for (const auto& a : p.RuntimeArgs) {
      if (a == "--throw-deprecation") return {"", a};
    }
  }
  return {"", ""};
}

// A variable the runtime reads at its own start, kept by pm2 for the app
// (a shell's, from a restart with --update-env) though zun's start would not
// give it, and named or quoted by the crash's own words: the runtime stops
// before the app runs a line, and every restart, zun's too, keeps it.
bool keptVariableStopsStart(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                            const std::vector<std::string>& lines, const std::string& detail,
                            const std::map<std::string, std::string>& appEnv) {
  if (p.Env.empty() && p.RuntimeArgs.empty()) return false;
  std::string crash = lastCrashLine(p.ErrLogPath);
  std::string said = crash.empty() ? exitWords(lines) : crash;
  // A warning raised as the exception that ended the start is its last
  // line: the crash line found above is no part of it.
  std::string warned = writtenThisRun(p, p.ErrLogPath) ? warningEndedStart(lines) : "";
  if (!warned.empty()) said = warned;
  if (said.empty()) return false;
  // python's fatal start error heads the exception it met.
  std::string fatal;
  auto at = std::find_if(lines.rbegin(), lines.rend(),
                         [&](const std::string& l) { return strfmt::TrimSpace(l).starts_with(said); });
  for (int above = 0; at != lines.rend() && above < 4; ++at, ++above) {
    std::string_view l = strfmt::TrimSpace(*at);
    if (l.starts_with("Fatal Python error:")) {
      if (l != said) fatal = std::string(l.substr(0, 300));
      break;
    }
  }
  std::map<std::string, std::string> given;
  for (const auto& [name, _] : p.Env) {
    auto a = appEnv.find(name);
    std::string value = a != appEnv.end() ? a->second : osutil::Getenv(name.c_str());
    if (!value.empty()) given[name] = value;
  }
  auto named = keptStartVariables(svc.Type, said + "\n" + fatal, p.Env, given);
  // PYTHONSAFEPATH (any value) keeps python from putting the script's
  // folder first on its path: the app's own modules beside it are not
  // found, and python's words name neither the variable nor its value.
  std::optional<OwnModule> own;
  if (svc.Type == "python" && named.empty()) {
    auto safe = p.Env.find("PYTHONSAFEPATH");
    auto g = given.find("PYTHONSAFEPATH");
    std::string entry = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
    if (safe != p.Env.end() && !safe->second.empty() && g == given.end()) {
      own = pythonOwnModule(said, {d.dir, pathutil::Dir(pathutil::Join({d.dir, entry}))});
      // Only the module itself missing: a name below it was looked for
      // inside what python found.
      if (own && own->name.find('.') == std::string::npos) named = {"PYTHONSAFEPATH"};
    }
  }
  // A warning made an error ends the start, and its words name neither
  // the variable nor the argument that made it one.
  std::string keptArg;
  if (named.empty() && !warned.empty()) {
    auto [variable, argument] = warningsMadeErrors(svc.Type, p, given);
    if (!variable.empty()) named = {variable};
    keptArg = argument;
  }
  if (!keptArg.empty()) {
    std::string runtime = svc.Type == "python" || svc.Type == "node" ? svc.Type : "the app";
    d.fail("process", detail, "proc", confHigh,
           strfmt::Sprintf("%s cannot start: %s -- %s is in the %s pm2 keeps for the app, not in its record", runtime,
                           said, keptArg, runtimeArgsName(svc.Type)),
           {forgetKeptLaunch(d, svc, runtimeArgsName(svc.Type), keptArg)});
    d.addEvidence("pm2 error log", {said});
    d.note("zun service logs " + d.target + " --no-follow");
    return true;
  }
  if (named.empty()) return false;
  std::vector<std::string> pairs;
  for (const auto& name : named) pairs.push_back(name + "=" + p.Env.at(name));
  std::string runtime = svc.Type == "python" || svc.Type == "node" ? svc.Type : "the app";
  std::string name = pm2::Name(d.target.substr(0, d.target.find('/')), svc.Name);
  bool recorded = std::any_of(named.begin(), named.end(), [&](const std::string& n) { return appEnv.count(n) > 0; });
  std::string text =
      strfmt::Sprintf("%s cannot start: %s -- %s %s in the environment pm2 keeps for the app, %s", runtime, said,
                      strfmt::Join(pairs, ", "), pairs.size() == 1 ? "is" : "are",
                      recorded ? "not what its record gives" : "not in its record");
  if (named == std::vector<std::string>{"PYTHONSAFEPATH"} && own) {
    text = strfmt::Sprintf("python does not look in the app's folder, where %s is: %s is in the app's environment "
                           "under pm2, %s (%s)",
                           own->path, pairs.front(), recorded ? "not what its record gives" : "not in its record",
                           said);
  }
  d.fail("process", detail, "proc", confHigh, text,
         {strfmt::Sprintf("pm2 delete %s && zun service start %s   # pm2 forgets the environment it kept; the app "
                          "starts anew from the record, without %s",
                          name, d.target, strfmt::Join(named, ", "))});
  std::vector<std::string> evidence;
  if (!fatal.empty()) evidence.push_back(fatal);
  evidence.push_back(said);
  d.addEvidence("pm2 error log", evidence);
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// A kept launch that stops node before the app's first line: a debugger's
// break (node's arguments or NODE_OPTIONS). The process is up, pm2 calls
// it online, and the port never opens.
bool keptLaunchAwaitsDebugger(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                              const std::string& detail, const std::map<std::string, std::string>& appEnv) {
  if (svc.Type != "node") return false;
  auto breaks = [](std::string_view arg) {
    return arg.starts_with("--inspect-brk") || arg.starts_with("--debug-brk");
  };
  std::string text, without, what;
  for (const auto& arg : p.RuntimeArgs) {
    if (!breaks(arg)) continue;
    text = strfmt::Sprintf("%s is in the node arguments pm2 keeps for the app, not in its record", arg);
    without = arg;
    what = "node arguments";
    break;
  }
  if (text.empty()) {
    auto kept = p.Env.find("NODE_OPTIONS");
    auto given = appEnv.find("NODE_OPTIONS");
    if (kept == p.Env.end() || (given != appEnv.end() && given->second == kept->second)) return false;
    for (const auto& word : strfmt::Fields(kept->second)) {
      if (!breaks(word)) continue;
      text = strfmt::Sprintf("NODE_OPTIONS=%s is in the environment pm2 keeps for the app, %s", kept->second,
                             given != appEnv.end() ? "not what its record gives" : "not in its record");
      without = "NODE_OPTIONS";
      what = "environment";
      break;
    }
  }
  if (text.empty()) return false;
  d.fail("process", detail + strfmt::Sprintf(" -- nothing listens on port %d", svc.Port), "proc", confHigh,
         "node waits for a debugger before the app's first line: " + text, {forgetKeptLaunch(d, svc, what, without)});
  d.note("pm2 jlist   # the launch pm2 keeps: pm2_env.node_args, pm2_env.env");
  return true;
}

// An app whose start makes a folder where a link to a removed folder
// stands (a deploy's shared folder taken away): the runtime says the name
// exists, and every start meets it again. The folder the link leads to
// made again mends it where its parent is the operator's; else the link
// goes and the app makes its own folder.
bool danglingLinkAtStart(diagnosis& d, const pm2::ProcessInfo& p, const std::string& detail) {
  std::string crash = lastCrashLine(p.ErrLogPath);
  if (crash.empty()) return false;
  auto link = danglingLinkNamed(crash, d.dir);
  if (!link) return false;
  auto uid = ownUID();
  std::string parent = pathutil::Dir(link->target);
  auto up = osutil::Stat(parent);
  std::string fix;
  if (uid && up && up->isDir && up->uid == *uid) {
    fix = "mkdir " + strfmt::ShellWord(link->target) + "   # the folder the link leads to, empty";
  } else {
    auto self = osutil::Lstat(link->path);
    bool roots = uid && self && self->uid != *uid;
    fix = strfmt::Sprintf("%srm %s   # the link only: the app makes its folder there anew", roots ? "sudo " : "",
                          strfmt::ShellWord(link->path));
  }
  d.fail("process", detail, "proc", confHigh,
         strfmt::Sprintf("%s is a link to %s, which does not exist (%s)", link->path, link->target, crash),
         {fix, "zun service restart " + d.target});
  d.addEvidence("pm2 error log", {crash});
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// Whether the error log holds what its current run wrote (pm2 started the
// process before the log's last write).
bool writtenThisRun(const pm2::ProcessInfo& p, const std::string& path) {
  if (path.empty()) return false;
  auto written = modifiedMillis(path);
  return written && (p.StartedMs <= 0 || *written >= p.StartedMs);
}

// A node app that V8 ends at start because its heap cannot grow: a cap
// that NODE_OPTIONS sets (in the record, or kept by pm2) is named.
bool heapOOMAtStart(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                    const std::vector<std::string>& lines, const std::string& detail, const std::string& record) {
  if (svc.Type != "node" || !writtenThisRun(p, p.ErrLogPath)) return false;
  std::string said = nodeHeapOOMLine(lines);
  if (said.empty()) return false;
  std::string domain = d.target.substr(0, d.target.find('/'));
  std::string name = pm2::Name(domain, svc.Name);
  auto inRecord = svc.Env.find("NODE_OPTIONS");
  auto kept = p.Env.find("NODE_OPTIONS");
  std::optional<HeapCapOption> cap;
  std::string text = "node runs out of its heap at start";
  std::vector<std::string> fixes;
  if (inRecord != svc.Env.end() && (cap = nodeHeapCapOption(inRecord->second))) {
    text += strfmt::Sprintf(": NODE_OPTIONS=%s in the record of %s (%s) caps it at %d MB", inRecord->second,
                            d.target, record, cap->megabytes);
    // pm2 lays the record's variables over those it kept: one taken out of
    // the record is forgotten only with the process.
    fixes = {editFix(record, 0,
                     strfmt::ReplaceAll("take " + cap->option + " out of the \"env\" NODE_OPTIONS of service \"" +
                                            svc.Name + "\" (or raise it)",
                                        "%", "%%")),
             strfmt::Sprintf("pm2 delete %s && zun service start %s   # pm2 forgets the environment it kept; the app "
                             "starts anew from the record",
                             name, d.target)};
  } else if (kept != p.Env.end() && (cap = nodeHeapCapOption(kept->second))) {
    text += strfmt::Sprintf(": NODE_OPTIONS=%s in the environment pm2 keeps for %s (not in its record) caps it at %d "
                            "MB",
                            kept->second, d.target, cap->megabytes);
    fixes = {strfmt::Sprintf("pm2 delete %s && zun service start %s   # pm2 forgets the environment it kept; the app "
                             "starts anew from the record",
                             name, d.target)};
  } else {
    fixes = {"zun service restart " + d.target + "   # once what fills the heap at start is mended"};
  }
  text += " (" + said + ")";
  d.fail("process", detail, "proc", confHigh, text, fixes);
  d.addEvidence("pm2 error log", {said});
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// An app that ends itself at start and says why as its last words (go's
// log.Fatal, python's sys.exit with a message, a node app's own exit):
// those words from its error log, written during its current run, name
// the cause. A variable the words name that its environment lacks is
// named too.
bool exitsSaying(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                 const std::vector<std::string>& lines, const std::string& detail, const std::string& record) {
  if (p.ErrLogPath.empty()) return false;
  // Words of an earlier run are no cause of this one's end.
  auto written = modifiedMillis(p.ErrLogPath);
  if (!written || (p.StartedMs > 0 && *written < p.StartedMs)) return false;
  std::string said = exitWords(lines);
  if (said.empty()) return false;
  std::string text = "the app exits at start, saying: " + said;
  std::vector<std::string> fixes;
  std::string variable = unsetVariableNamed(said, p.Env);
  // zun has no command that sets a service's variables: the record is
  // edited. A start writes pm2's settings anew from it (a restart keeps
  // those it has).
  if (!variable.empty() && !svc.Env.count(variable)) {
    text += strfmt::Sprintf(" (%s is not in its environment: the service's record %s sets no %s)", variable, record,
                            variable);
    fixes.push_back(editFix(record, 0,
                            "add \"" + variable + "\": \"<its value>\" to the \"env\" of service \"" + svc.Name +
                                "\""));
    fixes.push_back("zun service start " + d.target);
  } else if (!variable.empty()) {
    text += strfmt::Sprintf(" (%s is in the service's record %s, but not in the environment pm2 gave the app)",
                            variable, record);
    fixes.push_back("zun service start " + d.target);
  } else {
    fixes.push_back("zun service restart " + d.target + "   # once what it says is mended");
  }
  d.fail("process", detail, "proc", confHigh, text, fixes);
  // Its line as it wrote it (each earlier start wrote the same).
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return !strfmt::TrimSpace(l).empty(); });
  d.addEvidence("pm2 error log", {*last});
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// An app pm2 cannot keep started whose error log (or program) says why in
// so many words: a python file that does not compile, a program built for
// another machine, its own last words. The cause is named in those words,
// with the fix that acts on it.
// pm2 counts an exit before the last words the app printed reach its log:
// once it has given up, the log is read when it stops growing (bounded).
void awaitSettledLog(const std::string& path) {
  auto size = [&]() -> int64_t {
    auto info = osutil::Stat(path);
    return info ? info->size : -1;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int64_t last = size();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int64_t now = size();
    if (now == last) return;
    last = now;
  }
}

// A node app that parses a JSON file of its own at start, which an editor
// saved with a byte order mark: JSON.parse refuses the mark, and each
// start ends there. The file the stack's line of source names, else the
// app's own .json files that begin with the mark.
bool jsonByteOrderMarkAtStart(diagnosis& d, const pm2::ProcessInfo& p, const std::vector<std::string>& lines,
                              const std::string& detail) {
  if (!writtenThisRun(p, p.ErrLogPath)) return false;
  std::string crash = lastCrashLine(p.ErrLogPath);
  if (!jsonRefusesByteOrderMark(crash)) return false;
  auto marked = [](const std::string& path) {
    auto info = osutil::Stat(path);
    return info && info->isRegular && fileHead(path).starts_with("\xEF\xBB\xBF");
  };
  std::vector<std::string> files;
  auto at = std::find_if(lines.rbegin(), lines.rend(),
                         [&](const std::string& l) { return strfmt::TrimSpace(l).starts_with(crash.substr(0, 40)); });
  // The stack's first frame in the app's own folder: its line of source.
  for (auto it = at == lines.rend() ? lines.end() : at.base(); it != lines.end() && files.empty(); ++it) {
    std::string_view l = strfmt::TrimSpace(*it);
    if (!l.starts_with("at ")) continue;
    size_t from = l.find(d.dir + "/");
    if (from == std::string_view::npos) continue;
    std::string_view where = l.substr(from);
    if (where.ends_with(")")) where.remove_suffix(1);
    size_t col = where.rfind(':');
    size_t colon = col == std::string_view::npos || col == 0 ? col : where.rfind(':', col - 1);
    if (colon == std::string_view::npos) continue;
    std::string source(where.substr(0, colon));
    int64_t number = numberAfter(where.substr(colon), ":");
    if (number <= 0) continue;
    auto code = sourceLine(source, number);
    if (!code) continue;
    for (const auto& name : quotedJSONNames(*code)) {
      for (const auto& folder : {pathutil::Dir(source), d.dir}) {
        std::string path = pathutil::IsAbs(name) ? name : pathutil::Join({folder, name});
        if (marked(path) && std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
      }
    }
  }
  if (files.empty()) {
    // The app's own .json files, in its folder and the folders just below
    // (not its installed packages).
    auto look = [&](const std::string& folder) {
      auto entries = osutil::ReadDir(folder);
      if (!entries) return;
      for (const auto& e : *entries) {
        std::string path = pathutil::Join({folder, e.name});
        if (e.isRegular && e.name.ends_with(".json") && marked(path)) files.push_back(path);
      }
    };
    look(d.dir);
    if (auto entries = osutil::ReadDir(d.dir)) {
      for (const auto& e : *entries) {
        if (e.isDir && !e.name.starts_with('.') && e.name != "node_modules") look(pathutil::Join({d.dir, e.name}));
      }
    }
  }
  if (files.empty()) return false;
  std::vector<std::string> words;
  for (const auto& f : files) words.push_back(strfmt::ShellWord(f));
  d.fail("process", detail, "proc", confHigh,
         strfmt::Sprintf("%s %s with a byte order mark (EF BB BF), which JSON.parse refuses", strfmt::Join(files, ", "),
                         files.size() == 1 ? "begins" : "begin"),
         {"sed -i '1s/^\\xEF\\xBB\\xBF//' " + strfmt::Join(words, " "), "zun service restart " + d.target});
  d.addEvidence("pm2 error log", {crash});
  d.namedFrom.insert(crash);
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// An app whose start makes shared memory (python's multiprocessing lock or
// pool, a semaphore in /dev/shm) where /dev/shm lets only its owner make
// files: mode 1777 is every account's, as the system sets it.
bool sharedMemoryClosedAtStart(diagnosis& d, const pm2::ProcessInfo& p, const std::vector<std::string>& lines,
                               const std::string& detail) {
  if (!writtenThisRun(p, p.ErrLogPath)) return false;
  std::string who = sharedMemoryRefusedBy(lines);
  if (who.empty()) return false;
  auto shm = osutil::Stat("/dev/shm");
  auto me = ownUID();
  if (!shm || !shm->isDir || !me || shm->uid == *me || (shm->mode & 0002) != 0) return false;
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return !strfmt::TrimSpace(l).empty(); });
  std::string crash = lastCrashLine(p.ErrLogPath);
  if (crash.empty()) crash = std::string(strfmt::TrimSpace(*last));
  d.fail("process", detail, "proc", confHigh,
         strfmt::Sprintf("/dev/shm is mode %s (owner %s): only %s may make the shared memory that %s needs (it must "
                         "be 1777)",
                         modeText(shm->mode), accountLabel(shm->uid), accountLabel(shm->uid), who),
         {"sudo chmod 1777 /dev/shm", "zun service restart " + d.target});
  d.addEvidence("pm2 error log", {crash});
  d.namedFrom.insert(crash);
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// The words of the crash that ended the app's last start: its error log's
// last error, when the log was written by this run or the one pm2 just
// ended (a run of a crash loop lasts moments); "" otherwise.
std::string startCrashWords(const pm2::ProcessInfo& p) {
  if (p.ErrLogPath.empty()) return "";
  auto written = modifiedMillis(p.ErrLogPath);
  constexpr int64_t kLoopRun = 30000;
  if (!written || (p.StartedMs > 0 && *written < p.StartedMs - kLoopRun)) return "";
  std::string crash = lastCrashLine(p.ErrLogPath);
  return crash.empty() ? exitWords(tailFileLines(p.ErrLogPath, 80)) : crash;
}

// The ELF class and machine of the node that runs the apps, from its
// program's header; none when it cannot be read.
std::optional<std::pair<int, uint16_t>> nodeLoader() {
  std::string node = osutil::Which("node");
  if (node.empty()) return std::nullopt;
  std::string head = fileHead(node);
  auto machine = elfMachine(head);
  if (!machine) return std::nullopt;
  return std::make_pair(static_cast<int>(head[4]), *machine);
}

// The folder whose include/node holds the headers of the node that runs
// the apps (its own version): node-gyp builds against them without
// fetching any; "" when it has none.
std::string nodeHeadersDir() {
  std::string node = osutil::Which("node");
  if (node.empty()) return "";
  std::string prefix = pathutil::Dir(pathutil::Dir(node));
  auto text = osutil::ReadRegularFile(pathutil::Join({prefix, "include", "node", "node_version.h"}), 1 << 20);
  if (!text) return "";
  std::map<std::string, std::string> parts;
  for (const auto& l : strfmt::Split(*text, "\n")) {
    auto words = strfmt::Fields(l);
    if (words.size() == 3 && words[0] == "#define" &&
        (words[1] == "NODE_MAJOR_VERSION" || words[1] == "NODE_MINOR_VERSION" || words[1] == "NODE_PATCH_VERSION")) {
      parts.emplace(words[1], words[2]);
    }
  }
  if (parts.size() != 3) return "";
  std::string version = "v" + parts["NODE_MAJOR_VERSION"] + "." + parts["NODE_MINOR_VERSION"] + "." +
                        parts["NODE_PATCH_VERSION"];
  if (strfmt::TrimSpace(osutil::RunVersion(node, {"--version"})) != version) return "";
  return prefix;
}

// A node app whose native module (a .node file, often in node_modules
// copied from a developer's machine) was built for another system or
// machine: node's dlopen refuses it at every start. Its first bytes say
// what it is; npm rebuilds the app's native modules here.
bool nativeModuleOfAnotherMachine(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                                  const std::string& detail) {
  if (!domainmodel::TemplateRequiresNode(svc.Type)) return false;
  std::string crash = startCrashWords(p);
  std::string addon = dlopenRefusedAddon(crash);
  if (addon.empty()) return false;
  auto info = osutil::Stat(addon);
  if (!info || !info->isRegular) return false;
  std::string head = fileHead(addon);
  // Without the loader's own header, only a file that is no ELF at all
  // is known to be foreign.
  auto loader = nodeLoader();
  std::string kind = loader ? foreignLibraryKind(head, loader->first, loader->second)
                            : (elfMachine(head) ? "" : foreignLibraryKind(head, 0, 0));
  if (kind.empty()) return false;
  std::string what = head.starts_with("\x7f" "ELF") ? "a library for this machine" : "a Linux library";
  std::string headers = nodeHeadersDir();
  // node-gyp otherwise fetches node's headers from the network, which a
  // server may not reach.
  std::string rebuild = "cd " + strfmt::ShellWord(d.dir) + " && npm rebuild" +
                        (headers.empty() ? "" : " --nodedir=" + strfmt::ShellWord(headers));
  d.fail("process", detail, "proc", confHigh,
         strfmt::Sprintf("%s is not %s (%s): node cannot load it (%s)", addon, what, kind, crash),
         {rebuild + "   # builds the app's native modules on this machine", "zun service restart " + d.target});
  d.addEvidence("pm2 error log", {crash});
  d.namedFrom.insert(crash);
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// A program the loader cannot start: a library it was linked against is
// gone (removed by an upgrade, or by hand). The package that installed it
// brings it back; else it is put back, or the program rebuilt against the
// libraries now installed.
bool loaderMissesLibrary(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                         const std::vector<std::string>& lines, const std::string& detail) {
  if (!writtenThisRun(p, p.ErrLogPath)) return false;
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return !strfmt::TrimSpace(l).empty(); });
  if (last == lines.rend()) return false;
  auto missing = loaderMissingLibrary(*last);
  if (!missing) return false;
  std::string said(strfmt::TrimSpace(*last));
  std::vector<std::string> owners;
  if (osutil::Exists("dpkg-query")) {
    proc::Cmd cmd;
    cmd.program = "dpkg-query";
    cmd.args = {"-S", "*/" + missing->library};
    cmd.out = proc::Output::Capture;
    cmd.err = proc::Output::Null;
    cmd.keepLast = 1 << 20;
    auto r = proc::Run(cmd);
    if (!r.err) owners = dpkgOwners(r.out, missing->library);
  }
  std::string text = strfmt::Sprintf("the app cannot start: the loader does not find %s, which %s needs", missing->library,
                                     missing->program);
  std::vector<std::string> fixes;
  if (!owners.empty()) {
    text += strfmt::Sprintf(" (package %s installed it; its copy is gone)", owners.front());
    fixes.push_back("sudo apt-get install --reinstall " + owners.front());
  } else {
    std::string written = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
    bool ownProgram = domainmodel::TemplateRequiresGo(svc.Type) && missing->program == pathutil::Join({d.dir, written});
    bool source = false;
    if (ownProgram) {
      if (auto entries = osutil::ReadDir(d.dir)) {
        source = std::any_of(entries->begin(), entries->end(), [](const osutil::DirEntry& e) {
          return e.isRegular && (e.name == "go.mod" || e.name.ends_with(".go"));
        });
      }
    }
    std::string put = strfmt::Sprintf("put %s back where the loader finds it (ldconfig -p lists what it finds)",
                                      missing->library);
    if (source) {
      fixes.push_back(strfmt::Sprintf("%s, or rebuild %s against the libraries now installed:", put, missing->program));
      // go takes a program built from unchanged sources as up to date and
      // would not link it again: -a makes it.
      fixes.push_back(
          strfmt::Sprintf("cd %s && go build -a -o %s .", strfmt::ShellWord(d.dir), strfmt::ShellWord(written)));
    } else {
      fixes.push_back(put);
    }
  }
  fixes.push_back("zun service restart " + d.target);
  d.fail("process", detail, "proc", confHigh, text + " (" + said + ")", fixes);
  d.addEvidence("pm2 error log", {said});
  d.namedFrom.insert(said);
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// "app crashes on start (...)" with the crash's own words after it.
void crashesOnStart(diagnosis& d, const pm2::ProcessInfo& p, const std::string& detail, const std::string& how) {
  std::string words = startCrashWords(p);
  std::string quoted = words.empty() ? "" : ": " + words;
  d.fail("process", detail, "proc", confHigh, "app crashes on start (" + how + ")" + quoted,
         {"zun service logs " + d.target + " --no-follow",
          "zun service restart " + d.target + "   # once what its error log shows is mended"});
  if (auto c = d.causeByKind("proc"); c && !quoted.empty() && c->text.ends_with(quoted)) c->quoted = quoted;
}

bool namedStartCrash(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                     const std::string& detail, const std::string& record,
                     const std::map<std::string, std::string>& appEnv) {
  const std::string& errLog = p.ErrLogPath;
  if (p.Status == "errored" && !errLog.empty()) awaitSettledLog(errLog);
  auto lines = errLog.empty() ? std::vector<std::string>{} : tailFileLines(errLog, 80);
  if (pythonHomeWithoutLibrary(d, svc, p, lines, detail)) return true;
  if (heapOOMAtStart(d, svc, p, lines, detail, record)) return true;
  if (keptVariableStopsStart(d, svc, p, lines, detail, appEnv)) return true;
  if (auto e = pythonCompileError(lines)) {
    d.fail("process", detail, "proc", confHigh,
           strfmt::Sprintf("python cannot compile %s, so the app never starts: %s (File \"%s\", line %d)", e->path,
                           e->message, e->path, e->line),
           {editFix(e->path, e->line, "correct line %d (" + strfmt::ReplaceAll(e->message, "%", "%%") + ")"),
            "zun service restart " + d.target});
    // The line naming the file and python's message; the source excerpt
    // between them is in the log.
    d.addEvidence("pm2 error log", {e->lines.front(), e->lines.back()});
    d.note("zun service logs " + d.target + " --no-follow");
    return true;
  }
  if (auto e = nodeParseError(lines)) {
    int line = e->line;
    if (line == 0 && e->position >= 0) {
      // Node gives a position in the file; its line is what an editor goes to.
      std::string head;
      osutil::ReadRegularFile(e->path, [&](std::string_view chunk) {
        head.append(chunk.substr(0, std::min<size_t>(chunk.size(), (4u << 20) - head.size())));
        return head.size() < (4u << 20);
      });
      line = lineAtPosition(head, e->position);
    }
    std::string where = line > 0 ? strfmt::Sprintf(" (line %d)", line) : "";
    d.fail("process", detail, "proc", confHigh,
           strfmt::Sprintf("node cannot parse %s, so the app never starts: %s%s", e->path, e->message, where),
           {line > 0 ? editFix(e->path, line, "correct line %d (" + strfmt::ReplaceAll(e->message, "%", "%%") + ")")
                     : editFix(e->path, 1, "correct it (" + strfmt::ReplaceAll(e->message, "%", "%%") + ")"),
            "zun service restart " + d.target});
    d.addEvidence("pm2 error log", {e->said});
    d.note("zun service logs " + d.target + " --no-follow");
    return true;
  }
  if (danglingLinkAtStart(d, p, detail)) return true;
  if (jsonByteOrderMarkAtStart(d, p, lines, detail)) return true;
  if (sharedMemoryClosedAtStart(d, p, lines, detail)) return true;
  if (nativeModuleOfAnotherMachine(d, svc, p, detail)) return true;
  if (loaderMissesLibrary(d, svc, p, lines, detail)) return true;
  if (!domainmodel::TemplateRequiresGo(svc.Type)) return exitsSaying(d, svc, p, lines, detail, record);
  if (std::string crash = lastCrashLine(errLog); crash.starts_with("panic:")) {
    // Go's runtime ends the program on a panic with this line, the app's
    // own words for why it stops.
    std::string text = "the app panics at start, so pm2 cannot keep it running: " + crash;
    std::vector<std::string> fixes;
    std::string missing = missingFileNamed(crash, d.dir);
    if (!missing.empty()) {
      text += strfmt::Sprintf(" (%s is missing)", missing);
      fixes.push_back(strfmt::Sprintf("put %s in place (from the app's source or its backup), then: zun service "
                                      "restart %s",
                                      missing, d.target));
    } else {
      fixes.push_back("zun service restart " + d.target + "   # once what the panic names is mended");
    }
    d.fail("process", detail, "proc", confHigh, text, fixes);
    d.addEvidence("pm2 error log", {crash});
    d.note("zun service logs " + d.target + " --no-follow");
    return true;
  }
  std::string machine = machineName();
  if (machine.empty()) return exitsSaying(d, svc, p, lines, detail, record);
  std::string written = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
  std::string path = pathutil::Join({d.dir, written});
  auto elf = elfMachine(fileHead(path));
  if (!elf) return exitsSaying(d, svc, p, lines, detail, record);
  auto runs = machineRuns(machine, *elf);
  if (!runs || *runs) return exitsSaying(d, svc, p, lines, detail, record);
  std::string said;
  for (auto it = lines.rbegin(); it != lines.rend() && said.empty(); ++it) {
    if (programReadAsScript(*it) == path) said = std::string(strfmt::TrimSpace(*it));
  }
  std::string text = strfmt::Sprintf("the app's program %s is built for %s (ELF machine %d), not for this machine "
                                     "(%s): the kernel will not run it",
                                     path, elfMachineName(*elf), static_cast<int64_t>(*elf), machine);
  if (!said.empty()) text += ", so a shell read it as a script (" + said + ")";
  d.fail("process", detail, "proc", confHigh, text,
         {strfmt::Sprintf("cd %s && go build -o %s .", strfmt::ShellWord(d.dir), strfmt::ShellWord(written)),
          "zun service restart " + d.target});
  if (!said.empty()) d.addEvidence("pm2 error log", {said});
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

// An app pm2 gave up on whose every start ended with exit code 0: it did
// not crash, it finished. Its entry is a program that does its work and
// ends (a one-shot command built over the server), not the server; its
// output log holds what it printed at each start.
bool endsByItselfAtStart(diagnosis& d, const domainmodel::Service& svc, const pm2::ProcessInfo& p,
                         const std::string& detail) {
  if (!p.ExitCode || *p.ExitCode != 0 || p.Restarts < 1) return false;
  // pm2 may count an exit by a signal as code 0: V8's end of a heap it
  // cannot grow (a trap) is no exit of the app's own.
  if (writtenThisRun(p, p.ErrLogPath) && !nodeHeapOOMLine(tailFileLines(p.ErrLogPath, 80)).empty()) return false;
  std::vector<std::string> said;
  // Only what the current run printed: an earlier run's lines are not why
  // this one ends.
  if (writtenThisRun(p, p.OutLogPath)) {
    for (const auto& l : tailFileLines(p.OutLogPath, 20)) {
      if (!strfmt::TrimSpace(l).empty()) said.push_back(l);
    }
  }
  std::string written = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
  std::string path = pathutil::Join({d.dir, written});
  std::string text = "the app ends by itself at each start (exit code 0)";
  if (!said.empty()) {
    std::string last(strfmt::TrimSpace(said.back()));
    text += " after printing \"" + last.substr(0, 200) + "\"";
  }
  text += ": " + path + " is not a server that keeps running";
  if (auto info = osutil::Stat(path); info && info->isRegular) {
    std::time_t t = static_cast<std::time_t>(info->mtime);
    char stamp[32] = "";
    if (std::tm* tm = std::localtime(&t)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", tm);
    if (stamp[0]) text += strfmt::Sprintf(" (built %s)", stamp);
  }
  std::vector<std::string> fixes;
  if (svc.Type == "go") {
    // The service's own main package is the server: built anew over the
    // entry.
    fixes.push_back(strfmt::Sprintf("cd %s && go build -o %s .", strfmt::ShellWord(d.dir), strfmt::ShellWord(written)));
    fixes.push_back("zun service restart " + d.target);
  }
  d.fail("process", detail + " -- each start exited with code 0", "proc", confHigh, text, fixes);
  if (!said.empty()) {
    d.addEvidence("pm2 out log", said);
    d.pm2OutSpoke = p.OutLogPath;
  }
  d.note("zun service logs " + d.target + " --no-follow");
  return true;
}

}  // namespace

std::string pm2RestartState(const std::string& status) {
  return status == "errored" || status == "stopped" ? "pm2 gave up restarting it" : "pm2 keeps restarting it";
}

bool pm2Flapping(int64_t restarts, int64_t uptimeSeconds) {
  return restarts >= diagFlapRestarts && uptimeSeconds < diagFlapWindow;
}

void Engine::diagProcessPM2(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  d.procKnown = true;
  if (!osutil::Exists("pm2")) {
    d.fail("process", "pm2 not installed", "proc", confHigh, "pm2 (this service's process manager) is not installed",
           {"npm install -g pm2", "zun run"});
    return;
  }
  // diagnose changes nothing: a daemon that is down is reported, never
  // started (asking pm2 would start one).
  auto table = pm2List();
  if (!table && errors::Is(table.error(), pm2::ErrNotRunning)) {
    d.fail("process", "pm2 is not running: its daemon is down, so no pm2 app runs", "proc", confHigh,
           "pm2 is not running", {"zun run"});
    return;
  }
  if (!table) {
    d.fail("process", "pm2 daemon unreachable: " + table.error().Message(), "proc", confHigh,
           "pm2 daemon is unreachable", {"zun run"});
    return;
  }
  std::string name = pm2::Name(domain, svc.Name);
  auto it = table->find(name);
  if (it != table->end()) {
    const auto& p = it->second;
    d.pm2ErrLog = p.ErrLogPath;
    // What zun's start gives the app besides its own environment.
    domainmodel::ServicesConfig one;
    one.Domain = domain;
    one.Services = {svc};
    one.Services.front().Enabled = true;
    auto eco = pm2::EcosystemFor(Store, one);
    std::map<std::string, std::string> appEnv = eco.Apps.empty() ? svc.Env : eco.Apps.front().Env;
    if (auto died = diedOnRequest(d, name, svc, p)) {
      d.procRunning = true;
      d.pm2PID = died->PID;
      d.pm2Port = died->EnvPort;
      std::string crash = lastCrashLine(p.ErrLogPath);
      std::string said = crash.empty() ? "" : ": " + crash;
      d.fail("process",
             strfmt::Sprintf("pm2 online (%d restarts) -- it crashes on each request: the client's request ended it "
                             "and pm2 started it again%s",
                             died->Restarts, said),
             "proc", confHigh,
             "the app crashes on each request (pm2 starts it again, the next request ends it again)" + said,
             {"zun service restart " + d.target + "   # once what the crash line names is mended"});
      d.note("zun service logs " + d.target + " --no-follow   # the crash and what led to it");
      return;
    }
    // status is pm2's latest word for the process: the report names what
    // pm2 does now, as health's later look at the same state does. A
    // process seen started again since is being restarted still, whatever
    // its word between two starts.
    auto crashLoop = [&](const std::string& detail, const std::string& status) {
      std::string state = pm2RestartState(status == "errored" ? status : "online");
      std::string loop = state != pm2RestartState("online") ? " -- crash loop: it exited at each start until pm2 gave up"
                                : " -- crash loop: it exits at start and pm2 starts it again";
      if (namedStartCrash(d, svc, p, detail + loop, Store.ServicesPath(domain), appEnv)) return;
      crashesOnStart(d, p, detail + loop, state);
    };
    // Between an exit and pm2's next start a process shows as stopped for
    // a moment: one that pm2 starts again meanwhile is in a crash loop.
    if (p.Status != "online" && p.Status != "errored" && !d.quick) {
      std::this_thread::sleep_for(kCrashLoopLook);
      auto again = pm2::ListRunning();
      auto now = again ? again->find(name) : std::map<std::string, pm2::ProcessInfo>::iterator();
      if (again && now != again->end() && now->second.Restarts > p.Restarts) {
        crashLoop(strfmt::Sprintf("pm2 status: %s, started again (%d restarts)", p.Status, now->second.Restarts),
                  now->second.Status);
        return;
      }
    }
    // A process pm2 keeps restarting wrote its crash before its current
    // start: that crash is today's cause, so its lines are not set aside.
    bool flapping = p.Status == "online" &&
                    pm2Flapping(p.Restarts, std::chrono::duration_cast<std::chrono::seconds>(p.Uptime).count());
    // pm2's own date of the start: the list may have been read a while
    // before (ahead of the client's request).
    if (p.StartedMs > 0 && !flapping) d.pm2Started = p.StartedMs;
    if (p.Status == "online") {
      d.procRunning = true;
      d.pm2PID = p.PID;
      d.pm2Port = p.EnvPort;
      int64_t up = std::chrono::duration_cast<std::chrono::seconds>(p.Uptime).count();
      std::string upText = strfmt::FormatUptime(up);
      if (upText.empty()) upText = "<1m";
      std::string detail = strfmt::Sprintf("pm2 online (up %s, %d restarts)", upText, p.Restarts);
      // pm2 keeps its word "online" for an app whose start made no process
      // (the program it spawns not there): no pid, nothing runs.
      if (p.PID <= 0) {
        d.procRunning = false;
        d.fail("process", "pm2 lists it online, but no process runs (pid N/A)", "proc", confHigh,
               "pm2 lists the app online, but no process runs (pid N/A): its start made none",
               {"zun service restart " + d.target});
        d.note("zun service logs " + d.target + " --no-follow");
        return;
      }
      if (diagHaltedProcess(d, p.PID, detail)) return;
      // Up and not listening, launched as zun would not launch it.
      if (svc.Port != 0 && !tcpListening(svc.Port) && keptLaunchAwaitsDebugger(d, svc, p, detail, appEnv)) {
        d.procRunning = false;
        return;
      }
      // Caught between a crash and its next start (few restarts yet, on a
      // busy machine): an app that does not listen and that pm2 starts
      // again meanwhile is in a crash loop all the same.
      if (!pm2Flapping(p.Restarts, up) && svc.Port != 0 && !d.quick && !tcpListening(svc.Port)) {
        std::this_thread::sleep_for(kCrashLoopLook);
        auto again = pm2::ListRunning();
        auto now = again ? again->find(name) : std::map<std::string, pm2::ProcessInfo>::iterator();
        if (again && now != again->end() && now->second.Restarts > p.Restarts) {
          d.procRunning = false;
          crashLoop(strfmt::Sprintf("pm2 status: %s, started again (%d restarts)", now->second.Status,
                                    now->second.Restarts),
                    now->second.Status);
          return;
        }
      }
      if (!pm2Flapping(p.Restarts, up)) {
        d.pass("process", detail);
      } else if (svc.Port != 0 && !tcpListening(svc.Port)) {
        // Launched again and again and never serving: no client meets a
        // running app, whatever pm2's word for it.
        d.procRunning = false;
        crashLoop(detail, p.Status);
      } else {
        d.warn("process", detail + " -- flapping: restarted repeatedly, currently up only briefly");
        d.note(strfmt::Sprintf("zun service logs %s --no-follow   # process is flapping (%d restarts)", d.target,
                               p.Restarts));
      }
      return;
    }
    if (diagPM2LogsRefused(d, {p.OutLogPath, p.ErrLogPath}, "pm2 status: " + p.Status)) return;
    if (p.Status == "errored") {
      std::string detail = strfmt::Sprintf("pm2 status: errored (%d restarts)", p.Restarts);
      if (endsByItselfAtStart(d, svc, p, detail)) return;
      if (namedStartCrash(d, svc, p, detail, Store.ServicesPath(domain), appEnv)) return;
      crashesOnStart(d, p, detail, pm2RestartState(p.Status));
      return;
    }
    d.fail("process", "pm2 status: " + p.Status, "proc", confMed, strfmt::Sprintf("process is %s, not running", p.Status),
           {"zun service start " + d.target});
    return;
  }
  int zunProcesses = 0;
  for (const auto& [n, _] : *table) {
    if (n.starts_with("zun_")) ++zunProcesses;
  }
  if (zunProcesses > 0) {
    d.fail("process", name + " is not registered with pm2", "proc", confMed,
           "the service's process was never started (or was deleted from pm2)", {"zun run"});
  } else {
    d.fail("process", "pm2 is running NO zun-managed processes at all", "proc", confHigh,
           "pm2 lost all zun processes -- typical after a reboot without `pm2 startup` registered",
           {"zun run   # restarts everything and offers to register pm2 boot persistence"});
  }
}

SystemdResultDescription describeSystemdResult(const systemd::DiagState& state, const std::string& target) {
  const std::string& r = state.Result;
  std::string afterFix = strfmt::Sprintf("zun service restart %s   # after fixing what the logs show", target);
  if (r == "oom-kill") {
    return {"oom", confHigh, "process was killed by the OOM killer -- the machine ran out of memory",
            "check memory (free -m); add swap or reduce the app's memory usage"};
  }
  if (r == "signal" || r == "core-dump") {
    return {"proc", confHigh, "app was killed by a signal (crash/core dump)",
            "zun service logs " + target + " --no-follow"};
  }
  if (r == "exit-code") {
    return {"proc", confHigh, strfmt::Sprintf("app exits with status %d on start", state.ExecMainStatus), afterFix};
  }
  if (r == "start-limit-hit") {
    return {"proc", confHigh, "crash loop: app failed so often systemd stopped retrying (start limit hit)", afterFix};
  }
  return {"proc", confMed, strfmt::Sprintf("systemd reports failure (result: %s)", r),
          "zun service logs " + target + " --no-follow"};
}

void Engine::diagProcessSystemd(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  d.procKnown = true;
  std::string unit = systemd::Name(domain, svc.Name);
  if (!osutil::Stat(systemd::UnitPath(domain, svc.Name))) {
    d.fail("process", strfmt::Sprintf("systemd unit %s is not installed", unit), "proc", confMed,
           "the service's systemd unit was never installed", {"zun run"});
    return;
  }
  auto state = systemd::ShowDiagState(domain, svc.Name);
  if (!state) {
    d.fail("process", "cannot query systemd: " + state.error().Message(), "proc", confMed,
           "systemd state could not be queried", {"systemctl status " + unit});
    return;
  }
  const auto& s = *state;
  if (s.ActiveState == "active") {
    d.procRunning = true;
    std::string detail = strfmt::Sprintf("systemd active (%s, %d restarts)", s.SubState, s.NRestarts);
    if (s.NRestarts < diagFlapRestarts) {
      d.pass("process", detail);
    } else {
      d.warn("process", detail + " -- has been restarted repeatedly");
      d.note(strfmt::Sprintf("zun service logs %s --no-follow   # process has restarted %d times", d.target,
                             s.NRestarts));
    }
    return;
  }
  if (s.ActiveState == "activating" && s.SubState == "auto-restart") {
    d.fail("process", strfmt::Sprintf("crash loop: systemd is auto-restarting it (%d restarts)", s.NRestarts), "proc",
           confHigh, "app crashes on start (systemd restart loop)",
           {"zun service logs " + d.target + " --no-follow",
            "zun service restart " + d.target + "   # once what its error log shows is mended"});
    return;
  }
  if (s.ActiveState == "failed") {
    auto desc = describeSystemdResult(s, d.target);
    d.fail("process",
           strfmt::Sprintf("systemd failed (result: %s, exit status %d, %d restarts)", s.Result, s.ExecMainStatus,
                           s.NRestarts),
           desc.kind, desc.conf, desc.cause,
           {desc.fix, "zun service logs " + d.target + " --no-follow",
            isLookCommand(desc.fix) ? "zun service restart " + d.target + "   # once what its error log shows is mended"
                                    : ""});
    return;
  }
  d.fail("process", strfmt::Sprintf("systemd %s/%s -- not running", s.ActiveState, s.SubState), "proc", confMed,
         "process is not started", {"zun run"});
}

void Engine::diagProcessPHP(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  d.procKnown = true;
  if (svc.UsesPerServicePHPFPM()) {
    std::optional<phpfpm::Version> version;
    for (const auto& v : detectedVersions()) {
      if (v.Number == svc.PHPVersion) {
        version = v;
        break;
      }
    }
    if (!version) {
      d.fail("process", strfmt::Sprintf("PHP %s is no longer detected on this host", svc.PHPVersion), "runtime",
             confHigh, strfmt::Sprintf("PHP %s (this service's pool version) is not installed anymore", svc.PHPVersion),
             {strfmt::Sprintf("install PHP %s's php-fpm again, then: zun run", svc.PHPVersion), "zun doctor"});
      return;
    }
    diagPHPSettings(d, domain, svc, *version);
    // The kernel takes a stopped pool's connections all the same.
    if (diagPoolStopped(d, domain, svc, *version)) return;
    if (phpfpm::PoolAlive(*version, domain, svc.Name)) {
      d.procRunning = true;
      d.pass("process", strfmt::Sprintf("php-fpm %s dedicated pool accepting connections", version->Number));
      return;
    }
    std::string poolFile = phpfpm::PoolFilePath(*version, domain, svc.Name);
    if (!osutil::Stat(poolFile)) {
      // The pool alone is written again: removing and adding the service
      // would delete its folder, the operator's source.
      d.fail("process", "pool config missing: " + poolFile, "config", confMed,
             "this service's php-fpm pool config file is gone",
             {strfmt::Sprintf("zun service reload %s   # writes the pool file again and reloads php-fpm", d.target)});
      return;
    }
    if (phpfpm::IsRunning(*version) && poolSocketGone(d, domain, svc, *version)) return;
    if (phpfpm::IsRunning(*version)) {
      d.fail("process",
             strfmt::Sprintf("php-fpm %s master is up but this pool's socket is not accepting connections",
                             version->Number),
             "proc", confHigh, "the service's php-fpm pool did not come up under a running master (bad pool config?)",
             {strfmt::Sprintf("zun service reload %s   # writes the pool file again, tests it and reloads php-fpm",
                              d.target),
              strfmt::Sprintf("sudo %s -t   # validate the php-fpm config", version->FPMBin)});
      return;
    }
    if (poolSocketsHidden(d, domain, svc, *version)) return;
    // A master that is down may be one that cannot start: its own test
    // (elevated as the web server's) names what it refuses. A sweep has the
    // failure already and leaves the why to diagnose.
    bool testable = !d.quick && (d.mayAsk || version->manager != phpfpm::Manager::System);
  auto test = testable ? phpfpm::TestConfiguration(*version) : phpfpm::ConfigTest{};
    if (test.ran && !test.ok) {
      d.addEvidence(pathutil::Base(version->FPMBin) + " -t", test.errors, true);
      std::string row = strfmt::Sprintf("php-fpm %s master is not running, and its config test FAILED: it cannot start",
                                        version->Number);
      if (phpStartFileMissing(d, svc, *version, row, test.errors)) return;
      d.fail("process", row, "proc", confHigh, phpConfigCause(*version, test.errors),
             phpConfigFixes(*version, test.errors));
      return;
    }
    d.fail("process", strfmt::Sprintf("php-fpm %s master is not running", version->Number), "proc", confHigh,
           strfmt::Sprintf("the php-fpm %s master process is down", version->Number), {"zun run"});
    return;
  }
  auto [endpoint, found] = hostprovider::PHPFPMEndpoint(Cfg);
  if (!found) {
    d.fail("process", "no PHP_FPM_ENDPOINT configured (legacy php service)", "config", confMed,
           "this legacy php service has no PHP-FPM endpoint configured", {"zun setup"});
    return;
  }
  if (endpointAccepting(endpoint)) {
    d.procRunning = true;
    d.pass("process", strfmt::Sprintf("host-wide php-fpm endpoint accepting connections (%s)", endpoint));
    return;
  }
  d.fail("process", strfmt::Sprintf("host-wide php-fpm endpoint NOT accepting connections (%s)", endpoint), "proc",
         confHigh, "the shared PHP-FPM this service relies on is not accepting connections",
         {"restart php-fpm (e.g. sudo systemctl restart php*-fpm), then: zun host reload"});
}

bool Engine::poolSocketGone(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                            const phpfpm::Version& version) {
  if (!phpfpm::PoolSocketOrphaned(version, domain, svc.Name)) return false;
  std::string restart = phpfpm::RestartCommand(version);
  if (restart.empty()) return false;
  std::string socket = phpfpm::SocketPath(version, domain, svc.Name);
  auto workers = phpfpm::PoolWorkerPIDs(domain, svc.Name);
  auto provider = Provider();
  std::string names = provider && provider->Name == "apache" ? "the host's SetHandler names"
                                                             : "the host's fastcgi_pass names";
  std::string row = strfmt::Sprintf("php-fpm %s pool %s runs (%d workers), but its socket %s is gone", version.Number,
                                    phpfpm::PoolName(domain, svc.Name), static_cast<int64_t>(workers.size()), socket);
  // A pool file that moved the pool's listen elsewhere is why no socket
  // was made: written again, it names the socket, and zun's reload of a
  // pool without its socket restarts the master.
  std::string file = phpfpm::PoolFilePath(version, domain, svc.Name);
  if (auto text = osutil::ReadRegularFile(file, 1 << 20)) {
    if (auto moved = poolListensElsewhere(*text, socket)) {
      std::string address = moved->have.substr(std::string_view("listen = ").size());
      d.fail("process", strfmt::Sprintf("%s: its pool file has it listen on %s", row, address), "proc", confHigh,
             strfmt::Sprintf("the pool's socket %s that %s is not made: the pool listens on %s", socket, names,
                             address),
             {strfmt::Sprintf("zun service reload %s   # writes its pool file again: the pool listens on %s",
                              d.target, socket)});
      return true;
    }
  }
  d.fail("process", row, "proc", confHigh,
         strfmt::Sprintf("the socket file %s that %s is missing while the pool's php-fpm master and workers run "
                         "(php-fpm makes it only at a full start; a reload keeps the deleted one)",
                         socket, names),
         {restart + "   # a full restart makes the pool's socket again"});
  return true;
}

bool Engine::poolSocketsHidden(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                               const phpfpm::Version& version) {
  auto masters = phpfpm::MasterPIDs(version);
  if (masters.empty()) return false;
  std::string socket = phpfpm::SocketPath(version, domain, svc.Name);
  if (osutil::Lstat(socket)) return false;
  auto mounts = procfs::Mounts();
  if (!mounts) return false;
  auto m = mountOverFolder(*mounts, pathutil::Dir(socket));
  if (!m) return false;
  std::vector<std::string> pids;
  for (int pid : masters) pids.push_back(std::to_string(pid));
  std::string running = strfmt::Sprintf("%s %s", pids.size() > 1 ? "pids" : "pid", strfmt::Join(pids, ", "));
  std::string fs = m->source.empty() || m->source == m->fstype ? m->fstype : m->fstype + " from " + m->source;
  d.fail("process",
         strfmt::Sprintf("php-fpm %s master runs (%s), but its socket folder %s is hidden by another file system "
                         "(%s) mounted over %s",
                         version.Number, running, pathutil::Dir(socket), fs, m->point),
         "proc", confHigh,
         strfmt::Sprintf("the php-fpm %s master runs (%s), but %s is now another file system (%s) mounted over the "
                         "folder it made its sockets in: it hides the pool's socket %s and the master's pid file",
                         version.Number, running, m->point, fs, socket),
         {strfmt::Sprintf("sudo umount %s   # root's: the mount hides php-fpm's sockets beneath it",
                          strfmt::ShellWord(m->point))});
  return true;
}

std::string phpConfigCause(const phpfpm::Version& version, const std::vector<std::string>& errors) {
  for (const auto& line : errors) {
    if (auto named = fileNamedByError(line)) {
      std::string where = named->line > 0 ? strfmt::Sprintf("%s:%d", named->path, named->line) : named->path;
      return strfmt::Sprintf("php-fpm %s cannot start: its configuration test fails at %s", version.Number, where);
    }
  }
  return strfmt::Sprintf("php-fpm %s cannot start: its configuration test fails", version.Number);
}

bool Engine::phpStartFileMissing(diagnosis& d, const domainmodel::Service& svc, const phpfpm::Version& version,
                                 const std::string& row, const std::vector<std::string>& errors) {
  for (const auto& line : errors) {
    auto f = failureInOwnWords(line);
    if (!f || f->kind != "prepend" || osutil::Lstat(f->path)) continue;
    // A .user.ini is read per request, never at php-fpm's start.
    for (const char* name : {"opcache.preload", "auto_prepend_file", "auto_append_file"}) {
      auto at = phpSettingFor(d, svc, name);
      if (!at || at->value != f->path || at->kind == "user") continue;
      std::vector<std::string> fixes;
      std::string what = strfmt::Sprintf("take %s out of line %%d (or make %s exist)", name,
                                         strfmt::ReplaceAll(f->path, "%", "%%"));
      if (at->kind == "pool") {
        fixes.push_back(strfmt::Sprintf("zun service reload %s   # writes its pool file again, without the %s line "
                                        "added there",
                                        d.target, name));
      } else {
        fixes.push_back(editFix(at->file, at->line, what));
        fixes.push_back(at->kind == "settings" ? "zun service reload " + d.target : std::string("zun run"));
      }
      d.fail("process", row, "proc", confHigh,
             strfmt::Sprintf("php-fpm %s cannot start: %s = %s (line %d of %s) names a file that is not there (%s)",
                             version.Number, name, at->value, at->line, at->file, f->message),
             fixes);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Engine::phpConfigFixes(const phpfpm::Version& version, const std::vector<std::string>& errors) {
  std::string look = strfmt::Sprintf("sudo %s -t", version.FPMBin);
  for (const auto& line : errors) {
    auto named = fileNamedByError(line);
    if (!named) continue;
    // A pool file zun writes is written again from the service's settings;
    // any other file is the operator's to mend.
    if (auto refs = Store.ListAllServices()) {
      for (const auto& ref : *refs) {
        if (ref.Service.PHPVersion != version.Number) continue;
        if (phpfpm::PoolFilePath(version, ref.Domain, ref.Service.Name) != named->path) continue;
        return {strfmt::Sprintf("zun service reload %s/%s   # writes its pool file again and starts php-fpm",
                                ref.Domain, ref.Service.Name),
                look};
      }
    }
    return {correctionFix(*named), "zun run", look};
  }
  return {"correct the file the error above names, then: zun run", look};
}

void Engine::diagPHPSettings(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                          const phpfpm::Version& version) {
  auto state = readPHPSettingsState(domain, svc, version);
  if (state.Err) {
    d.warn("php settings",
           "a .zun settings file is invalid, so the next deploy of this service will fail: " + state.Err.Message());
    return;
  }
  if (!state.Configured()) return;
  if (state.PoolRead && state.UpToDate) {
    d.pass("php settings", "this service's .zun settings are applied to the pool");
    return;
  }
  if (state.PoolRead) {
    for (const auto& f : state.Files) {
      if (f.Lines.empty()) continue;
      d.addEvidence("php settings", {strfmt::Sprintf("%s asks for: %s", f.Path, strfmt::Join(f.Lines, "; "))});
    }
    d.warn("php settings",
           strfmt::Sprintf("the running pool does not match this service's .zun settings -- apply them with: zun "
                           "service reload %s/%s",
                           domain, svc.Name));
    return;
  }
  d.warn("php settings",
         strfmt::Sprintf("this service has .zun settings but %s could not be read, so zun cannot tell whether they are "
                         "applied",
                         phpfpm::PoolFilePath(version, domain, svc.Name)));
}

bool endpointAccepting(const std::string& endpoint) {
  std::string path;
  if (endpoint.starts_with("unix:")) {
    path = endpoint.substr(5);
  } else if (endpoint.starts_with("/")) {
    path = endpoint;
  }
  int timeoutMs = static_cast<int>(diagDialTimeout.count());
  if (!path.empty() || endpoint.starts_with("unix:")) {
    auto err = phpfpm::dialUnix(path, timeoutMs);
    return !err || errors::IsPermission(err);
  }
  return !dialTCP(endpoint, diagDialTimeout);
}

}  // namespace zun::diagnosis
