// The host commands through the real binary, run by an ordinary account:
// add (target picker, domain-type step, hosts-file entry, registration,
// certificate record, PHP-FPM endpoint), list, remove and logs, and the
// owner of the certificate files. The web server's configuration test and
// reload are commands that record their runs, so these tests look at what
// the program writes, asks and answers; host_web_test.cpp serves the same
// files through real nginx and apache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "harness/harness.h"
#include "jsonio/jsonio.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

// The shared advice text, repeated inside the not-elevated warning that many expectations compare
// against whole stderr.
const std::string kHint = "Re-run with sudo, or as a user that can sudo.";
// Exact stderr line expected whenever a run writes the hosts file without elevation; cases that
// write the block compare r.err to it verbatim, so any change to the wording breaks them together.
const std::string kNotElevated =
    "[WARN] Not running elevated (" + kHint + "). Attempting to write the hosts file anyway.\n";
// Suffix of the invalid-domain error; AddRefusalsChangeNothing appends it to "invalid domain name:
// app" to build the full expected message.
const std::string kUseLocalOrPublic =
    ". Use a local domain such as app.test or a public domain such as app.example.com";

// Builds one service entry as JSON text. extra is spliced in just before the closing brace, so it
// must begin with a comma: service("api", "node", ", \"port\": 1") gives {"name": "api", "type":
// "node", "enabled": true, "port": 1}.
std::string service(const std::string& name, const std::string& type, const std::string& extra = "") {
  return "{\"name\": \"" + name + "\", \"type\": \"" + type + "\", \"enabled\": true" + extra + "}";
}

// Fixture for every host test: a fresh sandbox whose commands run as kTestUser, with its own hosts
// file, site folders for both servers, a config naming nginx, and a com-example domain holding a
// static web service and a node api service.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root or the test account the sandbox cannot be built, so the whole fixture skips
    // rather than fails.
    if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
    sb = std::make_unique<Sandbox>(kTestUser);
    sb->InitWorkspace();
    // Points the program at a hosts file inside the sandbox. It is not created here, so tests can
    // assert it stays absent when nothing should be written.
    sb->env["ZUN_HOSTS_FILE"] = hostsFile();
    // Both servers' available and enabled folders exist up front, so a --server=apache run has
    // somewhere to write.
    for (const auto& dir : {available(), enabled(), available("apache"), enabled("apache")}) sb->Mkdir(dir);
    configure();
    // The api service's PORT 3101 is the value AddPublishesTheServiceAndRecordsIt expects in the
    // proxy_pass line.
    services("com-example", {service("web", "static"), service("api", "node", ", \"env\": {\"PORT\": \"3101\"}")});
  }

  std::string available(const std::string& server = "nginx") const { return sb->root + "/" + server + "/available"; }
  std::string enabled(const std::string& server = "nginx") const { return sb->root + "/" + server + "/enabled"; }
  std::string logDir() const { return sb->root + "/logs"; }
  std::string hostsFile() const { return sb->root + "/hosts"; }
  std::string reloads() const { return sb->root + "/reloads"; }
  // Path of the site file the program writes for a host, e.g. siteFile("app.test") is
  // <root>/nginx/available/zun__app.test.conf; the zun__ prefix is what tests use to tell it from
  // hand-made files.
  std::string siteFile(const std::string& host, const std::string& server = "nginx") const {
    return available(server) + "/zun__" + host + ".conf";
  }
  std::string servicesFile(const std::string& domain) const {
    return sb->zunHome + "/domains/" + domain + "/services.config.json";
  }

  // nginx is the configured server; both servers' configuration test and
  // reload are commands (test: the given one; reload: a line in reloads).
  void configure(const std::string& extra = "", const std::string& test = "true") {
    // host_provider comes first; any extra text is appended after all generated lines, so a test
    // can restate a key (host_provider=skip, NGINX_SITES_ENABLED=...) and the tests expect the
    // later value to take effect.
    std::string text = "host_provider=nginx\n";
    // Both servers are written every time, so switching with --server or host_provider always
    // finds complete settings.
    for (const std::string server : {"nginx", "apache"}) {
      std::string key = server == "nginx" ? "NGINX_" : "APACHE_";
      // The reload command appends the server's name to the reloads file, so each reload becomes
      // one line and tests count reloads by comparing that file; the default test command "true"
      // always passes.
      text += key + "SITES_AVAILABLE=" + available(server) + "\n" + key + "SITES_ENABLED=" + enabled(server) + "\n" +
              key + "LOG_DIR=" + logDir() + "\n" + key + "TEST_COMMAND=" + test + "\n" + key +
              "RELOAD_COMMAND=echo " + server + " >> " + reloads() + "\n";
    }
    // Overwrites the whole config, so each call drops whatever extra the previous call added.
    sb->Write(sb->configFile, text + extra);
  }
  // Replaces the domain's services file with exactly these entries; an empty list leaves a domain
  // with no services, as TargetPicker needs.
  void services(const std::string& domain, const std::vector<std::string>& entries) {
    std::string list;
    // Joins the entries with ", " to form the JSON array body.
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    sb->Write(servicesFile(domain), "{\"domain\": \"" + domain + "\", \"services\": [" + list + "]}\n");
    // The service folders, as service add leaves them.
    for (const auto& e : entries) {
      // The folder name comes from each entry's own name field, so it always matches the record.
      std::string name = jsonio::Parse(e).value().value("name", "");
      fs::create_directories(sb->zunHome + "/domains/" + domain + "/" + name + "/public");
    }
    // Hands the domain folder to the test account, since the program runs as that account and must
    // be able to rewrite the record and create files in it.
    sb->GiveToUser(sb->zunHome + "/domains/" + domain);
  }
  // Reads the services file back and returns the entry whose name matches. A missing or unparsable
  // file, or no match, records a non-fatal failure and returns an empty object so the calling test
  // keeps running.
  jsonio::Value serviceRecord(const std::string& domain, const std::string& name) {
    auto doc = jsonio::Parse(sb->Read(servicesFile(domain)));
    if (doc) {
      for (const auto& s : (*doc)["services"]) {
        if (s.value("name", "") == name) return s;
      }
    }
    ADD_FAILURE() << "no record of " << domain << "/" << name;
    return jsonio::Value::object();
  }
  // Collects the recorded host names of one service, in the order stored, for direct comparison
  // with an expected vector.
  std::vector<std::string> hostsOf(const std::string& domain, const std::string& name) {
    std::vector<std::string> out;
    auto rec = serviceRecord(domain, name);
    for (const auto& h : rec["hosts"]) out.push_back(h.get<std::string>());
    return out;
  }

  std::unique_ptr<Sandbox> sb;
};

TEST_F(HostTest, AddPublishesTheServiceAndRecordsIt) {
  // --add-hosts answers the hosts question ahead of time and --domain-type=local skips the type
  // menu, so this run needs no input.
  auto r = sb->Zun({"host", "add", "app.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[OK] hosts entry added\n[OK] Host ready: app.test -> com-example/web\nDomain Type: local\n"
            "Hosts Entry : 127.0.0.1 app.test\n");
  // The only stderr is the warning, since the sandbox account is not elevated but the file is
  // still writable.
  EXPECT_EQ(r.err, kNotElevated);
  // The entry sits inside a marked block, which is how Remove later finds and removes only its own
  // line.
  EXPECT_EQ(sb->Read(hostsFile()), "# >>> ZUN-HOSTS >>>\n127.0.0.1 app.test\n# <<< ZUN-HOSTS <<<\n");

  auto rec = serviceRecord("com-example", "web");
  EXPECT_EQ(rec["hosts"], jsonio::Parse(R"(["app.test"])").value());
  EXPECT_EQ(rec["domainType"], "local");
  EXPECT_EQ(rec["hostsEntries"], jsonio::Parse(R"(["127.0.0.1 app.test"])").value());

  std::string site = sb->Read(siteFile("app.test"));
  std::string serviceDir = sb->zunHome + "/domains/com-example/web";
  EXPECT_NE(site.find("server_name app.test;"), std::string::npos) << site;
  EXPECT_NE(site.find("root " + serviceDir + "/public;"), std::string::npos) << site;
  EXPECT_NE(site.find("include " + serviceDir + "/.zun/nginx/*.conf;"), std::string::npos) << site;
  // No certificate record exists for app.test, so the site must have no HTTPS part at all.
  EXPECT_EQ(site.find("443"), std::string::npos) << site;
  // The enabled entry is a link to the available file, not a copy.
  EXPECT_EQ(fs::read_symlink(enabled() + "/zun__app.test.conf"), siteFile("app.test"));
  EXPECT_TRUE(fs::exists(serviceDir + "/.zun/nginx/default.conf.example"));
  // The first host add also installs a default site, linked under a 000_ name.
  EXPECT_TRUE(fs::is_symlink(enabled() + "/000_zun_default.conf"));
  // The default host's reload, then the host's.
  EXPECT_EQ(sb->Read(reloads()), "nginx\nnginx\n");

  // A node service is proxied to its port.
  auto api = sb->Zun({"host", "add", "api.test", "--target=com-example/api", "--domain-type=public"});
  ASSERT_EQ(api.status, 0) << api.err;
  EXPECT_EQ(api.out,
            "[INFO] Public domain selected. Make sure DNS points to this server.\n"
            "[OK] Host ready: api.test -> com-example/api\nDomain Type: public\n"
            "DNS Note    : Make sure DNS points to this server.\n");
  // A node service gets a proxy to the PORT from its env, 3101 here, rather than a document root.
  EXPECT_NE(sb->Read(siteFile("api.test")).find("proxy_pass http://127.0.0.1:3101;"), std::string::npos);
  // Only one more reload: the default site is not reloaded again on the second add.
  EXPECT_EQ(sb->Read(reloads()), "nginx\nnginx\nnginx\n");
}

TEST_F(HostTest, AddRefusalsChangeNothing) {
  // Snapshot of the record before any refused run, compared byte for byte at the end.
  std::string record = sb->Read(servicesFile("com-example"));
  struct Case {
    std::string host;
    std::vector<std::string> flags;
    std::string config;
    std::string err;
  };
  // Each case is refused before anything is written: malformed host names, provider names that
  // don't match exactly (Apache, empty, caddy), and targets that are incomplete, unknown or not
  // lowercase.
  const Case cases[] = {
      {"app", {"--target=com-example/web"}, "", "ERROR: invalid domain name: app" + kUseLocalOrPublic + "\n"},
      {"app.test", {"--target=com-example/web", "--server=Apache"}, "", "ERROR: unsupported host provider: Apache\n"},
      {"app.test", {"--target=com-example/web", "--server="}, "", "ERROR: unsupported host provider: \n"},
      {"app.test", {"--target=com-example/web", "--server=caddy"}, "", "ERROR: unsupported host provider: caddy\n"},
      // Refused before any target is asked for.
      {"app.test", {}, "host_provider=skip\n", "ERROR: unsupported host provider: skip\n"},
      {"app.test", {"--target=com-example"}, "", "ERROR: service not found: com-example/\n"},
      {"app.test", {"--target=com-example/none"}, "", "ERROR: service not found: com-example/none\n"},
      {"app.test", {"--target=Com/web"}, "", "ERROR: invalid slug 'Com'. Use lowercase a-z, 0-9 and hyphen only\n"},
  };
  for (const auto& c : cases) {
    // Config is rewritten per case so the skip provider of one case does not carry into the next.
    configure(c.config);
    std::vector<std::string> args = {"host", "add", c.host};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Standard input offers "1" so a menu, if one were shown, could be answered; the exact err
    // comparison then proves no menu text was printed.
    auto r = sb->Zun(args, "1\n");
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(args);
  }
  EXPECT_EQ(sb->Read(servicesFile("com-example")), record);
  // No site file, no reload line and no hosts file: a refusal leaves every side effect untouched.
  EXPECT_TRUE(fs::is_empty(available()));
  EXPECT_FALSE(fs::exists(reloads()));
  EXPECT_FALSE(fs::exists(hostsFile()));
}

TEST_F(HostTest, TargetPicker) {
  // Empties com-example so no domain has a service and the picker has nothing to offer.
  services("com-example", {});
  auto none = sb->Zun({"host", "add", "app.test"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "No services found in ZUN_HOME.\nRun one of these first:\n  zun service add <domain>/<service>\n"
            "  zun create app.example.com\nERROR: no service target available\n");

  services("com-example", {service("web", "static"), service("api", "static")});
  services("org-other", {service("site", "static")});
  // The default domain that the first host add makes is listed too.
  services("default", {service("web", "static")});
  // Expected menu on stderr: domains in name order (com-example, default, org-other) and, within
  // one, services in their file order; an empty answer means choice 1.
  const std::string menu =
      "\nSelect target service\n\n1. com-example/web\n2. com-example/api\n3. default/web\n4. org-other/site\n\n"
      "Choose target [1]: ";
  struct Case {
    std::string input;
    std::string target;  // "" when refused
    std::string err;
  };
  // Blank picks 1 and surrounding spaces are ignored; 0 and 5 lie outside the four entries, and a
  // word is not a number, so each is refused with the raw answer echoed.
  const Case cases[] = {
      {"\n", "com-example/web", ""},
      {"4\n", "org-other/site", ""},
      {" 2 \n", "com-example/api", ""},
      {"0\n", "", "ERROR: invalid target choice: 0\n"},
      {"5\n", "", "ERROR: invalid target choice: 5\n"},
      {"two\n", "", "ERROR: invalid target choice: two\n"},
      // The end of input picks nothing.
      {"", "", "ERROR: cancelled\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own host name so a site written by an earlier successful case can't count
    // for a later one.
    std::string host = "pick" + std::to_string(++n) + ".test";
    // --domain-type=public skips the domain-type step, so the picker is the only thing that reads
    // standard input.
    auto r = sb->Zun({"host", "add", host, "--domain-type=public"}, c.input);
    EXPECT_TRUE(r.err.starts_with(menu)) << r.err;
    if (c.target.empty()) {
      EXPECT_EQ(r.status, 1) << c.input;
      EXPECT_EQ(r.err, menu + c.err);
      // A refused pick writes no site for the host.
      EXPECT_FALSE(fs::exists(siteFile(host)));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[OK] Host ready: " + host + " -> " + c.target + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(siteFile(host)));
  }
}

TEST_F(HostTest, DomainTypeStep) {
  // The hosts file starts with lines outside any zun block, including hand.test under ::1, to show
  // how existing entries are treated.
  sb->Write(hostsFile(), "127.0.0.1 localhost\n::1 hand.test\n");
  struct Case {
    std::string host;
    std::string stored;  // the service's recorded domain type
    std::vector<std::string> flags;
    std::string input;
    int status;
    std::vector<std::string> out;  // lines expected in this order on standard output
    std::vector<std::string> err;
    std::string recordType;
    std::string recordEntry;  // the hostsEntries value, "" for none
    bool written;             // the block now lists the host
  };
  // Cases cover the menu (default 1 for a .test name, 2 for example.com), development accepted as
  // a flag alias of local but not as a typed answer, a declined hosts question, --add-hosts
  // winning over --no-hosts, an entry already present, a stored type that overrides the flag, and
  // an unknown flag value that leaves the stored type alone.
  const Case cases[] = {
      {"menu.test", "", {}, "\n\n", 0,
       {"\nAdd local hosts entry?\n127.0.0.1 menu.test\n", "[OK] hosts entry added\n", "Domain Type: local\n",
        "Hosts Entry : 127.0.0.1 menu.test\n"},
       {"\nDomain Type\n\n1. Local Development\n2. Public Domain\n\nChoose domain type [1]: "
        "Requires sudo/Administrator. [Y/n]: " + kNotElevated},
       "local", "127.0.0.1 menu.test", true},
      {"menu.example.com", "", {}, "\n", 0,
       {"[INFO] Public domain selected. Make sure DNS points to this server.\n", "Domain Type: public\n",
        "DNS Note    : Make sure DNS points to this server.\n"},
       {"Choose domain type [2]: "}, "public", "", false},
      {"dev.test", "", {"--domain-type=development", "--no-hosts"}, "", 0,
       {"  127.0.0.1 dev.test\n", "Domain Type: local\n", "Hosts Entry : 127.0.0.1 dev.test\n"},
       {"[WARN] Add this manually:\n"}, "local", "", false},
      {"asked.test", "", {"--domain-type=local"}, "n\n", 0,
       {"\nAdd local hosts entry?\n127.0.0.1 asked.test\n", "  127.0.0.1 asked.test\n"},
       {"Requires sudo/Administrator. [Y/n]: [WARN] Add this manually:\n"}, "local", "", false},
      {"both.test", "", {"--domain-type=local", "--add-hosts", "--no-hosts"}, "", 0, {"[OK] hosts entry added\n"},
       {kNotElevated}, "local", "127.0.0.1 both.test", true},
      {"hand.test", "", {"--domain-type=local", "--add-hosts"}, "", 0,
       {"[OK] hosts entry already exists: 127.0.0.1 hand.test\n", "Hosts Entry : 127.0.0.1 hand.test\n"}, {},
       "local", "127.0.0.1 hand.test", false},
      {"stored.test", "public", {"--domain-type=local", "--add-hosts"}, "", 0,
       {"[OK] Domain Type already configured: public\n",
        "[INFO] Public domain selected. Make sure DNS points to this server.\n", "Domain Type: public\n"},
       {}, "public", "", false},
      {"lan.test", "public", {"--domain-type=lan"}, "", 1, {}, {"ERROR: invalid domain type: lan. Use local or public\n"},
       "public", "", false},
      {"word.test", "", {}, "development\n", 1, {}, {"ERROR: invalid domain type: development\n"}, "", "", false},
  };
  int n = 0;
  std::vector<std::string> entries;
  for (const auto& c : cases) {
    // A non-empty stored value is written into that case's service so the program finds a type
    // already configured.
    std::string extra = c.stored.empty() ? "" : ", \"domainType\": \"" + c.stored + "\"";
    // Services are named s1, s2, ... in case order, the same numbering the second loop uses to
    // pick each case's target.
    entries.push_back(service("s" + std::to_string(++n), "static", extra));
  }
  services("com-example", entries);
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string name = "s" + std::to_string(++n);
    // Taken per case, so "not written" means this run left the hosts file exactly as the previous
    // case did.
    std::string hostsBefore = sb->Read(hostsFile());
    std::vector<std::string> args = {"host", "add", c.host, "--target=com-example/" + name};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = sb->Zun(args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Ordered search: each expected line must appear after the end of the previous match; on a
    // miss the position stays put, so later lines are still checked independently.
    size_t at = 0;
    for (const auto& line : c.out) {
      size_t found = r.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing " << testing::PrintToString(line) << " in\n" << r.out;
      at = found == std::string::npos ? at : found + line.size();
    }
    for (const auto& line : c.err) EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
    auto rec = serviceRecord("com-example", name);
    EXPECT_EQ(rec.value("domainType", ""), c.recordType);
    // Only the first recorded hosts entry is compared; a record without the key compares as "".
    EXPECT_EQ(rec.contains("hostsEntries") ? rec["hostsEntries"][0].get<std::string>() : "", c.recordEntry);
    std::string hostsAfter = sb->Read(hostsFile());
    // The match needs a newline before the address. The block's opening marker line supplies it,
    // while the hand-made "::1 hand.test" line never matches, so the hand.test case counts as not
    // written even though its entry is recorded.
    EXPECT_EQ(hostsAfter.find("\n127.0.0.1 " + c.host + "\n") != std::string::npos, c.written) << hostsAfter;
    if (!c.written) {
      EXPECT_EQ(hostsAfter, hostsBefore);
    }
  }
}

TEST_F(HostTest, ExistingHostNotReplacedChangesNothing) {
  // A hand-made file for the same host under a name without the zun__ prefix still counts as an
  // existing host.
  sb->Write(available() + "/app.test.conf", "# by hand\n");
  std::string record = sb->Read(servicesFile("com-example"));
  // "n", "no" and end of input all decline, since the question's default is No; each decline still
  // exits 0.
  for (const std::string input : {"n\n", "no\n", ""}) {
    auto r = sb->Zun({"host", "add", "app.test", "--target=com-example/web", "--domain-type=local"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Host already exists, skipped: app.test -> com-example/web\n");
    EXPECT_EQ(r.err, "[WARN] Host already exists: app.test\nReplace existing host config? [y/N]: ");
  }
  EXPECT_EQ(sb->Read(servicesFile("com-example")), record);
  EXPECT_EQ(sb->Read(available() + "/app.test.conf"), "# by hand\n");
  // The zun__ file is never created, and no reload runs.
  EXPECT_FALSE(fs::exists(siteFile("app.test")));
  EXPECT_FALSE(fs::exists(reloads()));
}

TEST_F(HostTest, RefusedWriteTakesBackOnlyThisRunsRegistration) {
  // web already owns kept.test; api owns app.test, so app.test is also the name under test for the
  // other service.
  services("com-example", {service("web", "static", ", \"hosts\": [\"kept.test\"]"),
                           service("api", "static", ", \"hosts\": [\"app.test\"]")});
  // The configuration test refuses the two hosts' files (the default
  // host's passes).
  configure("", "test ! -e " + siteFile("app.test") + " && test ! -e " + siteFile("kept.test"));
  const std::string refused = "so it was not reloaded and the previous config was restored: exit status 1\n";
  // app.test is new to web's record, kept.test was already in it; both runs fail the same way.
  for (const std::string host : {"app.test", "kept.test"}) {
    auto r = sb->Zun({"host", "add", host, "--target=com-example/web", "--domain-type=public"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("ERROR: nginx rejected the configuration for " + host + ", " + refused)) << r.err;
    // symlink_status so a dangling enabled link would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(siteFile(host))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(enabled() + "/zun__" + host + ".conf")));
  }
  // app.test was added by the run and taken back; kept.test was there
  // before and stays, and so does the other service's app.test.
  EXPECT_EQ(hostsOf("com-example", "web"), std::vector<std::string>{"kept.test"});
  EXPECT_EQ(hostsOf("com-example", "api"), std::vector<std::string>{"app.test"});
  // Only the default host was reloaded.
  EXPECT_EQ(sb->Read(reloads()), "nginx\n");
}

// A run stopped while the web server tests the new files finishes the
// transaction first: the refused files are taken out again, and so is the
// registration, before the signal ends it. The test command stops zun
// itself (its parent) and then refuses.
TEST_F(HostTest, StoppedDuringTheTestLeavesNoRefusedFiles) {
  // A working old.test site with no server_name line, so the grep below ignores it until this run
  // rewrites it.
  sb->Write(siteFile("old.test"), "# working\n");
  fs::create_symlink(siteFile("old.test"), enabled() + "/zun__old.test.conf");
  // The default host's files pass; a host file written by this run stops
  // zun and is refused.
  configure("", "if grep -qs server_name " + siteFile("new.test") + " " + siteFile("old.test") +
                    "; then kill -TERM $PPID; exit 1; fi");
  struct Case {
    std::string host;
    std::vector<std::string> flags;
  };
  // A brand-new host, and a replacement of the working old.test.
  const Case cases[] = {{"new.test", {}}, {"old.test", {"--replace"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> args = {"host", "add", c.host, "--target=com-example/web", "--domain-type=public"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = sb->Zun(args);
    // The run ends by the signal, so only a non-zero status is checked, not the exact code.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("Host ready"), std::string::npos) << r.out;
    // Neither host remains in web's record after either run.
    EXPECT_EQ(hostsOf("com-example", "web"), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(siteFile("new.test"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(enabled() + "/zun__new.test.conf")));
  // The replaced site and its link are back exactly as before the run.
  EXPECT_EQ(sb->Read(siteFile("old.test")), "# working\n");
  EXPECT_EQ(fs::read_symlink(enabled() + "/zun__old.test.conf"), siteFile("old.test"));
  EXPECT_EQ(sb->Read(servicesFile("com-example")).find("new.test"), std::string::npos);
}

// A replacement removes the old files only after its last question: a run
// ended at one of them keeps the working host as it was.
TEST_F(HostTest, ReplacementEndedAtAQuestionKeepsTheOldHost) {
  sb->Write(siteFile("app.test"), "# working\n");
  fs::create_symlink(siteFile("app.test"), enabled() + "/zun__app.test.conf");
  // The background run's output goes to files that the loop below polls.
  std::string out = sb->Path("add.out"), err = sb->Path("add.err");
  // Standard input stays open and empty, so the hosts-entry question waits.
  Background run(sb->Command("sh", {"-c", "sleep 600 | exec \"$0\" host add app.test --target=com-example/web "
                                          "--domain-type=local --replace >" + out + " 2>" + err,
                                    Program("zun")}));
  // Waits up to 20 seconds for the hosts-entry question, polling every 20 ms; on timeout the
  // failure shows both outputs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadFile(err).find("Requires sudo/Administrator. [Y/n]: ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(out) << ReadFile(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopping here ends the run at its last question, before it may remove the old files.
  run.Stop();
  EXPECT_EQ(sb->Read(siteFile("app.test")), "# working\n");
  EXPECT_EQ(fs::read_symlink(enabled() + "/zun__app.test.conf"), siteFile("app.test"));
}

TEST_F(HostTest, CertificateRecordDecidesHttps) {
  // Certificate records live at ssl/hosts/<host>/ssl.json under ZUN_HOME.
  std::string ssl = sb->zunHome + "/ssl/hosts/";
  struct Case {
    std::string record;  // ssl.json, "" for none
    std::string configured;
    std::string server;
    bool https;
    bool redirect;
  };
  const std::string pair = R"("certFile": "/c/fullchain.pem", "keyFile": "/c/privkey.pem")";
  // No record or an unreadable one means HTTP only; an enabled record with both files adds HTTPS.
  // The redirect defaults on when the configured server is apache and off for nginx, whatever
  // --server says; forceHttps overrides that default, and a disabled record gets neither HTTPS nor
  // redirect.
  const Case cases[] = {
      {"", "nginx", "nginx", false, false},
      {"{broken", "nginx", "nginx", false, false},
      {"{\"enabled\": true, " + pair + "}", "nginx", "nginx", true, false},
      {"{\"enabled\": true, " + pair + "}", "apache", "nginx", true, true},
      // The default follows the configured server, not --server.
      {"{\"enabled\": true, " + pair + "}", "nginx", "apache", true, false},
      {"{\"enabled\": true, " + pair + "}", "apache", "apache", true, true},
      {"{\"enabled\": true, " + pair + ", \"forceHttps\": false}", "apache", "apache", true, false},
      {"{\"enabled\": true, " + pair + ", \"forceHttps\": true}", "nginx", "nginx", true, true},
      {"{\"enabled\": false, " + pair + ", \"forceHttps\": true}", "nginx", "nginx", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Separate host per case, so each case's certificate record is the only one its host can see.
    std::string host = "tls" + std::to_string(++n) + ".test";
    SCOPED_TRACE(host);
    if (!c.record.empty()) sb->Write(ssl + host + "/ssl.json", c.record);
    // Restates host_provider after the generated nginx one to choose the configured server for
    // this case.
    configure("host_provider=" + c.configured + "\n");
    auto r = sb->Zun({"host", "add", host, "--target=com-example/web", "--domain-type=public", "--server=" + c.server});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The site is read from the --server folder, which may differ from the configured server.
    std::string site = sb->Read(siteFile(host, c.server));
    // HTTPS and redirect markers differ by server: an nginx listen line or return, an apache
    // VirtualHost or rewrite flag.
    std::string https = c.server == "nginx" ? "listen 443 ssl;" : "<VirtualHost *:443>";
    EXPECT_EQ(site.find(https) != std::string::npos, c.https) << site;
    EXPECT_EQ(site.find("/c/fullchain.pem") != std::string::npos, c.https) << site;
    std::string redirect = c.server == "nginx" ? "return 301 https://" : "R=301";
    EXPECT_EQ(site.find(redirect) != std::string::npos, c.redirect) << site;
  }
}

TEST_F(HostTest, PhpEndpoints) {
  services("com-example", {service("gone", "php", ", \"phpVersion\": \"7.4\""),
                           service("shop", "php", ", \"phpVersion\": \"8.2\""), service("shared", "php")});
  // A service pinned to PHP 7.4 is refused with a pointer to zun doctor; no site is written and no
  // host is recorded.
  auto gone = sb->Zun({"host", "add", "gone.test", "--target=com-example/gone", "--domain-type=public"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.err.ends_with("ERROR: PHP 7.4 (used by com-example/gone's dedicated pool) is no longer detected on "
                                 "this host; run zun doctor\n"))
      << gone.err;
  EXPECT_FALSE(fs::exists(siteFile("gone.test")));
  EXPECT_TRUE(hostsOf("com-example", "gone").empty());

  // The service's own pool socket, in each server's form.
  for (const std::string server : {"nginx", "apache"}) {
    std::string host = "shop-" + server + ".test";
    auto r = sb->Zun({"host", "add", host, "--target=com-example/shop", "--domain-type=public", "--server=" + server});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = server == "nginx" ? "fastcgi_pass unix:/run/php/zun_com-example_shop.sock;"
                                         : "proxy:unix:/run/php/zun_com-example_shop.sock|fcgi://localhost/";
    EXPECT_NE(sb->Read(siteFile(host, server)).find(want), std::string::npos) << sb->Read(siteFile(host, server));
  }
  // With PHP_FPM_ENDPOINT set, a service without phpVersion uses that shared endpoint instead of a
  // pool socket.
  configure("PHP_FPM_ENDPOINT=127.0.0.1:9000\n");
  auto shared = sb->Zun({"host", "add", "shared.test", "--target=com-example/shared", "--domain-type=public"});
  ASSERT_EQ(shared.status, 0) << shared.err;
  EXPECT_NE(sb->Read(siteFile("shared.test")).find("fastcgi_pass 127.0.0.1:9000;"), std::string::npos);
}

TEST_F(HostTest, ListTable) {
  // web has two hosts, listed in b, a order; api is node with no port; py is python with port
  // 3202.
  services("com-example", {service("web", "static", ", \"hosts\": [\"b.test\", \"a.test\"]"),
                           service("api", "node", ", \"hosts\": [\"api.test\"]"),
                           service("py", "python", ", \"hosts\": [\"py.test\"], \"port\": 3202")});
  // a.test is also recorded under org-other/site; the expected table still shows com-example/web
  // for it.
  services("org-other", {service("site", "static", ", \"hosts\": [\"a.test\"]")});
  for (const std::string name : {"zun__b.test.conf", "zun__a.test.conf", "zun__api.test.conf", "zun__py.test.conf",
                                 "mysite.conf", "000_zun_default.conf", "notes.txt"}) {
    sb->Write(available() + "/" + name, "# site\n");
  }
  sb->Mkdir(available() + "/folder.conf");
  // Only a.test and py.test are enabled, so only they show [on].
  for (const std::string name : {"zun__a.test.conf", "zun__py.test.conf"}) {
    fs::create_symlink(available() + "/" + name, enabled() + "/" + name);
  }
  // Only an enabled record gives the ssl mark; the disabled and unreadable ones show "-".
  sb->Write(sb->zunHome + "/ssl/hosts/a.test/ssl.json", R"({"enabled": true, "provider": "custom"})");
  sb->Write(sb->zunHome + "/ssl/hosts/py.test/ssl.json", R"({"enabled": false})");
  sb->Write(sb->zunHome + "/ssl/hosts/b.test/ssl.json", "{broken");

  std::string version = Sh("nginx -v 2>&1").out;
  // Drops the first 15 characters of nginx -v's output and keeps the rest of its first line, the
  // text the table heading shows in parentheses.
  version = version.substr(15, version.find('\n') - 15);
  // A stray extra word after list is accepted without error.
  auto r = sb->Zun({"host", "list", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Enabled rows come first; the port column shows n/a for static, :3000 for the node service
  // without a port, and the recorded :3202 for python.
  EXPECT_EQ(r.out, "ZUN Hosts nginx (" + version + ")\n\n"
                   "  [on]    a.test     -> com-example/web   n/a     ssl\n"
                   "  [on]    py.test    -> com-example/py    :3202   -\n"
                   "  [off]   mysite     -> -                 n/a     -\n"
                   "  [off]   api.test   -> com-example/api   :3000   -\n"
                   "  [off]   b.test     -> com-example/web   n/a     -\n");

  // On a terminal the marks are coloured; the columns stay aligned.
  sb->noColor = false;
  // script runs the command under a pseudo-terminal, so output is coloured and lines end in \r\n.
  auto tty = sb->Run("script", {"-qec", Program("zun") + " host list", "/dev/null"});
  sb->noColor = true;
  EXPECT_EQ(tty.status, 0) << tty.err;
  EXPECT_NE(tty.out.find("  \x1b[36m✓\x1b[0m   a.test     -> com-example/web   n/a     ssl\r\n"), std::string::npos)
      << tty.out;
  EXPECT_NE(tty.out.find("  \x1b[31m✗\x1b[0m   mysite     -> -                 n/a     -\r\n"), std::string::npos)
      << tty.out;

  // One folder for both: every host is on.
  configure("NGINX_SITES_ENABLED=" + available() + "\n");
  auto same = sb->Zun({"host", "list"});
  EXPECT_EQ(Count(same.out, "[on]"), 5u) << same.out;
  EXPECT_EQ(Count(same.out, "[off]"), 0u);

  configure("host_provider=skip\n");
  auto skip = sb->Zun({"host", "list"});
  // A skipped provider is a warning with exit status 0 and no table.
  EXPECT_EQ(skip.status, 0);
  EXPECT_EQ(skip.out, "");
  EXPECT_EQ(skip.err, "[WARN] HOST_PROVIDER=skip. Host configuration is disabled.\n");

  // A missing available folder is reported as no sites rather than as an error.
  configure("NGINX_SITES_AVAILABLE=" + sb->root + "/missing\n");
  EXPECT_EQ(sb->Zun({"host", "list"}).out, "No sites found.\n");
  // A folder holding only the default site also counts as empty.
  fs::remove_all(available());
  sb->Write(available() + "/000_zun_default.conf", "# default\n");
  configure();
  auto empty = sb->Zun({"host", "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No sites found.\n");
}

TEST_F(HostTest, Remove) {
  ASSERT_EQ(sb->Zun({"host", "add", "app.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"})
                .status,
            0);
  ASSERT_EQ(sb->Zun({"host", "add", "other.test", "--target=com-example/web", "--domain-type=local", "--add-hosts"})
                .status,
            0);
  // A certificate record and file for app.test, handed to the test account so remove can delete
  // them.
  sb->Write(sb->zunHome + "/ssl/hosts/app.test/ssl.json", R"({"enabled": true})");
  sb->Write(sb->zunHome + "/ssl/hosts/app.test/fullchain.pem", "cert\n");
  sb->GiveToUser(sb->zunHome + "/ssl/hosts");
  // Reload lines written by the two adds, the baseline for counting remove's reloads.
  std::string reloadsBefore = sb->Read(reloads());

  // Anything but YES cancels; only the two-dash switches skip the question.
  for (const auto& [flags, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "yes\n"}, {{}, "Yes\n"}, {{}, ""}, {{"--yes=1"}, "y\n"}, {{"-y"}, "\n"}}) {
    std::vector<std::string> args = {"host", "remove", "app.test"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = sb->Zun(args, input);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "Remove host app.test ? Type YES: ERROR: cancelled\n");
  }
  // A name that is not a host name is refused before anything is asked.
  sb->Write(sb->zunHome + "/keep/ssl.json", "{}");
  for (const std::string bad : {"../../keep", "..", "a/b.test"}) {
    auto r = sb->Zun({"host", "remove", bad, "--yes"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_TRUE(r.err.starts_with("ERROR: invalid domain name: ")) << r.err;
  }
  EXPECT_TRUE(fs::exists(sb->zunHome + "/keep/ssl.json"));
  EXPECT_EQ(sb->Read(reloads()), reloadsBefore);

  // Surrounding spaces around YES are ignored.
  auto r = sb->Zun({"host", "remove", "app.test"}, " YES \n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Host removed: app.test\n");
  EXPECT_EQ(r.err, "Remove host app.test ? Type YES: ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(siteFile("app.test"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(enabled() + "/zun__app.test.conf")));
  EXPECT_EQ(hostsOf("com-example", "web"), std::vector<std::string>{"other.test"});
  // Only app.test's line leaves the block; other.test's entry stays.
  EXPECT_EQ(sb->Read(hostsFile()), "# >>> ZUN-HOSTS >>>\n127.0.0.1 other.test\n# <<< ZUN-HOSTS <<<\n");
  EXPECT_FALSE(fs::exists(sb->zunHome + "/ssl/hosts/app.test"));
  EXPECT_EQ(sb->Read(reloads()), reloadsBefore + "nginx\n");

  // Nothing left of the host: still reloaded and reported. A certificate
  // folder without a readable record stays.
  sb->Write(sb->zunHome + "/ssl/hosts/app.test/fullchain.pem", "cert\n");
  // --y skips the question like --yes. With no ssl.json left, the folder holding only
  // fullchain.pem is kept.
  auto again = sb->Zun({"host", "remove", "app.test", "--y"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "[OK] Host removed: app.test\n");
  EXPECT_TRUE(fs::exists(sb->zunHome + "/ssl/hosts/app.test/fullchain.pem"));
  EXPECT_EQ(sb->Read(reloads()), reloadsBefore + "nginx\nnginx\n");

  // A failing reload is the command's error, after the removals: what
  // failed, what state the server is in, and what loads the change.
  configure("NGINX_RELOAD_COMMAND=false\n");
  auto failed = sb->Zun({"host", "remove", "other.test", "--yes"});
  EXPECT_EQ(failed.status, 1);
  // The reload's failure comes after the files are gone, so the message says what is removed and
  // which command would load the change.
  EXPECT_EQ(failed.err, "ERROR: nginx reload failed: exit status 1 -- the files of other.test are removed, but the "
                        "running server still serves it until it loads its configuration again: `zun host reload` "
                        "(which runs: false)\n");
  EXPECT_FALSE(fs::exists(siteFile("other.test")));
}

// Waits until the file holds exactly the text.
bool holds(const std::string& path, const std::string& text) {
  // Polls every 20 ms for up to 10 seconds; the match must be exact, so extra output also keeps it
  // waiting until the deadline, where it returns false.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(path) != text) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(HostTest, LogsFollowTheHostsLog) {
  std::string log = logDir() + "/app.test.error.log";
  std::string lines;
  // 120 numbered lines, so --lines=5 must show exactly 116 through 120.
  for (int i = 1; i <= 120; ++i) lines += "error " + std::to_string(i) + "\n";
  sb->Write(log, lines);
  sb->Write(logDir() + "/app.test.access.log", "GET /a\nGET /b\nGET /c\n");

  std::string out = sb->Path("logs.out"), err = sb->Path("logs.err");
  // Started in the background because logs keeps following the file until stopped.
  auto follow = sb->Start(Program("zun"), {"host", "logs", "app.test", "error", "--lines=5"}, out, err);
  ASSERT_TRUE(holds(out, "error 116\nerror 117\nerror 118\nerror 119\nerror 120\n")) << ReadFile(out) << ReadFile(err);
  std::ofstream(log, std::ios::app) << "appended ";
  // A partial line is printed before its newline arrives.
  ASSERT_TRUE(holds(out, "error 116\nerror 117\nerror 118\nerror 119\nerror 120\nappended "));
  std::ofstream(log, std::ios::app) << "line\n";
  ASSERT_TRUE(holds(out, "error 116\nerror 117\nerror 118\nerror 119\nerror 120\nappended line\n"));
  // Truncated and written again (shorter than before): printed from its
  // start.
  std::string before = ReadFile(out);
  { std::ofstream truncate(log, std::ios::trunc); }
  std::ofstream(log, std::ios::app) << "after rotation\n";
  ASSERT_TRUE(holds(out, before + "after rotation\n")) << ReadFile(out);
  follow->Stop();
  EXPECT_EQ(ReadFile(err), "");

  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"--lines=2"}, "GET /b\nGET /c\n"},           // the flag is not a log kind
      {{"access", "--lines=abc"}, "GET /a\nGET /b\nGET /c\n"},  // not a number: 100
      {{"other", "--lines=1"}, "GET /c\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"host", "logs", "app.test"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto run = sb->Start(Program("zun"), args, out, err);
    EXPECT_TRUE(holds(out, c.want)) << testing::PrintToString(args) << ReadFile(out);
    run->Stop();
  }

  auto missing = sb->Zun({"host", "logs", "none.test"});
  EXPECT_EQ(missing.status, 1);
  std::string path = logDir() + "/none.test.access.log";
  // A missing log is an error naming the path twice: once as zun's message and once in the open
  // error.
  EXPECT_EQ(missing.err, "ERROR: cannot open log file: " + path + ": open " + path + ": no such file or directory\n");
  // A name with path separators is refused as a domain before any log path is built.
  auto bad = sb->Zun({"host", "logs", "../../etc/passwd"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("ERROR: invalid domain name: ")) << bad.err;
}

// The account that owns the certificate files: the owner of ZUN_HOME.
TEST(CertificateOwner, FollowsTheWorkspaceOwner) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb;
  sb.InitWorkspace();
  std::string uid = std::to_string(TestUserUID());
  // Run as root in a root-owned workspace, cert-owner reports root, 0:0.
  auto asRoot = sb.Run(Program("zun-web-driver"), {"cert-owner"});
  EXPECT_EQ(asRoot.out, "0:0\n") << asRoot.err;
  // The test account can't run it while ZUN_HOME belongs to root.
  auto asUser = sb.RunAs(kTestUser, Program("zun-web-driver"), {"cert-owner"});
  EXPECT_EQ(asUser.status, 1);
  // The message's own line break, the continuation indented.
  EXPECT_EQ(asUser.err, "ERROR: ZUN_HOME (" + sb.zunHome +
                            ") is owned by root, but you are not, so zun cannot tell which user should own the "
                            "certificate files.\n       Give it back to the operator first (for example: sudo chown -R "
                            "$(id -un) " + sb.zunHome + "), then run this again.\n");

  // Handed over: the folder and its files (an earlier owner's), not what
  // is below them.
  std::string dir = sb.zunHome + "/ssl/hosts/app.test";
  sb.Write(dir + "/fullchain.pem", "c");
  sb.Write(dir + "/privkey.pem", "k");
  sb.Write(dir + "/sub/deeper", "d");
  // The certificate files start with an unrelated owner, 4000, and ZUN_HOME is handed to the test
  // account.
  ASSERT_EQ(Sh("chown 4000:4000 " + dir + "/fullchain.pem " + dir + "/privkey.pem").status, 0);
  ASSERT_EQ(Sh("chown " + uid + ":" + uid + " " + sb.zunHome).status, 0);
  // cert-owner prints the owner it settled on, then runs give-cert-files for app.test after the
  // --.
  auto given = sb.Run(Program("zun-web-driver"), {"cert-owner", "--", "give-cert-files", "app.test"});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, uid + ":" + uid + "\n");
  // The host folder, its two files and the sub folder itself all go to the workspace owner.
  for (const char* p : {"", "/fullchain.pem", "/privkey.pem", "/sub"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir + p).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, TestUserUID()) << p;
  }
  struct stat deeper {};
  stat((dir + "/sub/deeper").c_str(), &deeper);
  // The file inside sub is untouched, still root's.
  EXPECT_EQ(deeper.st_uid, 0u);

  // A link among the files: refused, said, and the command goes on.
  fs::create_symlink("/etc/passwd", dir + "/zz-link");
  auto warned = sb.Run(Program("zun-web-driver"), {"give-cert-files", "app.test"});
  // The refusal is a warning and the command still exits 0.
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "[WARN] could not set ownership on the certificate files for app.test: cannot chown " + dir +
                            "/zz-link: it is a symbolic link\n");
  struct stat passwd {};
  stat("/etc/passwd", &passwd);
  EXPECT_EQ(passwd.st_uid, 0u);

  // A file of root's there may be a second name of one of root's own,
  // whose first name the account could take away again: root keeps it.
  fs::remove(dir + "/zz-link");
  // Written by the root run, so the file is root's inside a folder the test account now owns.
  sb.Write(dir + "/zz-roots", "r");
  warned = sb.Run(Program("zun-web-driver"), {"give-cert-files", "app.test"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "[WARN] could not set ownership on the certificate files for app.test: cannot chown " + dir +
                            "/zz-roots: " + dir +
                            "/zz-roots is root's, in a folder a non-root account can change; root rights never give "
                            "it away\n");
  struct stat roots {};
  stat((dir + "/zz-roots").c_str(), &roots);
  EXPECT_EQ(roots.st_uid, 0u);
}

}  // namespace
}  // namespace zun::e2e
