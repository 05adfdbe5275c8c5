/*
 * Tests the unix-only parts of App. First, whether colour is on, which depends on what standard
 * output writes to and on NO_COLOR, along with the colorize and tag helpers that follow that
 * setting. Second, the directory lists that WorkspaceTree derives from the configured paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/workspace_tree.h"

namespace zun::cliapp {
namespace {

using testutil::ScopedEnv;

TEST(Colour, DecidedByStandardOutputAndNoColor) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  testutil::TempDir dir;
  int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  osutil::FdWriter dev(devnull), plain(file);
  osutil::StringWriter buffer, err;
  osutil::LineReader in(std::string{});
  {
    ScopedEnv nc("NO_COLOR", std::nullopt);
    // Colour is on for a descriptor writer on /dev/null, a character device, and off for a regular
    // file and for an in-memory buffer.
    EXPECT_TRUE(App(config::Config{}, &dev, &err, &in).colorEnabled());
    EXPECT_FALSE(App(config::Config{}, &plain, &err, &in).colorEnabled());
    EXPECT_FALSE(App(config::Config{}, &buffer, &err, &in).colorEnabled());
  }
  {
    // An empty NO_COLOR leaves colour on; only a non-empty value turns it off.
    ScopedEnv nc("NO_COLOR", "");
    EXPECT_TRUE(App(config::Config{}, &dev, &err, &in).colorEnabled());
  }
  {
    ScopedEnv nc("NO_COLOR", "1");
    EXPECT_FALSE(App(config::Config{}, &dev, &err, &in).colorEnabled());
  }
  close(devnull);
  close(file);
  EXPECT_EQ(colorize(true, color::Cyan, "x"), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(colorize(false, color::Cyan, "x"), "x");
  // With colour on, tag shows the coloured glyph; with colour off, it shows the plain text label
  // instead.
  EXPECT_EQ(tag(true, color::Green, "●", "[ok]"), "\x1b[32m●\x1b[0m");
  EXPECT_EQ(tag(false, color::Green, "●", "[ok]"), "[ok]");
}

TEST(WorkspaceTree, RootDirsAndSweep) {
  config::Config cfg;
  cfg.ZunHome = "/srv/zun";
  cfg.Domains = "/srv/zun/domains";
  cfg.Backups = "/srv/zun/backups";
  cfg.Configs = "/srv/zun/configs";
  cfg.Logs = "/srv/zun/logs";
  cfg.SSL = "/srv/zun/ssl";
  cfg.ACME = "/srv/zun/ssl/acme";
  osutil::StringWriter out, err;
  osutil::LineReader in(std::string{});
  App app(cfg, &out, &err, &in);
  // The configured paths appear in a fixed order, with configs/database, the acme challenge
  // folders and tmp, scripts and bin added; the last three are built from ZunHome.
  EXPECT_EQ(WorkspaceTree(app).rootDirs(),
            (std::vector<std::string>{"/srv/zun", "/srv/zun/domains", "/srv/zun/backups", "/srv/zun/configs",
                                      "/srv/zun/configs/database", "/srv/zun/logs", "/srv/zun/ssl",
                                      "/srv/zun/ssl/acme", "/srv/zun/ssl/acme/.well-known",
                                      "/srv/zun/ssl/acme/.well-known/acme-challenge", "/srv/zun/tmp",
                                      "/srv/zun/scripts", "/srv/zun/bin"}));
  // Only the roots whose text is ZunHome plus one more segment are listed, so configs/database and
  // the acme subtree are left out.
  EXPECT_EQ(WorkspaceTree(app).sweepDirs(),
            (std::vector<std::string>{"/srv/zun/domains", "/srv/zun/backups", "/srv/zun/configs", "/srv/zun/logs",
                                      "/srv/zun/ssl", "/srv/zun/tmp", "/srv/zun/scripts", "/srv/zun/bin"}));
  // A root written with a trailing slash is nobody's parent, textually.
  cfg.ZunHome = "/srv/zun/";
  App slash(cfg, &out, &err, &in);
  // With a trailing slash on ZunHome, no root matches it as a parent, so the list is empty.
  EXPECT_TRUE(WorkspaceTree(slash).sweepDirs().empty());
  // A root that does not exist has no owners to report.
  cfg.ZunHome = "/nonexistent-zun-root";
  App missing(cfg, &out, &err, &in);
  EXPECT_TRUE(WorkspaceTree(missing).treeOwnerUIDs().empty());
}

}  // namespace
}  // namespace zun::cliapp
