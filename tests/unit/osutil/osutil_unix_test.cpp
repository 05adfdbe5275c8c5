#include "osutil/osutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "../testutil.h"
#include "osutil/file.h"
#include "osutil/stream.h"

namespace zun::osutil {
namespace {

using testutil::readText;
using testutil::TempDir;
using testutil::writeText;
namespace fs = std::filesystem;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EnsureDir, ExistingFileCountsAndMissingParentsAreMade) {
  TempDir dir;
  writeText(dir / "file", "x");
  EXPECT_FALSE(EnsureDir(dir / "file"));
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
  ASSERT_FALSE(EnsureDir(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
}

TEST(MkdirTemp, PrivateFreshFoldersWithThePrefix) {
  TempDir dir;
  auto a = MkdirTemp(dir.path(), "zun-upgrade-");
  auto b = MkdirTemp(dir.path(), "zun-upgrade-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("zun-upgrade-")) << *a;
  EXPECT_EQ(fs::path(*a).parent_path(), dir.path());
  struct stat st {};
  ASSERT_EQ(stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto missing = MkdirTemp(dir / "absent", "x-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().ends_with(": no such file or directory")) << missing.error().Message();
}

TEST(File, CreateMaskedHonoursTheUmaskAndRefusesLinks) {
  TempDir dir;
  mode_t old = umask(027);
  auto f = File::CreateMasked(dir / "new", 0666);
  umask(old);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("data"));
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(readText(dir / "new"), "data");
  struct stat st {};
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Truncated when created again.
  auto again = File::CreateMasked(dir / "new", 0666);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Close());
  EXPECT_EQ(readText(dir / "new"), "");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(File::CreateMasked(dir / "link", 0666));
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(WriteFileAtomic, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string target = dir / "sub/target.json";
  ASSERT_FALSE(WriteFileAtomic(target, "old", 0644));
  ASSERT_FALSE(WriteFileAtomic(target, "new content", 0600));
  EXPECT_EQ(readText(target), "new content");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(listDir(dir / "sub"), std::vector<std::string>{"target.json"});
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  writeText(dir / "target", "old");
  fs::create_directory(dir / "target.dir");
  // A folder at the target is refused before anything is written.
  Error err = WriteFileAtomic(dir / "target.dir", "new", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + (dir / "target.dir") + ": is a directory");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"target", "target.dir"}));
  EXPECT_TRUE(fs::is_empty(dir / "target.dir"));
  // A parent that is a file: the temporary file cannot be made.
  Error notDir = WriteFileAtomic(dir / "target/inner", "x", 0644);
  ASSERT_TRUE(notDir);
  EXPECT_TRUE(errors::IsErrno(notDir, ENOTDIR)) << notDir.Message();
  EXPECT_EQ(readText(dir / "target"), "old");
}

// Sets the process umask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

fs::perms permsOf(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(Modes, StatedModesHoldUnderAStrictUmask) {
  TempDir dir;
  ScopedUmask strict(077);
  ASSERT_FALSE(EnsureDir(dir / "a/b"));
  ASSERT_FALSE(WriteFile(dir / "a/page.html", "x", 0644));
  ASSERT_FALSE(WriteFilePrivileged(dir / "a/b/site.conf", "x"));
  ASSERT_FALSE(WriteFileAtomic(dir / "a/host.env", "x", 0644));
  struct {
    std::string path;
    unsigned mode;
  } cases[] = {{dir / "a", 0755}, {dir / "a/b", 0755}, {dir / "a/page.html", 0644},
               {dir / "a/b/site.conf", 0644}, {dir / "a/host.env", 0644}};
  for (const auto& c : cases) EXPECT_EQ(permsOf(c.path), fs::perms(c.mode)) << c.path;
}

TEST(WriteFilePrivileged, ReplacedFileKeepsItsModeUnlessTheModeIsFixed) {
  TempDir dir;
  writeText(dir / "hosts", "old");
  fs::permissions(dir / "hosts", fs::perms(0640));
  ASSERT_FALSE(WriteFilePrivileged(dir / "hosts", "new"));
  EXPECT_EQ(permsOf(dir / "hosts"), fs::perms(0640));
  ASSERT_FALSE(WriteFilePrivileged(dir / "hosts", "newer", WriteSpec{0600, true, true}));
  EXPECT_EQ(permsOf(dir / "hosts"), fs::perms(0600));
  ASSERT_FALSE(WriteFileAtomic(dir / "hosts", "newest", 0644));
  EXPECT_EQ(permsOf(dir / "hosts"), fs::perms(0644));
  EXPECT_EQ(readText(dir / "hosts"), "newest");
}

TEST(WriteFileAtomic, WritesThroughLinksToTheirTarget) {
  TempDir dir;
  writeText(dir / "real/hosts", "old");
  fs::create_directory(dir / "etc");
  fs::create_symlink("../real/hosts", dir / "etc/hosts");
  fs::create_symlink("hosts", dir / "etc/alias");  // a chain of two links
  fs::create_symlink(dir / "real/new.conf", dir / "etc/dangling");
  ASSERT_FALSE(WriteFileAtomic(dir / "etc/alias", "new", 0644));
  ASSERT_FALSE(WriteFileAtomic(dir / "etc/dangling", "made", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "etc/alias"));
  EXPECT_TRUE(fs::is_symlink(dir / "etc/hosts"));
  EXPECT_TRUE(fs::is_symlink(dir / "etc/dangling"));
  EXPECT_EQ(readText(dir / "real/hosts"), "new");
  EXPECT_EQ(readText(dir / "real/new.conf"), "made");
  EXPECT_EQ(listDir(dir / "etc"), (std::vector<std::string>{"alias", "dangling", "hosts"}));
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(WriteFileAtomic(dir / "loop", "x", 0644).Message(),
            "open " + (dir / "loop") + ": too many levels of symbolic links");
}

TEST(WriteFileAtomic, OnlyOwnStaleTemporariesOfTheFolderGo) {
  TempDir dir;
  auto hoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {".zun-tmp-old", ".zun-tmp-new", "x.zun-tmp-old", "sub/.zun-tmp-old"}) {
    writeText(dir / name, "x");
  }
  for (const char* name : {".zun-tmp-old", "x.zun-tmp-old", "sub/.zun-tmp-old"}) fs::last_write_time(dir / name, hoursAgo);
  ASSERT_FALSE(WriteFileAtomic(dir / "target", "x", 0644));
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{".zun-tmp-new", "sub", "target", "x.zun-tmp-old"}));
  EXPECT_EQ(listDir(dir / "sub"), std::vector<std::string>{".zun-tmp-old"});
}

// Two folders trade places, in one step or in three renames; a failed
// three-rename exchange leaves both where they were.
TEST(Exchange, FoldersTradePlaces) {
  TempDir dir;
  auto fill = [&] {
    fs::remove_all(dir / "a");
    fs::remove_all(dir / "b");
    writeText(dir / "a/f", "a\n");
    writeText(dir / "b/f", "b\n");
  };
  for (bool oneStep : {true, false}) {
    fill();
    ASSERT_FALSE(oneStep ? Exchange(dir / "a", dir / "b") : exchangeByRenames(dir / "a", dir / "b")) << oneStep;
    EXPECT_EQ(readText(dir / "a/f"), "b\n") << oneStep;
    EXPECT_EQ(readText(dir / "b/f"), "a\n") << oneStep;
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "b"})) << oneStep;
  }
  fill();
  Error missing = Exchange(dir / "a", dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "exchange " + dir / "a" + " " + dir / "none" + ": no such file or directory");
  Error undone = exchangeByRenames(dir / "a", dir / "none");
  ASSERT_TRUE(undone);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readText(dir / "a/f"), "a\n");
}

// An exchange of renames stopped after its first or second rename: each
// name names one of the two folders again (undone, or finished).
TEST(Exchange, AStoppedExchangeOfRenamesIsRecovered) {
  TempDir dir;
  std::string a = dir / "a", b = dir / "b", side = ExchangeSide(a);
  EXPECT_EQ(side, a + ".zun-exchange");
  struct Case {
    const char* name;
    int renamesDone;
    std::string inA, inB;
  };
  const Case cases[] = {{"none", 0, "a\n", "b\n"}, {"first", 1, "a\n", "b\n"}, {"second", 2, "b\n", "a\n"}};
  for (const auto& c : cases) {
    fs::remove_all(a);
    fs::remove_all(b);
    writeText(a + "/f", "a\n");
    writeText(b + "/f", "b\n");
    if (c.renamesDone >= 1) fs::rename(a, side);
    if (c.renamesDone >= 2) fs::rename(b, a);
    ASSERT_FALSE(RecoverExchange(a, b)) << c.name;
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "b"})) << c.name;
    EXPECT_EQ(readText(a + "/f"), c.inA) << c.name;
    EXPECT_EQ(readText(b + "/f"), c.inB) << c.name;
  }
  // Beside two folders the side one is the caller's to clear.
  writeText(side + "/f", "left\n");
  ASSERT_FALSE(RecoverExchange(a, b));
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "a.zun-exchange", "b"}));
}

TEST(RemoveTree, RemovesLinksNeverTheirTargets) {
  TempDir dir;
  writeText(dir / "outside/keep.txt", "keep");
  writeText(dir / "tree/a/b/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/to-outside");
  fs::create_symlink(dir / "outside/keep.txt", dir / "tree/file-link");
  EXPECT_TRUE(RemoveTree(dir / "tree").empty());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(readText(dir / "outside/keep.txt"), "keep");
  // A link given itself goes, its target stays; a missing path is no error.
  fs::create_directory_symlink(dir / "outside", dir / "link");
  EXPECT_TRUE(RemoveTree(dir / "link").empty());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link")));
  EXPECT_EQ(readText(dir / "outside/keep.txt"), "keep");
  EXPECT_TRUE(RemoveTree(dir / "missing").empty());
  EXPECT_FALSE(RemoveAll(dir / "outside"));
  EXPECT_FALSE(fs::exists(dir / "outside"));
}

TEST(ReadFilePrivileged, MissingFileIsThePlainError) {
  TempDir dir;
  auto r = ReadFilePrivileged(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + (dir / "missing") + ": no such file or directory");
  writeText(dir / "present", "data");
  EXPECT_EQ(ReadFilePrivileged(dir / "present").value(), "data");
}

TEST(RemoveFilePrivileged, MissingPathAndDanglingLink) {
  TempDir dir;
  EXPECT_FALSE(RemoveFilePrivileged(dir / "missing"));
  EXPECT_FALSE(RemoveFilePrivileged(dir / "no/such/dir/file"));
  fs::create_symlink(dir / "nowhere", dir / "link");
  ASSERT_FALSE(RemoveFilePrivileged(dir / "link"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link")));
  writeText(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link2");
  ASSERT_FALSE(RemoveFilePrivileged(dir / "link2"));
  EXPECT_EQ(readText(dir / "target"), "keep");
}

TEST(Ownership, WritableDirFileOwnerAndClaim) {
  TempDir dir;
  EXPECT_TRUE(IsWritableDir(dir.path()));
  EXPECT_FALSE(IsWritableDir(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / ".zun-write-test"));
  auto owner = FileOwner(dir.path());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, Getuid());
  // A writable folder with no configured account: nothing to do, nothing asked.
  EXPECT_FALSE(EnsureOwnedBy(dir.path(), ""));
  Error unknown = EnsureOwnedBy(dir.path(), "zun-no-such-account");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Message(),
            "cannot resolve the configured zun account \"zun-no-such-account\": user: unknown user "
            "zun-no-such-account");
  EXPECT_FALSE(FileOwner(dir / "missing"));
}

TEST(Ownership, ChownAsRoot) {
  if (!IsRoot()) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  writeText(dir / "f", "x");
  ASSERT_FALSE(Chown(dir / "f", 4321, 4322));
  auto owner = FileOwner(dir / "f");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, 4321u);
  EXPECT_EQ(owner->gid, 4322u);
  // The account exists and differs: its ids are applied.
  ASSERT_FALSE(EnsureOwnedBy(dir / "f", "root"));
  EXPECT_EQ(FileOwner(dir / "f")->uid, 0u);
}

TEST(SudoCommand, RootRunsTheProgramItself) {
  auto cmd = SudoCommand("mkdir", {"-p", "/x"});
  ASSERT_TRUE(cmd);
  if (IsRoot()) {
    EXPECT_EQ(cmd->program, "mkdir");
    EXPECT_EQ(cmd->args, (std::vector<std::string>{"-p", "/x"}));
  } else {
    EXPECT_EQ(cmd->program, "sudo");
    EXPECT_EQ(cmd->args, (std::vector<std::string>{"mkdir", "-p", "/x"}));
  }
  EXPECT_EQ(cmd->in, proc::Input::Null);
  EXPECT_EQ(cmd->out, proc::Output::Null);
}

TEST(Programs, LookupTable) {
  TempDir dir;
  writeText(dir / "tool", "#!/bin/sh\nprintf '\\n  \\r\\n  tool 1.2  \\r\\nsecond\\n'\n");
  fs::permissions(dir / "tool", fs::perms::owner_all);
  writeText(dir / "blank", "#!/bin/sh\nprintf '\\n \\n'\n");
  fs::permissions(dir / "blank", fs::perms::owner_all);
  writeText(dir / "plain", "data");
  fs::create_directory(dir / "folder.d");

  EXPECT_TRUE(Exists("sh"));
  EXPECT_FALSE(Exists("zun-no-such-program"));
  EXPECT_EQ(Which("zun-no-such-program"), "");
  EXPECT_TRUE(IsExecutableFile(dir / "tool"));
  EXPECT_FALSE(IsExecutableFile(dir / "plain"));
  EXPECT_FALSE(IsExecutableFile(dir / "folder.d"));
  EXPECT_EQ(FindBinary("zun-no-such-program", {"", dir / "folder.d", dir / "plain", dir / "tool"}), dir / "tool");
  EXPECT_EQ(FindBinary("zun-no-such-program", {"", dir / "plain"}), "");
  EXPECT_EQ(FindBinary("sh", {dir / "tool"}), Which("sh"));

  EXPECT_EQ(FirstLine("\r\n  \r\n  v1  \r\nnext"), "v1");
  EXPECT_EQ(FirstLine(" \n\t\n"), "");
  EXPECT_EQ(RunVersion(dir / "tool", {}), "tool 1.2");
  EXPECT_EQ(RunVersion(dir / "blank", {}), "installed");
  EXPECT_EQ(RunVersion(dir / "missing", {"--version"}), "installed");
  EXPECT_EQ(RunVersion("", {}), "");
}

TEST(IsTerminal, CharacterDevicesCount) {
  TempDir dir;
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_TRUE(IsTerminal(devnull));
  close(devnull);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  close(fds[0]);
  close(fds[1]);
  writeText(dir / "f", "");
  int f = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(IsTerminal(f));
  close(f);
  EXPECT_FALSE(IsTerminal(-1));
}

TEST(LineReader, LinesAndEndOfInput) {
  LineReader r(std::string("one\ntwo\r\nrest"));
  std::string line;
  EXPECT_TRUE(r.ReadLine(&line));
  EXPECT_EQ(line, "one\n");
  line.clear();
  EXPECT_TRUE(r.ReadLine(&line));
  EXPECT_EQ(line, "two\r\n");
  line.clear();
  EXPECT_FALSE(r.ReadLine(&line));
  EXPECT_EQ(line, "rest");
  line.clear();
  EXPECT_FALSE(r.ReadLine(&line));
  EXPECT_EQ(line, "");
}

TEST(LineReader, SharesOneBufferAcrossReadsFromADescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input = "a\nb\n" + std::string(10000, 'c') + "\nd";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  LineReader r(fds[0], 4096);
  std::vector<std::string> lines;
  std::string line;
  while (r.ReadLine(&line)) {
    lines.push_back(line);
    line.clear();
  }
  lines.push_back(line);
  close(fds[0]);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "b\n");
  EXPECT_EQ(lines[2].size(), 10001u);
  EXPECT_EQ(lines[3], "d");
}

}  // namespace
}  // namespace zun::osutil
