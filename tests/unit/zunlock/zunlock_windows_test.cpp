// The workspace lock of the Windows build: byte 0 of ZUN_HOME\.zun.lock.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "osutil/osutil.h"
#include "zunlock/lock_windows.h"
#include "zunlock/zunlock.h"

namespace zun::zunlock {
namespace {

using testutil::TempDir;
using testutil::widen;

// Tests the Windows workspace lock through Acquire and the lower-level lockFile, unlockFile and
// lockFileWith. Acquire returns a null handle for an empty or absent root and creates nothing
// there; otherwise it creates the lock file and holds it until Release. A second Acquire in the
// same process then fails with ErrLockHeld. Opening failures, a missing procedure and an invalid
// handle give other errors.
TEST(Acquire, NothingToLockWithoutARoot) {
  TempDir dir;
  auto none = Acquire("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto missing = Acquire(dir / "zun");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  // Lstat failing on both paths shows that neither the root nor the lock file was made.
  EXPECT_FALSE(osutil::Lstat(dir / "zun"));
  EXPECT_FALSE(osutil::Lstat(dir / "zun/.zun.lock"));
}

TEST(Acquire, SecondHolderIsBusyUntilReleased) {
  TempDir dir;
  auto first = Acquire(dir.path());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  auto info = osutil::Stat(dir / ".zun.lock");
  ASSERT_TRUE(info);
  // The lock is held without writing anything, so the file stays empty.
  EXPECT_EQ(info->size, 0);

  auto second = Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrLockHeld));
  EXPECT_TRUE(second.error().Message().starts_with("another zun command is already running (could not lock " +
                                                   dir / ".zun.lock" + "): "))
      << second.error().Message();

  (*first)->Release();
  (*first)->Release();  // twice is harmless
  auto third = Acquire(dir.path());
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_NE(*third, nullptr);
  EXPECT_TRUE(osutil::Stat(dir / ".zun.lock"));  // stays on disk
}

// Only a byte held by another run is "busy"; everything else is its own
// error, so that "ssl sync --skip-if-busy" never passes over a failure.
TEST(Acquire, OtherFailuresAreNotBusy) {
  TempDir dir;
  testutil::writeText(dir / "root-is-a-file", "x");
  // With a regular file as the root, the failure comes from opening the lock file beneath it.
  auto notDir = Acquire(dir / "root-is-a-file");
  ASSERT_FALSE(notDir);
  EXPECT_FALSE(errors::Is(notDir.error(), ErrLockHeld));
  EXPECT_TRUE(notDir.error().Message().starts_with("cannot open lock file " + dir / "root-is-a-file/.zun.lock" +
                                                   ": open " + dir / "root-is-a-file/.zun.lock" + ": "))
      << notDir.error().Message();

  testutil::writeText(dir / "f", "");
  // Opened for reading only and sharing writes, so that the lockFile call below tests whether read
  // access is enough.
  HANDLE h = CreateFileW(widen(dir / "f").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // lockFileWith looks up the named procedure in kernel32.dll, so an unknown name fails that
  // lookup.
  auto missingFunction = lockFileWith(h, "LockFileExThatIsNotThere");
  ASSERT_TRUE(missingFunction);
  EXPECT_TRUE(missingFunction.Message().starts_with(
      "failed to find LockFileExThatIsNotThere procedure in kernel32.dll: "))
      << missingFunction.Message();
  EXPECT_FALSE(errors::Is(missingFunction, ErrLockHeld));

  // A handle opened for reading only takes the lock.
  EXPECT_FALSE(lockFile(h));
  EXPECT_FALSE(unlockFile(h));
  CloseHandle(h);
  // An invalid handle fails too, but not as busy.
  auto invalid = lockFile(INVALID_HANDLE_VALUE);
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(errors::Is(invalid, ErrLockHeld));
}

}  // namespace
}  // namespace zun::zunlock
