// doctor through the binary, text and JSON: the environment fields and the
// workspace check, the web-server rows of the configured provider, and the
// security findings (tree owners, the configured operator, loose .env
// files, certificate renewal schedules). Each test runs in its own mount
// namespace (netns-run.sh): the machine's certbot schedules are hidden
// behind empty folders and, where a test needs one, a cron entry is put
// there. The tree's owners are root and the test account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "jsonio/jsonio.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

// The lines of one section of the text report: after its name, up to the
// first empty line.
std::string section(const std::string& out, const std::string& name) {
  size_t at = out.find("\n" + name + "\n");
  if (at == std::string::npos) return "<no section " + name + ">";
  at += name.size() + 2;
  std::string lines;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos || end == at) break;
    lines += out.substr(at, end + 1 - at);
    at = end + 1;
  }
  return lines;
}

std::string machineWord() {
  std::string m = Sh("uname -m").out;
  m = m.substr(0, m.find('\n'));
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

std::string nginxVersion() {
  std::string v = Sh("nginx -v 2>&1").out;
  return v.substr(15, v.find('\n') - 15);  // after "nginx version: "
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces() || !CanRunAsTestUser()) GTEST_SKIP() << "needs root, the test account and netns-run.sh";
    // The schedules doctor looks for, hidden; the cron folder is this
    // test's own and empty.
    for (const char* dir : {"/etc/cron.d", "/etc/cron.daily", "/usr/lib/systemd/system", "/etc/systemd/system"}) {
      if (fs::is_directory(dir)) Sh(std::string("mount -t tmpfs tmpfs ") + dir);
    }
    ASSERT_TRUE(fs::is_directory("/etc/cron.d")) << "the cron folder stands for the schedule";
    sb = std::make_unique<Sandbox>();
    sb->InitWorkspace();
  }

  std::string domains() const { return sb->zunHome + "/domains"; }
  void services(const std::string& domain, const std::string& list) {
    sb->Write(domains() + "/" + domain + "/services.config.json",
              "{\"domain\": \"" + domain + "\", \"services\": [" + list + "]}\n");
  }
  void own(const std::string& path, const std::string& account) { Sh("chown -R " + account + " '" + path + "'"); }

  std::unique_ptr<Sandbox> sb;
};

TEST_F(DoctorTest, MissingWorkspaceFailsWithoutSecurityLines) {
  fs::remove_all(sb->zunHome);
  auto r = sb->Zun({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("ZUN Doctor\n==========\n\nEnvironment\n")) << r.out;
  EXPECT_EQ(section(r.out, "Environment"),
            "  OS            : Linux\n"
            "  Build         : linux/" + machineWord() + "\n"
            "  ZUN_ENV       : development\n"
            "  ZUN_HOME      : " + sb->zunHome + "\n"
            "  Config        : " + sb->configFile + "\n"
            "  Host Provider : nginx\n"
            "  ✗ Workspace not initialized (run: zun setup)\n");
  EXPECT_EQ(section(r.out, "Security"), "");
  EXPECT_TRUE(r.out.ends_with("\nSecurity\n\n")) << r.out;
  EXPECT_NE(section(r.out, "Runtimes").find("  ✓ Nginx (active) " + nginxVersion() + "\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(sb->zunHome)) << "doctor makes nothing";

  auto j = sb->Zun({"doctor", "--json"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, "");
  auto doc = jsonio::Parse(j.out);
  ASSERT_TRUE(doc.has_value()) << j.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "environment", "checks", "failed"}));
  EXPECT_EQ((*doc)["schema"], 1);
  EXPECT_EQ((*doc)["failed"], true);
  ASSERT_EQ((*doc)["environment"].size(), 6u);
  EXPECT_EQ((*doc)["environment"][3], jsonio::Parse("{\"label\": \"ZUN_HOME\", \"value\": \"" + sb->zunHome + "\"}").value());
  EXPECT_EQ((*doc)["checks"][0],
            jsonio::Parse(R"j({"section": "Environment", "level": "fail",
                                "message": "Workspace not initialized (run: zun setup)"})j").value());
  for (const auto& c : (*doc)["checks"]) {
    EXPECT_NE(c["section"], "Security") << c.dump();
    EXPECT_FALSE(c.contains("notes")) << c.dump();
  }
}

// The active web server missing fails the report; the other one missing
// prints nothing. nginx is hidden behind a file without execute bits, in
// this test's mount namespace only.
TEST_F(DoctorTest, MissingActiveServerFails) {
  auto before = sb->Zun({"doctor"});
  ASSERT_EQ(before.status, 0) << "the machine has every runtime doctor requires\n" << before.out;
  sb->Write(sb->Path("not-a-program"), "");
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx", "/usr/local/bin/nginx"}) {
    if (fs::exists(path)) Sh("mount --bind '" + sb->Path("not-a-program") + "' " + path);
  }
  auto r = sb->Zun({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::string runtimes = section(r.out, "Runtimes");
  EXPECT_TRUE(runtimes.starts_with("  ✗ Nginx not installed (host provider mismatch)\n  ✓ Apache ")) << runtimes;
  auto j = sb->Zun({"doctor", "--json"});
  EXPECT_EQ(j.status, 1);
  auto doc = jsonio::Parse(j.out);
  ASSERT_TRUE(doc.has_value()) << j.out;
  EXPECT_EQ((*doc)["failed"], true);

  sb->Write(sb->configFile, "host_provider=apache\n");
  auto apache = sb->Zun({"doctor"});
  EXPECT_EQ(apache.status, 0) << apache.out;
  EXPECT_TRUE(section(apache.out, "Runtimes").starts_with("  ✓ Apache (active) ")) << apache.out;
  EXPECT_EQ(apache.out.find("Nginx"), std::string::npos) << apache.out;
}

// A configured name that no provider knows: neither server is active, so
// no row fails for a missing server and none is marked active.
TEST_F(DoctorTest, UnknownProviderHasNoActiveServer) {
  sb->Write(sb->configFile, "host_provider=skip\n");
  auto r = sb->Zun({"doctor"});
  EXPECT_NE(section(r.out, "Environment").find("  Host Provider : skip\n"), std::string::npos) << r.out;
  std::string runtimes = section(r.out, "Runtimes");
  EXPECT_NE(runtimes.find("  ✓ Nginx " + nginxVersion() + "\n"), std::string::npos) << runtimes;
  EXPECT_EQ(runtimes.find("(active)"), std::string::npos) << runtimes;
  EXPECT_EQ(runtimes.find("host provider mismatch"), std::string::npos) << runtimes;
  EXPECT_EQ(section(r.out, "Security"), "  ✓ No world-readable .env files found under ZUN_HOME\n");
}

// A workspace root that belongs to root while the test account runs
// doctor (the lock file is root's too and opens read-only). The printed fix
// quotes the root, so a space or a "$" in it cannot name other paths.
TEST_F(DoctorTest, WorkspaceOwnedByRoot) {
  for (const std::string leaf : {"zun", "my $HOME zun"}) {
    Sandbox user(kTestUser);
    user.zunHome = user.root + "/" + leaf;
    user.InitWorkspace();
    Sh("touch '" + user.zunHome + "/.zun.lock' && chown -R root:root '" + user.zunHome + "'");
    auto r = user.Zun({"doctor"});
    EXPECT_EQ(section(r.out, "Security"),
              "  ⚠ ZUN_HOME (" + user.zunHome + ") is owned by root, but you are not\n"
              "[INFO] Certificate sync cannot run while it is. Fix: sudo chown -R $(id -un) '" + user.zunHome + "'\n"
              "  ✓ No world-readable .env files found under ZUN_HOME\n")
        << r.out << r.err;
    EXPECT_EQ(fs::status(user.zunHome).permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(Sh("stat -c %U '" + user.zunHome + "'").out, "root\n") << "doctor changes no owner";
  }
}

// Owners of the domain folders, service folders and document roots, in
// numeric order, against the configured operator or the running account.
TEST_F(DoctorTest, TreeOwners) {
  services("com-example", R"({"name": "web", "type": "static"}, {"name": "api", "type": "node"})");
  sb->Mkdir(domains() + "/com-example/web/public");
  sb->Mkdir(domains() + "/com-example/api");
  own(domains() + "/com-example/api", kTestUser);
  std::string root = domains() + "/com-example";
  std::string api = root + "/api";
  const std::string me = "root";

  struct Case {
    std::string config;
    std::string security;
  };
  const std::vector<Case> cases = {
      {"",
       "  ⚠ Service tree is split across 2 accounts -- zun assumes one operator\n"
       "      root owns " + root + "\n"
       "      zuntest owns " + api + "\n"
       "[INFO] You are currently " + me + ". Whichever account did not create a directory cannot write it,\n"
       "[INFO] so `zun deploy` and `zun source pull` will fail for that half of the tree.\n"
       "[INFO] Set zun_user in " + sb->zunHome + "/configs/host.env to name the account they should all be.\n"},
      {"zun_user=zuntest\n",
       "  ⚠ 1 director(ies) are not owned by the configured zun account (zuntest)\n"
       "      root owns " + root + "\n"
       "[INFO] Fix, per service: zun service chown <domain>/<service>\n"},
      {"zun_user=nobody-here\n",
       "  ⚠ 2 director(ies) are not owned by the configured zun account (nobody-here)\n"
       "      root owns " + root + "\n"
       "      zuntest owns " + api + "\n"
       "[INFO] Fix, per service: zun service chown <domain>/<service>\n"},
  };
  for (const auto& c : cases) {
    sb->Write(sb->configFile, c.config);
    auto r = sb->Zun({"doctor"});
    EXPECT_EQ(section(r.out, "Security"),
              c.security + "  ✓ No world-readable .env files found under ZUN_HOME\n")
        << c.config;
  }

  // One owner: the configured account, the running one, or another.
  own(root, kTestUser);
  sb->Write(sb->configFile, "zun_user=zuntest\n");
  EXPECT_NE(sb->Zun({"doctor"}).out.find(
                "\n  ✓ Service tree is owned by the configured zun account (zuntest)\n"),
            std::string::npos);
  sb->Write(sb->configFile, "");
  auto other = sb->Zun({"doctor"});
  EXPECT_NE(other.out.find("\n  ⚠ Service tree is owned by zuntest, but you are running zun as root\n"
                           "[INFO] Nothing pins that down yet. Set zun_user in " +
                           sb->zunHome + "/configs/host.env to make it the account zun expects.\n"),
            std::string::npos)
      << other.out;
  own(root, "root");
  EXPECT_NE(sb->Zun({"doctor"}).out.find("\n  ✓ Service tree is owned by a single account (root)\n"),
            std::string::npos);

  // The JSON form carries the items and notes of each check, in order.
  own(api, kTestUser);
  auto j = sb->Zun({"doctor", "--json"});
  auto doc = jsonio::Parse(j.out);
  ASSERT_TRUE(doc.has_value()) << j.out;
  auto want = jsonio::Parse(R"({"section": "Security", "level": "warn",
      "message": "Service tree is split across 2 accounts -- zun assumes one operator"})").value();
  want["notes"] = jsonio::StringArray(
      {"root owns " + root, "zuntest owns " + api,
       "You are currently root. Whichever account did not create a directory cannot write it,",
       "so `zun deploy` and `zun source pull` will fail for that half of the tree.",
       "Set zun_user in " + sb->zunHome + "/configs/host.env to name the account they should all be."});
  bool seen = false;
  for (const auto& c : (*doc)["checks"]) seen = seen || c == want;
  EXPECT_TRUE(seen) << j.out;
  auto text = sb->Zun({"doctor"});
  EXPECT_EQ(j.status, text.status);
  EXPECT_EQ((*doc)["failed"], text.status == 1);
}

// Only regular files named .env or .env.* with a permission bit for other
// accounts are listed; a link is never listed (nor followed).
TEST_F(DoctorTest, LooseEnvFiles) {
  std::string web = domains() + "/com-example/web";
  std::string outside = sb->Path("outside");
  sb->Write(outside + "/.env", "SECRET=1\n");
  fs::create_directories(outside + "/tree");
  sb->Write(outside + "/tree/.env", "SECRET=2\n");
  struct File {
    std::string path;
    int mode;
  };
  const std::vector<File> files = {
      {web + "/.env", 0644},         {web + "/.env.local", 0602}, {domains() + "/com-example/api/.env", 0640},
      {web + "/.envrc", 0644},       {web + "/x.env", 0644},      {web + "/public/.env.example", 0604},
      {outside + "/.env", 0644},     {outside + "/tree/.env", 0644},
  };
  for (const auto& f : files) {
    sb->Write(f.path, "A=1\n");
    chmod(f.path.c_str(), f.mode);
  }
  fs::create_symlink(outside + "/.env", web + "/.env.prod");
  fs::create_symlink(outside + "/tree", web + "/linked");

  auto r = sb->Zun({"doctor"});
  EXPECT_EQ(section(r.out, "Security"),
            "  ✓ Service tree is owned by a single account (root)\n"
            "  ⚠ .env file(s) readable by any account on this machine -- 3 found:\n"
            "      " + web + "/.env\n"
            "      " + web + "/.env.local\n"
            "      " + web + "/public/.env.example\n"
            "[INFO] Fix: find -H '" + sb->zunHome + "' -type f \\( -name '.env' -o -name '.env.*' \\) -exec chmod 640 {} +\n"
            "[INFO] (0640, not 0600: a service running under its own account reads .env through its group.)\n")
      << r.out;
  EXPECT_EQ(fs::status(outside + "/.env").permissions(), static_cast<fs::perms>(0644)) << "doctor changes nothing";
}

// A workspace root reached through a link is scanned (links under it are
// still not followed), and the printed fix walks it the same way.
TEST_F(DoctorTest, LooseEnvFilesUnderALinkedRoot) {
  std::string real = sb->zunHome;
  std::string link = sb->Path("linked-home");
  fs::create_symlink(real, link);
  sb->zunHome = link;
  std::string env = real + "/domains/com-example/web/.env";
  sb->Write(env, "SECRET=1\n");
  chmod(env.c_str(), 0644);

  auto r = sb->Zun({"doctor"});
  std::string security = section(r.out, "Security");
  EXPECT_NE(security.find("  ⚠ .env file(s) readable by any account on this machine -- 1 found:\n"
                          "      " + link + "/domains/com-example/web/.env\n"
                          "[INFO] Fix: find -H '" + link + "' -type f "),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(security.find("No world-readable"), std::string::npos) << security;

  // The printed fix, run as shown, tightens the file.
  size_t at = r.out.find("[INFO] Fix: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  at += 12;
  auto fix = Sh(r.out.substr(at, r.out.find('\n', at) - at));
  ASSERT_EQ(fix.status, 0) << fix.err;
  EXPECT_EQ(fs::status(env).permissions(), static_cast<fs::perms>(0640));
}

// Hosts whose certificate record names Let's Encrypt (disabled services
// too), with and without a cron entry for certbot.
TEST_F(DoctorTest, CertificateRenewalSchedule) {
  services("com-example",
           R"({"name": "web", "type": "static", "enabled": true, "hosts": ["a.example.com", "b.example.com"]},
              {"name": "old", "type": "static", "enabled": false, "hosts": ["c.example.com"]})");
  auto state = [&](const std::string& host, const std::string& provider) {
    sb->Write(sb->zunHome + "/ssl/hosts/" + host + "/ssl.json",
              "{\"enabled\": true, \"provider\": \"" + provider + "\"}");
  };
  state("a.example.com", "letsencrypt");
  state("b.example.com", "self-signed");
  state("c.example.com", "letsencrypt");

  auto without = sb->Zun({"doctor"});
  EXPECT_NE(section(without.out, "Security")
                .find("  ⚠ 2 Let's Encrypt host(s) but no renewal schedule found on this machine\n"
                      "[INFO] Nothing will renew them, and they expire in 90 days. Check with: sudo certbot renew "
                      "--dry-run\n"
                      "[INFO] Then schedule `certbot renew` (a systemd timer on Linux, a launchd job or cron entry on "
                      "macOS).\n"),
            std::string::npos)
      << without.out;

  sb->Write("/etc/cron.d/certbot", "0 */12 * * * root certbot -q renew\n");
  auto with = sb->Zun({"doctor"});
  EXPECT_NE(section(with.out, "Security").find("  ✓ Certificate renewal is scheduled (2 Let's Encrypt host(s))\n"),
            std::string::npos)
      << with.out;
}

}  // namespace
}  // namespace zun::e2e
