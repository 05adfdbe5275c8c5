/*
 * Lexical path functions for two flavours: each exported call in posix and windows hands one
 * shared body a Flavour, which decides the separators and the volume prefix. Join, Dir and
 * ExtendedLength pass their results through clean, so those results use the flavour's own
 * separator. Nothing touches the file system.
 */
#include "pathutil.h"

namespace zun::pathutil {
namespace {

// One path flavour: which characters separate, which one is written, and
// how long the volume prefix is (never anything on unix).
struct Flavour {
  bool windows;
  char sep() const { return windows ? '\\' : '/'; }
  bool isSep(char c) const { return c == '/' || (windows && c == '\\'); }
  size_t volumeLen(std::string_view path) const;
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns 2 for a letter and colon, else the length of a leading "\\server\share", e.g. 14 for
// "\\server\share\x"; a dot right after the two separators is not taken for a server.
size_t Flavour::volumeLen(std::string_view path) const {
  if (!windows) return 0;
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  // "\\server\share": two separators, a server name, one separator and a
  // share name, up to the next separator.
  if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !isSep(path[n])) ++n;
    // No share name ("\\srv\" ending there, or a doubled separator after the server) means no
    // volume, so 0.
    if (n + 1 >= path.size() || isSep(path[n + 1])) return 0;
    ++n;
    while (n < path.size() && !isSep(path[n])) ++n;
    return n;
  }
  return 0;
}

// True when path (no volume, not empty) reads the same cleaned: single
// separators of the flavour's own kind, no empty, "." or ".." element, no
// trailing separator. Most paths are, and then need no taking apart.
bool alreadyClean(const Flavour& f, std::string_view path) {
  // Needs a non-empty path, which clean checks first. "/a/b" passes; "/a//b", "a/./b" or, on
  // Windows, "a/b" with its forward slash do not.
  size_t i = 0;
  if (f.isSep(path[0])) {
    if (path[0] != f.sep()) return false;
    if (path.size() == 1) return true;
    i = 1;
  }
  for (;;) {
    size_t j = i;
    while (j < path.size() && !f.isSep(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == path.size()) return true;
    if (path[j] != f.sep()) return false;
    i = j + 1;
  }
}

std::string clean(const Flavour& f, std::string_view path) {
  size_t volLen = f.volumeLen(path);
  if (volLen == 0 && !path.empty() && alreadyClean(f, path)) return std::string(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (f.isSep(c)) c = f.sep();
  }
  path.remove_prefix(volLen);
  if (path.empty()) {
    // A UNC volume alone is complete; "C:" means that drive's current
    // folder.
    if (volLen > 2) return vol;
    return vol + ".";
  }
  // A rooted path keeps its leading separator, and a ".." at its top is dropped: "/../a" becomes
  // "/a".
  bool rooted = f.isSep(path[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !f.isSep(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // ".." removes the previous element unless that is a kept ".." itself; in a relative path with
    // nothing to remove it stays, so "a/../../b" gives "../b".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = vol;
  if (rooted) out += f.sep();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += f.sep();
    out.append(parts[k]);
  }
  // Nothing left of a relative path means its current folder: "a/.." becomes ".", "C:a\.." becomes
  // "C:.".
  if (out == vol && !rooted) out += '.';
  return out;
}

template <class List>
std::string join(const Flavour& f, const List& elements) {
  // Empty elements add nothing; a separator goes between two elements only where the text so far
  // does not already end in one, and the joined text is cleaned once at the end.
  std::string joined;
  for (const auto& elem : elements) {
    std::string_view e = elem;
    if (e.empty()) continue;
    if (!joined.empty()) {
      if (f.isSep(joined.back())) {
        // Leading separators of a later element must not turn the result
        // into a UNC path.
        while (!e.empty() && f.isSep(e.front())) e.remove_prefix(1);
        if (e.empty()) continue;
      } else if (!(f.windows && joined.back() == ':')) {
        // After a bare "C:" the next element stays relative to that drive.
        joined += f.sep();
      }
    }
    joined.append(e);
  }
  if (joined.empty()) return "";
  return clean(f, joined);
}

std::string dir(const Flavour& f, std::string_view path) {
  size_t volLen = f.volumeLen(path);
  size_t pos = path.size();
  while (pos > volLen && !f.isSep(path[pos - 1])) --pos;
  // Only the text between the volume and the last separator is cleaned: "a/b" gives "a", "b" gives
  // ".", "\\srv\share\x" gives "\\srv\share\"; a UNC volume with nothing after it comes back
  // alone, without ".".
  std::string d = clean(f, path.substr(volLen, pos - volLen));
  std::string vol(path.substr(0, volLen));
  if (d == "." && volLen > 2) return vol;
  return vol + d;
}

std::string base(const Flavour& f, std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && f.isSep(path.back())) path.remove_suffix(1);
  // Trailing separators go first but never the last character, so "/" stays; then the volume goes,
  // so "C:\" ends as the separator alone.
  path.remove_prefix(f.volumeLen(path));
  size_t pos = path.size();
  while (pos > 0 && !f.isSep(path[pos - 1])) --pos;
  path.remove_prefix(pos);
  if (path.empty()) return std::string(1, f.sep());
  return std::string(path);
}

std::string ext(const Flavour& f, std::string_view path) {
  // Scans back from the end and stops at a separator, so "a.b/c" has no extension and "x.tar.gz"
  // gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (f.isSep(c)) break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

constexpr Flavour kPosix{false};
constexpr Flavour kWindows{true};

}  // namespace

namespace posix {
std::string Clean(std::string_view path) { return clean(kPosix, path); }
std::string Join(std::initializer_list<std::string_view> elements) { return join(kPosix, elements); }
std::string Join(const std::vector<std::string>& elements) { return join(kPosix, elements); }
std::string Dir(std::string_view path) { return dir(kPosix, path); }
std::string Base(std::string_view path) { return base(kPosix, path); }
std::string Ext(std::string_view path) { return ext(kPosix, path); }
bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }
}  // namespace posix

namespace windows {
std::string Clean(std::string_view path) { return clean(kWindows, path); }
std::string Join(std::initializer_list<std::string_view> elements) { return join(kWindows, elements); }
std::string Join(const std::vector<std::string>& elements) { return join(kWindows, elements); }
std::string Dir(std::string_view path) { return dir(kWindows, path); }
std::string Base(std::string_view path) { return base(kWindows, path); }
std::string Ext(std::string_view path) { return ext(kWindows, path); }
std::string VolumeName(std::string_view path) { return std::string(path.substr(0, kWindows.volumeLen(path))); }
bool IsAbs(std::string_view path) {
  size_t volLen = kWindows.volumeLen(path);
  if (volLen > 2) return true;
  // A drive needs a separator after it: "C:x" is relative to that drive's folder, and "\x" has no
  // volume, so neither is absolute.
  return volLen == 2 && path.size() > 2 && kWindows.isSep(path[2]);
}
std::string ExtendedLength(std::string_view path) {
  bool deviceForm = path.size() >= 4 && kWindows.isSep(path[0]) && kWindows.isSep(path[1]) &&
                    (path[2] == '?' || path[2] == '.') && kWindows.isSep(path[3]);
  if (deviceForm || path.size() < kExtendedLengthFrom || !IsAbs(path)) return std::string(path);
  std::string cleaned = Clean(path);
  // A drive volume is prefixed directly; a UNC path loses its two leading backslashes after
  // "UNC\", so "\\srv\share\x" becomes "\\?\UNC\srv\share\x".
  if (kWindows.volumeLen(cleaned) == 2) return "\\\\?\\" + cleaned;
  return "\\\\?\\UNC\\" + cleaned.substr(2);
}
}  // namespace windows

}  // namespace zun::pathutil
