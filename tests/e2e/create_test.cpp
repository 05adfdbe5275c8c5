// zun create through the real binary, as the unprivileged test account,
// each test in its own network, mount and process namespaces
// (netns-run.sh). The whole dialogue runs against a real nginx (static,
// apex with its www alias, certificates by the real openssl) and the real
// pm2 (node); a php service gets its own pool from a stand-in Homebrew
// driving the real php-fpm8.2. The tables of menus and refusals use an
// nginx whose configuration test and reload are recording commands, so
// they look at what the wizard asks, writes and refuses.
#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>

#include "jsonio/jsonio.h"
#include "service_support.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Advice text that appears inside the hosts-file warning in AliasWritesThatFailAreReported, where
// the alias's hosts entry cannot be written; it is matched verbatim there.
const std::string kHint = "Re-run with sudo, or as a user that can sudo.";
// The whole tail of standard error expected when create is given a "--" argument, trailing newline
// included, so ends_with checks the full line. Both "app.test --yes" and "--host=app.test" are
// expected to produce it.
const std::string kFlagRefusal =
    "ERROR: zun create is interactive only and accepts no -- flags (only an optional host argument). Use zun "
    "domain/service/host add for automation\n";

// Used for fixture setup: a nonzero status becomes an exception carrying the script and both
// outputs, so a failed setup step stops the test instead of leaving a half-made sandbox.
void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

// The answers of one dialogue, one per line.
std::string answers(const std::vector<std::string>& lines) {
  // Example: {"", "1"} gives "\n1\n"; an empty answer still yields a bare newline, which the
  // wizard reads as Enter for the default. Questions past the last line reach end of input.
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Every piece appears in the text, in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& pieces) {
  // Search start; it moves past each match, so pieces must appear left to right without
  // overlapping. Example: text "abcabc" with {"bc", "a"} finds "bc" at 1, sets at to 3, then finds
  // "a" at 3.
  size_t at = 0;
  for (const auto& p : pieces) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) {
      // Reports only the first piece not found after the previous match, followed by the whole
      // text for context.
      return ::testing::AssertionFailure() << "missing (in order) " << ::testing::PrintToString(p) << " in\n"
                                           << text;
    }
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// Fixture for every create test: each test gets the base sandbox plus its own hosts file, site
// folders and a config whose nginx test passes and whose reload is recorded. A real server
// replaces those settings only when startNginx runs.
class CreateTest : public ServiceSandboxTest {
 protected:
  // The base SetUp must run first because it builds sb; a skipped test returns before any folder
  // is isolated or written.
  void SetUp() override {
    ServiceSandboxTest::SetUp();
    if (IsSkipped()) return;
    IsolateSystemFolders();
    prepare();
  }

  // A new sandbox for the next case of a table: its own workspace, hosts
  // file and site folders (a real nginx of the last case is stopped).
  void fresh() {
    // After this, the config again holds the recording commands, so a case that needs the real
    // server must call startNginx after fresh.
    if (nginx) nginx->Stop();
    nginx.reset();
    ServiceSandboxTest::SetUp();
    prepare();
  }

  // The hosts file starts as exactly one localhost line; tests compare against that text to prove
  // nothing was added. ZUN_HOSTS_FILE points zun at it instead of the system file.
  void prepare() {
    sb->Mkdir(sb->Path("etc"));
    hosts = sb->Path("etc/hosts");
    sb->Write(hosts, "127.0.0.1 localhost\n");
    sb->env["ZUN_HOSTS_FILE"] = hosts;
    available = sb->Path("sites/available");
    enabled = sb->Path("sites/enabled");
    sb->Mkdir(available);
    sb->Mkdir(enabled);
    sb->Mkdir(sb->Path("sites/logs"));
    recordCommands();
  }

  // nginx as the web server, its test passing and its reload recorded.
  void recordCommands(const std::string& extra = "") {
    // The test command "true" always passes, and each reload appends one "reload" line to the
    // reloads file, which snapshot reads. Any extra settings go after these lines.
    sb->Write(sb->configFile, "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + available +
                                  "\nNGINX_SITES_ENABLED=" + enabled + "\nNGINX_LOG_DIR=" + sb->Path("sites/logs") +
                                  "\nNGINX_TEST_COMMAND=true\nNGINX_RELOAD_COMMAND=echo reload >> " +
                                  sb->Path("reloads") + "\n" + extra);
  }
  // A real nginx under the sandbox, tested and reloaded through sudo as an
  // operator's configuration would.
  void startNginx(const std::string& extra = "") {
    // The real server's folders replace the sandbox ones, and are handed to the test account so
    // zun can write host files there while the test and reload run through sudo. Start comes last,
    // after the config points at this server.
    nginx = std::make_unique<Nginx>(sb->root);
    sb->GiveToUser(nginx->sitesAvailable);
    sb->GiveToUser(nginx->sitesEnabled);
    available = nginx->sitesAvailable;
    enabled = nginx->sitesEnabled;
    sb->Write(sb->configFile, "host_provider=nginx\nNGINX_SITES_AVAILABLE=" + available + "\nNGINX_SITES_ENABLED=" +
                                  enabled + "\nNGINX_LOG_DIR=" + nginx->logDir + "\nNGINX_TEST_COMMAND=sudo " +
                                  nginx->TestCommand() + "\nNGINX_RELOAD_COMMAND=sudo " + nginx->ReloadCommand() +
                                  "\n" + extra);
    nginx->Start();
  }

  // Example: dir("test-example", "web") gives zunHome + "/domains/test-example/web"; with no
  // service it is the domain folder holding services.config.json.
  std::string dir(const std::string& domain, const std::string& service = "") const {
    return sb->zunHome + "/domains/" + domain + (service.empty() ? "" : "/" + service);
  }
  // Example: site("example.com") gives available + "/zun__example.com.conf", the file zun writes
  // for that host.
  std::string site(const std::string& host) const { return available + "/zun__" + host + ".conf"; }
  // Looks up one service by name in the domain's services.config.json; an empty Value comes back
  // when the file does not parse, has no "services" array or no entry of that name.
  jsonio::Value record(const std::string& domain, const std::string& service) {
    auto doc = jsonio::Parse(sb->Read(dir(domain) + "/services.config.json"));
    if (doc && doc->contains("services")) {
      for (const auto& s : (*doc)["services"]) {
        if (s.value("name", "") == service) return s;
      }
    }
    return jsonio::Value();
  }
  // The service's "hosts" array as strings, in stored order; empty when the service or its hosts
  // key is absent.
  std::vector<std::string> hostsOf(const std::string& domain, const std::string& service) {
    std::vector<std::string> out;
    auto rec = record(domain, service);
    if (rec.is_object() && rec.contains("hosts")) {
      for (const auto& h : rec["hosts"]) out.push_back(h.get<std::string>());
    }
    return out;
  }
  // What a refused dialogue may not have changed.
  struct Disk {
    // domains holds folder names under domains, sites holds full paths from both site folders;
    // hosts and reloads are whole file contents.
    std::vector<std::string> domains, sites;
    std::string hosts, reloads;
    // The defaulted comparison covers all four fields, so EXPECT_EQ(snapshot(), before) fails on
    // any new folder, site file, hosts line or reload.
    bool operator==(const Disk&) const = default;
  };
  // Both lists are sorted so two snapshots compare equal regardless of directory iteration order.
  // reloads is "" while the file does not exist, since the recording command makes it on the first
  // reload.
  Disk snapshot() {
    Disk d;
    // directory_iterator throws when the folder is missing, so the domains folder must already
    // exist when a snapshot is taken.
    for (const auto& e : fs::directory_iterator(sb->zunHome + "/domains")) d.domains.push_back(e.path().filename());
    for (const auto& folder : {available, enabled}) {
      for (const auto& e : fs::directory_iterator(folder)) d.sites.push_back(e.path().string());
    }
    std::sort(d.domains.begin(), d.domains.end());
    std::sort(d.sites.begin(), d.sites.end());
    d.hosts = sb->Read(hosts);
    d.reloads = fs::exists(sb->Path("reloads")) ? sb->Read(sb->Path("reloads")) : "";
    return d;
  }

  // Null unless startNginx ran in the current case; fresh stops and clears it.
  std::unique_ptr<Nginx> nginx;
  // Paths set by prepare; startNginx replaces available and enabled with the real server's
  // folders.
  std::string hosts, available, enabled;
};

// ---- whole dialogues against the real servers ----

TEST_F(CreateTest, LocalStaticSiteIsServedAndRecorded) {
  // Needs the real server: the test fetches the page over HTTP afterwards.
  startNginx();
  // Answers: Enter keeps the id test-example, 1 is static, Enter takes domain type 1 (local, the
  // default for .test), y creates, y consents to sudo for the hosts entry, n declines SSL.
  auto r = zun({"create", "web.example.test"}, answers({"", "1", "", "y", "y", "n"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The host gives the ids: web.example.test becomes domain test-example (labels after the first,
  // reversed and joined by a hyphen) and service web (the first label).
  std::string src = dir("test-example", "web");
  // The whole standard output is pinned, column alignment included, so any wording or spacing
  // change in the wizard fails here.
  EXPECT_EQ(r.out,
            "\nZUN Create Wizard\n-----------------\nHost: web.example.test\n"
            "\nResolved Target\n---------------\nDomain  : test-example\nService : web\n"
            "\nRuntime Preflight\n-----------------\n[OK] Runtime ready for template: static\n"
            "\nCreate Summary\n--------------\nHost      : web.example.test\nDomain    : test-example\n"
            "Service   : web\nTemplate  : static\nProvider  : nginx\nDomain Type: local\n"
            "Hosts Entry : 127.0.0.1 web.example.test\nZUN_HOME  : " + sb->zunHome + "\nSource    : " + src + "\n\n"
            "[OK] Domain ready: test-example\n[OK] Service ready: test-example/web (static)\n"
            "\nAdd local hosts entry?\n127.0.0.1 web.example.test\n[OK] hosts entry added\n"
            "[OK] Host ready: web.example.test -> test-example/web\nDomain Type: local\n"
            "Hosts Entry : 127.0.0.1 web.example.test\n"
            "\nZUN Service Ready\n\nHost    : web.example.test\nDomain  : test-example\nService : web\n"
            "Domain Type: local\nHosts Entry : 127.0.0.1 web.example.test\nSource  : " + src + "\n"
            "Process : none\n\nNext:\n  zun source clone test-example/web <git-url>\n  zun deploy web.example.test\n");
  // Prompts are written to standard error; since input is not echoed, each prompt runs straight
  // into the next one in the text.
  EXPECT_TRUE(inOrder(r.err, {"Domain id [test-example] (Enter to accept, or type an override) [test-example]: ",
                              "\nSelect Service Type\n1. static (recommended)\n2. node ", "Choose [1]: ",
                              "\nDomain Type\n\n1. Local Development\n2. Public Domain\n\nChoose domain type [1]: ",
                              "Create this service? [y/N]: ", "Requires sudo/Administrator. [Y/n]: ",
                              "Configure SSL? [y/N]: "}));
  EXPECT_THAT(r.err, Not(HasSubstr("ERROR")));

  // Polls until the real nginx serves the static template's page for this name.
  EXPECT_TRUE(Eventually(HttpGet, "web.example.test", "/", BodyHas("ZUN Static Site Ready")));
  // zun adds its lines inside a marked block after a blank line, leaving the existing localhost
  // line in place.
  EXPECT_EQ(sb->Read(hosts),
            "127.0.0.1 localhost\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 web.example.test\n# <<< ZUN-HOSTS <<<\n");
  auto rec = record("test-example", "web");
  // The service record keeps the template, its hosts, the domain type and the hosts lines it
  // wrote.
  EXPECT_EQ(rec["type"], "static");
  EXPECT_EQ(hostsOf("test-example", "web"), std::vector<std::string>{"web.example.test"});
  EXPECT_EQ(rec["domainType"], "local");
  EXPECT_EQ(rec["hostsEntries"], jsonio::Parse(R"(["127.0.0.1 web.example.test"])").value());
}

// The apex name with its www alias: one host file for both names, the
// redirect chosen at the address menu kept through the certificate.
TEST_F(CreateTest, ApexWithAliasRedirectsAndServesHTTPS) {
  // One case per answer at the address menu that keeps a redirect or none.
  struct Case {
    std::string address;    // the answer at "Preferred website address?"
    std::string preferred;  // the name the other one redirects to ("" none)
  };
  for (const Case& c : {Case{"2", "www.example.com"}, Case{"3", ""}}) {
    SCOPED_TRACE("address " + c.address);
    // Each case starts from a clean sandbox, and any server left from the previous case is
    // stopped.
    fresh();
    startNginx();
    // Enter for the id, static, public (the default for .com), create,
    // the alias, the address, a certificate, self-signed, no redirect.
    auto r = zun({"create", "example.com"}, answers({"", "1", "", "y", "1", c.address, "y", "2", "n"}));
    // ASSERT stops only this iteration's checks; SCOPED_TRACE names the address answer in any
    // failure.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // example.com gives domain com-example and service www, and .com is public by default, so no
    // hosts question is asked and a DNS note is printed instead.
    EXPECT_TRUE(inOrder(r.out,
                        {"Host: example.com\n", "Domain  : com-example\nService : www\n",
                         "Domain Type: public\nDNS Note    : Make sure DNS points to this server.\n",
                         "[OK] Host ready: example.com -> com-example/www\n",
                         "\nAdd website alias?\n\nwww.example.com\n  ->  example.com\n",
                         "\nPreferred website address?\n1. example.com (redirect www.example.com -> example.com)\n"
                         "2. www.example.com (redirect example.com -> www.example.com)\n"
                         "3. No redirect (both remain active)\n",
                         "[OK] Host alias ready: www.example.com -> com-example/www\n", "\nSSL Provider\n",
                         "[OK] Self-signed SSL installed: example.com\n",
                         "\nZUN Service Ready\n\nHost    : example.com\nAlias   : www.example.com\n"
                         "Domain  : com-example\nService : www\nDomain Type: public\n"}));
    // Menu defaults seen here: the alias question defaults to 2 (No), the address menu to 1, and
    // the SSL provider menu to 4.
    EXPECT_TRUE(inOrder(r.err, {"Choose alias option (1=Yes, 2=No) [2]: ", "Choose [1]: ", "Configure SSL? [y/N]: ",
                                "Choose [4]: ", "Redirect http://example.com to https? [y/N]: "}));
    // Both names are recorded on the one service, apex first.
    EXPECT_EQ(hostsOf("com-example", "www"), (std::vector<std::string>{"example.com", "www.example.com"}));
    // A public domain gets no hosts entry, so the file keeps only its localhost line.
    EXPECT_EQ(sb->Read(hosts), "127.0.0.1 localhost\n");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(available)) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    // Exactly two files: the default site and one for the apex; the alias has no host file of its
    // own.
    EXPECT_EQ(files, (std::vector<std::string>{"000_zun_default.conf", "zun__example.com.conf"}));

    // The certificate names both, and both answer over HTTPS.
    std::string cert = sb->zunHome + "/ssl/hosts/example.com/fullchain.pem";
    // The self-signed certificate carries both names as subject alternative names, so one
    // certificate serves the apex and its alias.
    EXPECT_THAT(Sh("openssl x509 -in " + cert + " -noout -ext subjectAltName").out,
                HasSubstr("DNS:example.com, DNS:www.example.com"));
    if (c.preferred.empty()) {
      for (const char* name : {"example.com", "www.example.com"}) {
        EXPECT_TRUE(Eventually(HttpGet, name, "/", BodyHas("ZUN Static Site Ready")));
        EXPECT_TRUE(Eventually(HttpsGet, name, "/", BodyHas("ZUN Static Site Ready")));
      }
    } else {
      // The redirect is a 301 that keeps the path and query string and the scheme of the request:
      // http stays http, https stays https.
      EXPECT_TRUE(Eventually(HttpGet, "example.com", "/p?q=1", RedirectsTo(301, "http://www.example.com/p?q=1")));
      EXPECT_TRUE(Eventually(HttpsGet, "example.com", "/p", RedirectsTo(301, "https://www.example.com/p")));
      EXPECT_TRUE(Eventually(HttpGet, "www.example.com", "/", BodyHas("ZUN Static Site Ready")));
      EXPECT_TRUE(Eventually(HttpsGet, "www.example.com", "/", BodyHas("ZUN Static Site Ready")));
    }
  }
}

TEST_F(CreateTest, NodeServiceOnACustomPortRunsUnderPM2) {
  // A port outside 1-65535, zero or no number: refused before anything is
  // written.
  Disk before = snapshot();
  // Answers: Enter for the id, 2 for node, n to decline the offered port 3000, then the custom
  // port. The empty answer is an empty line, not end of input.
  for (const std::string port : {"70000", "0", "x", ""}) {
    SCOPED_TRACE("port '" + port + "'");
    auto r = zun({"create", "api.example.test"}, answers({"", "2", "n", port}));
    EXPECT_EQ(r.status, 1);
    // The custom port prompt follows the auto-port question directly because input is not echoed.
    EXPECT_TRUE(inOrder(r.err, {"Choose [1]: ", "Use auto port 3000? [Y/n]: Custom port: "}));
    // The error comes right after the prompt and quotes the answer verbatim; for the empty answer
    // it ends with "invalid port: " and a newline.
    EXPECT_TRUE(r.err.ends_with("Custom port: ERROR: invalid port: " + port + "\n")) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Create Summary")));
    // Nothing may change on disk, reloads included, for any refused port.
    EXPECT_EQ(snapshot(), before);
  }

  // The server starts only after the refusal loop, so the snapshots above never include its
  // folders.
  startNginx();
  // "8080x" is taken as 8080, while "x" alone is refused above. The rest: Enter for local, y to
  // create, y for the hosts entry, n for SSL.
  auto r = zun({"create", "api.example.test"}, answers({"", "2", "n", "8080x", "", "y", "y", "n"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(inOrder(r.out, {"[OK] Runtime ready for template: node\n", "Template  : node\n",
                              "Source    : " + dir("test-example", "api") + "\nPort      : 8080\n\n",
                              "[OK] Service ready: test-example/api (node, port 8080)\n",
                              "[OK] Service started: test-example/api\n",
                              "[OK] Host ready: api.example.test -> test-example/api\n",
                              "Process : pm2 zun_test-example_api\n\nNext:\n"}));
  // The port is stored as a JSON number, not a string.
  EXPECT_EQ(record("test-example", "api")["port"], 8080);
  // The pm2 process is named zun_<domain>_<service> and must be online after create.
  EXPECT_EQ(processes()["zun_test-example_api"], "online");
  EXPECT_TRUE(Eventually(HttpGet, "api.example.test", "/health", BodyHas("\"ok\":true")));
}

// ---- php: versions found by detection ----

class CreatePHPTest : public CreateTest {
 protected:
  void SetUp() override {
    CreateTest::SetUp();
    if (IsSkipped()) return;
    reaper = std::make_unique<OrphanReaper>();
    // The tmpfs lies in this test's own mount namespace, so /opt/homebrew starts empty and goes
    // away with the test.
    mustSh("mount -t tmpfs -o mode=0755 tmpfs /opt && mkdir /opt/homebrew");
    // Debian's php-fpm8.2 in /usr/sbin must not pass for Homebrew's.
    sb->env["PATH"] = sb->root + "/bin:/usr/local/bin:/usr/bin:/bin";
  }
  // Made in SetUp after the base fixture and held for the test's whole run.
  std::unique_ptr<OrphanReaper> reaper;
};

TEST_F(CreatePHPTest, OneDetectedVersionGetsItsOwnPool) {
  // Prepare installs it under /opt/homebrew with its commands in the sandbox's bin, which the PATH
  // above puts first.
  HomebrewPHP php;
  php.Prepare(*sb, "/opt/homebrew", sb->root + "/bin");
  // Answers: Enter for the id, 5 for php, Enter for local, y to create, n for the hosts entry, n
  // for SSL.
  auto r = zun({"create", "shop.example.test"}, answers({"", "5", "", "y", "n", "n"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(inOrder(r.out, {"[OK] Runtime ready for template: php\n[OK] Using PHP 8.2 (only version detected)\n",
                              "Template  : php\n", "Source    : " + dir("test-example", "shop") +
                                                       "\nPHP       : 8.2 (dedicated pool)\n\n",
                              "[OK] Service ready: test-example/shop (php, PHP 8.2 pool)\n",
                              "Process : none\nPHP Pool: zun_test-example_shop (PHP 8.2)\n\nNext:\n"}));
  // With only one version detected, no version menu is shown.
  EXPECT_THAT(r.err, Not(HasSubstr("Select PHP Version")));
  EXPECT_EQ(record("test-example", "shop")["phpVersion"], "8.2");
  // The pool listens on a socket named after domain and service, and the host file passes FastCGI
  // to that same socket, which ties the site to its own pool.
  std::string socket = php.sockDir + "/zun_test-example_shop.sock";
  EXPECT_THAT(sb->Read(php.poolDir + "/zun_test-example_shop.conf"), HasSubstr("listen = " + socket + "\n"));
  EXPECT_THAT(sb->Read(site("shop.example.test")), HasSubstr("fastcgi_pass unix:" + socket + ";"));
  // Declined hosts entry: the operator is told what to add.
  EXPECT_THAT(r.err, HasSubstr("[WARN] Add this manually:\n"));
  EXPECT_EQ(sb->Read(hosts), "127.0.0.1 localhost\n");
}

TEST_F(CreatePHPTest, VersionMenuPicksByLineOrNumberElseTheFirst) {
  // Only the pool folders are made; that is enough for these versions to be detected. The menu
  // lists them newest first.
  for (const char* v : {"8.2", "8.3", "8.4"}) sb->Mkdir(std::string("/opt/homebrew/etc/php/") + v + "/php-fpm.d");
  struct Case {
    std::string answer, picked;
  };
  const Case cases[] = {{"2", "8.3"}, {"8.3", "8.3"}, {"9.9", "8.4"}, {"", "8.4"},
                        {"3", "8.2"}, {"0", "8.4"},   {"2x", "8.3"}, {"8.2", "8.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    // Ends at "Create this service?" with the end of input.
    auto r = zun({"create", "shop.example.test"}, answers({"", "php", c.answer, ""}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(inOrder(r.err, {"\nSelect PHP Version\n1. 8.4\n2. 8.3\n3. 8.2\nChoose [1]: ",
                                "Create this service? [y/N]: ERROR: cancelled\n"}));
    // The summary shows the picked version although the dialogue is then cancelled and nothing is
    // made.
    EXPECT_THAT(r.out, HasSubstr("\nPHP       : " + c.picked + " (dedicated pool)\n\n"));
  }
}

// ---- menus and refusals (test and reload recorded) ----

TEST_F(CreateTest, ServiceTypeMenu) {
  // The versions the test account's search path finds.
  auto label = [&](const std::string& cmd) {
    // Run as the test account, so the versions come from that account's search path; only the
    // first line of output is kept.
    std::string line = sb->Run("/bin/sh", {"-c", cmd}).out;
    return line.substr(0, line.find('\n'));
  };
  std::string node = label("node --version");
  std::string go = label("go version | cut -d' ' -f3");
  std::string python = label("python3 --version | sed 's/^Python //'");
  // php may be absent; the label is then the text "not installed".
  std::string php = label("command -v php >/dev/null && php --version | cut -d' ' -f1,2 || echo 'not installed'");
  // The exact menu text, so both the order of types and their version labels are checked.
  std::string menu = "\nSelect Service Type\n1. static (recommended)\n2. node " + node + "\n3. go " + go +
                     "\n4. python " + python + "\n5. php " + php + "\nChoose [1]: ";
  struct Case {
    std::string answer, type, error;
  };
  // Types match by number or by exact lowercase name after surrounding spaces are trimmed: "Node"
  // and "6" are refused, " static " is accepted.
  const Case cases[] = {
      {"", "static", ""},  {"1", "static", ""},     {"static", "static", ""}, {"2", "node", ""},
      {"node", "node", ""}, {"3", "go", ""},        {"go", "go", ""},         {"4", "python", ""},
      {"python", "python", ""}, {"Node", "", "invalid service type choice: Node"},
      {"6", "", "invalid service type choice: 6"}, {" static ", "static", ""},
  };
  // A single baseline for all cases: accepted types are also cancelled at the end of input, so
  // none of them may change anything.
  Disk before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    // Only the id and the type are given; input then ends, so every case exits with status 1.
    auto r = zun({"create", "app.example.com"}, answers({"", c.answer}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(inOrder(r.err, {menu}));
    if (c.error.empty()) {
      EXPECT_THAT(r.out, HasSubstr("[OK] Runtime ready for template: " + c.type + "\n"));
      EXPECT_THAT(r.out, HasSubstr("\nTemplate  : " + c.type + "\n"));
      // Ports only for the process types: the first free one is offered
      // and taken at the end of input.
      bool hasPort = c.type != "static";
      EXPECT_EQ(r.out.find("Port      : 3000\n") != std::string::npos, hasPort);
      EXPECT_EQ(r.err.find("Use auto port 3000? [Y/n]: ") != std::string::npos, hasPort);
      EXPECT_TRUE(r.err.ends_with("Create this service? [y/N]: ERROR: cancelled\n")) << r.err;
    } else {
      // A refused type fails right after the menu, before any runtime preflight runs.
      EXPECT_TRUE(r.err.ends_with(menu + "ERROR: " + c.error + "\n")) << r.err;
      EXPECT_THAT(r.out, Not(HasSubstr("Runtime Preflight")));
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(CreateTest, RefusalsWriteNothing) {
  // Names already taken: a service, a host on another service, a hand-made
  // host file, and the apex's alias on another service or in a host file.
  sb->Write(dir("com-example") + "/services.config.json",
            R"({"domain": "com-example", "services": [{"name": "taken", "type": "static", "enabled": true},)"
            R"( {"name": "other", "type": "static", "enabled": true, "hosts": ["owned.example.com"]}]})"
            "\n");
  sb->Write(dir("org-other") + "/services.config.json",
            R"({"domain": "org-other", "services": [{"name": "blog", "type": "static", "enabled": true,)"
            R"( "hosts": ["www.shop.org"]}]})"
            "\n");
  // A host file zun did not name, in the enabled folder, that claims manual.example.com.
  sb->Write(enabled + "/hand-made.conf", "server {\n    server_name manual.example.com;\n}\n");
  sb->Write(enabled + "/zun__www.other.net.conf", "server {\n    server_name www.other.net;\n}\n");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> input;
    std::string error;  // how standard error ends
  };
  // Cases run in order against the same pre-made state. They cover flags, host syntax, the id
  // slug, reserved device names, names already taken by records or files, an invalid type, an
  // invalid domain type ("3" against the default 2 for .com), and both ways of cancelling at the
  // create question.
  const Case cases[] = {
      {{"create", "app.test", "--yes"}, {}, kFlagRefusal},
      {{"create", "--host=app.test"}, {}, kFlagRefusal},
      {{"create", "app.test", "--json"}, {}, "  zun ssl status <host|domain/service> --json\n"},
      {{"create"}, {""}, "Domain Name: ERROR: host is required\n"},
      {{"create"}, {"bad_host.test"}, "Domain Name: ERROR: invalid domain name: bad_host.test\n"},
      {{"create", "localhost"},
       {},
       "ERROR: unsupported domain name: localhost. Use a local domain such as app.test or a public domain such as "
       "app.example.com\n"},
      {{"create", "app.example.com"},
       {"Shop"},
       "[com-example]: ERROR: invalid slug 'Shop'. Use lowercase a-z, 0-9 and hyphen only\n"},
      // Names Windows keeps for devices: the service a host gives, or the
      // domain id typed over.
      {{"create", "con.example.com"},
       {""},
       "ERROR: invalid name 'con': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), so "
       "no folder or file there can carry it. Choose another name\n"},
      {{"create", "app.example.com"},
       {"aux"},
       "[com-example]: ERROR: invalid name 'aux': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, "
       "LPT1-LPT9), so no folder or file there can carry it. Choose another name\n"},
      {{"create", "taken.example.com"}, {""}, "ERROR: service already exists: com-example/taken\n"},
      {{"create", "owned.example.com"},
       {"other-id"},
       "ERROR: host is already registered: owned.example.com -> com-example/other\n"},
      {{"create", "manual.example.com"}, {""}, "ERROR: host config already exists: manual.example.com\n"},
      {{"create", "shop.org"}, {""}, "ERROR: host alias is already registered: www.shop.org -> org-other/blog\n"},
      {{"create", "other.net"}, {""}, "ERROR: host alias config already exists: www.other.net\n"},
      {{"create", "app.example.com"}, {"", "Node"}, "Choose [1]: ERROR: invalid service type choice: Node\n"},
      {{"create", "app.example.com"}, {"", "1", "3"}, "Choose domain type [2]: ERROR: invalid domain type: 3\n"},
      {{"create", "app.example.com"}, {"", "1", ""}, "Create this service? [y/N]: ERROR: cancelled\n"},
      {{"create", "app.example.com"}, {"", "1", "", "n"}, "Create this service? [y/N]: ERROR: cancelled\n"},
  };
  // Taken after the pre-made records and files are written, so they are part of the baseline every
  // refusal must keep.
  Disk before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.input));
    // Cases with no input run with empty standard input.
    auto r = zun(c.args, answers(c.input));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    EXPECT_EQ(snapshot(), before);
  }
}

// A one-dash word is no flag: "-y app.test" makes app.test the host, and
// typing over the domain id keeps the service derived from the host.
TEST_F(CreateTest, HostWordAndDomainIdOverride) {
  // Answers: "shop" replaces the domain id, 1 for static, Enter for local, y to create, n for the
  // hosts entry, n for SSL.
  auto r = zun({"create", "-y", "web.example.test"}, answers({"shop", "1", "", "y", "n", "n"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The summary still shows the hosts line even though it is declined below.
  EXPECT_TRUE(inOrder(r.out, {"Host: web.example.test\n", "Domain  : shop\nService : web\n",
                              "[OK] Domain ready: shop\n", "[OK] Host ready: web.example.test -> shop/web\n",
                              "Hosts Entry : 127.0.0.1 web.example.test\n"}));
  EXPECT_EQ(hostsOf("shop", "web"), std::vector<std::string>{"web.example.test"});
  // The id derived from the host is never made once it is typed over.
  EXPECT_FALSE(fs::exists(dir("test-example")));
  // Declined hosts entry: nothing recorded, the manual line shown.
  EXPECT_EQ(sb->Read(hosts), "127.0.0.1 localhost\n");
  EXPECT_THAT(r.err, HasSubstr("[WARN] Add this manually:\n"));
}

TEST_F(CreateTest, AddressMenuAnswers) {
  struct Case {
    std::string answer;
    std::string from, to;  // the redirect in the host file; none when empty
  };
  // from is written as it appears in the nginx condition, dots escaped. Enter and an unknown
  // answer such as "x" both fall back to option 1.
  const Case cases[] = {{"", "www\\.example\\.com", "example.com"},
                        {"1", "www\\.example\\.com", "example.com"},
                        {"x", "www\\.example\\.com", "example.com"},
                        {"2", "example\\.com", "www.example.com"},
                        {"3", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    fresh();
    // Answers: Enter, 1 for static, Enter for public (the .com default, so no hosts question), y
    // to create, 1 to accept the alias, the address answer, n for SSL.
    auto r = zun({"create", "example.com"}, answers({"", "1", "", "y", "1", c.answer, "n"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[OK] Host alias ready: www.example.com -> com-example/www\n"));
    std::string file = sb->Read(site("example.com"));
    // One server block answers both names.
    EXPECT_THAT(file, HasSubstr("server_name example.com www.example.com;"));
    if (c.to.empty()) {
      EXPECT_THAT(file, Not(HasSubstr("return 301")));
    } else {
      EXPECT_THAT(file, HasSubstr("if ($host ~* ^" + c.from + "$) {\n        return 301 $scheme://" + c.to +
                                  "$request_uri;\n    }"));
      // Exactly one redirect, in the direction chosen.
      EXPECT_EQ(Count(file, "return 301"), 1u);
    }
    // The alias never gets its own host file.
    EXPECT_FALSE(fs::exists(site("www.example.com")));
  }
  // Declining the alias leaves the apex alone.
  fresh();
  // Enter at the alias question takes its default, No; then n for SSL.
  auto r = zun({"create", "example.com"}, answers({"", "1", "", "y", "", "n"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Alias")));
  EXPECT_THAT(r.out, Not(HasSubstr("Preferred website address?")));
  EXPECT_EQ(hostsOf("com-example", "www"), std::vector<std::string>{"example.com"});
}

// A local name whose hosts entry this run wrote gets one for the alias too.
TEST_F(CreateTest, LocalAliasGetsItsHostsEntry) {
  // Answers: Enter, 1, Enter for local, y to create, y for the hosts entry, 1 for the alias, Enter
  // for the address, n for SSL.
  auto r = zun({"create", "example.test"}, answers({"", "1", "", "y", "y", "1", "", "n"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(inOrder(r.out, {"[OK] hosts entry added\n", "[OK] hosts entry added for alias: www.example.test\n",
                              "[OK] Host alias ready: www.example.test -> test-example/www\n",
                              "Alias   : www.example.test\n"}));
  // Both lines go into the one marked block, the host first.
  EXPECT_EQ(sb->Read(hosts), "127.0.0.1 localhost\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 example.test\n"
                             "127.0.0.1 www.example.test\n# <<< ZUN-HOSTS <<<\n");
  // Both hosts lines are recorded on the service, in the order they were written.
  EXPECT_EQ(record("test-example", "www")["hostsEntries"],
            jsonio::Parse(R"(["127.0.0.1 example.test", "127.0.0.1 www.example.test"])").value());

  // Without the entry of the host, the alias's is left to the operator.
  fresh();
  // The same dialogue with n at the hosts question.
  auto manual = zun({"create", "example.test"}, answers({"", "1", "", "y", "n", "1", "", "n"}));
  ASSERT_EQ(manual.status, 0) << manual.out << manual.err;
  // The lines to add by hand are printed indented, the host's then the alias's.
  EXPECT_TRUE(inOrder(manual.out, {"  127.0.0.1 example.test\n", "  127.0.0.1 www.example.test\n",
                                   "[OK] Host alias ready: www.example.test -> test-example/www\n"}));
  // The manual warning is given twice, once for the host and once for the alias.
  EXPECT_EQ(Count(manual.err, "[WARN] Add this manually:\n"), 2u);
  EXPECT_EQ(sb->Read(hosts), "127.0.0.1 localhost\n");
}

// The alias's writes that fail after the host is published: the host file
// still serves the alias, and each write that missed it is reported.
TEST_F(CreateTest, AliasWritesThatFailAreReported) {
  struct Case {
    std::string locked;  // the folder that becomes root's once the host is up
    std::vector<std::string> warnings;
    std::vector<std::string> recorded;  // the service's hosts afterwards
  };
  // "record" locks the domain folder, so the alias is not recorded on the service; "hosts" locks
  // the folder holding the hosts file, so its line cannot be written.
  for (const std::string which : {"record", "hosts"}) {
    SCOPED_TRACE(which);
    fresh();
    // In the record case both record warnings appear and the hosts line is still added; in the
    // hosts case the warning carries the hint and the file path, and both hosts are recorded.
    const Case c = which == "record"
                       ? Case{dir("test-example"),
                              {"[WARN] could not register alias www.example.test on test-example/www: cannot write ",
                               "[WARN] could not record the hosts entry of alias www.example.test on test-example/www: "
                               "cannot write "},
                              {"example.test"}}
                       : Case{sb->Path("etc"),
                              {"[WARN] could not add hosts entry for alias www.example.test (" + kHint +
                               "): cannot write " + hosts + ": "},
                              {"example.test", "www.example.test"}};
    // The reload after the default host's is the host's own: from then on
    // the folder is root's, and sudo is declined at the consent question.
    std::string count = sb->Path("reload-count");
    // Counts its runs in a file: the first run leaves things as they are, and the second (n = 2)
    // hands the chosen folder to root. Later runs change nothing. It runs under sudo, so the chown
    // can succeed.
    WriteScript(sb->Path("reload"), "#!/bin/sh\nn=$(( $(cat " + count + " 2>/dev/null || echo 0) + 1 ))\necho $n > " +
                                        count + "\n[ $n = 2 ] && chown root:root " + c.locked + "\nexit 0\n");
    // Reload runs through sudo and this script; the test command stays the recording one.
    recordCommands("NGINX_RELOAD_COMMAND=sudo " + sb->Path("reload") + "\n");
    // The last n answers the sudo consent question asked when a write fails on the root-owned
    // folder.
    auto r = zun({"create", "example.test"}, answers({"", "1", "", "y", "y", "1", "", "n", "n"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(inOrder(r.err, c.warnings));
    // The alias's hosts line is added only when the hosts folder is still writable.
    EXPECT_EQ(r.out.find("[OK] hosts entry added for alias: www.example.test\n") != std::string::npos,
              which == "record");
    EXPECT_TRUE(inOrder(r.out, {"[OK] Host alias ready: www.example.test -> test-example/www\n",
                                "Alias   : www.example.test\n"}));
    EXPECT_EQ(hostsOf("test-example", "www"), c.recorded);
    // The host file written before the lock still names the alias, so it is served either way.
    EXPECT_THAT(sb->Read(site("example.test")), HasSubstr("server_name example.test www.example.test;"));
  }
}

TEST_F(CreateTest, CertificateMenuDefaultsAndAnswers) {
  // The self-signed entry of the provider menu shows the first line of openssl's version.
  std::string openssl = Sh("openssl version").out;
  openssl = openssl.substr(0, openssl.find('\n'));
  struct Case {
    std::string configured;  // ssl_provider; "" unset
    std::string host;
    bool certbot;
    std::string answer;
    std::string def;     // the default offered
    std::string result;  // "none", the provider issued, or the error
  };
  // Each row gives the configured provider, the host, whether certbot is present, the answer, the
  // expected default, and the result. Unset defaults to 4; letsencrypt defaults to 2 on a .test
  // host and to 1 on a public one, falling back to self-signed without certbot. A custom provider
  // ends in an install hint, and "Self-signed" is refused as unsupported.
  const Case cases[] = {
      {"", "web.example.test", false, "", "4", "none"},
      {"letsencrypt", "web.example.test", false, "", "2", "self-signed"},
      {"letsencrypt", "app.example.com", false, "", "1", "self-signed"},
      {"letsencrypt", "app.example.com", true, "4", "1", "none"},
      {"self-signed", "app.example.com", false, "none", "2", "none"},
      {"custom", "app.example.com", false, "", "3",
       "ERROR: use: zun ssl install app.example.com --cert=/path/fullchain.pem --key=/path/privkey.pem\n"},
      {"lets-encrypt", "app.example.com", false, "selfsigned", "1", "self-signed"},
      {"", "app.example.com", false, "Self-signed", "4", "ERROR: unsupported SSL provider: Self-signed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.host + " " + c.answer);
    fresh();
    // ssl_provider is appended after the recording commands; unset leaves the config as prepare
    // wrote it.
    recordCommands(c.configured.empty() ? "" : "ssl_provider=" + c.configured + "\n");
    if (c.certbot) {
      // Stands for an installed certbot; only its version is asked here.
      WriteScript(sb->Path("bin/certbot"), "#!/bin/sh\necho 'certbot 9.9.9'\n");
      sb->env["PATH"] = sb->Path("bin") + ":/usr/local/bin:/usr/bin:/bin";
    }
    // Local .test hosts are asked the hosts question, so they need one more answer.
    bool local = c.host.ends_with(".test");
    std::vector<std::string> input = {"", "1", "", "y"};
    if (local) input.push_back("n");
    // y for Configure SSL, the provider answer, then n for the https redirect; refused cases stop
    // before the last answer.
    input.insert(input.end(), {"y", c.answer, "n"});
    auto r = zun({"create", c.host}, answers(input));
    std::string letsEncrypt = c.certbot ? "Let's Encrypt : certbot 9.9.9" : "Let's Encrypt : not installed (not available)";
    EXPECT_TRUE(inOrder(r.out, {"\nSSL Provider\n1. " + letsEncrypt + "\n2. Self-signed : " + openssl +
                                    "\n3. Custom\n4. None\n"}));
    // The provider choice prompt directly follows the SSL question and shows the expected default.
    EXPECT_TRUE(inOrder(r.err, {"Configure SSL? [y/N]: Choose [" + c.def + "]: "}));
    std::string state = sb->zunHome + "/ssl/hosts/" + c.host + "/ssl.json";
    if (c.result.starts_with("ERROR: ")) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.ends_with(c.result)) << r.err;
      EXPECT_THAT(r.out, Not(HasSubstr("ZUN Service Ready")));
      // A refused provider leaves no SSL state for the host.
      EXPECT_FALSE(fs::exists(state));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nZUN Service Ready\n"));
    // The fallback warning appears only when Enter takes default 1 without certbot: the
    // letsencrypt row on app.example.com.
    bool fellBack = !c.certbot && (c.answer == "" && c.def == "1");
    EXPECT_EQ(r.err.find("[WARN] letsencrypt is not available here (needs certbot, a non-Windows OS, and "
                         "host_provider=nginx or apache). Falling back to self-signed.\n") != std::string::npos,
              fellBack);
    // "none" writes no SSL state; otherwise ssl.json records the provider that was actually
    // issued.
    if (c.result == "none") {
      EXPECT_FALSE(fs::exists(state));
    } else {
      EXPECT_THAT(sb->Read(state), HasSubstr("\"provider\": \"" + c.result + "\""));
      EXPECT_THAT(r.out, HasSubstr("[OK] Self-signed SSL installed: " + c.host + "\n"));
    }
  }
}

// With no web server to publish on, the domain and the service are made and
// the host step refuses.
TEST_F(CreateTest, SkippedHostProviderStopsAtTheHost) {
  // The config holds only this key, so no nginx settings are present.
  sb->Write(sb->configFile, "host_provider=skip\n");
  // Input ends after y at the create question; the host step fails before any hosts question.
  auto r = zun({"create", "web.example.test"}, answers({"", "1", "", "y"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(inOrder(r.out, {"Provider  : skip\n", "[OK] Domain ready: test-example\n",
                              "[OK] Service ready: test-example/web (static)\n"}));
  EXPECT_TRUE(r.err.ends_with("ERROR: unsupported host provider: skip\n")) << r.err;
  // The service's static files were written before the host step failed.
  EXPECT_TRUE(fs::exists(dir("test-example", "web") + "/public/index.html"));
  // The host is already on the service record although publishing it was refused.
  EXPECT_EQ(record("test-example", "web")["hosts"], jsonio::Parse(R"(["web.example.test"])").value());
  // The hosts file is untouched because the dialogue never reached the hosts entry.
  EXPECT_EQ(sb->Read(hosts), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace zun::e2e
