// The Windows build's certificate reading, loopback probes and source
// archives end to end: zun.exe under wine (see windows_harness.h), the
// certificates made by openssl, the archives read back by python's zipfile
// and Info-ZIP's unzip, and a real nginx on 127.0.0.1 of this machine's
// own network (wine's sockets are opened by the wineserver, which lives
// there), stopped at the end of its test; CTest serialises the tests that
// take ports 80 and 443.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "rig_support.h"
#include "source_support.h"
#include "webserver_support.h"
#include "windows_harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using winsupport::WinSandbox;
using winsupport::winPath;

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The row of a label in a diagnosis ("" when there is none).
std::string row(const std::string& out, const std::string& label) {
  for (const char* tag : {"[PASS] ", "[WARN] ", "[FAIL] ", "[SKIP] "}) {
    std::string head = tag + label + " ";
    size_t at = out.find("\n" + head);
    if (at == std::string::npos) continue;
    size_t end = out.find('\n', at + 1);
    return out.substr(at + 1, end - at - 1);
  }
  return "";
}

// A workspace for zun.exe in the home folder, with the domain com-example.
class WinWorkspace {
 public:
  WinWorkspace() {
    zunHome = sb.root + "/home/zun";
    sb.InitWorkspace(zunHome);
    auto r = sb.Zun({"domain", "add", "com-example"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string domainDir() const { return zunHome + "/domains/com-example"; }
  // The domain's services record, entries as JSON objects.
  void services(const std::vector<std::string>& entries) const {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    writeText(domainDir() + "/services.config.json",
              "{\"domain\": \"com-example\", \"services\": [" + list + "]}\n");
  }
  // The certificate record of a host, its files where the paths say.
  void sslRecord(const std::string& host, const std::string& certFile) const {
    std::string dir = zunHome + "/ssl/hosts/" + host;
    writeText(dir + "/ssl.json", "{\"enabled\": true, \"provider\": \"custom\", \"certFile\": \"" +
                                     jsonPath(certFile) + "\", \"keyFile\": \"" + jsonPath(dir + "/privkey.pem") +
                                     "\", \"autoRenew\": \"\"}");
  }
  static std::string jsonPath(const std::string& unixPath) {
    std::string out;
    for (char c : winPath(unixPath)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  }
  // The one archive in the domain's source folder.
  std::string onlyArchive() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(zunHome + "/backups/com-example/source")) {
      found.push_back(e.path().string());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : found.front();
  }

  WinSandbox sb;
  std::string zunHome;
};

// A service tree with nested folders and an ignore file at its root: the
// entries are named with "/" (an archive made on Windows unpacks into
// folders elsewhere), the ignore rules and the exclude list see those
// names, and both readers pass every entry.
TEST(SourceBackup, NestedFoldersAndTheIgnoreFileUnderWindows) {
  WinWorkspace ws;
  std::string app = ws.domainDir() + "/app";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {".gitignore", "node_modules/\n*.log\n!keep.log\n/build\nsrc/gen/*.tmp\n"},
           {"app.js", "console.log('app');\n"},
           {"keep.log", "kept\n"},
           {"debug.log", "left out\n"},
           {"src/lib/deep/util.js", "module.exports = 1;\n"},
           {"src/lib/trace.log", "left out\n"},
           {"src/gen/a.tmp", "left out\n"},
           {"src/gen/b.txt", "kept\n"},
           {"src/build/x.js", "kept: only the top build is anchored\n"},
           {"build/out.js", "left out\n"},
           {"node_modules/m/index.js", "left out\n"},
           {"lib/node_modules/n.js", "left out\n"},
           {".git/HEAD", "left out by the exclude list\n"},
           {"docs/.git/config", "left out at any depth\n"},
       }) {
    writeText(app + "/" + name, text);
  }
  fs::create_directories(app + "/empty/folder");

  auto r = ws.sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::string zip = ws.onlyArchive();
  EXPECT_EQ(r.out, "[OK] " + winPath(zip) + "\n");
  EXPECT_TRUE(fs::path(zip).filename().string().starts_with("com-example_app_")) << zip;

  const std::vector<std::string> names = {".gitignore",        "app.js",         "keep.log",
                                          "src/build/x.js",    "src/gen/b.txt",  "src/lib/deep/util.js"};
  EXPECT_TRUE(UnzipTestPasses(zip));
  EXPECT_EQ(UnzipNames(zip), names);
  EXPECT_EQ(ZipfileNames(zip), names);

  // A whole-domain backup names the service's files below "app/", and the
  // service's own ignore file is not applied there.
  fs::remove(zip);
  auto domain = ws.sb.Zun({"source", "backup", "com-example"});
  ASSERT_EQ(domain.status, 0) << domain.err;
  std::string all = ws.onlyArchive();
  EXPECT_TRUE(UnzipTestPasses(all));
  auto entries = ZipfileNames(all);
  for (const char* name : {"app/src/lib/deep/util.js", "app/node_modules/m/index.js", "app/debug.log",
                           "services.config.json"}) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
  }
  for (const auto& name : entries) {
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    EXPECT_EQ(name.find(".git/"), std::string::npos) << name;
  }
}

// A certificate file that holds no certificate: the reports say so in
// their rows and go on.
TEST(Certificates, AFileThatIsNoCertificateIsReportedNotFatal) {
  WinWorkspace ws;
  ws.services({R"({"name": "web", "type": "static", "enabled": true, "hosts": ["site.test"]})"});
  writeText(ws.domainDir() + "/web/public/index.html", "site\n");
  std::string bogus = ws.zunHome + "/ssl/hosts/site.test/fullchain.pem";
  writeText(bogus, "this is not a certificate\n");
  ws.sslRecord("site.test", bogus);

  auto diag = ws.sb.Zun({"diagnose", "site.test"});
  EXPECT_NE(diag.status, -1);
  EXPECT_EQ(row(diag.out, "ssl"), "[WARN] ssl       custom cert present, expiry unreadable: no CERTIFICATE block found")
      << diag.out << diag.err;
  auto health = ws.sb.Zun({"health"});
  EXPECT_NE(health.out.find("    [warn] cert site.test: cannot be read (no CERTIFICATE block found)\n"),
            std::string::npos)
      << health.out << health.err;
}

// nginx on 127.0.0.1:80 and :443 with a certificate made by openssl for
// site.test, which logs the TLS server name each request came with; any
// other name gets 421 from the default server.
class WindowsProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "nginx needs root for ports 80 and 443";
    // The reports resolve the names as a client does, through this
    // machine's resolver (wine's is the host's): a hosts file of the
    // test's own, seen only in its private mount namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    writeText(host.Path("hosts"), "127.0.0.1 localhost\n127.0.0.1 site.test plain.test\n");
    ASSERT_EQ(mount(host.Path("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    end = std::chrono::system_clock::now() + hours(10 * 24 + 2);
    certDir = ws.zunHome + "/ssl/hosts/site.test";
    fs::create_directories(certDir);
    certificate(host, "site.test", end, certDir);
    std::string other = host.Path("other");
    fs::create_directories(other);
    certificate(host, "other.test", end + hours(24 * 365), other);
    nginx = std::make_unique<Nginx>(host.root);
    probeLog = nginx->logDir + "/probe.log";
    writeText(nginx->sitesEnabled + "/probe.conf",
              "log_format probe '$ssl_server_name|$host|$status';\n"
              "server {\n  listen 127.0.0.1:80;\n  server_name plain.test;\n  access_log " + probeLog +
                  " probe;\n  location / { return 200 'plain\\n'; }\n}\n"
                  "server {\n  listen 127.0.0.1:443 ssl;\n  server_name site.test;\n  ssl_certificate " + certDir +
                  "/fullchain.pem;\n  ssl_certificate_key " + certDir + "/privkey.pem;\n  access_log " + probeLog +
                  " probe;\n  location / { return 200 'site\\n'; }\n}\n"
                  "server {\n  listen 127.0.0.1:443 ssl default_server;\n  server_name _;\n  ssl_certificate " +
                  other + "/fullchain.pem;\n  ssl_certificate_key " + other + "/privkey.pem;\n  access_log " +
                  probeLog + " probe;\n  return 421;\n}\n");
    nginx->Start();
    ws.services({R"({"name": "web", "type": "static", "enabled": true, "hosts": ["site.test"]})",
                 R"({"name": "plain", "type": "static", "enabled": true, "hosts": ["plain.test"]})"});
    writeText(ws.domainDir() + "/web/public/index.html", "site\n");
    writeText(ws.domainDir() + "/plain/public/index.html", "plain\n");
    ws.sslRecord("site.test", certDir + "/fullchain.pem");
  }
  void TearDown() override {
    if (nginx) nginx->Stop();
  }

  Sandbox host;  // the certificate authority's folder and nginx's prefix
  WinWorkspace ws;
  std::unique_ptr<Nginx> nginx;
  std::string certDir, probeLog;
  std::chrono::system_clock::time_point end;
};

TEST_F(WindowsProbeTest, HTTPSUnderTheSiteNameThenAClosedPort) {
  std::string day = utcStamp(end, "%Y-%m-%d");
  auto diag = ws.sb.Zun({"diagnose", "site.test"});
  EXPECT_EQ(row(diag.out, "ssl"), "[WARN] ssl       custom cert expires in 10d (" + day + ") -- renew soon")
      << diag.out << diag.err;
  EXPECT_EQ(row(diag.out, "http-host"), "[PASS] http-host via site.test :443 -> 200") << diag.out;
  auto plain = ws.sb.Zun({"diagnose", "plain.test"});
  EXPECT_EQ(row(plain.out, "http-host"), "[PASS] http-host via plain.test :80 -> 200") << plain.out << plain.err;

  auto health = ws.sb.Zun({"health"});
  EXPECT_NE(health.out.find("    [warn] cert site.test: expires in 10 day(s)\n"), std::string::npos)
      << health.out << health.err;
  EXPECT_NE(health.out.find(" https://site.test -> 200\n"), std::string::npos) << health.out;
  EXPECT_NE(health.out.find("    [ok] http://plain.test -> 200\n"), std::string::npos) << health.out;

  // nginx saw the site's name as the TLS server name and in the Host
  // header of every https request (diagnose's client path, which brings
  // the page and the certificate it serves in one, and health's), and the
  // plain requests without TLS.
  auto logged = ReadFile(probeLog);
  EXPECT_EQ(Count(logged, "|site.test|"), 2u) << logged;
  EXPECT_EQ(Count(logged, "site.test|site.test|200\n"), 2u) << logged;
  EXPECT_EQ(Count(logged, "|plain.test|200\n"), 2u) << logged;

  nginx->Stop();
  auto down = ws.sb.Zun({"diagnose", "site.test"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(row(down.out, "http-host"), "[FAIL] http-host via site.test :443 -> connection refused") << down.out;
  auto plainDown = ws.sb.Zun({"diagnose", "plain.test"});
  EXPECT_EQ(row(plainDown.out, "http-host"), "[FAIL] http-host via plain.test :80 -> connection refused")
      << plainDown.out;
  auto healthDown = ws.sb.Zun({"health"});
  EXPECT_EQ(healthDown.status, 1);
  EXPECT_NE(healthDown.out.find("https://site.test -> connection refused\n"), std::string::npos) << healthDown.out;
}


// Certificate files an attacker (or a bad copy) leaves behind: each is
// reported in the ssl row and the diagnosis goes on. A bundle is read by
// its first certificate however many follow.
TEST(Certificates, HostileFilesAreReportedRowByRow) {
  WinWorkspace ws;
  ws.services({R"({"name": "web", "type": "static", "enabled": true, "hosts": ["site.test"]})"});
  writeText(ws.domainDir() + "/web/public/index.html", "site\n");
  Sandbox ca;
  auto end = std::chrono::system_clock::now() + hours(10 * 24 + 2);
  std::string made = ca.Path("made");
  fs::create_directories(made);
  certificate(ca, "site.test", end, made);
  std::string pem = ReadFile(made + "/fullchain.pem");
  ASSERT_FALSE(pem.empty());
  std::string other = ca.Path("other");
  fs::create_directories(other);
  certificate(ca, "other.test", end + hours(24 * 365), other);
  std::string otherPem = ReadFile(other + "/fullchain.pem");
  std::string many = pem;
  for (int i = 0; i < 3000; ++i) many += otherPem;
  std::string huge = pem + std::string(17 << 20, 'A');
  const std::string unreadable = "[WARN] ssl       custom cert present, expiry unreadable: ";

  struct Case {
    const char* name;
    std::string content;
    std::string row;  // the whole row, or its start when prefixOnly
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
      {"truncated", pem.substr(0, pem.size() / 2), unreadable + "no CERTIFICATE block found", false},
      {"der garbage", "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END CERTIFICATE-----\n",
       unreadable + "x509: malformed certificate", false},
      {"raw der bytes", std::string("\x30\x82\x01\x00\x00\xff\xfe", 7) + std::string(4096, '\x01'),
       unreadable + "no CERTIFICATE block found", false},
      {"many certificates",
       many, "[WARN] ssl       custom cert expires in 10d (" + utcStamp(end, "%Y-%m-%d") + ") -- renew soon", false},
      {"huge", huge, unreadable, true},
  };
  std::string certFile = ws.zunHome + "/ssl/hosts/site.test/fullchain.pem";
  ws.sslRecord("site.test", certFile);
  for (const auto& c : cases) {
    writeText(certFile, c.content);
    auto diag = ws.sb.Zun({"diagnose", "site.test"});
    std::string got = row(diag.out, "ssl");
    if (c.prefixOnly) {
      EXPECT_TRUE(got.starts_with(c.row)) << c.name << ": " << got << "\n" << diag.err;
    } else {
      EXPECT_EQ(got, c.row) << c.name << "\n" << diag.out << diag.err;
    }
    EXPECT_NE(row(diag.out, "disk"), "") << c.name << ": the diagnosis went on\n" << diag.out;
  }
}

// Applications that misbehave on the wire, each on a loopback port of its
// own: the direct probe ends within its limits and words each outcome.
TEST(Probes, AnAppThatHangsFloodsOrNeverFinishesItsHead) {
  static const char* server = R"(
import socket, sys, time
mode, portfile = sys.argv[1], sys.argv[2]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(8)
open(portfile + ".tmp", "w").write(str(s.getsockname()[1])); __import__("os").rename(portfile + ".tmp", portfile)
held = []
while True:
    c, _ = s.accept(); held.append(c)
    try:
        if mode == "silent":
            continue
        if mode == "endless-head":
            c.sendall(b"HTTP/1.1 200 OK\r\n")
            while True: c.sendall(b"X-Filler: " + b"a" * 1000 + b"\r\n")
        if mode == "endless-interim":
            while True: c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n"); time.sleep(0.05)
        if mode == "endless-body":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
            while True: c.sendall(b"b" * 65536)
    except OSError:
        pass
)";
  struct Case {
    const char* mode;
    std::string detail;  // after "direct 127.0.0.1:<port> -> "
  };
  const std::vector<Case> cases = {
      {"silent", "no response within 5s (app hung?)"},
      {"endless-interim", "no response within 5s (app hung?)"},
      {"endless-head", "malformed HTTP response"},
      {"endless-body", "200"},
  };
  for (const auto& c : cases) {
    WinWorkspace ws;
    std::string portFile = ws.sb.root + "/port";
    Background app({"python3", "-c", server, c.mode, portFile});
    ASSERT_TRUE(WaitForFile(portFile, 10000)) << c.mode;
    std::string port = ReadFile(portFile);
    ws.services({R"({"name": "api", "type": "node", "enabled": true, "port": )" + port + "}"});
    writeText(ws.domainDir() + "/api/server.js", "// app\n");
    auto diag = ws.sb.Zun({"diagnose", "com-example/api"});
    std::string want = (c.detail == "200" ? "[PASS] http-app  direct 127.0.0.1:" : "[FAIL] http-app  direct 127.0.0.1:") +
                       port + " -> " + c.detail;
    EXPECT_EQ(row(diag.out, "http-app"), want) << c.mode << "\n" << diag.out << diag.err;
  }
}


// Names Windows treats specially, made on the unix side of the prefix (as a
// clone or a copied tree brings them): every entry keeps its own name with
// "/" between segments, or the backup fails; it never hangs or archives
// another file's bytes.
TEST(SourceBackup, AwkwardNamesKeepTheirBytes) {
  WinWorkspace ws;
  std::string app = ws.domainDir() + "/app";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "non-ascii\n"},
      {"plain.txt", "plain\n"},
      {std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(40, 'f') + ".txt", "long\n"},
  };
  for (const auto& [name, text] : files) writeText(app + "/" + name, text);
  auto r = ws.sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string zip = ws.onlyArchive();
  EXPECT_TRUE(UnzipTestPasses(zip));
  auto names = ZipfileNames(zip);
  std::vector<std::string> want;
  for (const auto& f : files) want.push_back(f.first);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}


// Names ending in a dot or a space, made on the unix side: the Windows API
// drops that ending, so opening "notes." reads "notes". Such entries are
// skipped with a warning, never archived with another file's bytes.
TEST(SourceBackup, NamesEndingInADotOrSpaceAreSkippedNotMisread) {
  WinWorkspace ws;
  std::string app = ws.domainDir() + "/app";
  writeText(app + "/notes", "plain notes\n");
  writeText(app + "/notes.", "dotted notes\n");
  writeText(app + "/space ", "spaced\n");
  writeText(app + "/lib/x.js", "lib\n");
  writeText(app + "/lib./x.js", "dotted lib\n");
  auto r = ws.sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string zip = ws.onlyArchive();
  EXPECT_TRUE(UnzipTestPasses(zip));
  EXPECT_EQ(ZipfileNames(zip), (std::vector<std::string>{"lib/x.js", "notes"}));
  auto bytes = Sh("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                  "sys.stdout.write(z.read(\"notes\").decode() + z.read(\"lib/x.js\").decode())' '" + zip + "'");
  EXPECT_EQ(bytes.out, "plain notes\nlib\n") << bytes.err;
  std::string dir = winPath(app) + "\\";
  const std::string why = ": its name ends in a dot or a space, which this system cannot open\n";
  EXPECT_EQ(r.err, "[WARN] skipped " + dir + "lib." + why + "[WARN] skipped " + dir + "notes." + why +
                       "[WARN] skipped " + dir + "space " + why);
}

}  // namespace
}  // namespace zun::e2e
