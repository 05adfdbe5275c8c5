// The texts of the process table, read alike on every platform.
#include "procfs.h"

#include <algorithm>
#include <charconv>

#include "strfmt/strfmt.h"

namespace zun::procfs {

namespace {

template <class T>
bool parseNumber(std::string_view text, T* out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The lines of a text, each without its line feed.
template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!f(line)) return;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::optional<Stat> ParseStat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so it
  // ends at the last ")".
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat s;
  if (!parseNumber(strfmt::TrimSpace(text.substr(0, open)), &s.pid)) return std::nullopt;
  s.comm = std::string(text.substr(open + 1, close - open - 1));
  auto rest = strfmt::Fields(text.substr(close + 1));
  // state is field 3 of the line, ppid 4, utime 14, stime 15, starttime 22.
  if (rest.size() < 20 || rest[0].empty()) return std::nullopt;
  s.state = rest[0][0];
  if (!parseNumber(rest[1], &s.ppid) || !parseNumber(rest[11], &s.utime) || !parseNumber(rest[12], &s.stime) ||
      !parseNumber(rest[19], &s.startTicks)) {
    return std::nullopt;
  }
  return s;
}

std::optional<IDs> ParseIDs(std::string_view status) {
  IDs ids;
  bool uid = false, gid = false;
  eachLine(status, [&](std::string_view line) {
    auto fields = strfmt::Fields(line);
    if (fields.empty()) return true;
    auto number = [](const std::string& text, uint32_t* out) { return parseNumber(text, out); };
    if (fields[0] == "Uid:" && fields.size() >= 3) {
      uid = number(fields[1], &ids.realUID) && number(fields[2], &ids.uid);
    } else if (fields[0] == "Gid:" && fields.size() >= 3) {
      gid = number(fields[2], &ids.gid);
    } else if (fields[0] == "Groups:") {
      for (size_t i = 1; i < fields.size(); ++i) {
        uint32_t g = 0;
        if (number(fields[i], &g)) ids.groups.push_back(g);
      }
    }
    return true;
  });
  if (!uid || !gid) return std::nullopt;
  return ids;
}

std::optional<int64_t> ParseKiB(std::string_view status, std::string_view key) {
  std::optional<int64_t> out;
  eachLine(status, [&](std::string_view line) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return true;
    auto words = strfmt::Fields(line.substr(key.size() + 1));
    int64_t kib = 0;
    if (words.size() == 2 && words[1] == "kB" && parseNumber(words[0], &kib) && kib >= 0) out = kib * 1024;
    return false;
  });
  return out;
}

std::optional<int64_t> ParseOpenFilesLimit(std::string_view limits) {
  constexpr std::string_view key = "Max open files ";
  std::optional<int64_t> out;
  eachLine(limits, [&](std::string_view line) {
    if (!line.starts_with(key)) return true;
    auto words = strfmt::Fields(line.substr(key.size()));
    int64_t n = 0;
    if (!words.empty() && parseNumber(words[0], &n) && n >= 0) out = n;
    return false;
  });
  return out;
}

std::optional<CPUTimes> ParseHostCPU(std::string_view procStat) {
  std::optional<CPUTimes> out;
  eachLine(procStat, [&](std::string_view line) {
    auto words = strfmt::Fields(line);
    if (words.empty() || words[0] != "cpu") return true;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (words.size() < 5) return false;
    uint64_t sum = 0;
    uint64_t idle = 0;
    for (size_t i = 1; i < words.size() && i <= 8; ++i) {
      uint64_t v = 0;
      if (!parseNumber(words[i], &v)) return false;
      sum += v;
      if (i == 4 || i == 5) idle += v;
    }
    out = CPUTimes{sum - idle, sum};
    return false;
  });
  return out;
}

std::optional<Memory> ParseMeminfo(std::string_view text) {
  auto total = ParseKiB(text, "MemTotal");
  auto available = ParseKiB(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  return Memory{*total, *available};
}

std::optional<int64_t> ParseBootTime(std::string_view procStat) {
  std::optional<int64_t> out;
  eachLine(procStat, [&](std::string_view line) {
    if (!line.starts_with("btime ")) return true;
    int64_t v = 0;
    if (parseNumber(strfmt::TrimSpace(line.substr(6)), &v)) out = v;
    return false;
  });
  return out;
}

std::string Title(std::string_view commandLine) {
  std::string_view text = commandLine.substr(0, commandLine.find('\0'));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

std::string Joined(std::string_view commandLine) {
  std::string out(commandLine);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<Pid> ParsePids(std::string_view text) {
  std::vector<Pid> pids;
  for (const auto& word : strfmt::Fields(text)) {
    Pid p = 0;
    if (parseNumber(word, &p) && p > 0) pids.push_back(p);
  }
  return pids;
}

std::string TableAddress(std::string_view hex, bool v6) {
  // The kernel prints the address as 32-bit words in the machine's order:
  // each word's bytes come last first on the little-endian machines that
  // this reads.
  size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return "";
  unsigned char bytes[16] = {0};
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    if (!parseNumber(hex.substr(w * 8, 8), &word, 16)) return "";
    for (size_t b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  if (!v6) return strfmt::Sprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  // An IPv4 address mapped into IPv6 reads as its IPv4 form after "::ffff:".
  bool mapped = true;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && bytes[i] == 0;
  mapped = mapped && bytes[10] == 0xff && bytes[11] == 0xff;
  if (mapped) return strfmt::Sprintf("::ffff:%d.%d.%d.%d", bytes[12], bytes[13], bytes[14], bytes[15]);
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups is written "::" (the first
  // of equal ones), as inet_ntop writes it.
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += strfmt::Sprintf("%x", static_cast<int64_t>(groups[i]));
  }
  return out;
}

std::optional<Listener> ParseListenerLine(std::string_view line, bool v6) {
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
  auto f = strfmt::Fields(line);
  if (f.size() < 10 || f[3] != "0A") return std::nullopt;
  size_t colon = f[1].rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Listener l;
  l.v6 = v6;
  l.addr = TableAddress(std::string_view(f[1]).substr(0, colon), v6);
  if (l.addr.empty() || !parseNumber(std::string_view(f[1]).substr(colon + 1), &l.port, 16) ||
      !parseNumber(f[7], &l.uid) || !parseNumber(f[9], &l.inode)) {
    return std::nullopt;
  }
  return l;
}

std::vector<FileLock> ParseLocks(std::string_view text) {
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a blocked request
  // ("1: -> FLOCK ...") holds nothing.
  std::vector<FileLock> out;
  eachLine(text, [&](std::string_view line) {
    auto f = strfmt::Fields(line);
    if (f.size() < 6 || f[1] == "->") return true;
    FileLock l;
    l.kind = f[1];
    l.write = f[3] == "WRITE";
    auto where = strfmt::Split(f[5], ":");
    uint32_t major = 0, minor = 0;
    if (!parseNumber(f[4], &l.pid) || where.size() != 3 || !parseNumber(where[0], &major, 16) ||
        !parseNumber(where[1], &minor, 16) || !parseNumber(where[2], &l.inode)) {
      return true;
    }
    // The device number as the C library makes it from its two halves.
    l.device = (static_cast<uint64_t>(major & 0xfffu) << 8) | (static_cast<uint64_t>(major & ~0xfffu) << 32) |
               (minor & 0xffu) | (static_cast<uint64_t>(minor & ~0xffu) << 12);
    out.push_back(l);
    return true;
  });
  return out;
}

namespace {

// A mountinfo field with the kernel's octal escapes (\040, \011, \012,
// \134) undone.
std::string unescapeMountField(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' &&
        f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(f[i]);
  }
  return out;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the
  // optional fields end at the lone "-", then the type and the source.
  std::vector<Mount> out;
  eachLine(text, [&](std::string_view line) {
    auto f = strfmt::Fields(line);
    if (f.size() < 7) return true;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) return true;
    out.push_back({unescapeMountField(f[4]), unescapeMountField(f[dash + 1]), unescapeMountField(f[dash + 2]),
                   std::string(f[5]), dash + 3 < f.size() ? std::string(f[dash + 3]) : std::string()});
    return true;
  });
  return out;
}

std::optional<std::vector<Listener>> TreeListeners(Pid pid) {
  // The sockets of the process tree first: a tree that holds none needs no
  // look at the tables.
  auto inodes = TreeSocketInodes(pid);
  if (!inodes) return std::nullopt;
  if (inodes->empty()) return std::vector<Listener>{};
  auto listeners = TCPListeners();
  if (!listeners) return std::nullopt;
  std::vector<Listener> out;
  for (const auto& l : *listeners) {
    if (inodes->count(l.inode)) out.push_back(l);
  }
  return out;
}

std::optional<std::vector<int>> TreeListeningPorts(Pid pid) {
  auto listeners = TreeListeners(pid);
  if (!listeners) return std::nullopt;
  std::set<int> ports;
  for (const auto& l : *listeners) ports.insert(l.port);
  return std::vector<int>(ports.begin(), ports.end());
}

std::optional<bool> TreeListensOn(Pid pid, int port) {
  auto ports = TreeListeningPorts(pid);
  if (!ports) return std::nullopt;
  return std::find(ports->begin(), ports->end(), port) != ports->end();
}

}  // namespace zun::procfs
