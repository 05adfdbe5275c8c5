#include "gitignore.h"

#include "osutil/file.h"
#include "strfmt/strfmt.h"

namespace zun::gitignore {

namespace {

// One compiled glob element: a literal character, "?", a run of stars, or
// a bracket class.
struct token {
  enum Kind { Lit, Any, Star, Class } kind = Lit;
  std::string lit;  // the bytes of one character (Lit)
  bool negate = false;
  std::vector<std::pair<int32_t, int32_t>> ranges;
};

// The character at s[i] and its length; an invalid byte reads as U+FFFD.
size_t runeAt(std::string_view s, size_t i, int32_t* r) {
  size_t n = strfmt::DecodeRune(s, i, r);
  if (*r < 0) *r = 0xFFFD;
  return n;
}

// A class member: a character, or "\" and the character it makes literal;
// a bare "-" or "]" here is malformed.
bool classChar(std::string_view g, size_t* i, int32_t* r) {
  if (*i >= g.size() || g[*i] == '-' || g[*i] == ']') return false;
  if (g[*i] == '\\') {
    ++*i;
    if (*i >= g.size()) return false;
  }
  *i += runeAt(g, *i, r);
  return true;
}

std::optional<std::vector<token>> compile(std::string_view g) {
  std::vector<token> out;
  size_t i = 0;
  while (i < g.size()) {
    char c = g[i];
    token t;
    if (c == '*') {
      while (i < g.size() && g[i] == '*') ++i;
      t.kind = token::Star;
    } else if (c == '?') {
      ++i;
      t.kind = token::Any;
    } else if (c == '[') {
      ++i;
      t.kind = token::Class;
      if (i < g.size() && g[i] == '^') {
        t.negate = true;
        ++i;
      }
      while (true) {
        if (i >= g.size()) return std::nullopt;
        if (g[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        int32_t lo = 0;
        if (!classChar(g, &i, &lo)) return std::nullopt;
        int32_t hi = lo;
        if (i < g.size() && g[i] == '-') {
          ++i;
          if (!classChar(g, &i, &hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      if (c == '\\') {
        ++i;
        if (i >= g.size()) return std::nullopt;
      }
      int32_t r = 0;
      size_t n = runeAt(g, i, &r);
      t.lit = std::string(g.substr(i, n));
      i += n;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Whether the token matches the character at name[i]; *len gets its length.
bool single(const token& t, std::string_view name, size_t i, size_t* len) {
  int32_t r = 0;
  *len = runeAt(name, i, &r);
  switch (t.kind) {
    case token::Any:
      return true;
    case token::Lit:
      return name.substr(i, *len) == t.lit;
    case token::Class: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= r && r <= hi) in = true;
      }
      return in != t.negate;
    }
    case token::Star:
      break;
  }
  return false;
}

// Greedy matching that remembers only the last star: every other token
// takes exactly one character, so retrying from the last star is enough
// and the cost stays within |tokens| * |name|.
bool matchTokens(const std::vector<token>& toks, std::string_view name) {
  size_t ti = 0, si = 0;
  size_t starTi = SIZE_MAX, starSi = 0;
  while (si < name.size()) {
    size_t len = 0;
    if (ti < toks.size() && toks[ti].kind == token::Star) {
      starTi = ti++;
      starSi = si;
    } else if (ti < toks.size() && single(toks[ti], name, si, &len)) {
      ++ti;
      si += len;
    } else if (starTi != SIZE_MAX) {
      int32_t r = 0;
      starSi += runeAt(name, starSi, &r);
      si = starSi;
      ti = starTi + 1;
    } else {
      return false;
    }
  }
  while (ti < toks.size() && toks[ti].kind == token::Star) ++ti;
  return ti == toks.size();
}

std::vector<std::string> splitPath(std::string_view path) { return strfmt::Split(path, "/"); }

}  // namespace

bool GlobMatch(std::string_view glob, std::string_view name) {
  auto toks = compile(glob);
  return toks && matchTokens(*toks, name);
}

bool matchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  // ok[i][j]: pattern[i:] matches path[j:]. Filled from the end, so each
  // "**" looks at the row below once instead of trying every split again.
  const size_t n = pattern.size(), m = path.size();
  std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
  ok[n][m] = 1;
  for (size_t i = n; i-- > 0;) {
    if (pattern[i] == "**") {
      bool any = false;
      for (size_t j = m + 1; j-- > 0;) {
        any = any || ok[i + 1][j];
        ok[i][j] = any;
      }
      continue;
    }
    auto toks = compile(pattern[i]);
    for (size_t j = 0; j < m; ++j) {
      ok[i][j] = toks && ok[i + 1][j + 1] && matchTokens(*toks, path[j]);
    }
  }
  return ok[0][0];
}

Matcher Parse(std::string_view data) {
  Matcher m;
  for (std::string line : strfmt::Split(data, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    rule r;
    if (line.starts_with("\\#") || line.starts_with("\\!")) {
      line.erase(0, 1);
    } else if (line[0] == '!') {
      r.negate = true;
      line.erase(0, 1);
    }
    if (line.empty()) continue;
    if (line.back() == '/') {
      r.dirOnly = true;
      line.pop_back();
      if (line.empty()) continue;
    }
    bool anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    r.segs = splitPath(line);
    if (!anchored) r.segs.insert(r.segs.begin(), "**");
    m.rules.push_back(std::move(r));
  }
  return m;
}

bool Matcher::Match(std::string_view relPath, bool isDir) const {
  if (rules.empty()) return false;
  while (!relPath.empty() && relPath.front() == '/') relPath.remove_prefix(1);
  while (!relPath.empty() && relPath.back() == '/') relPath.remove_suffix(1);
  if (relPath.empty()) return false;
  auto segs = splitPath(relPath);
  bool ignored = false;
  for (const auto& r : rules) {
    if (r.dirOnly && !isDir) continue;
    if (matchSegments(r.segs, segs)) ignored = !r.negate;
  }
  return ignored;
}

Result<std::optional<Matcher>> Load(const std::string& path) {
  auto data = osutil::ReadRegularFile(path, kMaxFileSize);
  if (!data) {
    if (errors::IsNotExist(data.error())) return std::optional<Matcher>{};
    return Fail(data.error());
  }
  return std::optional<Matcher>(Parse(*data));
}

}  // namespace zun::gitignore
