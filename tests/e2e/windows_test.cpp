// The Windows build end to end: zun.exe runs under wine, started through
// the launcher (tests/windows/launcher.cpp), which sets the variables wine
// would otherwise rebuild (PATH, USERPROFILE, ProgramData) and drops HOME.
// Paths reach zun.exe as Z:\... (wine's drive for /). "net" is a stand-in
// that says "not elevated" unless a test says otherwise: wine's own always
// says "Administrator".
// Run from the Windows build's CTest, which names the programs:
// ZUN_WIN_BIN (zun.exe), ZUN_WIN_TOOLS (launcher, stand-ins), ZUN_WIN_BUILD
// (the build folder), ZUN_HOST_BIN (the Linux zun of this build).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "strfmt/strfmt.h"
#include "windows_harness.h"

namespace zun::e2e {
namespace {
namespace fs = std::filesystem;

using namespace winsupport;

TEST(Build, ImportsOnlyLibrariesWindowsShips) {
  auto dump = run("x86_64-w64-mingw32-objdump", {"-p", required("ZUN_WIN_BIN")});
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

// The program carries its manifest as the resource the loader reads (type
// 24, id 1), and the manifest declares long paths.
TEST(Build, TheManifestDeclaresLongPaths) {
  auto dump = run("x86_64-w64-mingw32-objdump", {"-p", required("ZUN_WIN_BIN")});
  ASSERT_EQ(dump.status, 0) << dump.err;
  size_t at = dump.out.find("The .rsrc Resource Directory section:");
  ASSERT_NE(at, std::string::npos) << dump.out;
  std::string resources = dump.out.substr(at);
  size_t type = resources.find("Entry: ID: 0x000018");
  ASSERT_NE(type, std::string::npos) << resources;
  EXPECT_NE(resources.find("Entry: ID: 0x000001", type), std::string::npos) << resources;
  std::string exe = ReadFile(required("ZUN_WIN_BIN"));
  EXPECT_NE(exe.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                     "</longPathAware>"),
            std::string::npos);
}

// The unix build's consent and sudo operations do not exist in the Windows
// build at all.
TEST(Build, TheUnixElevationOperationsAreAbsent) {
  std::string all;
  for (const char* lib : {"libzun_rootstep.a", "libzun_osutil.a"}) {
    auto syms = run("x86_64-w64-mingw32-nm", {"-C", required("ZUN_WIN_BUILD") + "/internal/" + lib});
    ASSERT_EQ(syms.status, 0) << lib << ": " << syms.err;
    all += syms.out;
  }
  EXPECT_NE(all.find("zun::rootstep::IsElevated()"), std::string::npos);
  for (const char* name : {"IsSudoElevated", "confirmElevation", "SetElevationPrompt", "FindBinary", "IsWritableDir"}) {
    EXPECT_EQ(all.find(name), std::string::npos) << name;
  }
}

// The usage text is the unix build's, its line feeds unchanged (a standard
// stream in text mode would write CR LF); only the paths it shows are
// Windows paths.
TEST(Output, TheUsageTextIsTheUnixOneWithoutCarriageReturns) {
  WinSandbox sb;
  auto win = sb.Zun({"help"});
  auto unix = run(required("ZUN_HOST_BIN"), {"help"});
  EXPECT_EQ(win.status, unix.status);
  EXPECT_EQ(win.out, unix.out);
  size_t envAt = unix.err.find("\nEnvironment:\n");
  ASSERT_NE(envAt, std::string::npos);
  std::string home = winPath(sb.root + "/home");
  EXPECT_EQ(win.err, unix.err.substr(0, envAt) + "\nEnvironment:\n  ZUN_ENV=development\n  ZUN_HOME=" + home +
                         "\\zun\n  Config=" + home + "\\.zun\\config\n");
  EXPECT_EQ(win.err.find('\r'), std::string::npos);
}

// The harness tries a run again only when the launcher's mark is missing.
// The launcher makes the mark before it starts the program, and starts
// nothing when it cannot make it: a missing mark always means that nothing
// ran, so a run of zun is never repeated.
TEST(Launcher, StartsNothingWithoutItsMark) {
  WinSandbox sb;
  sb.StandIn("tool", 0);
  const std::string tool = winPath(sb.root + "/bin/tool.exe");
  const std::string calls = sb.root + "/bin/tool.calls";
  auto launch = [&](const std::string& mark) {
    RunResult r;
    // Under load wine may end before the launcher ran (status 1, nothing
    // printed); nothing was started then.
    for (int attempt = 0; attempt < 3; ++attempt) {
      r = run("wine", {required("ZUN_WIN_TOOLS") + "/launcher.exe", "--mark=" + winPath(mark), "--", tool});
      if (r.status != 1 || !r.err.empty()) break;
    }
    return r;
  };
  auto lines = [&] {
    std::string text = fs::exists(calls) ? ReadFile(calls) : "";
    return std::count(text.begin(), text.end(), '\n');
  };

  auto marked = launch(sb.root + "/launched");
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_TRUE(fs::exists(sb.root + "/launched"));
  EXPECT_EQ(lines(), 1);

  auto unmarked = launch(sb.root + "/no-such-folder/launched");
  EXPECT_EQ(unmarked.status, kLauncherNoMark) << unmarked.err;
  EXPECT_NE(unmarked.err.find("launcher: cannot make the mark " + winPath(sb.root + "/no-such-folder/launched")),
            std::string::npos)
      << unmarked.err;
  EXPECT_EQ(lines(), 1) << "the program ran without the mark";
}

// On a console, text goes out and comes in as characters: marks and a path
// outside ASCII show as themselves, where their UTF-8 bytes would be read
// in the console's legacy code page ("✓" as "Γ£ô").
TEST(Console, MarksAndPathsShowAsThemselves) {
  WinSandbox sb;
  std::string ws = sb.root + "/wörk ✓/zun";
  sb.InitWorkspace(ws);
  sb.vars["ZUN_HOME"] = winPath(ws);
  fs::create_directories(ws + "/domains/com-example");
  std::ofstream(ws + "/domains/com-example/services.config.json") << "{\"domain\": \"com-example\", \"services\": []}\n";
  auto path = sb.ZunOnConsole({"path", "com-example"});
  EXPECT_EQ(path.status, 0) << path.out;
  EXPECT_NE(path.out.find(winPath(ws) + "\\domains\\com-example\r\n"), std::string::npos) << path.out;
  auto doctor = sb.ZunOnConsole({"doctor"});
  EXPECT_NE(doctor.out.find("  ✓ Workspace initialized\r\n"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("Γ£ô"), std::string::npos) << doctor.out;
}

// An answer typed on the console is read as typed: the setup wizard makes
// and records the root with its own name.
TEST(Console, TypedAnswersAreReadAsTyped) {
  WinSandbox sb;
  std::string root = sb.root + "/wörk ✓";
  // Development, a root of its own, then Enter for every other question.
  auto r = sb.ZunOnConsole({"setup"}, "2\r2\r" + winPath(root) + "\r\r\r\r\r");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_directory(root + "/domains")) << r.out;
  EXPECT_NE(ReadFile(sb.root + "/home/.zun/config").find("\nzun_home=" + winPath(root) + "\n"), std::string::npos);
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

// A file where a workspace folder must be fails the command, as in the
// unix build, instead of a success that leaves the folder unmade.
TEST(DomainAdd, AFileWhereAFolderMustBeFails) {
  WinSandbox sb;
  std::string ws = sb.root + "/home/zun";
  sb.InitWorkspace(ws);
  // The last folder of the tree, and one whose folders inside come after.
  for (const std::string rel : {"ssl/acme/.well-known/acme-challenge", "ssl/acme"}) {
    fs::remove_all(ws + "/ssl");
    fs::create_directories(fs::path(ws + "/" + rel).parent_path());
    std::ofstream(ws + "/" + rel) << "not a folder\n";
    auto r = sb.Zun({"domain", "add", "com-example"});
    EXPECT_EQ(r.status, 1) << rel;
    EXPECT_EQ(r.out, "") << rel;
    EXPECT_EQ(r.err, "ERROR: mkdir " + winPath(ws + "/" + rel) + ": not a directory\n");
    EXPECT_EQ(readFile(ws + "/" + rel), "not a folder\n") << rel;
  }
}

// A link to nothing where the folder must be is no matter of rights either:
// the command fails as the unix build's does, without the Administrator
// hint, and the link stays.
TEST(DomainAdd, ALinkToNothingWhereAFolderMustBeFails) {
  WinSandbox sb;
  std::string ws = sb.root + "/home/zun";
  sb.InitWorkspace(ws);
  fs::create_symlink(sb.root + "/gone", ws + "/ssl/acme");
  auto r = sb.Zun({"domain", "add", "com-example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: mkdir " + winPath(ws + "/ssl/acme") + ": file exists\n");
  EXPECT_TRUE(fs::is_symlink(ws + "/ssl/acme"));
  EXPECT_FALSE(fs::exists(sb.root + "/gone"));
}

// Names Windows keeps for devices are refused for domains, services and
// database profiles, with the reason, before anything is made (a profile
// file so named would be written to the device, and lost).
TEST(DomainAdd, NamesWindowsReservesAreRefused) {
  WinSandbox sb;
  std::string ws = sb.root + "/home/zun";
  sb.InitWorkspace(ws);
  ASSERT_EQ(sb.Zun({"domain", "add", "shop"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string name;
  } cases[] = {
      {{"domain", "add", "con"}, "con"},       {{"domain", "add", "nul"}, "nul"},
      {{"domain", "add", "com1"}, "com1"},     {{"service", "add", "shop/con"}, "con"},
      {{"service", "add", "shop/nul"}, "nul"}, {{"service", "add", "aux/web"}, "aux"},
      {{"service", "add", "shop/lpt9"}, "lpt9"}, {{"database", "add", "shop/nul"}, "nul"},
      {{"database", "add", "shop/con"}, "con"},
  };
  for (const auto& c : cases) {
    auto r = sb.Zun(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, "ERROR: invalid name '" + c.name +
                         "': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), so no "
                         "folder or file there can carry it. Choose another name\n")
        << c.args.back();
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(ws + "/domains")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<std::string>{"shop"});
  std::vector<std::string> inShop;
  for (const auto& e : fs::directory_iterator(ws + "/domains/shop")) inShop.push_back(e.path().filename().string());
  std::sort(inShop.begin(), inShop.end());
  EXPECT_EQ(inShop, (std::vector<std::string>{"backup.config.json", "databases.config.json", "services.config.json",
                                              "zun.config.json"}));
  EXPECT_EQ(readFile(ws + "/domains/shop/databases.config.json"), "{\n  \"domain\": \"shop\",\n  \"databases\": []\n}\n");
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

// ---- reports and maintenance ----

// A workspace with domain com-example whose services record is the given
// JSON list; go and pm2 are stand-ins, so the go runtime check passes.
std::string ServicesWorkspace(WinSandbox& sb, const std::string& services) {
  std::string ws = sb.root + "/home/zun";
  sb.InitWorkspace(ws);
  sb.StandIn("go", 0);
  sb.StandIn("pm2", 0);
  EXPECT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  std::ofstream(ws + "/domains/com-example/services.config.json")
      << "{\"domain\": \"com-example\", \"services\": [" << services << "]}\n";
  return ws;
}

std::string goService(const std::string& name, int port) {
  return strfmt::Sprintf(R"({"name": "%s", "enabled": true, "type": "go", "hosts": [], "publicPath": "",
    "documentRoot": "", "port": %d})",
                         name, port);
}

// A path as a JSON text: its backslashes doubled.
std::string jsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> linesOf(const std::string& text) { return strfmt::Split(text, "\n"); }

bool hasLine(const std::string& text, const std::string& line) {
  auto lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A go service's entry is only looked for: no execute bit exists, and the
// name the program search starts ("app.exe" for "app") counts too. Every
// diagnosis skips the file-reachability and disk rows.
TEST(Diagnose, GoEntriesAndTheTwoSkippedRows) {
  WinSandbox sb;
  std::string ws = ServicesWorkspace(
      sb, goService("bare", 3101) + "," + goService("exe", 3102) + "," + goService("none", 3103) + "," +
              goService("noport", 0));
  std::string domainDir = ws + "/domains/com-example";
  for (const char* f : {"bare/app", "exe/app.exe", "noport/app"}) {
    fs::create_directories(fs::path(domainDir + "/" + f).parent_path());
    std::ofstream(domainDir + "/" + f) << "MZ";
  }
  fs::create_directories(domainDir + "/none");
  struct Case {
    std::string service;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"bare", "[PASS] config    enabled (go, port 3101), entry app found"},
      {"exe", "[PASS] config    enabled (go, port 3102), entry app.exe found"},
      {"none", "[FAIL] config    entry point missing: " + winPath(domainDir) + "\\none\\app"},
      {"noport", "[WARN] config    enabled (go), entry app found -- but no port configured"},
  };
  for (const auto& c : cases) {
    auto r = sb.Zun({"diagnose", "com-example/" + c.service});
    EXPECT_TRUE(hasLine(r.out, c.row)) << c.service << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("exec"), std::string::npos) << r.out;
    EXPECT_TRUE(hasLine(r.out, "[SKIP] files     permission traversal not checked on Windows")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "[SKIP] disk      usage not checked on this platform")) << r.out;
    EXPECT_EQ(r.out.find("reachability"), std::string::npos) << r.out;
  }
}

// No disk figures: the JSON host object stays empty, the text has no disk
// line, the title's rule is followed by the second one.
TEST(Health, NoDiskFigures) {
  WinSandbox sb;
  const std::string ws = ServicesWorkspace(sb, R"({"name": "web", "enabled": true, "type": "static", "hosts": [],
    "publicPath": "", "documentRoot": ""})");
  // No web server on this machine, and none configured: nothing fails for
  // want of one.
  std::ofstream(ws + "/configs/host.env") << "HOST_PROVIDER=none\n";
  fs::create_directories(ws + "/domains/com-example/web/public");
  std::ofstream(ws + "/domains/com-example/web/public/index.html") << "ok\n";
  auto doc = sb.Zun({"health", "--json"});
  EXPECT_EQ(doc.status, 0) << doc.err << doc.out;
  EXPECT_TRUE(doc.out.starts_with("{\n  \"schema\": 1,\n  \"host\": {},\n  \"services\": [\n")) << doc.out;
  EXPECT_EQ(doc.out.find("disk"), std::string::npos) << doc.out;
  auto text = sb.Zun({"health"});
  EXPECT_EQ(text.status, 0) << text.err << text.out;
  std::string rule(44, '-');
  EXPECT_TRUE(text.out.starts_with("ZUN Health (1 enabled services)\n" + rule + "\n" + rule + "\n")) << text.out;
  EXPECT_EQ(text.out.find("Disk Usage"), std::string::npos) << text.out;
}

// The operating system and build are Windows', and the Security section is
// one "ok" check that says what it checked (here: nothing yet).
TEST(Doctor, WindowsEnvironmentAndOneSecurityCheck) {
  WinSandbox sb;
  sb.InitWorkspace(sb.root + "/home/zun");
  auto r = sb.Zun({"doctor", "--json"});
  EXPECT_TRUE(r.out.find("{\n      \"label\": \"OS\",\n      \"value\": \"Windows\"\n    },\n    {\n      \"label\": "
                         "\"Build\",\n      \"value\": \"windows/amd64\"\n    }") != std::string::npos)
      << r.out;
  size_t at = r.out.find("\"section\": \"Security\"");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"section\": \"Security\"", at + 1), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.substr(at).starts_with("\"section\": \"Security\",\n      \"level\": \"ok\",\n      \"message\": "
                                           "\"0 private file(s) checked: none readable by every account on this "
                                           "machine\"\n    }"))
      << r.out.substr(at);
  auto text = sb.Zun({"doctor"});
  EXPECT_NE(text.out.find("\nSecurity\n  ✓ 0 private file(s) checked: none readable by every account on this "
                          "machine\n\n"),
            std::string::npos)
      << text.out;
}

// The files zun writes for the operator alone get a protected list; one
// copied in that every account may read (wine gives a unix file of mode
// 0644 without a list of its own a list that lets Everyone read) is
// listed in the one warning that takes the "ok" check's place.
TEST(Doctor, PrivateFilesEveryAccountMayReadAreListed) {
  WinSandbox sb;
  std::string ws = sb.root + "/home/zun";
  sb.InitWorkspace(ws);
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  ASSERT_TRUE(fs::exists(ws + "/domains/com-example/services.config.json"));
  std::string profile = ws + "/configs/database/main.env";
  fs::create_directories(ws + "/configs/database");
  std::ofstream(profile) << "DB_PASSWORD=secret\n";
  fs::permissions(profile, fs::perms::owner_read | fs::perms::owner_write);
  auto closed = sb.Zun({"doctor"});
  // The two records that hold the services' settings, and the profile.
  EXPECT_NE(closed.out.find("\nSecurity\n  ✓ 3 private file(s) checked: none readable by every account on this "
                            "machine\n\n"),
            std::string::npos)
      << closed.out;

  fs::permissions(profile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  auto open = sb.Zun({"doctor", "--json"});
  size_t at = open.out.find("\"section\": \"Security\"");
  ASSERT_NE(at, std::string::npos) << open.out;
  EXPECT_EQ(open.out.find("\"section\": \"Security\"", at + 1), std::string::npos) << open.out;
  EXPECT_TRUE(open.out.substr(at).starts_with(
      "\"section\": \"Security\",\n      \"level\": \"warn\",\n      \"message\": \"private file(s) readable by every "
      "account on this machine -- 1 found:\",\n      \"notes\": [\n        " +
      jsonQuoted(winPath(profile)) + ",\n"))
      << open.out.substr(at);
  // Not a failure: the exit status is the other sections'.
  EXPECT_EQ(open.status, closed.status);
}

// A service's .env file holds its secrets: doctor looks at its list too,
// and one every account may read is listed in the warning.
TEST(Doctor, ServiceEnvFilesEveryAccountMayReadAreListed) {
  WinSandbox sb;
  std::string ws = sb.root + "/home/zun";
  sb.InitWorkspace(ws);
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  std::string env = ws + "/domains/com-example/web/.env";
  fs::create_directories(ws + "/domains/com-example/web");
  std::ofstream(env) << "API_KEY=secret\n";
  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write);
  auto closed = sb.Zun({"doctor"});
  // The two records that hold the services' settings, and the .env file.
  EXPECT_NE(closed.out.find("\nSecurity\n  ✓ 3 private file(s) checked: none readable by every account on this "
                            "machine\n\n"),
            std::string::npos)
      << closed.out;

  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  auto open = sb.Zun({"doctor"});
  EXPECT_NE(open.out.find("\nSecurity\n  ⚠ private file(s) readable by every account on this machine -- 1 found:\n"
                          "      " + winPath(env) + "\n"),
            std::string::npos)
      << open.out;
}

// The Reachability section is one fixed line, whatever the web server.
TEST(Info, ReachabilityIsSkipped) {
  for (const char* server : {"nginx", "skip"}) {
    WinSandbox sb;
    sb.vars["HOST_PROVIDER"] = server;
    ServicesWorkspace(sb, R"({"name": "web", "enabled": true, "type": "static", "hosts": [], "publicPath": "",
    "documentRoot": ""})");
    auto r = sb.Zun({"info", "com-example/web"});
    EXPECT_EQ(r.status, 0) << server << r.err;
    EXPECT_NE(r.out.find("\nReachability:\n  skipped (Windows uses a different access-control model)\n\n"),
              std::string::npos)
        << server << "\n"
        << r.out;
  }
}

// upgrade refuses whatever follows it, without asking, reading or
// connecting: a listener at the configured download base sees no one.
TEST(Upgrade, RefusesWithTheDownloadPage) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string base = strfmt::Sprintf("https://127.0.0.1:%d/download", ntohs(sa.sin_port));

  WinSandbox sb;
  sb.vars["ZUN_DOWNLOAD_BASE"] = base;
  for (std::vector<std::string> words : {std::vector<std::string>{"upgrade"}, {"upgrade", "--yes"},
                                         {"upgrade", "anything"}}) {
    auto r = sb.Zun(words);
    EXPECT_EQ(r.status, 1) << words.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "ERROR: zun upgrade installs through install.sh, which is a unix shell script.\n"
              "       On Windows, download the new release from https://releases.zun.invalid/download/windows and "
              "replace the binary.\n")
        << words.back();
  }
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  close(listener);
}

TEST(Version, WindowsWithoutDistribution) {
  WinSandbox sb;
  auto r = sb.Zun({"version", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  \"os\": \"Windows\",\n  \"build\": \"windows/amd64\",\n  \"bin\": " +
                       jsonQuoted(winPath(required("ZUN_WIN_BIN"))) + ",\n  \"workspace_initialized\": false\n}\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("distro"), std::string::npos) << r.out;
  auto text = sb.Zun({"version"});
  EXPECT_NE(text.out.find("\nOS       : Windows\nBuild    : windows/amd64\nBin      : " +
                          winPath(required("ZUN_WIN_BIN")) + "\n"),
            std::string::npos)
      << text.out;
}

// Started from C: as from a Windows terminal: on wine's Z: a unix folder
// such as /etc/php is what "\etc\php" names.
TEST(Env, WindowsAndNoPerServicePools) {
  WinSandbox sb;
  sb.InitWorkspace(sb.root + "/home/zun");
  proc::Cmd c;
  c.program = "wine";
  c.args = sb.launch(required("ZUN_WIN_BIN"), {"env"});
  c.dir = required("WINEPREFIX") + "/drive_c";
  c.out = proc::Output::Capture;
  c.err = proc::Output::Capture;
  auto ran = proc::Run(c);
  RunResult r{ran.out, ran.errText, ran.exitCode};
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = linesOf(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "ZUN Environment");
  EXPECT_EQ(lines[2], "OS                 : Windows");
  EXPECT_TRUE(hasLine(r.out, "PHP_FPM_VERSIONS   : none detected (per-service pools unavailable, using "
                             "PHP_FPM_ENDPOINT)"))
      << r.out;
}

}  // namespace
}  // namespace zun::e2e
