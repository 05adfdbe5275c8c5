// Root's copy of a host's certificate pair for a server that runs as root
// (a site folder only root can change), as a run as root makes and keeps
// it: these run as root, as the unit suite does; "nobody" stands for the
// operator's account, whose workspace holds the pair on record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

class PairCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the site folder must be one only root can change";
    fs::create_directories(dir / "available");
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "svc/public");
    cfg.NginxSitesAvailable = dir / "available";
    cfg.NginxLogDir = dir / "logs";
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
  static void giveToOperator(const std::string& path) {
    ASSERT_EQ(chown(path.c_str(), kOperator, kOperator), 0) << path;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(lchown(e.path().c_str(), kOperator, kOperator), 0) << e.path();
    }
  }
  WriteParams params(const Provider& p) {
    WriteParams w;
    w.Host = "app.test";
    w.Domain = "com-example";
    w.Service = "web";
    w.SvcType = "static";
    w.DocumentRoot = dir / "svc/public";
    w.DefaultPublicPath = dir / "default/public";
    w.SiteFile = p.SiteAvailableFile(w.Host).value();
    w.SSLEnabled = true;
    w.SSLCertFile = dir / "ws/fullchain.pem";
    w.SSLKeyFile = dir / "ws/privkey.pem";
    return w;
  }
  std::string copies() { return dir / "available/.zun-certs__app.test"; }
  static bool rootsWithMode(const std::string& path, uint32_t mode) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == mode;
  }

  TempDir dir;
  config::Config cfg;
};

// A run as root names root's copies and takes none from the workspace:
// without copies it refuses the host; with them it keeps them as it found
// them.
TEST_F(PairCopyTest, ARootRunKeepsTheCopiesItFindsAndTakesNoneFromTheWorkspace) {
  auto p = New("nginx", cfg).value();
  auto w = params(p);
  EXPECT_TRUE(p.PairCopied(w));
  auto err = p.WriteConfig(w, w.SiteFile);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "app.test has no copy of its certificate pair for root's nginx (" + copies() +
                               "/fullchain.pem), and a run as root takes none from the operator's workspace; run "
                               "the command as the operator");
  EXPECT_FALSE(fs::exists(w.SiteFile));
  EXPECT_FALSE(fs::exists(copies()));

  writeText(copies() + "/fullchain.pem", "kept chain\n");
  writeText(copies() + "/privkey.pem", "kept key\n");
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_NE(readText(w.SiteFile).find("ssl_certificate " + copies() + "/fullchain.pem;"), std::string::npos);
  EXPECT_NE(readText(w.SiteFile).find("ssl_certificate_key " + copies() + "/privkey.pem;"), std::string::npos);
  EXPECT_EQ(readText(w.SiteFile).find(dir / "ws/"), std::string::npos);
  EXPECT_EQ(readText(copies() + "/fullchain.pem"), "kept chain\n");
  EXPECT_EQ(readText(copies() + "/privkey.pem"), "kept key\n");
  EXPECT_EQ(p.PairCopyCertFile("app.test"), copies() + "/fullchain.pem");
}

// certbot's pair, handed over by the renewal hook, becomes root's copy
// when it is root's and a pair; never from a folder another account can
// change, never a key of another certificate.
TEST_F(PairCopyTest, TheRenewalHookCopiesCertbotsOwnPair) {
  auto p = New("nginx", cfg).value();
  auto w = params(p);
  w.RootPairCertSource = dir / "live/fullchain.pem";
  w.RootPairKeySource = dir / "live/privkey.pem";
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_EQ(readText(copies() + "/fullchain.pem"), readText(dir / "live/fullchain.pem"));
  EXPECT_EQ(readText(copies() + "/privkey.pem"), readText(dir / "live/privkey.pem"));
  EXPECT_TRUE(rootsWithMode(copies(), 0755));
  EXPECT_TRUE(rootsWithMode(copies() + "/fullchain.pem", 0644));
  EXPECT_TRUE(rootsWithMode(copies() + "/privkey.pem", 0600));
  const std::string written = readText(w.SiteFile);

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
    EXPECT_EQ(readText(copies() + "/privkey.pem"), readText(dir / "live/privkey.pem"));
    EXPECT_EQ(readText(w.SiteFile), written);
  }
}

// Where no other account can change the pair, or the server is the
// operator's (its site folder theirs), the file names the pair on record;
// a file without TLS takes root's copy away, and so do the host's removal
// and clean, which finds the copy of a host without a file.
TEST_F(PairCopyTest, CopiesOnlyWhereTheyAreNeededAndGoWithTheHost) {
  auto p = New("nginx", cfg).value();
  auto w = params(p);
  writeText(copies() + "/fullchain.pem", "old\n");
  writeText(copies() + "/privkey.pem", "old\n");
  w.SSLEnabled = false;
  ASSERT_FALSE(p.WriteConfig(w, w.SiteFile));
  EXPECT_FALSE(fs::exists(copies()));
  EXPECT_EQ(p.PairCopyCertFile("app.test"), "");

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
  writeText(copies() + "/fullchain.pem", "x\n");
  writeText(dir / "available/.zun-certs__gone.test/fullchain.pem", "x\n");
  EXPECT_EQ(p.OrphanCustomCopies(), std::vector<std::string>{dir / "available/.zun-certs__gone.test"});
  ASSERT_FALSE(p.RemoveHostFiles("APP.test"));
  EXPECT_FALSE(fs::exists(copies()));
  ASSERT_FALSE(p.RemoveAllZunFiles());
  EXPECT_TRUE(fs::is_empty(dir / "available"));
}

}  // namespace
}  // namespace zun::hostprovider
