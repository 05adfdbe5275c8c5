#include <gtest/gtest.h>

#include <fstream>

#include "../testutil.h"
#include "diagnosis/engine.h"

namespace zun::diagnosis {
namespace {

TEST(DiagBlockers, HaltedStates) {
  EXPECT_EQ(haltedStateText('T'), "stopped by a signal (state T)");
  EXPECT_EQ(haltedStateText('t'), "stopped by a tracer (state t)");
  EXPECT_EQ(haltedStateText('Z'), "a zombie, exited but not reaped (state Z)");
  for (char running : {'R', 'S', 'D', 'I'}) EXPECT_EQ(haltedStateText(running), "") << running;
}

TEST(DiagBlockers, PM2LogRefusalNamesOnlyTheAppsOwnLogs) {
  const std::string out = "/p/logs/zun-a-out-0.log", err = "/p/logs/zun-a-error-0.log";
  struct Case {
    std::vector<std::string> lines;
    std::string path, kind;
  };
  const Case cases[] = {
      {{"2026-12-16T18:21:14: PM2 error: Trace: [Error: EACCES: permission denied, open '" + out + "'] {",
        "  code: 'EACCES',"},
       out, "EACCES"},
      // The latest of two is what pm2 met last.
      {{"x: Error: EACCES: permission denied, open '" + out + "'",
        "y: Error: ENOENT: no such file or directory, open '" + err + "'"},
       err, "ENOENT"},
      // Another app's file, an unterminated quote, nothing at all.
      {{"Error: EACCES: permission denied, open '/p/logs/zun-b-out-0.log'"}, "", ""},
      {{"Error: EACCES: permission denied, open '" + out}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = pm2LogRefusal(c.lines, {out, err});
    if (c.path.empty()) {
      EXPECT_FALSE(r.has_value()) << c.lines.size();
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->line, (c.kind == "EACCES" ? "EACCES: permission denied, open '"
                                           : "ENOENT: no such file or directory, open '") +
                           c.path + "'");
  }
}

TEST(DiagBlockers, MountOverTheDocumentRoot) {
  const std::vector<procfs::Mount> mounts = {{"/", "ext4", "/dev/sda1", "", ""},
                                             {"/home/op/zun", "tmpfs", "tmpfs", "", ""},
                                             {"/home/op/zun/domains/a/web", "ext4", "/dev/sdb1", "", ""},
                                             {"/home/op/zun/domains/a/web/public", "tmpfs", "tmpfs", "", ""},
                                             {"/home/op/zun/domains/a/webby", "tmpfs", "other", "", ""}};
  const std::string home = "/home/op/zun";
  auto m = mountOver(mounts, "/home/op/zun/domains/a/web/public", home);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(mountHidesText(*m),
            "/home/op/zun/domains/a/web/public is a mount point (tmpfs from tmpfs) that hides the deployed files "
            "beneath it");
  // A folder above, within the workspace; the workspace's own mount and a
  // neighbour sharing the prefix are not on the way.
  m = mountOver(mounts, "/home/op/zun/domains/a/web/site", home);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->point, "/home/op/zun/domains/a/web");
  EXPECT_FALSE(mountOver(mounts, "/home/op/zun/domains/b/web/public", home).has_value());
  EXPECT_FALSE(mountOver(mounts, "/home/op/zun/domains/a/webb", home).has_value());
}

// The mount a binary is run from: the deepest over it, the later of two
// on one point, and its own options decide whether it may be executed.
TEST(DiagBlockers, TheMountHoldingAFileAndItsNoexec) {
  const std::vector<procfs::Mount> mounts = {{"/", "ext4", "/dev/sda1", "rw,relatime", ""},
                                             {"/srv/a", "ext4", "/dev/sdb1", "rw,nosuid,noexec,relatime", ""},
                                             {"/srv/a/app", "ext4", "/dev/sdb1", "rw,relatime", ""},
                                             {"/srv/a/app", "ext4", "/dev/sdb1", "rw,noexec", ""},
                                             {"/srv/ab", "tmpfs", "tmpfs", "rw", ""}};
  struct Case {
    std::string path, point, options;
    bool noexec;
  };
  const Case cases[] = {
      {"/usr/bin/env", "/", "rw,relatime", false},
      {"/srv/a/web/bin", "/srv/a", "rw,nosuid,noexec,relatime", true},
      {"/srv/a/app/app", "/srv/a/app", "rw,noexec", true},
      {"/srv/a/app", "/srv/a/app", "rw,noexec", true},
      {"/srv/ab/bin", "/srv/ab", "rw", false},
  };
  for (const auto& c : cases) {
    auto m = mountHolding(mounts, c.path);
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(m->point, c.point) << c.path;
    EXPECT_EQ(m->options, c.options) << c.path;
    EXPECT_EQ(mountedNoexec(*m), c.noexec) << c.path;
  }
  EXPECT_FALSE(mountHolding({{"/srv", "ext4", "x", "rw", "rw"}}, "relative/path").has_value());
  EXPECT_FALSE(mountedNoexec({"/x", "ext4", "x", "rw,noexecs,exec", "rw"}));
}

// The mount that hides what a process made in a folder before: one on the
// folder itself, or the later of two on a folder above; a lone mount above
// (the system's /run) and "/" hide nothing.
TEST(DiagBlockers, AMountOverAFolderHidesWhatWasMadeInIt) {
  const std::vector<procfs::Mount> plain = {{"/", "ext4", "/dev/sda1", "rw", "rw"},
                                            {"/run", "tmpfs", "tmpfs", "rw", "rw"}};
  auto with = [&](std::vector<procfs::Mount> more) {
    auto all = plain;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    std::vector<procfs::Mount> mounts;
    std::string folder, point, source;
  };
  const Case cases[] = {
      {plain, "/run/php", "", ""},
      {{{"/", "ext4", "/dev/sda1", "rw", "rw"}}, "/run/php", "", ""},
      {with({{"/run/php", "tmpfs", "tmpfs", "rw", "rw"}}), "/run/php", "/run/php", "tmpfs"},
      {with({{"/run/php", "ext4", "/dev/sdb1", "rw", "rw"}, {"/run/php", "tmpfs", "none", "rw", "rw"}}), "/run/php",
       "/run/php", "none"},
      {with({{"/run", "tmpfs", "later", "rw", "rw"}}), "/run/php", "/run", "later"},
      {with({{"/run/phpx", "tmpfs", "tmpfs", "rw", "rw"}}), "/run/php", "", ""},
      {with({{"/run/php/sub", "tmpfs", "tmpfs", "rw", "rw"}}), "/run/php", "", ""},
  };
  for (const auto& c : cases) {
    auto m = mountOverFolder(c.mounts, c.folder);
    EXPECT_EQ(m.has_value(), !c.point.empty()) << c.mounts.size() << " " << c.point;
    if (!m || c.point.empty()) continue;
    EXPECT_EQ(m->point, c.point);
    EXPECT_EQ(m->source, c.source);
  }
}

// A read-only mount and the remount that makes it writable: the file
// system's own where it is read-only itself, else the mount point's alone
// (a bind mount made read-only).
TEST(DiagBlockers, ReadOnlyMountsAndTheirRemount) {
  struct Case {
    procfs::Mount mount;
    bool readOnly;
    std::string remount;
  };
  const Case cases[] = {
      {{"/srv/a", "ext4", "/dev/sda1", "ro,relatime", "rw,errors=remount-ro"}, true,
       "sudo mount -o remount,bind,rw /srv/a"},
      {{"/srv/b", "ext4", "/dev/sdb1", "ro,relatime", "ro"}, true, "sudo mount -o remount,rw /srv/b"},
      {{"/srv/c", "ext4", "/dev/sdc1", "rw,relatime", "ro"}, true, "sudo mount -o remount,rw /srv/c"},
      {{"/srv/d d", "tmpfs", "tmpfs", "ro", "rw,size=64m"}, true, "sudo mount -o remount,bind,rw '/srv/d d'"},
      {{"/srv/e", "ext4", "/dev/sde1", "rw,relatime", "rw,errors=remount-ro"}, false,
       "sudo mount -o remount,bind,rw /srv/e"},
      {{"/srv/f", "ext4", "/dev/sdf1", "rw,rootcontext=ro", "rw"}, false, "sudo mount -o remount,bind,rw /srv/f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mountedReadOnly(c.mount), c.readOnly) << c.mount.point;
    EXPECT_EQ(readWriteRemount(c.mount), c.remount) << c.mount.point;
  }
}

TEST(DiagBlockers, ClientEvidenceInZunsWords) {
  ClientPath p;
  p.url = "http://api.test/";
  p.port = 80;
  ClientStep s;
  s.addr = "127.0.0.1";
  s.dial = "127.0.0.1:80";
  s.err = errors::New("Get \"http://api.test/\": dial tcp 127.0.0.1:80: i/o timeout");
  s.failure = "no answer within 5s";
  EXPECT_EQ(clientEvidence(p, s, true),
            "GET http://api.test/ at 127.0.0.1:80: the connection was accepted, but no answer came within 5s");
  EXPECT_EQ(clientEvidence(p, s, false), "GET http://api.test/ at 127.0.0.1:80: no connection within 1.5s");
  s.addr = "::1";
  s.dial = "[::1]:80";
  s.err = errors::New("Get \"http://api.test/\": dial tcp [::1]:80: connect: connection refused");
  s.failure = "connection refused";
  EXPECT_EQ(clientEvidence(p, s, false), "GET http://api.test/ at ::1:80: connection refused");
}

#ifndef _WIN32
// nginx names unix paths.
TEST(DiagBlockers, IndexComplaintMendedOnceTheIndexIsThere) {
  testutil::TempDir dir;
  const std::string folder = dir.path();
  auto line = [&](const std::string& f) {
    return "2026/12/16 18:21:43 [error] 972#972: *152 directory index of \"" + f +
           "/\" is forbidden, client: 127.0.0.1, server: web.test";
  };
  EXPECT_FALSE(indexComplaintMended(line(folder)));
  std::ofstream(folder + "/index.html") << "page\n";
  EXPECT_TRUE(indexComplaintMended(line(folder)));
  EXPECT_FALSE(indexComplaintMended(line(folder + "/gone")));
  EXPECT_FALSE(indexComplaintMended("[error] open() \"" + folder + "/x\" failed (2: No such file or directory)"));
}
#endif

}  // namespace
}  // namespace zun::diagnosis
