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
      {"//x", "/x"},     {"/srv/zun/", "/srv/zun"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Join, SkipsEmptyAndCleans) {
  EXPECT_EQ(Join({"/srv/zun/", "domains"}), "/srv/zun/domains");
  EXPECT_EQ(Join({"", ".zun", "config"}), ".zun/config");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"~/zun", "ssl", "acme"}), "~/zun/ssl/acme");
}

TEST(DirBaseExt, Table) {
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Dir("/c"), "/");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Ext("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("/a.b/c"), "");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
}

}  // namespace
}  // namespace zun::pathutil
