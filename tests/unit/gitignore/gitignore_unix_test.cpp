/*
 * Loads a regular file, a link to a device, a named pipe, and files just over and just under
 * kMaxFileSize. Only the regular files within the limit are parsed; the others fail with a message
 * naming the path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../testutil.h"
#include "gitignore/gitignore.h"

namespace zun::gitignore {
namespace {

TEST(Load, ReadsARegularFileAndRefusesOthers) {
  testutil::TempDir dir;
  {
    std::ofstream(dir / ".gitignore") << "*.log\n";
  }
  auto m = Load(dir / ".gitignore");
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_TRUE((*m)->Match("x.log", false));

  // A link to a device, a named pipe and an oversized file are refused
  // instead of read without end (or blocking).
  symlink("/dev/zero", (dir / "zero").c_str());
  auto zero = Load(dir / "zero");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "read " + dir / "zero" + ": not a regular file");

  mkfifo((dir / "fifo").c_str(), 0600);
  auto fifo = Load(dir / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), "read " + dir / "fifo" + ": not a regular file");

  {
    std::ofstream big(dir / "big");
    // One byte past kMaxFileSize, so the size check must refuse it.
    big << std::string(kMaxFileSize + 1, '#');
  }
  auto tooBig = Load(dir / "big");
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().Message(), "read " + dir / "big" + ": larger than 1048576 bytes");
  {
    std::ofstream exact(dir / "exact");
    // kMaxFileSize - 4 hashes plus "\nx\n" make kMaxFileSize - 1 bytes; the hash line is a
    // comment, so "x" is the only rule.
    exact << std::string(kMaxFileSize - 4, '#') << "\nx\n";
  }
  auto exact = Load(dir / "exact");
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  EXPECT_TRUE((*exact)->Match("x", false));
}

}  // namespace
}  // namespace zun::gitignore
