// Compressed files: what is written, what the read-back refuses, and a dump
// whose file cannot be written ends at once with the write error, its tool
// stopped. Files are written under their partial names; naming the
// finished file is the caller's step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dbbackup/internal.h"
#include "proc/proc.h"
#include "../testutil.h"

namespace zun::dbbackup {
namespace {

namespace fs = std::filesystem;

std::string gunzip(const std::string& path) {
  proc::Cmd c;
  c.program = "gzip";
  c.args = {"-dc", path};
  c.out = proc::Output::Capture;
  auto r = proc::Run(c);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.out;
}

Reader fromText(const std::string& text) {
  auto pos = std::make_shared<size_t>(0);
  return [text, pos](char* buf, size_t size) -> errors::Result<size_t> {
    size_t n = std::min(size, text.size() - *pos);
    std::copy_n(text.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Compresses the text into a new file for <dir>/<stem>.gz; returns the path
// it was written to (the partial name).
std::string compressed(const std::string& dir, const std::string& stem, const std::string& text) {
  osutil::PendingName name(dir, stem, ".gz");
  EXPECT_FALSE(gzipToFile(fromText(text), name));
  return name.Partial();
}

// Writes past the size fail with "file too large" while it lives (the
// signal the system would send instead is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit now = old_;
    now.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST(Gzip, WritesOneStreamWithoutNameOrTime) {
  testutil::TempDir tmp;
  std::string data;
  for (int i = 0; i < 200000; ++i) data += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
  std::string file = compressed(tmp.path(), "d", data);
  EXPECT_EQ(file, tmp / "d.gz.partial");
  std::string raw = testutil::readText(file);
  ASSERT_GE(raw.size(), 10u);
  // Magic, deflate, no flags (so no name), modification time 0.
  EXPECT_EQ(raw.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_LT(raw.size(), data.size() / 3);
  EXPECT_EQ(gunzip(file), data);
  EXPECT_FALSE(verifyGzip(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An empty stream is a valid file; writing again makes a new one.
  std::string again = compressed(tmp.path(), "d", "");
  EXPECT_EQ(again, tmp / "d_2.gz.partial");
  EXPECT_EQ(gunzip(again), "");
  EXPECT_FALSE(verifyGzip(again));
  EXPECT_EQ(gunzip(file), data);
}

TEST(Gzip, ReadBackRefusesDamagedFiles) {
  testutil::TempDir tmp;
  std::string good = testutil::readText(compressed(tmp.path(), "good", std::string(100000, 'a') + "tail"));
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::string badLength = good;
  badLength[badLength.size() - 2] ^= 0x01;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", "unexpected EOF"},
      {"plain text", "INSERT INTO t VALUES (1);\n", "gzip: incorrect header check"},
      {"truncated", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"trailer cut", good.substr(0, good.size() - 4), "unexpected EOF"},
      {"checksum", badCrc, "gzip: incorrect data check"},
      {"length", badLength, "gzip: incorrect length check"},
      {"garbage after the stream", good + "xx", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    testutil::writeText(tmp / "f.gz", c.bytes);
    auto err = verifyGzip(tmp / "f.gz");
    EXPECT_EQ(err ? err.Message() : "(none)", c.want) << c.name;
  }
  // Two whole members in a row are one sound file.
  testutil::writeText(tmp / "two.gz", good + good);
  EXPECT_FALSE(verifyGzip(tmp / "two.gz"));
  auto missing = verifyGzip(tmp / "none.gz");
  EXPECT_TRUE(missing && missing.Message().starts_with("open ")) << missing.Message();
}

TEST(Gzip, TheLastFlushIsChecked) {
  // Small data stays in the compressor until Close: the write that fails
  // is the final one, and Close must report it.
  testutil::TempDir tmp;
  GzipWriter w;
  ASSERT_FALSE(w.Open(tmp / "d.gz"));
  ASSERT_FALSE(w.Write("short dump\n"));
  FileSizeLimit limit(10);
  auto err = w.Close();
  EXPECT_EQ(err ? err.Message() : "", "write " + (tmp / "d.gz") + ": file too large");
}

pid_t pidFrom(const std::string& file) {
  std::string text = testutil::readText(file);
  return text.empty() ? -1 : std::stoi(text);
}

TEST(Gzip, AFailedStreamStopsTheToolAndFails) {
  testutil::TempDir tmp;
  // Tools that would write forever: one that ends on SIGTERM, one that
  // ignores it and can only end through the closed pipe.
  struct Case {
    std::string name;
    std::string script;
  } cases[] = {
      {"plain", "echo $$ > \"$1\"; exec cat /dev/urandom"},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > \"$1\"; exec cat /dev/urandom"},
  };
  FileSizeLimit limit(1 << 20);
  for (const auto& c : cases) {
    proc::Cmd cmd;
    cmd.program = "sh";
    cmd.args = {"-c", c.script, "sh", tmp / "pid"};
    DumpOutcome outcome;
    osutil::PendingName file(tmp.path(), c.name, ".gz");
    auto err = streamDump(cmd, file, &outcome);
    EXPECT_EQ(err ? err.Message() : "", "write " + (tmp / (c.name + ".gz.partial")) + ": file too large") << c.name;
    pid_t pid = pidFrom(tmp / "pid");
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_NE(kill(pid, 0), 0) << c.name << ": the tool is still running";
  }
}

TEST(Gzip, OnlyANewFileIsWritten) {
  // A pipe where the dump file goes would hold the run until someone
  // reads it; a link would send the dump elsewhere; a file of that name
  // is someone's backup. Names taken in any way are passed over.
  testutil::TempDir tmp;
  testutil::writeText(tmp / "elsewhere", "kept");
  fs::create_symlink(tmp / "elsewhere", tmp / "d.gz");
  ASSERT_EQ(mkfifo((tmp / "d_2.gz.partial").c_str(), 0600), 0);
  fs::create_symlink(tmp / "elsewhere", tmp / "d_3.gz.partial");
  testutil::writeText(tmp / "d_4.gz", "an earlier backup");
  proc::Cmd cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "echo dump"};
  DumpOutcome outcome;
  osutil::PendingName file(tmp.path(), "d", ".gz");
  ASSERT_FALSE(streamDump(cmd, file, &outcome));
  EXPECT_EQ(file.Partial(), tmp / "d_5.gz.partial");
  EXPECT_EQ(gunzip(file.Partial()), "dump\n");
  EXPECT_EQ(testutil::readText(tmp / "elsewhere"), "kept");
  EXPECT_EQ(testutil::readText(tmp / "d_4.gz"), "an earlier backup");
  // The writer itself never opens what is there, a pipe with a reader
  // waiting on it included.
  int reader = open((tmp / "d_2.gz.partial").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const char* name : {"d_2.gz.partial", "d_3.gz.partial", "d_4.gz"}) {
    GzipWriter w;
    auto err = w.Open(tmp / name);
    EXPECT_EQ(err ? err.Message() : "", "open " + (tmp / name) + ": file exists");
  }
  close(reader);
  EXPECT_EQ(testutil::readText(tmp / "d_4.gz"), "an earlier backup");
}

TEST(Gzip, StreamedDumpsKeepTheToolsOutcome) {
  testutil::TempDir tmp;
  struct Case {
    std::string name;
    std::string script;
    std::string data;
    std::string exitErr;
    std::string errText;
  } cases[] = {
      {"silent", "exit 0", "", "", ""},
      {"dump", "printf 'CREATE TABLE t;\\n'; echo warning >&2", "CREATE TABLE t;\n", "", "warning\n"},
      {"fails midway", "printf 'CREATE'; echo 'lost connection' >&2; exit 2", "CREATE", "exit status 2",
       "lost connection\n"},
      // Messages by the megabyte: only their end is kept.
      {"floods its messages",
       "printf 'CREATE'; head -c 5000000 /dev/zero | tr '\\0' w >&2; echo 'lost connection' >&2; exit 2", "CREATE",
       "exit status 2", "...\n" + std::string(64 * 1024 - 16, 'w') + "lost connection\n"},
  };
  for (const auto& c : cases) {
    proc::Cmd cmd;
    cmd.program = "sh";
    cmd.args = {"-c", c.script};
    DumpOutcome outcome;
    osutil::PendingName name(tmp.path(), c.name, ".gz");
    ASSERT_FALSE(streamDump(cmd, name, &outcome)) << c.name;
    std::string file = name.Partial();
    EXPECT_EQ(outcome.exitErr ? outcome.exitErr.Message() : "", c.exitErr) << c.name;
    EXPECT_EQ(outcome.errText, c.errText) << c.name;
    EXPECT_FALSE(outcome.verifyErr) << c.name;
    EXPECT_EQ(gunzip(file), c.data) << c.name;
    EXPECT_FALSE(verifyGzip(file)) << c.name;
  }
  // A tool that cannot start, or fails before it wrote anything (a refused
  // login), leaves no file.
  auto before = namesIn(tmp.path());
  proc::Cmd missing;
  missing.program = tmp / "no-such-tool";
  DumpOutcome outcome;
  osutil::PendingName none(tmp.path(), "none", ".gz");
  EXPECT_TRUE(streamDump(missing, none, &outcome));
  proc::Cmd refused;
  refused.program = "sh";
  refused.args = {"-c", "echo 'access denied' >&2; exit 2"};
  ASSERT_FALSE(streamDump(refused, none, &outcome));
  EXPECT_EQ(outcome.exitErr ? outcome.exitErr.Message() : "", "exit status 2");
  EXPECT_EQ(outcome.errText, "access denied\n");
  EXPECT_EQ(namesIn(tmp.path()), before);
}

TEST(Gzip, TheFollowingReadBackSeesTheWholeFile) {
  testutil::TempDir tmp;
  std::string data;
  for (int i = 0; i < 50000; ++i) data += "row " + std::to_string(i * 7919 % 100003) + "\n";
  std::string good = testutil::readText(compressed(tmp.path(), "good", data));
  // The file grows in pieces while the verifier follows it; what counts is
  // the whole file once the writer is done.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool complete;
    std::string want;
  } cases[] = {
      {"whole", {good.substr(0, 100), good.substr(100, 5000), good.substr(5100)}, true, ""},
      {"empty", {}, true, "unexpected EOF"},
      {"cut", {good.substr(0, good.size() - 3)}, true, "unexpected EOF"},
      {"damaged", {good.substr(0, 40), "garbage" + good.substr(47)}, true, "gzip: "},
      {"appended", {good, "x"}, true, "unexpected EOF"},
      {"given up", {good.substr(0, 10)}, false, ""},
  };
  for (const auto& c : cases) {
    std::string path = tmp / (c.name + ".gz");
    auto out = osutil::File::CreateNew(path, 0600);
    ASSERT_TRUE(out) << c.name;
    auto in = out->Reopen();
    ASSERT_TRUE(in) << c.name;
    osutil::WriteProgress progress;
    FollowingVerifier verifier;
    ASSERT_TRUE(verifier.Start(&*in, &progress));
    for (const auto& piece : c.pieces) {
      ASSERT_FALSE(out->Write(piece)) << c.name;
      progress.Add(piece.size());
    }
    progress.Finish(c.complete);
    // The reason starts with want; none when want is empty.
    auto err = verifier.Join();
    std::string got = err ? err.Message() : "";
    EXPECT_TRUE(c.want.empty() ? got.empty() : got.starts_with(c.want)) << c.name << ": " << got;
  }
}

// zlib counts a piece of input in 32 bits: a caller's piece of more than
// 4 GiB reaches it in parts it can count, every byte once and in order
// (the piece is a reserved address range, never touched, so nothing is
// allocated for it).
TEST(Gzip, APieceLongerThanZlibCountsGoesInParts) {
  static_assert(kZlibInputLimit <= 0xffffffffu);
  const size_t size = (size_t{1} << 32) + 5;
  void* range = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(range, MAP_FAILED);
  std::string_view piece(static_cast<const char*>(range), size);
  std::vector<std::string_view> parts;
  EXPECT_FALSE(inParts(piece, kZlibInputLimit, [&](std::string_view part) {
    parts.push_back(part);
    return Error{};
  }));
  const char* next = piece.data();
  for (const auto& part : parts) {
    EXPECT_EQ(part.data(), next);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LE(part.size(), kZlibInputLimit);
    next += part.size();
  }
  EXPECT_EQ(next, piece.data() + size);

  // The first failure ends the feeding.
  int calls = 0;
  Error err = inParts(piece, kZlibInputLimit, [&](std::string_view) {
    ++calls;
    return errors::New("stop");
  });
  EXPECT_EQ(err.Message(), "stop");
  EXPECT_EQ(calls, 1);
  munmap(range, size);
}

}  // namespace
}  // namespace zun::dbbackup
