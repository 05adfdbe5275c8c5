// The configuration load at start-up, the privileged file routines with the
// run's single consent question (as the unprivileged test account), the
// workspace lock against flock(1), and atomic writes under SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <random>
#include <thread>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "harness/harness.h"
#include "harness/rootcalls.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kHint = "Re-run with sudo, or as a user that can sudo.";
// The consent question, naming the first elevated step and its path.
std::string question(const std::string& step) { return "zun needs to " + step + " with elevated (sudo) privileges [Y/n]: "; }

// A folder only root may write into, inside the sandbox.
std::string rootOwnedDir(const Sandbox& sb, const std::string& name, fs::perms perms = fs::perms(0755)) {
  std::string dir = sb.Path(name);
  fs::create_directories(dir);
  if (chown(dir.c_str(), 0, 0) != 0) throw std::runtime_error("chown");
  fs::permissions(dir, perms);
  return dir;
}

// A folder only root can change, outside the sandbox (whose folders are
// the account's), for a stand-in program that root may run: first on the
// account's search path, it is the sudo zun runs, as an administrator's
// own wrapper would be.
class RootBin {
 public:
  RootBin() {
    std::string base = "/tmp/zun-rootbin-XXXXXX";
    dir = mkdtemp(base.data());
    fs::permissions(dir, fs::perms(0755));
  }
  ~RootBin() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Put(const std::string& name, const std::string& script) const {
    std::string path = dir + "/" + name;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  std::string dir;
};


// The processes that the run started, at any depth (a sudo step's root
// script among them, whatever process group sudo gave it).
std::vector<pid_t> descendantsOf(pid_t top) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == top) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

uid_t realUIDOf(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

// The temporary files (zun's names) in the folder.
std::vector<std::string> temporariesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".zun-tmp-")) out.push_back(e.path());
  }
  return out;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// The rig itself: input a program ends without reading (more than a pipe
// holds, so the last writes meet a closed pipe) fails no test, and a
// background program keeps the default action for SIGPIPE.
TEST(Harness, InputLeftUnreadIsNoFailure) {
  Sandbox sb;
  auto r = sb.Run("true", {}, std::string(1 << 20, 'x'));
  EXPECT_EQ(r.status, 0);
  std::string out = sb.Path("ignored");
  Background program({"sh", "-c", "grep ^SigIgn: /proc/self/status > \"$0.new\" && mv \"$0.new\" \"$0\"", out});
  ASSERT_TRUE(WaitForFile(out, 20000));
  std::string mask = ReadFile(out);
  ASSERT_TRUE(mask.starts_with("SigIgn:")) << mask;
  EXPECT_EQ(std::stoull(mask.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

TEST(Configuration, UnreadableConfigurationFileEndsTheRun) {
  Sandbox sb;
  sb.Mkdir(sb.Path("cfgdir"));
  sb.env["ZUN_CONFIG_FILE"] = sb.Path("cfgdir");
  auto r = sb.Zun({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: loading configuration: read " + sb.Path("cfgdir") + ": is a directory\n");
}

TEST(Configuration, UnreadableHostEnvAndOverlongLinesEndTheRun) {
  Sandbox sb;
  sb.Mkdir(sb.zunHome + "/configs/host.env");
  auto r = sb.Zun({"help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: loading configuration: read " + sb.zunHome + "/configs/host.env: is a directory\n");

  Sandbox sb2;
  sb2.Write(sb2.configFile, "zun_home=" + std::string(70000, 'x') + "\n");
  auto r2 = sb2.Zun({"help"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_TRUE(r2.err.starts_with("ERROR: loading configuration: ")) << r2.err;
  EXPECT_NE(r2.err.find("64 KiB"), std::string::npos) << r2.err;
}

class AsTestUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account (scripts/test-deps.sh)";
    sb = std::make_unique<Sandbox>(kTestUser);
  }
  RunResult driver(const std::vector<std::string>& args, const std::optional<std::string>& input) {
    return sb->Run(Program("zun-osutil-driver"), args, input);
  }
  std::unique_ptr<Sandbox> sb;
};

TEST_F(AsTestUser, TwoPrivilegedWritesAskOnceAndKeepOddPaths) {
  std::string dir = rootOwnedDir(*sb, "etc");
  std::string first = dir + "/first.conf";
  std::string odd = dir + "/it's a file.conf";
  auto r = driver({"write", first, "one\n", "--", "write", odd, "two $(id) `x` \"q\"\n"}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, question("write " + first));
  EXPECT_EQ(sb->Read(first), "one\n");
  EXPECT_EQ(sb->Read(odd), "two $(id) `x` \"q\"\n");
  struct stat st = statOf(odd);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The elevated write leaves no temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first.conf", "it's a file.conf"}));
}

TEST_F(AsTestUser, DecliningFailsEveryLaterStepWithoutAskingAgain) {
  std::string dir = rootOwnedDir(*sb, "etc");
  std::string first = dir + "/a.conf";
  std::string second = dir + "/b.conf";
  auto r = driver({"write", first, "x", "--", "write", second, "y", "--", "mkdir", dir + "/sub"}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, question("write " + first) + "ERROR: cannot write " + first + ": elevation declined; cancelled (" + kHint +
                       ")\n" + "ERROR: cannot write " + second + ": elevation declined; cancelled (" + kHint +
                       ")\n" + "ERROR: cannot create directory " + dir + "/sub: elevation declined; cancelled\n");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

// Nobody there to answer (a script, cron: the end of input, or no input
// at all) gives no consent: nothing runs with root rights. An answer that
// was read keeps its meaning, an empty line the default yes.
TEST_F(AsTestUser, EndOfInputAtTheQuestionIsNo) {
  std::string dir = rootOwnedDir(*sb, "etc");
  for (const std::optional<std::string>& input : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = driver({"mkdir", dir + "/made/deep"}, input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, question("create the directory " + dir + "/made/deep") + "ERROR: cannot create directory " +
                         dir + "/made/deep: elevation declined; cancelled\n");
    EXPECT_FALSE(fs::exists(dir + "/made"));
  }
  for (const char* answer : {"\n", "y", "YES\n"}) {
    fs::remove_all(dir + "/made");
    auto r = driver({"mkdir", dir + "/made/deep"}, std::string(answer));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, question("create the directory " + dir + "/made/deep"));
    EXPECT_TRUE(fs::is_directory(dir + "/made/deep"));
    EXPECT_EQ(statOf(dir + "/made").st_uid, 0u);
  }
}

TEST_F(AsTestUser, PrivilegedReadFallsBackOnlyForPermission) {
  std::string dir = rootOwnedDir(*sb, "etc");
  sb->Write(dir + "/secret", "s3cret\n");
  chown((dir + "/secret").c_str(), 0, 0);
  chmod((dir + "/secret").c_str(), 0600);
  auto r = driver({"read", dir + "/secret"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s3cret\n");
  EXPECT_EQ(r.err, question("read " + dir + "/secret"));

  auto missing = driver({"read", dir + "/missing"}, "y\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ERROR: open " + dir + "/missing: no such file or directory\n");
}

TEST_F(AsTestUser, RemovalInAnUnsearchableFolderIsRealOrReported) {
  // The folder hides whether the file exists; only the elevated removal
  // can tell, so a refusal must not pass as success.
  std::string dir = rootOwnedDir(*sb, "private", fs::perms(0700));
  std::ofstream(dir + "/stale.conf") << "x";
  auto declined = driver({"remove", dir + "/stale.conf"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(declined.err, question("remove " + dir + "/stale.conf") + "ERROR: cannot remove " +
                              dir + "/stale.conf: elevation declined; cancelled (" + kHint + ")\n");
  EXPECT_TRUE(fs::exists(dir + "/stale.conf"));

  auto removed = driver({"remove", dir + "/stale.conf"}, "y\n");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(dir + "/stale.conf"));
}

// A folder, or anything but a regular file, where a file is to be written
// is refused on the direct and on the elevated path; nothing lands inside.
TEST_F(AsTestUser, OnlyARegularFileOrNothingIsReplaced) {
  std::string own = sb->Path("own");
  sb->Mkdir(own + "/site.conf");
  ASSERT_EQ(mkfifo((own + "/pipe.conf").c_str(), 0644), 0);
  std::string etc = rootOwnedDir(*sb, "etc");
  fs::create_directories(etc + "/site.conf");
  // Here the folder cannot be examined: only the elevated write sees it.
  std::string hidden = rootOwnedDir(*sb, "hidden", fs::perms(0700));
  fs::create_directories(hidden + "/site.conf");
  struct Case {
    std::string path, err;
  } cases[] = {
      {own + "/site.conf", "ERROR: open " + own + "/site.conf: is a directory\n"},
      {own + "/pipe.conf", "ERROR: open " + own + "/pipe.conf: not a regular file\n"},
      {etc + "/site.conf", "ERROR: open " + etc + "/site.conf: is a directory\n"},
      {hidden + "/site.conf",
       question("write " + hidden + "/site.conf") + "ERROR: cannot write " + hidden + "/site.conf: open " + hidden + "/site.conf: is a directory\n"},
  };
  for (const auto& c : cases) {
    auto r = driver({"write", c.path, "data"}, "y\n");
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.err);
  }
  for (const auto& dir : {own + "/site.conf", etc + "/site.conf", hidden + "/site.conf"}) {
    EXPECT_TRUE(fs::is_empty(dir)) << dir;
  }
  EXPECT_TRUE(fs::is_fifo(own + "/pipe.conf"));
  EXPECT_EQ(fs::directory_iterator(etc)->path(), etc + "/site.conf");  // no temporary file left
}

// Relative paths that begin with "-" reach every elevated program as paths.
TEST_F(AsTestUser, ElevatedStepsTakePathsThatLookLikeOptions) {
  // The driver runs in the sandbox folder, so these paths are relative.
  std::string locked = rootOwnedDir(*sb, "-locked");
  std::ofstream(locked + "/secret") << "s3cret\n";
  chmod((locked + "/secret").c_str(), 0600);
  std::ofstream(locked + "/old") << "x";
  auto r = driver({"mkdir", "-locked/sub", "--", "write", "-locked/new.conf", "data\n", "--", "read", "-locked/secret",
                   "--", "remove", "-locked/old", "--", "claim", "-locked"},
                  "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, question("create the directory -locked/sub"));
  EXPECT_EQ(r.out, "s3cret\n");
  EXPECT_TRUE(fs::is_directory(locked + "/sub"));
  EXPECT_EQ(sb->Read(locked + "/new.conf"), "data\n");
  EXPECT_FALSE(fs::exists(locked + "/old"));
  EXPECT_EQ(statOf(locked).st_uid, TestUserUID());
}

// The elevated link of a site takes its paths after "--", and a folder
// standing where the link goes is an error, never a folder to link into.
TEST_F(AsTestUser, ElevatedSiteLinkTakesOddPathsAndNeverLinksIntoAFolder) {
  sb->InitWorkspace();
  // Relative to the sandbox folder, where the driver runs.
  for (const char* dir : {"-avail", "-avail2"}) rootOwnedDir(*sb, dir);
  std::string enabled = rootOwnedDir(*sb, "-enabled");
  std::string blocked = rootOwnedDir(*sb, "-blocked");
  fs::create_directories(blocked + "/000_zun_default.conf");
  std::ofstream(blocked + "/000_zun_default.conf/keep") << "x";
  auto web = [&](const std::string& available, const std::string& enabledDir) {
    sb->Write(sb->configFile, "NGINX_SITES_AVAILABLE=" + available + "\nNGINX_SITES_ENABLED=" + enabledDir +
                                  "\nNGINX_TEST_COMMAND=true\nNGINX_RELOAD_COMMAND=true\n");
    return sb->Run(Program("zun-web-driver"), {"default-host"}, "\n");
  };
  auto r = web("-avail", "-enabled");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(enabled + "/000_zun_default.conf"), "-avail/000_zun_default.conf");

  auto refused = web("-avail2", "-blocked");
  EXPECT_EQ(refused.status, 1) << refused.err;
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(blocked + "/000_zun_default.conf")) inside.push_back(e.path().filename());
  EXPECT_EQ(inside, std::vector<std::string>{"keep"});
}

TEST_F(AsTestUser, FoldersAre0755UnderAStrictUmask) {
  std::string etc = rootOwnedDir(*sb, "etc");
  sb->umask = "077";
  auto r = driver({"mkdir", etc + "/made/deep", "--", "mkdir", sb->Path("own/made")}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& dir : {etc + "/made", etc + "/made/deep", sb->Path("own"), sb->Path("own/made")}) {
    EXPECT_EQ(statOf(dir).st_mode & 0777, 0755u) << dir;
  }
}

// A link to somewhere else (it may be /etc) is never handed to the user.
TEST_F(AsTestUser, OwnershipChangesNeverFollowALink) {
  std::string etc = rootOwnedDir(*sb, "etc");
  std::ofstream(etc + "/passwd") << "x";
  std::string dirLink = sb->Path("workspace-link");
  std::string fileLink = sb->Path("file-link");
  fs::create_directory_symlink(etc, dirLink);
  fs::create_symlink(etc + "/passwd", fileLink);
  std::string ids = std::to_string(TestUserUID());
  auto r = driver({"claim", dirLink, "--", "chown", fileLink, ids, ids}, "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot chown " + dirLink + " to the current user: it is a symbolic link\n" +
                       "ERROR: cannot chown " + fileLink + ": it is a symbolic link\n");
  EXPECT_EQ(statOf(etc).st_uid, 0u);
  EXPECT_EQ(statOf(etc + "/passwd").st_uid, 0u);

  // The file itself is handed over through sudo.
  auto direct = driver({"chown", etc + "/passwd", ids, ids}, "\n");
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(direct.err, question("change the owner of " + etc + "/passwd"));
  EXPECT_EQ(statOf(etc + "/passwd").st_uid, TestUserUID());
}

TEST_F(AsTestUser, RewritesKeepModeOwnerAndLinks) {
  uid_t uid = TestUserUID();
  // Through sudo: a file of the user's in a root-owned folder, and a link.
  std::string etc = rootOwnedDir(*sb, "etc");
  std::string hosts = etc + "/hosts";
  std::ofstream(hosts) << "old\n";
  ASSERT_EQ(chown(hosts.c_str(), uid, uid), 0);
  ASSERT_EQ(chmod(hosts.c_str(), 0640), 0);
  std::string real = rootOwnedDir(*sb, "real");
  std::ofstream(real + "/hosts") << "old\n";
  fs::create_symlink("../real/hosts", etc + "/hosts-link");
  // Directly: the user's own folder.
  std::string own = sb->Path("own");
  sb->Write(own + "/private.json", "old\n");
  chmod((own + "/private.json").c_str(), 0600);
  sb->Write(own + "/target", "old\n");
  fs::create_symlink("target", own + "/link");

  auto r = driver({"write", hosts, "new\n", "--", "write", etc + "/hosts-link", "new\n", "--", "write",
                   own + "/private.json", "new\n", "--", "write", own + "/link", "new\n"},
                  "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, question("write " + hosts));
  struct Case {
    std::string path;
    uid_t uid;
    unsigned mode;
  } cases[] = {{hosts, uid, 0640}, {real + "/hosts", 0, 0644}, {own + "/private.json", uid, 0600}, {own + "/target", uid, 0644}};
  for (const auto& c : cases) {
    EXPECT_EQ(sb->Read(c.path), "new\n") << c.path;
    struct stat st = statOf(c.path);
    EXPECT_EQ(st.st_uid, c.uid) << c.path;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
  EXPECT_TRUE(fs::is_symlink(etc + "/hosts-link"));
  EXPECT_TRUE(fs::is_symlink(own + "/link"));
}

TEST(AsRoot, RewriteKeepsTheOperatorsOwnership) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb;
  std::string file = sb.Path("records/services.config.json");
  sb.Write(file, "old\n");
  ASSERT_EQ(chown(file.c_str(), TestUserUID(), TestUserUID()), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  auto r = sb.Run(Program("zun-osutil-driver"), {"write", file, "new\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.Read(file), "new\n");
  EXPECT_EQ(statOf(file).st_uid, TestUserUID());
  EXPECT_EQ(statOf(file).st_gid, TestUserUID());
  EXPECT_EQ(statOf(file).st_mode & 0777, 0640u);
}

// The services record carries secrets: written through sudo, it still ends
// up the user's and private.
TEST_F(AsTestUser, ServicesRecordStaysTheUsersAfterSudo) {
  std::string domains = rootOwnedDir(*sb, "domains");
  fs::create_directory(domains + "/com-example");
  auto r = driver({"domain", domains, "com-example"}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, question("write " + domains + "/com-example/services.config.json"));
  struct stat services = statOf(domains + "/com-example/services.config.json");
  EXPECT_EQ(services.st_uid, TestUserUID());
  EXPECT_EQ(services.st_mode & 0777, 0600u);
  auto cat = sb->Run("cat", {domains + "/com-example/services.config.json"});
  EXPECT_EQ(cat.out, "{\n  \"domain\": \"com-example\",\n  \"services\": []\n}\n");
  EXPECT_EQ(statOf(domains + "/com-example/databases.config.json").st_mode & 0777, 0644u);
}

// sudo itself comes from a folder only root can change: one that the
// account put first on its search path (Debian's ~/.profile puts ~/bin
// there) is never run, for any elevated step, and the real one is.
TEST_F(AsTestUser, ASudoOnTheAccountsSearchPathIsNeverRun) {
  std::string etc = rootOwnedDir(*sb, "etc");
  std::ofstream(etc + "/old.conf") << "old\n";
  std::ofstream(etc + "/secret") << "root's\n";
  ASSERT_EQ(chmod((etc + "/secret").c_str(), 0600), 0);
  std::string bin = sb->home + "/bin", ran = sb->Path("sudo-ran");
  sb->Write(bin + "/sudo", "#!/bin/sh\necho \"$@\" >> '" + ran + "'\nexec /usr/bin/sudo \"$@\"\n");
  fs::permissions(bin + "/sudo", fs::perms(0755));
  sb->env["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";
  std::string ids = std::to_string(TestUserUID());
  auto r = driver({"write", etc + "/new.conf", "new\n", "--", "read", etc + "/secret", "--", "remove", etc + "/old.conf",
                   "--", "mkdir", etc + "/sub", "--", "chown", etc + "/new.conf", ids, ids},
                  "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "root's\n");
  EXPECT_EQ(sb->Read(etc + "/new.conf"), "new\n");
  EXPECT_EQ(statOf(etc + "/new.conf").st_uid, TestUserUID());
  EXPECT_FALSE(fs::exists(etc + "/old.conf"));
  EXPECT_TRUE(fs::is_directory(etc + "/sub"));
  EXPECT_FALSE(fs::exists(ran)) << sb->Read(ran);
}

// A run killed outright while root's script of an elevated write waits for
// the bytes (the stand-in sudo hands on one byte, then holds the rest)
// leaves root's temporary file in root's folder; the next elevated write
// there removes it, whatever its age. An interrupt of the elevated step
// instead (Ctrl-C reaching it) removes its own file and is told as one.
TEST_F(AsTestUser, WhatAnInterruptedElevatedWriteLeftGoesWithTheNextWrite) {
  std::string etc = rootOwnedDir(*sb, "etc");
  std::string release = sb->Path("release");
  RootBin stub;
  stub.Put("sudo", "#!/bin/sh\n"
                   "{ head -c 1; i=0; while [ ! -e '" + release + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                   "i=$((i + 1)); done; } | /usr/bin/sudo \"$@\"\n");
  sb->env["PATH"] = stub.dir + ":/usr/local/bin:/usr/bin:/bin";
  // Starts the write and returns once root's script made its temporary
  // file and waits for the bytes (its cat runs).
  auto started = [&](Interactive& run) {
    if (!run.WaitFor(question("write " + etc + "/x.conf"))) return false;
    auto before = temporariesIn(etc);
    run.Type("\n");
    auto waiting = [&] {
      if (temporariesIn(etc).size() <= before.size()) return false;
      for (pid_t pid : descendantsOf(run.Group())) {
        if (realUIDOf(pid) == 0 && ReadFile("/proc/" + std::to_string(pid) + "/comm") == "cat\n") return true;
      }
      return false;
    };
    for (int i = 0; i < 2000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waiting();
  };

  {
    Interactive killed(*sb, Program("zun-osutil-driver"), {"write", etc + "/x.conf", "the whole record\n"});
    ASSERT_TRUE(started(killed)) << killed.Err();
    std::vector<pid_t> all = descendantsOf(killed.Group());
    all.push_back(killed.Group());
    for (pid_t pid : all) kill(pid, SIGKILL);
    killed.Finish();
  }
  auto left = temporariesIn(etc);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(statOf(left[0]).st_uid, 0u);
  EXPECT_FALSE(fs::exists(etc + "/x.conf"));

  {
    Interactive interrupted(*sb, Program("zun-osutil-driver"), {"write", etc + "/x.conf", "the whole record\n"});
    ASSERT_TRUE(started(interrupted)) << interrupted.Err();
    for (pid_t pid : descendantsOf(interrupted.Group())) {
      if (realUIDOf(pid) == 0) kill(pid, SIGINT);
    }
    // The stand-in's wait ends: the step is over.
    std::ofstream(release) << "";
    auto r = interrupted.Finish();
    EXPECT_EQ(r.status, 1);
    std::string said = question("write " + etc + "/x.conf") + "ERROR: cannot write " + etc + "/x.conf: interrupted (";
    EXPECT_TRUE(r.err.starts_with(said)) << r.err;
    EXPECT_EQ(r.err.find(kHint), std::string::npos) << r.err;
  }
  EXPECT_EQ(temporariesIn(etc), left);

  sb->env.erase("PATH");
  auto again = driver({"write", etc + "/x.conf", "the whole record\n"}, "\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sb->Read(etc + "/x.conf"), "the whole record\n");
  EXPECT_EQ(temporariesIn(etc), std::vector<std::string>{});
}

// The recorder of CI's root-call check (harness/rootcalls.h) tells a call
// root makes by path below a folder the account can change from one in
// root's own folders, and from one made from a held folder.
TEST_F(AsTestUser, TheRootCallRecorderTellsPathCallsBelowTheAccountsFolders) {
  std::string mine = sb->Path("mine");
  sb->Mkdir(mine);
  sb->Write(mine + "/notes", "the account's\n");
  std::string prefix = sb->Path("record");
  auto recorded = [&](const std::string& script) {
    auto r = RunProgram("/usr/bin/env",
                        rootcalls::Wrap(prefix + "-run", "", {"/bin/sh", "-c", script, "sh", mine}));
    EXPECT_EQ(r.status, 0) << r.err;
    return rootcalls::Violations(prefix + "-run", 0);
  };
  auto byPath = recorded("cat \"$1/notes\" >/dev/null");
  ASSERT_EQ(byPath.size(), 1u);
  EXPECT_TRUE(byPath[0].starts_with("openat " + mine + "/notes (below " + mine + ")")) << byPath[0];
  EXPECT_EQ(recorded("cat /etc/hostname >/dev/null; cd \"$1\" && rm -f ./gone && mkdir ./made"),
            std::vector<std::string>{});
  auto twoDeep = recorded("cd \"$1/..\" && rmdir mine/made");
  ASSERT_EQ(twoDeep.size(), 1u);
  EXPECT_TRUE(twoDeep[0].starts_with("rmdir " + mine + "/made (below " + sb->root + ")")) << twoDeep[0];
}

// A run killed while it feeds the elevated write its bytes: the stand-in
// sudo kills the program after the first bytes and only then hands them on,
// as the pipe does when its writer dies. What was cut off never takes the
// file's place, and the next write puts the whole record there.
TEST_F(AsTestUser, RunKilledDuringAnElevatedWriteLeavesNoPartialFile) {
  sb->InitWorkspace();
  std::string domain = rootOwnedDir(*sb, "zun/domains/com-example");
  RootBin stub;
  std::string done = sb->Path("sudo.done");
  stub.Put("sudo", "#!/bin/bash\n"
                   "part=$(head -c 12; printf x)\n"
                   "kill -9 $PPID\n"
                   "printf %s \"${part%x}\" | /usr/bin/sudo \"$@\"\n"
                   "touch '" + done + "'\n");
  sb->env["PATH"] = stub.dir + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  auto killed = sb->Zun({"domain", "add", "com-example"}, "\n");
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  // The elevated step outlives the run.
  ASSERT_TRUE(WaitForFile(done, 30000));
  EXPECT_TRUE(fs::is_empty(domain));

  // The records again, as the registry writes them, with the real sudo.
  sb->env.erase("PATH");
  auto again = driver({"domain", sb->zunHome + "/domains", "com-example"}, "\n");
  EXPECT_EQ(again.status, 0) << again.err;
  auto cat = sb->Run("cat", {domain + "/services.config.json"});
  EXPECT_EQ(cat.out, "{\n  \"domain\": \"com-example\",\n  \"services\": []\n}\n");
}

// Folder names that end in a line feed survive the elevated write's shell:
// the file lands in that folder, not in its namesake without one, also
// through a link of root's.
TEST_F(AsTestUser, ElevatedWriteKeepsALineFeedAtTheEndOfAFolderName) {
  std::string dir = rootOwnedDir(*sb, "etc\n");
  std::string linked = rootOwnedDir(*sb, "real\n");
  std::string links = rootOwnedDir(*sb, "links");
  fs::create_directory_symlink(linked, links + "/link");
  auto r = driver({"write", dir + "/a.conf", "a\n", "--", "write", links + "/link/b.conf", "b\n"}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb->Read(dir + "/a.conf"), "a\n");
  EXPECT_EQ(sb->Read(linked + "/b.conf"), "b\n");
  EXPECT_FALSE(fs::exists(sb->Path("etc")));
  EXPECT_FALSE(fs::exists(sb->Path("real")));
}

// A link the account could have made or changed never carries root rights
// to a file of root's: one it owns, one of root's in a folder it can write,
// and a folder on the way that is such a link. Each is refused before the
// consent question, naming the link, and root's file stays as it was.
TEST_F(AsTestUser, ElevatedWritesNeverFollowALinkTheAccountCouldChange) {
  std::string etc = rootOwnedDir(*sb, "etc");
  const std::string record = "{\"domain\": \"d1\", \"services\": [], \"databases\": []}\n";
  std::string target = etc + "/records.json";
  sb->InitWorkspace();
  ASSERT_EQ(sb->Zun({"domain", "add", "d1"}).status, 0);
  std::string domain = sb->zunHome + "/domains/d1";
  std::string hostsLink = sb->Path("hosts-link");
  std::string etcLink = sb->Path("etc-link");
  auto link = [](const std::string& to, const std::string& at, bool rootsLink) {
    fs::remove(at);
    fs::create_symlink(to, at);
    if (!rootsLink) {
      ASSERT_EQ(lchown(at.c_str(), TestUserUID(), TestUserUID()), 0);
    }
  };
  // The host cases publish a service of the account's own records.
  auto webService = [&] {
    fs::remove(domain + "/services.config.json");
    sb->Write(domain + "/services.config.json",
              "{\"domain\": \"d1\", \"services\": [{\"name\": \"web\", \"type\": \"static\", "
              "\"enabled\": true}]}\n");
    sb->Mkdir(domain + "/web/public");
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> words;
    std::string link;  // the link the refusal names
  } cases[] = {
      {"the services record, the account's link", [&] { link(target, domain + "/services.config.json", false); },
       {"service", "add", "d1/x", "--service-type=static"}, domain + "/services.config.json"},
      {"the databases record, the account's link", [&] { link(target, domain + "/databases.config.json", false); },
       {"database", "add", "d1/main"}, domain + "/databases.config.json"},
      {"the hosts file, root's link in the account's folder",
       [&] {
         webService();
         link(target, hostsLink, true);
         sb->env["ZUN_HOSTS_FILE"] = hostsLink;
       },
       {"host", "add", "x.test", "--target=d1/web", "--domain-type=local", "--add-hosts"}, hostsLink},
      {"the hosts file, a folder on the way that is the account's link",
       [&] {
         link(etc, etcLink, false);
         sb->env["ZUN_HOSTS_FILE"] = etcLink + "/records.json";
       },
       {"host", "add", "y.test", "--target=d1/web", "--domain-type=local", "--add-hosts"}, etcLink},
  };
  sb->Write(sb->configFile, "NGINX_SITES_AVAILABLE=" + sb->Path("sites") + "\nNGINX_SITES_ENABLED=" +
                                sb->Path("sites") + "\nNGINX_TEST_COMMAND=true\nNGINX_RELOAD_COMMAND=true\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target, std::ios::trunc) << record;
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    c.plant();
    auto r = sb->Zun(c.words, "y\ny\ny\n");
    EXPECT_NE(r.err.find(c.link + " is a symbolic link that a non-root account can change; root rights never "
                         "follow it"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("zun needs to"), std::string::npos) << r.err;
    EXPECT_EQ(sb->Read(target), record);
    struct stat st = statOf(target);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// A folder swapped for a link between the check and the elevated step (the
// stand-in sudo swaps it, as another process of the account could): the
// step finds itself elsewhere and changes nothing there.
TEST_F(AsTestUser, AFolderSwappedBeforeTheElevatedStepIsNotFollowed) {
  std::string etc = rootOwnedDir(*sb, "etc");
  std::ofstream(etc + "/x.conf") << "root's\n";
  std::string own = sb->Path("own");
  sb->Mkdir(own);
  std::string locked = rootOwnedDir(*sb, "own/locked");
  RootBin stub;
  stub.Put("sudo", "#!/bin/sh\n"
                   "mv '" + locked + "' '" + locked + ".old' && ln -s '" + etc + "' '" + locked + "'\n"
                   "exec /usr/bin/sudo \"$@\"\n");
  sb->env["PATH"] = stub.dir + ":/usr/local/bin:/usr/bin:/bin";
  auto r = driver({"write", locked + "/x.conf", "the account's\n"}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, question("write " + locked + "/x.conf") + "ERROR: cannot write " + locked + "/x.conf: " +
                       locked + "/x.conf changed (a symbolic link or a moved folder) while it was being changed "
                       "with root rights; nothing was changed there\n");
  EXPECT_EQ(sb->Read(etc + "/x.conf"), "root's\n");
  EXPECT_FALSE(fs::exists(locked + ".old/x.conf"));
}

// A sudo step writes, reads, makes or removes by name only in a folder no
// account but root can change: in a folder of another account's (php-fpm's
// socket folder is the web server's) each is refused before the question,
// naming the folder. An owner change there takes only an entry that is not
// root's, and only while it has the owner seen. A folder of root's swapped,
// once the step is on its way, for a folder of the account's under the
// same name is refused by the elevated script itself.
TEST_F(AsTestUser, SudoStepsActByNameOnlyInFoldersOnlyRootChanges) {
  std::string others = sb->Path("others");
  fs::create_directories(others);
  std::ofstream(others + "/theirs") << "theirs\n";
  std::ofstream(others + "/secret") << "root's\n";
  ASSERT_EQ(chmod((others + "/secret").c_str(), 0600), 0);
  ASSERT_EQ(chown((others + "/theirs").c_str(), 65534, 65534) | chown(others.c_str(), 65534, 65534), 0);
  std::string why = others + " can be changed by an account other than root; no step with root rights acts in it by name";
  std::string ids = std::to_string(TestUserUID());
  struct Case {
    std::vector<std::string> op;
    std::string err;
  } cases[] = {
      {{"write", others + "/x.conf", "x"}, "ERROR: cannot write " + others + "/x.conf: " + why + "\n"},
      {{"read", others + "/secret"}, "ERROR: cannot read " + others + "/secret: " + why + "\n"},
      {{"remove", others + "/theirs"}, "ERROR: cannot remove " + others + "/theirs: " + why + "\n"},
      {{"mkdir", others + "/sub"}, "ERROR: " + why + "\n"},
      {{"chown", others + "/secret", ids, ids}, "ERROR: " + why + "\n"},
  };
  for (const auto& c : cases) {
    auto r = driver(c.op, "y\n");
    EXPECT_EQ(r.status, 1) << c.op[0];
    EXPECT_EQ(r.err, c.err) << c.op[0];
  }
  EXPECT_EQ(statOf(others + "/secret").st_uid, 0u);
  EXPECT_EQ(sb->Read(others + "/theirs"), "theirs\n");
  auto given = driver({"chown", others + "/theirs", ids, ids}, "y\n");
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(statOf(others + "/theirs").st_uid, TestUserUID());

  std::string locked = rootOwnedDir(*sb, "own/locked");
  sb->GiveToUser(sb->Path("own"));
  ASSERT_EQ(chown(locked.c_str(), 0, 0), 0);
  RootBin stub;
  stub.Put("sudo", "#!/bin/sh\n"
                   "mv '" + locked + "' '" + locked + ".old' && mkdir '" + locked + "'\n"
                   "exec /usr/bin/sudo \"$@\"\n");
  sb->env["PATH"] = stub.dir + ":/usr/local/bin:/usr/bin:/bin";
  auto swapped = driver({"write", locked + "/x.conf", "x"}, "y\n");
  EXPECT_EQ(swapped.status, 1);
  EXPECT_EQ(swapped.err, question("write " + locked + "/x.conf") + "ERROR: cannot write " + locked + "/x.conf: " +
                             locked + " can be changed by an account other than root; no step with root rights acts "
                             "in it by name\n");
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_TRUE(fs::is_empty(locked + ".old"));
}

// With root rights of its own (a renewal hook, root's login), a run
// refuses the same links: a write, an ownership change and a removal
// through a folder that is the account's link.
TEST_F(AsTestUser, RootRunsNeverFollowALinkTheAccountCouldChange) {
  std::string etc = rootOwnedDir(*sb, "etc");
  std::ofstream(etc + "/passwd") << "root's\n";
  std::string link = sb->Path("link");
  fs::create_directory_symlink(etc, link);
  ASSERT_EQ(lchown(link.c_str(), TestUserUID(), TestUserUID()), 0);
  std::string ids = std::to_string(TestUserUID());
  std::string why = link + " is a symbolic link that a non-root account can change; root rights never follow it";
  struct Case {
    std::vector<std::string> op;
    std::string err;
  } cases[] = {
      {{"write", link + "/passwd", "the account's\n"}, "ERROR: " + why + "\n"},
      {{"chown", link + "/passwd", ids, ids}, "ERROR: cannot chown " + link + "/passwd: " + why + "\n"},
      {{"remove", link + "/passwd"}, "ERROR: cannot remove " + link + "/passwd: " + why + "\n"},
  };
  for (const auto& c : cases) {
    auto r = sb->RunAs("", Program("zun-osutil-driver"), c.op);
    EXPECT_EQ(r.status, 1) << c.op[0];
    EXPECT_EQ(r.err, c.err) << c.op[0];
  }
  EXPECT_EQ(sb->Read(etc + "/passwd"), "root's\n");
  EXPECT_EQ(statOf(etc + "/passwd").st_uid, 0u);
}

// A root run removing a tree of the account's workspace: the account swaps
// a folder on the way for its link to a folder of root's while the tree is
// being emptied (the run held at its first removal). What root removes
// stays in the folder it checked; root's namesake folder is untouched.
TEST_F(AsTestUser, ARootTreeRemovalStaysInTheFolderItChecked) {
  std::string etc = rootOwnedDir(*sb, "etc");
  rootOwnedDir(*sb, "etc/d1");
  std::string ws = sb->Path("own/ws");
  for (const char* f : {"a", "b"}) sb->Write(ws + "/d1/" + f, "x");
  sb->GiveToUser(sb->Path("own"));
  auto racing = std::async(std::launch::async, [&] {
    return sb->RunAs("", "/usr/bin/strace",
                     {"-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                      "inject=unlinkat:delay_exit=3000000:when=1", Program("zun-osutil-driver"), "trees",
                      ws + "/d1"});
  });
  // Bounded: the first removal shows within the run's first seconds.
  bool caught = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !caught && std::chrono::steady_clock::now() < end;) {
    caught = !fs::exists(ws + "/d1/a") || !fs::exists(ws + "/d1/b");
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (caught) {
    ASSERT_EQ(sb->Run("mv", {ws, ws + ".old"}).status, 0);
    ASSERT_EQ(sb->Run("ln", {"-s", etc, ws}).status, 0);
  }
  auto raced = racing.get();
  ASSERT_TRUE(caught) << raced.err;
  EXPECT_EQ(raced.status, 0) << raced.err;
  EXPECT_EQ(raced.out, "");
  EXPECT_TRUE(fs::is_directory(etc + "/d1"));
  EXPECT_FALSE(fs::exists(ws + ".old/d1"));
}

// The account races root's steps: while root makes folders in the
// account's folder, writes a host file there, or an elevated write of the
// account's run works in a folder of root's inside it, a process of the
// account swaps each folder and file the step touches for a link to
// root's, a pipe or a second link to a file of root's, and back, in a tight
// loop. Root's files keep their contents, mode and owner, nothing lands in
// root's folders, and no run hangs. The counts show in the test's log.
TEST_F(AsTestUser, RootStepsRacedByTheAccountChangeNothingOfRoots) {
  std::string rootFiles = rootOwnedDir(*sb, "rootfiles");
  std::string secret = rootFiles + "/secret", shared = rootFiles + "/shared";
  std::ofstream(secret) << "root's secret\n";
  std::ofstream(shared) << "root's, open to all\n";
  // Writable by every account, so the account may link it a second time
  // whatever the system's protection of hard links.
  ASSERT_EQ(chmod(secret.c_str(), 0600) | chmod(shared.c_str(), 0666), 0);
  std::string rootDir = rootOwnedDir(*sb, "rootdir", fs::perms(0700));
  std::string op = sb->Path("op");
  sb->Mkdir(op);
  std::string locked = rootOwnedDir(*sb, "op/locked");
  std::string site = "/zun__app.test.conf";
  struct Case {
    const char* name;
    bool asRoot;
    std::vector<std::string> ops;
    std::vector<std::string> baits;
  } cases[] = {
      {"folders made as root", true, {"mkdir", op + "/a/b/c", "--", "trees", op + "/a"},
       {op + "/a=link:" + rootDir, op + "/a=fifo", op + "/a/b=link:" + rootDir, op + "/a/b/c=link:" + rootDir}},
      {"a host file written as root", true, {"write", op + "/sites" + site, "server {}\n", "--", "trees", op + "/sites"},
       {op + "/sites=link:" + rootFiles, op + "/sites" + site + "=link:" + secret, op + "/sites" + site + "=fifo",
        op + "/sites" + site + "=hard:" + shared}},
      {"a host file written through sudo", false, {"write", locked + site, "server {}\n"},
       {locked + "=link:" + rootFiles}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string driverProgram = Program("zun-osutil-driver");
    std::vector<std::string> race = {"race", "3000"};
    race.insert(race.end(), c.baits.begin(), c.baits.end());
    auto racer = std::async(std::launch::async, [&] { return sb->Run(driverProgram, race); });
    // Each run takes the steps five times over (one consent question).
    constexpr int kRounds = 5;
    int runs = 0;
    std::vector<std::string> refusals;
    std::vector<std::string> args = {"20", driverProgram};
    for (int i = 0; i < kRounds; ++i) {
      if (i > 0) args.push_back("--");
      args.insert(args.end(), c.ops.begin(), c.ops.end());
    }
    while (racer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      auto r = c.asRoot ? sb->RunAs("", "timeout", args) : sb->Run("timeout", args, "y\n");
      ++runs;
      // 124: the steps hung until their bound.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
      for (size_t at = r.err.find("ERROR: "); at != std::string::npos; at = r.err.find("ERROR: ", at + 1)) {
        refusals.push_back(r.err.substr(at, r.err.find('\n', at) - at));
      }
    }
    auto counts = ReportRace(std::string(c.name) + ": " + std::to_string(runs * kRounds) + " steps", sb->root,
                             racer.get().out, refusals);
    ASSERT_TRUE(counts.read);
    EXPECT_GT(runs, 1);
    EXPECT_GT(counts.landed, 0u);
    for (const auto& [file, text, mode] : {std::tuple{secret, "root's secret\n", 0600u},
                                           std::tuple{shared, "root's, open to all\n", 0666u}}) {
      EXPECT_EQ(sb->Read(file), text) << file;
      EXPECT_EQ(statOf(file).st_mode & 07777, mode) << file;
      EXPECT_EQ(statOf(file).st_uid, 0u) << file;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rootFiles)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secret", "shared"}));
    EXPECT_TRUE(fs::is_empty(rootDir));
    EXPECT_EQ(statOf(rootDir).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(rootDir).st_uid, 0u);
  }
}

// What an interrupted run left in root's folder (the elevated write's
// temporary files, root's) goes with the next elevated write there,
// whatever its age; one that a write in progress holds (locked) stays, and
// so do other accounts' files and names that are not zun's temporaries.
TEST_F(AsTestUser, ElevatedWriteRemovesRootsStaleTemporaries) {
  std::string etc = rootOwnedDir(*sb, "etc");
  auto hoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {".zun-tmp-stale", ".zun-tmp-fresh", ".zun-tmp-users", ".zun-tmp-held", "zun-tmp-other"}) {
    std::ofstream(etc + "/" + name) << "x";
  }
  fs::last_write_time(etc + "/.zun-tmp-stale", hoursAgo);
  fs::last_write_time(etc + "/.zun-tmp-users", hoursAgo);
  ASSERT_EQ(chown((etc + "/.zun-tmp-users").c_str(), TestUserUID(), TestUserUID()), 0);
  fs::create_symlink("/etc/hostname", etc + "/.zun-tmp-link");
  // A writer of its own holds this one while the elevated write runs.
  std::string release = sb->Path("release");
  auto holder = std::async(std::launch::async, [&] {
    return Sh("flock -x '" + etc + "/.zun-tmp-held' sh -c 'touch \"$0.locked\"; i=0; "
              "while [ ! -e \"$0\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done' '" + release + "'");
  });
  ASSERT_TRUE(WaitForFile(release + ".locked", 10000));
  auto r = driver({"write", etc + "/x.conf", "x"}, "\n");
  std::ofstream(release) << "";
  EXPECT_EQ(holder.get().status, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(etc)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".zun-tmp-held", ".zun-tmp-link", ".zun-tmp-users", "x.conf",
                                             "zun-tmp-other"}));
  EXPECT_EQ(fs::read_symlink(etc + "/.zun-tmp-link"), "/etc/hostname");
}

// Sudo cannot mend these: they are returned as they are, without a question.
TEST_F(AsTestUser, OnlyAPermissionErrorLeadsToSudo) {
  std::string plain = sb->Path("plain");
  sb->Write(plain, "x");
  sb->Mkdir(sb->Path("folder"));
  std::string tooLong = sb->Path(std::string(300, 'a'));
  struct Case {
    std::vector<std::string> op;
    std::string err;
  } cases[] = {
      {{"write", plain + "/inner.conf", "x"}, "mkdir " + plain + ": not a directory"},
      {{"mkdir", plain}, "mkdir " + plain + ": not a directory"},
      {{"mkdir", tooLong}, "mkdir " + tooLong + ": file name too long"},
      {{"remove", sb->Path("folder")}, "remove " + sb->Path("folder") + ": is a directory"},
      {{"chown", sb->Path("missing"), "0", "0"}, "chown " + sb->Path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = driver(c.op, "y\n");
    EXPECT_EQ(r.status, 1) << c.op[0];
    EXPECT_EQ(r.err, "ERROR: " + c.err + "\n");
  }
  EXPECT_TRUE(fs::is_directory(sb->Path("folder")));
}

TEST(AsRoot, NoQuestionIsAsked) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  Sandbox sb;
  std::string dir = rootOwnedDir(sb, "etc", fs::perms(0555));
  auto r = sb.Run(Program("zun-osutil-driver"), {"write", dir + "/x.conf", "data"}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.Read(dir + "/x.conf"), "data");
}

TEST(WorkspaceLock, BusyOnlyWhileFlockHoldsIt) {
  Sandbox sb;
  sb.Mkdir(sb.zunHome);
  std::string lockFile = sb.zunHome + "/.zun.lock";
  std::string ready = sb.Path("ready");
  {
    Background holder({"flock", lockFile, "sh", "-c", "touch '" + ready + "'; exec sleep 60"});
    ASSERT_TRUE(WaitForFile(ready, 10000));
    auto r = sb.Run(Program("zun-osutil-driver"), {"lock", sb.zunHome});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "held=true permission=false\n");
    EXPECT_EQ(r.err, "ERROR: another zun command is already running (could not lock " + lockFile +
                         "): resource temporarily unavailable\n");
  }
  // The holder is gone: the lock file it left does not block the next run.
  auto free = sb.Run(Program("zun-osutil-driver"), {"lock", sb.zunHome});
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(free.out, "locked\n");
}

TEST(WorkspaceLock, OtherFailuresAreNotBusy) {
  Sandbox sb;
  sb.Mkdir(sb.zunHome + "/.zun.lock");
  auto r = sb.Run(Program("zun-osutil-driver"), {"lock", sb.zunHome});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "held=false permission=false\n");
  EXPECT_NE(r.err.find("cannot open lock file"), std::string::npos) << r.err;

  auto missing = sb.Run(Program("zun-osutil-driver"), {"lock", sb.Path("nowhere")});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "unlocked\n");
  EXPECT_FALSE(fs::exists(sb.Path("nowhere")));
}

TEST_F(AsTestUser, RootOwnedLockFileInOwnWorkspaceStillLocks) {
  sb->Mkdir(sb->zunHome);
  std::string lockFile = sb->zunHome + "/.zun.lock";
  std::ofstream(lockFile).close();
  chown(lockFile.c_str(), 0, 0);
  chmod(lockFile.c_str(), 0644);
  auto r = driver({"lock", sb->zunHome}, std::nullopt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "locked\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AsTestUser, UnexaminableWorkspaceIsAnErrorNotAnUnlockedRun) {
  std::string dir = rootOwnedDir(*sb, "closed", fs::perms(0700));
  auto r = driver({"lock", dir + "/ws"}, std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "held=false permission=true\n");
  EXPECT_EQ(r.err, "ERROR: cannot examine workspace " + dir + "/ws: stat " + dir + "/ws: permission denied\n");
}

TEST(AtomicWrite, KilledWriterNeverLeavesAPartialTarget) {
  Sandbox sb;
  const size_t size = 4 << 20;
  std::string target = sb.Path("records/target.json");
  sb.Write(target, std::string(size, 'A'));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay(1, 120);
  for (int round = 0; round < 25; ++round) {
    Background writer({Program("zun-osutil-driver"), "loop", target, std::to_string(size)});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    writer.Stop();
    std::string content = sb.Read(target);
    ASSERT_EQ(content.size(), size) << "round " << round;
    bool allA = content.find_first_not_of('A') == std::string::npos;
    bool allB = content.find_first_not_of('B') == std::string::npos;
    ASSERT_TRUE(allA || allB) << "round " << round << ": mixed content";
  }
}

}  // namespace
}  // namespace zun::e2e
