// Routines of the package shared between its files and reached by its unit
// tests; callers outside the package use dbbackup.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbbackup.h"
#include "osutil/file.h"
#include "osutil/follow.h"
#include "platform.h"
#include "proc/proc.h"

namespace zun::dbbackup {

// ---- Clock ----

// Seconds since the epoch, now.
int64_t Now();
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime Local(int64_t epoch);
// The same local clock time the given number of calendar days earlier.
int64_t DaysBefore(int64_t epoch, int days);

// ---- Files ----

// Creates path with the data only when no entry of that name exists; an
// existing entry (a link too) gives an error carrying EEXIST. A file it
// created but could not finish writing is removed again.
Error createExclusive(const std::string& path, std::string_view data, uint32_t mode);

// ---- Tool lookup ----

// Tests put the fixed install paths under a folder of their own; "" (the
// default) looks at the paths as written.
void setFixedPathRootForTest(const std::string& root);

// ---- Compression ----

// A gzip stream (default level, no name, time 0) written to a file as data
// arrives. The file is created by Open; Close writes the trailer, syncs the
// file and reports every failure of the last writes, the sync and the close
// itself.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Creates the file (never over an existing one: EEXIST); progress, when
  // given, hears of every write and of the end.
  Error Open(const std::string& path, osutil::WriteProgress* progress = nullptr);
  bool IsOpen() const { return file_.IsOpen(); }
  // The file opened again for reading, through the writer's handle.
  errors::Result<osutil::File> Reopen() const { return file_.Reopen(); }
  Error Write(std::string_view data);
  Error Close();
  // Gives up: the compressor and the file are closed, errors ignored.
  void Abort();

 private:
  Error drain(int flush);
  struct State;
  State* z_;
  Error write(std::string_view data);
  osutil::File file_;
  std::string out_;
  size_t used_ = 0;
  osutil::WriteProgress* progress_ = nullptr;
};

class Inflater;

// Reads a file back while it is being written, on a thread of its own, and
// checks it as verifyGzip does once the writer is done: the read-back of a
// dump overlaps its compression instead of following it.
class FollowingVerifier {
 public:
  FollowingVerifier();
  ~FollowingVerifier();
  // Starts following the file through in, a handle of its own on the
  // writer's file that outlives the verifier; false when no thread could
  // be started.
  bool Start(osutil::File* in, osutil::WriteProgress* progress);
  // Waits for the reader, once the writer has finished: its verdict on the
  // whole file.
  Error Join();

 private:
  std::unique_ptr<Inflater> check_;
  osutil::FileFollower follower_;
};

// zlib counts a piece of input in 32 bits: a longer one goes to it in parts
// of at most limit bytes, in order, the first failure ending the feeding.
Error inParts(std::string_view data, size_t limit, const std::function<Error(std::string_view)>& feed);
// The longest piece zlib takes at once.
inline constexpr size_t kZlibInputLimit = 1u << 30;

// A source of bytes: returns the count read into the buffer, 0 at the end.
using Reader = std::function<errors::Result<size_t>(char* buf, size_t size)>;

// Compresses the source into a new file under the partial form of the name;
// readBack, when given, gets a handle of that file for reading it back
// (through the writer's file, never by its name).
Error gzipToFile(const Reader& source, osutil::PendingName& dest, osutil::File* readBack = nullptr);
// Reads the whole file back and checks header, data and trailer.
Error verifyGzip(const std::string& path);
// The same through an open file, read from where it stands to its end.
Error verifyGzip(osutil::File& in);

// ---- Dumps ----

using Listing = std::function<errors::Result<std::vector<std::string>>()>;

// The requested database, else the profile's, else the listing's names.
errors::Result<std::vector<std::string>> databaseList(const Profile& p, const Options& o, const Listing& list);
// Runs a MySQL-family client with the password in its environment and
// returns its standard output.
errors::Result<std::string> runWithMySQLPass(const std::string& program, const std::string& password,
                                             const std::vector<std::string>& args);

struct DumpOutcome {
  Error exitErr;        // the tool ended unsuccessfully
  std::string errText;  // the tool's standard error
  Error verifyErr;      // the file did not read back whole (only when exitErr is none)
};

// Runs the dump command with its standard output streamed into a gzip file
// under the partial form of the name and its standard error collected, and
// reads the file back. A failure to start, to create or write the file is
// returned as it is (the tool is stopped first). A tool that fails before
// it wrote anything leaves no file.
Error streamDump(proc::Cmd cmd, osutil::PendingName& file, DumpOutcome* outcome);

// Names from a listing's output: trimmed lines, empty ones dropped.
std::vector<std::string> listingLines(std::string_view output, bool trimWhole);
// The database names of the MySQL-family listing, its escapes undone and
// the system databases left out.
std::vector<std::string> mysqlListingNames(std::string_view output);
// The PostgreSQL connection-string form of a database name.
std::string pgDatabaseArg(const std::string& name);
// The sqlite3 arguments that copy dbPath to copyPath.
std::vector<std::string> sqliteBackupArgs(const std::string& dbPath, const std::string& copyPath);
// The part of a file's base name before its last extension.
std::string stemOf(const std::string& path);

Error backupMySQL(const Profile& p, const Options& o, const std::string& dayDir, const std::string& hhmmss,
                  std::vector<Result>* results);
Error backupPostgres(const Profile& p, const Options& o, const std::string& dayDir, const std::string& hhmmss,
                     std::vector<Result>* results);
Error backupSQLServer(const Profile& p, const Options& o, const std::string& dayDir, const std::string& hhmmss,
                      std::vector<Result>* results);
Error backupSQLite(const Profile& p, const Options& o, const std::string& dayDir, const std::string& hhmmss,
                   std::vector<Result>* results);

}  // namespace zun::dbbackup
