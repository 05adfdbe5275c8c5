/*
 * Tests the zun::strfmt helpers only by comparing their outputs with fixed expected strings:
 * Sprintf's verbs, widths and precisions, quoting, trimming, splitting and case helpers, UTF-8
 * decoding and prefix cutting, and control escaping. EscapeControls is checked twice: once against
 * fixed cases, and once against refEscapeControls, a rune-by-rune reference, over every single
 * byte value and thousands of seeded random strings, so any faster path it takes must give the
 * same bytes.
 */
#include "strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zun::strfmt {
namespace {

// Stands in for an error type: %w formats it through Message(), as the "boom: true" case shows.
struct FakeError {
  std::string Message() const { return "boom"; }
};

TEST(Sprintf, VerbsAndWidths) {
  EXPECT_EQ(Sprintf("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("%w: %v", FakeError{}, true), "boom: true");
  EXPECT_EQ(Sprintf("[%-14s]", "Label"), "[Label         ]");
  EXPECT_EQ(Sprintf("[%-14s]", "a-label-longer-than-14"), "[a-label-longer-than-14]");
  EXPECT_EQ(Sprintf("[%5s]", "ab"), "[   ab]");
  // %* takes the width from the argument list: width 2 pads 3 to " 3", which after the two literal
  // spaces gives "   3) x".
  EXPECT_EQ(Sprintf("  %*d) %s", 2, 3, "x"), "   3) x");
  EXPECT_EQ(Sprintf("%.1f%%", 12.345), "12.3%");
  EXPECT_EQ(Sprintf("%.1fgb", 1.5), "1.5gb");
  // Zero padding goes after the sign: -42 in width 5 is "-" plus "0042".
  EXPECT_EQ(Sprintf("%05d", -42), "-0042");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  // On a string, %x hex-encodes each byte, so 0x01 and 0xab give "01ab".
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
  EXPECT_EQ(Sprintf("%d", uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(Sprintf("%.3s", "abcdef"), "abc");
}

TEST(Sprintf, WidthCountsCharactersNotBytes) {
  // "✓" is three bytes but one character.
  EXPECT_EQ(Sprintf("[%-3s]", "✓"), "[✓  ]");
  // "éé" is four bytes but two characters, so width 3 adds one space; counting bytes would add
  // none.
  EXPECT_EQ(Sprintf("[%3s]", "éé"), "[ éé]");
}

TEST(Sprintf, MissingArgumentIsVisible) {
  // A verb with no argument left prints %!s(MISSING) in its place rather than failing.
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Helpers, TrimSplitJoinCase) {
  EXPECT_EQ(TrimSpace(" \t\r\nx y\r\n "), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Splitting the empty string gives one empty piece, not none, and Lines must match this.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(ToLower("AbC-1"), "abc-1");
  EXPECT_EQ(ToUpper("php_fpm_bin"), "PHP_FPM_BIN");
  EXPECT_EQ(ReplaceAll("a\r\nb\r\n", "\r\n", "\n"), "a\nb\n");
  EXPECT_EQ(RuneCount("a✓b"), 3u);
}

// Lines gives what Split(s, "\n") gives, the last piece included.
TEST(Helpers, LinesAsSplitGivesThem) {
  for (std::string_view s : {"", "\n", "a", "a\n", "a\n\nb", "\n\n\n", "a\r\nb"}) {
    std::vector<std::string> got;
    Lines lines(s);
    // Lines must also yield the empty last piece after a trailing line feed, as Split does: "a\n"
    // gives {"a", ""}.
    for (std::string_view l; lines.Next(&l);) got.emplace_back(l);
    EXPECT_EQ(got, Split(s, "\n")) << Quote(s);
  }
}

TEST(FormatFloat, ShortestAndFixed) {
  EXPECT_EQ(FormatFloat(100.0, 'g', -1), "100");
  EXPECT_EQ(FormatFloat(0.5, 'g', -1), "0.5");
  EXPECT_EQ(FormatFloat(1.0, 'f', 1), "1.0");
}

}  // namespace
}  // namespace zun::strfmt

namespace zun::strfmt {
namespace {

TEST(Helpers, FieldsAndDecodeRune) {
  EXPECT_EQ(Fields("  127.0.0.1\ta.test  b.test \r"), (std::vector<std::string>{"127.0.0.1", "a.test", "b.test"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  int32_t r = 0;
  // DecodeRune returns how many bytes it read at the offset and stores the code point: three bytes
  // here for U+2713.
  EXPECT_EQ(DecodeRune("\xe2\x9c\x93", 0, &r), 3u);
  EXPECT_EQ(r, 0x2713);
  // An invalid byte is read as one byte with the value -1, so a caller can step past it.
  EXPECT_EQ(DecodeRune("a\xff", 1, &r), 1u);
  EXPECT_EQ(r, -1);
}

// A character that the end of a piece cuts short is held back whole;
// complete text, stray bytes and ASCII are not.
TEST(Helpers, CompleteUTF8Prefix) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"ok", 2},
      {"a\xe2\x9c\x93", 4},
      {"a\xe2\x9c", 1},
      {"a\xe2", 1},
      {"\xc3", 0},
      {"\xc3\xa9", 2},
      {"x\xf0\x9f\x98", 1},
      {"x\xf0\x9f\x98\x80", 5},
      {"x\x9c\x93", 3},
      {"x\xff", 2},
  };
  // The result is the length that may be emitted now: "a\xe2\x9c" gives 1, holding back an
  // unfinished three-byte character, while continuation bytes with no lead byte, as in
  // "x\x9c\x93", are not held back.
  for (const auto& c : cases) EXPECT_EQ(CompleteUTF8Prefix(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace zun::strfmt

namespace zun::strfmt {
namespace {

TEST(EscapeControls, ControlsBecomeHexOtherTextStays) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, tab\there ✓", "plain text, tab\there ✓"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"line\nnext\rover", "line\\x0anext\\x0dover"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m and \xc2\x85", "c1 \\x9b31m and \\x85"},
      {"stray \x9b byte", "stray \\x9b byte"},
      {"latin \xc2\xa0 and bad \xff", "latin \xc2\xa0 and bad \xff"},
  };
  // Tabs and characters from U+00A0 up stay as they are; C0 controls, DEL and the C1 range,
  // whether well encoded or met as a stray byte, become \x and two hex digits; a byte like 0xff
  // stays raw.
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(EscapeLines, BreaksContinueIndentedOtherControlsStayHex) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"one line", "one line"},
      {"first\nsecond", "first\n  second"},
      {"a\n\nb", "a\n  \n  b"},
      {"\nlead", "\n  lead"},
      {"crlf\r\nnext\x1b[2J", "crlf\\x0d\n  next\\x1b[2J"},
      // Nothing follows a final line feed: it shows, as a control would.
      {"ends\n", "ends\\x0a"},
      {"two\nends\n", "two\n  ends\\x0a"},
  };
  // Only a line feed with text after it becomes a real break plus the indent, while a carriage
  // return still shows as \x0d.
  for (const auto& c : cases) EXPECT_EQ(EscapeLines(c.in, "  "), c.want) << c.in;
}

// Escaping rune by rune, as it was done before plain runs were copied in
// one piece: the reference the fast way must match.
std::string refEscapeControls(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    int32_t r;
    size_t n = DecodeRune(s, i, &r);
    // An invalid byte decodes as -1, so its raw value is tested instead; that is why a stray 0x9b
    // is escaped like U+009B.
    int32_t code = r < 0 ? static_cast<unsigned char>(s[i]) : r;
    if ((code < 0x20 && code != '\t') || code == 0x7f || (code >= 0x80 && code <= 0x9f)) {
      out += "\\x";
      // Codes reaching here are at most 0x9f, so two hex digits always suffice: 0x1b gives "1b".
      out += hex[code >> 4];
      out += hex[code & 15];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Every byte alone and after plain text, then generated strings mixing
// plain text, every byte value, valid and broken UTF-8, C1 controls, tabs
// and DEL (fixed seed: the same cases every run).
TEST(EscapeControls, MatchesTheReferenceOverGeneratedText) {
  for (int b = 0; b < 256; ++b) {
    // Each byte is tried alone, after text ending in a tab, and after the unfinished lead byte
    // 0xc3, where it may complete or break a character.
    for (std::string prefix : {"", "ab\t", "x\xc3"}) {
      std::string in = prefix + static_cast<char>(b) + "z";
      ASSERT_EQ(EscapeControls(in), refEscapeControls(in)) << b;
    }
  }
  const std::vector<std::string> pieces = {"plain", " ", "\t", "\x7f", "\x1b[0m", "\n", "\r", std::string(1, '\0'),
                                           "\xc2\x85", "\xc2\x9f", "\xc2\xa0", "\xc2", "\xe2\x9c\x93", "\xe2\x9c",
                                           "\xf0\x9f\x98\x80", "\xf0\x9f", "\xed\xa0\x80", "\xc0\xaf", "\xff", "\x80"};
  // The fixed seed yields the same 4000 strings every run, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  for (int k = 0; k < 4000; ++k) {
    std::string in;
    // Each string joins zero to nine parts; about one in four is a random byte, the others come
    // from pieces.
    for (size_t n = rng() % 10; n > 0; --n) {
      if (rng() % 4 == 0) {
        in += static_cast<char>(rng() % 256);
      } else {
        in += pieces[rng() % pieces.size()];
      }
    }
    ASSERT_EQ(EscapeControls(in), refEscapeControls(in)) << Quote(in);
  }
}

}  // namespace
}  // namespace zun::strfmt
