// Where root may act and what it may run, decided on what exists when it is
// asked, as root (the decisions concern root rights).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../testutil.h"
#include "rootstep/rootstep.h"

namespace zun::rootstep {
namespace {

using testutil::TempDir;
using testutil::writeText;
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

// A folder of root's below /tmp (sticky, root's), one of another account's,
// one every account may write, and a sticky one of root's as /tmp is.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the decisions concern root rights";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const char* sub : {"root", "other", "open", "sticky"}) fs::create_directories(dir / sub);
    ASSERT_EQ(chown((dir / "other").c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    writeText(dir / "root/file", "root's\n");
  }
  TempDir dir;
};

TEST_F(Probes, WhatAnotherAccountCouldMakeOrChange) {
  struct Case {
    std::string path;
    bool changeable;
  } cases[] = {
      {dir / "root/file", false},
      {dir / "root/missing", false},
      {dir / "root/missing/deeper", false},
      {dir / "other/missing", true},
      {dir / "open/missing", true},
      // Another account may add an entry to a sticky folder, only not
      // replace one: what is missing there is its to make.
      {dir / "sticky/missing", true},
      {dir / "sticky/missing/deeper", true},
      {"/tmp/zun-no-such-entry/log", true},
      // An entry of root's there stays root's.
      {dir.path(), false},
      // A relative path is whatever the working folder is when it is used.
      {"root/file", true},
      {"./missing", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NonRootCanChange(c.path), c.changeable) << c.path;
  EXPECT_TRUE(RootOverNonRootFiles({dir / "root/file", dir / "sticky/missing"}));
  EXPECT_FALSE(RootOverNonRootFiles({dir / "root/file", dir / "root/missing"}));
}

// The programs root runs by name come from folders only root can change,
// whatever the search path puts first; sudo itself too.
TEST_F(Probes, ProgramsComeFromRootsFolders) {
  std::string bin = dir / "other/bin";
  fs::create_directories(bin);
  writeText(bin + "/sudo", "#!/bin/sh\nexit 0\n");
  writeText(bin + "/chmod", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin + "/sudo", fs::perms(0755));
  fs::permissions(bin + "/chmod", fs::perms(0755));
  ASSERT_EQ(chown(bin.c_str(), kOther, kOther), 0);
  testutil::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  EXPECT_FALSE(RootMayRun(bin + "/sudo"));
  EXPECT_FALSE(RootMayRun("bin/sudo"));
  for (const char* name : {"sudo", "chmod"}) {
    std::string found = RootProgram(name);
    EXPECT_TRUE(found == std::string("/usr/bin/") + name || found == std::string("/bin/") + name) << found;
    EXPECT_TRUE(RootMayRun(found)) << found;
  }
  // Root's own step runs the program by its absolute path, and refuses
  // one that another account can change.
  auto cmd = SudoCommand("chmod", {"o+x", "--", "/x"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, RootProgram("chmod"));
  auto refused = SudoCommand(bin + "/chmod", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(RefusedForRoot(refused.error()));
  EXPECT_EQ(refused.error().Message(),
            bin + "/chmod is no program that only root can change; zun does not run it with root rights");
}

}  // namespace
}  // namespace zun::rootstep
