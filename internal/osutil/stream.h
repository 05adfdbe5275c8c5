// Output and input streams of one run: writers that go straight to a file
// descriptor (nothing is buffered, so nothing needs flushing before a child
// starts) or into memory, and the one buffered line reader of standard input.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zun::osutil {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
  // The descriptor behind the writer; -1 when it is not a file.
  virtual int Fd() const { return -1; }
  // The first write that failed, kept so that output a caller did not check
  // still cannot be lost silently; none when every write went through.
  virtual Error FirstFailure() const { return {}; }
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int Fd() const override { return fd_; }
  Error FirstFailure() const override { return failure_; }

 private:
  int fd_;
  Error failure_;
  // The start of a character that the end of the last write cut short,
  // held back where the descriptor is a Windows console.
  std::string pending_;
};

class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    buf_.append(data);
    return {};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

class DiscardWriter : public Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// Reads lines through a buffer of a fixed size. Either from a descriptor or
// from fixed text (for tests).
class LineReader {
 public:
  explicit LineReader(int fd, size_t bufferSize = 4096);
  explicit LineReader(std::string text);
  // The longest line read; a longer one ends the input with a failure.
  static constexpr size_t kMaxLine = 64 * 1024;

  // Appends to *line everything up to and including the next line feed.
  // Returns false when the input ended (or failed) before a line feed; *line
  // then holds what was read before that. A line longer than kMaxLine adds
  // nothing, ends the input and sets Failure.
  bool ReadLine(std::string* line);
  bool AtEnd() const { return eof_ && pos_ >= buf_.size(); }
  // Why the input ended early: a line too long to be an answer. None
  // otherwise.
  const Error& Failure() const { return failure_; }

 private:
  bool fill();
  int fd_ = -1;
  size_t bufferSize_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error failure_;
};

}  // namespace zun::osutil
