#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/source_internal.h"

namespace zun::cliapp {
namespace {

namespace fs = std::filesystem;

TEST(Excluded, Table) {
  const std::vector<std::string> defaults = {".git", ".idea", ".vscode", ".DS_Store", "Thumbs.db"};
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool out;
  } cases[] = {
      {defaults, ".git", true},
      {defaults, "app/.git", true},
      {defaults, "app/.git/HEAD", true},  // a run of inner segments
      {defaults, ".gitignore", false},
      {defaults, "a/Thumbs.db", true},
      {defaults, "src/main.go", false},
      {{"*.tmp"}, "x/y/z.tmp", true},
      {{"*.tmp"}, "x.tmp/y", false},
      {{"storage/logs"}, "storage/logs", false},  // the folder itself is entered
      {{"storage/logs"}, "storage/logs/a.log", true},
      {{"storage/logs"}, "app/storage/logs/a.log", true},
      {{"storage/logs"}, "storage/logsx/a.log", false},
      {{"[bad"}, "[bad", true},  // equal to the last segment
      {{"[bad"}, "b", false},     // a malformed glob matches nothing
      {{"", "x"}, "a/b", false},  // empty patterns are skipped
      {{}, ".git", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excluded(c.path, c.patterns), c.out) << c.path << " " << testing::PrintToString(c.patterns);
  }
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copy always ends with the mode asked for, also over a looser file,
// and never writes through a link standing at the destination.
TEST(CopyFile, SetsTheModeAndRefusesLinks) {
  testutil::TempDir dir;
  write(dir / "src", "secret\n");
  write(dir / "dest", "old\n");
  chmod((dir / "dest").c_str(), 0644);
  ASSERT_FALSE(copyFile(dir / "src", dir / "dest", 0600));
  EXPECT_EQ(read(dir / "dest"), "secret\n");
  EXPECT_EQ(modeOf(dir / "dest"), 0600u);

  ASSERT_FALSE(copyFile(dir / "src", dir / "new/sub/file", 0640));
  EXPECT_EQ(modeOf(dir / "new/sub/file"), 0640u);

  write(dir / "victim", "keep\n");
  fs::create_symlink(dir / "victim", dir / "link");
  Error err = copyFile(dir / "src", dir / "link", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + (dir / "link") + ": too many levels of symbolic links");
  EXPECT_EQ(read(dir / "victim"), "keep\n");
}

TEST(CopyDir, KeepsLinksModesAndContent) {
  testutil::TempDir dir;
  write(dir / "src/a/x", "x\n");
  write(dir / "src/run.sh", "#!/bin/sh\n");
  chmod((dir / "src/run.sh").c_str(), 0750);
  chmod((dir / "src/a").c_str(), 0700);
  fs::create_symlink("a/x", dir / "src/link");
  ASSERT_FALSE(copyDir(dir / "src", dir / "dest"));
  EXPECT_EQ(read(dir / "dest/a/x"), "x\n");
  EXPECT_EQ(modeOf(dir / "dest/run.sh"), 0750u);
  EXPECT_EQ(modeOf(dir / "dest/a"), 0700u);
  EXPECT_EQ(fs::read_symlink(dir / "dest/link"), "a/x");
}

TEST(ReplaceDir, SwapsAndRestores) {
  testutil::TempDir dir;
  std::vector<std::string> warnings;
  LineSink warn = [&](const std::string& line) { warnings.push_back(line); };
  write(dir / "new/file", "new\n");
  write(dir / "dest/file", "old\n");
  ASSERT_FALSE(replaceDir(dir / "new", dir / "dest", warn));
  EXPECT_EQ(read(dir / "dest/file"), "new\n");
  EXPECT_FALSE(fs::exists(dir / "new"));
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "dest");

  // The new tree cannot be moved in: the old one is back under its name.
  Error err = replaceDir(dir / "gone", dir / "dest", warn);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("rename " + (dir / "gone") + " " + (dir / "dest") + ": ")) << err.Message();
  EXPECT_EQ(read(dir / "dest/file"), "new\n");
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "dest");

  // Nothing to move aside: the new tree is dropped.
  write(dir / "new2/file", "x\n");
  err = replaceDir(dir / "new2", dir / "missing", warn);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("could not move existing " + (dir / "missing") + " aside: rename "));
  EXPECT_FALSE(fs::exists(dir / "new2"));
  EXPECT_TRUE(warnings.empty()) << warnings[0];
}

// Only a move across file systems becomes a copy; a refused rename never
// ends in removing what stands at the destination.
TEST(MoveDir, OtherRenameFailuresLeaveTheDestination) {
  testutil::TempDir dir;
  write(dir / "src/file", "src\n");
  write(dir / "dest/file", "dest\n");
  std::vector<std::string> warnings;
  Error err = moveDir(dir / "src", dir / "dest", [&](const std::string& line) { warnings.push_back(line); });
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(read(dir / "dest/file"), "dest\n");
  EXPECT_EQ(read(dir / "src/file"), "src\n");
}

}  // namespace
}  // namespace zun::cliapp
