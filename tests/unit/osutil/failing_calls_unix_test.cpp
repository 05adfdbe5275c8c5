// Write paths whose later steps fail: the caller is told, and what the
// earlier steps did is undone or left for recovery.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "../failing_calls_unix.h"
#include "../testutil.h"
#include "osutil/file.h"

namespace zun::osutil {
namespace {

using testutil::readText;
using testutil::TempDir;
using testutil::writeText;
namespace fs = std::filesystem;

using testutil::FailingCall;
using testutil::renamesTo;
using testutil::unlinksOf;
using testutil::withFailingCalls;

// Where the file system has no rename that refuses a taken name, the file
// is linked to its new name and the old name removed; when that removal
// fails, the new name is taken back (the file is not left under both) and
// the caller told; when that fails too, both are told.
TEST(RenameNoReplace, ALinkWhoseOldNameStaysIsTakenBack) {
  TempDir dir;
  const std::string from = dir / "file.partial", to = dir / "file";
  // An ordinary account's run: root's own acts from the folders it holds.
  const uid_t account = geteuid() == 0 ? 65534 : 0;
  if (account != 0) {
    ASSERT_EQ(chown(dir.path().c_str(), account, account), 0);
  }
  const std::vector<FailingCall> noFlag = {{SYS_renameat2, 0, nullptr, EINVAL}};
  auto calls = [&](std::vector<std::vector<FailingCall>> more) {
    auto all = noFlag;
    for (const auto& m : more) all.insert(all.end(), m.begin(), m.end());
    return all;
  };

  writeText(from, "data");
  if (account != 0) {
    ASSERT_EQ(chown(from.c_str(), account, account), 0);
  }
  EXPECT_EQ(withFailingCalls(noFlag, [&] { return RenameNoReplace(from, to); }, account), "");
  EXPECT_EQ(readText(to), "data");
  EXPECT_FALSE(fs::exists(from));

  fs::rename(to, from);
  EXPECT_EQ(withFailingCalls(calls({unlinksOf(from.c_str(), EPERM)}), [&] { return RenameNoReplace(from, to); },
                             account),
            "rename " + from + " " + to + ": operation not permitted");
  EXPECT_EQ(readText(from), "data");
  EXPECT_FALSE(fs::exists(to));

  EXPECT_EQ(withFailingCalls(calls({unlinksOf(from.c_str(), EPERM), unlinksOf(to.c_str(), EACCES)}),
                             [&] { return RenameNoReplace(from, to); },
                             account),
            "rename " + from + " " + to + ": operation not permitted (additionally failed to remove " + to +
                ": permission denied)");
  EXPECT_EQ(readText(from), "data");
  EXPECT_EQ(readText(to), "data");
}

// An exchange of three renames whose undo fails says so, and never puts
// one entry over the other: RecoverExchange then finds each name's entry.
TEST(Exchange, AFailedUndoIsToldAndLosesNothing) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b", side = ExchangeSide(a);
  auto folder = Folder::Open(dir.path(), false);
  ASSERT_TRUE(folder) << folder.error().Message();
  // The names the renames are given (the filter knows a path by its place
  // in memory).
  const std::string an = "a", bn = "b";
  auto fill = [&] {
    fs::remove_all(a);
    fs::remove_all(b);
    fs::remove_all(side);
    writeText(a + "/f", "a\n");
    writeText(b + "/f", "b\n");
  };
  struct Case {
    const char* name;
    const std::string& refusedTarget;  // every rename to that name fails
    std::string message;
    std::string inA, inB;  // after RecoverExchange
  };
  const std::string refused = ": operation not permitted";
  const Case cases[] = {
      // b cannot come to a, nor a's entry go back.
      {"second rename", an,
       "exchange " + a + " " + b + ": rename " + b + " " + a + refused + " (additionally failed to restore " + a +
           ": rename " + side + " " + a + refused + ")",
       "a\n", "b\n"},
      // a's entry cannot go to b, nor b's come back: a keeps b's entry.
      {"third rename", bn,
       "exchange " + a + " " + b + ": rename " + side + " " + b + refused + " (additionally failed to restore " + b +
           ": rename " + a + " " + b + refused + ")",
       "b\n", "a\n"},
  };
  for (const auto& c : cases) {
    fill();
    EXPECT_EQ(withFailingCalls(renamesTo(c.refusedTarget.c_str(), EPERM), [&] { return exchangeByRenames(*folder, an, bn); }),
              c.message)
        << c.name;
    ASSERT_FALSE(RecoverExchange(*folder, an, bn)) << c.name;
    EXPECT_EQ(readText(a + "/f"), c.inA) << c.name;
    EXPECT_EQ(readText(b + "/f"), c.inB) << c.name;
    EXPECT_FALSE(fs::exists(side)) << c.name;
  }
}

}  // namespace
}  // namespace zun::osutil
