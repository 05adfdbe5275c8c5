#include "zunlock/zunlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../testutil.h"

namespace zun::zunlock {
namespace {

using testutil::TempDir;
namespace fs = std::filesystem;

TEST(Acquire, NothingToLockWithoutAWorkspace) {
  TempDir dir;
  auto none = Acquire("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto missing = Acquire(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Acquire, HoldsUntilReleaseAndFileStays) {
  TempDir dir;
  auto first = Acquire(dir.path());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(fs::exists(dir / ".zun.lock"));
  EXPECT_EQ(fs::status(dir / ".zun.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // flock locks belong to the open file, so a second open in this process
  // conflicts exactly like another run would.
  auto second = Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrLockHeld));
  EXPECT_EQ(second.error().Message(), "another zun command is already running (could not lock " +
                                          (dir / ".zun.lock") + "): resource temporarily unavailable");

  (*first)->Release();
  (*first)->Release();
  auto third = Acquire(dir.path());
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
  EXPECT_TRUE(fs::exists(dir / ".zun.lock"));
}

// Made 0644 whatever the umask, so a run by another account can still open
// a lock that root made first.
TEST(Acquire, NewLockFileIs0644UnderAStrictUmask) {
  TempDir dir;
  mode_t old = umask(077);
  auto h = Acquire(dir.path());
  umask(old);
  ASSERT_TRUE(h);
  EXPECT_EQ(fs::status(dir / ".zun.lock").permissions() & fs::perms::all, fs::perms(0644));
}

TEST(Acquire, LockFileIsCloseOnExec) {
  TempDir dir;
  auto h = Acquire(dir.path());
  ASSERT_TRUE(h);
  // Find the descriptor open on the lock file and check its flag.
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.string() != dir / ".zun.lock") continue;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST(Acquire, OtherFailuresAreNotBusy) {
  TempDir dir;
  // A folder where the lock file should be: it cannot be opened.
  fs::create_directories(dir / "ws/.zun.lock");
  auto r = Acquire(dir / "ws");
  ASSERT_FALSE(r);
  EXPECT_FALSE(errors::Is(r.error(), ErrLockHeld));
  EXPECT_EQ(r.error().Message(), "cannot open lock file " + (dir / "ws/.zun.lock") + ": open " +
                                     (dir / "ws/.zun.lock") + ": is a directory");
  // A root that cannot be examined for another reason than absence.
  testutil::writeText(dir / "file", "x");
  auto notDir = Acquire(dir / "file/ws");
  ASSERT_FALSE(notDir);
  EXPECT_FALSE(errors::Is(notDir.error(), ErrLockHeld));
  EXPECT_EQ(notDir.error().Message(), "cannot examine workspace " + (dir / "file/ws") + ": stat " +
                                          (dir / "file/ws") + ": not a directory");
}

}  // namespace
}  // namespace zun::zunlock
