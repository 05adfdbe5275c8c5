// The read-back of a file while it is written: through a handle of the
// writer's own file, and never left waiting for a writer that is gone.
#include "osutil/follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "../testutil.h"
#include "osutil/file.h"

namespace zun::osutil {
namespace {

using testutil::TempDir;

// What the reader was handed, and its verdict.
struct Seen {
  std::string data;
  bool ended = false;
};

bool startFollowing(FileFollower& follower, File* in, WriteProgress* progress, Seen* seen) {
  return follower.Start(
      in, progress,
      [seen](std::string_view piece) {
        seen->data.append(piece);
        return Error{};
      },
      [seen] {
        seen->ended = true;
        return Error{};
      });
}

// The name may come to stand for another file while the writer works: the
// reader still reads the one written.
TEST(FileFollower, ReadsTheWrittenFileWhateverItsNameNamesNow) {
  TempDir dir;
  const std::string path = dir / "archive.partial";
  auto out = File::CreateNew(path, 0600);
  ASSERT_TRUE(out) << out.error().Message();
  auto in = out->Reopen();
  ASSERT_TRUE(in) << in.error().Message();
  Seen seen;
  WriteProgress progress;
  FileFollower follower;
  ASSERT_TRUE(startFollowing(follower, &*in, &progress, &seen));
  ASSERT_FALSE(out->Write("first "));
  progress.Add(6);
  ASSERT_FALSE(Rename(path, dir / "moved"));
  testutil::writeText(path, "another file");
  ASSERT_FALSE(out->Write("second"));
  progress.Add(6);
  ASSERT_FALSE(out->Close());
  progress.Finish(true);
  EXPECT_FALSE(follower.Join());
  EXPECT_EQ(seen.data, "first second");
  EXPECT_TRUE(seen.ended);
}

// A writer that ends by an exception never finishes its progress: the
// follower gives up for it as it goes, so its reader ends instead of
// waiting for more forever (which held the run up for good).
TEST(FileFollower, AWriterThatThrowsLeavesNoReaderWaiting) {
  TempDir dir;
  const std::string path = dir / "archive.partial";
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  std::thread([path, done] {
    Seen seen;
    try {
      auto out = File::CreateNew(path, 0600);
      if (!out) throw std::logic_error(out.error().Message());
      auto in = out->Reopen();
      if (!in) throw std::logic_error(in.error().Message());
      WriteProgress progress;
      FileFollower follower;
      if (!startFollowing(follower, &*in, &progress, &seen)) throw std::logic_error("no thread");
      if (auto err = out->Write("first piece")) throw std::logic_error(err.Message());
      progress.Add(11);
      throw std::runtime_error("the writer failed");
    } catch (const std::runtime_error& e) {
      done->set_value(std::string(e.what()) + (seen.ended ? ", and the file was judged whole" : ""));
    } catch (const std::logic_error& e) {
      done->set_value(std::string("set-up: ") + e.what());
    }
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the reader still waits";
  EXPECT_EQ(result.get(), "the writer failed");
}

}  // namespace
}  // namespace zun::osutil
