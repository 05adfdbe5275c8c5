#include "osutil/osutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../testutil.h"
#include "osutil/file.h"
#include "rootstep/walk_unix.h"
#include "osutil/stream.h"

namespace zun::osutil {
namespace {

using rootstep::IsRoot;
using rootstep::IsWritableDir;
using rootstep::resolveForRoot;
using rootstep::SudoCommand;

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

// A folder that exists is enough; a file (or a link to one) where the
// folder must be is an error, and stays as it is.
TEST(EnsureDir, AFileInItsPlaceIsAnErrorAndMissingParentsAreMade) {
  TempDir dir;
  writeText(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "link");
  for (const char* name : {"file", "link"}) {
    auto err = EnsureDir(dir / name);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), "mkdir " + dir / name + ": not a directory");
  }
  EXPECT_EQ(readText(dir / "file"), "x");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "to-folder");
  EXPECT_FALSE(EnsureDir(dir / "to-folder"));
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

// A temporary file that no write holds was left by a killed one and goes
// with the next write in its folder, however new; one that a write holds
// (locked) stays, however old, and so do other accounts', links and what
// only looks like one.
TEST(WriteFileAtomic, TemporariesNoWriteHoldsGo) {
  TempDir dir;
  for (const char* name : {".zun-tmp-new", ".zun-tmp-old", ".zun-tmp-held", ".zun-tmp-other", "x.zun-tmp-old",
                           "sub/.zun-tmp-old"}) {
    writeText(dir / name, "x");
  }
  fs::create_symlink("target", dir / ".zun-tmp-link");
  auto hoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {".zun-tmp-old", ".zun-tmp-held"}) fs::last_write_time(dir / name, hoursAgo);
  int held = open((dir / ".zun-tmp-held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::string> want = {".zun-tmp-held", ".zun-tmp-link", "sub", "target", "x.zun-tmp-old"};
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / ".zun-tmp-other").c_str(), 65534, 65534), 0);
    want.insert(want.begin() + 2, ".zun-tmp-other");
  } else {
    fs::remove(dir / ".zun-tmp-other");
  }
  ASSERT_FALSE(WriteFileAtomic(dir / "target", "x", 0644));
  EXPECT_EQ(listDir(dir.path()), want);
  EXPECT_EQ(listDir(dir / "sub"), std::vector<std::string>{".zun-tmp-old"});
  // Once its write is gone, so is the file.
  close(held);
  ASSERT_FALSE(WriteFileAtomic(dir / "target", "y", 0644));
  EXPECT_FALSE(fs::exists(dir / ".zun-tmp-held"));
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
  auto held = Folder::Open(dir.path(), false);
  ASSERT_TRUE(held) << held.error().Message();
  for (bool oneStep : {true, false}) {
    fill();
    ASSERT_FALSE(oneStep ? held->Exchange("a", "b") : exchangeByRenames(*held, "a", "b")) << oneStep;
    EXPECT_EQ(readText(dir / "a/f"), "b\n") << oneStep;
    EXPECT_EQ(readText(dir / "b/f"), "a\n") << oneStep;
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "b"})) << oneStep;
  }
  fill();
  Error missing = held->Exchange("a", "none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "exchange " + dir / "a" + " " + dir / "none" + ": no such file or directory");
  Error undone = exchangeByRenames(*held, "a", "none");
  ASSERT_TRUE(undone);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readText(dir / "a/f"), "a\n");
}

// An exchange of renames stopped after its first or second rename: each
// name names one of the two folders again (undone, or finished).
TEST(Exchange, AStoppedExchangeOfRenamesIsRecovered) {
  TempDir dir;
  auto held = Folder::Open(dir.path(), false);
  ASSERT_TRUE(held) << held.error().Message();
  std::string a = dir / "a", b = dir / "b", side = dir / ExchangeSide("a");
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
    ASSERT_FALSE(RecoverExchange(*held, "a", "b")) << c.name;
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "b"})) << c.name;
    EXPECT_EQ(readText(a + "/f"), c.inA) << c.name;
    EXPECT_EQ(readText(b + "/f"), c.inB) << c.name;
  }
  // Beside two folders the side one is the caller's to clear.
  writeText(side + "/f", "left\n");
  ASSERT_FALSE(RecoverExchange(*held, "a", "b"));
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

// The walk of root's steps, as root, over a tree where another account
// (uid 65534 here) owns a folder and a link, and a folder of root's lets
// every account write.
class RootWalk : public ::testing::Test {
 protected:
  static constexpr uid_t kOther = 65534;
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "the walk's refusals concern root";
    writeText(dir / "root/file", "root's\n");
    ASSERT_EQ(chmod((dir / "root/file").c_str(), 0600), 0);
    fs::create_symlink("file", dir / "root/link");
    fs::create_directories(dir / "open");
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
    fs::create_directory_symlink(dir / "root", dir / "open/root-link");
    fs::create_directories(dir / "mine");
    fs::create_directory_symlink(dir / "root", dir / "mine/link");
    ASSERT_EQ(lchown((dir / "mine/link").c_str(), kOther, kOther), 0);
    ASSERT_EQ(mkfifo((dir / "mine/fifo").c_str(), 0666), 0);
    ASSERT_EQ(link((dir / "root/file").c_str(), (dir / "mine/hard").c_str()), 0);
    writeText(dir / "mine/own", "the account's\n");
    writeText(dir / "mine/secret", "root's\n");
    ASSERT_EQ(chmod((dir / "mine/secret").c_str(), 0600), 0);
    ASSERT_EQ(chown((dir / "mine/own").c_str(), kOther, kOther), 0);
    ASSERT_EQ(chown((dir / "mine").c_str(), kOther, kOther), 0);
  }
  // What root's file is, whatever the steps tried.
  void rootFileUntouched() {
    struct stat st {};
    ASSERT_EQ(stat((dir / "root/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(readText(dir / "root/file"), "root's\n");
  }
  TempDir dir;
};

TEST_F(RootWalk, FollowsOnlyRootsLinksInRootsFolders) {
  struct Case {
    std::string path;
    bool followFinal;
    std::string dir, rest, err;  // err: the refusal, else the folder and entry reached
    bool exists;
  } cases[] = {
      {dir / "root/link", true, dir / "root", "file", "", true},
      {dir / "root/link", false, dir / "root", "link", "", true},
      {dir / "root/../root/./file", true, dir / "root", "file", "", true},
      {dir / "root/missing/deeper", true, dir / "root", "missing/deeper", "", false},
      {dir / "root/file/x", true, "", "", "lstat " + dir / "root/file/x" + ": not a directory", false},
      {dir / "mine/link/file", true, "", "",
       dir / "mine/link" + " is a symbolic link that a non-root account can change; root rights never follow it", false},
      {dir / "open/root-link/file", true, "", "",
       dir / "open/root-link" + " is a symbolic link that a non-root account can change; root rights never follow it",
       false},
      // Not followed, the account's link is only an entry of its folder.
      {dir / "mine/link", false, dir / "mine", "link", "", true},
  };
  for (const auto& c : cases) {
    auto got = resolveForRoot(c.path, c.followFinal);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->dir, c.dir) << c.path;
    EXPECT_EQ(got->rest, c.rest) << c.path;
    EXPECT_EQ(got->entry.valid(), c.exists) << c.path;
  }
  // The folder reached is held: renamed after the walk, what the walk gave
  // is still that folder.
  auto held = resolveForRoot(dir / "root/file", true);
  ASSERT_TRUE(held);
  fs::rename(dir / "root", dir / "moved");
  struct stat st {};
  EXPECT_EQ(fstatat(held->fd.get(), "file", &st, 0), 0);
}

// A pipe, a second link to root's file and a file root's account may not
// read for the folder's owner, at the end of the way: no open blocks, and
// nothing of root's is read, written, emptied or given away.
TEST_F(RootWalk, NoPipeSecondLinkOrUnreadableFileAtTheEnd) {
  std::string tooMany = " has more than one link";
  struct Case {
    std::string path;
    std::string err;
  } reads[] = {
      {dir / "mine/fifo", "read " + dir / "mine/fifo" + ": not a regular file"},
      {dir / "mine/hard",
       dir / "mine/hard" + tooMany + ", in a folder a non-root account can change; root rights never read it"},
      {dir / "mine/secret", dir / "mine/secret" +
                                " may not be read by the account that owns its folder; root rights never read it for "
                                "that account"},
  };
  for (const auto& c : reads) {
    auto f = File::OpenRegular(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().Message(), c.err);
  }
  EXPECT_EQ(ReadRegularFile(dir / "mine/own", 100).value_or(""), "the account's\n");

  Error create = File::Create(dir / "mine/fifo", 0644).error();
  EXPECT_EQ(create.Message(), "open " + dir / "mine/fifo" + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(dir / "mine/fifo"));
  EXPECT_EQ(WriteFile(dir / "mine/fifo", "x", 0644).Message(), create.Message());
  EXPECT_EQ(File::Create(dir / "mine/hard", 0666).error().Message(),
            dir / "mine/hard" + tooMany + "; root rights never write through a second link");
  EXPECT_EQ(Chmod(dir / "mine/hard", 0666).Message(),
            dir / "mine/hard" + tooMany + ", in a folder a non-root account can change; root rights never change "
                                          "its mode");
  EXPECT_EQ(Chown(dir / "mine/hard", kOther, kOther).Message(),
            "cannot chown " + dir / "mine/hard" + ": " + dir / "mine/hard" + tooMany +
                ", in a folder a non-root account can change; root rights never give it away");
  EXPECT_TRUE(File::CreateNew(dir / "mine/fifo", 0644).error().Message().ends_with(": file exists"));
  rootFileUntouched();
}

// Folders root makes below another account's folder are made one by one
// from the folder before and become that account's; a link of its own in
// their place is never followed.
TEST_F(RootWalk, FoldersMadeInAnotherAccountsFolderBecomeItsOwn) {
  ASSERT_FALSE(EnsureDir(dir / "mine/a/b"));
  for (const char* sub : {"mine/a", "mine/a/b"}) {
    struct stat st {};
    ASSERT_EQ(lstat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_uid, kOther) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
  }
  Error err = EnsureDir(dir / "mine/link/c");
  EXPECT_EQ(err.Message(), "cannot create directory " + dir / "mine/link/c" + ": " + dir / "mine/link" +
                               " is a symbolic link that a non-root account can change; root rights never follow it");
  EXPECT_FALSE(fs::exists(dir / "root/c"));
  // A file root writes there is the account's too.
  ASSERT_FALSE(WriteFileAtomic(dir / "mine/a/b/record.json", "{}\n", 0600));
  EXPECT_EQ(FileOwner(dir / "mine/a/b/record.json")->uid, kOther);
}

TEST(SudoCommand, RootRunsTheProgramItself) {
  auto cmd = SudoCommand("mkdir", {"-p", "/x"});
  ASSERT_TRUE(cmd);
  // Both by their absolute paths, from folders only root can change.
  std::string mkdir = rootstep::RootProgram("mkdir");
  ASSERT_FALSE(mkdir.empty());
  if (IsRoot()) {
    EXPECT_EQ(cmd->program, mkdir);
    EXPECT_EQ(cmd->args, (std::vector<std::string>{"-p", "/x"}));
  } else {
    EXPECT_EQ(cmd->program, rootstep::RootProgram("sudo"));
    EXPECT_EQ(cmd->args, (std::vector<std::string>{mkdir, "-p", "/x"}));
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
  writeText(dir / "refused",
            "#!/bin/sh\necho \"mkdir: cannot create directory '/run/x': Permission denied\" >&2\nexit 1\n");
  fs::permissions(dir / "refused", fs::perms::owner_all);
  writeText(dir / "late", "#!/bin/sh\necho 'chown: not permitted' >&2\necho 'Server version: x/2.4'\nexit 1\n");
  fs::permissions(dir / "late", fs::perms::owner_all);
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
  // A failed run shows the version it named, else nothing of its complaint.
  EXPECT_EQ(RunVersion(dir / "refused", {}), "installed");
  EXPECT_EQ(RunVersion(dir / "late", {}), "Server version: x/2.4");
  EXPECT_EQ(RunVersion("", {}), "");
}

// The listener test over both families: a port held on the IPv6 loopback
// alone is taken there and free on 127.0.0.1.
TEST(ListenTCP, EitherFamily) {
  testutil::IPv6LoopbackListener holder;
  if (!holder.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  int port = holder.port();
  std::string p = std::to_string(port);

  Error taken = ListenTCP("::1", port);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.Message(), "listen tcp [::1]:" + p + ": address already in use");
  EXPECT_TRUE(errors::IsErrno(taken, EADDRINUSE));
  EXPECT_TRUE(ListenTCP("::", port));
  EXPECT_FALSE(ListenTCP("127.0.0.1", port));
  holder.Close();
  EXPECT_FALSE(ListenTCP("::1", port));
  EXPECT_FALSE(ListenTCP("::", port));
  EXPECT_EQ(ListenTCP("::1x", 80).Message(), "listen tcp [::1x]:80: invalid address");
  EXPECT_EQ(ListenTCP("localhost", 80).Message(), "listen tcp localhost:80: invalid address");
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

// New files never take the place of anything: the exclusive create and
// the rename that refuses a taken name, whatever stands there.
TEST(File, CreateNewAndRenameNoReplaceLeaveWhatIsThere) {
  TempDir dir;
  writeText(dir / "file", "kept");
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* name : {"file", "link", "dangling"}) {
    auto f = File::CreateNew(dir / name, 0600);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_TRUE(errors::IsErrno(f.error(), EEXIST)) << f.error().Message();
    writeText(dir / "new", "new");
    auto err = RenameNoReplace(dir / "new", dir / name);
    EXPECT_TRUE(errors::IsErrno(err, EEXIST)) << name;
    EXPECT_EQ(readText(dir / "new"), "new");
  }
  EXPECT_EQ(readText(dir / "file"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

  auto made = File::CreateNew(dir / "fresh", 0640);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->Write("x"));
  EXPECT_FALSE(made->Close());
  struct stat st {};
  ASSERT_EQ(stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(RenameNoReplace(dir / "fresh", dir / "moved"));
  EXPECT_EQ(readText(dir / "moved"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "fresh"));
}

TEST(PendingName, PartialFirstThenTheFirstFreeNumber) {
  TempDir dir;
  auto create = [](const std::string& path) -> Error {
    auto f = File::CreateNew(path, 0600);
    if (!f) return f.error();
    return f->Close();
  };
  // Free: the plain name, written as its partial form first.
  PendingName first(dir.path(), "app_093005", ".zip");
  ASSERT_FALSE(first.Reserve(create));
  EXPECT_EQ(first.Partial(), dir / "app_093005.zip.partial");
  auto published = first.Publish();
  ASSERT_TRUE(published.has_value()) << published.error().Message();
  EXPECT_EQ(*published, dir / "app_093005.zip");
  EXPECT_FALSE(std::filesystem::exists(dir / "app_093005.zip.partial"));

  // A number is skipped when its final or its partial name is taken.
  writeText(dir / "app_093005_2.zip.partial", "cut short");
  PendingName third(dir.path(), "app_093005", ".zip");
  ASSERT_FALSE(third.Reserve(create));
  EXPECT_EQ(third.Partial(), dir / "app_093005_3.zip.partial");
  // A name taken while the file was written: the next free one.
  writeText(dir / "app_093005_3.zip", "someone else's");
  writeText(dir / "app_093005_4.zip", "another");
  published = third.Publish();
  ASSERT_TRUE(published.has_value()) << published.error().Message();
  EXPECT_EQ(*published, dir / "app_093005_5.zip");
  EXPECT_EQ(readText(dir / "app_093005_3.zip"), "someone else's");
  EXPECT_EQ(readText(dir / "app_093005_2.zip.partial"), "cut short");

  // A tool that wants its extension last; a failure other than a taken
  // name ends the search.
  PendingName kept(dir.path(), "shop_093005", ".bacpac", true);
  ASSERT_FALSE(kept.Reserve(create));
  EXPECT_EQ(kept.Partial(), dir / "shop_093005.partial.bacpac");
  PendingName refused(dir.path(), "x", ".gz");
  int calls = 0;
  auto err = refused.Reserve([&](const std::string&) {
    ++calls;
    return errors::PathError("open", "x", EACCES);
  });
  EXPECT_TRUE(errors::IsErrno(err, EACCES));
  EXPECT_EQ(calls, 1);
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

// A line of more than 64 KiB (its line feed aside) is no answer: it ends
// the input with a failure, adds nothing to the line, and nothing after it
// is read. One of exactly 64 KiB is a line like any other.
TEST(LineReader, ALineOverTheLimitFailsTheInput) {
  const size_t max = LineReader::kMaxLine;
  for (size_t len : {max, max + 1}) {
    std::string input = "yes\n" + std::string(len, 'x') + "\nn\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread feed([&] {
      EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      close(fds[1]);
    });
    LineReader fromPipe(fds[0], 4096);
    LineReader fromText(input);
    for (LineReader* r : {&fromPipe, &fromText}) {
      std::string first, second, third;
      EXPECT_TRUE(r->ReadLine(&first));
      EXPECT_EQ(first, "yes\n");
      bool fits = len == max;
      EXPECT_EQ(r->ReadLine(&second), fits) << len;
      EXPECT_EQ(second.size(), fits ? len + 1 : 0) << len;
      EXPECT_EQ(r->ReadLine(&third), fits) << len;
      EXPECT_EQ(third, fits ? "n\n" : "") << len;
      EXPECT_EQ(r->Failure() ? r->Failure().Message() : "", fits ? "" : "standard input: line longer than 64 KiB");
    }
    feed.join();
    close(fds[0]);
  }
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
