#include "gitignore.h"

#include "osutil/file.h"
#include "strfmt/strfmt.h"

namespace zun::gitignore {

namespace {

// One compiled glob element: a literal character, "?", a run of stars, or
// a bracket class (its ranges kept in the segment's list).
struct Token {
  enum Kind : uint8_t { Lit, Any, Star, Class } kind = Lit;
  bool negate = false;
  uint8_t litLen = 0;
  char lit[4] = {};  // the bytes of one character (Lit)
  uint32_t rangeAt = 0, rangeLen = 0;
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

}  // namespace

// One pattern segment, compiled: "**", or a glob (malformed: matches
// nothing) with the fewest bytes a name needs to match it.
struct Segment {
  bool anySegments = false;
  bool valid = true;
  size_t minLen = 0;
  std::vector<Token> toks;
  std::vector<std::pair<int32_t, int32_t>> ranges;
};

struct CompiledRule {
  std::vector<Segment> segs;  // runs of "**" folded into one
  size_t fixed = 0;           // segments other than "**"
  bool open = false;          // has a "**"
};

namespace {

Segment malformed() {
  Segment s;
  s.valid = false;
  return s;
}

Segment compileGlob(std::string_view g) {
  Segment out;
  size_t i = 0;
  while (i < g.size()) {
    char c = g[i];
    Token t;
    if (c == '*') {
      while (i < g.size() && g[i] == '*') ++i;
      t.kind = Token::Star;
    } else if (c == '?') {
      ++i;
      t.kind = Token::Any;
    } else if (c == '[') {
      ++i;
      t.kind = Token::Class;
      t.rangeAt = static_cast<uint32_t>(out.ranges.size());
      if (i < g.size() && g[i] == '^') {
        t.negate = true;
        ++i;
      }
      while (true) {
        if (i >= g.size()) return malformed();
        if (g[i] == ']' && t.rangeLen > 0) {
          ++i;
          break;
        }
        int32_t lo = 0;
        if (!classChar(g, &i, &lo)) return malformed();
        int32_t hi = lo;
        if (i < g.size() && g[i] == '-') {
          ++i;
          if (!classChar(g, &i, &hi)) return malformed();
        }
        out.ranges.emplace_back(lo, hi);
        ++t.rangeLen;
      }
    } else {
      if (c == '\\') {
        ++i;
        if (i >= g.size()) return malformed();
      }
      int32_t r = 0;
      size_t n = runeAt(g, i, &r);
      t.litLen = static_cast<uint8_t>(n);
      std::copy_n(g.data() + i, n, t.lit);
      i += n;
    }
    // Every token but a star takes at least one byte of the name.
    if (t.kind != Token::Star) ++out.minLen;
    out.toks.push_back(std::move(t));
  }
  return out;
}

std::shared_ptr<const CompiledRule> compileRule(const std::vector<std::string>& segs) {
  auto out = std::make_shared<CompiledRule>();
  for (const auto& s : segs) {
    if (s == "**") {
      // "**/**" matches what one "**" matches.
      if (!out->segs.empty() && out->segs.back().anySegments) continue;
      Segment any;
      any.anySegments = true;
      out->segs.push_back(std::move(any));
      out->open = true;
      continue;
    }
    out->segs.push_back(compileGlob(s));
    ++out->fixed;
  }
  return out;
}

// Whether the token matches the character at name[i]; *len gets its length.
bool single(const Segment& g, const Token& t, std::string_view name, size_t i, size_t* len) {
  int32_t r = 0;
  *len = runeAt(name, i, &r);
  switch (t.kind) {
    case Token::Any:
      return true;
    case Token::Lit:
      return name.substr(i, *len) == std::string_view(t.lit, t.litLen);
    case Token::Class: {
      bool in = false;
      for (uint32_t k = t.rangeAt; k < t.rangeAt + t.rangeLen; ++k) {
        if (g.ranges[k].first <= r && r <= g.ranges[k].second) in = true;
      }
      return in != t.negate;
    }
    case Token::Star:
      break;
  }
  return false;
}

// Greedy matching that remembers only the last star: every other token
// takes exactly one character, so retrying from the last star is enough
// and the cost stays within |tokens| * |name|.
bool matchTokens(const Segment& g, std::string_view name) {
  if (!g.valid || name.size() < g.minLen) return false;
  const auto& toks = g.toks;
  size_t ti = 0, si = 0;
  size_t starTi = SIZE_MAX, starSi = 0;
  while (si < name.size()) {
    size_t len = 0;
    if (ti < toks.size() && toks[ti].kind == Token::Star) {
      starTi = ti++;
      starSi = si;
    } else if (ti < toks.size() && single(g, toks[ti], name, si, &len)) {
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
  while (ti < toks.size() && toks[ti].kind == Token::Star) ++ti;
  return ti == toks.size();
}

// The rule against the path's segments. below[j] says whether the pattern
// after the current segment matches path[j:]; filled from the last pattern
// segment up, so each "**" looks at the row below once instead of trying
// every split again. The two rows are the caller's, reused across rules.
bool matchRule(const CompiledRule& rule, const std::vector<std::string_view>& path, std::vector<char>& below,
               std::vector<char>& row) {
  const size_t m = path.size();
  if (rule.fixed > m || (!rule.open && rule.fixed != m)) return false;
  // Pattern and path end together: most rules fail on the last name.
  if (!rule.segs.empty() && !rule.segs.back().anySegments && (m == 0 || !matchTokens(rule.segs.back(), path[m - 1]))) {
    return false;
  }
  below.assign(m + 1, 0);
  below[m] = 1;
  row.resize(m + 1);
  for (size_t i = rule.segs.size(); i-- > 0;) {
    const Segment& seg = rule.segs[i];
    bool any = false;
    if (seg.anySegments) {
      // Any number of whole segments: some later split matches.
      for (size_t j = m + 1; j-- > 0;) {
        any = any || below[j];
        row[j] = any;
      }
    } else {
      row[m] = 0;
      for (size_t j = 0; j < m; ++j) {
        row[j] = below[j + 1] && matchTokens(seg, path[j]);
        any = any || row[j];
      }
    }
    if (!any) return false;
    below.swap(row);
  }
  return below[0];
}

}  // namespace

bool GlobMatch(std::string_view glob, std::string_view name) { return matchTokens(compileGlob(glob), name); }

bool matchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  std::vector<std::string_view> segs(path.begin(), path.end());
  std::vector<char> below, row;
  return matchRule(*compileRule(pattern), segs, below, row);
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
    r.segs = strfmt::Split(line, "/");
    if (!anchored) r.segs.insert(r.segs.begin(), "**");
    r.compiled = compileRule(r.segs);
    m.rules.push_back(std::move(r));
  }
  return m;
}

bool Matcher::Match(std::string_view relPath, bool isDir) const {
  if (rules.empty()) return false;
  while (!relPath.empty() && relPath.front() == '/') relPath.remove_prefix(1);
  while (!relPath.empty() && relPath.back() == '/') relPath.remove_suffix(1);
  if (relPath.empty()) return false;
  std::vector<std::string_view> segs;
  for (size_t start = 0;;) {
    size_t slash = relPath.find('/', start);
    segs.push_back(relPath.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The last matching rule decides, so the first match from the end is
  // the answer.
  std::vector<char> below, row;
  for (auto r = rules.rbegin(); r != rules.rend(); ++r) {
    if (r->dirOnly && !isDir) continue;
    bool hit = r->compiled ? matchRule(*r->compiled, segs, below, row)
                           : matchRule(*compileRule(r->segs), segs, below, row);
    if (hit) return !r->negate;
  }
  return false;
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
