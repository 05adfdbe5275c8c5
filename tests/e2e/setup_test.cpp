// zun setup through the binary, answers piped in. Each test runs in its own
// network, mount and process namespaces (netns-run.sh): the well-known
// PHP-FPM socket folder is an empty tmpfs there, a web server or php is made
// "not installed" by bind-mounting /dev/null over its programs, and a real
// nginx under a temporary prefix serves the default host. Every run goes
// through `timeout`, so a question that never ends fails the test instead
// of holding it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The first non-blank line a program prints, or "not installed".
std::string versionOf(const std::string& program, const std::string& args) {
  auto where = Sh("command -v " + program);
  if (where.status != 0) return "not installed";
  auto r = Sh(program + " " + args + " 2>&1 | sed -n '/[^[:space:]]/{p;q}'");
  std::string line = r.out.substr(0, r.out.find('\n'));
  return line;
}

// Every path under the folder (links not followed), the workspace lock
// left out: what a run that must write nothing may not change.
std::string tree(const std::string& dir) {
  std::string out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".zun.lock") continue;
    out += it->path().string();
    if (it->is_regular_file()) out += " = " + ReadFile(it->path().string());
    out += "\n";
  }
  return out;
}

// The value of one key=value line of the configuration text; "<absent>"
// when no line has the key.
std::string configValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "<absent>";
}

// The questions appear in this order in the text.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << p << "\n--- in ---\n" << text;
    at = found + p.size();
  }
}

const std::vector<std::string> kWorkspaceFolders = {
    "",     "/domains", "/backups",         "/configs",          "/configs/database",
    "/logs", "/ssl",     "/ssl/acme",        "/ssl/acme/.well-known", "/ssl/acme/.well-known/acme-challenge",
    "/tmp", "/scripts", "/bin"};

// Debian's php8.2-fpm tree, which the pool detection finds.
const char* const kDebianFPM = "/etc/php/8.2/fpm";

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
    IsolateSystemFolders();
    // No PHP-FPM socket of the machine's own may be detected, nor its
    // Debian tree (a test that wants it takes the tmpfs away again).
    fs::create_directories("/run/php");
    mount({"-t", "tmpfs", "tmpfs", "/run/php"});
    if (fs::is_directory(kDebianFPM)) mount({"-t", "tmpfs", "tmpfs", kDebianFPM});
    sb = std::make_unique<Sandbox>();
    // A machine that has never been set up: the root comes from the
    // configuration file or the default.
    sb->env["ZUN_HOME"] = std::nullopt;
    bin = sb->Path("bin");
    sb->Mkdir(bin);
    sb->env["PATH"] = bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    sites = sb->Path("sites");
    sb->Mkdir(sites);
    defaultRoot = sb->home + "/zun";
  }

  void mount(const std::vector<std::string>& args) {
    std::string cmd = "mount";
    for (const auto& a : args) cmd += " '" + a + "'";
    auto r = Sh(cmd);
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
  }
  // The program is gone from this test's view: /dev/null over it is not
  // executable.
  void hide(const std::vector<std::string>& programs) {
    for (const auto& p : programs) {
      if (fs::exists(p)) mount({"--bind", "/dev/null", p});
    }
  }
  void hideNginx() { hide({"/usr/sbin/nginx"}); }
  void hideApache() { hide({"/usr/sbin/apachectl", "/usr/sbin/apache2ctl"}); }

  // Site folders in the sandbox and a test and reload that always pass,
  // for runs that only need the default host to be written.
  std::string quietServers() const {
    std::string lines;
    for (const std::string key : {"NGINX_", "APACHE_"}) {
      lines += key + "SITES_AVAILABLE=" + sites + "\n" + key + "SITES_ENABLED=" + sites + "\n" + key + "LOG_DIR=" +
               sites + "\n" + key + "TEST_COMMAND=true\n" + key + "RELOAD_COMMAND=true\n";
    }
    return lines;
  }

  // The configuration file a run saves keeps only the settings setup owns
  // (the web-server overrides belong in host.env); a test that points a
  // later run at its own server adds them again (a later line wins).
  void append(const std::string& lines) const {
    std::string now = fs::exists(sb->configFile) ? sb->Read(sb->configFile) : "";
    sb->Write(sb->configFile, now + lines);
  }
  // The default host answers with the page.
  ::testing::AssertionResult servesPage(const std::string& page) {
    return Eventually(HttpGet, "any.test", "/", Body(ReadFile(page)));
  }

  RunResult setup(const std::optional<std::string>& input = std::nullopt,
                  const std::vector<std::string>& words = {}) {
    std::vector<std::string> args = {"30", Program("zun"), "setup"};
    args.insert(args.end(), words.begin(), words.end());
    return sb->Run("timeout", args, input);
  }

  std::unique_ptr<Sandbox> sb;
  std::string bin;
  std::string sites;
  std::string defaultRoot;
};

// A fresh machine and no input at all: every question takes its default,
// the confirmation is yes, the create offer no.
TEST_F(SetupTest, FreshMachineTakesEveryDefault) {
  hideNginx();
  hideApache();
  std::string php = versionOf("php", "--version");
  ASSERT_NE(php, "not installed");
  std::string openssl = versionOf("openssl", "version");
  std::string certbot = versionOf("certbot", "--version");

  auto r = setup();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "ZUN Setup Wizard\n================\n\n"
            "\nSelect Web Server Provider\n1. nginx : not installed\n2. apache : not installed\n3. skip\n"
            "[INFO] nginx/apache not installed. Install one, then re-run zun setup, or choose skip.\n"
            "\nDefault SSL Provider\n1. self-signed : " + openssl + "\n2. letsencrypt : " + certbot +
                " (not available)\n3. skip/none\n"
                "\nPHP / PHP-FPM\nphp     : " + php + "\nphp-fpm : not installed\n"
                "\nSetup Summary\n=============\n"
                "environment  : development\n"
                "ZUN_HOME     : " + defaultRoot + "\n"
                "host_provider: skip\n"
                "ssl_provider : self-signed\n"
                "php_fpm      : not configured (PHP services will fail preflight)\n"
                "config       : " + sb->configFile + "\n\n"
                "[OK] Config written: " + sb->configFile + "\n"
                "[OK] ZUN_HOME ready: " + defaultRoot + "\n");
  EXPECT_EQ(r.err,
            "Select Environment (1=Production, 2=Development) [2]: "
            "Select ZUN_HOME (1=Default: " + defaultRoot + ", 2=Custom) [1]: "
            "Choose [3]: Choose [1]: "
            "[WARN] No PHP-FPM endpoint found at the usual unix socket locations or in php-fpm's own config.\n"
            "Enter PHP-FPM endpoint (unix:/path/to.sock or host:port), or leave blank to configure later []: "
            "Proceed with setup? [Y/n]: "
            "Would you like to create your first website? (y to run zun create) [y/N]: ");

  EXPECT_EQ(sb->Read(sb->configFile),
            "environment=development\nzun_home=" + defaultRoot +
                "\nhost_provider=skip\nnginx_bin=\nnginx_version=\napache_bin=\napache_version=\n"
                "ssl_provider=self-signed\ncertbot_bin=\ncertbot_version=\n"
                "php_enabled=true\nphp_bin=/usr/bin/php\nphp_version=" + php +
                "\nphp_fpm_bin=\nphp_fpm_version=\n"
                "node_bin=\nnode_version=\nnpm_bin=\nnpm_version=\npm2_bin=\npm2_version=\ngit_bin=\ngit_version=\n");
  EXPECT_EQ(modeOf(sb->configFile), 0600u);
  EXPECT_EQ(modeOf(sb->home + "/.zun"), 0755u);

  // The 13 folders, host.env, and nothing else (the root did not exist, so
  // no lock was taken there).
  std::set<std::string> expected;
  for (const auto& rel : kWorkspaceFolders) {
    if (!rel.empty()) expected.insert(defaultRoot + rel);
    EXPECT_TRUE(fs::is_directory(defaultRoot + rel)) << rel;
  }
  expected.insert(defaultRoot + "/configs/host.env");
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(defaultRoot)) found.insert(e.path().string());
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(sb->Read(defaultRoot + "/configs/host.env").starts_with("HOST_PROVIDER=skip\n# Optional overrides:\n"));
}

// A stray word is refused before anything is asked; a declined summary
// leaves the disk as it was.
TEST_F(SetupTest, RefusalsWriteNothing) {
  std::string before = tree(sb->root);
  auto stray = setup("1\n", {"x"});
  EXPECT_EQ(stray.status, 1);
  EXPECT_EQ(stray.out, "");
  EXPECT_EQ(stray.err, "ERROR: unknown option for zun setup: x\n");

  auto declined = setup("\n\n\n\n\nn\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(declined.out.ends_with("config       : " + sb->configFile + "\n\n")) << declined.out;
  EXPECT_TRUE(declined.err.ends_with("Proceed with setup? [Y/n]: ERROR: setup cancelled\n")) << declined.err;
  EXPECT_EQ(tree(sb->root), before);

  // An answer line too long to read (over 64 KiB) is an error that cancels
  // the run: no later question takes it, or the end of the input, for a
  // yes.
  auto tooLong = setup("\n" + std::string(70000, '2') + "\n\n\n\nn\n");
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_TRUE(tooLong.err.ends_with("Proceed with setup? [Y/n]: ERROR: standard input: line longer than 64 KiB\n"))
      << tooLong.err.substr(tooLong.err.size() > 300 ? tooLong.err.size() - 300 : 0);
  EXPECT_EQ(tree(sb->root), before);
}

// A re-run offers what the configuration records. Enter takes the offered
// default; only "1" sets production; "2" keeps an existing root without
// asking for a path.
TEST_F(SetupTest, ReRunOffersTheRecordedValues) {
  sb->InitWorkspace();
  std::string root = sb->zunHome;
  struct Case {
    std::string recorded;  // configuration lines besides the root
    std::string input;
    std::string envDefault, webDefault, sslDefault;
    std::string env, web, ssl;
  };
  std::vector<Case> cases = {
      {"environment=production\nhost_provider=nginx\nssl_provider=none\n", "", "1", "1", "3", "production", "nginx",
       "none"},
      {"environment=development\nhost_provider=apache\nssl_provider=letsencrypt\n", "production\n\n\n1\n", "2", "2", "2",
       "development", "apache", "self-signed"},
      {"environment=production\nhost_provider=skip\nssl_provider=self-signed\n", "", "1", "3", "1", "production", "skip",
       "self-signed"},
      {"environment=development\nhost_provider=nginx\nssl_provider=skip\n", "", "2", "1", "3", "development", "nginx",
       "none"},
      // Nothing recorded for the certificates: production offers letsencrypt,
      // which falls back without a web server.
      {"environment=production\n", "", "1", "3", "2", "production", "skip", "self-signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    sb->Write(sb->configFile, c.recorded + "zun_home=" + root + "\n" + quietServers());
    // The previous row's host.env would record its web server too.
    fs::remove(root + "/configs/host.env");
    auto r = setup(c.input);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectInOrder(r.err, {"Select Environment (1=Production, 2=Development) [" + c.envDefault + "]: ",
                          "Select ZUN_HOME (1=Default: " + defaultRoot + ", 2=Custom: " + root + ") [2]: ",
                          "Choose [" + c.webDefault + "]: ", "Choose [" + c.sslDefault + "]: "});
    EXPECT_EQ(r.err.find("Enter ZUN_HOME"), std::string::npos);
    EXPECT_NE(r.out.find("[OK] Using existing ZUN_HOME: " + root + "\n"), std::string::npos) << r.out;
    std::string saved = sb->Read(sb->configFile);
    EXPECT_EQ(configValue(saved, "environment"), c.env);
    EXPECT_EQ(configValue(saved, "zun_home"), root);
    EXPECT_EQ(configValue(saved, "host_provider"), c.web);
    EXPECT_EQ(configValue(saved, "ssl_provider"), c.ssl);
    // Written, but no server runs here to answer a name no site serves:
    // not said to be configured.
    EXPECT_EQ(r.out.find("[OK] Default host configured"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("[WARN] the default host is configured, but http://no-such-site.invalid (a name no site "
                         "serves) gets no answer (connection refused) on port 80; is " + c.web +
                         " running? (zun run starts it)\n") != std::string::npos,
              c.web != "skip")
        << r.err;
    if (c.web != "skip") {
      EXPECT_TRUE(fs::exists(sites + "/000_zun_default.conf"));
    }
    fs::remove(sites + "/000_zun_default.conf");
  }
}

// The default host under a real nginx: written and served; after a move
// to a new root it is regenerated for it; once current nothing is said.
TEST_F(SetupTest, NginxServesTheDefaultHost) {
  sb->InitWorkspace();
  Nginx nginx(sb->root);
  sb->Write(sb->configFile, "environment=development\nzun_home=" + sb->zunHome + "\n" + nginx.ConfigLines("nginx"));
  nginx.Start();
  std::string version = versionOf("nginx", "-v");
  ASSERT_TRUE(version.starts_with("nginx version: ")) << version;

  auto first = setup();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("1. nginx : " + version.substr(15) + "\n"), std::string::npos) << first.out;
  EXPECT_TRUE(first.out.ends_with("[OK] ZUN_HOME ready: " + sb->zunHome + "\n[OK] Default host configured\n"))
      << first.out << first.err;
  std::string page = sb->zunHome + "/domains/default/web/public/index.html";
  EXPECT_TRUE(servesPage(page));

  // Root 1: the default root, new; the host file named the old one.
  append(nginx.ConfigLines("nginx"));
  auto moved = setup("\n1\n");
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_NE(moved.err.find("[WARN] default host config pointed at a stale path (previous ZUN_HOME?) -- regenerated "
                           "for " + defaultRoot + "\n"),
            std::string::npos)
      << moved.err;
  sb->Write(defaultRoot + "/domains/default/web/public/index.html", "the new root\n");
  EXPECT_TRUE(servesPage(defaultRoot + "/domains/default/web/public/index.html"));

  append(nginx.ConfigLines("nginx"));
  auto again = setup();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("Default host"), std::string::npos) << again.out;
  EXPECT_EQ(again.err.find("default host"), std::string::npos) << again.err;
}

// letsencrypt is offered only with certbot and a web server; "2" without a
// web server falls back to self-signed. certbot stands in with its version
// line (no certificate authority is reached).
TEST_F(SetupTest, LetsEncryptNeedsCertbotAndAWebServer) {
  WriteScript(bin + "/certbot", "#!/bin/sh\necho 'certbot 2.1.0'\n");
  struct Case {
    std::string web;
    std::string menuLine;
    bool warned;
    std::string ssl;
  };
  for (const auto& c : std::vector<Case>{{"3", "2. letsencrypt : certbot 2.1.0 (not available)\n", true, "self-signed"},
                                         {"1", "2. letsencrypt : certbot 2.1.0\n", false, "letsencrypt"}}) {
    SCOPED_TRACE(c.web);
    // The nginx row's default host passes quietly.
    append(quietServers());
    auto r = setup("\n1\n" + c.web + "\n2\n\n\n\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.menuLine), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("[WARN] letsencrypt is not available here (needs certbot, a non-Windows OS, and "
                         "host_provider=nginx or apache). Falling back to self-signed.\n") != std::string::npos,
              c.warned)
        << r.err;
    EXPECT_EQ(configValue(sb->Read(sb->configFile), "ssl_provider"), c.ssl);
  }
}

// The PHP step: a configured or socket endpoint is offered; declined, the
// configured one is the manual default and a socket's is not; php-fpm's
// own listen addresses (but a service's own pool, which zun writes) are a
// menu whose last line, 0 or text lead to the manual question. Only an
// endpoint is stored: any other answer is asked again, and a recorded one
// that is none is neither offered nor kept. php-fpm on the search path is
// Debian's php-fpm8.2 on a test configuration.
TEST_F(SetupTest, PHPEndpointChoices) {
  std::string conf = sb->Path("fpm/php-fpm.conf");
  std::string sock = sb->Path("fpm/app.sock");
  sb->Write(sb->Path("fpm/pool.d/zun_com-example_shop.conf"),
            "[zun_com-example_shop]\nuser = www-data\ngroup = www-data\nlisten = " + sb->Path("fpm/shop.sock") +
                "\npm = static\npm.max_children = 1\n");
  sb->Write(conf, "[global]\npid = " + sb->Path("fpm/fpm.pid") + "\nerror_log = " + sb->Path("fpm/fpm.log") +
                      "\ninclude = " + sb->Path("fpm/pool.d/*.conf") +
                      "\n\n[app]\nuser = www-data\ngroup = www-data\nlisten = " + sock +
                      "\npm = static\npm.max_children = 1\n\n[api]\nuser = www-data\ngroup = www-data\n"
                      "listen = 127.0.0.1:9001\npm = static\npm.max_children = 1\n");
  std::string fpmWrapper = "#!/bin/sh\nexec /usr/sbin/php-fpm8.2 -y " + conf + " \"$@\"\n";
  std::string socketEndpoint = "unix:/run/php/php-fpm.sock";
  std::string manual = "Enter PHP-FPM endpoint (unix:/path/to.sock or host:port), or leave blank to configure later";

  struct Case {
    std::string name;
    std::string endpoint;  // recorded PHP_FPM_ENDPOINT
    bool socket;           // a well-known socket exists
    bool fpm;              // php-fpm on the search path
    std::string answers;   // the PHP step's answers
    std::vector<std::string> asked;
    std::string saved;  // PHP_FPM_ENDPOINT afterwards
  };
  std::vector<Case> cases = {
      {"configured kept", "127.0.0.1:9000", false, false, "\n",
       {"Detected PHP-FPM endpoint: 127.0.0.1:9000. Use it? [Y/n]: "}, "127.0.0.1:9000"},
      {"configured declined", "127.0.0.1:9000", false, false, "n\n\n",
       {"Use it? [Y/n]: ", manual + " [127.0.0.1:9000]: "}, "127.0.0.1:9000"},
      {"socket taken", "", true, false, "\n", {"Detected PHP-FPM endpoint: " + socketEndpoint + ". Use it? [Y/n]: "},
       socketEndpoint},
      {"socket declined", "", true, false, "n\n\n", {"Use it? [Y/n]: ", manual + " []: "}, "<absent>"},
      {"menu default", "", false, true, "\n", {"Choose [1]: "}, "unix:" + sock},
      {"menu second", "", false, true, "2\n", {"Choose [1]: "}, "127.0.0.1:9001"},
      {"menu manually", "", false, true, "3\n10.0.0.5:9000\n", {"Choose [1]: ", manual + " []: "}, "10.0.0.5:9000"},
      {"menu zero", "", false, true, "0\n10.0.0.5:9000\n", {"Choose [1]: ", manual + " []: "}, "10.0.0.5:9000"},
      {"menu text", "", false, true, "x\n10.0.0.5:9000\n", {"Choose [1]: ", manual + " []: "}, "10.0.0.5:9000"},
      // "Y" at the menu is no number, and "n" no endpoint: asked again,
      // Enter leaves it for later.
      {"menu Y, then n", "", false, true, "Y\nn\n\n",
       {"Choose [1]: ", manual + " []: ", "[WARN] not a PHP-FPM endpoint: \"n\" (a socket as unix:/path/to.sock, or "
        "host:port)\n", manual + " []: "},
       "<absent>"},
      {"no port", "", false, false, "host.test\n10.0.0.5:9000\n",
       {manual + " []: ", "[WARN] not a PHP-FPM endpoint: \"host.test\"", manual + " []: "}, "10.0.0.5:9000"},
      {"port out of range", "", false, false, "127.0.0.1:65536\n[::1]:9000\n",
       {manual + " []: ", "[WARN] not a PHP-FPM endpoint: \"127.0.0.1:65536\"", manual + " []: "}, "[::1]:9000"},
      // "#" would start a comment in the configuration file.
      {"comment sign", "", false, false, "127.0.0.1:9000#x\n\n",
       {manual + " []: ", "[WARN] not a PHP-FPM endpoint: \"127.0.0.1:9000#x\"", manual + " []: "}, "<absent>"},
      {"relative socket", "", false, false, "unix:run/x.sock\n\n",
       {manual + " []: ", "[WARN] not a PHP-FPM endpoint: \"unix:run/x.sock\"", manual + " []: "}, "<absent>"},
      {"socket path", "", false, false, "/run/php/x.sock\n", {manual + " []: "}, "unix:/run/php/x.sock"},
      {"socket", "", false, false, "unix:/run/php/x.sock\n", {manual + " []: "}, "unix:/run/php/x.sock"},
      // What an earlier setup stored as typed is no endpoint to offer.
      {"recorded n", "n", false, true, "\n", {"Choose [1]: "}, "unix:" + sock},
      {"recorded n, nothing found", "n", false, false, "\n", {manual + " []: "}, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sb->configFile);
    if (!c.endpoint.empty()) sb->Write(sb->configFile, "PHP_FPM_ENDPOINT=" + c.endpoint + "\n");
    fs::remove("/run/php/php-fpm.sock");
    if (c.socket) sb->Write("/run/php/php-fpm.sock", "");
    fs::remove(bin + "/php-fpm");
    if (c.fpm) WriteScript(bin + "/php-fpm", fpmWrapper);

    // Environment, root (the default), web server skip, self-signed; then
    // the PHP step; then proceed.
    auto r = setup("\n1\n3\n1\n" + c.answers + "\n\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectInOrder(r.err, c.asked);
    std::string saved = sb->Read(sb->configFile);
    EXPECT_EQ(configValue(saved, "PHP_FPM_ENDPOINT"), c.saved);
    EXPECT_EQ(configValue(saved, "php_enabled"), "true");
    std::string summary = c.saved == "<absent>" ? "not configured (PHP services will fail preflight)" : c.saved;
    EXPECT_NE(r.out.find("php_fpm      : " + summary + "\n"), std::string::npos) << r.out;
    if (c.fpm) {
      EXPECT_NE(r.out.find("Detected PHP-FPM listen address(es):\n1. unix:" + sock +
                           "\n2. 127.0.0.1:9001\n3. Enter manually\n"),
                std::string::npos)
          << r.out;
      std::string fpmVersion = versionOf(bin + "/php-fpm", "--version");
      EXPECT_TRUE(fpmVersion.starts_with("PHP 8.2")) << fpmVersion;
      EXPECT_NE(r.out.find("php-fpm : " + fpmVersion + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(configValue(saved, "php_fpm_bin"), bin + "/php-fpm");
      EXPECT_EQ(configValue(saved, "php_fpm_version"), fpmVersion);
    } else {
      EXPECT_NE(r.out.find("php-fpm : not installed\n"), std::string::npos) << r.out;
    }
  }
}

// Debian's php-fpm8.2, in /usr/sbin, which an ordinary user's search path
// lacks: setup's row shows it as the pool detection (and doctor) finds it,
// reads its listen addresses from its master configuration, and with no
// shared endpoint chosen says that php services get pools of their own.
TEST_F(SetupTest, DebianPHPFPMIsTheOneThePoolsUse) {
  if (!fs::exists("/usr/sbin/php-fpm8.2")) GTEST_SKIP() << "php8.2-fpm is not installed";
  ASSERT_EQ(Sh(std::string("umount ") + kDebianFPM).status, 0);
  ASSERT_TRUE(fs::exists(std::string(kDebianFPM) + "/pool.d"));
  sb->env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // Environment, root, web server skip, self-signed; "Enter manually" at
  // the address menu and nothing typed; proceed.
  auto r = setup("\n1\n3\n1\n2\n\n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string fpmVersion = versionOf("/usr/sbin/php-fpm8.2", "--version");
  EXPECT_NE(r.out.find("php-fpm : " + fpmVersion + "\nDetected PHP-FPM listen address(es):\n"
                       "1. unix:/run/php/php8.2-fpm.sock\n2. Enter manually\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("php_fpm      : per-service pools (PHP-FPM 8.2)\n"), std::string::npos) << r.out;
  std::string saved = sb->Read(sb->configFile);
  EXPECT_EQ(configValue(saved, "php_fpm_bin"), "/usr/sbin/php-fpm8.2");
  EXPECT_EQ(configValue(saved, "PHP_FPM_ENDPOINT"), "<absent>");
}

// Without php the step is skipped: the switch goes off and the endpoint
// and tool fields keep what the configuration recorded.
TEST_F(SetupTest, NoPHPKeepsTheRecordedFields) {
  hide({"/usr/bin/php"});
  sb->Write(sb->configFile, "php_enabled=true\nphp_bin=/opt/php/bin/php\nphp_version=PHP 7.4\n"
                            "PHP_FPM_ENDPOINT=127.0.0.1:9000\n");
  auto r = setup("\n1\n3\n1\n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nPHP / PHP-FPM\nphp     : not installed\n[INFO] PHP not installed -- skipping PHP-FPM setup. "
                       "Install PHP and re-run zun setup if you plan to host PHP sites.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("php_fpm      : php not installed\n"), std::string::npos) << r.out;
  std::string saved = sb->Read(sb->configFile);
  EXPECT_EQ(configValue(saved, "php_enabled"), "false");
  EXPECT_EQ(configValue(saved, "php_bin"), "/opt/php/bin/php");
  EXPECT_EQ(configValue(saved, "php_version"), "PHP 7.4");
  EXPECT_EQ(configValue(saved, "PHP_FPM_ENDPOINT"), "127.0.0.1:9000");
}

// A missing web server is asked about again; an answer typed at the end of
// the input is followed by the default.
TEST_F(SetupTest, MissingWebServerAsksAgain) {
  hideNginx();
  auto r = setup("\n\n1\n3\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "\nSelect Web Server Provider\n1. nginx : not installed\n"), 2u) << r.out;
  EXPECT_NE(r.err.find("Choose [3]: [WARN] nginx is not installed.\nChoose [3]: "), std::string::npos) << r.err;
  EXPECT_EQ(configValue(sb->Read(sb->configFile), "host_provider"), "skip");

  // "1" as the last line: the repetition reads the end of the input, whose
  // default is skip.
  auto last = setup("\n\n1\n");
  ASSERT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_EQ(configValue(sb->Read(sb->configFile), "host_provider"), "skip");
}

// Refusals that end the wizard before anything is written: a recorded web
// server that is not installed once the input has ended (the question
// would repeat forever), an unknown answer, a relative workspace root.
TEST_F(SetupTest, RefusedAnswersWriteNothing) {
  std::string missingRoot = sb->Path("gone/zun");
  struct Case {
    std::string name;
    std::string recorded;
    std::string input;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nginx missing", "host_provider=nginx\n", "", "nginx is not installed."},
      {"apache missing", "host_provider=apache\n", "", "apache is not installed."},
      {"typed missing, default missing", "host_provider=apache\n", "\n1\n1\n", "apache is not installed."},
      {"unknown server", "", "\n1\nnginx2\n", "invalid web server provider: nginx2"},
      {"relative root", "zun_home=" + missingRoot + "\n", "\n2\nrel/zun\n",
       "ZUN_HOME must be an absolute path: rel/zun"},
      {"home-relative root", "zun_home=" + missingRoot + "\n", "\n2\n~/zun\n",
       "ZUN_HOME must be an absolute path: ~/zun"},
      // Saved, "#" would start a comment and the root read back cut; a NUL
      // would cut it for the system.
      {"comment sign in root", "zun_home=" + missingRoot + "\n", "\n2\n" + sb->Path("a#b") + "\n",
       "ZUN_HOME must not contain '#' or control characters: \"" + sb->Path("a#b") + "\""},
      {"NUL in root", "zun_home=" + missingRoot + "\n", "\n2\n" + sb->Path("a") + std::string(1, '\0') + "b\n",
       "ZUN_HOME must not contain '#' or control characters: \"" + sb->Path("a") + "\\x00b\""},
  };
  hideNginx();
  hideApache();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb->Write(sb->configFile, c.recorded);
    std::string before = tree(sb->root);
    auto r = setup(c.input);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string tail = "ERROR: " + c.error + "\n";
    // A missing server is first warned about, as at every repetition.
    if (c.error.ends_with("is not installed.")) tail = "[WARN] " + c.error + "\n" + tail;
    EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
    EXPECT_EQ(r.out.find("Setup Summary"), std::string::npos);
    EXPECT_EQ(tree(sb->root), before);
  }
}

// A root typed at "Enter ZUN_HOME" (the recorded one is gone): every
// derived folder lies under it.
TEST_F(SetupTest, TypedRootHoldsTheWorkspace) {
  std::string missingRoot = sb->Path("gone/zun");
  std::string chosen = sb->Path("chosen/zun");
  sb->Write(sb->configFile, "zun_home=" + missingRoot + "\n");
  auto r = setup("\n2\n" + chosen + "\n3\n\n\n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[WARN] Recorded ZUN_HOME not found on disk: " + missingRoot + "\nEnter ZUN_HOME [" +
                       missingRoot + "]: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(configValue(sb->Read(sb->configFile), "zun_home"), chosen);
  for (const auto& rel : kWorkspaceFolders) EXPECT_TRUE(fs::is_directory(chosen + rel)) << rel;
  EXPECT_FALSE(fs::exists(missingRoot));
  EXPECT_FALSE(fs::exists(defaultRoot));
}

// The last question offers the create wizard: declined by default; "y"
// runs it, and what it answers is setup's answer, with the configuration
// and the workspace already in place.
TEST_F(SetupTest, CreateOffer) {
  auto declined = setup("\n1\n3\n1\n\n\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_TRUE(declined.err.ends_with("Would you like to create your first website? (y to run zun create) [y/N]: "))
      << declined.err;

  fs::remove_all(defaultRoot);
  fs::remove(sb->configFile);
  auto accepted = setup("\n1\n3\n1\n\n\ny\n");
  EXPECT_EQ(accepted.status, 1);
  // The create wizard runs on the same input; at its end it has no host,
  // and its refusal is setup's answer.
  EXPECT_TRUE(accepted.err.ends_with("(y to run zun create) [y/N]: Domain Name: ERROR: host is required\n"))
      << accepted.err;
  EXPECT_TRUE(fs::exists(sb->configFile));
  EXPECT_TRUE(fs::is_directory(defaultRoot + "/configs"));
}

}  // namespace
}  // namespace zun::e2e
