// zun upgrade through the binary against a release site of the test's own:
// python's http.server wrapped in TLS (upgrade_site.py) on 127.0.0.1 with a
// certificate of a test authority made by openssl, trusted through
// SSL_CERT_FILE or SSL_CERT_DIR. The test publishes the release: the version
// reply, a tar czf archive whose installer writes a marker, and a sha256sum
// list. Each test runs in its own network namespace (netns-run.sh), so the
// fixed ports are its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "jsonio/jsonio.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kPort = 8443;       // the release site
constexpr int kOtherPort = 9443;  // a second https origin (a CDN, say)
constexpr int kPlainPort = 8080;  // plain HTTP, for the refusals

const char* const kPython = "/usr/bin/python3";

void mustSh(const std::string& script) {
  auto r = Sh(script);
  if (r.status != 0) throw std::runtime_error("set-up step failed: " + script + "\n" + r.err);
}

std::string shQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The installed release as `zun version --json` reports it ("1.0.2", 74).
std::pair<std::string, int> installedRelease() {
  Sandbox sb;
  auto doc = jsonio::Parse(sb.Zun({"version", "--json"}).out);
  if (!doc) throw std::runtime_error("zun version --json is not JSON");
  std::smatch m;
  std::string release = (*doc)["release"].get<std::string>();
  static const std::regex form("v(.+)-b([0-9]+)");
  if (!std::regex_match(release, m, form)) throw std::runtime_error("the test build carries no build number");
  return {m[1].str(), std::stoi(m[2].str())};
}

struct Release {
  std::string tag = "v1.0.3-b80";
  std::string version = "1.0.3";
  int build = 80;
  bool withList = true;  // the reply names the checksum list
  // Archive members by path (executable scripts); empty: one folder
  // zun-<tag> with the marker-writing installer.
  std::map<std::string, std::string> files;
};

// The release site: a test authority, the server's pair for 127.0.0.1, the
// served folder and the server itself.
class ReleaseSite {
 public:
  ReleaseSite() {
    www = files.Path("www");
    ca = files.Path("ca.pem");
    caDir = files.Path("ca.d");
    marker = files.Path("marker");
    routes = files.Path("routes.json");
    log = files.Path("requests.log");
    fs::create_directories(www + "/dl/releases");
    fs::create_directories(caDir);
    std::string d = shQuote(files.root);
    mustSh("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
           " -days 2 -subj /CN=zun-upgrade-test-ca -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
           " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout site.key -out site.csr"
           " -subj /CN=127.0.0.1 2>/dev/null"
           " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > site.ext"
           " && openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile site.ext"
           " -out site.pem 2>/dev/null"
           " && cp ca.pem ca.d/ && openssl rehash ca.d && chmod 0644 ca.pem ca.d/*");
    server = Serve(kPort, log, true);
  }

  Sandbox files;
  std::string www, ca, caDir, marker, routes, log;
  std::unique_ptr<Background> server;

  static std::string Base(int port = kPort) { return "https://127.0.0.1:" + std::to_string(port) + "/dl"; }
  std::string ArchivePath(const Release& r) const { return www + "/dl/releases/" + r.tag + ".tar.gz"; }
  std::string ListPath() const { return www + "/dl/releases/SHA256SUMS"; }

  // A server of the folder on the port; TLS with the site's pair or plain.
  // Servers of other origins take no routes: they serve the files.
  std::unique_ptr<Background> Serve(int port, const std::string& logFile, bool tls) {
    std::string routesFile = port == kPort ? routes : files.Path("no-routes.json");
    std::string ready = files.Path("ready-" + std::to_string(port));
    std::vector<std::string> argv = {kPython, SourcePath("upgrade_site.py"), "--root", www, "--port",
                                     std::to_string(port), "--log", logFile, "--ready", ready, "--routes", routesFile};
    if (tls) argv.insert(argv.end(), {"--cert", files.Path("site.pem"), "--key", files.Path("site.key")});
    auto bg = std::make_unique<Background>(argv);
    if (!WaitForFile(ready, 10000)) throw std::runtime_error("the release site did not start on " + std::to_string(port));
    return bg;
  }

  // The installer every default release carries: it says so on standard
  // output, leaves a file in its folder (as root under sudo) and records
  // who ran it and where.
  std::string Installer(int exitCode = 0) const {
    return "#!/bin/sh\necho 'installer ran'\ntouch left-by-installer\n{ id -u; pwd; } > " + shQuote(marker) +
           "\nexit " + std::to_string(exitCode) + "\n";
  }

  void Publish(Release r) {
    if (r.files.empty()) r.files["zun-" + r.tag + "/install.sh"] = Installer();
    std::string stage = files.Path("stage-" + r.tag);
    fs::remove_all(stage);
    std::string members;
    for (const auto& [path, text] : r.files) {
      WriteScript(stage + "/" + path, text);
      std::string top = path.substr(0, path.find('/'));
      if (members.find(" " + shQuote(top)) == std::string::npos) members += " " + shQuote(top);
    }
    mustSh("tar czf " + shQuote(ArchivePath(r)) + " -C " + shQuote(stage) + members);
    mustSh("cd " + shQuote(www + "/dl/releases") + " && sha256sum " + shQuote(r.tag + ".tar.gz") + " > SHA256SUMS");
    WriteReply(Reply(r));
  }

  static std::string Reply(const Release& r) {
    std::string reply = "{\"tag\": \"" + r.tag + "\", \"version\": \"" + r.version +
                        "\", \"build\": " + std::to_string(r.build) + ", \"tarball\": \"releases/" + r.tag +
                        ".tar.gz\"";
    if (r.withList) reply += ", \"sha256\": \"releases/SHA256SUMS\"";
    return reply + ", \"notes\": \"ignored\"}\n";
  }
  void WriteReply(const std::string& text) const { writeFile(www + "/dl/version.php", text); }
  void WriteList(const std::string& text) const { writeFile(ListPath(), text); }
  std::string Digest(const Release& r) const {
    auto out = Sh("sha256sum " + shQuote(ArchivePath(r))).out;
    return out.substr(0, 64);
  }
  void SetRoutes(const std::string& json) const { writeFile(routes, json); }

  static std::vector<std::string> Requests(const std::string& logFile) {
    std::vector<std::string> lines;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> Requests() const { return Requests(log); }
  std::string Marker() const { return fs::exists(marker) ? ReadFile(marker) : ""; }

 private:
  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

// The sandbox's TMPDIR holds no zun-upgrade-* folder.
std::vector<std::string> upgradeFolders(const Sandbox& sb) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(sb.tmp)) {
    if (e.path().filename().string().starts_with("zun-upgrade-")) left.push_back(e.path().string());
  }
  return left;
}

std::string comparisonBlock(const std::string& installed, const std::string& tag, const std::string& source) {
  return "\nUpgrade\n-------\nInstalled : " + installed + "\nPublished : " + tag + "\nSource    : " + source + "\n\n";
}

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs root and netns-run.sh";
    site = std::make_unique<ReleaseSite>();
    auto [version, build] = installedRelease();
    installedVersion = version;
    installedBuild = build;
    installed = "v" + version + "-b" + std::to_string(build);
  }

  void Configure(Sandbox& sb, const std::string& base = ReleaseSite::Base()) const {
    sb.env["ZUN_DOWNLOAD_BASE"] = base;
    sb.env["SSL_CERT_FILE"] = site->ca;
  }

  std::unique_ptr<ReleaseSite> site;
  std::string installedVersion;
  int installedBuild = 0;
  std::string installed;
};

TEST_F(Upgrade, InstallsAsRootWithYes) {
  // Two top-level folders carry an installer: the one that sorts first
  // runs. A trailing "/" of the base is dropped.
  Release r;
  r.files["b-second/install.sh"] = "#!/bin/sh\necho second > " + shQuote(site->marker) + "\n";
  r.files["a-first/install.sh"] = site->Installer();
  site->Publish(r);
  Sandbox sb;
  Configure(sb, ReleaseSite::Base() + "/");

  auto res = sb.Zun({"upgrade", "--yes"});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.out, comparisonBlock(installed, r.tag, ReleaseSite::Base() + "/releases/v1.0.3-b80.tar.gz") +
                         "[INFO] Downloading v1.0.3-b80\n"
                         "[OK] Checksum verified\n"
                         "[INFO] Extracting\n"
                         "[INFO] Running the installer from v1.0.3-b80\n"
                         "installer ran\n"
                         "[OK] Upgraded to v1.0.3-b80. Run `zun version` to confirm.\n");
  // Run as root, in its own folder inside the run's temporary folder.
  std::smatch m;
  std::string marker = site->Marker();
  ASSERT_TRUE(std::regex_match(marker, m, std::regex("0\n(.*)/zun-upgrade-[^/]+/a-first\n"))) << marker;
  EXPECT_EQ(m[1].str(), sb.tmp);
  EXPECT_EQ(upgradeFolders(sb), std::vector<std::string>{});
  EXPECT_EQ(site->Requests(), (std::vector<std::string>{"GET /dl/version.php?format=json",
                                                        "GET /dl/releases/v1.0.3-b80.tar.gz",
                                                        "GET /dl/releases/SHA256SUMS"}));
  EXPECT_FALSE(fs::exists(sb.zunHome)) << "upgrade needs no workspace and takes no lock";
}

// As an account that is not root: the operator's yes, then the run's one
// consent, and the installer runs through sudo. The authority is trusted
// through a hashed folder (SSL_CERT_DIR) and the list carries an upper-case
// digest. What the installer left as root in its folder goes too.
TEST_F(Upgrade, TestAccountConsentsAndSudoRunsTheInstaller) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs the test account";
  Release r;
  site->Publish(r);
  std::string digest = site->Digest(r);
  for (auto& c : digest) c = static_cast<char>(toupper(c));
  site->WriteList(digest + "  " + r.tag + ".tar.gz\n");

  Sandbox sb(kTestUser);
  sb.env["ZUN_DOWNLOAD_BASE"] = ReleaseSite::Base();
  sb.env["SSL_CERT_DIR"] = site->caDir;
  auto res = sb.Zun({"upgrade"}, "\ny\n");
  EXPECT_EQ(res.status, 0) << res.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(res.err, m,
                               std::regex("Install v1\\.0\\.3-b80\\? \\[Y/n\\]: zun needs to run '(.*)' with "
                                          "elevated \\(sudo\\) privileges \\[Y/n\\]: ")))
      << res.err;
  EXPECT_TRUE(m[1].str().starts_with(sb.tmp + "/zun-upgrade-")) << m[1];
  EXPECT_TRUE(m[1].str().ends_with("/zun-v1.0.3-b80/install.sh")) << m[1];
  EXPECT_NE(res.out.find("installer ran\n[OK] Upgraded to v1.0.3-b80. Run `zun version` to confirm.\n"),
            std::string::npos)
      << res.out;
  EXPECT_TRUE(site->Marker().starts_with("0\n" + sb.tmp + "/zun-upgrade-")) << site->Marker();
  EXPECT_EQ(upgradeFolders(sb), std::vector<std::string>{});

  // Consent declined: nothing runs, the folder goes all the same.
  fs::remove(site->marker);
  auto declined = sb.Zun({"upgrade"}, "y\nn\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(declined.err.ends_with("privileges [Y/n]: ERROR: elevation declined; cancelled\n")) << declined.err;
  EXPECT_EQ(declined.out.find("installer ran"), std::string::npos);
  EXPECT_EQ(site->Marker(), "");
  EXPECT_EQ(upgradeFolders(sb), std::vector<std::string>{});
}

// The published release against this program: the same one stops before
// any download; a lower build warns; any other version asks (versions are
// not ordered). Only the bare --yes and --y skip the question.
TEST_F(Upgrade, ComparesThenAsks) {
  struct Case {
    std::string name;
    std::string version;
    int build;
    std::vector<std::string> words;
    std::string input;
    std::string out;  // after the comparison block
    std::string err;
    bool installs;
  };
  std::string older = std::to_string(installedBuild - 1);
  std::string question = "Install v9-tag? [Y/n]: ";
  std::vector<Case> cases = {
      {"same release", installedVersion, installedBuild, {"upgrade"}, "", "[OK] Already on the current release (v9-tag).\n",
       "", false},
      {"lower build", installedVersion, installedBuild - 1, {"upgrade"}, "n\n",
       "[INFO] That normally means a local build. Continuing would install the older, published one.\n"
       "[INFO] Nothing was changed.\n",
       "[WARN] This binary (build " + std::to_string(installedBuild) + ") is newer than the published release (build " +
           older + ").\n" + question,
       false},
      {"higher build", installedVersion, installedBuild + 1, {"upgrade"}, "no\n", "[INFO] Nothing was changed.\n",
       question, false},
      {"older version", "1.0.1", 1, {"upgrade"}, "N\n", "[INFO] Nothing was changed.\n", question, false},
      {"newer version", "1.1.0", installedBuild, {"upgrade"}, "n\n", "[INFO] Nothing was changed.\n", question, false},
      {"single dash", "1.1.0", 1, {"upgrade", "-y"}, "n\n", "[INFO] Nothing was changed.\n", question, false},
      {"flag with a value", "1.1.0", 1, {"upgrade", "--yes=true"}, "n\n", "[INFO] Nothing was changed.\n", question,
       false},
      {"short flag", "1.1.0", 1, {"upgrade", "--y"}, "", "", "", true},
      {"answer yes", "1.1.0", 1, {"upgrade"}, "YES\n", "", question, true},
  };
  Sandbox sb;
  Configure(sb);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r;
    r.tag = "v9-tag";
    r.version = c.version;
    r.build = c.build;
    site->Publish(r);
    fs::remove(site->log);
    fs::remove(site->marker);
    auto res = sb.Zun(c.words, c.input);
    EXPECT_EQ(res.status, 0) << res.err;
    std::string block = comparisonBlock(installed, "v9-tag", ReleaseSite::Base() + "/releases/v9-tag.tar.gz");
    if (c.installs) {
      EXPECT_TRUE(res.out.starts_with(block + "[INFO] Downloading v9-tag\n")) << res.out;
      EXPECT_TRUE(res.out.ends_with("[OK] Upgraded to v9-tag. Run `zun version` to confirm.\n")) << res.out;
      EXPECT_TRUE(site->Marker().starts_with("0\n")) << site->Marker();
    } else {
      EXPECT_EQ(res.out, block + c.out);
      EXPECT_EQ(site->Requests(), std::vector<std::string>{"GET /dl/version.php?format=json"}) << "nothing downloaded";
      EXPECT_EQ(site->Marker(), "");
    }
    EXPECT_EQ(res.err, c.err);
  }
  EXPECT_EQ(upgradeFolders(sb), std::vector<std::string>{});
}

// A private mirror's password in the base never reaches the terminal:
// the comparison block and the error lines show it as "xxxxx".
TEST_F(Upgrade, PasswordInTheBaseIsNotShown) {
  Release r;
  r.tag = "v9-tag";
  r.version = "1.1.0";
  r.build = 1;
  site->Publish(r);
  std::string base = "https://ops:s3cret@127.0.0.1:" + std::to_string(kPort) + "/dl";
  std::string shown = "https://ops:xxxxx@127.0.0.1:" + std::to_string(kPort) + "/dl";
  Sandbox sb;
  Configure(sb, base);
  auto asked = sb.Zun({"upgrade"}, "n\n");
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, comparisonBlock(installed, "v9-tag", shown + "/releases/v9-tag.tar.gz") +
                           "[INFO] Nothing was changed.\n");

  Configure(sb, base + "/missing");
  auto failed = sb.Zun({"upgrade"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "ERROR: could not ask " + shown +
                            "/missing/version.php?format=json which release is current: unexpected HTTP 404\n");
  EXPECT_EQ((asked.out + asked.err + failed.out + failed.err).find("s3cret"), std::string::npos);
}

// A termination in the middle of a download that has stalled stops it at
// once: the temporary folder goes, and the signal then ends the run.
TEST_F(Upgrade, TerminationMidDownloadLeavesNoFolder) {
  Release r;
  r.tag = "v9-stall";
  r.version = "1.1.0";
  r.build = 1;
  site->Publish(r);
  site->SetRoutes(R"({"/dl/releases/v9-stall.tar.gz": {"status": 200, "stall": true}})");
  Sandbox sb;
  Configure(sb);
  // Waits (a condition, polled) until the first piece is on disk, then
  // sends the signal and reports how the run ended.
  std::string script = shQuote(Program("zun")) + " upgrade --yes >/dev/null 2>&1 & pid=$!\n"
                       "n=0; until find \"$TMPDIR\" -path '*zun-upgrade-*/package.tar.gz' -size +0c | grep -q .; do\n"
                       "  n=$((n+1)); [ $n -gt 3000 ] && { kill -9 $pid; echo never-started; exit 0; }; sleep 0.01\n"
                       "done\n"
                       "kill -TERM $pid; wait $pid; echo \"status=$?\"\n";
  auto res = sb.Run("/bin/sh", {"-c", script});
  site->SetRoutes("{}");
  EXPECT_EQ(res.out, "status=143\n") << res.err;  // 128 + SIGTERM: ended by the signal
  EXPECT_EQ(upgradeFolders(sb), std::vector<std::string>{});
  EXPECT_EQ(site->Marker(), "");
}

// Every refusal ends with status 1, one error line, no installer run and
// no temporary folder left.
TEST_F(Upgrade, RefusesWhatCannotBeVerifiedOrInstalled) {
  Release r;
  const std::string name = r.tag + ".tar.gz";
  const std::string outside = site->files.Path("outside.sh");
  const std::string ask = "ERROR: could not ask " + ReleaseSite::Base() + "/version.php?format=json which release is current: ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;  // the whole standard error, or (ending in "*") its start
  };
  std::vector<Case> cases = {
      {"tampered archive",
       [&] {
         std::ofstream(site->ArchivePath(r), std::ios::app) << "tampered";
       },
       "ERROR: checksum mismatch for v1.0.3-b80.\n       The download is corrupt or has been tampered with. Nothing was "
       "installed.\n"},
      {"list names the archive path",
       [&] { site->WriteList(site->Digest(r) + "  releases/" + name + "\n"); },
       "ERROR: the published checksum does not cover v1.0.3-b80.tar.gz\n"},
      {"binary marker before the name",
       [&] { site->WriteList(site->Digest(r) + " *" + name + "\n"); },
       "ERROR: the published checksum does not cover v1.0.3-b80.tar.gz\n"},
      {"no checksum list named",
       [&] {
         Release bare = r;
         bare.withList = false;
         site->WriteReply(ReleaseSite::Reply(bare));
       },
       "ERROR: the release v1.0.3-b80 publishes no checksum, so its download cannot be verified. Nothing was "
       "installed.\n"},
      {"list missing",
       [&] { fs::remove(site->ListPath()); },
       "ERROR: could not download the published checksum: HTTP 404 from " + ReleaseSite::Base() +
           "/releases/SHA256SUMS. Nothing was installed.\n"},
      {"archive missing",
       [&] { fs::remove(site->ArchivePath(r)); },
       "ERROR: could not download v1.0.3-b80: HTTP 404 from " + ReleaseSite::Base() + "/releases/" + name + "\n"},
      {"not an archive",
       [&] {
         std::ofstream(site->ArchivePath(r), std::ios::trunc) << "not gzip";
         site->WriteList(site->Digest(r) + "  " + name + "\n");
       },
       "ERROR: could not extract v1.0.3-b80: exit status 2: gzip: stdin: not in gzip format*"},
      {"installer only at the top",
       [&] {
         Release top = r;
         top.files = {{"install.sh", site->Installer()}, {"docs/README", "no installer here\n"}};
         site->Publish(top);
       },
       "ERROR: no install.sh inside the downloaded release\n"},
      {"installer is a link out of the folder",
       [&] {
         // Its target would be made executable and run as root.
         WriteScript(outside, site->Installer());
         fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
         std::string stage = site->files.Path("stage-link");
         fs::remove_all(stage);
         fs::create_directories(stage + "/zun-v1.0.3-b80");
         fs::create_symlink(outside, stage + "/zun-v1.0.3-b80/install.sh");
         mustSh("tar czf " + shQuote(site->ArchivePath(r)) + " -C " + shQuote(stage) + " zun-v1.0.3-b80");
         site->WriteList(site->Digest(r) + "  " + name + "\n");
       },
       "ERROR: no install.sh inside the downloaded release\n"},
      {"installer fails",
       [&] {
         Release failing = r;
         failing.files = {{"zun-v1.0.3-b80/install.sh", "#!/bin/sh\necho 'installer ran'\nexit 1\n"}};
         site->Publish(failing);
       },
       "ERROR: the installer from v1.0.3-b80 did not finish: exit status 1\n"},
      {"build as a text",
       [&] { site->WriteReply(R"({"tag": "v1.0.3-b80", "version": "1.0.3", "build": "80", "tarball": "x.tar.gz"})"); },
       ask + "could not read the reply: json: cannot unmarshal string into field build of type int64\n"},
      {"build as a fraction",
       [&] { site->WriteReply(R"({"tag": "v1.0.3-b80", "version": "1.0.3", "build": 80.5, "tarball": "x.tar.gz"})"); },
       ask + "could not read the reply: *"},
      {"reply past 64 KiB",
       [&] {
         site->WriteReply("{\"tag\": \"v1.0.3-b80\", \"notes\": \"" + std::string(70 * 1024, 'n') +
                          "\", \"tarball\": \"x.tar.gz\"}");
       },
       ask + "could not read the reply: *"},
      {"reply without a release",
       [&] { site->WriteReply(R"({"version": "1.0.3", "build": 80, "tarball": "x.tar.gz"})"); },
       ask + "the reply named no release\n"},
      {"no release right now",
       [&] { site->SetRoutes(R"({"/dl/version.php": {"status": 503}})"); },
       ask + "the download site has no published release right now (HTTP 503)\n"},
      {"another status",
       [&] { site->SetRoutes(R"({"/dl/version.php": {"status": 500}})"); },
       ask + "unexpected HTTP 500\n"},
  };
  Sandbox sb;
  Configure(sb);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site->SetRoutes("{}");
    site->Publish(r);
    fs::remove(site->marker);
    c.arrange();
    auto res = sb.Zun({"upgrade", "--yes"});
    EXPECT_EQ(res.status, 1);
    if (c.err.ends_with("*")) {
      EXPECT_TRUE(res.err.starts_with(c.err.substr(0, c.err.size() - 1))) << res.err;
      EXPECT_EQ(Count(res.err, "ERROR: "), 1u) << res.err;
    } else {
      EXPECT_EQ(res.err, c.err);
    }
    EXPECT_EQ(site->Marker(), "") << "nothing installed";
    EXPECT_EQ(upgradeFolders(sb), std::vector<std::string>{});
  }

  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << "the link's target keeps its mode";

  // A site whose certificate nothing here vouches for is refused.
  sb.env.erase("SSL_CERT_FILE");
  sb.env["SSL_CERT_DIR"] = sb.root;
  site->Publish(r);
  auto untrusted = sb.Zun({"upgrade", "--yes"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(untrusted.err.starts_with(ask + "Get \"" + ReleaseSite::Base() + "/version.php?format=json\": "))
      << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
  EXPECT_EQ(untrusted.out, "");

  // A trust store that is a named pipe or a device is refused at once
  // instead of blocking the run or reading without end.
  std::string fifo = sb.root + "/trust.fifo";
  mustSh("mkfifo " + shQuote(fifo));
  sb.env.erase("SSL_CERT_DIR");
  for (const std::string& store : {fifo, std::string("/dev/zero")}) {
    sb.env["SSL_CERT_FILE"] = store;
    auto refused = sb.Zun({"upgrade", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, ask + "Get \"" + ReleaseSite::Base() + "/version.php?format=json\": error setting "
                                 "certificate file: " + store + ": not a regular file\n");
  }
}

// Only https: a plain-http base is refused before any request; a redirect
// to http:// is refused; a redirect to another https origin is followed;
// a redirect loop stops after 10.
TEST_F(Upgrade, HTTPSOnlyRedirectsIncluded) {
  Release r;
  site->Publish(r);
  std::string plainLog = site->files.Path("plain.log");
  auto plain = site->Serve(kPlainPort, plainLog, false);
  std::string otherLog = site->files.Path("other.log");
  auto other = site->Serve(kOtherPort, otherLog, true);
  Sandbox sb;

  std::string plainBase = "http://127.0.0.1:" + std::to_string(kPlainPort) + "/dl";
  Configure(sb, plainBase);
  auto refused = sb.Zun({"upgrade", "--yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ERROR: could not ask " + plainBase +
                             "/version.php?format=json which release is current: only https:// download addresses "
                             "are allowed\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(ReleaseSite::Requests(plainLog), std::vector<std::string>{}) << "no request reached the plain server";

  Configure(sb);
  site->SetRoutes(R"({"/dl/releases/v1.0.3-b80.tar.gz": {"status": 302, "location": "http://127.0.0.1:8080/dl/releases/v1.0.3-b80.tar.gz"}})");
  auto downgraded = sb.Zun({"upgrade", "--yes"});
  EXPECT_EQ(downgraded.status, 1);
  EXPECT_TRUE(downgraded.err.starts_with("ERROR: could not download v1.0.3-b80: Get \"")) << downgraded.err;
  EXPECT_NE(downgraded.err.find("redirect refused: only https:// addresses are allowed"), std::string::npos)
      << downgraded.err;
  EXPECT_EQ(ReleaseSite::Requests(plainLog), std::vector<std::string>{});
  EXPECT_EQ(site->Marker(), "");

  site->SetRoutes(R"({"/dl/releases/v1.0.3-b80.tar.gz": {"status": 301, "location": "https://127.0.0.1:9443/dl/releases/v1.0.3-b80.tar.gz"},
                      "/dl/releases/SHA256SUMS": {"status": 307, "location": "/dl/releases/mirror/SHA256SUMS"}})");
  fs::create_directories(site->www + "/dl/releases/mirror");
  fs::copy_file(site->ListPath(), site->www + "/dl/releases/mirror/SHA256SUMS");
  auto followed = sb.Zun({"upgrade", "--yes"});
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_TRUE(followed.out.ends_with("[OK] Upgraded to v1.0.3-b80. Run `zun version` to confirm.\n")) << followed.out;
  EXPECT_EQ(ReleaseSite::Requests(otherLog), std::vector<std::string>{"GET /dl/releases/v1.0.3-b80.tar.gz"});
  EXPECT_TRUE(site->Marker().starts_with("0\n"));

  fs::remove(site->marker);
  fs::remove(site->log);
  site->SetRoutes(R"({"/dl/version.php": {"status": 302, "location": "/dl/version.php?again"}})");
  auto loop = sb.Zun({"upgrade", "--yes"});
  EXPECT_EQ(loop.status, 1);
  EXPECT_TRUE(loop.err.ends_with(": stopped after 10 redirects\n")) << loop.err;
  EXPECT_EQ(site->Requests().size(), 11u) << "the first request and 10 redirects";
  EXPECT_EQ(upgradeFolders(sb), std::vector<std::string>{});
}

}  // namespace
}  // namespace zun::e2e
