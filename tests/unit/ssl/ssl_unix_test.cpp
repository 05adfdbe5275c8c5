#include "ssl/ssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "../testutil.h"
#include "osutil/file.h"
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

// A self-signed pair made by the real openssl: <stem>.crt and <stem>.key.
struct TestPair {
  std::string cert;
  std::string key;
};
TestPair makePair(const std::string& dir, const std::string& stem, const std::string& host = "app.test") {
  TestPair p{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  fs::create_directories(dir);
  proc::Cmd c;
  c.program = "openssl";
  c.args = {"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days", "2", "-subj", "/CN=" + host,
            "-keyout", p.key, "-out", p.cert};
  auto r = proc::Run(c);
  EXPECT_FALSE(r.err) << r.err.Message();
  return p;
}

// The same key in the other PEM encoding (PKCS#1 instead of PKCS#8).
std::string reencodedKey(const std::string& keyFile) {
  proc::Cmd c;
  c.program = "openssl";
  c.args = {"pkey", "-in", keyFile, "-traditional"};
  c.out = proc::Output::Capture;
  auto r = proc::Run(c);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.out;
}

TEST(Copy, ComparesByDigestAndRewritesBoth) {
  TempDir dir;
  std::string root = dir / "ssl";
  auto one = makePair(dir / "made", "one");
  auto two = makePair(dir / "made", "two");
  writeText(dir / "src/fullchain.pem", readText(one.cert));
  writeText(dir / "src/privkey.pem", readText(one.key));
  // Root may hand the copies to anyone; others to themselves only.
  uint32_t uid = getuid() == 0 ? 4321 : getuid();
  uint32_t gid = getuid() == 0 ? 4321 : getgid();

  auto first = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->changed);
  auto [cert, key] = ManagedPaths(root, "app.test");
  EXPECT_EQ(first->cert, cert);
  EXPECT_EQ(first->key, key);
  EXPECT_EQ(readText(cert), readText(one.cert));
  EXPECT_EQ(readText(key), readText(one.key));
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

  // Only the key's bytes differ (the same key, encoded otherwise): both
  // files are written again.
  std::string traditional = reencodedKey(one.key);
  writeText(dir / "src/privkey.pem", traditional);
  auto renewed = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  EXPECT_TRUE(renewed->changed);
  EXPECT_NE(idOf(cert).ino, certBefore.ino);
  EXPECT_EQ(readText(key), traditional);

  // A managed file that cannot be read counts as different.
  fs::remove(key);
  auto missing = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->changed);
  EXPECT_EQ(readText(key), traditional);

  // A missing source is the read's own error; nothing is touched.
  auto noSource = CopyCertificate(root, "app.test", dir / "src/none.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_FALSE(noSource.has_value());
  EXPECT_EQ(noSource.error().Message(), "open " + dir / "src/none.pem" + ": no such file or directory");

  // A source whose key is another certificate's, or that is no
  // certificate at all, is refused before anything is written.
  certBefore = idOf(cert);
  writeText(dir / "src/privkey.pem", readText(two.key));
  auto mismatched = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().Message(), "private key " + dir / "src/privkey.pem" +
                                              " does not match certificate " + dir / "src/fullchain.pem");
  writeText(dir / "src/fullchain.pem", "CERT garbage\n");
  auto garbage = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", uid, gid);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().Message().starts_with("cannot load certificate " + dir / "src/fullchain.pem" + ": "))
      << garbage.error().Message();
  EXPECT_EQ(idOf(cert), certBefore);
  EXPECT_EQ(readText(cert), readText(one.cert));
  EXPECT_EQ(readText(key), traditional);

  // A link in place of a managed file is never written through.
  writeText(dir / "elsewhere", "precious\n");
  fs::remove(cert);
  fs::create_symlink(dir / "elsewhere", cert);
  writeText(dir / "src/fullchain.pem", readText(two.cert));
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
  // A file of root's in a folder another account can change may be a
  // second name of one of root's own: never given away.
  ASSERT_EQ(chown((HostDir(root, "app.test")).c_str(), 4000, 4000), 0);
  ASSERT_TRUE(ChownHostDir(root, "app.test", 4321, 4322));
  struct stat kept {};
  ASSERT_EQ(stat((HostDir(root, "app.test") + "/fullchain.pem").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 0u);
  for (const char* name : {"/fullchain.pem", "/privkey.pem"}) {
    ASSERT_EQ(chown((HostDir(root, "app.test") + name).c_str(), 4000, 4000), 0);
  }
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

TEST(Issue, CertbotArguments) {
  TempDir dir;
  testutil::ScopedEnv store("ZUN_LETSENCRYPT_DIR", dir / "le");
  EXPECT_EQ(LetsEncryptCertDir("app.test"), dir / "le/live/app.test");
  EXPECT_EQ(letsEncryptRenewalConf("app.test"), dir / "le/renewal/app.test.conf");
  const std::vector<std::string> head = {"certonly", "--webroot", "-w", "/w/acme", "-d", "app.test"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> aliases;
    std::string hook;
    Registration reg;
    const char* known;  // a path of certbot's store that exists, or nullptr
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first, terms accepted", {}, "H", {true, "ops@example.com"}, nullptr,
       with({"--renew-hook", "H", "--non-interactive", "--agree-tos", "--email", "ops@example.com"})},
      {"first, nothing configured", {}, "H", {}, nullptr, with({"--renew-hook", "H", "--non-interactive"})},
      {"aliases in order, no hook", {"b.test", "c.test"}, "", {true, ""}, nullptr,
       with({"-d", "b.test", "-d", "c.test", "--non-interactive", "--agree-tos"})},
      {"renewal settings known", {}, "H", {true, "ops@example.com"}, "renewal/app.test.conf",
       with({"--renew-hook", "H", "--non-interactive", "--keep-until-expiring"})},
      {"live folder known", {}, "", {}, "live/app.test/", with({"--non-interactive", "--keep-until-expiring"})},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "le");
    if (c.known) {
      std::string known = dir / ("le/" + std::string(c.known));
      if (known.ends_with("/")) {
        fs::create_directories(known);
      } else {
        writeText(known, "");
      }
    }
    EXPECT_EQ(certbotIssueArgs("app.test", c.aliases, "/w/acme", c.hook, c.reg), c.want) << c.name;
  }
}

TEST(Issue, CertbotAbsentOrNoWebroot) {
  TempDir dir;
  {
    testutil::ScopedEnv noPath("PATH", dir.path());
    EXPECT_EQ(IssueLetsEncrypt("app.test", {}, "/w", "", {}).Message(), "certbot not found");
    EXPECT_EQ(RenewLetsEncrypt().Message(), "certbot not found");
  }
  writeText(dir / "bin/certbot", "#!/bin/sh\necho ran >> " + dir / "ran" + "\n");
  fs::permissions(dir / "bin/certbot", fs::perms::owner_all);
  testutil::ScopedEnv path("PATH", dir / "bin");
  EXPECT_EQ(IssueLetsEncrypt("app.test", {}, "", "", {}).Message(), "no ACME webroot configured; run zun setup");
  EXPECT_TRUE(IssueLetsEncrypt("-app.test", {}, "/w", "", {}));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(Issue, RenewalHookInSettings) {
  TempDir dir;
  testutil::ScopedEnv store("ZUN_LETSENCRYPT_DIR", dir.path());
  struct Case {
    const char* text;  // nullptr: no file
    bool ok;
    bool has;
  };
  const Case cases[] = {
      {"renew_hook = env ZUN_HOME=/w zun ssl sync a.test\n", true, true},
      {"[renewalparams]\ndeploy_hook = x\n", true, true},
      {"[renewalparams]\nauthenticator = webroot\n", true, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "renewal");
    if (c.text) writeText(dir / "renewal/app.test.conf", c.text);
    auto got = RenewalConfHasRenewHook("app.test");
    ASSERT_EQ(got.has_value(), c.ok) << (c.text ? c.text : "no file");
    if (got) {
      EXPECT_EQ(*got, c.has) << c.text;
    }
  }
}

std::string opensslText(const std::string& cert) {
  proc::Cmd c;
  c.program = "openssl";
  c.args = {"x509", "-in", cert, "-noout", "-subject", "-ext", "subjectAltName", "-startdate", "-enddate"};
  c.out = proc::Output::Capture;
  return proc::Run(c).out;
}

TEST(Issue, SelfSignedPair) {
  TempDir dir;
  std::string root = dir / "ssl";
  auto pair = IssueSelfSigned(root, "a.test", {"b.test", "c.test"});
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  auto [cert, key] = ManagedPaths(root, "a.test");
  EXPECT_EQ(pair->cert, cert);
  EXPECT_EQ(pair->key, key);
  std::string text = opensslText(cert);
  EXPECT_NE(text.find("subject=CN = a.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:a.test, DNS:b.test, DNS:c.test\n"), std::string::npos) << text;
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_FALSE(CheckPair(readText(cert), readText(key), cert, key));
  // 825 days between the two dates.
  auto date = [&](const char* label) {
    size_t at = text.find(label);
    std::string value = text.substr(at + strlen(label), text.find('\n', at) - at - strlen(label));
    struct tm tm {};
    strptime(value.c_str(), "%b %d %H:%M:%S %Y", &tm);
    return timegm(&tm);
  };
  EXPECT_EQ(date("notAfter=") - date("notBefore="), 825 * 86400);
  EXPECT_EQ(std::vector<std::string>{}, [&] {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(HostDir(root, "a.test"))) left.push_back(e.path().filename());
    std::erase(left, "fullchain.pem");
    std::erase(left, "privkey.pem");
    return left;
  }());

  // A second issue replaces the pair whole.
  std::string before = readText(key);
  ASSERT_TRUE(IssueSelfSigned(root, "a.test", {}).has_value());
  EXPECT_NE(readText(key), before);
  EXPECT_FALSE(CheckPair(readText(cert), readText(key), cert, key));

  TempDir empty;
  testutil::ScopedEnv noPath("PATH", empty.path());
  EXPECT_EQ(IssueSelfSigned(root, "a.test", {}).error().Message(), "openssl not found");
}

TEST(Issue, CustomPairIsCheckedBeforeItIsPutInPlace) {
  TempDir dir;
  std::string root = dir / "ssl";
  auto one = makePair(dir / "made", "one");
  auto two = makePair(dir / "made", "two");
  writeText(dir / "made/encrypted.key", "");
  {
    proc::Cmd c;
    c.program = "openssl";
    c.args = {"pkey", "-in", one.key, "-aes256", "-passout", "pass:secret", "-out", dir / "made/encrypted.key"};
    ASSERT_FALSE(proc::Run(c).err);
  }
  fs::create_directories(dir / "made/folder.key");
  writeText(dir / "made/garbage.crt", "not a certificate\n");

  auto placed = InstallCustom(root, "app.test", one.cert, one.key);
  ASSERT_TRUE(placed.has_value()) << placed.error().Message();
  auto [cert, key] = ManagedPaths(root, "app.test");
  EXPECT_EQ(readText(cert), readText(one.cert));
  EXPECT_EQ(readText(key), readText(one.key));
  EXPECT_EQ(modeOf(cert), 0644u);
  EXPECT_EQ(modeOf(key), 0600u);

  struct Case {
    std::string cert, key, want;  // want: the message, or its start when it ends in ": "
  };
  const Case cases[] = {
      {dir / "made/none.crt", one.key, "certificate file not found: " + dir / "made/none.crt"},
      {one.cert, dir / "made/none.key", "private key file not found: " + dir / "made/none.key"},
      {two.cert, one.key, "private key " + one.key + " does not match certificate " + two.cert},
      {dir / "made/garbage.crt", one.key, "cannot load certificate " + dir / "made/garbage.crt" + ": "},
      {one.cert, dir / "made/encrypted.key", "cannot load private key " + dir / "made/encrypted.key" + ": "},
      {one.cert, dir / "made/folder.key", "read " + dir / "made/folder.key" + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto got = InstallCustom(root, "app.test", c.cert, c.key);
    ASSERT_FALSE(got.has_value()) << c.want;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    EXPECT_EQ(readText(cert), readText(one.cert)) << c.want;
    EXPECT_EQ(readText(key), readText(one.key)) << c.want;
  }
}

// The entries of a folder, by name.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What a stopped removal or pair change left beside a host's folder: the
// folder a removal renamed aside (the key still in it), and a host folder
// that an exchange of renames left under its side name, which goes back.
TEST(Store, LeftoversBesideHostFoldersAreCleared) {
  TempDir dir;
  std::string root = dir / "ssl";
  writeText(pairStagingDir(root, "b.test") + "/privkey.pem", "key");
  writeText(osutil::ExchangeSide(pairStagingDir(root, "c.test")) + "/ssl.json", "{}");
  writeText(pairStagingDir(root, "c.test") + "/ssl.json", "{\"new\": true}");
  writeText(root + "/hosts/.zun-pair-..", "not a host");
  writeText(HostDir(root, "d.test") + "/privkey.pem", "key");
  EXPECT_EQ(HostsWithPairLeftovers(root), (std::vector<std::string>{"b.test", "c.test"}));
  for (const char* host : {"b.test", "c.test"}) ASSERT_FALSE(ClearPairLeftovers(root, host)) << host;
  EXPECT_EQ(readText(stateFile(root, "c.test")), "{}");
  EXPECT_EQ(HostsWithPairLeftovers(root), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(HostDir(root, "b.test")));

  // A removal takes the folder aside in one step, then empties it there.
  ASSERT_FALSE(RemoveHostDir(root, "d.test"));
  EXPECT_FALSE(fs::exists(HostDir(root, "d.test")));
  EXPECT_FALSE(fs::exists(pairStagingDir(root, "d.test")));
  EXPECT_EQ(namesIn(root + "/hosts"), (std::vector<std::string>{".zun-pair-..", "c.test"}));
}

TEST(Issue, APairChangesWholeOrNotAtAll) {
  TempDir dir;
  std::string root = dir / "ssl";
  auto one = makePair(dir / "made", "one");
  auto two = makePair(dir / "made", "two");
  auto [cert, key] = ManagedPaths(root, "app.test");
  std::string aside = pairStagingDir(root, "app.test");
  EXPECT_EQ(aside, root + "/hosts/.zun-pair-app.test");

  ASSERT_TRUE(InstallCustom(root, "app.test", one.cert, one.key).has_value());
  ASSERT_FALSE(WriteState(root, "app.test", State{true, "custom", cert, key, "unsupported", true}));
  std::string record = readText(stateFile(root, "app.test"));

  // A pair before, and a step fails after both files are written (a
  // record too large to carry): the host's folder is untouched.
  writeText(syncFile(root, "app.test"), std::string(2 << 20, ' '));
  auto failed = placePair(root, "app.test", readText(two.cert), readText(two.key), 0644, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "read " + syncFile(root, "app.test") + ": larger than 1048576 bytes");
  EXPECT_EQ(readText(cert), readText(one.cert));
  EXPECT_EQ(readText(key), readText(one.key));
  EXPECT_FALSE(fs::exists(aside));
  fs::remove(syncFile(root, "app.test"));

  // The change takes place with the records carried over, and can be
  // undone while the previous folder waits beside it.
  {
    auto placed = placePair(root, "app.test", readText(two.cert), readText(two.key), 0644, std::nullopt);
    ASSERT_TRUE(placed.has_value()) << placed.error().Message();
    EXPECT_EQ(readText(cert), readText(two.cert));
    EXPECT_EQ(readText(key), readText(two.key));
    EXPECT_EQ(modeOf(cert), 0644u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(readText(stateFile(root, "app.test")), record);
    EXPECT_EQ(modeOf(stateFile(root, "app.test")), 0600u);
    EXPECT_EQ(readText(aside + "/fullchain.pem"), readText(one.cert));
    ASSERT_FALSE(placed->change.Rollback());
    EXPECT_EQ(readText(cert), readText(one.cert));
    EXPECT_EQ(readText(key), readText(one.key));
    EXPECT_EQ(readText(stateFile(root, "app.test")), record);
  }
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(namesIn(HostDir(root, "app.test")), (std::vector<std::string>{"fullchain.pem", "privkey.pem", "ssl.json"}));

  // A change that is kept: the previous folder goes when it ends. What a
  // stopped run left beside the host's folder is cleared first.
  writeText(aside + "/fullchain.pem", "left by a stopped run\n");
  {
    auto kept = placePair(root, "app.test", readText(two.cert), readText(two.key), 0644, std::nullopt);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  }
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(readText(cert), readText(two.cert));
  EXPECT_EQ(readText(key), readText(two.key));

  // The first pair of a host undone: no folder again.
  {
    auto first = placePair(root, "b.test", readText(one.cert), readText(one.key), 0644, std::nullopt);
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->change.Rollback());
  }
  EXPECT_FALSE(fs::exists(HostDir(root, "b.test")));
  EXPECT_FALSE(fs::exists(pairStagingDir(root, "b.test")));
}

// Sets or clears the immutable flag of a folder; false where the file
// system or the rights do not allow it.
bool setImmutable(const std::string& dir, bool on) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// A rollback that cannot trade the folders back (the hosts folder made
// immutable) keeps the previous pair beside the host's folder, names it,
// and the end of the change leaves it there.
TEST(PlacePair, FailedRollbackKeepsThePreviousPair) {
  TempDir dir;
  std::string root = dir / "ssl";
  auto one = makePair(dir / "made", "one");
  auto two = makePair(dir / "made", "two");
  {
    auto first = placePair(root, "app.test", readText(one.cert), readText(one.key), 0644, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
  }
  std::string hosts = root + "/hosts";
  std::string aside = pairStagingDir(root, "app.test");
  auto [cert, key] = ManagedPaths(root, "app.test");
  std::string message;
  {
    auto placed = placePair(root, "app.test", readText(two.cert), readText(two.key), 0644, std::nullopt);
    ASSERT_TRUE(placed.has_value()) << placed.error().Message();
    if (!setImmutable(hosts, true)) GTEST_SKIP() << "the file system cannot make " << hosts << " immutable";
    Error err = placed->change.Rollback();
    ASSERT_TRUE(err);
    message = err.Message();
  }
  ASSERT_TRUE(setImmutable(hosts, false));
  EXPECT_NE(message.find("is kept as it is, in " + aside), std::string::npos) << message;
  EXPECT_EQ(readText(aside + "/fullchain.pem"), readText(one.cert));
  EXPECT_EQ(readText(aside + "/privkey.pem"), readText(one.key));
  EXPECT_EQ(readText(cert), readText(two.cert));
  EXPECT_EQ(readText(key), readText(two.key));
}

}  // namespace
}  // namespace zun::ssl
