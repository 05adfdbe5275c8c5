// The file and privilege routines of the Windows build: no elevation of its
// own, one plain retry, the Windows hint, no ownership, executables known
// by their extension, and the access lists of private files.
#include <winsock2.h>
#include <ws2tcpip.h>


#include <gtest/gtest.h>

#include "../windows_support.h"
#include "osutil/access_windows.h"
#include "osutil/file.h"
#include "osutil/identity.h"
#include "osutil/osutil.h"
#include "osutil/privileged_windows.h"
#include "osutil/security_windows.h"
#include "win32/win32.h"

namespace zun::osutil {
namespace {

using rootstep::IsElevated;
using rootstep::IsRoot;
using rootstep::SudoCommand;
using testutil::readText;
using testutil::ScopedEnv;
using testutil::StandIn;
using testutil::TempDir;
using testutil::widen;
using testutil::writeText;

const std::string kHint = "Re-open your terminal (or PowerShell) as Administrator and re-run this command.";

// Holds a file open the way another program might: no one may delete or
// replace it until the handle goes.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path)
      : h_(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldOpen() { Release(); }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void Release() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// Clears the retry hook whatever the test did.
struct RetryHook {
  explicit RetryHook(std::function<void()> f) { testHookBeforeRetry = std::move(f); }
  ~RetryHook() { testHookBeforeRetry = nullptr; }
};

TEST(Hint, IsTheWindowsSentence) {
  EXPECT_EQ(kElevationHint, kHint);
  EXPECT_EQ(kElevationHint.size(), 79u);
}

// "net session" answers whether the terminal is an Administrator's: every
// call asks again, and a missing net means not elevated.
TEST(IsElevated, FollowsNetSessionEveryTime) {
  TempDir dir;
  StandIn net(dir / "bin", "net");
  ScopedEnv path("PATH", dir / "bin");
  net.answer(0);
  EXPECT_TRUE(IsElevated());
  EXPECT_TRUE(IsRoot());
  net.answer(2);
  EXPECT_FALSE(IsElevated());
  auto calls = net.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(testutil::recordedArgs(c), std::vector<std::string>{"session"});

  ScopedEnv nowhere("PATH", dir / "empty");
  EXPECT_FALSE(IsElevated());
}

TEST(SudoCommand, IsThePlainCommand) {
  auto cmd = SudoCommand("systemctl", {"restart", "x.service"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, "systemctl");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"restart", "x.service"}));
}

// A file where the folder must be, itself or as a parent, is an error that
// no administrator changes, so it comes without the hint; a folder the
// system will not make carries it.
TEST(EnsureDir, CreatesOrReportsWithoutRetry) {
  TempDir dir;
  writeText(dir / "file", "x");
  EXPECT_FALSE(EnsureDir(dir / "a/b/c"));
  EXPECT_TRUE(Stat(dir / "a/b/c")->isDir);
  EXPECT_FALSE(EnsureDir(dir / "a/b/c"));
  for (const char* name : {"file", "file/sub"}) {
    auto err = EnsureDir(dir / name);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), "mkdir " + dir / "file" + ": not a directory") << name;
  }
  EXPECT_EQ(readText(dir / "file"), "x");
  auto err = EnsureDir(dir / "a|b");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot create directory " + dir / "a|b" + ": directory not writable; " + kHint);
}

// Paths past the system's ordinary limit reach every file call in the
// extended-length form, which the calls take: a tree far deeper than 260
// characters is made, written, read, listed, renamed and removed.
TEST(LongPaths, DeepTreesWorkThroughEveryCall) {
  std::string deep = "C:\\" + std::string(300, 'a');
  EXPECT_EQ(win32::WidePath(deep), L"\\\\?\\" + widen(deep));
  EXPECT_EQ(win32::WidePath("C:\\zun"), L"C:\\zun");
  EXPECT_EQ(win32::WidePath("zun\\" + std::string(300, 'a')), widen("zun\\" + std::string(300, 'a')));

  TempDir dir;
  std::string path = dir.path();
  for (int i = 0; path.size() < 400; ++i) path += "\\level-" + std::to_string(i) + "-" + std::string(20, 'x');
  ASSERT_FALSE(EnsureDir(path));
  EXPECT_TRUE(Stat(path)->isDir);
  std::string file = path + "\\records.json";
  ASSERT_FALSE(WriteFileAtomic(file, "{}\n", 0600));
  ASSERT_FALSE(WriteFilePrivileged(file, "{\"a\": 1}\n"));
  EXPECT_EQ(*ReadFile(file), "{\"a\": 1}\n");
  {
    auto opened = File::OpenRegular(file);
    ASSERT_TRUE(opened) << opened.error().Message();
  }
  auto entries = ReadDir(path);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "records.json");
  ASSERT_FALSE(Rename(file, path + "\\moved.json"));
  EXPECT_TRUE(Lstat(path + "\\moved.json")->isRegular);
  EXPECT_TRUE(RemoveTree(dir / "level-0-xxxxxxxxxxxxxxxxxxxx").empty());
  EXPECT_FALSE(Lstat(dir / "level-0-xxxxxxxxxxxxxxxxxxxx"));
}

TEST(WriteFilePrivileged, RetriesOnceThenCarriesTheHintTwice) {
  TempDir dir;
  std::string path = dir / "etc/hosts";
  ASSERT_FALSE(WriteFilePrivileged(path, "one\n"));
  EXPECT_EQ(readText(path), "one\n");

  // Replaced while another program holds it: both attempts fail.
  HeldOpen held(path);
  ASSERT_TRUE(held.Valid());
  auto err = WriteFilePrivileged(path, "two\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot write " + path + ": file not writable; " + kHint + " (" + kHint + ")");
  EXPECT_EQ(readText(path), "one\n");

  // Released before the retry: the write goes through and reports nothing.
  int retries = 0;
  RetryHook hook([&] {
    ++retries;
    held.Release();
  });
  EXPECT_FALSE(WriteFilePrivileged(path, "three\r\n"));
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(readText(path), "three\r\n");
  // Nothing of the failed attempts is left behind.
  auto entries = ReadDir(dir / "etc");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "hosts");
}

TEST(WriteFilePrivileged, AFolderAtThePathIsNoMatterOfRights) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir / "conf", 0755));
  auto err = WriteFilePrivileged(dir / "conf", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + dir / "conf" + ": is a directory");
}

TEST(ReadFilePrivileged, OtherErrorsStayAsTheyAre) {
  TempDir dir;
  writeText(dir / "f", "data");
  EXPECT_EQ(ReadFilePrivileged(dir / "f").value_or(""), "data");
  auto missing = ReadFilePrivileged(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir / "nope" + ": no such file or directory");
  EXPECT_TRUE(errors::IsNotExist(missing.error()));

  // A permission error (the read falls back to the fixed error with the
  // hint) needs an access list that denies reading: wine keeps none.
}

TEST(RemoveFilePrivileged, MissingIsDoneAndAFailedRetryCarriesTheHint) {
  TempDir dir;
  int retries = 0;
  RetryHook counting([&] { ++retries; });
  EXPECT_FALSE(RemoveFilePrivileged(dir / "nope"));
  EXPECT_EQ(retries, 0);

  writeText(dir / "held", "x");
  HeldOpen held(dir / "held");
  auto err = RemoveFilePrivileged(dir / "held");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot remove " + dir / "held" + ": file not removable; " + kHint + " (" + kHint + ")");
  EXPECT_EQ(retries, 1);

  RetryHook releasing([&] { held.Release(); });
  EXPECT_FALSE(RemoveFilePrivileged(dir / "held"));
  EXPECT_FALSE(Lstat(dir / "held"));

  // Read-only is no obstacle: what may be removed is the folder's to say.
  writeText(dir / "ro", "x");
  ASSERT_FALSE(Chmod(dir / "ro", 0444));
  EXPECT_EQ(Stat(dir / "ro")->mode, 0444u);
  EXPECT_FALSE(RemoveFilePrivileged(dir / "ro"));
  EXPECT_FALSE(Lstat(dir / "ro"));
}

TEST(IsExecutableFile, TheExtensionDecides) {
  TempDir dir;
  writeText(dir / "Tools/Binn/SQLCMD.EXE", "");
  writeText(dir / "run.cmd", "");
  writeText(dir / "x.Com", "");
  writeText(dir / "a.bat", "");
  writeText(dir / "noext", "");
  writeText(dir / "notes.exe.txt", "");
  ASSERT_FALSE(MkdirAll(dir / "httpd.exe", 0755));
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {dir / "Tools/Binn/SQLCMD.EXE", true}, {dir / "run.cmd", true},      {dir / "x.Com", true},
      {dir / "a.bat", true},                 {dir / "noext", false},       {dir / "notes.exe.txt", false},
      {dir / "httpd.exe", false},            {dir / "missing.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExecutableFile(c.path), c.want) << c.path;
  EXPECT_FALSE(execCheck(".ex", FileInfo{}));
  EXPECT_TRUE(execCheck(".exe", FileInfo{}));
}

TEST(Ownership, NothingToReadOrChange) {
  TempDir dir;
  writeText(dir / "f", "x");
  auto owner = FileOwner(dir / "f");
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().Message(), "file ownership is not available on Windows");
  EXPECT_FALSE(Chown(dir / "f", 1000, 1000));
  EXPECT_FALSE(ClaimOwnership(dir.path()));
  EXPECT_FALSE(EnsureOwnedBy(dir / "f", "someone"));
  EXPECT_FALSE(EnsureOwnedBy(dir / "f", ""));
}

TEST(Environment, WideValuesAsUtf8AndTheUsersFolders) {
  ScopedEnv profile("USERPROFILE", "C:\\users\\日本");
  ScopedEnv home("HOME", "/root");
  EXPECT_EQ(Getenv("USERPROFILE"), "C:\\users\\日本");
  EXPECT_EQ(HomeDir(), "C:\\users\\日本");
  ScopedEnv empty("ZUN_EMPTY", "");
  EXPECT_EQ(Getenv("ZUN_EMPTY"), "");
  EXPECT_EQ(Getenv("ZUN_NOT_SET_ANYWHERE"), "");
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string want = testutil::narrow(std::wstring(buf, n));
  want.pop_back();  // the system's trailing backslash
  EXPECT_EQ(SystemTempDir(), want);
}

TEST(Files, BytesStayAsWrittenAndNamesMayHoldAnyText) {
  TempDir dir;
  std::string path = dir / "日本/rec.json";
  ASSERT_FALSE(WriteFileAtomic(path, "a\nb\r\n", 0644));
  EXPECT_EQ(ReadFile(path).value_or(""), "a\nb\r\n");
  ASSERT_FALSE(WriteFileAtomic(path, "c\n", 0600));
  EXPECT_EQ(readText(path), "c\n");
  auto info = Stat(path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isRegular);
  EXPECT_EQ(info->size, 2);
  auto entries = ReadDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "日本");
  EXPECT_TRUE((*entries)[0].isDir);
  auto gone = Stat(dir / "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "stat " + dir / "nope" + ": no such file or directory");
}

// The program, the working folder and accounts as the system names them:
// absolute wide paths and SID texts.
TEST(Identity, ProgramFolderAndAccounts) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Message();
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  EXPECT_EQ(*exe, testutil::narrow(std::wstring(buf, n)));
  EXPECT_TRUE(exe->ends_with("unit_osutil.exe")) << *exe;

  TempDir dir;
  std::string folder = dir / "日本";
  std::filesystem::create_directories(TempDir::fsPath(folder));
  std::wstring before(MAX_PATH + 1, L'\0');
  before.resize(GetCurrentDirectoryW(MAX_PATH + 1, before.data()));
  ASSERT_TRUE(SetCurrentDirectoryW(widen(folder).c_str()));
  std::string there = WorkingDir();
  SetCurrentDirectoryW(before.c_str());
  EXPECT_EQ(there, folder);

  auto me = CurrentUser();
  ASSERT_TRUE(me) << me.error().Message();
  auto byID = LookupUserID(me->uid);
  ASSERT_TRUE(byID) << byID.error().Message();
  EXPECT_EQ(byID->name, me->name);
  EXPECT_EQ(byID->uid, me->uid);
  auto system = LookupUserID("S-1-5-18");
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_NE(system->name.find("SYSTEM"), std::string::npos) << system->name;
  auto bad = LookupUserID("1000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "user: invalid userid 1000");
  auto unknown = LookupUserID("S-1-5-21-1-2-3-4242");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "user: unknown userid S-1-5-21-1-2-3-4242");
}

// Hard links are counted, and files of one volume share its number.
TEST(Files, LinkCountAndVolume) {
  TempDir dir;
  writeText(dir / "a", "x");
  writeText(dir / "b", "y");
  auto a = Stat(dir / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->nlink, 1u);
  ASSERT_TRUE(CreateHardLinkW(widen(dir / "a2").c_str(), widen(dir / "a").c_str(), nullptr));
  auto linked = Stat(dir / "a");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->nlink, 2u);
  auto b = Lstat(dir / "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->dev, a->dev);
}

TEST(RemoveTree, RemovesNestedAndReadOnlyEntries) {
  TempDir dir;
  writeText(dir / "t/a/b/c/file", "x");
  writeText(dir / "t/ro", "x");
  ASSERT_FALSE(Chmod(dir / "t/ro", 0444));
  EXPECT_TRUE(RemoveTree(dir / "t").empty());
  EXPECT_FALSE(Lstat(dir / "t"));
  EXPECT_TRUE(RemoveTree(dir / "t").empty());  // missing: nothing to do

  writeText(dir / "u/held", "x");
  HeldOpen held(dir / "u/held");
  auto left = RemoveTree(dir / "u");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, dir / "u/held");
}

// Files the unix build keeps at 0600 are limited to the user who runs the
// program, SYSTEM and Administrators, nothing inherited; a private folder
// (0700) hands the same on to its content, and so does the workspace root
// to its whole tree.
TEST(Security, DescriptorsOfPrivateFilesAndTheWorkspaceRoot) {
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().Message();
  auto file = PrivateFileDescriptor();
  ASSERT_TRUE(file);
  EXPECT_EQ(DaclText(**file).value_or(""), "D:P(A;;FA;;;" + *sid + ")(A;;FA;;;SY)(A;;FA;;;BA)");
  auto folder = PrivateFolderDescriptor();
  ASSERT_TRUE(folder);
  EXPECT_EQ(DaclText(**folder).value_or(""), "D:P(A;OICI;FA;;;" + *sid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  auto root = WorkspaceRootDescriptor();
  ASSERT_TRUE(root);
  EXPECT_EQ(DaclText(**root).value_or(""), "D:P(A;OICI;FA;;;" + *sid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_FALSE(AdmitsLocalUsers((*root)->Get()));
  EXPECT_TRUE(WorkspaceRootListStays((*root)->Get()));
  EXPECT_TRUE(IsPrivateMode(0600));
  EXPECT_TRUE(IsPrivateMode(0700));
  EXPECT_FALSE(IsPrivateMode(0640));
  EXPECT_FALSE(IsPrivateMode(0644));
}

// A private temporary folder: a fresh random name with the prefix (made
// with the private folder list, see below), refused under a missing folder.
TEST(MkdirTemp, PrivateFreshFoldersWithThePrefix) {
  TempDir dir;
  auto a = MkdirTemp(dir.path(), "zun-upgrade-");
  auto b = MkdirTemp(dir.path(), "zun-upgrade-");
  ASSERT_TRUE(a && b) << (a ? b.error().Message() : a.error().Message());
  EXPECT_NE(*a, *b);
  std::filesystem::path pa = std::filesystem::u8path(*a);
  EXPECT_TRUE(pa.filename().string().starts_with("zun-upgrade-")) << *a;
  EXPECT_GT(pa.filename().string().size(), std::string("zun-upgrade-").size());
  EXPECT_TRUE(std::filesystem::equivalent(pa.parent_path(), std::filesystem::u8path(dir.path())));
  EXPECT_TRUE(std::filesystem::is_directory(pa));
  auto missing = MkdirTemp(dir / "absent", "x-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("mkdirtemp ")) << missing.error().Message();
  EXPECT_TRUE(errors::IsNotExist(missing.error())) << missing.error().Message();
}

// A masked create writes, flushes to the disk and truncates again.
TEST(File, CreateMaskedWritesSyncsAndKeepsPrivateModes) {
  TempDir dir;
  auto f = File::CreateMasked(dir / "new", 0600);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_FALSE(f->Write("data"));
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(readText(dir / "new"), "data");
  auto again = File::CreateMasked(dir / "new", 0600);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Close());
  EXPECT_EQ(readText(dir / "new"), "");
}

// The port search's listener test on Winsock: a port another socket
// listens on is taken even when that socket allows address reuse (which on
// Windows would let a second reusing bind in); a free port is not.
TEST(ListenTCP, APortAnotherSocketHoldsIsTaken) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(holder, INVALID_SOCKET);
  BOOL on = TRUE;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  int len = sizeof sa;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int port = ntohs(sa.sin_port);

  Error taken = ListenTCP("127.0.0.1", port);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.Message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  closesocket(holder);
  EXPECT_FALSE(ListenTCP("127.0.0.1", port));
  EXPECT_EQ(ListenTCP("localhost", 80).Message(), "listen tcp localhost:80: invalid address");
  EXPECT_EQ(ListenTCP("::1x", 80).Message(), "listen tcp [::1x]:80: invalid address");
  EXPECT_EQ(ListenTCP("127.0.0.1", 70000).Message(), "listen tcp 127.0.0.1:70000: invalid address");
  WSACleanup();
}

}  // namespace
}  // namespace zun::osutil
