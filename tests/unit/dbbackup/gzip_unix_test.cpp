// Compressed files: what is written, what the read-back refuses, and a dump
// whose file cannot be written ends at once with the write error, its tool
// stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(Gzip, WritesOneStreamWithoutNameOrTime) {
  testutil::TempDir tmp;
  std::string data;
  for (int i = 0; i < 200000; ++i) data += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
  ASSERT_FALSE(gzipToFile(fromText(data), tmp / "d.gz"));
  std::string raw = testutil::readText(tmp / "d.gz");
  ASSERT_GE(raw.size(), 10u);
  // Magic, deflate, no flags (so no name), modification time 0.
  EXPECT_EQ(raw.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_LT(raw.size(), data.size() / 3);
  EXPECT_EQ(gunzip(tmp / "d.gz"), data);
  EXPECT_FALSE(verifyGzip(tmp / "d.gz"));
  EXPECT_EQ(fs::status(tmp / "d.gz").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An empty stream is a valid file; writing again replaces the file.
  ASSERT_FALSE(gzipToFile(fromText(""), tmp / "d.gz"));
  EXPECT_EQ(gunzip(tmp / "d.gz"), "");
  EXPECT_FALSE(verifyGzip(tmp / "d.gz"));
}

TEST(Gzip, ReadBackRefusesDamagedFiles) {
  testutil::TempDir tmp;
  ASSERT_FALSE(gzipToFile(fromText(std::string(100000, 'a') + "tail"), tmp / "good.gz"));
  std::string good = testutil::readText(tmp / "good.gz");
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
  GzipWriter w;
  ASSERT_FALSE(w.Open("/dev/full"));
  ASSERT_FALSE(w.Write("short dump\n"));
  auto err = w.Close();
  EXPECT_EQ(err ? err.Message() : "", "write /dev/full: no space left on device");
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
  for (const auto& c : cases) {
    proc::Cmd cmd;
    cmd.program = "sh";
    cmd.args = {"-c", c.script, "sh", tmp / "pid"};
    DumpOutcome outcome;
    auto err = streamDump(cmd, "/dev/full", &outcome);
    EXPECT_EQ(err ? err.Message() : "", "write /dev/full: no space left on device") << c.name;
    pid_t pid = pidFrom(tmp / "pid");
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_NE(kill(pid, 0), 0) << c.name << ": the tool is still running";
  }
}

TEST(Gzip, OnlyARegularFileIsWritten) {
  // A pipe where the dump file goes would hold the run until someone
  // reads it; a link would send the dump elsewhere.
  testutil::TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "pipe.gz").c_str(), 0600), 0);
  testutil::writeText(tmp / "elsewhere", "kept");
  fs::create_symlink(tmp / "elsewhere", tmp / "link.gz");
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {tmp / "pipe.gz", "open " + (tmp / "pipe.gz") + ": no such device or address"},
      {tmp / "link.gz", "open " + (tmp / "link.gz") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    proc::Cmd cmd;
    cmd.program = "sh";
    cmd.args = {"-c", "echo dump"};
    DumpOutcome outcome;
    auto err = streamDump(cmd, c.file, &outcome);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  EXPECT_EQ(testutil::readText(tmp / "elsewhere"), "kept");
  // With a reader waiting on the pipe, it is still no file to write.
  int reader = open((tmp / "pipe.gz").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  GzipWriter w;
  auto err = w.Open(tmp / "pipe.gz");
  EXPECT_EQ(err ? err.Message() : "", "open " + (tmp / "pipe.gz") + ": not a regular file");
  close(reader);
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
    std::string file = tmp / (c.name + ".gz");
    ASSERT_FALSE(streamDump(cmd, file, &outcome)) << c.name;
    EXPECT_EQ(outcome.exitErr ? outcome.exitErr.Message() : "", c.exitErr) << c.name;
    EXPECT_EQ(outcome.errText, c.errText) << c.name;
    EXPECT_FALSE(outcome.verifyErr) << c.name;
    EXPECT_EQ(gunzip(file), c.data) << c.name;
    EXPECT_FALSE(verifyGzip(file)) << c.name;
  }
  // A tool that cannot start leaves no file.
  proc::Cmd missing;
  missing.program = tmp / "no-such-tool";
  DumpOutcome outcome;
  EXPECT_TRUE(streamDump(missing, tmp / "none.gz", &outcome));
  EXPECT_FALSE(fs::exists(tmp / "none.gz"));
}

TEST(Gzip, TheFollowingReadBackSeesTheWholeFile) {
  testutil::TempDir tmp;
  std::string data;
  for (int i = 0; i < 50000; ++i) data += "row " + std::to_string(i * 7919 % 100003) + "\n";
  ASSERT_FALSE(gzipToFile(fromText(data), tmp / "good.gz"));
  std::string good = testutil::readText(tmp / "good.gz");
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
    testutil::writeText(path, "");
    WriteProgress progress;
    FollowingVerifier verifier;
    ASSERT_TRUE(verifier.Start(path, &progress));
    for (const auto& piece : c.pieces) {
      std::ofstream(path, std::ios::binary | std::ios::app) << piece;
      progress.Add(piece.size());
    }
    progress.Finish(c.complete);
    // The reason starts with want; none when want is empty.
    auto err = verifier.Join();
    std::string got = err ? err.Message() : "";
    EXPECT_TRUE(c.want.empty() ? got.empty() : got.starts_with(c.want)) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace zun::dbbackup
