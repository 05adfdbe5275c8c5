#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "../testutil.h"
#include "pm2/pm2.h"

namespace zun::pm2 {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

// pm2 never runs for root: as root, a case that runs a stand-in does so
// in a child dropped to the account nobody, which is given the folder.
void asNobody(const std::string& dir, const std::function<void()>& body) {
  if (geteuid() != 0) return body();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed as nobody (status " << status << ")";
}

TEST(Home, FromPM2HomeElseTheHomeFolder) {
  struct Case {
    std::optional<std::string> pm2Home;
    std::optional<std::string> home;
    std::string want;  // "" means an error
  };
  for (const auto& c : std::vector<Case>{
           {"/srv/pm2", "/home/op", "/srv/pm2"},
           {std::nullopt, "/home/op", "/home/op/.pm2"},
           {"", "/home/op", "/home/op/.pm2"},
           {"/srv/pm2", std::nullopt, "/srv/pm2"},
           // No relative ".pm2" in whatever folder the command runs from.
           {std::nullopt, std::nullopt, ""},
           {"", "", ""},
       }) {
    ScopedEnv pm2Home("PM2_HOME", c.pm2Home);
    ScopedEnv home("HOME", c.home);
    auto got = Home();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "cannot determine PM2_HOME: neither PM2_HOME nor HOME is set");
      EXPECT_EQ(EnsureHome().Message(), got.error().Message());
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Home, EnsureHomeMakesTheFolderWithParents) {
  TempDir dir;
  ScopedEnv pm2Home("PM2_HOME", dir / "a/b/pm2");
  ASSERT_FALSE(EnsureHome());
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b/pm2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_FALSE(EnsureHome());  // already there

  writeText(dir / "file", "x");
  ScopedEnv blocked("PM2_HOME", dir / "file/pm2");
  EXPECT_EQ(EnsureHome().Message(),
            "cannot create PM2_HOME: " + (dir / "file/pm2") + ": mkdir " + (dir / "file") + ": not a directory");
}

TEST(Runner, RefusedForRootBeforeAnythingRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ScopedEnv pm2Home("PM2_HOME", dir / "pm2");
  const std::string refusal = "do not run pm2 as root/Administrator; run this zun command as your normal user";
  EXPECT_EQ(pm2::Run({"list"}).Message(), refusal);
  // Nearly every pm2 command starts a daemon: the reading ones are refused too.
  EXPECT_EQ(List().error().Message(), refusal);
  EXPECT_EQ(RunCapture({"ping"}).second.Message(), refusal);
  EXPECT_FALSE(std::filesystem::exists(dir / "pm2"));
  EXPECT_EQ(Save().Message(), "pm2 save failed (dump file permissions?): " + refusal);
  EXPECT_EQ(Version(), "installed (version not checked as root)");
}

// Whether pm2's environment held PM2_HOME twice cannot be seen from the real
// pm2 (node keeps one of the two), so a program named pm2 that prints its
// environment stands in for it here.
TEST(Runner, PM2HomeReplacesTheInheritedValue) {
  TempDir dir;
  writeText(dir / "bin/pm2", "#!/bin/sh\nenv | grep '^PM2_HOME='\necho \"to stderr\" >&2\nexit 3\n");
  std::filesystem::permissions(dir / "bin/pm2", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (dir / "bin") + ":/usr/bin:/bin");
  ScopedEnv home("HOME", dir / "home");
  ScopedEnv pm2Home("PM2_HOME", "");
  asNobody(dir.path(), [&] {
    auto [out, err] = RunCapture({"jlist"});
    EXPECT_EQ(out, "PM2_HOME=" + (dir / "home/.pm2") + "\nto stderr\n");
    EXPECT_EQ(err.Message(), "exit status 3");
    auto list = List();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "pm2 jlist: exit status 3");
  });
}

// pm2 stand-ins that print far more than a list: the notices before the
// list and a flood on standard error are let go as they come, the list on
// the last line still counts; a list longer than what is kept fails as a
// list that was cut, never as whatever its tail happens to read as.
TEST(Runner, ListKeepsOnlyTheEndOfAFlood) {
  const std::string list =
      R"([{"name":"zun_com-example_api","pid":7,"pm2_env":{"status":"online","restart_time":2}}])";
  // 70 MB of text of the given shape: beyond what a run keeps.
  const std::string flood = "head -c 70000000 /dev/zero | tr '\\0' ";
  struct {
    std::string name, script, error;  // error: "" when the list reads
  } cases[] = {
      {"notices on standard output", flood + "'n'\necho\necho '" + list + "'\n", ""},
      {"notices on standard error", flood + "'e' >&2\necho '" + list + "'\n", ""},
      {"list longer than what is kept",
       R"(printf '[{"name":"zun_a","pm2_env":{"status":"online","x":"')" "\n" + flood + "'a'\n" +
           R"(printf '"}},)" + list.substr(1) + "'\n",
       "pm2 jlist: the list is longer than 32 MiB"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeText(dir / "bin/pm2", "#!/bin/sh\n" + c.script);
    std::filesystem::permissions(dir / "bin/pm2", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", (dir / "bin") + ":/usr/bin:/bin");
    ScopedEnv pm2Home("PM2_HOME", dir / "pm2");
    asNobody(dir.path(), [&] {
      auto got = List();
      if (c.error.empty()) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
        ASSERT_EQ(got->size(), 1u) << c.name;
        EXPECT_EQ(got->begin()->second.Status, "online") << c.name;
        EXPECT_EQ(got->begin()->second.Restarts, 2) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().Message(), c.error) << c.name;
      }
    });
  }
}

}  // namespace
}  // namespace zun::pm2
