/*
 * Implements the printf-style formatter and the UTF-8, escaping and string helpers declared in the
 * header. Format walks the format string, copies literal runs, parses each directive into a Spec,
 * and takes one Arg per verb plus one per "*". valueText, intText, hexText, Quote or FormatFloat
 * turns the argument into a body, and pad widens it by character count. DecodeRune is the shared
 * decoder: truncateRunes, RuneCount, EscapeControls and Quote all step through text with it, so an
 * invalid byte always counts as one character of length 1.
 */
#include "strfmt.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>

namespace zun::strfmt {
namespace {

// Tests the six ASCII blanks directly, so the result never depends on the C locale the way
// std::isspace can.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// Precondition: i < s.size(), since s[i] is read unchecked. The lead byte's high bits pick the
// length and its payload bits; for example 0xE2 matches 1110xxxx, giving len 3 and cp 0x2.
size_t DecodeRune(std::string_view s, size_t i, int32_t* out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // min is the smallest code point that needs this many bytes; anything below it is an overlong
  // form.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    *out = -1;
    return 1;
  }
  // A sequence cut off by the end of s is rejected as a single bad byte, so the caller moves on
  // one byte and decodes again from there.
  if (i + len > s.size()) {
    *out = -1;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *out = -1;
      return 1;
    }
    // Each continuation byte adds six payload bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and UTF-16 surrogates are refused; every failure reports
  // length 1 so the caller resynchronises on the next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *out = -1;
    return 1;
  }
  *out = cp;
  return len;
}

namespace {

// Encodes a code point in 1 to 4 bytes chosen by its range, e.g. U+00E9 becomes C3 A9.
void appendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decides which decoded code points Quote writes as themselves: C0 and C1 controls, DEL, soft
// hyphen, the line and paragraph separators, the BOM, U+200B to U+200F and the private-use block
// are escaped instead.
bool isPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

// Lower-case digits; hexText upper-cases its result afterwards for %X, while the escapes stay
// lower-case.
const char kHex[] = "0123456789abcdef";

// The parsed flags of one directive; width and precision stay -1 when the directive gives none.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// Widens body to sp.width characters, counting runes rather than bytes. Left-justify wins over
// zero-fill, and zero-fill applies only to numeric bodies and goes after a leading sign, e.g.
// "-42" at width 6 becomes "-00042".
std::string pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  size_t n = RuneCount(body);
  if (n >= static_cast<size_t>(sp.width)) return body;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t signPos = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    return body.substr(0, signPos) + std::string(fill, '0') + body.substr(signPos);
  }
  return std::string(fill, ' ') + body;
}

// Keeps the first precision characters without splitting a UTF-8 sequence; precision 0 gives an
// empty string.
std::string truncateRunes(const std::string& s, int precision) {
  if (precision < 0) return s;
  size_t i = 0;
  int count = 0;
  while (i < s.size() && count < precision) {
    int32_t r;
    i += DecodeRune(s, i, &r);
    ++count;
  }
  return s.substr(0, i);
}

// Elements are space-separated inside brackets, e.g. {"a","b"} gives "[a b]".
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + "]";
}

// The + flag applies only to signed values; an unsigned value never gets a sign.
std::string intText(const Arg& a, const Spec& sp) {
  std::string body;
  if (a.kind() == Arg::Kind::Uint) {
    body = std::to_string(a.u());
  } else {
    body = std::to_string(a.i());
    if (sp.plus && a.i() >= 0) body = "+" + body;
  }
  return body;
}

// The generic text behind %s, %v, %w, %t and the fallbacks; precision truncates only strings, and
// floats use the shortest form.
std::string valueText(const Arg& a, const Spec& sp) {
  switch (a.kind()) {
    case Arg::Kind::Str:
      return truncateRunes(a.str(), sp.precision);
    case Arg::Kind::Int:
    case Arg::Kind::Uint:
      return intText(a, sp);
    case Arg::Kind::Float:
      return FormatFloat(a.f(), 'g', -1);
    case Arg::Kind::Bool:
      // Bool values are stored in the integer slot as 0 or 1.
      return a.i() ? "true" : "false";
    case Arg::Kind::List:
      return listText(a.list());
  }
  return {};
}

// Strings give two hex digits per byte; integers print in base 16 with a leading minus for
// negative signed values, e.g. -255 gives "-ff".
std::string hexText(const Arg& a, bool upper) {
  std::string out;
  if (a.kind() == Arg::Kind::Str) {
    for (unsigned char c : a.str()) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  } else {
    uint64_t v = a.kind() == Arg::Kind::Uint ? a.u() : static_cast<uint64_t>(a.i());
    bool neg = a.kind() == Arg::Kind::Int && a.i() < 0;
    if (neg) v = static_cast<uint64_t>(-a.i());
    char buf[32];
    // 32 bytes hold the at most 16 hex digits of a 64-bit value.
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
    out.assign(buf, res.ptr);
    if (neg) out = "-" + out;
  }
  if (upper) {
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

// NaN and the infinities get fixed spellings, with an explicit sign on infinity, and never reach
// to_chars.
std::string FormatFloat(double v, char verb, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result res;
  // A negative precision asks to_chars for the shortest text that reads back as the same double.
  if (precision < 0) {
    if (verb == 'f') {
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    } else {
      // Shortest form, exponent only for very large or small magnitudes.
      double a = std::fabs(v);
      // E.g. 0.00001 is below 1e-4 and prints as 1e-05, while 123.5 stays fixed; zero always
      // prints fixed.
      if (a != 0 && (a < 1e-4 || a >= 1e21)) {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      } else {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      }
    }
  } else {
    // With a precision, 'e' and 'g' map to scientific and general; every other verb, 'f' included,
    // prints fixed.
    auto fmt = verb == 'e' ? std::chars_format::scientific
               : verb == 'g' ? std::chars_format::general
                             : std::chars_format::fixed;
    res = std::to_chars(buf, buf + sizeof buf, v, fmt, precision);
  }
  return std::string(buf, res.ptr);
}

// Arguments are consumed left to right; problems are written inline in Go's manner, such as
// "%!(NOVERB)" or "%!d(MISSING)", rather than returned, and surplus arguments are ignored.
std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<size_t>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    // A '%' that is the last character of format has no verb.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may repeat and come in any order; the first other character ends them.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '0') {
        sp.zero = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    // "*" takes the number from the next argument; a negative one turns on left-justify and uses
    // its magnitude, so -8 gives width 8 with '-'. If the arguments have run out, dst keeps its
    // value. Otherwise decimal digits are accumulated, and no digits leaves -1.
    auto readNumber = [&](int* dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (argi < args.size()) {
          const Arg& a = args[argi++];
          int64_t n = a.kind() == Arg::Kind::Uint ? static_cast<int64_t>(a.u()) : a.i();
          if (n < 0) {
            sp.minus = true;
            n = -n;
          }
          *dst = static_cast<int>(n);
        }
        return;
      }
      int n = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (format[i] - '0');
        ++i;
      }
      *dst = n;
    };
    readNumber(&sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      readNumber(&sp.precision);
      // A bare "." means precision 0, so "%.s" prints nothing of a string.
      if (sp.precision < 0) sp.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // %% consumes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb with no argument left prints, e.g., "%!d(MISSING)", and parsing continues.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    size_t index = argi++;
    const Arg& a = args[index];
    switch (verb) {
      case 's':
      case 'v':
        out += pad(valueText(a, sp), sp, false);
        break;
      case 'w':
        // %w prints like %v; only error arguments are recorded in wrapped, by their index in args.
        if (wrapped && a.isError()) wrapped->push_back(index);
        out += pad(valueText(a, sp), sp, false);
        break;
      case 'd':
        // A non-integer under %d falls back to its generic text and is never zero-padded.
        if (a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint) {
          out += pad(intText(a, sp), sp, true);
        } else {
          out += pad(valueText(a, sp), sp, false);
        }
        break;
      case 'q':
        // An integer under %q prints as a quoted character, e.g. 65 gives 'A'; a list quotes each
        // element separately.
        if (a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint) {
          std::string r;
          appendRune(r, static_cast<int32_t>(a.i()));
          out += pad("'" + r + "'", sp, false);
        } else if (a.kind() == Arg::Kind::List) {
          std::vector<std::string> quoted;
          for (const auto& s : a.list()) quoted.push_back(Quote(s));
          out += pad(listText(quoted), sp, false);
        } else {
          out += pad(Quote(valueText(a, sp)), sp, false);
        }
        break;
      case 'x':
      case 'X':
        // Hex text pads as numeric, so zero-fill goes after a leading minus.
        out += pad(hexText(a, verb == 'X'), sp, true);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        double v = a.kind() == Arg::Kind::Float  ? a.f()
                   : a.kind() == Arg::Kind::Uint ? static_cast<double>(a.u())
                                                 : static_cast<double>(a.i());
        int prec = sp.precision;
        // 'f' and 'e' default to six digits, while 'g' without a precision keeps the shortest
        // form.
        if (prec < 0 && verb != 'g') prec = 6;
        std::string body = FormatFloat(v, verb == 'F' ? 'f' : verb, prec);
        if (sp.plus && v >= 0) body = "+" + body;
        out += pad(body, sp, true);
        break;
      }
      case 't':
        out += pad(valueText(a, sp), sp, false);
        break;
      case 'c': {
        std::string r;
        appendRune(r, static_cast<int32_t>(a.i()));
        out += pad(r, sp, false);
        break;
      }
      // An unknown verb still consumes its argument and shows it, e.g. %z with 5 gives "%!z(5)".
      default:
        out += "%!";
        out += verb;
        out += "(" + valueText(a, sp) + ")";
    }
  }
  return out;
}

// E.g. "a\nb" with indent "  " gives "a", a real break, then "  b". A line feed that is the last
// byte stays in the final piece, and EscapeControls shows it as \x0a.
std::string EscapeLines(std::string_view s, std::string_view indent) {
  std::string out;
  while (true) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos || nl + 1 == s.size()) return out + EscapeControls(s);
    out += EscapeControls(s.substr(0, nl));
    out += '\n';
    out += indent;
    s.remove_prefix(nl + 1);
  }
}

// E.g. the bytes ESC [ 3 1 m come out as \x1b[31m, and C2 85 as \x85, while é passes unchanged.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII and tabs, the usual whole text, go across in one piece.
    size_t plain = i;
    while (plain < s.size()) {
      auto b = static_cast<unsigned char>(s[plain]);
      // The fast scan stops at any control other than tab and at every byte from 0x7f up, which
      // covers DEL and all non-ASCII bytes.
      if ((b < 0x20 && b != '\t') || b >= 0x7f) break;
      ++plain;
    }
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    int32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A stray byte stands for itself: 0x80-0x9F are C1 controls to a
    // terminal that reads single bytes.
    int32_t code = r < 0 ? static_cast<unsigned char>(s[i]) : r;
    bool control = (code < 0x20 && code != '\t') || code == 0x7f || (code >= 0x80 && code <= 0x9f);
    if (control) {
      out += "\\x";
      out += kHex[code >> 4];
      out += kHex[code & 15];
    } else {
      // Valid non-control characters, and stray bytes from 0xa0 up, are copied as their original
      // bytes.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    int32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += n;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintable(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[(r >> 4) & 15];
          out += kHex[r & 15];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        }
    }
  }
  out += '"';
  return out;
}

// Counts decode steps, so each byte of a stray or truncated sequence counts as one; pad uses this
// count as its width unit.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    int32_t r;
    i += DecodeRune(s, i, &r);
    ++count;
  }
  return count;
}

// E.g. for "a" followed by E2 82, the lead E2 is two bytes back and needs three, so the result is
// 1 and E2 82 wait for more input. If no lead byte is among the last three bytes, the whole size
// is returned.
size_t CompleteUTF8Prefix(std::string_view s) {
  // The last lead byte among the final three bytes decides.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? s.size() - back : s.size();
  }
  return s.size();
}

// The result is a view into s, so s's storage must outlive it.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Empty or all-blank input yields no fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// An empty separator splits into single bytes, not characters. Otherwise empty pieces are kept, so
// "a,,b" gives three parts and "" gives one empty part.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// The text after the last line feed is yielded as a final line even when it is empty, so "a\n"
// gives "a" then "", matching Split; after that Next returns false. Each line is a view into s_.
bool Lines::Next(std::string_view* line) {
  if (done_) return false;
  size_t end = s_.find('\n', pos_);
  if (end == std::string_view::npos) {
    *line = s_.substr(pos_);
    done_ = true;
    return true;
  }
  *line = s_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Only ASCII letters change; bytes from 0x80 up are left as they are.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Matches are found left to right without overlap, and inserted text is never rescanned; an empty
// from returns s unchanged.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Each ' closes the quote, adds an escaped quote and reopens it, e.g. it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Empty text always goes through ShellQuote and becomes '', so the word does not vanish from the
// command line.
std::string ShellWord(const std::string& text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("/._-+:@%,=", c) != nullptr;
  });
  return plain ? text : ShellQuote(text);
}

// Seconds past the last whole minute are dropped, e.g. 93784 s is 1563 minutes, or 1 day and 2
// hours, shown as "1d 2h"; 1 to 59 seconds give "0m".
std::string FormatUptime(int64_t seconds) {
  if (seconds <= 0) return "";
  int64_t m = seconds / 60;
  int64_t days = m / 1440;
  int64_t hours = (m / 60) % 24;
  if (days > 0) return Sprintf("%dd %dh", days, hours);
  if (hours > 0) return Sprintf("%dh %dm", hours, m % 60);
  return Sprintf("%dm", m % 60);
}

// Reset follows the text so that the colour does not run on into later output.
std::string Colorize(bool useColor, const char* code, const std::string& text) {
  if (!useColor) return text;
  return std::string(code) + text + color::Reset;
}

// With colour the glyph is shown; without it, plain replaces the glyph entirely.
std::string Tag(bool useColor, const char* code, const std::string& glyph, const std::string& plain) {
  if (!useColor) return plain;
  return std::string(code) + glyph + color::Reset;
}

}  // namespace zun::strfmt
