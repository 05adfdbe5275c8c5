// The Windows build end to end (see windows_support.h for how zun.exe runs
// under wine).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "harness/harness.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"
#include "windows_support.h"

extern char** environ;

namespace zun::e2e {
namespace {
namespace fs = std::filesystem;

// A program that keeps running in the background with its standard input
// and output on pipes.
class Piped {
 public:
  explicit Piped(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> store = argv;
    std::vector<char*> cargv;
    for (auto& a : store) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Piped() { Finish(); }
  // The first line it prints (without its line end).
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // Ends its input and waits for it; its exit status.
  int Finish() {
    if (pid_ < 0) return -1;
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

std::string readFile(const std::string& path) { return ReadFile(path); }

TEST(Build, ImportsOnlyLibrariesWindowsShips) {
  auto dump = RunProgram("x86_64-w64-mingw32-objdump", {"-p", required("ZUN_WIN_BIN")});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::vector<std::string> dlls;
  for (const auto& line : strfmt::Split(dump.out, "\n")) {
    auto at = line.find("DLL Name: ");
    if (at != std::string::npos) dlls.push_back(std::string(strfmt::TrimSpace(line.substr(at + 10))));
  }
  // Every one of these is part of Windows itself; a compiler runtime
  // (libstdc++-6, libgcc_s, libwinpthread-1) or zlib1.dll would not be.
  const std::vector<std::string> shipped = {"KERNEL32.dll", "ADVAPI32.dll", "msvcrt.dll", "bcrypt.dll",
                                           "WS2_32.dll",   "IPHLPAPI.DLL"};
  ASSERT_FALSE(dlls.empty());
  for (const auto& dll : dlls) {
    EXPECT_NE(std::find(shipped.begin(), shipped.end(), dll), shipped.end()) << dll;
  }
}

// The unix build's consent and sudo operations do not exist in the Windows
// build at all.
TEST(Build, TheUnixElevationOperationsAreAbsent) {
  auto syms = RunProgram("x86_64-w64-mingw32-nm", {"-C", required("ZUN_WIN_BUILD") + "/internal/libzun_osutil.a"});
  ASSERT_EQ(syms.status, 0) << syms.err;
  EXPECT_NE(syms.out.find("zun::osutil::IsElevated()"), std::string::npos);
  for (const char* name : {"IsSudoElevated", "confirmElevation", "SetElevationPrompt", "FindBinary", "IsWritableDir"}) {
    EXPECT_EQ(syms.out.find(name), std::string::npos) << name;
  }
}

// The usage text is the unix build's, its line feeds unchanged (a standard
// stream in text mode would write CR LF); only the paths it shows are
// Windows paths.
TEST(Output, TheUsageTextIsTheUnixOneWithoutCarriageReturns) {
  WinSandbox sb;
  auto win = sb.Zun({"help"});
  auto unix = RunProgram(required("ZUN_HOST_BIN"), {"help"});
  EXPECT_EQ(win.status, unix.status);
  EXPECT_EQ(win.out, unix.out);
  size_t envAt = unix.err.find("\nEnvironment:\n");
  ASSERT_NE(envAt, std::string::npos);
  std::string home = winPath(sb.root + "/home");
  EXPECT_EQ(win.err, unix.err.substr(0, envAt) + "\nEnvironment:\n  ZUN_ENV=development\n  ZUN_HOME=" + home +
                         "\\zun\n  Config=" + home + "\\.zun\\config\n");
  EXPECT_EQ(win.err.find('\r'), std::string::npos);
}

// With nothing configured but the user's profile, the workspace is the
// home folder's zun, and the records are the unix build's, byte for byte.
TEST(DomainAdd, OnlyTheUserProfileGivesTheHomeFoldersWorkspace) {
  WinSandbox sb;
  sb.InitWorkspace(sb.root + "/home/zun");
  auto r = sb.Zun({"domain", "add", "com-example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Domain ready: com-example\n");
  EXPECT_EQ(r.err, "");
  std::string ws = sb.root + "/home/zun";
  for (const char* f : {"services.config.json", "databases.config.json", "backup.config.json", "zun.config.json"}) {
    EXPECT_EQ(readFile(ws + "/domains/com-example/" + f), ReadFile(SourcePath(std::string("golden/domain/") + f)))
        << f;
  }
  EXPECT_EQ(readFile(ws + "/configs/host.env"), ReadFile(SourcePath("golden/domain/host.env")));
  for (const char* sub : {"domains", "backups", "configs", "configs/database", "logs", "ssl", "ssl/acme",
                          "ssl/acme/.well-known", "ssl/acme/.well-known/acme-challenge", "tmp", "scripts", "bin",
                          "backups/com-example/source", "backups/com-example/database", "logs/com-example"}) {
    EXPECT_TRUE(fs::is_directory(ws + "/" + sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(sb.root + "/ProgramData/zun"));
  EXPECT_FALSE(fs::exists(sb.root + "/home/.zun/config"));
}

TEST(DomainAdd, ProductionLivesInProgramData) {
  WinSandbox sb;
  sb.vars["ZUN_ENV"] = "production";
  sb.InitWorkspace(sb.root + "/ProgramData/zun");
  auto r = sb.Zun({"domain", "add", "com-example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(sb.root + "/ProgramData/zun/domains/com-example/services.config.json"),
            ReadFile(SourcePath("golden/domain/services.config.json")));
  EXPECT_FALSE(fs::exists(sb.root + "/home/zun"));
  auto where = sb.Zun({"path", "."});
  EXPECT_EQ(where.out, winPath(sb.root + "/ProgramData/zun") + "\n");
}

// A root holding characters outside the console's code page goes in
// through the environment and comes out on standard output unchanged.
TEST(DomainAdd, ANonAsciiRootRoundTrips) {
  WinSandbox sb;
  std::string root = sb.root + "/日本/zun";
  sb.vars["ZUN_HOME"] = winPath(root);
  sb.InitWorkspace(root);
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  EXPECT_TRUE(fs::exists(root + "/domains/com-example/services.config.json"));
  auto r = sb.Zun({"path", "com-example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, winPath(root) + "\\domains\\com-example\n");
  // Words with blanks and backslashes arrive as typed.
  auto blank = sb.Zun({"path", "./a b\\"});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "ERROR: no such directory: " + winPath(root) +
                           "\\a b (check `zun domain add` / `zun service add`, or the spelling)\n");
}

TEST(Path, WindowsFormsOfEscapingTheRootAreRefused) {
  WinSandbox sb;
  sb.InitWorkspace(sb.root + "/home/zun");
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  for (std::string target : {"./..\\..", "./\\Windows", "./C:\\Windows", "./C:x", "./a\\..\\..\\x"}) {
    auto r = sb.Zun({"path", target});
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.err, "ERROR: path escapes ZUN_HOME: " + target + "\n");
  }
}

// Another process holds byte 0 of the lock file: the command fails at once
// with the busy advice, and "ssl sync --skip-if-busy" exits 0.
TEST(Lock, ASecondProcessHoldingTheByteMakesItBusy) {
  WinSandbox sb;
  sb.InitWorkspace(sb.root + "/home/zun");
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  std::string lockFile = sb.root + "/home/zun/.zun.lock";
  ASSERT_TRUE(fs::exists(lockFile));
  {
    std::vector<std::string> argv = {"wine", required("ZUN_WIN_TOOLS") + "/lockholder.exe", winPath(lockFile)};
    Piped holder(argv);
    ASSERT_EQ(holder.ReadLine(), "locked");
    auto busy = sb.Zun({"host", "add", "app.example.com", "--target=com-example/web"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, "");
    std::string head = "ERROR: another zun command is already running (could not lock " + winPath(lockFile) + "): ";
    EXPECT_TRUE(busy.err.starts_with(head)) << busy.err;
    EXPECT_TRUE(busy.err.ends_with(
        "\nAnother zun command is running against the same ZUN_HOME. Wait for it to finish and try again.\n"))
        << busy.err;
    EXPECT_EQ(Count(busy.err, "\n"), 2u);

    auto skip = sb.Zun({"ssl", "sync", "app.example.com", "--skip-if-busy"});
    EXPECT_EQ(skip.status, 0) << skip.err;
    EXPECT_TRUE(skip.out.starts_with("[INFO] ssl sync app.example.com: skipped -- another zun command is holding the "
                                     "lock on " +
                                     winPath(sb.root + "/home/zun") + ".\n"))
        << skip.out;
    EXPECT_EQ(holder.Finish(), 0);
  }
  auto after = sb.Zun({"domain", "add", "com-other"});
  EXPECT_EQ(after.status, 0) << after.err;
}

// A workspace root that does not exist is not created, and no lock file
// appears: the command runs unlocked (and here stops at its own error).
TEST(Lock, NoLockFileForAMissingRoot) {
  WinSandbox sb;
  sb.vars["ZUN_HOME"] = winPath(sb.root + "/absent/zun");
  auto r = sb.Zun({"doctor"});
  EXPECT_EQ(r.err.find("could not lock"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(sb.root + "/absent"));
}

// A run from an Administrator terminal passes every gate: the Windows
// build has no refusal to run elevated.
TEST(Elevation, AnAdministratorTerminalPassesTheGates) {
  WinSandbox sb;
  sb.StandIn("net", 0);
  sb.InitWorkspace(sb.root + "/home/zun");
  auto r = sb.Zun({"domain", "add", "com-example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Domain ready: com-example\n");
  for (std::vector<std::string> words : {std::vector<std::string>{"ssl", "sync", "x.example.com"},
                                         std::vector<std::string>{"path", "."}}) {
    auto gate = sb.Zun(words);
    EXPECT_EQ(gate.err.find("do not run zun via sudo"), std::string::npos) << gate.err;
  }
}

}  // namespace
}  // namespace zun::e2e
