// Printf-style formatting with the verbs and rules of the program's message
// texts: %s %d %q %v %w %x %f %t %c %%, flags "-+ 0#", widths and precisions
// (also "*"), widths counted in characters rather than bytes so that columns
// line up whatever the script.
//
// Entry points: Sprintf, Quote, EscapeLines, ShellQuote/ShellWord and the
// string helpers.
//
// Invariant: every "ERROR: " and "[WARN] " line passes its message through
// EscapeLines (controls as \xNN, a line feed followed by more text as a break
// plus the continuation indent), so outside text never passes for a line of
// its own. JSON documents keep JSON's own escapes instead.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zun::strfmt {

// One formatting argument. Anything with a Message() member (the error type)
// formats as its message, so this package needs no knowledge of errors.
class Arg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, List };

  Arg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  Arg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  Arg(const char* s) : kind_(Kind::Str), str_(s ? s : "") {}
  Arg(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  Arg(char c) : kind_(Kind::Int), int_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : kind_(Kind::Uint), uint_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::Float), float_(static_cast<double>(v)) {}
  Arg(const std::vector<std::string>& list) : kind_(Kind::List), list_(list) {}
  template <class E>
    requires requires(const E& e) {
      { e.Message() } -> std::convertible_to<std::string>;
    }
  Arg(const E& e) : kind_(Kind::Str), str_(e.Message()), isError_(true) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t i() const { return int_; }
  uint64_t u() const { return uint_; }
  double f() const { return float_; }
  const std::vector<std::string>& list() const { return list_; }
  bool isError() const { return isError_; }

 private:
  Kind kind_;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::vector<std::string> list_;
  bool isError_ = false;
};

// Formats and, when wrapped is given, records the index of every argument
// consumed by a %w verb (used by errors::Errorf to keep wrapped causes).
std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<size_t>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, list);
  }
}

// Double-quoted text with backslash escapes; invalid bytes as \xNN.
std::string Quote(std::string_view s);

// Text for one line of a terminal: C0 controls but tab, DEL and C1
// controls (encoded in UTF-8 or as stray bytes) become \xNN, so text from
// outside cannot move the cursor, recolour or retitle the terminal, or start
// a line of its own.
std::string EscapeControls(std::string_view s);
// The same for a message that may span lines: a line feed with more text
// after it starts a new line that begins with the indent, so a continuation
// can never pass for a line of its own; one that ends the text, like every
// other control, shows as \xNN.
std::string EscapeLines(std::string_view s, std::string_view indent);

// Decodes the UTF-8 character at s[i]: returns its length in bytes and
// stores the code point, or -1 with length 1 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, int32_t* rune);

// Number of UTF-8 characters (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

// The length of s without a UTF-8 character that its end cuts short (a
// lead byte followed by fewer continuation bytes than it announces):
// what can be converted now, while the rest waits for its remaining bytes.
size_t CompleteUTF8Prefix(std::string_view s);

// Text with leading and trailing blanks (space, tab, CR, LF, VT, FF) removed.
std::string_view TrimSpace(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The lines of s one at a time, as Split(s, "\n") gives them, without
// copying them: a file of millions of empty lines costs no more than its
// size.
class Lines {
 public:
  explicit Lines(std::string_view s) : s_(s) {}
  bool Next(std::string_view* line);

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool done_ = false;
};
// The words of s between runs of blanks (space, tab, CR, LF, VT, FF).
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when ASCII letters are compared without regard to case (host names
// are ASCII, and DNS compares them so).
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Go-style float formatting: 'f' with a precision, or the shortest
// representation when precision is negative.
std::string FormatFloat(double v, char verb, int precision);

// The text in single quotes for a POSIX shell, inner quotes as '\''.
std::string ShellQuote(const std::string& text);
// The text as one word of a command line shown to the operator: as it is
// when it holds only letters, digits and "/._-+:@%,=", else ShellQuote's.
std::string ShellWord(const std::string& text);
// "3d 4h", "2h 5m", "7m"; "" for no time at all.
std::string FormatUptime(int64_t seconds);

// Colours of the terminal palette.
namespace color {
inline constexpr const char* Green = "\x1b[32m";
inline constexpr const char* Yellow = "\x1b[33m";
inline constexpr const char* Red = "\x1b[31m";
inline constexpr const char* Cyan = "\x1b[36m";
inline constexpr const char* Magenta = "\x1b[35m";
inline constexpr const char* Dim = "\x1b[2m";
inline constexpr const char* Reset = "\x1b[0m";
}  // namespace color

// The text in the colour, or as it is without colour.
std::string Colorize(bool useColor, const char* code, const std::string& text);
// The glyph in the colour, or the plain form without colour.
std::string Tag(bool useColor, const char* code, const std::string& glyph, const std::string& plain);

}  // namespace zun::strfmt
