#include "ssl/ssl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../testutil.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::ssl {
namespace {

namespace fs = std::filesystem;
using testutil::readText;
using testutil::TempDir;
using testutil::writeText;

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Paths, HostFolderAndItsFiles) {
  EXPECT_EQ(HostDir("/w/ssl", "app.test"), "/w/ssl/hosts/app.test");
  auto [cert, key] = ManagedPaths("/w/ssl", "app.test");
  EXPECT_EQ(cert, "/w/ssl/hosts/app.test/fullchain.pem");
  EXPECT_EQ(key, "/w/ssl/hosts/app.test/privkey.pem");
  EXPECT_EQ(stateFile("/w/ssl", "app.test"), "/w/ssl/hosts/app.test/ssl.json");
  EXPECT_EQ(syncFile("/w/ssl", "app.test"), "/w/ssl/hosts/app.test/sync.json");
  EXPECT_EQ(LetsEncryptCertDir("app.test"), "/etc/letsencrypt/live/app.test");
  EXPECT_EQ(letsEncryptRenewalConf("app.test"), "/etc/letsencrypt/renewal/app.test.conf");
}

TEST(Records, StateAndSyncBytes) {
  State s{false, "letsencrypt", "/c.pem", "/k.pem", "enabled", std::nullopt};
  EXPECT_EQ(encodeState(s),
            "{\n  \"enabled\": false,\n  \"provider\": \"letsencrypt\",\n  \"certFile\": \"/c.pem\",\n"
            "  \"keyFile\": \"/k.pem\",\n  \"autoRenew\": \"enabled\"\n}");
  s.SetForceHTTPS(false);
  EXPECT_TRUE(encodeState(s).ends_with("\"autoRenew\": \"enabled\",\n  \"forceHttps\": false\n}"));

  SyncResult r{"2030-01-02T03:04:05Z", true, false, "", ""};
  EXPECT_EQ(encodeSyncResult(r), "{\n  \"at\": \"2030-01-02T03:04:05Z\",\n  \"ok\": true,\n  \"changed\": false\n}");
  r.Source = "/etc/<live>";
  r.Error = "x & y";
  EXPECT_EQ(encodeSyncResult(r),
            "{\n  \"at\": \"2030-01-02T03:04:05Z\",\n  \"ok\": true,\n  \"changed\": false,\n"
            "  \"source\": \"/etc/\\u003clive\\u003e\",\n  \"error\": \"x \\u0026 y\"\n}");
  auto back = decodeSyncResult(encodeSyncResult(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Source, "/etc/<live>");
  EXPECT_EQ(back->Error, "x & y");
}

TEST(Records, ReadingStates) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<bool> force;
    const char* provider;
  };
  const Case cases[] = {
      {R"({"provider":"custom","forceHttps":true})", true, true, "custom"},
      {R"({"provider":"custom","forceHttps":null})", true, std::nullopt, "custom"},
      {R"({"Provider":"self-signed","other":[1,2]})", true, std::nullopt, "self-signed"},
      {R"({})", true, std::nullopt, ""},
      {R"({"forceHttps":"yes"})", false, std::nullopt, ""},
      {R"([1])", false, std::nullopt, ""},
      {R"({"provider":)", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto s = decodeState(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s->ForceHTTPS, c.force) << c.text;
    EXPECT_EQ(s->Provider, c.provider) << c.text;
  }
}

TEST(Records, TheRedirectChoice) {
  State s;
  EXPECT_FALSE(s.Recorded());
  EXPECT_TRUE(s.ForceHTTPSOr(true));
  EXPECT_FALSE(s.ForceHTTPSOr(false));
  s.SetForceHTTPS(false);
  EXPECT_TRUE(s.Recorded());
  EXPECT_FALSE(s.ForceHTTPSOr(true));
}

TEST(Store, StateOnDisk) {
  TempDir dir;
  std::string root = dir / "ssl";
  auto none = LoadState(root, "app.test");
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.err);

  ASSERT_FALSE(WriteState(root, "app.test", State{false, "custom", "/c", "/k", "unsupported", std::nullopt}));
  std::string file = stateFile(root, "app.test");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(HostDir(root, "app.test")), 0755u);
  EXPECT_EQ(readText(file),
            "{\n  \"enabled\": true,\n  \"provider\": \"custom\",\n  \"certFile\": \"/c\",\n  \"keyFile\": \"/k\",\n"
            "  \"autoRenew\": \"unsupported\"\n}");
  auto loaded = LoadState(root, "app.test");
  ASSERT_TRUE(loaded.found);
  EXPECT_TRUE(loaded.state.Enabled);
  EXPECT_FALSE(loaded.state.Recorded());
  // Written back unchanged, the key stays absent.
  ASSERT_FALSE(WriteState(root, "app.test", loaded.state));
  EXPECT_EQ(readText(file).find("forceHttps"), std::string::npos);

  writeText(file, "{\"enabled\": false, \"provider\": \"custom\", \"certFile\": \"/c\"}");
  EXPECT_TRUE(Status(root, "app.test").Enabled);
  writeText(file, "{broken");
  auto damaged = LoadState(root, "app.test");
  EXPECT_FALSE(damaged.found);
  EXPECT_TRUE(damaged.err);
  EXPECT_EQ(Status(root, "app.test").Provider, "none");

  ASSERT_FALSE(RemoveState(root, "app.test"));
  EXPECT_TRUE(errors::IsNotExist(RemoveState(root, "app.test")));
  ASSERT_FALSE(WriteSyncResult(root, "app.test", SyncResult{"t", false, false, "", "boom"}));
  EXPECT_EQ(modeOf(syncFile(root, "app.test")), 0600u);
  auto sync = LoadSyncResult(root, "app.test");
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->Error, "boom");
  EXPECT_FALSE(LoadSyncResult(root, "other.test").has_value());
  writeText(syncFile(root, "app.test"), "[]");
  EXPECT_FALSE(LoadSyncResult(root, "app.test").has_value());

  ASSERT_FALSE(RemoveHostDir(root, "app.test"));
  EXPECT_FALSE(fs::exists(HostDir(root, "app.test")));
  EXPECT_FALSE(RemoveHostDir(root, "app.test"));
  EXPECT_FALSE(ChownHostDir(root, "app.test", getuid(), getgid()));
}

TEST(Store, NamesThatAreNotHostNamesTouchNothing) {
  TempDir dir;
  std::string root = dir / "ws/ssl";
  writeText(dir / "ws/keep/ssl.json", "{}");
  writeText(dir / "ws/ssl/hosts/keep.txt", "x");
  for (const std::string host : {"../../keep", "..", "", "a/b.test", "localhost"}) {
    EXPECT_TRUE(RemoveHostDir(root, host)) << host;
    EXPECT_TRUE(WriteState(root, host, State{})) << host;
    auto loaded = LoadState(root, host);
    EXPECT_FALSE(loaded.found) << host;
    EXPECT_TRUE(loaded.err) << host;
    EXPECT_TRUE(ChownHostDir(root, host, 0, 0)) << host;
    EXPECT_FALSE(CopyCertificate(root, host, dir / "ws/keep/ssl.json", dir / "ws/keep/ssl.json", 0, 0)) << host;
  }
  EXPECT_TRUE(fs::exists(dir / "ws/keep/ssl.json"));
  EXPECT_TRUE(fs::exists(dir / "ws/ssl/hosts/keep.txt"));
}

TEST(Providers, NamesAndLabels) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: refused
    const char* label;
  };
  const Case cases[] = {
      {"", "none", "None"},
      {"none", "none", "None"},
      {"letsencrypt", "letsencrypt", "Let's Encrypt"},
      {"lets-encrypt", "letsencrypt", "Let's Encrypt"},
      {"self-signed", "self-signed", "Self-signed"},
      {"selfsigned", "self-signed", "Self-signed"},
      {"custom", "custom", "Custom"},
      {"Letsencrypt", nullptr, nullptr},
      {"CUSTOM", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeProvider(c.in);
    if (!c.canonical) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), std::string("unsupported SSL provider: ") + c.in);
      EXPECT_EQ(ProviderLabel(c.in), c.in);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.canonical);
    EXPECT_EQ(ProviderLabel(*got), c.label);
  }
}

TEST(Providers, SourcePathsOnlyForLetsEncrypt) {
  auto le = SourcePaths("app.test", State{true, "letsencrypt", "", "", "", std::nullopt});
  EXPECT_TRUE(le.ok);
  EXPECT_EQ(le.cert, "/etc/letsencrypt/live/app.test/fullchain.pem");
  EXPECT_EQ(le.key, "/etc/letsencrypt/live/app.test/privkey.pem");
  for (const char* p : {"self-signed", "custom", "LetsEncrypt", ""}) {
    EXPECT_FALSE(SourcePaths("app.test", State{true, p, "", "", "", std::nullopt}).ok) << p;
  }
}

struct FileId {
  ino_t ino = 0;
  uid_t uid = 0;
  bool operator==(const FileId&) const = default;
};
FileId idOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_ino, st.st_uid};
}

TEST(Copy, ComparesByDigestAndRewritesBoth) {
  TempDir dir;
  std::string root = dir / "ssl";
  writeText(dir / "src/fullchain.pem", "CERT one\n");
  writeText(dir / "src/privkey.pem", "KEY one\n");
  // Root may hand the copies to anyone; others to themselves only.
  uint32_t uid = getuid() == 0 ? 4321 : getuid();
  uint32_t gid = getuid() == 0 ? 4321 : getgid();

  auto first = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->changed);
  auto [cert, key] = ManagedPaths(root, "app.test");
  EXPECT_EQ(first->cert, cert);
  EXPECT_EQ(first->key, key);
  EXPECT_EQ(readText(cert), "CERT one\n");
  EXPECT_EQ(readText(key), "KEY one\n");
  EXPECT_EQ(modeOf(cert), 0600u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(idOf(cert).uid, uid);

  // Both match: nothing written, no owner changed.
  FileId certBefore = idOf(cert), keyBefore = idOf(key);
  auto same = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", 0, 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(idOf(cert), certBefore);
  EXPECT_EQ(idOf(key), keyBefore);

  // Only the key differs: both files are written again.
  writeText(dir / "src/privkey.pem", "KEY two\n");
  auto renewed = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(renewed->changed);
  EXPECT_NE(idOf(cert).ino, certBefore.ino);
  EXPECT_EQ(readText(key), "KEY two\n");

  // A managed file that cannot be read counts as different.
  fs::remove(key);
  auto missing = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->changed);
  EXPECT_EQ(readText(key), "KEY two\n");

  // A missing source is the read's own error; nothing is touched.
  auto noSource = CopyCertificate(root, "app.test", dir / "src/none.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_FALSE(noSource.has_value());
  EXPECT_EQ(noSource.error().Message(), "open " + dir / "src/none.pem" + ": no such file or directory");

  // A link in place of a managed file is never written through.
  writeText(dir / "elsewhere", "precious\n");
  fs::remove(cert);
  fs::create_symlink(dir / "elsewhere", cert);
  writeText(dir / "src/fullchain.pem", "CERT three\n");
  auto linked = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), "refusing to write " + cert + ": it is a symbolic link");
  EXPECT_EQ(readText(dir / "elsewhere"), "precious\n");
}

TEST(Copy, OwnershipOfTheFolder) {
  if (getuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempDir dir;
  std::string root = dir / "ssl";
  writeText(HostDir(root, "app.test") + "/fullchain.pem", "c");
  writeText(HostDir(root, "app.test") + "/privkey.pem", "k");
  writeText(HostDir(root, "app.test") + "/sub/deeper", "d");
  ASSERT_FALSE(ChownHostDir(root, "app.test", 4321, 4322));
  for (const char* name : {"", "/fullchain.pem", "/privkey.pem", "/sub"}) {
    struct stat st {};
    ASSERT_EQ(stat((HostDir(root, "app.test") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << name;
    EXPECT_EQ(st.st_gid, 4322u) << name;
  }
  struct stat deeper {};
  ASSERT_EQ(stat((HostDir(root, "app.test") + "/sub/deeper").c_str(), &deeper), 0);
  EXPECT_EQ(deeper.st_uid, 0u);
}

TEST(StatusReport, ExpiryFromOpenssl) {
  TempDir dir;
  std::string root = dir / "ssl";
  auto [cert, key] = ManagedPaths(root, "app.test");
  fs::create_directories(HostDir(root, "app.test"));
  proc::Cmd c;
  c.program = "openssl";
  c.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=app.test", "-keyout", key,
            "-out", cert};
  ASSERT_FALSE(proc::Run(c).err);
  c.args = {"x509", "-in", cert, "-noout", "-enddate"};
  c.out = proc::Output::Capture;
  std::string expected(strfmt::TrimSpace(proc::Run(c).out).substr(9));

  auto none = Status(root, "app.test");
  EXPECT_FALSE(none.Enabled);
  EXPECT_EQ(none.Provider, "none");
  EXPECT_EQ(none.Expiration, "unknown");

  ASSERT_FALSE(WriteState(root, "app.test", State{true, "self-signed", cert, key, "unsupported", std::nullopt}));
  auto info = Status(root, "app.test");
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.Provider, "self-signed");
  EXPECT_EQ(info.CertFile, cert);
  EXPECT_EQ(info.KeyFile, key);
  EXPECT_EQ(info.AutoRenew, "unsupported");
  EXPECT_TRUE(expected.ends_with(" GMT")) << expected;
  EXPECT_EQ(info.Expiration, expected);

  {
    testutil::ScopedEnv noPath("PATH", dir.path());
    EXPECT_EQ(Status(root, "app.test").Expiration, "unknown");
  }
  writeText(cert, "not a certificate\n");
  EXPECT_EQ(Status(root, "app.test").Expiration, "unknown");
}

}  // namespace
}  // namespace zun::ssl
