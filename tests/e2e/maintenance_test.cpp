// clean and reset through the binary, run as the test account against a
// real nginx under a temporary prefix (its folders belong to root, so every
// removal there needs the run's one consent) and the real pm2 with a pm2
// home under the test's folder. Each test runs in its own network, mount and
// process namespaces (netns-run.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

std::string serverBlock(const std::string& host, const std::string& body) {
  return "server {\n    listen 80;\n    server_name " + host + ";\n    return 200 '" + body + "';\n}\n";
}

// Every path under the folder with its kind and, for files, content; links
// are listed with their target, never followed.
std::string snapshot(const std::string& dir) {
  std::string out;
  if (!fs::exists(fs::symlink_status(dir))) return dir + " absent\n";
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    if (e.path().filename() == ".zun.lock") continue;  // the lock each run takes
    out += e.path().string();
    if (e.is_symlink()) {
      out += " -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out += " = " + ReadFile(e.path().string());
    }
    out += "\n";
  }
  return out;
}

// Names in a folder.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces() || !CanRunAsTestUser()) GTEST_SKIP() << "needs root, the test account and netns-run.sh";
    IsolateSystemFolders();
    sb = std::make_unique<Sandbox>(kTestUser);
    sb->InitWorkspace();
    sb->env["ZUN_HOSTS_FILE"] = sb->Path("hosts");
    sb->env["PM2_HOME"] = sb->Path("pm2");
    sb->Mkdir(sb->Path("pm2"));
    nginx = std::make_unique<Nginx>(sb->root);
    // The server belongs to root; the operator tests and reloads it through
    // sudo.
    sb->Write(sb->configFile,
              nginx->ConfigLines("nginx") + "NGINX_TEST_COMMAND=sudo -n " + nginx->TestCommand() +
                  "\nNGINX_RELOAD_COMMAND=sudo -n " + nginx->ReloadCommand() + "\n");

    services("com-example", R"({"name": "web", "type": "static", "enabled": true, "hosts": ["app.test"]},
                              {"name": "api", "type": "node", "enabled": true, "port": 3401})");
    hostFile("zun__app.test.conf", serverBlock("app.test", "app"));
    hostFile("zun__old.test.conf", serverBlock("old.test", "old"));
    hostFile("000_zun_default.conf",
             "server {\n    listen 80 default_server;\n    server_name _;\n    return 200 'fallback';\n}\n");
    hostFile("other.conf", serverBlock("other.test", "other"));
    sb->GiveToUser(sb->zunHome);
    sb->Write(sb->Path("hosts"), "127.0.0.1 localhost\n# >>> ZUN-HOSTS >>>\n127.0.0.1 app.test\n127.0.0.1 old.test\n"
                                 "# <<< ZUN-HOSTS <<<\n");
    nginx->Start();
    // A link left by a host file removed by hand (nginx would refuse to
    // start with it).
    fs::create_symlink(nginx->sitesAvailable + "/zun__gone.test.conf", nginx->sitesEnabled + "/zun__gone.test.conf");

    sb->Write(sb->Path("sleep.js"), "setInterval(() => {}, 60000);\n");
    std::vector<std::string> start;
    for (const char* name : {"zun_com-example_api", "zun_com-example_gone", "zun_x", "other-app"}) {
      if (!start.empty()) start.push_back("--");
      start.insert(start.end(), {"pm2", "start", sb->Path("sleep.js"), "--name", name});
    }
    auto r = driver(start);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(processes(), (std::set<std::string>{"zun_com-example_api", "zun_com-example_gone", "zun_x", "other-app"}));
  }

  RunResult driver(const std::vector<std::string>& args) { return sb->Run(Program("zun-procman-driver"), args); }
  std::set<std::string> processes() {
    auto r = driver({"pm2-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.insert(line.substr(0, line.find(' ')));
    return out;
  }
  void services(const std::string& domain, const std::string& list) {
    sb->Write(sb->zunHome + "/domains/" + domain + "/services.config.json",
              "{\"domain\": \"" + domain + "\", \"services\": [" + list + "]}\n");
  }
  // A host file as root writes it for the workspace (its mark first),
  // linked into the enabled folder.
  void hostFile(const std::string& name, const std::string& text) {
    std::ofstream(nginx->sitesAvailable + "/" + name)
        << (name.starts_with("zun__") ? WorkspaceMark(sb->zunHome) : std::string()) << text;
    fs::create_symlink(nginx->sitesAvailable + "/" + name, nginx->sitesEnabled + "/" + name);
  }
  bool available(const std::string& name) const {
    return fs::exists(fs::symlink_status(nginx->sitesAvailable + "/" + name));
  }
  bool enabled(const std::string& name) const {
    return fs::exists(fs::symlink_status(nginx->sitesEnabled + "/" + name));
  }
  std::string listing() const {
    return "WARNING: The following ZUN resources will be removed:\n"
           "  - PM2 processes starting with zun_\n"
           "  - systemd units matching zun_*.service (Linux)\n"
           "  - Host configs matching zun__*.conf written for this workspace\n"
           "  - Provider default config 000_zun_default.conf\n"
           "  - ZUN-HOSTS block entries in the system hosts file\n"
           "  - " + sb->zunHome + "/domains/*\n"
           "  - " + sb->zunHome + "/backups/*\n"
           "  - " + sb->zunHome + "/logs/*\n"
           "  - " + sb->zunHome + "/ssl/* (SSL certs/state)\n"
           "\n"
           "It will NOT remove non-ZUN host configs.\n";
  }

  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<Nginx> nginx;
};

// Lines in this order in the text.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = text.find(l, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << l << "\nin:\n" << text;
    if (found != std::string::npos) at = found + l.size();
  }
}

TEST_F(MaintenanceTest, CleanRemovesOnlyOrphans) {
  EXPECT_TRUE(Eventually(HttpGet, "old.test", "/", Body("old")));
  auto r = sb->Zun({"clean"}, "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("ZUN Clean\n---------\n")) << r.out;
  expectInOrder(r.out, {"[INFO] Removing orphan host config: old.test\n", "[OK] Host provider cleaned\n",
                        "[INFO] Removing orphan PM2 process: zun_com-example_gone\n",
                        "[INFO] Removing orphan hosts file entry: old.test\n"});
  EXPECT_EQ(Count(r.out, "[INFO] Removing"), 3u) << r.out;
  EXPECT_EQ(Count(r.err, "zun needs to "), 1u) << r.err;
  EXPECT_EQ(r.err.find("[WARN]"), std::string::npos) << r.err;

  EXPECT_FALSE(available("zun__old.test.conf"));
  EXPECT_FALSE(enabled("zun__old.test.conf"));
  EXPECT_FALSE(enabled("zun__gone.test.conf"));
  for (const char* kept : {"zun__app.test.conf", "000_zun_default.conf", "other.conf"}) {
    EXPECT_TRUE(available(kept)) << kept;
    EXPECT_TRUE(enabled(kept)) << kept;
  }
  EXPECT_EQ(processes(), (std::set<std::string>{"zun_com-example_api", "zun_x", "other-app"}));
  EXPECT_TRUE(fs::exists(sb->Path("pm2/dump.pm2"))) << "the process list is saved";
  EXPECT_EQ(sb->Read(sb->Path("hosts")),
            "127.0.0.1 localhost\n# >>> ZUN-HOSTS >>>\n127.0.0.1 app.test\n# <<< ZUN-HOSTS <<<\n");
  // The server was reloaded without the orphan.
  EXPECT_TRUE(Eventually(HttpGet, "old.test", "/", Body("fallback")));
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", Body("app")));
}

// A record that cannot be read may carry any host or service: nothing is
// taken for an orphan, but dangling links still go and the server reloads.
TEST_F(MaintenanceTest, CleanKeepsOrphansWhileARecordIsUnreadable) {
  sb->Write(sb->zunHome + "/domains/com-bad/services.config.json", "{not json");
  auto r = sb->Zun({"clean"}, "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("[WARN] cannot read services.config.json for domain com-bad: ")) << r.err;
  EXPECT_NE(r.err.find(": orphans kept\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Removing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[OK] Host provider cleaned\n"), std::string::npos) << r.out;
  EXPECT_TRUE(available("zun__old.test.conf"));
  EXPECT_TRUE(enabled("zun__old.test.conf"));
  EXPECT_FALSE(enabled("zun__gone.test.conf"));
  EXPECT_EQ(processes(), (std::set<std::string>{"zun_com-example_api", "zun_com-example_gone", "zun_x", "other-app"}));
  EXPECT_NE(sb->Read(sb->Path("hosts")).find("127.0.0.1 old.test\n"), std::string::npos);
}

// pm2 printing something before its list: no names, nothing deleted, and
// the list is still saved.
TEST_F(MaintenanceTest, CleanDeletesNoProcessFromAnUnreadableList) {
  sb->Mkdir(sb->Path("bin"));
  WriteScript(sb->Path("bin/pm2"), "#!/bin/sh\n[ \"$1\" = jlist ] && echo '[PM2] a notice first'\nexec " +
                                       Sh("command -v pm2").out.substr(0, Sh("command -v pm2").out.find('\n')) +
                                       " \"$@\"\n");
  sb->env["PATH"] = sb->Path("bin") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  ASSERT_FALSE(fs::exists(sb->Path("pm2/dump.pm2")));
  auto r = sb->Zun({"clean"}, "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Removing orphan PM2 process"), std::string::npos) << r.out;
  EXPECT_EQ(processes(), (std::set<std::string>{"zun_com-example_api", "zun_com-example_gone", "zun_x", "other-app"}));
  EXPECT_TRUE(fs::exists(sb->Path("pm2/dump.pm2")));
}

// Declining the consent leaves the root-owned host files: the dangling
// link and the orphans (their entry and file, asked about together) are
// warnings, the other steps still run, and the command ends failed.
TEST_F(MaintenanceTest, CleanReportsWhatItCouldNotRemove) {
  auto r = sb->Zun({"clean"}, "n\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string link = nginx->sitesEnabled + "/zun__gone.test.conf";
  expectInOrder(r.err, {"[WARN] could not remove " + link + ": cannot remove " + link + ": elevation declined",
                        "[WARN] orphans kept: elevation declined",
                        "ERROR: clean incomplete: 3 removal(s) failed\n"});
  EXPECT_TRUE(r.err.ends_with("ERROR: clean incomplete: 3 removal(s) failed\n")) << r.err;
  EXPECT_TRUE(enabled("zun__gone.test.conf"));
  EXPECT_TRUE(available("zun__old.test.conf"));
  EXPECT_TRUE(enabled("zun__old.test.conf"));
  // The steps that need no elevation went on.
  EXPECT_EQ(processes(), (std::set<std::string>{"zun_com-example_api", "zun_x", "other-app"}));
  EXPECT_EQ(sb->Read(sb->Path("hosts")),
            "127.0.0.1 localhost\n# >>> ZUN-HOSTS >>>\n127.0.0.1 app.test\n# <<< ZUN-HOSTS <<<\n");
}

TEST_F(MaintenanceTest, ResetEmptiesTheWorkspace) {
  std::string home = sb->zunHome;
  sb->Write(home + "/domains/com-example/web/public/index.html", "site\n");
  sb->Write(home + "/backups/com-example/source/web.zip", "zip");
  sb->Write(home + "/logs/zun.log", "log\n");
  sb->Write(home + "/ssl/hosts/app.test/ssl.json", "{}");
  sb->Write(home + "/configs/host.env", "HOST_PROVIDER=nginx\n");
  for (const char* kept : {"tmp", "scripts", "bin"}) sb->Write(home + "/" + kept + "/keep", "keep\n");
  // Links planted in and for the folders: removed as links, their targets
  // outside the workspace untouched.
  std::string outside = sb->Path("outside");
  sb->Write(outside + "/precious", "precious\n");
  sb->Write(outside + "/certs/cert.pem", "cert\n");
  fs::create_symlink(outside, home + "/domains/com-example/web/public/escape");
  fs::create_symlink(outside + "/precious", home + "/logs/escape");
  fs::remove_all(home + "/ssl");
  fs::create_symlink(outside + "/certs", home + "/ssl");
  sb->GiveToUser(home);
  std::string outsideBefore = snapshot(outside);

  auto r = sb->Zun({"reset"}, " RESET \n\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(listing())) << r.out;
  EXPECT_TRUE(r.out.ends_with("[OK] ZUN reset completed\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("Type RESET to continue: ")) << r.err;
  EXPECT_EQ(r.err.find("[WARN]"), std::string::npos) << r.err;

  EXPECT_EQ(snapshot(outside), outsideBefore);
  for (const char* dir : {"domains", "backups", "logs", "ssl"}) {
    auto st = fs::symlink_status(home + "/" + dir);
    EXPECT_EQ(st.type(), fs::file_type::directory) << dir;
    EXPECT_EQ(st.permissions(), static_cast<fs::perms>(0755)) << dir;
    for (const auto& name : names(home + "/" + dir)) EXPECT_EQ(name, "default") << dir;
  }
  EXPECT_TRUE(names(home + "/ssl").empty());
  EXPECT_TRUE(fs::exists(home + "/domains/default/web/public/index.html"));
  for (const char* kept : {"tmp", "scripts", "bin"}) EXPECT_EQ(sb->Read(home + "/" + kept + "/keep"), "keep\n");
  EXPECT_EQ(sb->Read(home + "/configs/host.env"), "HOST_PROVIDER=nginx\n");
  EXPECT_TRUE(fs::exists(home + "/.zun.lock"));

  EXPECT_EQ(processes(), (std::set<std::string>{"other-app"}));
  EXPECT_EQ(sb->Read(sb->Path("hosts")), "127.0.0.1 localhost\n");
  EXPECT_EQ(names(nginx->sitesAvailable), (std::set<std::string>{"000_zun_default.conf", "other.conf"}));
  EXPECT_EQ(names(nginx->sitesEnabled), (std::set<std::string>{"000_zun_default.conf", "other.conf"}));
  // The new default host, written by this run, is what nginx serves.
  EXPECT_NE(sb->Read(nginx->sitesAvailable + "/000_zun_default.conf").find(home + "/domains/default/web/public"),
            std::string::npos);
  EXPECT_TRUE(Eventually(HttpGet, "app.test", "/", BodyHas("Application Not Found")));
  EXPECT_TRUE(Eventually(HttpGet, "other.test", "/", Body("other")));
}

// Any answer but RESET (letter case counts), an empty one and the end of
// input cancel before anything changes.
TEST_F(MaintenanceTest, ResetCancelled) {
  auto before = snapshot(sb->zunHome) + snapshot(nginx->prefix + "/sites-available") +
                snapshot(nginx->sitesEnabled) + sb->Read(sb->Path("hosts"));
  for (const auto& input : std::vector<std::optional<std::string>>{"reset\n", "\n", "", std::nullopt}) {
    auto r = sb->Zun({"reset", "--yes"}, input);
    EXPECT_EQ(r.status, 1) << input.value_or("<none>");
    EXPECT_EQ(r.out, listing());
    EXPECT_EQ(r.err, "Type RESET to continue: ERROR: cancelled\n");
  }
  EXPECT_EQ(snapshot(sb->zunHome) + snapshot(nginx->prefix + "/sites-available") + snapshot(nginx->sitesEnabled) +
                sb->Read(sb->Path("hosts")),
            before);
  EXPECT_EQ(processes(), (std::set<std::string>{"zun_com-example_api", "zun_com-example_gone", "zun_x", "other-app"}));
}

// What the account cannot remove is a warning; the rest still goes, and the
// command ends failed instead of claiming success.
TEST_F(MaintenanceTest, ResetReportsWhatItCouldNotRemove) {
  std::string locked = sb->zunHome + "/backups/com-example/locked";
  fs::create_directories(locked);
  std::ofstream(locked + "/dump.sql.gz") << "x";  // root's, in root's folder
  auto r = sb->Zun({"reset"}, "RESET\n\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[WARN] could not remove " + locked + ": unlinkat " + locked +
                       "/dump.sql.gz: permission denied\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("ERROR: reset incomplete: 1 step(s) failed\n")) << r.err;
  EXPECT_EQ(r.out.find("ZUN reset completed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(locked + "/dump.sql.gz"));
  EXPECT_EQ(names(sb->zunHome + "/domains"), (std::set<std::string>{"default"}));
  EXPECT_EQ(processes(), (std::set<std::string>{"other-app"}));
}

// A folder kept elsewhere and mounted inside the workspace is not the
// workspace's: reset leaves its contents alone, warns about the mount point
// it cannot remove and ends failed; the rest is still emptied.
TEST_F(MaintenanceTest, ResetLeavesAMountedFolderAlone) {
  std::string shared = sb->Path("shared");
  sb->Write(shared + "/data/keep.txt", "keep\n");
  std::string mountPoint = sb->zunHome + "/domains/com-example/web/data";
  sb->Write(sb->zunHome + "/domains/com-example/web/index.html", "site\n");
  sb->Mkdir(mountPoint);
  sb->GiveToUser(shared);
  sb->GiveToUser(sb->zunHome);
  ASSERT_EQ(Sh("mount --bind '" + shared + "' '" + mountPoint + "'").status, 0);

  auto r = sb->Zun({"reset"}, "RESET\n\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[WARN] could not remove " + mountPoint + ": "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("ERROR: reset incomplete: 1 step(s) failed\n")) << r.err;
  Sh("umount '" + mountPoint + "'");
  EXPECT_EQ(sb->Read(shared + "/data/keep.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(sb->zunHome + "/domains/com-example/web/index.html"));
  EXPECT_EQ(processes(), (std::set<std::string>{"other-app"}));
}

}  // namespace
}  // namespace zun::e2e
