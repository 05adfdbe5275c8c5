/*
 * Exercises the unix pool code against temporary folders, small shell scripts and real background
 * processes. The Detection fixture puts a private bin folder at the head of PATH, so its scripts
 * named brew and php-fpm are the ones found. It also resets the process-wide detection roots after
 * each test. The tests cover pool file paths and text, the up-to-date and ownership checks,
 * version and program detection, and finding masters by title, program and account. They end with
 * the write and remove transaction when a tool is absent or fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "phpfpm/phpfpm.h"
#include "proc/proc.h"
#include "test_support.h"

namespace zun::phpfpm {
namespace {

namespace fs = std::filesystem;

// The workspace root each pool here is written for; its quoted form is what the first line of a
// rendered pool file carries.
const std::string kWorkspace = "/srv/zun";

// A Homebrew 8.3 installation with fixed paths; the tests that use it only build paths and text,
// so nothing at those paths needs to exist.
Version homebrew83() {
  return Version{"8.3", "/opt/homebrew/etc/php/8.3/php-fpm.d", "/opt/homebrew/var/run",
                 "/opt/homebrew/opt/php@8.3/sbin/php-fpm", "php@8.3", Manager::Homebrew};
}

// The pool file and the socket share the pool name: the file goes under PoolDir with .conf, the
// socket under SockDir with .sock.
TEST(PoolFile, PathsAndText) {
  Version v = homebrew83();
  EXPECT_EQ(PoolFilePath(v, "com-example", "app"), "/opt/homebrew/etc/php/8.3/php-fpm.d/zun_com-example_app.conf");
  EXPECT_EQ(SocketPath(v, "com-example", "app"), "/opt/homebrew/var/run/zun_com-example_app.sock");

  // ListenOwner and ListenGroup are empty, so listen.owner and listen.group fall back to the
  // pool's user and group; no settings means the dynamic defaults and no php_value block.
  Pool p{"com-example", "app", v, "alice", "staff", "", "", {}, {}, kWorkspace};
  EXPECT_EQ(PoolFileContent(p),
            "; written by zun for the workspace \"/srv/zun\"\n"
            "[zun_com-example_app]\n"
            "user = alice\n"
            "group = staff\n"
            "listen = /opt/homebrew/var/run/zun_com-example_app.sock\n"
            "listen.owner = alice\n"
            "listen.group = staff\n"
            "listen.mode = 0660\n"
            "pm = dynamic\n"
            "pm.max_children = 5\n"
            "pm.start_servers = 2\n"
            "pm.min_spare_servers = 1\n"
            "pm.max_spare_servers = 3\n");

  // Once set, listen.owner and listen.group take these values in place of the user and group.
  p.ListenOwner = "_www";
  p.ListenGroup = "www";
  // The third field picks php_admin_value over php_value. An ondemand pm swaps the dynamic block
  // for pm.max_children plus a 10s idle timeout, and pm.max_requests follows it.
  p.Settings = {{"memory_limit", "512M", false}, {"expose_php", "Off", true}};
  p.PoolSettings = {{"pm", "ondemand"}, {"pm.max_requests", "500"}};
  // A root with a line feed stays on the one comment line.
  p.Workspace = "/srv/a\nb";
  // The settings come after a blank line and a comment, in the order given; the line feed in the
  // workspace comes out as the two characters \n, so the marker stays one line.
  EXPECT_EQ(PoolFileContent(p),
            "; written by zun for the workspace \"/srv/a\\nb\"\n"
            "[zun_com-example_app]\n"
            "user = alice\n"
            "group = staff\n"
            "listen = /opt/homebrew/var/run/zun_com-example_app.sock\n"
            "listen.owner = _www\n"
            "listen.group = www\n"
            "listen.mode = 0660\n"
            "pm = ondemand\n"
            "pm.max_children = 5\n"
            "pm.process_idle_timeout = 10s\n"
            "pm.max_requests = 500\n"
            "\n"
            "; from php.ini in this service's .zun directory\n"
            "php_value[memory_limit] = 512M\n"
            "php_admin_value[expose_php] = Off\n");
}

// upToDate compares the file on disk with a fresh rendering; readable says whether a file was
// there to compare at all.
TEST(PoolFile, UpToDateComparesTheRendering) {
  test::TempDir dir;
  Version v{"8.3", dir.path + "/8.3/php-fpm.d", dir.path + "/run", "", "php@8.3", Manager::Homebrew};
  Pool p{"com-example", "app", v, "alice", "staff", "", "", {{"memory_limit", "1G", false}}, {}, kWorkspace};
  // No file yet, so it is neither up to date nor readable.
  auto missing = PoolUpToDate(p);
  EXPECT_FALSE(missing.upToDate);
  EXPECT_FALSE(missing.readable);

  // Writing exactly the rendering makes the pool up to date.
  test::WriteFile(PoolFilePath(v, "com-example", "app"), PoolFileContent(p));
  auto same = PoolUpToDate(p);
  EXPECT_TRUE(same.upToDate);
  EXPECT_TRUE(same.readable);

  // An earlier version's file of the same pool, without the workspace
  // line, applies the same settings.
  Pool unmarked = p;
  // The same pool rendered with no workspace has no marker line, and it still counts as up to
  // date, so the comparison does not require the marker.
  unmarked.Workspace.clear();
  test::WriteFile(PoolFilePath(v, "com-example", "app"), PoolFileContent(unmarked));
  EXPECT_TRUE(PoolUpToDate(p).upToDate);

  // A different user changes the rendered text, so the file is readable but no longer matches.
  p.User = "bob";  // another account renders another file
  auto other = PoolUpToDate(p);
  EXPECT_FALSE(other.upToDate);
  EXPECT_TRUE(other.readable);
}

// What may stand in the pool file's place is read bounded and only when
// regular: a pipe nobody writes, an endless device, a folder and a file
// larger than any pool are "not readable", at once.
TEST(PoolFile, UpToDateReadsOnlyABoundedRegularFile) {
  test::TempDir dir;
  Version v{"8.3", dir.path + "/8.3/php-fpm.d", dir.path + "/run", "", "php@8.3", Manager::Homebrew};
  Pool p{"com-example", "app", v, "alice", "staff", "", "", {}, {}, kWorkspace};
  std::string file = PoolFilePath(v, "com-example", "app");
  std::filesystem::create_directories(v.PoolDir);
  // Five things that may sit at the pool file's path: a fifo, a link to /dev/zero, a directory, a
  // link to nothing, and a 3000000-byte file. Each must come back as not readable.
  const std::vector<std::string> makes = {
      "mkfifo '" + file + "'",
      "ln -s /dev/zero '" + file + "'",
      "mkdir '" + file + "'",
      "ln -s '" + file + ".gone' '" + file + "'",
      "head -c 3000000 /dev/zero > '" + file + "'",
  };
  for (const auto& make : makes) {
    // remove_all clears whatever the previous command left, a directory included, so mkfifo, mkdir
    // and ln each start from an empty path.
    std::filesystem::remove_all(file);
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    auto r = PoolUpToDate(p);
    EXPECT_FALSE(r.upToDate) << make;
    EXPECT_FALSE(r.readable) << make;
  }
}

// Which existing pool files a workspace may replace or remove: its own,
// and an earlier version's (no workspace line) in that version's form for
// the same account; never another workspace's or a hand-written one.
TEST(PoolFile, OnlyThisWorkspacesPoolIsReplaced) {
  Version v = homebrew83();
  Pool p{"com-example", "app", v, "alice", "staff", "", "", {}, {}, kWorkspace};
  Pool earlier = p;
  earlier.Workspace.clear();
  Pool theirs = p;
  theirs.Workspace = "/home/bob/zun";
  Pool bobs = earlier;
  bobs.User = "bob";
  const std::string file = PoolFilePath(v, "com-example", "app");
  const std::string socket = SocketPath(v, "com-example", "app");
  const std::pair<std::string, std::string> cases[] = {
      {PoolFileContent(p), ""},
      {PoolFileContent(earlier), ""},
      {PoolFileContent(theirs),
       "refusing to replace " + file + ": it is the pool of another zun workspace, \"/home/bob/zun\""},
      {PoolFileContent(bobs), "refusing to replace " + file +
                                  ": zun did not write it for this workspace (move it away by hand if it is no "
                                  "longer needed)"},
      {"[zun_com-example_app]\nuser = alice\nlisten = " + socket + "\n",
       "refusing to replace " + file +
           ": zun did not write it for this workspace (move it away by hand if it is no longer needed)"},
  };
  for (const auto& [text, err] : cases) {
    EXPECT_EQ(CheckPoolOwner(file, text, "replace", kWorkspace, "zun_com-example_app", socket, "alice").Message(), err)
        << text;
  }
}

// ---- detection ----

class Detection : public ::testing::Test {
 protected:
  // bin holds the scripts each test writes. PATH is cut down to bin, /usr/bin and /bin, so
  // programs in other folders of the host's PATH are not found.
  void SetUp() override {
    bin = dir.path + "/bin";
    fs::create_directories(bin);
    // Kept as a member so the changed PATH lasts for the whole test.
    path = std::make_unique<test::ScopedEnv>("PATH", bin + ":/usr/bin:/bin");
  }
  // SetRootsForTest changes state the whole process shares; putting back an empty Roots keeps one
  // test's roots from reaching the next.
  void TearDown() override { SetRootsForTest(Roots{}); }

  // Makes root/number/sub, the shape a folder needs to count as a version; sub defaults to the
  // Homebrew layout's php-fpm.d, and the Debian tests pass fpm/pool.d.
  void versionDir(const std::string& root, const std::string& number, const std::string& sub = "php-fpm.d") {
    fs::create_directories(root + "/" + number + "/" + sub);
  }
  // A stand-in for Homebrew's "brew services list" with these rows.
  void brewRows(const std::string& rows) {
    // The script exits 1 unless its first two arguments are services and list. It then prints a
    // header row and the given rows, whose \n escapes printf turns into line feeds.
    test::WriteScript(bin + "/brew", "[ \"$1 $2\" = \"services list\" ] || exit 1\nprintf 'Name Status User File\\n" +
                                         rows + "'\n");
  }
  // A php-fpm stand-in whose -v names the version.
  void fpm(const std::string& path, const std::string& version, int status = 0) {
    // Prints a -v style banner naming the version and exits with status, so a nonzero status makes
    // -v fail.
    test::WriteScript(path, "echo 'PHP " + version + " (fpm-fcgi) (built: Jan  1 2025)'\nexit " +
                                std::to_string(status) + "\n");
  }
  // Only the version numbers, in the order detection returned them.
  std::vector<std::string> numbers(const std::vector<Version>& versions) {
    std::vector<std::string> out;
    for (const auto& v : versions) out.push_back(v.Number);
    return out;
  }

  // The temporary folder that every path in a Detection test sits under.
  test::TempDir dir;
  std::string bin;
  std::unique_ptr<test::ScopedEnv> path;
};

TEST_F(Detection, VersionFoldersOfARoot) {
  std::string root = dir.path + "/opt/homebrew/etc/php";
  fs::create_directories(root + "/8.2");  // no php-fpm.d
  versionDir(root, "8.3");
  // 8.3.1 and php8.4 have a php-fpm.d but are left out of the expected list, so only two-part
  // numbers such as 10.12 count.
  versionDir(root, "8.3.1");
  versionDir(root, "php8.4");
  versionDir(root, "10.12");
  fs::create_directory_symlink(root + "/8.3", root + "/8.5");  // a link to a folder does not count
  fs::create_directories(dir.path + "/elsewhere");
  fs::create_directories(root + "/8.6");
  fs::create_directory_symlink(dir.path + "/elsewhere", root + "/8.6/php-fpm.d");  // here links are followed
  fs::create_directories(root + "/8.7");
  test::WriteFile(root + "/8.7/php-fpm.d", "");  // not a folder
  // Names come back in text order, so 10.12 sorts before 8.3.
  EXPECT_EQ(scanVersionDirs(root, "php-fpm.d"), (std::vector<std::string>{"10.12", "8.3", "8.6"}));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(scanVersionDirs(dir.path + "/missing", "php-fpm.d").empty());

  // The roots are the Homebrew roots, the Debian tree and the Debian socket folder; the Debian
  // tree here does not exist.
  SetRootsForTest({{root}, dir.path + "/no-debian", "/run/php"});
  auto versions = DetectVersions();
  // DetectVersions reverses the text order: 8.6, 8.3, 10.12.
  EXPECT_EQ(numbers(versions), (std::vector<std::string>{"8.6", "8.3", "10.12"}));
  EXPECT_EQ(versions[1].PoolDir, root + "/8.3/php-fpm.d");
  // The socket folder comes from the root: opt/homebrew/etc/php becomes opt/homebrew/var/run.
  EXPECT_EQ(versions[1].SockDir, dir.path + "/opt/homebrew/var/run");
  EXPECT_EQ(versions[1].manager, Manager::Homebrew);
}

TEST_F(Detection, TextOrderNewestFirst) {
  std::string root = dir.path + "/usr/local/etc/php";
  for (const char* n : {"8.10", "8.9", "8.3"}) versionDir(root, n);
  SetRootsForTest({{root}, dir.path + "/no-debian", "/run/php"});
  // Newest first is reverse text order, not numeric order: as strings 8.9 > 8.3 > 8.10, so 8.10
  // comes last.
  EXPECT_EQ(numbers(DetectVersions()), (std::vector<std::string>{"8.9", "8.3", "8.10"}));
}

TEST_F(Detection, SameVersionUnderBothRoots) {
  std::string first = dir.path + "/opt/homebrew/etc/php";
  std::string second = dir.path + "/usr/local/etc/php";
  versionDir(first, "8.3");
  versionDir(second, "8.3");
  versionDir(second, "8.2");
  SetRootsForTest({{first, second}, dir.path + "/no-debian", "/run/php"});
  auto versions = DetectVersions();
  // A version under both roots is listed twice, the first root's copy first, and each copy keeps
  // its own pool and socket folders.
  ASSERT_EQ(numbers(versions), (std::vector<std::string>{"8.3", "8.3", "8.2"}));
  EXPECT_EQ(versions[0].PoolDir, first + "/8.3/php-fpm.d");
  EXPECT_EQ(versions[1].PoolDir, second + "/8.3/php-fpm.d");
  EXPECT_EQ(versions[1].SockDir, dir.path + "/usr/local/var/run");
  // ResolveVersion takes the first match, the one under the first root.
  auto [v, found] = ResolveVersion("8.3");
  EXPECT_TRUE(found);
  EXPECT_EQ(v.PoolDir, first + "/8.3/php-fpm.d");
  auto [none, missing] = ResolveVersion("8.4");
  EXPECT_FALSE(missing);
  // With no match it returns a default Version and false.
  EXPECT_EQ(none, Version{});
}

TEST_F(Detection, ExecutableChoice) {
  std::string prefix = dir.path + "/brew";
  std::string onPath = bin + "/php-fpm8.3";
  std::string inOpt = prefix + "/opt/php@8.3/sbin/php-fpm";
  std::string plain = prefix + "/opt/php/sbin/php-fpm";
  struct Case {
    const char* name;
    bool pathBinary, optBinary;
    std::string plainVersion;  // "" for none
    int plainStatus;
    const char* brew;  // nullptr: no brew
    std::string wantBin;
    std::string wantUnit;
  } cases[] = {
      {"versioned on the search path", true, false, "", 0, nullptr, onPath, "php@8.3"},
      {"versioned under the prefix", false, true, "", 0, nullptr, inOpt, "php@8.3"},
      {"the search path first", true, true, "", 0, nullptr, onPath, "php@8.3"},
      {"plain naming the version", false, false, "8.3.4", 0, nullptr, plain, "php"},
      {"plain naming another version", false, false, "8.2.1", 0, nullptr, "", "php@8.3"},
      {"plain whose -v fails", false, false, "8.3.4", 1, nullptr, "", "php@8.3"},
      {"both, brew lists php@8.3", true, false, "8.3.4", 0, "php started u f\\nphp@8.3 none\\n", onPath, "php@8.3"},
      {"both, brew lists php only", true, false, "8.3.4", 0, "php none\\nphp@8.2 started u f\\n", plain, "php"},
      {"both, brew lists neither", true, false, "8.3.4", 0, "php@8.2 started\\n", onPath, "php@8.3"},
      {"both, no brew", true, false, "8.3.4", 0, nullptr, onPath, "php@8.3"},
      {"neither", false, false, "", 0, "php started\\n", "", "php@8.3"},
  };
  for (const auto& c : cases) {
    // Each case starts with no prefix folder, no program on PATH and no brew.
    fs::remove_all(prefix);
    fs::remove(onPath);
    fs::remove(bin + "/brew");
    if (c.pathBinary) fpm(onPath, "8.3.4");
    if (c.optBinary) fpm(inOpt, "8.3.4");
    if (!c.plainVersion.empty()) fpm(plain, c.plainVersion, c.plainStatus);
    if (c.brew) brewRows(c.brew);
    auto [binary, unit] = resolveHomebrewPHPBinary(prefix, "8.3");
    EXPECT_EQ(binary, c.wantBin) << c.name;
    EXPECT_EQ(unit, c.wantUnit) << c.name;
  }
  // A plain program that is not executable is not a candidate.
  fs::remove(onPath);
  fpm(plain, "8.3.4");
  // With the execute bits removed, the plain program still names the version but cannot be run.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(resolveHomebrewPHPBinary(prefix, "8.3").first, "");
}

TEST_F(Detection, BrewRows) {
  // Rows with four fields and with one field. A row exists by its first field alone, and it is
  // started only when its second field says started.
  brewRows("php@8.3 started alice ~/Library/LaunchAgents/homebrew.mxcl.php@8.3.plist\\nphp error 256 alice\\nlone\\n");
  // The whole row comes back split into its four fields.
  EXPECT_EQ(brewServiceRow("php@8.3").size(), 4u);
  EXPECT_TRUE(brewServiceStarted("php@8.3"));
  EXPECT_TRUE(brewServiceExists("php"));
  EXPECT_FALSE(brewServiceStarted("php"));
  EXPECT_TRUE(brewServiceExists("lone"));
  EXPECT_FALSE(brewServiceStarted("lone"));
  EXPECT_FALSE(brewServiceExists("php@8"));
  test::WriteScript(bin + "/brew", "echo 'php@8.3 started'\nexit 1\n");
  EXPECT_FALSE(brewServiceExists("php@8.3"));  // a failing brew lists nothing
  fs::remove(bin + "/brew");
  // With no brew on PATH, no service exists.
  EXPECT_FALSE(brewServiceExists("php@8.3"));
}

TEST_F(Detection, DebianTreeWhenNoHomebrewVersion) {
  std::string debian = dir.path + "/etc/php";
  // 8.3.1 is no version name and 8.3 lacks pool.d, so only 8.2 and 7.4 count.
  versionDir(debian, "8.2", "fpm/pool.d");
  versionDir(debian, "7.4", "fpm/pool.d");
  versionDir(debian, "8.3.1", "fpm/pool.d");
  fs::create_directories(debian + "/8.3/fpm");  // no pool.d
  // Only 7.4 gets a program on PATH.
  fpm(bin + "/php-fpm7.4", "7.4.33");
  std::string homebrew = dir.path + "/opt/homebrew/etc/php";
  fs::create_directories(homebrew + "/8.1");  // a Homebrew folder that gives no version
  SetRootsForTest({{homebrew}, debian, "/run/php"});
  auto versions = DetectVersions();
  ASSERT_EQ(numbers(versions), (std::vector<std::string>{"8.2", "7.4"}));
  // The Debian layout names the program php-fpm7.4 and the reload unit php7.4-fpm, and it takes
  // the third root as its socket folder.
  EXPECT_EQ(versions[1], (Version{"7.4", debian + "/7.4/fpm/pool.d", "/run/php", bin + "/php-fpm7.4", "php7.4-fpm",
                                  Manager::System}));
  // Not on the search path: Debian's own folder for it.
  std::string sbin = "/usr/sbin/php-fpm8.2";
  // This expectation depends on the machine: it is empty unless that file exists on the host
  // running the test.
  EXPECT_EQ(versions[0].FPMBin, fs::exists(sbin) ? sbin : "");
  EXPECT_EQ(versions[0].ReloadUnit, "php8.2-fpm");

  // Any Homebrew version wins over the Debian tree.
  versionDir(homebrew, "8.1");
  // A single Homebrew version hides both Debian ones.
  EXPECT_EQ(numbers(DetectVersions()), (std::vector<std::string>{"8.1"}));
}

// ---- running and liveness ----

TEST_F(Detection, RunningFromBrewOrTheMasterProcess) {
  // FPMBin is empty, so at first only brew's service row can report the version as running.
  Version v{"8.3", dir.path + "/etc/php/8.3/php-fpm.d", dir.path + "/var/run", "", "php@8.3", Manager::Homebrew};
  EXPECT_FALSE(IsRunning(v));  // no brew, no program
  brewRows("php@8.3 started u f\\n");
  // A started row means running; the none status below does not.
  EXPECT_TRUE(IsRunning(v));
  brewRows("php@8.3 none\\n");
  EXPECT_FALSE(IsRunning(v));

  // php-fpm renames its master after its configuration file.
  v.FPMBin = bin + "/php-fpm8.3";
  std::string title = "php-fpm: master process (" + dir.path + "/etc/php/8.3/php-fpm.conf)";
  proc::Cmd master;
  master.program = "bash";
  // exec -a sets the process's argv[0] to the title passed as $0. sleep runs in the background
  // with its streams closed, and echo prints its pid, so Run returns while it lives.
  master.args = {"-c", "{ exec -a \"$0\" sleep 30; } </dev/null >/dev/null 2>&1 & echo $!", title};
  master.out = proc::Output::Capture;
  auto started = proc::Run(master);
  ASSERT_FALSE(started.err);
  std::string pid(strfmt::TrimSpace(started.out));
  // The title is there once the background child has run its exec.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms for up to 20 seconds; past the deadline the checks below run anyway and fail.
  while (!test::ReadFile("/proc/" + pid + "/cmdline").starts_with(title) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // brew still says none, so the title is what makes the version running. The config path in it is
  // the pool folder's parent plus php-fpm.conf.
  EXPECT_TRUE(IsRunning(v));
  Version other = v;
  // 8.30 differs only by one more digit, so the title's path must match whole, not as a prefix.
  other.PoolDir = dir.path + "/etc/php/8.30/php-fpm.d";
  EXPECT_FALSE(IsRunning(other));
  other.PoolDir = dir.path + "/etc/php/8x3/php-fpm.d";  // the point is not a wildcard
  EXPECT_FALSE(IsRunning(other));
  // Kills the sleeper so it does not outlive the test; the result of kill is not checked.
  proc::Cmd kill;
  kill.program = "kill";
  kill.args = {pid};
  proc::Run(kill);
}

// Any process can take the master's title; only one that runs the version's
// program as the master's account is its master.
TEST_F(Detection, MasterPIDsOnlyTheProgramUnderTheMastersAccount) {
  std::string sleep = bin + "/php-fpm8.3";
  // The versioned program is a link to the real sleep, so the process's executable resolves to the
  // same file as FPMBin.
  fs::create_symlink(fs::canonical("/bin/sleep"), sleep);
  std::string title = "php-fpm: master process (" + dir.path + "/etc/php/8.3/php-fpm.conf)";
  auto titled = [&](const std::string& program) {
    proc::Cmd cmd;
    cmd.program = "bash";
    // The same launch as above with the program given as $1, so one title can sit on different
    // programs.
    cmd.args = {"-c", "{ exec -a \"$0\" \"$1\" 30; } </dev/null >/dev/null 2>&1 & echo $!", title, program};
    cmd.out = proc::Output::Capture;
    auto started = proc::Run(cmd);
    EXPECT_FALSE(started.err);
    std::string pid(strfmt::TrimSpace(started.out));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!test::ReadFile("/proc/" + pid + "/cmdline").starts_with(title) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Fails here if the title never appeared, rather than in a later, less clear check.
    EXPECT_TRUE(test::ReadFile("/proc/" + pid + "/cmdline").starts_with(title)) << pid;
    return pid;
  };
  std::string real = titled(sleep);
  // The same title on another program (a copy of it elsewhere).
  fs::copy_file("/bin/sleep", bin + "/other");
  fs::permissions(bin + "/other", fs::perms::owner_all);
  std::string other = titled(bin + "/other");
  Version v{"8.3", dir.path + "/etc/php/8.3/php-fpm.d", dir.path + "/var/run", sleep, "php@8.3", Manager::Homebrew};
  // A byte-for-byte copy at another path, carrying the same title, is not listed, so the match is
  // by the program's path, not its content.
  EXPECT_EQ(MasterPIDs(v), std::vector<int>{std::stoi(real)});
  v.FPMBin = fs::canonical("/bin/sleep").string();  // named by its own path
  // FPMBin naming the real file directly still matches the process started through the link.
  EXPECT_EQ(MasterPIDs(v), std::vector<int>{std::stoi(real)});
  v.FPMBin = bin + "/php-fpm8.2";  // another program of the same title
  fpm(v.FPMBin, "8.3.1");
  // A different program whose title is the same gives no pid.
  EXPECT_TRUE(MasterPIDs(v).empty());
  // The Debian layout's master is root's: this account's process is not it.
  v.FPMBin = sleep;
  v.manager = Manager::System;
  // Under root the process is root's own, so it passes as the System layout's master; under any
  // other account it does not.
  if (::getuid() == 0) {
    EXPECT_EQ(MasterPIDs(v), std::vector<int>{std::stoi(real)});
  } else {
    EXPECT_TRUE(MasterPIDs(v).empty());
  }
  proc::Cmd kill;
  kill.program = "kill";
  kill.args = {real, other};
  proc::Run(kill);
}

TEST(PoolAliveTest, NoListenerIsNotAlive) {
  test::TempDir dir;
  // SockDir is the temporary folder itself, so the socket path lands directly inside it.
  Version v{"8.3", dir.path + "/8.3/php-fpm.d", dir.path, "", "php@8.3", Manager::Homebrew};
  EXPECT_FALSE(PoolAlive(v, "com-example", "app"));                 // no socket
  // A regular file at the socket path is no listener.
  test::WriteFile(SocketPath(v, "com-example", "app"), "");       // not a socket
  EXPECT_FALSE(PoolAlive(v, "com-example", "app"));
  // No worker process is found for a pool that was never started.
  EXPECT_TRUE(PoolWorkerPIDs("com-example", "app").empty());
}

// ---- the transaction where no php-fpm program exists ----

TEST_F(Detection, NoProgramFailsTheTestAndRollsBack) {
  // FPMBin is empty, so the configuration test fails before any program runs.
  Version v{"8.3", dir.path + "/8.3/php-fpm.d", dir.path + "/run", "", "php@8.3", Manager::Homebrew};
  Pool p{"com-example", "app", v, "alice", "staff", "", "", {}, {}, kWorkspace};
  std::string file = PoolFilePath(v, "com-example", "app");

  // The file is written, the test fails, and the file that did not exist before is removed again.
  auto err = WritePool(p);
  EXPECT_EQ(err.Message(),
            "php-fpm config test failed after writing pool zun_com-example_app, rolled back: php-fpm binary not found "
            "for PHP 8.3");
  EXPECT_FALSE(fs::exists(file));  // the new file removed

  // A previous file carrying this workspace's marker is replaced, then put back byte for byte when
  // the test fails.
  std::string previous = PoolMarker(kWorkspace) + "\n[zun_com-example_app]\nprevious\n";
  test::WriteFile(file, previous);
  err = WritePool(p);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("rolled back: php-fpm binary not found for PHP 8.3"));
  EXPECT_EQ(test::ReadFile(file), previous);  // put back
}

// A rollback that fails is said, not reported as done.
TEST_F(Detection, FailedRollbackIsReported) {
  std::string poolDir = dir.path + "/8.3/php-fpm.d";
  std::string file = poolDir + "/zun_com-example_app.conf";
  // A configuration test that fails after something took the pool file's
  // place, so the new file cannot be removed again.
  std::string fpmBin = bin + "/php-fpm";
  // The script swaps the pool file for a non-empty directory, prints an error and exits 78.
  // Putting the previous state back then means removing a directory, which fails.
  test::WriteScript(fpmBin, "rm -f " + file + " && mkdir -p " + file + "/held\necho 'ERROR: broken'\nexit 78\n");
  Version v{"8.3", poolDir, dir.path + "/run", fpmBin, "php@8.3", Manager::Homebrew};
  auto err = WritePool(Pool{"com-example", "app", v, "alice", "staff", "", "", {}, {}, kWorkspace});
  // The message keeps both errors: the rollback's in parentheses, then the test's with the
  // program, -t, the exit status and its output.
  EXPECT_THAT(err.Message(),
              ::testing::MatchesRegex("php-fpm config test failed after writing pool zun_com-example_app, and putting "
                                      "the previous pool file back failed \\(remove .*: is a directory\\): " +
                                      fpmBin + " -t: exit status 78: ERROR: broken"));
}

// Without brew nothing can restart the installation: the file is put back,
// the start that would bring the master up again fails too, and both
// failures are said.
TEST_F(Detection, NoBrewToRestartOrStart) {
  std::string fpmBin = bin + "/php-fpm";
  // A configuration test that always passes, so reloading is the first step to fail.
  test::WriteScript(fpmBin, "exit 0\n");
  Version v{"8.3", dir.path + "/8.3/php-fpm.d", dir.path + "/run", fpmBin, "php@8.3", Manager::Homebrew};
  std::string file = PoolFilePath(v, "com-example", "app");
  std::string previous = PoolMarker(kWorkspace) + "\nprevious\n";
  test::WriteFile(file, previous);

  // The reload fails, the previous file goes back, and the start meant to bring php-fpm up again
  // fails too; the message chains all three.
  auto err = WritePool(Pool{"com-example", "app", v, "alice", "staff", "", "", {}, {}, kWorkspace});
  EXPECT_EQ(err.Message(),
            "php-fpm reload failed after writing pool zun_com-example_app, rolled back: brew not found; cannot reload "
            "php@8.3; php-fpm was left stopped and starting it again failed: brew not found; cannot start php@8.3");
  EXPECT_EQ(test::ReadFile(file), previous);
  // Start on its own fails with the same brew error.
  EXPECT_EQ(Start(v).Message(), "brew not found; cannot start php@8.3");

  // The file goes first; the restart that fails is the error.
  EXPECT_EQ(RemovePool(v, "com-example", "app", kWorkspace).Message(), "brew not found; cannot reload php@8.3");
  // The file stays removed even though the reload after it failed.
  EXPECT_FALSE(fs::exists(file));
}

TEST(MasterPIDFile, FromTheMasterConfigurationOrDebiansDefault) {
  test::TempDir dir;
  // A System version whose pool folder is dir/8.2/fpm/pool.d, so its php-fpm.conf is looked for in
  // dir/8.2/fpm.
  Version v{"8.2", dir.path + "/8.2/fpm/pool.d", "/run/php", "/usr/sbin/php-fpm8.2", "php8.2-fpm", Manager::System};
  // With no php-fpm.conf, the pid file is SockDir plus the reload unit plus .pid, which gives
  // /run/php/php8.2-fpm.pid.
  EXPECT_EQ(masterPIDFile(v), "/run/php/php8.2-fpm.pid");
  // The line commented out with ; is skipped, and the trailing blank and carriage return are
  // trimmed from the value.
  test::WriteFile(dir.path + "/8.2/fpm/php-fpm.conf", "[global]\n;pid = /x.pid\npid = /run/php/custom.pid \r\n");
  EXPECT_EQ(masterPIDFile(v), "/run/php/custom.pid");
  // A master's title counts only if it names this version's own php-fpm.conf.
  EXPECT_TRUE(isMasterCommandLine(v, "php-fpm: master process (" + dir.path + "/8.2/fpm/php-fpm.conf)"));
  EXPECT_FALSE(isMasterCommandLine(v, "php-fpm: master process (/etc/php/8.3/fpm/php-fpm.conf)"));
  // A graceful reload re-executes the master under its starting command
  // line before it takes its title again; workers and other versions stay
  // apart.
  for (const std::string& line : {"php-fpm: master process (" + dir.path + "/8.2/fpm/php-fpm.conf)",
                                  std::string("/usr/sbin/php-fpm8.2 --daemonize --fpm-config /etc/php-fpm.conf"),
                                  std::string("php-fpm8.2 --nodaemonize"), std::string("/usr/sbin/php-fpm8.2")}) {
    // Accepted: the title, and command lines whose program is php-fpm8.2, by full path or bare
    // name, with or without arguments.
    EXPECT_TRUE(isReexecutingMaster(v, line)) << line;
  }
  for (const char* line : {"php-fpm: pool www", "/usr/sbin/php-fpm8.3 --daemonize", "/usr/sbin/php-fpm8.2x",
                           "sh -c /usr/sbin/php-fpm8.2"}) {
    // Refused: a worker's title, another version, a longer name starting with php-fpm8.2, and a
    // shell that only has the program as an argument.
    EXPECT_FALSE(isReexecutingMaster(v, line)) << line;
  }
}

TEST(PoolNames, OnlySlugsReachAPath) {
  test::TempDir dir;
  Version v{"8.3", dir.path + "/pool.d", dir.path + "/run", "", "php@8.3", Manager::Homebrew};
  // A path escape, a slash in the domain, an empty service and a line feed are each refused by
  // both calls before anything is written.
  for (auto [domain, service] : std::vector<std::pair<std::string, std::string>>{
           {"com-example", "../../x"}, {"com/example", "app"}, {"com-example", ""}, {"com-example", "a\nb"}}) {
    Pool p{domain, service, v, "alice", "staff", "", "", {}, {}, kWorkspace};
    auto err = WritePool(p);
    EXPECT_THAT(err.Message(), ::testing::StartsWith("invalid pool name ")) << service;
    EXPECT_THAT(RemovePool(v, domain, service, kWorkspace).Message(), ::testing::StartsWith("invalid pool name "))
        << service;
  }
  // The pool folder was never created.
  EXPECT_FALSE(fs::exists(dir.path + "/pool.d"));
}

TEST(Account, CurrentUserAndPrimaryGroup) {
  // Runs id with the given flag and trims its output, for comparison with the account
  // CurrentUnixUser finds.
  auto id = [](const char* flag) {
    proc::Cmd c;
    c.program = "id";
    c.args = {flag};
    c.out = proc::Output::Capture;
    return std::string(strfmt::TrimSpace(proc::Run(c).out));
  };
  auto account = CurrentUnixUser();
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->user, id("-un"));
  EXPECT_EQ(account->group, id("-gn"));
}

}  // namespace
}  // namespace zun::phpfpm
