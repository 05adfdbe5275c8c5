#include "gitignore/gitignore.h"

#include <gtest/gtest.h>

#include "../testutil.h"

namespace zun::gitignore {
namespace {

struct Case {
  std::string file;
  std::string path;
  bool isDir;
  bool ignored;
};

TEST(Matcher, Table) {
  const Case cases[] = {
      // The last matching rule wins.
      {"*.log\n!keep.log\n", "keep.log", false, false},
      {"*.log\n!keep.log\n", "sub/keep.log", false, false},
      {"*.log\n!keep.log\n", "err.log", false, true},
      {"*.log\n!keep.log\n", "deep/er/x.log", false, true},
      {"!keep.log\n*.log\n", "keep.log", false, true},
      {"*.log\n", "log", false, false},
      // Directory-only rules.
      {"dist/\n", "dist", true, true},
      {"dist/\n", "a/b/dist", true, true},
      {"dist/\n", "dist", false, false},
      // Anchoring.
      {"/vendor\n", "vendor", true, true},
      {"/vendor\n", "x/vendor", true, false},
      {"vendor\n", "x/vendor", true, true},
      {"vendor\n", "x/y/vendor", false, true},
      {"docs/*.md\n", "docs/a.md", false, true},
      {"docs/*.md\n", "docs/sub/a.md", false, false},
      {"docs/*.md\n", "x/docs/a.md", false, false},
      {"**/cache\n", "cache", true, true},
      {"**/cache\n", "a/b/cache", true, true},
      {"logs/**\n", "logs", true, true},
      {"logs/**\n", "logs/a/b.txt", false, true},
      {"logs/**\n", "x/logs", true, false},
      {"a/**/b\n", "a/b", false, true},
      {"a/**/b\n", "a/x/b", false, true},
      {"a/**/b\n", "a/x/y/b", false, true},
      {"a/**/b\n", "a/x/y/c", false, false},
      {"build\n", "build", true, true},
      {"build\n", "src/build", true, true},
      {"build\n", "build/app.js", false, false},
      // Escaped hash and exclamation mark; a plain hash starts a comment.
      {"\\#notes\n", "#notes", false, true},
      {"\\#notes\n", "a/#notes", false, true},
      {"#notes\n", "#notes", false, false},
      {"\\!important\n", "!important", false, true},
      {"\\!important\n", "important", false, false},
      // Trailing blanks are not part of a pattern; leading ones are.
      {"name  \t\n", "name", false, true},
      {"  name\n", "name", false, false},
      {"  name\n", "  name", false, true},
      // Carriage-return line ends.
      {"*.tmp\r\n!keep.tmp\r\n", "a.tmp", false, true},
      {"*.tmp\r\n!keep.tmp\r\n", "keep.tmp", false, false},
      // Classes: "^" negates, "!" is a member.
      {"[!a]x\n", "!x", false, true},
      {"[!a]x\n", "ax", false, true},
      {"[!a]x\n", "bx", false, false},
      {"[^a]x\n", "bx", false, true},
      {"[^a]x\n", "ax", false, false},
      {"file[0-9].txt\n", "file7.txt", false, true},
      {"file[0-9].txt\n", "filex.txt", false, false},
      {"?.c\n", "é.c", false, true},
      {"*.c\n", ".c", false, true},
      {"a\\*b\n", "a*b", false, true},
      {"a\\*b\n", "axb", false, false},
      {"x**y\n", "xzzy", false, true},
      // A malformed glob matches nothing.
      {"[abc\n", "[abc", false, false},
      {"[]a]\n", "a", false, false},
      {"trail\\\n", "trail\\", false, false},
      // Nothing to match.
      {"", "anything", false, false},
      {"# only\n# comments\n", "only", false, false},
      {"!\n/\n", "x", false, false},
      // Leading and trailing slashes on the path do not matter.
      {"dist/\n", "/dist/", true, true},
      {"*\n", "", false, false},
      {"*\n", "///", true, false},
  };
  for (const auto& c : cases) {
    Matcher m = Parse(c.file);
    EXPECT_EQ(m.Match(c.path, c.isDir), c.ignored) << "file " << testing::PrintToString(c.file) << " path " << c.path;
  }
}

TEST(Matcher, ParseGivesRules) {
  Matcher m = Parse("dist\n/build/\n!keep\nlogs/**\n\n# c\n");
  ASSERT_EQ(m.rules.size(), 4u);
  EXPECT_EQ(m.rules[0].segs, (std::vector<std::string>{"**", "dist"}));
  EXPECT_EQ(m.rules[1].segs, (std::vector<std::string>{"build"}));
  EXPECT_TRUE(m.rules[1].dirOnly);
  EXPECT_TRUE(m.rules[2].negate);
  EXPECT_EQ(m.rules[3].segs, (std::vector<std::string>{"logs", "**"}));
}

// Patterns that keep a backtracking matcher busy for hours (the run would
// hit the test time-out) are answered in polynomial time.
TEST(Matcher, HostilePatternsStayPolynomial) {
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "**/";
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  std::string glob = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  std::string name(4000, 'a');

  EXPECT_FALSE(Parse(stars + "x\n").Match(deep + "y", false));
  EXPECT_TRUE(Parse(stars + "x\n").Match(deep + "x", false));
  EXPECT_FALSE(Parse(glob + "\n").Match(name, false));
  EXPECT_TRUE(Parse(glob + "\n").Match(name + "b", false));
}

// Ignore files of the largest size read, built to cost a matcher that
// re-reads its rules for every path minutes per path: one rule of some
// 350,000 "**" segments, one glob of a million characters, and 16,000
// backtracking globs. A tree's worth of paths is answered, and rightly.
TEST(Matcher, FullSizeHostileFilesAnswerATree) {
  std::string stars;
  while (stars.size() + 5 < kMaxFileSize) stars += "**/";
  stars += "x\n";
  std::string giant;
  while (giant.size() + 4 < kMaxFileSize) giant += "*a";
  const size_t giantAs = giant.size() / 2;
  giant += "b\n";
  const std::string glob = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n";
  std::string many;
  while (many.size() + glob.size() <= kMaxFileSize) many += glob;
  const Matcher starsM = Parse(stars), giantM = Parse(giant), manyM = Parse(many);
  ASSERT_EQ(manyM.rules.size(), kMaxFileSize / glob.size());

  for (int i = 0; i < 3000; ++i) {
    std::string dir = "d" + std::to_string(i % 10) + "/e/f/";
    std::string file = dir + "file" + std::to_string(i) + ".txt";
    EXPECT_FALSE(starsM.Match(file, false)) << file;
    EXPECT_TRUE(starsM.Match(dir + "x", i % 2 == 0)) << dir;
    EXPECT_FALSE(giantM.Match(file, false)) << file;
    EXPECT_FALSE(manyM.Match(file, false)) << file;
    EXPECT_TRUE(manyM.Match(dir + std::string(30 + i % 40, 'a') + "b", false)) << dir;
    EXPECT_FALSE(manyM.Match(dir + std::string(29, 'a') + "b", false)) << dir;
  }
  EXPECT_TRUE(giantM.Match("sub/" + std::string(giantAs, 'a') + "b", false));
  EXPECT_FALSE(giantM.Match("sub/" + std::string(giantAs - 1, 'a') + "b", false));
}

TEST(Load, MissingFileMeansNoMatcher) {
  testutil::TempDir dir;
  auto m = Load(dir / ".gitignore");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_FALSE(m->has_value());
}

}  // namespace
}  // namespace zun::gitignore
