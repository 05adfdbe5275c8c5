#include "pathutil/pathutil.h"

#include <gtest/gtest.h>

namespace zun::pathutil {
namespace {

TEST(Clean, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"a//b", "a/b"},        {"/a/./b/", "/a/b"},
      {"a/../..", ".."}, {"/../a", "/a"},      {"./", "."},            {"a/b/../../../c", "../c"},
      {"//x", "/x"},     {"/srv/zun/", "/srv/zun"}, {"a\\b", "a\\b"},
      // Already clean, or one step from it.
      {"a", "a"},        {"/a/b", "/a/b"},     {".", "."},             {"..", ".."},
      {"/..", "/"},      {"a/..b/c.", "a/..b/c."}, {"a/b/.", "a/b"},   {"a/b/..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix::Clean(c.in), c.want) << c.in;
}

TEST(Join, SkipsEmptyAndCleans) {
  EXPECT_EQ(posix::Join({"/srv/zun/", "domains"}), "/srv/zun/domains");
  EXPECT_EQ(posix::Join({"", ".zun", "config"}), ".zun/config");
  EXPECT_EQ(posix::Join({"", ""}), "");
  EXPECT_EQ(posix::Join({"~/zun", "ssl", "acme"}), "~/zun/ssl/acme");
  EXPECT_EQ(posix::Join({"a/", "/b"}), "a/b");
}

TEST(DirBaseExt, Table) {
  EXPECT_EQ(posix::Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(posix::Dir("c"), ".");
  EXPECT_EQ(posix::Dir("/c"), "/");
  EXPECT_EQ(posix::Base("/a/b/"), "b");
  EXPECT_EQ(posix::Base("/"), "/");
  EXPECT_EQ(posix::Ext("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(posix::Ext("/a.b/c"), "");
  EXPECT_TRUE(posix::IsAbs("/x"));
  EXPECT_FALSE(posix::IsAbs("x"));
}

// Windows paths: both separators read, backslashes written, the volume kept.
TEST(WindowsClean, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"C:\\", "C:\\"},
      {"C:/ProgramData//zun/", "C:\\ProgramData\\zun"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:", "C:."},
      {"C:a\\..", "C:."},
      {"a/b\\..\\c", "a\\c"},
      {"\\\\srv\\share\\x\\..", "\\\\srv\\share\\"},
      {"//srv/share/x", "\\\\srv\\share\\x"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"Z:\\tmp\\日本\\.\\zun", "Z:\\tmp\\日本\\zun"},
      {"a\\b", "a\\b"},
      {"\\a", "\\a"},
      {"/a", "\\a"},
      {"a\\..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::Clean(c.in), c.want) << c.in;
}

TEST(WindowsJoin, ConvertsSlashesOfConfiguredValues) {
  EXPECT_EQ(windows::Join({"C:\\ProgramData", "zun"}), "C:\\ProgramData\\zun");
  EXPECT_EQ(windows::Join({"D:/srv/zun/", "domains", "com-example"}), "D:\\srv\\zun\\domains\\com-example");
  EXPECT_EQ(windows::Join({"C:", "x"}), "C:x");
  EXPECT_EQ(windows::Join({"a\\", "\\\\b"}), "a\\b");
  EXPECT_EQ(windows::Join({"", ""}), "");
  EXPECT_EQ(windows::Join(std::vector<std::string>{"C:\\zun", ".zun.lock"}), "C:\\zun\\.zun.lock");
}

TEST(WindowsDirBaseExt, Table) {
  EXPECT_EQ(windows::Dir("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(windows::Dir("C:\\a"), "C:\\");
  EXPECT_EQ(windows::Dir("C:/a/b.txt"), "C:\\a");
  EXPECT_EQ(windows::Dir("x"), ".");
  EXPECT_EQ(windows::Dir("\\\\srv\\share\\f"), "\\\\srv\\share\\");
  EXPECT_EQ(windows::Dir("\\\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(windows::Base("C:\\a\\b\\"), "b");
  EXPECT_EQ(windows::Base("C:/a/b.conf"), "b.conf");
  EXPECT_EQ(windows::Base("C:\\"), "\\");
  EXPECT_EQ(windows::Ext("C:\\a.b\\c"), "");
  EXPECT_EQ(windows::Ext("C:\\a\\SQLCMD.EXE"), ".EXE");
  EXPECT_EQ(windows::VolumeName("C:\\x"), "C:");
  EXPECT_EQ(windows::VolumeName("\\\\srv\\share\\x"), "\\\\srv\\share");
  EXPECT_EQ(windows::VolumeName("\\x"), "");
  EXPECT_TRUE(windows::IsAbs("C:\\x"));
  EXPECT_TRUE(windows::IsAbs("c:/x"));
  EXPECT_TRUE(windows::IsAbs("\\\\srv\\share\\x"));
  EXPECT_FALSE(windows::IsAbs("C:x"));
  EXPECT_FALSE(windows::IsAbs("\\x"));
  EXPECT_FALSE(windows::IsAbs("/x"));
}

// The namespace-level functions are the build's own flavour.
TEST(Native, MatchesTheBuild) {
#ifdef _WIN32
  EXPECT_EQ(Join({"C:/zun", "ssl"}), "C:\\zun\\ssl");
  EXPECT_EQ(Separator, '\\');
#else
  EXPECT_EQ(Join({"/zun", "ssl"}), "/zun/ssl");
  EXPECT_EQ(Separator, '/');
#endif
}

}  // namespace
}  // namespace zun::pathutil
