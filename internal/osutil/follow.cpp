/*
 * Keeps a byte count shared between a writer and one follower thread, and runs that follower. The
 * writer calls Add after each write and Finish once; Wait blocks the follower until the count
 * grows past what it has read or the writer finishes. The follower's loop reads no further than
 * what was reported, passes each piece to the check, and stores the first failure in result_,
 * which Join returns once the thread has ended. The destructor finishes the progress as given up,
 * so a thread still waiting wakes and exits before it is joined.
 */
#include "follow.h"

#include <algorithm>
#include <memory>

#include "file.h"

namespace zun::osutil {

namespace {
constexpr size_t kBufferSize = 256 * 1024;
}  // namespace

void WriteProgress::Add(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    written_ += bytes;
  }
  cv_.notify_one();
}

void WriteProgress::Finish(bool complete) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    finished_ = true;
    complete_ = complete;
  }
  cv_.notify_one();
}

uint64_t WriteProgress::Wait(uint64_t have, bool* finished, bool* complete) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers spurious wakeups and a notify sent before this wait began.
  cv_.wait(lock, [&] { return written_ > have || finished_; });
  *finished = finished_;
  *complete = complete_;
  return written_;
}

FileFollower::~FileFollower() {
  if (!thread_.joinable()) return;
  progress_->Finish(false);
  thread_.join();
}

bool FileFollower::Start(File* in, WriteProgress* progress, Check check, End end) {
  auto follow = [this, in, progress, check = std::move(check), end = std::move(end)] {
    std::unique_ptr<char[]> buf(new char[kBufferSize]);
    uint64_t read = 0;
    while (true) {
      bool finished = false;
      bool complete = false;
      uint64_t written = progress->Wait(read, &finished, &complete);
      if (finished && !complete) return;  // given up: nothing to verify
      // Once the writer is done, read to the end of the file whatever the
      // count says; before that, only what was written.
      size_t want = finished ? kBufferSize : static_cast<size_t>(std::min<uint64_t>(written - read, kBufferSize));
      auto n = in->Read(buf.get(), want);
      if (!n) {
        result_ = n.error();
        return;
      }
      if (*n == 0) {
        // End of file before the writer finished means fewer bytes were found than were reported.
        result_ = finished ? end() : errors::New("unexpected EOF");
        return;
      }
      read += *n;
      if (auto err = check(std::string_view(buf.get(), *n))) {
        result_ = err;
        return;
      }
    }
  };
  progress_ = progress;
  try {
    thread_ = std::thread(std::move(follow));
  } catch (...) {
    return false;
  }
  return true;
}

Error FileFollower::Join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace zun::osutil
