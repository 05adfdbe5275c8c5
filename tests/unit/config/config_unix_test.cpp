#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../testutil.h"

namespace zun::config {
namespace {

using testutil::readText;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

TEST(ParseKV, FormatRules) {
  TempDir dir;
  writeText(dir / "f",
            "# comment\n"
            "plain=value\r\n"
            "no equals here\n"
            "  spaced key = ' quoted value '  \n"
            "dq=\"a # comment\"\n"
            "mismatch=\"abc'\n"
            "=empty key\n"
            "dup=first\n"
            "dup=second\n"
            "eq=a=b=c\n"
            "x=\"\"\n"
            "q='\n"
            "last=no newline");
  auto kv = ParseKV(dir / "f");
  ASSERT_TRUE(kv) << kv.error().Message();
  KV want = {{"plain", "value"},        {"spacedkey", " quoted value "}, {"dq", "\"a"},
             {"mismatch", "\"abc'"},    {"dup", "second"},               {"eq", "a=b=c"},
             {"x", ""},                 {"q", "'"},                      {"last", "no newline"}};
  EXPECT_EQ(*kv, want);
}

TEST(ParseKV, MissingFileIsEmptyOtherFailuresAreErrors) {
  TempDir dir;
  auto missing = ParseKV(dir / "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto folder = ParseKV(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.path() + ": is a directory");
}

TEST(ParseKV, LineLimitIs64KiB) {
  TempDir dir;
  writeText(dir / "ok", "k=" + std::string(65535 - 2, 'v') + "\n");
  EXPECT_TRUE(ParseKV(dir / "ok"));
  writeText(dir / "long", "a=1\nk=" + std::string(65536 - 2, 'v') + "\n");
  auto r = ParseKV(dir / "long");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("line longer than 64 KiB"), std::string::npos);
}

TEST(ParseKV, OnlyRegularFilesAreRead) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero-link");
  writeText(dir / "target", "k=v\n");
  std::filesystem::create_symlink(dir / "target", dir / "file-link");
  struct Case {
    std::string path, err;  // err empty: read
  } cases[] = {
      {dir / "fifo", "read " + (dir / "fifo") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {dir / "zero-link", "read " + (dir / "zero-link") + ": not a regular file"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir / "file-link", ""},
  };
  for (const auto& c : cases) {
    auto kv = ParseKV(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(kv) << c.path << ": " << kv.error().Message();
      EXPECT_EQ(*kv, (KV{{"k", "v"}}));
      continue;
    }
    ASSERT_FALSE(kv) << c.path;
    EXPECT_EQ(kv.error().Message(), c.err);
  }
}

TEST(ParseKV, HugeFilesEndAtTheFirstOverlongLine) {
  TempDir dir;
  // 8 MiB with no line feed: refused after the first 64 KiB.
  {
    std::ofstream out(dir / "zeros", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 8; ++i) out << block;
  }
  auto r = ParseKV(dir / "zeros");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + (dir / "zeros") + ": line longer than 64 KiB");
  // Lines cut by the reader's pieces come out whole, a long one included.
  {
    std::ofstream out(dir / "many");
    for (int i = 0; i < 100000; ++i) out << "k" << i << "=v" << i << "\r\n";
    out << "long=" << std::string(65535 - 5, 'x') << "\n";
  }
  auto many = ParseKV(dir / "many");
  ASSERT_TRUE(many) << many.error().Message();
  ASSERT_EQ(many->size(), 100001u);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ((*many)["k" + std::to_string(i)], "v" + std::to_string(i)) << i;
  EXPECT_EQ((*many)["long"].size(), 65535u - 5);
}

TEST(Helpers, InferAndNormalize) {
  struct Case {
    const char *root, *want;
  } cases[] = {
      {"/srv/zun", "production"}, {"/srv", "production"},       {"/var//zun", "production"},
      {"/opt", "production"},     {"/optional/zun", "development"}, {"/home/op/zun", "development"},
      {"srv/zun", "development"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferEnvironmentFromZunHome(c.root), c.want) << c.root;
  EXPECT_EQ(normalizeSSLProvider(""), "none");
  EXPECT_EQ(normalizeSSLProvider("skip"), "none");
  EXPECT_EQ(normalizeSSLProvider("letsencrypt"), "letsencrypt");
  EXPECT_EQ(unquote("'a'"), "a");
  EXPECT_EQ(unquote("\"a'"), "\"a'");
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(stripSpace(" a b\t\r"), "ab");
}

// Each Load test runs with its own HOME and no inherited zun variables.
class LoadTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv cfg{"ZUN_CONFIG_FILE", std::nullopt};
  ScopedEnv env{"ZUN_ENV", std::nullopt};
  ScopedEnv zh{"ZUN_HOME", std::nullopt};
  ScopedEnv user{"ZUN_USER", std::nullopt};
  ScopedEnv tmp{"TMPDIR", std::nullopt};
};

TEST_F(LoadTest, DefaultsWithNothingConfigured) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Env, "development");
  EXPECT_EQ(c->ConfigFile, dir / "home/.zun/config");
  EXPECT_EQ(c->ZunHome, dir / "home/zun");
  EXPECT_EQ(c->Domains, dir / "home/zun/domains");
  EXPECT_EQ(c->ACME, dir / "home/zun/ssl/acme");
  EXPECT_EQ(c->Tmp, "/tmp");
  EXPECT_EQ(c->HostProvider, "");
  EXPECT_EQ(c->HostProviderName(), "nginx");
  EXPECT_EQ(c->SSLProvider, "");
  EXPECT_EQ(c->SSLProviderName(), "none");
  EXPECT_FALSE(c->PHPEnabled);
  EXPECT_EQ(c->OperatorUser, "");
}

TEST_F(LoadTest, EnvironmentInferredFromRoot) {
  writeText(dir / "home/.zun/config", "zun_home=/srv/zun\n");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Env, "production");
  EXPECT_EQ(c->ZunHome, "/srv/zun");

  // The same root from the environment counts only with a configuration file.
  writeText(dir / "home/.zun/config", "# nothing\n");
  ScopedEnv root("ZUN_HOME", "/srv/zun/");
  auto withFile = Load();
  ASSERT_TRUE(withFile);
  EXPECT_EQ(withFile->Env, "production");
  EXPECT_EQ(withFile->ZunHome, "/srv/zun/");
  EXPECT_EQ(withFile->Domains, "/srv/zun/domains");
  std::filesystem::remove(dir / "home/.zun/config");
  auto without = Load();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->Env, "development");
}

TEST_F(LoadTest, PrecedenceBetweenFileHostEnvAndVariables) {
  std::string ws = dir / "ws";
  writeText(dir / "home/.zun/config",
            "environment=staging\nzun_home=" + ws +
                "\nhost_provider=nginx\nphp_enabled=true\nzun_user=fileuser\nNGINX_BIN=/file/nginx\n"
                "ssl_provider=skip\n");
  writeText(ws + "/configs/host.env",
            "HOST_PROVIDER=apache\nphp_enabled=no\nZUN_USER=envuser\nnginx_bin=/hostenv/nginx\n"
            "APACHE_SITES_ENABLED=/a/enabled\nPHP_FPM_ENDPOINT='unix:/run/php.sock'\n");
  ScopedEnv t("TMPDIR", dir / "tmp");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Env, "staging");
  EXPECT_EQ(c->HostProvider, "nginx");
  EXPECT_FALSE(c->PHPEnabled);
  EXPECT_EQ(c->OperatorUser, "envuser");
  EXPECT_EQ(c->Nginx.Bin, "/file/nginx");
  EXPECT_EQ(c->ApacheSitesEnabled, "/a/enabled");
  EXPECT_EQ(c->PHPFPMEndpoint, "unix:/run/php.sock");
  EXPECT_EQ(c->SSLProvider, "none");
  EXPECT_EQ(c->Tmp, dir / "tmp");

  ScopedEnv u("ZUN_USER", "varuser");
  ScopedEnv e("ZUN_ENV", "production");
  auto v = Load();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->OperatorUser, "varuser");
  EXPECT_EQ(v->Env, "production");
}

TEST_F(LoadTest, PhpSwitchValuesAreCaseSensitive) {
  for (auto [value, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"true", true}, {"1", true}, {"yes", true}, {"True", false}, {"YES", false}, {"on", false}}) {
    writeText(dir / "home/.zun/config", std::string("PHP_ENABLED=") + value + "\n");
    auto c = Load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->PHPEnabled, want) << value;
  }
}

TEST_F(LoadTest, CertbotRegistrationSettings) {
  std::string ws = dir / "ws";
  ScopedEnv root("ZUN_HOME", ws);
  struct Case {
    const char* file;
    const char* hostEnv;
    std::optional<bool> agree;
    const char* email;
  };
  const Case cases[] = {
      {"", "", std::nullopt, ""},
      {"letsencrypt_agree_tos=yes\nletsencrypt_email=ops@example.com\n", "", true, "ops@example.com"},
      {"LETSENCRYPT_AGREE_TOS=true\n", "LETSENCRYPT_EMAIL=h@example.com\n", true, "h@example.com"},
      {"letsencrypt_agree_tos=no\nletsencrypt_email=f@example.com\n",
       "letsencrypt_agree_tos=yes\nletsencrypt_email=h@example.com\n", false, "f@example.com"},
      {"letsencrypt_agree_tos=Yes\n", "", false, ""},
      {"", "letsencrypt_agree_tos=1\n", true, ""},
  };
  for (const auto& c : cases) {
    writeText(dir / "home/.zun/config", c.file);
    writeText(ws + "/configs/host.env", c.hostEnv);
    auto got = Load();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->LetsEncryptAgreeTOS, c.agree) << c.file << "|" << c.hostEnv;
    EXPECT_EQ(got->LetsEncryptEmail, c.email) << c.file << "|" << c.hostEnv;
  }
  // Saved only when set, and read back.
  auto c = Load();
  ASSERT_TRUE(c);
  c->LetsEncryptAgreeTOS = true;
  c->LetsEncryptEmail = "ops@example.com";
  ASSERT_FALSE(c->Save());
  EXPECT_NE(readText(c->ConfigFile).find("certbot_version=\nletsencrypt_agree_tos=true\n"
                                         "letsencrypt_email=ops@example.com\nphp_enabled="),
            std::string::npos);
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LetsEncryptAgreeTOS, true);
  EXPECT_EQ(again->LetsEncryptEmail, "ops@example.com");
}

TEST_F(LoadTest, UnreadableFilesFailTheLoad) {
  std::filesystem::create_directories(dir / "cfgdir");
  ScopedEnv f("ZUN_CONFIG_FILE", dir / "cfgdir");
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "read " + (dir / "cfgdir") + ": is a directory");

  ScopedEnv f2("ZUN_CONFIG_FILE", dir / "none");
  ScopedEnv root("ZUN_HOME", dir / "ws");
  std::filesystem::create_directories(dir / "ws/configs/host.env");
  auto h = Load();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "read " + (dir / "ws/configs/host.env") + ": is a directory");
}

TEST_F(LoadTest, EmptyHomeGivesRelativeDefaults) {
  ScopedEnv h("HOME", "");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ConfigFile, ".zun/config");
  EXPECT_EQ(c->ZunHome, "zun");
  EXPECT_EQ(c->Domains, "zun/domains");
}

TEST_F(LoadTest, TildeIsNotExpanded) {
  writeText(dir / "home/.zun/config", "zun_home=~/zun\n");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ZunHome, "~/zun");
  EXPECT_EQ(c->Logs, "~/zun/logs");
}

TEST_F(LoadTest, SaveWritesTheFixedKeysAndRoundTrips) {
  // The operator's own lines stay, as they were and in their order; old
  // lines of the keys Save writes (aliases included) give way to its own.
  writeText(dir / "home/.zun/config",
            "zun_user=x\nnginx_bin=/old/nginx\n# my servers\r\nNGINX_SITES_ENABLED = /e # kept\nGIT_BIN=/old/git\n"
            "\nextra=1\nPHP_FPM_ENDPOINT=127.0.0.1:9000\nno line end");
  auto c = Load();
  ASSERT_TRUE(c);
  c->Env = "production";
  c->ZunHome = "/srv/zun";
  c->Nginx = {"/usr/sbin/nginx", "nginx version: nginx/1.22.1"};
  c->PHPEnabled = true;
  c->PHPFPMEndpoint = "unix:/run/php/php8.2-fpm.sock";
  c->Git.Bin = "/usr/bin/git#1";
  ASSERT_FALSE(c->Save());
  EXPECT_EQ(readText(c->ConfigFile),
            "environment=production\nzun_home=/srv/zun\nhost_provider=nginx\nnginx_bin=/usr/sbin/nginx\n"
            "nginx_version=nginx version: nginx/1.22.1\napache_bin=\napache_version=\nssl_provider=none\n"
            "certbot_bin=\ncertbot_version=\nphp_enabled=true\nphp_bin=\nphp_version=\nphp_fpm_bin=\n"
            "php_fpm_version=\nPHP_FPM_ENDPOINT=unix:/run/php/php8.2-fpm.sock\nnode_bin=\nnode_version=\n"
            "npm_bin=\nnpm_version=\npm2_bin=\npm2_version=\ngit_bin=/usr/bin/git#1\ngit_version=\n"
            "zun_user=x\n# my servers\r\nNGINX_SITES_ENABLED = /e # kept\n\nextra=1\nno line end\n");
  EXPECT_EQ(std::filesystem::status(c->ConfigFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Git.Bin, "/usr/bin/git");  // everything from "#" on is lost
  EXPECT_EQ(again->OperatorUser, "x");
  EXPECT_EQ(again->NginxSitesEnabled, "/e");
  EXPECT_TRUE(again->PHPEnabled);
}

TEST(SaveHostEnv, WritesOnceWithTheTemplate) {
  TempDir dir;
  std::string path = dir / "configs/host.env";
  ASSERT_FALSE(SaveHostEnv(path, "nginx"));
  std::string text = readText(path);
  EXPECT_TRUE(text.starts_with("HOST_PROVIDER=nginx\n# Optional overrides:\n# NGINX_SITES_AVAILABLE="));
  EXPECT_TRUE(text.ends_with("# PHP_FPM_ENDPOINT=unix:/run/php/php8.4-fpm.sock\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  ASSERT_FALSE(SaveHostEnv(path, "apache"));
  EXPECT_EQ(readText(path), text);
}

}  // namespace
}  // namespace zun::config
