// The operating-system calls of the backups: plain file handles for the
// streamed archives, the exclusive creation of a new profile, modes, and the
// local clock. Everything else in the package is portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zun::dbbackup::platform {

// A new file written directly, with exactly the mode. Errors read "<op>
// <path>: <reason>".
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Creates the file: anything at the path, a link too, fails with EEXIST.
  Error Create(const std::string& path, uint32_t mode);
  Error Write(std::string_view data);
  // Flushes what was written to the disk.
  Error Sync();
  // Closes the file; the error of the close itself is returned.
  Error Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

class InFile {
 public:
  InFile() = default;
  ~InFile();
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;

  Error Open(const std::string& path);
  // Bytes read into buf; 0 at the end of the file.
  errors::Result<size_t> Read(char* buf, size_t size);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates path with the data only when no entry of that name exists; an
// existing entry (a link too) gives an error carrying EEXIST. A file it
// created but could not finish writing is removed again.
Error CreateExclusive(const std::string& path, std::string_view data, uint32_t mode);
Error Chmod(const std::string& path, uint32_t mode);

// Seconds since the epoch, now.
int64_t Now();

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime Local(int64_t epoch);
// The same local clock time the given number of calendar days earlier.
int64_t DaysBefore(int64_t epoch, int days);

}  // namespace zun::dbbackup::platform
