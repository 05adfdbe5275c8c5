/*
 * Exercises the nginx and apache host providers on Unix against real files in temporary folders.
 * The areas covered are construction by name, folder resolution from settings or machine
 * fallbacks, and host-file path building with domain-name validation. Also covered are host
 * detection by candidate file names and by directive lines, and the workspace marks that decide
 * which files writes and removals may touch. The rest checks snapshot and restore around a change,
 * enabling by symlink, cleanup of generated names, and helpers for brew, reload generations and
 * shell runs. Most tests build a Layout, call New on its Config and check the folders afterwards.
 * Some change process-wide state: PATH through ScopedEnv, hidden Homebrew folders, a forked child
 * that drops its account, and forked shell processes killed by process group.
 */
#include "hostprovider/provider.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../hidden_unix.h"
#include "../testutil.h"
#include "domainmodel/names.h"
#include "hostprovider/impl.h"

namespace zun::hostprovider {
namespace {

namespace fs = std::filesystem;
using testutil::readText;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

// Folders of one test: separate (Debian-like) or one folder for both.
struct Layout {
  // With separate set, the available and enabled settings point at two sibling folders; otherwise
  // the enabled settings are empty, which the Folders tests show makes the provider use the
  // available folder for both. Both servers get the same folders, so one Layout serves either
  // provider. The folders are created up front so tests can drop files into them directly.
  explicit Layout(bool separate) {
    cfg.NginxSitesAvailable = dir / "available";
    cfg.NginxSitesEnabled = separate ? dir / "enabled" : "";
    cfg.ApacheSitesAvailable = dir / "available";
    cfg.ApacheSitesEnabled = separate ? dir / "enabled" : "";
    fs::create_directories(dir / "available");
    if (separate) fs::create_directories(dir / "enabled");
  }
  TempDir dir;
  // Only the four site-folder settings are filled in; tests that need a workspace set ZunHome
  // themselves before calling New.
  config::Config cfg;
};

// New accepts exactly "nginx" and "apache": letter case and surrounding spaces matter, and every
// other name, the empty one included, fails with a message that repeats the name. Both providers
// share the default config name and the "zun__<host>.conf" naming.
TEST(New, OnlyTheTwoServerNames) {
  config::Config cfg;
  for (const std::string name : {"nginx", "apache"}) {
    auto p = New(name, cfg);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->Name, name);
    EXPECT_EQ(p->DefaultConfigName(), "000_zun_default.conf");
    // The Config here is empty, so the folder comes from the machine's own fallbacks; only the
    // file name is fixed and checked.
    EXPECT_EQ(fs::path(p->SiteAvailableFile("app.example.com").value()).filename(), "zun__app.example.com.conf");
  }
  for (const std::string name : {"", "skip", "Apache", "NGINX", "httpd", " nginx"}) {
    auto p = New(name, cfg);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().Message(), "unsupported host provider: " + name);
  }
}

// Configured folders are returned as given, and host files are the folder joined with
// "zun__<host>.conf"; the default host's file lives in the enabled folder.
TEST(Folders, SettingsWinAndEnabledDefaultsToAvailable) {
  Layout separate(true);
  auto p = New("nginx", separate.cfg);
  EXPECT_EQ(p->SitesAvailable(), separate.dir / "available");
  EXPECT_EQ(p->SitesEnabled(), separate.dir / "enabled");
  EXPECT_EQ(p->SiteAvailableFile("a.test").value(), separate.dir / "available/zun__a.test.conf");
  EXPECT_EQ(p->SiteEnabledFile("a.test").value(), separate.dir / "enabled/zun__a.test.conf");
  EXPECT_EQ(p->DefaultHostEnabledFile(), separate.dir / "enabled/000_zun_default.conf");

  // With empty enabled settings, each server's enabled folder equals its available folder, so a
  // host's enabled file is the very same path as its available file.
  Layout one(false);
  for (const std::string name : {"nginx", "apache"}) {
    auto q = New(name, one.cfg);
    EXPECT_EQ(q->SitesEnabled(), q->SitesAvailable()) << name;
    EXPECT_EQ(q->SiteEnabledFile("a.test").value(), q->SiteAvailableFile("a.test").value()) << name;
  }
}

// Without settings and without Homebrew folders the Debian layout applies
// (the machine's own Homebrew folders are hidden).
TEST(Folders, DebianLayoutWithoutHomebrew) {
  // Each Homebrew site and log folder, under both prefixes, for both servers; every one must be
  // hidden or a provider could prefer it over the Debian paths checked below.
  const std::vector<std::string> brewDirs = {
      "/opt/homebrew/etc/nginx/servers", "/usr/local/etc/nginx/servers", "/opt/homebrew/etc/httpd/servers",
      "/usr/local/etc/httpd/servers",    "/opt/homebrew/var/log/nginx",  "/usr/local/var/log/nginx",
      "/opt/homebrew/var/log/httpd",     "/usr/local/var/log/httpd"};
  testutil::HiddenEntries hidden;
  // Hide returns a non-empty reason when it cannot hide the folders, and the test is then skipped
  // with that reason rather than failed.
  if (auto why = hidden.Hide(brewDirs); !why.empty()) GTEST_SKIP() << why;
  // Confirms the hiding took effect before the fallback checks depend on it.
  for (const auto& d : brewDirs) ASSERT_FALSE(fs::exists(d)) << d;
  config::Config cfg;
  auto nginx = New("nginx", cfg);
  EXPECT_EQ(nginx->SitesAvailable(), "/etc/nginx/sites-available");
  EXPECT_EQ(nginx->SitesEnabled(), "/etc/nginx/sites-enabled");
  EXPECT_EQ(nginx->LogDir(), "/var/log/nginx");
  auto apache = New("apache", cfg);
  EXPECT_EQ(apache->SitesAvailable(), "/etc/apache2/sites-available");
  EXPECT_EQ(apache->SitesEnabled(), "/etc/apache2/sites-enabled");
  EXPECT_EQ(apache->LogDir(), "/var/log/apache2");
  // A configured available folder keeps the enabled folder beside it.
  cfg.NginxSitesAvailable = "/srv/sites";
  // Setting only the available folder makes it the enabled folder too, not the Debian
  // sites-enabled path.
  EXPECT_EQ(New("nginx", cfg)->SitesEnabled(), "/srv/sites");
}

TEST(Folders, FirstExistingDirAndItsFallback) {
  TempDir dir;
  fs::create_directories(dir / "b");
  fs::create_symlink(dir / "b", dir / "link");
  writeText(dir / "file", "x");
  // Candidates are tried in order: a missing path and a regular file are passed over, and the
  // first directory is returned.
  EXPECT_EQ(firstExistingDir({dir / "a", dir / "file", dir / "b"}, "/fallback"), dir / "b");
  // A symlink to a directory counts, and the link's own path is returned, not its target.
  EXPECT_EQ(firstExistingDir({dir / "link", dir / "b"}, "/fallback"), dir / "link");
  // When no candidate is a directory, the fallback comes back unchanged, without being checked.
  EXPECT_EQ(firstExistingDir({dir / "a", dir / "file"}, "/fallback"), "/fallback");
}

// findControlProgram tries the configured path first if it is an executable file, then each name
// on PATH, then each fallback path that is executable; with none it reports found false and an
// empty path.
TEST(ControlProgram, ConfiguredPathThenSearchPathThenFallbacks) {
  TempDir dir;
  writeText(dir / "bin/srv", "#!/bin/sh\n");
  chmod((dir / "bin/srv").c_str(), 0755);
  writeText(dir / "plain", "not executable");
  writeText(dir / "fallback", "#!/bin/sh\n");
  chmod((dir / "fallback").c_str(), 0755);
  // PATH is narrowed to dir/bin so the name search can only find srv there.
  ScopedEnv path("PATH", dir / "bin");
  // The configured path wins even though "srv" is also on PATH.
  auto configured = findControlProgram(dir / "fallback", {"srv"}, {});
  EXPECT_TRUE(configured.found);
  EXPECT_EQ(configured.path, dir / "fallback");
  // A configured path that is missing or not executable is passed over.
  for (const std::string& bad : {dir / "missing", dir / "plain", dir.path()}) {
    auto found = findControlProgram(bad, {"nothere", "srv"}, {dir / "fallback"});
    EXPECT_EQ(found.path, dir / "bin/srv") << bad;
  }
  // With no configured path and no name on PATH, "plain" is skipped for lacking the execute bit
  // and the next fallback is taken.
  auto fallback = findControlProgram("", {"nothere"}, {dir / "plain", dir / "fallback"});
  EXPECT_EQ(fallback.path, dir / "fallback");
  auto none = findControlProgram("", {"nothere"}, {dir / "plain"});
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.path, "");
}

TEST(HostExists, CandidatePathsInOrder) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  // The candidate order is the generated name in available then in enabled, then the bare host and
  // host plus ".conf" in available, then the same two in enabled.
  auto files = candidateHostFiles(l.dir / "available", l.dir / "enabled", "zun__a.test.conf", "a.test");
  EXPECT_EQ(files, (std::vector<std::string>{l.dir / "available/zun__a.test.conf", l.dir / "enabled/zun__a.test.conf",
                                             l.dir / "available/a.test", l.dir / "available/a.test.conf",
                                             l.dir / "enabled/a.test", l.dir / "enabled/a.test.conf"}));
  EXPECT_FALSE(p->HostExists("a.test").value());
  // Each candidate is written alone and removed again, so every iteration proves that this single
  // file is enough for HostExists to answer true.
  for (const auto& f : files) {
    writeText(f, "");
    EXPECT_TRUE(p->HostExists("a.test").value()) << f;
    fs::remove(f);
  }
  // A dangling link counts as present.
  fs::create_symlink(l.dir / "gone", l.dir / "enabled/a.test");
  EXPECT_TRUE(p->HostExists("a.test").value());
}

// Apart from file names, HostExists scans the folders' files for the server's own directive naming
// the host: server_name for nginx, ServerName or ServerAlias for apache. The cases show the match
// ignores letter case and accepts leading spaces, a leading "#", several names, or names split by
// semicolons. A trailing dot does not match, the other server's directive does not count, and the
// directive must start the line.
TEST(HostExists, DirectiveLinesNameTheHost) {
  struct Case {
    const char* server;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"nginx", "server_name other.test app.example.com;\n", true},
      {"nginx", "    server_name app.example.com;\n", true},
      {"nginx", "# server_name app.example.com\n", true},
      {"nginx", "server_name app.example.com.;\n", false},
      {"nginx", "server_name App.example.COM;\n", true},
      {"nginx", "server_name ;app.example.com;;\n", true},
      {"nginx", "ServerName app.example.com\n", false},
      {"nginx", "app.example.com server_name other;\n", false},
      {"apache", "ServerName app.example.com\n", true},
      {"apache", "ServerAlias www.test app.example.com\n", true},
      {"apache", "#ServerAlias app.example.com\n", true},
      {"apache", "ServerName APP.Example.com\n", true},
      {"apache", "server_name app.example.com;\n", false},
  };
  for (const auto& c : cases) {
    // A fresh Layout per case keeps files of earlier cases from answering for later ones.
    Layout l(true);
    // The name "site" is not among the candidate names, so only its content can make the host
    // found.
    writeText(l.dir / "enabled/site", c.text);
    EXPECT_EQ(New(c.server, l.cfg)->HostExists("app.example.com").value(), c.want) << c.server << ": " << c.text;
  }
}

TEST(HostExists, FoldersAndBrokenLinksArePassedOver) {
  Layout l(true);
  // The file in available/sub holds a matching line, but it is not found below: neither the
  // subfolder itself nor a link to it in enabled is scanned.
  fs::create_directories(l.dir / "available/sub");
  writeText(l.dir / "available/sub/x", "server_name app.example.com;\n");
  fs::create_symlink(l.dir / "available/sub", l.dir / "enabled/dirlink");
  // A broken link is passed over in the content scan, unlike in the candidate-name check above.
  fs::create_symlink(l.dir / "nowhere", l.dir / "enabled/broken");
  EXPECT_FALSE(New("nginx", l.cfg)->HostExists("app.example.com").value());
  // A link to a regular file is followed and its target's content is read, so the host is found
  // this time.
  writeText(l.dir / "target", "server_name app.example.com;\n");
  fs::create_symlink(l.dir / "target", l.dir / "enabled/filelink");
  EXPECT_TRUE(New("nginx", l.cfg)->HostExists("app.example.com").value());
}

// Every call that builds a path from a host name runs ValidateDomainName first and returns its
// message unchanged. Traversal, the empty name, spaces, a bare "*" and "*./x" are all refused.
TEST(HostNames, EveryPathBuildingCallRefusesANonHostName) {
  Layout l(true);
  // victim.conf sits in the temp root, which "../victim" from a site folder would reach; it must
  // survive every RemoveHostFiles call.
  writeText(l.dir / "victim.conf", "not zun's");
  for (const std::string server : {"nginx", "apache"}) {
    auto p = New(server, l.cfg);
    for (const std::string host : {"../victim", "..", "a.test/../../victim", "", "a b.test", "*./x", "*"}) {
      std::string want = domainmodel::ValidateDomainName(host).Message();
      ASSERT_FALSE(want.empty()) << host;
      EXPECT_EQ(p->SiteAvailableFile(host).error().Message(), want) << server << " " << host;
      EXPECT_EQ(p->SiteEnabledFile(host).error().Message(), want) << server << " " << host;
      EXPECT_EQ(p->HostExists(host).error().Message(), want) << server << " " << host;
      EXPECT_EQ(p->RemoveHostFiles(host).Message(), want) << server << " " << host;
      EXPECT_EQ(p->SnapshotHostConfig(host).error().Message(), want) << server << " " << host;
    }
    EXPECT_TRUE(fs::exists(l.dir / "victim.conf"));
    // Mixed case, a single leading wildcard label and an "xn--" label pass checkHostForPath, and
    // the path keeps the host's spelling as given.
    for (const std::string host : {"app.test", "App.Example.COM", "*.example.com", "xn--bcher-kva.example"}) {
      EXPECT_FALSE(checkHostForPath(host)) << host;
      EXPECT_EQ(p->SiteAvailableFile(host).value(), l.dir / ("available/zun__" + host + ".conf"));
    }
  }
}

// Host files and copy folders carry the mark of the workspace that wrote
// them: a write begins the file with it and puts it in the copy folder;
// removals and the search for this workspace's files take only what is
// marked for it, and name the rest (another workspace's, a hand-written
// file, an unmarked copy folder without a host file of its own).
TEST(Marks, RemovalsTakeOnlyThisWorkspacesFiles) {
  Layout l(true);
  l.cfg.ZunHome = l.dir / "ws";
  fs::create_directories(l.dir / "ws");
  auto p = New("nginx", l.cfg).value();
  // The mark is the workspace's canonical path in double quotes after a fixed prefix; Workspace()
  // reports the same canonical path.
  const std::string mark = "# written by zun for the workspace \"" + fs::canonical(l.dir / "ws").string() + "\"";
  EXPECT_EQ(p.Workspace(), fs::canonical(l.dir / "ws").string());
  WriteParams w;
  w.Host = "mine.test";
  w.Domain = "com-example";
  w.Service = "web";
  w.SvcType = "static";
  w.DocumentRoot = l.dir / "ws/domains/com-example/web/public";
  w.DefaultPublicPath = l.dir / "ws/domains/default/web/public";
  w.SiteFile = p.SiteAvailableFile("mine.test").value();
  // WriteConfig returns an error value that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  // The mark is the first line and is followed by a "#" line and the generated header.
  EXPECT_TRUE(readText(w.SiteFile).starts_with(mark + "\n#\n# Generated by ZUN Host\n")) << readText(w.SiteFile);
  // The enabled link is made by hand, so RemoveAllZunFiles below must also remove an entry it did
  // not create itself.
  fs::create_symlink(w.SiteFile, p.SiteEnabledFile("mine.test").value());
  EXPECT_EQ(p.HostFileAuthor(w.SiteFile).kind, Authorship::Mine);

  const std::string theirs = l.dir / "available/zun__theirs.test.conf";
  writeText(theirs, "# written by zun for the workspace \"/srv/other\"\nserver {}\n");
  const std::string hand = l.dir / "available/zun__hand.test.conf", legacy = l.dir / "available/hand.test.conf";
  writeText(hand, "server {}\n");
  writeText(legacy, "server {}\n");
  EXPECT_EQ(p.HostFileAuthor(theirs).kind, Authorship::OtherWorkspace);
  // The workspace field keeps the text after the prefix as written, quotes included.
  EXPECT_EQ(p.HostFileAuthor(theirs).workspace, "\"/srv/other\"");
  EXPECT_EQ(p.HostFileAuthor(hand).kind, Authorship::NotZun);
  // Not replaced either: the write names why.
  WriteParams t = w;
  t.Host = "theirs.test";
  t.SiteFile = theirs;
  // The refusal names the file and the other workspace, and the file is left as it was.
  EXPECT_EQ(p.WriteConfig(t, theirs).Message(),
            "refusing to replace " + theirs + ": it is another zun workspace's, \"/srv/other\"");

  // Copy folders: the mark file, else the host file beside them.
  fs::create_directories(l.dir / "available/.zun-snippets__theirs.test");
  writeText(l.dir / "available/.zun-snippets__theirs.test/.zun-workspace", "# written by zun for the workspace \"/srv/other\"\n");
  fs::create_directories(l.dir / "available/.zun-snippets__mine.test");
  fs::create_directories(l.dir / "available/.zun-snippets__made.test");
  writeText(l.dir / "available/.zun-snippets__made.test/by-hand.conf", "# kept\n");
  EXPECT_EQ(p.CopyFolderAuthor(l.dir / "available/.zun-snippets__theirs.test").kind, Authorship::OtherWorkspace);
  EXPECT_EQ(p.CopyFolderAuthor(l.dir / "available/.zun-snippets__mine.test").kind, Authorship::Mine);
  EXPECT_EQ(p.CopyFolderAuthor(l.dir / "available/.zun-snippets__made.test").kind, Authorship::NotZun);
  // A pair copy whose fill stopped before the link was turned: its mark is
  // in the generation; one stopped before its first file holds nothing.
  fs::create_directories(l.dir / "available/.zun-certs__filling.test/pair.1");
  writeText(l.dir / "available/.zun-certs__filling.test/pair.1/.zun-workspace",
            "# written by zun for the workspace \"/srv/other\"\n");
  EXPECT_EQ(p.CopyFolderAuthor(l.dir / "available/.zun-certs__filling.test").kind, Authorship::OtherWorkspace);
  fs::create_directories(l.dir / "available/.zun-certs__stopped.test/pair.1");
  EXPECT_EQ(p.CopyFolderAuthor(l.dir / "available/.zun-certs__stopped.test").kind, Authorship::Mine);
  // Both cert folders are removed so they do not change the counts checked below.
  fs::remove_all(l.dir / "available/.zun-certs__filling.test");
  fs::remove_all(l.dir / "available/.zun-certs__stopped.test");

  std::vector<std::string> left;
  // Only the file marked for this workspace is returned; left gets two notes, for
  // zun__theirs.test.conf and the unmarked zun__hand.test.conf.
  auto found = p.FindZunHostConfigs(l.dir / "available", &left).value();
  EXPECT_EQ(found, std::vector<std::string>{w.SiteFile});
  EXPECT_EQ(left.size(), 2u);
  left.clear();
  // No copy folder is returned as an orphan to remove, and only the hand-made one is noted, with
  // the reason spelled out in the message.
  EXPECT_EQ(p.OrphanCustomCopies(&left), std::vector<std::string>{});
  EXPECT_EQ(left, std::vector<std::string>{"left " + (l.dir / "available/.zun-snippets__made.test") +
                                            " alone: zun did not write it for this workspace (hand-written, or "
                                            "unreadable)"});
  left.clear();
  // Neither the unmarked zun__ file nor the plain hand.test.conf is removed for hand.test.
  ASSERT_FALSE(p.RemoveHostFiles("hand.test", &left));
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(hand));
  left.clear();
  // RemoveAllZunFiles removes the marked site file, its enabled link and its copy folder, keeps
  // the five entries listed below, and leaves four notes.
  ASSERT_FALSE(p.RemoveAllZunFiles(&left));
  EXPECT_FALSE(fs::exists(w.SiteFile));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.SiteEnabledFile("mine.test").value())));
  EXPECT_FALSE(fs::exists(l.dir / "available/.zun-snippets__mine.test"));
  for (const auto& kept : {theirs, hand, legacy, l.dir / "available/.zun-snippets__theirs.test",
                           l.dir / "available/.zun-snippets__made.test"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(left.size(), 4u) << testing::PrintToString(left);
}

// A host file an earlier version wrote, without a mark, is this
// workspace's when its header names a host and target its records hold
// and it names that service's custom-config folder of this workspace
// (RecordedServiceDir); a file of another workspace whose host and target
// the records were made to name is not. Never in a run that is root
// itself, where the records are another account's to write. The
// operator's run is an unprivileged account here (nobody, in a child).
TEST(Marks, AnEarlierVersionsFileByItsHeaderTheRecordsAndItsFolder) {
  Layout l(true);
  l.cfg.ZunHome = l.dir / "ws";
  fs::create_directories(l.dir / "ws");
  // The temp root is opened to 0755 and the files to 0644 so the unprivileged child can reach and
  // read them.
  fs::permissions(l.dir.path(), fs::perms(0755));
  auto p = New("nginx", l.cfg).value();
  const std::string serviceDir = l.dir / "ws/domains/com-example/web";
  // RecordedServiceDir answers for the records: serviceDir for old.test or theirs.test with target
  // com-example/web, and the empty string for anything else.
  p.RecordedServiceDir = [&](const std::string& host, const std::string& target) -> std::string {
    return (host == "old.test" || host == "theirs.test") && target == "com-example/web" ? serviceDir : "";
  };
  // Builds an unmarked file in the earlier format: a header naming the host and the target, and an
  // include of base/.zun/nginx.
  auto earlier = [](const std::string& host, const std::string& base) {
    return "#\n# Generated by ZUN Host\n# Host: " + host + "\n# Target: com-example/web\n#\nserver {\n    # Custom "
           "config (zun): drop *.conf files into " + base + "/.zun/nginx\n    include " + base + "/.zun/nginx/*.conf;\n}\n";
  };
  // old is a true earlier file. moved is named for other.test but carries old.test's header.
  // theirs has a header the records accept but includes another folder.
  const std::string old = l.dir / "available/zun__old.test.conf", moved = l.dir / "available/zun__other.test.conf";
  const std::string theirs = l.dir / "available/zun__theirs.test.conf";
  writeText(old, earlier("old.test", serviceDir));
  writeText(moved, earlier("old.test", serviceDir));  // the header of another host's file
  writeText(theirs, earlier("theirs.test", "/home/someone/zun/domains/com-example/web"));
  for (const auto& f : {old, moved, theirs}) fs::permissions(f, fs::perms(0644));
  // In the parent, expected to run as root as the message says, even a matching earlier file is
  // NotZun.
  EXPECT_EQ(p.HostFileAuthor(old).kind, Authorship::NotZun) << "as root";
  // The account change happens in a forked child, so the rest of the test process keeps its own
  // account.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 10 means the account could not be changed; it cannot be confused with the bit sum of
    // failures, which is at most 7.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int wrong = 0;
    if (p.HostFileAuthor(old).kind != Authorship::Mine) wrong |= 1;
    if (p.HostFileAuthor(moved).kind != Authorship::NotZun) wrong |= 2;
    if (p.HostFileAuthor(theirs).kind != Authorship::NotZun) wrong |= 4;
    // _exit ends the child without running the parent's test framework teardown a second time.
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal is reported by its raw status instead of an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: its own file not taken, 2: another host's taken, 4: another workspace's taken";
}

TEST(RemoveHostFiles, EveryCandidateOnceInEitherLayout) {
  // In the one-folder layout the available and enabled candidates are the same paths, so each file
  // must be removed once, without a second attempt turning into an error.
  for (bool separate : {true, false}) {
    Layout l(separate);
    auto p = New("nginx", l.cfg);
    std::string enabled = p->SitesEnabled();
    writeText(p->SiteAvailableFile("a.test").value(), "x");
    // Here a hand-written a.test.conf is removed along with the generated file, as HostExists
    // afterwards shows.
    writeText(l.dir / "available/a.test.conf", "hand-written");
    writeText(enabled + "/a.test", "y");
    writeText(l.dir / "available/b.test.conf", "other host");
    // The link exists only with separate folders; in one folder the available file is its own
    // enabled entry.
    if (separate) fs::create_symlink(p->SiteAvailableFile("a.test").value(), p->SiteEnabledFile("a.test").value());
    EXPECT_FALSE(p->RemoveHostFiles("a.test"));
    EXPECT_FALSE(p->HostExists("a.test").value());
    EXPECT_TRUE(fs::exists(l.dir / "available/b.test.conf"));
    EXPECT_FALSE(p->RemoveHostFiles("a.test")) << "nothing left is no error";
  }
}

// One host whatever the letter case of its files' names, and enabled
// entries ahead of the files they point at, so that removing in that order
// never leaves an entry without its file.
TEST(RemoveHostFiles, AnyLetterCaseEnabledEntriesFirst) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  writeText(l.dir / "available/zun__App.Test.conf", "generated");
  writeText(l.dir / "available/APP.test.conf", "hand-written");
  writeText(l.dir / "available/zun__other.test.conf", "other host");
  fs::create_symlink(l.dir / "available/zun__App.Test.conf", l.dir / "enabled/zun__App.Test.conf");
  fs::create_symlink(l.dir / "available/APP.test.conf", l.dir / "enabled/app.TEST");
  // ExistingHostFiles matches file names in any letter case and lists enabled entries before
  // available ones. Passing true keeps only the generated zun__ names.
  EXPECT_EQ(p->ExistingHostFiles("app.test"),
            (std::vector<std::string>{l.dir / "enabled/zun__App.Test.conf", l.dir / "enabled/app.TEST",
                                      l.dir / "available/zun__App.Test.conf", l.dir / "available/APP.test.conf"}));
  EXPECT_EQ(p->ExistingHostFiles("app.test", true),
            (std::vector<std::string>{l.dir / "enabled/zun__App.Test.conf", l.dir / "available/zun__App.Test.conf"}));
  // HostSpelling returns the spelling found in the generated file's name, and the empty string
  // when no generated file exists.
  EXPECT_EQ(p->HostSpelling("APP.TEST"), "App.Test");
  EXPECT_EQ(p->HostSpelling("none.test"), "");
  EXPECT_TRUE(p->HostExists("app.TEST").value());
  EXPECT_FALSE(p->RemoveHostFiles("app.test"));
  EXPECT_FALSE(p->HostExists("App.Test").value());
  EXPECT_TRUE(fs::exists(l.dir / "available/zun__other.test.conf"));
  // Both enabled links are gone, the one with a non-generated name included.
  EXPECT_TRUE(fs::is_empty(l.dir / "enabled"));
}

TEST(ServedNames, FromEitherServersDirectives) {
  Layout l(false);
  writeText(l.dir / "available/zun__a.test.conf",
            "# Host: a.test\nserver {\n    server_name a.test B.test;\n}\nserver {\n    server_name a.test b.test;\n}\n");
  writeText(l.dir / "available/zun__c.test.conf", "    ServerName c.test\n    ServerAlias d.test b.TEST\n");
  writeText(l.dir / "available/zun__e.test.conf", "    server_name e.test;\n");
  // b.test.conf has no zun__ prefix, so it counts as written by hand and is ignored by
  // OtherFilesNaming.
  writeText(l.dir / "available/b.test.conf", "    server_name b.test;\n");
  auto nginx = New("nginx", l.cfg);
  auto apache = New("apache", l.cfg);
  EXPECT_EQ(nginx->ServedNames(l.dir / "available/zun__a.test.conf"), (std::vector<std::string>{"a.test", "B.test"}));
  EXPECT_EQ(apache->ServedNames(l.dir / "available/zun__c.test.conf"),
            (std::vector<std::string>{"c.test", "d.test", "b.TEST"}));
  // A missing file yields an empty list, not an error.
  EXPECT_TRUE(nginx->ServedNames(l.dir / "available/missing.conf").empty());
  // Generated files of other hosts only: not the host's own, not a file
  // written by hand.
  auto naming = nginx->OtherFilesNaming("b.test");
  ASSERT_EQ(naming.size(), 1u);
  EXPECT_EQ(naming[0].host, "a.test");
  EXPECT_EQ(naming[0].path, l.dir / "available/zun__a.test.conf");
  // Apache reads only ServerName and ServerAlias, so it finds just the c.test file, through
  // "b.TEST", in any letter case.
  EXPECT_EQ(apache->OtherFilesNaming("B.Test").size(), 1u);
  // a.test is named only by its own file, which is excluded.
  EXPECT_TRUE(nginx->OtherFilesNaming("a.test").empty());
}

TEST(Snapshot, SameFolderRecordsTheFileAlone) {
  Layout l(false);
  auto p = New("nginx", l.cfg);
  writeText(p->SiteAvailableFile("a.test").value(), "old");
  // In one folder the snapshot records only the available file; separateEnabled false means the
  // enabled side is never looked at.
  auto s = p->SnapshotHostConfig("a.test").value();
  EXPECT_FALSE(s.separateEnabled);
  EXPECT_TRUE(s.availableFound && s.availableRead);
  EXPECT_EQ(s.availableData, "old");
  EXPECT_FALSE(s.enabledFound);
  writeText(p->SiteAvailableFile("a.test").value(), "new");
  // RestoreHostConfig returns an empty error on success and writes the recorded content back over
  // the change.
  EXPECT_FALSE(p->RestoreHostConfig(s));
  EXPECT_EQ(readText(p->SiteAvailableFile("a.test").value()), "old");
}

TEST(Snapshot, NewFileAndItsLinkAreRemovedAgain) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  // Nothing exists yet, so the snapshot records both paths as absent.
  auto s = p->SnapshotHostConfig("a.test").value();
  EXPECT_FALSE(s.availableFound);
  EXPECT_FALSE(s.enabledFound);
  writeText(p->SiteAvailableFile("a.test").value(), "new");
  ASSERT_FALSE(p->EnableHost(p->SiteAvailableFile("a.test").value(), p->SiteEnabledFile("a.test").value()));
  EXPECT_TRUE(fs::is_symlink(p->SiteEnabledFile("a.test").value()));
  // Restoring absence removes both the new file and the link made after the snapshot.
  EXPECT_FALSE(p->RestoreHostConfig(s));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p->SiteEnabledFile("a.test").value())));
  EXPECT_FALSE(fs::exists(p->SiteAvailableFile("a.test").value()));
}

TEST(Snapshot, ExistingLinkStaysAndFileComesBack) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  writeText(p->SiteAvailableFile("a.test").value(), "old");
  fs::create_symlink(p->SiteAvailableFile("a.test").value(), p->SiteEnabledFile("a.test").value());
  auto s = p->SnapshotHostConfig("a.test").value();
  // An enabled link is recorded as a link and is not read, so restore keeps it as it is and only
  // writes the file back.
  EXPECT_TRUE(s.enabledFound && s.enabledIsLink);
  EXPECT_FALSE(s.enabledRead);
  writeText(p->SiteAvailableFile("a.test").value(), "new");
  EXPECT_FALSE(p->RestoreHostConfig(s));
  EXPECT_EQ(readText(p->SiteAvailableFile("a.test").value()), "old");
  EXPECT_TRUE(fs::is_symlink(p->SiteEnabledFile("a.test").value()));
}

TEST(Snapshot, EnabledRegularFileIsWrittenBack) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  writeText(p->SiteAvailableFile("a.test").value(), "old");
  writeText(p->SiteEnabledFile("a.test").value(), "copy");
  auto s = p->SnapshotHostConfig("a.test").value();
  // A regular enabled file is read into the snapshot, so restore can put it back in place of the
  // link EnableHost made later.
  EXPECT_TRUE(s.enabledFound && s.enabledRead && !s.enabledIsLink);
  ASSERT_FALSE(p->EnableHost(p->SiteAvailableFile("a.test").value(), p->SiteEnabledFile("a.test").value()));
  EXPECT_TRUE(fs::is_symlink(p->SiteEnabledFile("a.test").value()));
  EXPECT_FALSE(p->RestoreHostConfig(s));
  EXPECT_FALSE(fs::is_symlink(p->SiteEnabledFile("a.test").value()));
  EXPECT_EQ(readText(p->SiteEnabledFile("a.test").value()), "copy");
}

// A path that exists but cannot be read (here a folder in its place) is
// never deleted or truncated by the restore.
TEST(Snapshot, UnreadablePreviousContentRefusesTheRestore) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  // A directory stands where the site file would be, so the snapshot sees it as found but not
  // read.
  fs::create_directories(p->SiteAvailableFile("a.test").value());
  auto s = p->SnapshotHostConfig("a.test").value();
  EXPECT_TRUE(s.availableFound);
  EXPECT_FALSE(s.availableRead);
  auto err = p->RestoreHostConfig(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot restore " + p->SiteAvailableFile("a.test").value() +
                               ": its previous content was not readable when the change started");
  // The refused restore leaves the directory in place.
  EXPECT_TRUE(fs::is_directory(p->SiteAvailableFile("a.test").value()));

  fs::remove(p->SiteAvailableFile("a.test").value());
  writeText(p->SiteAvailableFile("a.test").value(), "old");
  // The same check for the enabled side, with the available file readable this time; the message
  // also says the entry was a regular file.
  fs::create_directories(p->SiteEnabledFile("a.test").value());
  auto s2 = p->SnapshotHostConfig("a.test").value();
  EXPECT_TRUE(s2.enabledFound && !s2.enabledRead);
  auto err2 = p->RestoreHostConfig(s2);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "cannot restore " + p->SiteEnabledFile("a.test").value() +
                                ": it is a regular file whose previous content was not readable when the change started");
}

TEST(Enable, ReplacesTheEntryWithALink) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  std::string site = p->SiteAvailableFile("a.test").value();
  writeText(site, "x");
  // A regular file in the enabled entry's place is replaced by the link here.
  writeText(p->SiteEnabledFile("a.test").value(), "stale copy");
  ASSERT_FALSE(p->EnableHost(site, p->SiteEnabledFile("a.test").value()));
  EXPECT_EQ(fs::read_symlink(p->SiteEnabledFile("a.test").value()), site);
  // The enabled folder is made when missing.
  fs::remove_all(l.dir / "enabled");
  ASSERT_FALSE(p->EnableHost(site, p->SiteEnabledFile("a.test").value()));
  EXPECT_EQ(fs::read_symlink(p->SiteEnabledFile("a.test").value()), site);
  // One folder: nothing to do.
  Layout one(false);
  auto q = New("apache", one.cfg);
  // In one folder the available and enabled paths coincide, so EnableHost does nothing and does
  // not even create the file.
  EXPECT_FALSE(q->EnableHost(q->SiteAvailableFile("a.test").value(), q->SiteEnabledFile("a.test").value()));
  EXPECT_FALSE(fs::exists(q->SiteAvailableFile("a.test").value()));
}

// A file in the link's place (an edit in place replaced the link): this
// workspace's own host file is taken back and linked again; any other is
// refused, named, and left as it is.
TEST(Enable, TakesBackOnlyThisWorkspacesFileInTheLinksPlace) {
  Layout l(true);
  l.cfg.ZunHome = l.dir / "ws";
  fs::create_directories(l.dir / "ws");
  auto p = New("nginx", l.cfg).value();
  const std::string mark = "# written by zun for the workspace \"" + fs::canonical(l.dir / "ws").string() + "\"";
  std::string site = p.SiteAvailableFile("a.test").value();
  std::string enabled = p.SiteEnabledFile("a.test").value();
  // The site file carries this workspace's mark, as WriteConfig would write it.
  writeText(site, mark + "\nserver {}\n");
  struct Case {
    std::string text;
    bool takenBack;
  };
  // Only a file whose first line is exactly this workspace's mark is taken back. An unmarked file,
  // another workspace's mark, and a mark after a blank first line are all refused.
  const Case cases[] = {
      {mark + "\nserver { return 403; }\n", true},
      {"server { return 403; }\n", false},
      {"# written by zun for the workspace \"/srv/other\"\nserver {}\n", false},
      {"\n" + mark + "\nserver {}\n", false},
  };
  for (const auto& c : cases) {
    // The previous case left either a link or a file at the entry; it is removed before the next
    // file is written.
    fs::remove(enabled);
    writeText(enabled, c.text);
    EXPECT_EQ(p.CarriesWorkspaceMark(enabled), c.takenBack) << c.text;
    auto err = p.EnableHost(site, enabled);
    if (c.takenBack) {
      EXPECT_FALSE(err) << c.text << err.Message();
      EXPECT_TRUE(fs::is_symlink(enabled)) << c.text;
      EXPECT_EQ(fs::read_symlink(enabled), site);
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), "refusing to replace " + enabled + ": it is a file, no longer the link to " + site +
                                 ", and zun did not write it for this workspace (move it away by hand if it is no "
                                 "longer needed)");
    EXPECT_FALSE(fs::is_symlink(enabled)) << c.text;
    EXPECT_EQ(readText(enabled), c.text);
  }
  // A file with another name (not a host's) is replaced as before.
  std::string other = l.dir / "enabled/000_zun_default.conf";
  writeText(other, "server {}\n");
  EXPECT_FALSE(p.EnableHost(site, other));
  EXPECT_TRUE(fs::is_symlink(other));
}

// CleanupZunBrokenSymlinks removes from the enabled folder only broken links named
// zun__<something>.conf or the default name.
TEST(Cleanup, BrokenLinksOfGeneratedNamesOnly) {
  Layout l(true);
  auto p = New("nginx", l.cfg);
  std::string en = l.dir / "enabled";
  writeText(l.dir / "available/zun__live.test.conf", "x");
  fs::create_symlink(l.dir / "available/zun__live.test.conf", en + "/zun__live.test.conf");
  fs::create_symlink(l.dir / "gone1", en + "/zun__dead.test.conf");
  fs::create_symlink(l.dir / "gone2", en + "/000_zun_default.conf");
  fs::create_symlink(l.dir / "gone3", en + "/other.conf");
  fs::create_symlink(l.dir / "gone4", en + "/zun__dead.test");
  writeText(en + "/zun__file.conf", "regular");
  // A live link, a broken link with another name, a broken zun__ link without ".conf" and a
  // regular zun__ file all stay.
  EXPECT_FALSE(p->CleanupZunBrokenSymlinks());
  EXPECT_TRUE(fs::is_symlink(en + "/zun__live.test.conf"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(en + "/zun__dead.test.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(en + "/000_zun_default.conf")));
  EXPECT_TRUE(fs::is_symlink(en + "/other.conf"));
  EXPECT_TRUE(fs::is_symlink(en + "/zun__dead.test"));
  EXPECT_TRUE(fs::exists(en + "/zun__file.conf"));
  // A missing enabled folder ends quietly.
  fs::remove_all(en);
  // A missing enabled folder returns no error.
  EXPECT_FALSE(p->CleanupZunBrokenSymlinks());
}

TEST(Cleanup, RemoveAllGeneratedFilesInBothFolders) {
  Layout l(true);
  auto p = New("apache", l.cfg);
  // Names ending in ".conf" with the zun__ prefix, the empty-host "zun__.conf" included, and the
  // default name are removed from both folders; "keep.conf" and the ".bak" name stay.
  for (const char* name : {"zun__a.conf", "zun__.conf", "000_zun_default.conf", "keep.conf", "zun__a.conf.bak"}) {
    writeText(l.dir / (std::string("available/") + name), "x");
    writeText(l.dir / (std::string("enabled/") + name), "x");
  }
  EXPECT_FALSE(p->RemoveAllZunFiles());
  for (const char* dir : {"available", "enabled"}) {
    std::vector<std::string> left;
    // Directory order is unspecified, so the names are sorted before comparing.
    for (const auto& e : fs::directory_iterator(l.dir / dir)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep.conf", "zun__a.conf.bak"})) << dir;
  }
}

// FindZunHostConfigs returns the regular files named zun__*.conf, sorted. The default file, a name
// without the prefix and a directory that has the pattern's name are all left out.
TEST(Cleanup, FindGeneratedHostFiles) {
  Layout l(false);
  auto p = New("nginx", l.cfg);
  std::string dir = l.dir / "available";
  writeText(dir + "/zun__b.conf", "");
  writeText(dir + "/zun__a.conf", "");
  writeText(dir + "/000_zun_default.conf", "");
  writeText(dir + "/a.conf", "");
  fs::create_directories(dir + "/zun__x.conf");
  auto found = p->FindZunHostConfigs(dir);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{dir + "/zun__a.conf", dir + "/zun__b.conf"}));
  // A missing folder yields an empty list with no error; a path that is a file fails with an "open
  // ...: not a directory" message.
  auto missing = p->FindZunHostConfigs(l.dir / "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto notDir = p->FindZunHostConfigs(dir + "/a.conf");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "open " + dir + "/a.conf: not a directory");
}

TEST(Helpers, RegexEscapeHost) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"app.example.com", "app\\.example\\.com"},
      {"*.example.com", "\\*\\.example\\.com"},
      {"a[b]c\\d^e$f(g)h+i?j{k}l|m", "a\\[b]c\\\\d\\^e\\$f\\(g\\)h\\+i\\?j\\{k\\}l\\|m"},
      {"plain-name_1", "plain-name_1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(regexEscapeHost(c.in), c.want) << c.in;
}

TEST(Helpers, BrewServiceListRows) {
  struct Case {
    const char* out;
    bool want;
  };
  // The header row is skipped. The answer is true when a row's first column is exactly the service
  // name and its status is "started". A row with the name and no status is skipped, so a later row
  // can still decide, but an "error" row for the name makes the answer false even with a started
  // row after it. Neither a longer name nor another service counts.
  const Case cases[] = {
      {"Name    Status  User File\nnginx   started root ~/x.plist\n", true},
      {"Name Status\nnginx none\n", false},
      {"Name Status\nnginx\nnginx started\n", true},
      {"Name Status\nnginx error  256 root\nnginx started\n", false},
      {"Name Status\nhttpd started\n", false},
      {"Name Status\nnginx-full started\n", false},
      {"", false},
      {"nginx Started\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(brewListShowsStarted(c.out, "nginx"), c.want) << c.out;
}

// "brew" stands for Homebrew here, which cannot run on this system: a
// script that prints a fixed service list.
TEST(Helpers, BrewServiceStartedRunsBrew) {
  TempDir dir;
  // The script exits with status 2 unless called as "brew services list", so the test also proves
  // those are the arguments used.
  writeText(dir / "brew", "#!/bin/sh\n[ \"$1 $2\" = \"services list\" ] || exit 2\necho 'Name Status'\necho 'nginx started'\necho 'httpd none'\n");
  chmod((dir / "brew").c_str(), 0755);
  {
    ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
    EXPECT_TRUE(brewServiceStarted("nginx"));
    EXPECT_FALSE(brewServiceStarted("httpd"));
  }
  // The new script prints a started row but exits with status 1; a failing run answers false
  // whatever it printed.
  writeText(dir / "brew", "#!/bin/sh\necho 'nginx started'\nexit 1\n");
  {
    ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
    EXPECT_FALSE(brewServiceStarted("nginx")) << "a failing brew answers false";
  }
  // PATH names a folder that does not exist, so brew cannot be found and the answer is false.
  ScopedEnv path("PATH", dir / "empty");
  EXPECT_FALSE(brewServiceStarted("nginx"));
}

// The enabled sites that take the names no site serves from the default
// host: nginx's other default_server on port 80; apache's sites read before
// the default host's file on port 80, or before zun's own sites on 443.
// Disabling one removes its link; the site stays, and an entry that is no
// link is refused.
TEST(DefaultHostRivals, NamedAndDisabledByTheirLinkOnly) {
  Layout l(true);
  const TempDir& d = l.dir;
  // nginx's "default" listens as default_server on port 80, while "other" listens on port 80
  // without it and is not a rival.
  writeText(d / "available/default", "server {\n  listen 80 default_server;\n  listen [::]:80 default_server;\n}\n");
  writeText(d / "available/other", "server { listen 80; server_name other.test; }\n");
  writeText(d / "available/000-default.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
  writeText(d / "available/default-ssl.conf",
            "<IfModule mod_ssl.c>\n\t<VirtualHost _default_:443>\n\t</VirtualHost>\n</IfModule>\n");
  writeText(d / "available/zzz-late.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
  // aaa-8080.conf sorts first but listens on port 8080, so apache does not count it.
  writeText(d / "available/aaa-8080.conf", "<VirtualHost 127.0.0.1:8080>\n</VirtualHost>\n");
  writeText(d / "available/zun__app.test.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
  for (const char* name : {"default", "other", "000-default.conf", "default-ssl.conf", "zzz-late.conf",
                           "aaa-8080.conf", "zun__app.test.conf"}) {
    fs::create_symlink(d / ("available/" + std::string(name)), d / ("enabled/" + std::string(name)));
  }
  // A regular file rather than a link; its VirtualHost on "*" with no port is counted on port 80.
  writeText(d / "enabled/000-copy.conf", "<VirtualHost *>\n</VirtualHost>\n");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto nginx = New("nginx", l.cfg);
  auto apache = New("apache", l.cfg);
  EXPECT_EQ(nginx->DefaultHostRivals(), std::vector<std::string>{d / "enabled/default"});
  // In byte order "000-" sorts before "000_zun_default.conf", since '-' comes before '_', so
  // 000-copy.conf and 000-default.conf are rivals and zzz-late.conf is not. default-ssl.conf on
  // 443 sorts before zun__app.test.conf.
  EXPECT_EQ(sorted(apache->DefaultHostRivals()),
            (std::vector<std::string>{d / "enabled/000-copy.conf", d / "enabled/000-default.conf",
                                      d / "enabled/default-ssl.conf"}));

  // DisableSite removes the enabled link and leaves the site in the available folder.
  EXPECT_FALSE(apache->DisableSite(d / "enabled/000-default.conf"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "enabled/000-default.conf")));
  EXPECT_TRUE(fs::exists(d / "available/000-default.conf"));
  EXPECT_FALSE(nginx->DisableSite(d / "enabled/default"));
  EXPECT_TRUE(nginx->DefaultHostRivals().empty());
  // A regular file in the enabled folder is refused, since deleting it would lose the only copy.
  auto refused = apache->DisableSite(d / "enabled/000-copy.conf");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), d / "enabled/000-copy.conf" +
                                   " is a file, not a link to a site: disabling it would delete it; move it out of " +
                                   d / "enabled" + " by hand");
  EXPECT_TRUE(fs::exists(d / "enabled/000-copy.conf"));
  EXPECT_EQ(sorted(apache->DefaultHostRivals()),
            (std::vector<std::string>{d / "enabled/000-copy.conf", d / "enabled/default-ssl.conf"}));
}

// A stand-in master for the generation wait: it writes its pid file and
// keeps two workers; on a reload (HUP) it replaces them, unless told to
// keep them (a master that kept its previous configuration).
class StandInMaster {
 public:
  // Writes a shell script that starts two sleep processes as workers and writes its own pid to the
  // file given as its argument. It then waits forever, since each wait returns when a trap runs.
  // With keepsWorkers the HUP trap is empty, so the workers never change; otherwise HUP kills both
  // and starts two new ones.
  StandInMaster(const TempDir& dir, bool keepsWorkers) : pidFile(dir / "master.pid") {
    std::string program = dir / "zun-gen-master";
    writeText(program, std::string("#!/bin/sh\nspawn() { sleep 600 & a=$!; sleep 600 & b=$!; }\nspawn\n") +
                           (keepsWorkers ? "trap '' HUP\n" : "trap 'kill $a $b; spawn' HUP\n") +
                           "echo $$ > \"$1\"\nwhile :; do wait; done\n");
    chmod(program.c_str(), 0755);
    pid_ = fork();
    if (pid_ == 0) {
      // The child leads its own process group so the destructor's signal to the negative pid
      // reaches the script and its sleeps.
      setpgid(0, 0);
      execl(program.c_str(), program.c_str(), pidFile.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails.
      _exit(127);
    }
    // currentGeneration looks up processes by these names, so they must match the script's file
    // name.
    layout.processNames = {"zun-gen-master"};
  }
  ~StandInMaster() {
    // Kills the whole group, workers included, then reaps the script so no zombie is left.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Waits until the pid file names the master and both workers run.
  std::optional<ServerGeneration> serving() {
    // Polls up to 500 times 20 ms, about 10 s, for the pid file to appear and both workers to run.
    for (int i = 0; i < 500; ++i) {
      auto g = currentGeneration(layout, pidFile);
      if (g && g->workers.size() == 2) return g;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  void reload() { kill(pid_, SIGHUP); }

  std::string pidFile;
  ServerLayout layout;

 private:
  pid_t pid_ = -1;
};

// A reload is over once the master the pid file names serves with workers
// that did not serve before; one whose master kept its workers is said to
// have kept its previous configuration, at the bound.
TEST(Reload, OverOnceANewGenerationServes) {
  TempDir dir;
  // A missing pid file and an empty path both yield no generation.
  EXPECT_FALSE(currentGeneration(nginxLayout(), dir / "missing.pid"));
  EXPECT_FALSE(currentGeneration(nginxLayout(), ""));
  {
    StandInMaster master(dir, false);
    auto before = master.serving();
    ASSERT_TRUE(before);
    master.reload();
    // After HUP the script replaces its workers, so awaitNewGeneration returns no error.
    EXPECT_FALSE(awaitNewGeneration("nginx", master.layout, master.pidFile, *before));
    auto after = currentGeneration(master.layout, master.pidFile);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->master, before->master);
    // The master pid stays the same, but no worker pid from before the reload may still serve.
    for (const auto& w : after->workers) EXPECT_EQ(std::count(before->workers.begin(), before->workers.end(), w), 0);
  }
  // This master ignores HUP and keeps its workers, so the wait runs to its bound and reports that
  // the old configuration is still loaded.
  StandInMaster kept(dir, true);
  auto before = kept.serving();
  ASSERT_TRUE(before);
  kept.reload();
  auto err = awaitNewGeneration("nginx", kept.layout, kept.pidFile, *before);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "nginx still runs the workers of its previous configuration 10s after the reload, so it "
                           "has not loaded the new one (its error log says why)");
}

TEST(Helpers, ShellRunReportsTheExit) {
  // shellRun returns an empty error for exit status 0 and "exit status N" for any other exit.
  EXPECT_FALSE(shellRun("true"));
  auto err = shellRun("exit 3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 3");
}

}  // namespace
}  // namespace zun::hostprovider
