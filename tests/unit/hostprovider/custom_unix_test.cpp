// The custom-config include of a server that runs as root (a site folder
// only root can change): root's copies of the operator's files and of the
// certificate pair, and the log folders such a server may open. These run
// as root, as the unit suite does; "nobody" stands for the operator's
// account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "../testutil.h"
#include "hostprovider/provider.h"

namespace zun::hostprovider {
namespace {

namespace fs = std::filesystem;
using testutil::readText;
using testutil::TempDir;
using testutil::writeText;

constexpr uid_t kOperator = 65534;

class CustomConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the site folder must be one only root can change";
    fs::create_directories(dir / "available");
    fs::create_directories(dir / "logs");
    for (const char* server : {"nginx", "apache"}) fs::create_directories(dir / "svc/.zun/" + server);
    writeText(dir / "svc/.zun/nginx/headers.conf", "add_header X-Custom yes;\n");
    giveToOperator(dir / "svc");
    cfg.NginxSitesAvailable = cfg.ApacheSitesAvailable = dir / "available";
    cfg.NginxLogDir = cfg.ApacheLogDir = dir / "logs";
  }
  void giveToOperator(const std::string& path) {
    ASSERT_EQ(chown(path.c_str(), kOperator, kOperator), 0) << path;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(lchown(e.path().c_str(), kOperator, kOperator), 0) << e.path();
    }
  }
  WriteParams params(const Provider& p, const std::string& host = "app.test") {
    WriteParams w;
    w.Host = host;
    w.Domain = "com-example";
    w.Service = "web";
    w.SvcType = "static";
    w.DocumentRoot = dir / "svc/public";
    w.DefaultPublicPath = dir / "default/public";
    w.CustomConfigBaseDir = dir / "svc/.zun";
    w.SiteFile = p.SiteAvailableFile(host).value();
    return w;
  }
  std::string copies(const std::string& host = "app.test") { return dir / ("available/.zun-snippets__" + host); }

  TempDir dir;
  config::Config cfg;
};

// A run as root (certbot's renewal hook) asks no one: its host file names
// root's copy folder, whose files stay as it found them, and it copies
// nothing of the operator's.
TEST_F(CustomConfigTest, ARootRunNamesRootsCopiesAndKeepsThem) {
  const std::pair<const char*, std::string> includes[] = {
      {"nginx", "    # Custom config (zun): drop *.conf files into " + (dir / "svc/.zun/nginx") +
                    "; root's nginx reads the copies taken at each host write\n    include " + copies() +
                    "/*.conf;\n"},
      {"apache", "    # Custom config (zun): drop *.conf files into " + (dir / "svc/.zun/apache") +
                     "; root's apache reads the copies taken at each host write\n    IncludeOptional \"" +
                     copies() + "/*.conf\"\n"},
  };
  for (const auto& [server, include] : includes) {
    auto p = New(server, cfg).value();
    auto w = params(p);
    EXPECT_TRUE(p.CustomConfigCopied(w)) << server;
    ASSERT_FALSE(p.WriteConfig(w, w.SiteFile)) << server;
    EXPECT_NE(readText(w.SiteFile).find(include), std::string::npos) << readText(w.SiteFile);
    EXPECT_EQ(readText(w.SiteFile).find("/svc/.zun/" + std::string(server) + "/*.conf"), std::string::npos);
    EXPECT_FALSE(fs::exists(copies())) << server;
  }
  writeText(copies() + "/kept.conf", "# taken by an earlier consented write\n");
  auto nginx = New("nginx", cfg).value();
  auto w = params(nginx);
  ASSERT_FALSE(nginx.WriteConfig(w, w.SiteFile));
  EXPECT_EQ(readText(copies() + "/kept.conf"), "# taken by an earlier consented write\n");
  EXPECT_FALSE(fs::exists(copies() + "/headers.conf"));

  // A wildcard host's folder is matched by its own include alone.
  auto wild = params(nginx, "*.app.test");
  ASSERT_FALSE(nginx.WriteConfig(wild, wild.SiteFile));
  EXPECT_NE(readText(wild.SiteFile).find("include " + (dir / "available/.zun-snippets__%.app.test/*.conf;")),
            std::string::npos)
      << readText(wild.SiteFile);
}

// Files only root can change are included where they are; so is every
// operator's folder where the server is the operator's (Homebrew).
TEST_F(CustomConfigTest, NoCopiesWhereNoOtherAccountOrNoRootServerIsConcerned) {
  auto p = New("nginx", cfg).value();
  auto w = params(p);
  ASSERT_EQ(chown((dir / "svc").c_str(), 0, 0), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir / "svc")) ASSERT_EQ(lchown(e.path().c_str(), 0, 0), 0);
  EXPECT_FALSE(p.CustomConfigCopied(w));
  giveToOperator(dir / "svc");
  ASSERT_EQ(chown((dir / "available").c_str(), kOperator, kOperator), 0);
  EXPECT_FALSE(p.CustomConfigCopied(w));
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_NE(readText(w.SiteFile).find("include " + (dir / "svc/.zun/nginx/*.conf;")), std::string::npos);
}

// The copies belong to the host's files: put back with them, removed with
// them in any letter case, by reset, and found by clean once their host
// file is gone.
TEST_F(CustomConfigTest, CopiesGoAndComeBackWithTheHostFiles) {
  auto p = New("nginx", cfg).value();
  writeText(copies() + "/a.conf", "old a\n");
  writeText(copies() + "/b.conf", "old b\n");
  auto before = p.SnapshotHostConfig("app.test").value();
  EXPECT_TRUE(before.copies.found && before.copies.read);
  writeText(copies() + "/a.conf", "new a\n");
  fs::remove(copies() + "/b.conf");
  writeText(copies() + "/c.conf", "new c\n");
  ASSERT_FALSE(p.RestoreHostConfig(before));
  EXPECT_EQ(readText(copies() + "/a.conf"), "old a\n");
  EXPECT_EQ(readText(copies() + "/b.conf"), "old b\n");
  EXPECT_FALSE(fs::exists(copies() + "/c.conf"));
  EXPECT_EQ(fs::status(copies() + "/b.conf").permissions(), fs::perms(0644));

  // None before the change: none after its undoing.
  auto none = p.SnapshotHostConfig("new.test").value();
  writeText(copies("new.test") + "/a.conf", "x\n");
  ASSERT_FALSE(p.RestoreHostConfig(none));
  EXPECT_FALSE(fs::exists(copies("new.test")));

  writeText(dir / "available/zun__app.test.conf", "server {}\n");
  writeText(copies("gone.test") + "/a.conf", "x\n");
  EXPECT_EQ(p.OrphanCustomCopies(), std::vector<std::string>{copies("gone.test")});
  ASSERT_FALSE(p.RemoveHostFiles("APP.test"));
  EXPECT_FALSE(fs::exists(copies()));
  EXPECT_FALSE(fs::exists(dir / "available/zun__app.test.conf"));
  writeText(copies() + "/a.conf", "x\n");
  ASSERT_FALSE(p.RemoveAllZunFiles());
  EXPECT_TRUE(fs::is_empty(dir / "available"));
}

// A server that runs as root opens its log files as root: a log folder
// that another account can change (itself or a folder above it) is
// refused for host files and the default host, naming it.
// A log folder is a plain absolute path for any server, and for root's
// server one of root's made for logs: a pipe, a relative path, one of the
// system's configuration folders and one not made yet under a sticky
// folder (any account could make it there) are refused, naming it.
TEST_F(CustomConfigTest, ALogFolderIsAPlainPathOfRootsMadeForLogs) {
  std::string missing = "/tmp/zun-nlogs-" + std::to_string(getpid());
  fs::remove_all(missing);
  std::string tail = " opens its log files there as root (its site folder " + (dir / "available") + " is root's); set ";
  std::string advice = "_LOG_DIR to a folder only root can change, made for logs (mode 0755 or tighter, outside the "
                       "system's configuration and program folders)";
  for (const std::string server : {"nginx", "apache"}) {
    std::string key = server == "nginx" ? "NGINX" : "APACHE";
    struct {
      std::string logs, want;
    } cases[] = {
        {"|/bin/sh -c \"id >/root/pwned\"", "the " + server + " log folder \"|/bin/sh -c \\\"id >/root/pwned\\\"\" is not "
                                                 "an absolute, plain folder path (no pipe, no relative part); set " +
                                                 key + "_LOG_DIR to one"},
        {"logs", "the " + server + " log folder \"logs\" is not an absolute, plain folder path (no pipe, no relative "
                 "part); set " + key + "_LOG_DIR to one"},
        {"/var/log/../log/x", "the " + server + " log folder \"/var/log/../log/x\" is not an absolute, plain folder "
                              "path (no pipe, no relative part); set " + key + "_LOG_DIR to one"},
        {"/etc/logrotate.d", "the " + server + " log folder /etc/logrotate.d is one of the system's configuration or "
                             "program folders, and " + server + tail + key + advice},
        {missing, "the " + server + " log folder " + missing + " can be changed by an account other than root, and " +
                      server + tail + key + advice},
    };
    for (const auto& c : cases) {
      cfg.NginxLogDir = cfg.ApacheLogDir = c.logs;
      auto p = New(server, cfg).value();
      auto w = params(p);
      auto err = p.WriteConfig(w, w.SiteFile);
      ASSERT_TRUE(err) << server << " " << c.logs;
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_FALSE(fs::exists(w.SiteFile));
    }
  }
  // Root's own folder, made for logs, is taken.
  fs::create_directories(dir / "rootlogs");
  fs::permissions(dir / "rootlogs", fs::perms(0755));
  cfg.NginxLogDir = cfg.ApacheLogDir = dir / "rootlogs";
  auto p = New("nginx", cfg).value();
  auto w = params(p);
  EXPECT_FALSE(p.WriteConfig(w, w.SiteFile));
}

TEST_F(CustomConfigTest, ALogFolderAnotherAccountCanChangeIsRefused) {
  fs::create_directories(dir / "op/logs");
  giveToOperator(dir / "op");
  for (const std::string server : {"nginx", "apache"}) {
    for (const std::string& logs : {dir / "op", dir / "op/logs", dir / "op/logs/new"}) {
      cfg.NginxLogDir = cfg.ApacheLogDir = logs;
      auto p = New(server, cfg).value();
      auto w = params(p);
      std::string want = "the " + server + " log folder " + logs +
                         " can be changed by an account other than root, and " + server +
                         " opens its log files there as root (its site folder " + (dir / "available") +
                         " is root's); set " + (server == "nginx" ? "NGINX" : "APACHE") +
                         "_LOG_DIR to a folder only root can change, made for logs (mode 0755 or tighter, outside "
                         "the system's configuration and program folders)";
      auto err = p.WriteConfig(w, w.SiteFile);
      ASSERT_TRUE(err) << server << " " << logs;
      EXPECT_EQ(err.Message(), want);
      auto def = p.renderDefaultHost(dir / "default/public");
      ASSERT_FALSE(def) << server;
      EXPECT_EQ(def.error().Message(), want);
      EXPECT_FALSE(fs::exists(w.SiteFile));
    }
  }
  cfg.NginxLogDir = dir / "logs";
  auto p = New("nginx", cfg).value();
  auto w = params(p);
  EXPECT_FALSE(p.WriteConfig(w, w.SiteFile));
}

// Root's copy of a host's certificate pair, as a run as root makes and
// keeps it; the operator's workspace holds the pair on record.
class PairCopyTest : public CustomConfigTest {
 protected:
  void SetUp() override {
    CustomConfigTest::SetUp();
    if (IsSkipped()) return;
    makePair(dir / "ws", "app.test");
    giveToOperator(dir / "ws");
    makePair(dir / "live", "app.test");
  }
  static void makePair(const std::string& folder, const std::string& name) {
    fs::create_directories(folder);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout '" + folder +
                      "/privkey.pem' -out '" + folder + "/fullchain.pem' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  WriteParams tlsParams(const Provider& p) {
    WriteParams w = params(p);
    w.CustomConfigBaseDir.clear();
    w.SSLEnabled = true;
    w.SSLCertFile = dir / "ws/fullchain.pem";
    w.SSLKeyFile = dir / "ws/privkey.pem";
    return w;
  }
  // As certbot's renewal hook hands its pair to a run as root.
  WriteParams hookParams(const Provider& p) {
    WriteParams w = tlsParams(p);
    w.RootPairCertSource = dir / "live/fullchain.pem";
    w.RootPairKeySource = dir / "live/privkey.pem";
    return w;
  }
  std::string pairCopies() { return dir / "available/.zun-certs__app.test"; }
  std::vector<std::string> pairCopyEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pairCopies())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The generation of the pair that the copy folder's link names.
  std::string liveCopies() { return pairCopies() + "/live"; }
  static bool rootsWithMode(const std::string& path, uint32_t mode) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == mode;
  }
};

// A run as root names root's copies and takes none from the workspace:
// without copies it refuses the host; with them it keeps them as it found
// them.
TEST_F(PairCopyTest, ARootRunKeepsTheCopiesItFindsAndTakesNoneFromTheWorkspace) {
  auto p = New("nginx", cfg).value();
  auto w = tlsParams(p);
  EXPECT_TRUE(p.PairCopied(w));
  auto err = p.WriteConfig(w, w.SiteFile);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "app.test has no copy of its certificate pair for root's nginx (" + liveCopies() +
                               "/fullchain.pem), and a run as root takes none from the operator's workspace; run "
                               "the command as the operator");
  EXPECT_FALSE(fs::exists(w.SiteFile));
  EXPECT_FALSE(fs::exists(pairCopies()));

  writeText(pairCopies() + "/pair.7/fullchain.pem", "kept chain\n");
  writeText(pairCopies() + "/pair.7/privkey.pem", "kept key\n");
  fs::create_symlink("pair.7", liveCopies());
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_NE(readText(w.SiteFile).find("ssl_certificate " + liveCopies() + "/fullchain.pem;"), std::string::npos);
  EXPECT_NE(readText(w.SiteFile).find("ssl_certificate_key " + liveCopies() + "/privkey.pem;"), std::string::npos);
  EXPECT_EQ(readText(w.SiteFile).find(dir / "ws/"), std::string::npos);
  EXPECT_EQ(readText(liveCopies() + "/fullchain.pem"), "kept chain\n");
  EXPECT_EQ(readText(liveCopies() + "/privkey.pem"), "kept key\n");
  EXPECT_EQ(p.PairCopyFiles("app.test"),
            (std::vector<std::string>{liveCopies() + "/fullchain.pem", liveCopies() + "/privkey.pem"}));
}

// certbot's pair, handed over by the renewal hook, becomes root's copy
// when it is root's and a pair; never from a folder another account can
// change, never a key of another certificate.
TEST_F(PairCopyTest, TheRenewalHookCopiesCertbotsOwnPair) {
  auto p = New("nginx", cfg).value();
  auto w = hookParams(p);
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_EQ(readText(liveCopies() + "/fullchain.pem"), readText(dir / "live/fullchain.pem"));
  EXPECT_EQ(readText(liveCopies() + "/privkey.pem"), readText(dir / "live/privkey.pem"));
  EXPECT_TRUE(rootsWithMode(pairCopies(), 0755));
  EXPECT_TRUE(rootsWithMode(liveCopies() + "/fullchain.pem", 0644));
  EXPECT_TRUE(rootsWithMode(liveCopies() + "/privkey.pem", 0600));
  const std::string written = readText(w.SiteFile);
  EXPECT_EQ(pairCopyEntries(), (std::vector<std::string>{"live", "pair.1"}));
  // A renewed pair fills a generation of its own; the link turns to it and
  // the earlier one goes, and so does what a stopped run left.
  fs::create_directories(pairCopies() + "/pair.9");
  makePair(dir / "live", "app.test");
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_EQ(pairCopyEntries(), (std::vector<std::string>{"live", "pair.2"}));
  EXPECT_EQ(readText(liveCopies() + "/privkey.pem"), readText(dir / "live/privkey.pem"));
  EXPECT_EQ(readText(w.SiteFile), written);
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_EQ(pairCopyEntries(), (std::vector<std::string>{"live", "pair.2"})) << "a copy already right is kept";

  makePair(dir / "other", "other.test");
  struct Case {
    std::string cert, key, want;
  } refused[] = {
      {dir / "ws/fullchain.pem", dir / "ws/privkey.pem",
       dir / "ws/fullchain.pem" + " can be changed by an account other than root; root's copy of the certificate "
                                  "pair of app.test is taken only from certbot's own folder"},
      {dir / "live/fullchain.pem", dir / "other/privkey.pem",
       "private key " + (dir / "other/privkey.pem") + " does not match certificate " + (dir / "live/fullchain.pem")},
  };
  for (const auto& c : refused) {
    w.RootPairCertSource = c.cert;
    w.RootPairKeySource = c.key;
    auto err = p.WriteConfig(w, w.SiteFile);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(readText(liveCopies() + "/privkey.pem"), readText(dir / "live/privkey.pem"));
    EXPECT_EQ(readText(w.SiteFile), written);
  }
}

// A link "live" that no run made (a path out of the folder, "..", a name
// without a number) is replaced by a generation of the folder's own; what
// it named stays, the site folder above all.
TEST_F(PairCopyTest, ALiveLinkNamingNoGenerationIsReplacedAndWhatItNamesStays) {
  auto p = New("nginx", cfg).value();
  auto w = hookParams(p);
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  const std::string written = readText(w.SiteFile);
  writeText(dir / "outside/kept.pem", "kept\n");
  struct Case {
    std::string target, left;
  } cases[] = {
      {"../../outside", "outside/kept.pem"},
      {dir / "outside", "outside/kept.pem"},
      {"..", "available/" + fs::path(w.SiteFile).filename().string()},
      {"pair.x", ""},
      {"pair.99999999999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove_all(pairCopies());
    fs::create_directories(pairCopies());
    // A generation whose name has no number holds a pair as a run left it.
    if (c.left.empty()) writeText(pairCopies() + "/" + c.target + "/privkey.pem", "old\n");
    fs::create_symlink(c.target, liveCopies());
    makePair(dir / "live", "app.test");
    ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
    EXPECT_EQ(pairCopyEntries(), (std::vector<std::string>{"live", "pair.1"}));
    EXPECT_EQ(readText(liveCopies() + "/privkey.pem"), readText(dir / "live/privkey.pem"));
    EXPECT_TRUE(rootsWithMode(liveCopies() + "/privkey.pem", 0600));
    EXPECT_EQ(readText(w.SiteFile), written);
    if (!c.left.empty()) {
      EXPECT_TRUE(fs::exists(dir / c.left)) << c.left;
    }
  }
  EXPECT_EQ(readText(dir / "outside/kept.pem"), "kept\n");
}

// A host file written with root's copy stays one zun writes when the pair
// on record is no longer another account's: the rendered texts offer the
// copy's form too, named through its link.
TEST_F(PairCopyTest, TheRenderedTextsOfferTheCopysFormFromTheOtherPlace) {
  auto p = New("nginx", cfg).value();
  auto w = tlsParams(p);
  w.RootPairCertSource = dir / "live/fullchain.pem";
  w.RootPairKeySource = dir / "live/privkey.pem";
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  const std::string written = readText(w.SiteFile);
  ASSERT_NE(written.find(liveCopies() + "/fullchain.pem;"), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(dir / "ws")) ASSERT_EQ(lchown(e.path().c_str(), 0, 0), 0);
  ASSERT_EQ(chown((dir / "ws").c_str(), 0, 0), 0);
  ASSERT_FALSE(p.PairCopied(w));
  auto texts = p.RenderHostConfig(w);
  ASSERT_TRUE(texts);
  EXPECT_NE(texts->front(), written);
  EXPECT_NE(std::find(texts->begin(), texts->end(), written), texts->end());
}

// Where no other account can change the pair, or the server is the
// operator's (its site folder theirs), the file names the pair on record;
// a file without TLS takes root's copy away, and so do the host's removal
// and clean, which finds the copy of a host without a file.
TEST_F(PairCopyTest, CopiesOnlyWhereTheyAreNeededAndGoWithTheHost) {
  auto p = New("nginx", cfg).value();
  auto w = tlsParams(p);
  writeText(pairCopies() + "/fullchain.pem", "old\n");
  writeText(pairCopies() + "/privkey.pem", "old\n");
  w.SSLEnabled = false;
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_FALSE(fs::exists(pairCopies()));
  EXPECT_TRUE(p.PairCopyFiles("app.test").empty());

  w.SSLEnabled = true;
  for (const auto& e : fs::recursive_directory_iterator(dir / "ws")) ASSERT_EQ(lchown(e.path().c_str(), 0, 0), 0);
  ASSERT_EQ(chown((dir / "ws").c_str(), 0, 0), 0);
  EXPECT_FALSE(p.PairCopied(w));
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_NE(readText(w.SiteFile).find("ssl_certificate " + (dir / "ws/fullchain.pem;")), std::string::npos);
  giveToOperator(dir / "ws");
  ASSERT_EQ(chown((dir / "available").c_str(), kOperator, kOperator), 0);
  EXPECT_FALSE(p.PairCopied(w));
  ASSERT_EQ(chown((dir / "available").c_str(), 0, 0), 0);

  EXPECT_TRUE(isCustomCopyName(".zun-certs__app.test"));
  EXPECT_FALSE(isCustomCopyName(".zun-certs__"));
  EXPECT_EQ(pairCopyDir("/s", "*.app.test"), "/s/.zun-certs__%.app.test");
  writeText(pairCopies() + "/fullchain.pem", "x\n");
  writeText(dir / "available/.zun-certs__gone.test/fullchain.pem", "x\n");
  EXPECT_EQ(p.OrphanCustomCopies(), std::vector<std::string>{dir / "available/.zun-certs__gone.test"});
  ASSERT_FALSE(p.RemoveHostFiles("APP.test"));
  EXPECT_FALSE(fs::exists(pairCopies()));
  ASSERT_FALSE(p.RemoveAllZunFiles());
  EXPECT_TRUE(fs::is_empty(dir / "available"));
}

TEST(CustomCopyDir, HiddenNamedByTheHostWithoutAGlobCharacter) {
  EXPECT_EQ(customCopyDir("/etc/nginx/sites-available", "app.test"),
            "/etc/nginx/sites-available/.zun-snippets__app.test");
  EXPECT_EQ(customCopyDir("/s", "*.app.test"), "/s/.zun-snippets__%.app.test");
  EXPECT_TRUE(isCustomCopyName(".zun-snippets__app.test"));
  for (const char* name : {".zun-snippets__", "zun__app.test.conf", ".zun-tmp-x", "app.test"}) {
    EXPECT_FALSE(isCustomCopyName(name)) << name;
  }
}

}  // namespace
}  // namespace zun::hostprovider
