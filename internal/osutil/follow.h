// Reading a file back while it is being written: the writer reports each
// write, a reader on a thread of its own takes only what was written and
// hands it to a check piece by piece, so one pass over the data both writes
// and verifies it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "errors/errors.h"

namespace zun::osutil {

class File;

// How far a file being written has come, for a reader that follows it.
class WriteProgress {
 public:
  void Add(uint64_t bytes);
  // complete: the file is whole; otherwise it was given up. Only the first
  // call counts.
  void Finish(bool complete);
  // Waits until more than have bytes are written or the writer finished;
  // returns the bytes written so far.
  uint64_t Wait(uint64_t have, bool* finished, bool* complete);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t written_ = 0;
  bool finished_ = false;
  bool complete_ = false;
};

class FileFollower {
 public:
  // Each piece of the file in order; an error ends the reading.
  using Check = std::function<Error(std::string_view piece)>;
  // Told that the whole file was read: its verdict on all of it.
  using End = std::function<Error()>;

  FileFollower() = default;
  // A writer that has not finished by now (it failed, or threw, on its
  // way) is taken as given up, so the reader ends instead of waiting for
  // more forever.
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Starts reading the file from its start through in, a handle of its
  // own on the writer's file (File::Reopen), which must outlive the
  // follower; false when no thread could be started. A writer that gives
  // up ends the reading without a verdict.
  bool Start(File* in, WriteProgress* progress, Check check, End end);
  // Waits for the reader, once the writer has finished: the first failure
  // of the read, the check or the end, or none.
  Error Join();

 private:
  std::thread thread_;
  WriteProgress* progress_ = nullptr;
  Error result_;
};

}  // namespace zun::osutil
