// The hosts file of the Windows build: where it is, and the managed block
// in a file whose lines end in CR LF, as Windows writes it.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "hostsfile/hostsfile.h"

namespace zun::hostsfile {
namespace {

using testutil::readText;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

// Each case sets both variables only for its own iteration. A non-empty ZUN_HOSTS_FILE wins
// outright, and the third case shows that empty values for both fall back to C:\Windows, as unset
// ones do.
TEST(Path, SystemRootOrTheSetting) {
  struct Case {
    std::optional<std::string> systemRoot, setting;
    std::string want;
  } cases[] = {
      {"D:\\Win", std::nullopt, "D:\\Win\\System32\\drivers\\etc\\hosts"},
      {std::nullopt, std::nullopt, "C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {"", "", "C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {"D:\\Win", "E:\\hosts", "E:\\hosts"},
  };
  for (const auto& c : cases) {
    ScopedEnv root("SystemRoot", c.systemRoot);
    ScopedEnv setting("ZUN_HOSTS_FILE", c.setting);
    EXPECT_EQ(Path(), c.want);
  }
}

TEST(Block, CrLfLinesKeepTheirEndsAndEntriesLoseTheCr) {
  TempDir dir;
  std::string path = dir / "hosts";
  // Pointing ZUN_HOSTS_FILE at the temporary file makes every call below read and write it instead
  // of the system hosts file.
  ScopedEnv setting("ZUN_HOSTS_FILE", path);
  writeText(path,
            "# Copyright (c) 1993-2009 Microsoft Corp.\r\n"
            "127.0.0.1       localhost\r\n"
            "\r\n"
            "# >>> ZUN-HOSTS >>>\r\n"
            "127.0.0.1 b.test\r\n"
            "# <<< ZUN-HOSTS <<<\r\n");
  // The CR before each LF is not part of the entry, so the name comes back as "b.test", not
  // "b.test\r".
  EXPECT_EQ(ListHosts().value(), std::vector<std::string>{"b.test"});
  EXPECT_TRUE(EntryExists("b.test").value());
  // Add and Remove give a false value when they succeed, so ASSERT_FALSE stops the test at the
  // first failing edit.
  ASSERT_FALSE(Add("a.test"));
  // The new entry lands ahead of b.test with the same CR LF ending, and every line outside the
  // block is unchanged.
  EXPECT_EQ(readText(path),
            "# Copyright (c) 1993-2009 Microsoft Corp.\r\n"
            "127.0.0.1       localhost\r\n"
            "\r\n"
            "# >>> ZUN-HOSTS >>>\r\n"
            "127.0.0.1 a.test\r\n"
            "127.0.0.1 b.test\r\n"
            "# <<< ZUN-HOSTS <<<\r\n");
  EXPECT_EQ(ListHosts().value(), (std::vector<std::string>{"a.test", "b.test"}));
  ASSERT_FALSE(Remove("b.test"));
  ASSERT_FALSE(Remove("a.test"));
  // Removing the block's last entry drops its two marker lines as well, leaving only the lines
  // that were outside it.
  EXPECT_EQ(readText(path), "# Copyright (c) 1993-2009 Microsoft Corp.\r\n127.0.0.1       localhost\r\n\r\n");

  // A file without a block gets one with its own line ends.
  ASSERT_FALSE(Add("c.test"));
  // The new block goes straight after the blank line already there, with no separator added.
  EXPECT_EQ(readText(path),
            "# Copyright (c) 1993-2009 Microsoft Corp.\r\n127.0.0.1       localhost\r\n\r\n"
            "# >>> ZUN-HOSTS >>>\r\n127.0.0.1 c.test\r\n# <<< ZUN-HOSTS <<<\r\n");
}

}  // namespace
}  // namespace zun::hostsfile
