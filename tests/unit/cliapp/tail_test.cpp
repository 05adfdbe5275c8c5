#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../testutil.h"
#include "cliapp/host_internal.h"

namespace zun::cliapp {
namespace {

using testutil::TempDir;
using testutil::writeText;

Result<std::vector<std::string>> lastLinesOf(const std::string& path, int n) {
  auto f = osutil::File::Open(path);
  if (!f) return Fail(f.error());
  return lastNLines(*f, n);
}

TEST(LastLines, WindowsOfAFile) {
  TempDir dir;
  struct Case {
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\r\nb\r\nc\r", 5, {"a", "b", "c"}},
      {"a\n\nb\n", 3, {"a", "", "b"}},
      {"only\n", 100, {"only"}},
      {"", 3, {}},
      {"\n", 3, {""}},
      {"x\ry\n", 1, {"x\ry"}},
  };
  for (const auto& c : cases) {
    writeText(dir / "log", c.text);
    auto got = lastLinesOf(dir / "log", c.n);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(*got, c.want) << testing::PrintToString(c.text);
  }
}

TEST(LastLines, LongLinesUpToTheLimit) {
  TempDir dir;
  const size_t mib = 1024 * 1024;
  // Just under the limit, across many read pieces.
  writeText(dir / "log", "first\n" + std::string(mib - 1, 'x') + "\nlast\n");
  auto got = lastLinesOf(dir / "log", 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at(0).size(), mib - 1);
  EXPECT_EQ(got->at(1), "last");
  for (const std::string tail : {"\nlast\n", ""}) {
    writeText(dir / "log", "first\n" + std::string(mib, 'x') + tail);
    auto failed = lastLinesOf(dir / "log", 2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "read " + dir / "log" + ": a line is longer than 1 MiB");
  }
}

TEST(LastLines, CountWords) {
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {{"5", 5}, {"+7", 7}, {"0", 100}, {"-3", 100}, {"abc", 100}, {"", 100},
                        {" 5", 100}, {"5x", 100}, {"1", 1}, {"5000000000", 2147483647}, {"99999999999999999999", 100}};
  for (const auto& c : cases) EXPECT_EQ(tailLineCount(c.text), c.want) << c.text;
}

// Runs the follow loop with one scripted step before each pass: the steps
// change the file, the loop ends after the last one.
std::string follow(const std::string& path, const std::string& count,
                   const std::vector<std::function<void()>>& steps, Error* err = nullptr) {
  osutil::StringWriter out;
  size_t next = 0;
  Error e = tailFollowUntil(
      &out, path, count,
      [&] {
        if (next == steps.size()) return true;
        steps[next++]();
        return false;
      },
      std::chrono::milliseconds(0));
  if (err) *err = e;
  return out.str();
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

TEST(Follow, AppendedAndTruncatedLogs) {
  TempDir dir;
  std::string log = dir / "app.error.log";
  std::string lines;
  for (int i = 1; i <= 150; ++i) lines += "line " + std::to_string(i) + "\n";
  writeText(log, lines);

  std::string out = follow(log, "3", {
                                         [&] { append(log, "partial"); },
                                         [&] { append(log, " line\r\nnext\n"); },
                                         [&] { writeText(log, ""); },
                                         [&] {},
                                         [&] { append(log, "after truncation\n"); },
                                     });
  EXPECT_EQ(out, "line 148\nline 149\nline 150\npartial line\r\nnext\nafter truncation\n");

  // A truncation to a shorter text is printed from its start.
  writeText(log, "one\ntwo\n");
  EXPECT_EQ(follow(log, "5", {[&] { writeText(log, "x\n"); }, [&] {}}), "one\ntwo\nx\n");

  for (const char* count : {"0", "-1", "many"}) {
    writeText(log, lines);
    std::string all = follow(log, count, {});
    EXPECT_TRUE(all.starts_with("line 51\n")) << count;
    EXPECT_TRUE(all.ends_with("line 150\n")) << count;
  }
  writeText(log, "");
  EXPECT_EQ(follow(log, "5", {[&] { append(log, "first\n"); }}), "first\n");
}

TEST(Follow, LogsThatCannotBeRead) {
  TempDir dir;
  Error err;
  EXPECT_EQ(follow(dir / "missing.log", "5", {}, &err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot open log file: " + dir / "missing.log" + ": open " + dir / "missing.log" +
                               ": no such file or directory");
  writeText(dir / "long.log", "ok\n" + std::string(1024 * 1024, 'x') + "\n");
  EXPECT_EQ(follow(dir / "long.log", "5", {}, &err), "");
  EXPECT_EQ(err.Message(), "read " + dir / "long.log" + ": a line is longer than 1 MiB");
  std::filesystem::create_directory(dir / "folder.log");
  follow(dir / "folder.log", "5", {}, &err);
  EXPECT_EQ(err.Message(), "cannot open log file: " + dir / "folder.log" + ": read " + dir / "folder.log" +
                               ": is a directory");
}

TEST(Columns, ElasticTabStops) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a\tbb\tc\nccc\td\te\n", "a     bb   c\nccc   d    e\n"},
      // The text after a line's last tab is never padded.
      {"  [on]\tx\t-> y\tlast\n", "  [on]   x   -> y   last\n"},
      // Widths count characters, not bytes.
      {"✓\tx\n[on]\ty\n", "✓      x\n[on]   y\n"},
      // A line without the cell ends the column's block.
      {"aaaa\tb\nno tab\nc\td\n", "aaaa   b\nno tab\nc   d\n"},
      {"a\tb", "a   b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alignTabs(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace zun::cliapp
