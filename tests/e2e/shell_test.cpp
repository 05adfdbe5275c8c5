// The command shell through the real binary: usage, the four gates in their
// order, the workspace lock against another holder, and the error document.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "harness/harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

std::string usageEnd(const Sandbox& sb, const std::string& env = "development") {
  return "Environment:\n  ZUN_ENV=" + env + "\n  ZUN_HOME=" + sb.zunHome + "\n  Config=" + sb.configFile + "\n";
}

const std::string kNotInitialized = "ERROR: workspace not initialized.\nRun `zun setup` first, then re-run this command.\n";

TEST(Usage, NoWordsIsAnErrorHelpWordsAreNot) {
  Sandbox sb;
  auto none = sb.Zun({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("ZUN Host v1.0.2\n\nUsage:\n  zun version [--json]\n")) << none.err;
  EXPECT_TRUE(none.err.ends_with(usageEnd(sb))) << none.err;
  for (const std::string word : {"help", "-h", "--help", ""}) {
    auto r = sb.Zun({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, none.err) << word;
  }
  EXPECT_FALSE(fs::exists(sb.zunHome));
}

TEST(Usage, EnvironmentLinesShowTheRunsSettings) {
  Sandbox sb;
  sb.Write(sb.configFile, "environment=staging\n");
  sb.env["ZUN_HOME"] = sb.Path("elsewhere");
  auto r = sb.Zun({"help"});
  EXPECT_TRUE(r.err.ends_with("Environment:\n  ZUN_ENV=staging\n  ZUN_HOME=" + sb.Path("elsewhere") + "\n  Config=" +
                              sb.configFile + "\n"))
      << r.err;
  // Every command form is listed, the last group included.
  for (const char* form : {"  zun domain add <domain-id>\n", "  zun shell-init\n", "  zun run\n",
                           "  zun host logs <host> [access|error] [--lines=100]\n",
                           "  zun diagnose <host|domain/service>\n", "  zun rollback <domain>/<service> [--yes]\n"}) {
    EXPECT_NE(r.err.find(form), std::string::npos) << form;
  }
}

// Every path and its kind and content under a folder: what a command left.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status();
    out[it->path().string()] = fs::is_directory(st) ? "d" : fs::is_symlink(st) ? "l" : "f " + ReadFile(it->path());
  }
  return out;
}

// --help (or -h) after any command or sub-command prints that command's
// forms on standard output and ends: before the workspace gate and the
// lock, and with nothing made, removed or asked, whatever else is on the
// line. A new name never begins with "-".
TEST(Usage, HelpOfACommandChangesNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string first;  // the first form printed
    size_t forms;       // how many
  };
  const std::vector<Case> cases = {
      {{"domain", "add", "--help"}, "zun domain add <domain-id>", 1},
      {{"domain", "--help"}, "zun domain add <domain-id>", 2},
      {{"domain", "remove", "com-example", "-h"}, "zun domain remove <domain-id>", 1},
      {{"setup", "--help"}, "zun setup", 1},
      {{"rollback", "--help"}, "zun rollback <domain>/<service> [--yes]", 1},
      {{"create", "--help"}, "zun create [host]", 1},
      {{"create", "app.test", "-h"}, "zun create [host]", 1},
      {{"service", "add", "com-example/web", "--help"}, "zun service add <domain>/<service> [--host=<host>]", 1},
      {{"service", "remove", "com-example/web", "--cascade", "--yes", "--help"},
       "zun service remove <domain>/<service> [--cascade] [--yes]", 1},
      {{"service", "--help"}, "zun service add <domain>/<service>", 9},
      {{"host", "add", "--help"}, "zun host add <host> [--target=<domain>/<service>]", 1},
      {{"host", "remove", "app.test", "--yes", "--help"}, "zun host remove <host> [--yes]", 1},
      {{"database", "add", "com-example/main", "--help"}, "zun database add <domain>/<profile>", 1},
      {{"ssl", "remove", "app.test", "--help"}, "zun ssl remove <host> [--yes]", 1},
      {{"source", "clone", "--help"}, "zun source clone <domain> <git-url>", 2},
      {{"deploy", "app.test", "--help"}, "zun deploy <host|domain/service>", 1},
      {{"clean", "--help"}, "zun clean", 1},
      {{"reset", "-h"}, "zun reset", 1},
      {{"run", "--help"}, "zun run", 1},
      {{"upgrade", "--help"}, "zun upgrade [--yes]", 1},
      {{"path", "-h"}, "zun path [.|./<path>|<domain>[/<service>]]", 1},
      {{"info", "--help"}, "zun info <host|domain/service>", 1},
      {{"health", "--help"}, "zun health [--json]", 1},
      {{"diagnose", "--help"}, "zun diagnose <host|domain/service>", 1},
      {{"doctor", "--help"}, "zun doctor [--json]", 1},
      {{"env", "--help"}, "zun env", 1},
      {{"version", "--help"}, "zun version [--json]", 1},
      {{"shell-init", "--help"}, "zun shell-init", 1},
  };
  Sandbox fresh;
  Sandbox ws;
  ws.InitWorkspace();
  ASSERT_EQ(ws.Zun({"domain", "add", "com-example"}).status, 0);
  ASSERT_EQ(ws.Zun({"service", "add", "com-example/web"}).status, 0);
  // A lock held by another run: help runs beside it.
  std::string ready = ws.Path("ready");
  Background holder({"flock", ws.zunHome + "/.zun.lock", "sh", "-c", "touch '" + ready + "'; exec sleep 120"});
  ASSERT_TRUE(WaitForFile(ready, 10000));
  const auto before = treeOf(ws.root);
  for (const auto& c : cases) {
    for (Sandbox* sb : {&fresh, &ws}) {
      std::string where = testing::PrintToString(c.words) + (sb == &fresh ? " before setup" : "");
      auto r = sb->Zun(c.words);
      EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
      EXPECT_EQ(r.err, "") << where;
      EXPECT_TRUE(r.out.starts_with("Usage:\n  " + c.first)) << where << "\n" << r.out;
      EXPECT_EQ(Count(r.out, "\n  zun ") + Count(r.out, "\n  --json"), c.forms) << where << "\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(fresh.zunHome)) << testing::PrintToString(c.words);
    EXPECT_FALSE(fs::exists(fresh.configFile)) << testing::PrintToString(c.words);
    EXPECT_EQ(treeOf(ws.root), before) << testing::PrintToString(c.words);
  }
  // A note travels with its form.
  EXPECT_EQ(ws.Zun({"create", "--help"}).out,
            "Usage:\n  zun create [host]\n      (interactive only, no other flags accepted; prompts for service\n"
            "      type, domain id override, domain type and hosts entry)\n");
  holder.Stop();

  // What looks like an option is never made a name.
  for (const auto& [words, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"domain", "add", "-x"}, "-x"},
           {{"domain", "add", "--"}, "--"},
           {{"service", "add", "com-example/-web"}, "-web"},
           {{"service", "add", "-org/web"}, "-org"},
           {{"database", "add", "com-example/-main"}, "-main"}}) {
    auto r = ws.Zun(words);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(words);
    EXPECT_EQ(r.err, "ERROR: invalid name '" + name + "': a name must not begin with '-'\n")
        << testing::PrintToString(words);
  }
  EXPECT_EQ(treeOf(ws.root), before);
}

TEST(JsonGate, RefusesUnsupportedCommandsWithOneDocument) {
  Sandbox sb;
  auto r = sb.Zun({"host", "list", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"schema\": 1,\n  \"error\": \"--json is not supported by `zun host`.\"\n}\n");
  EXPECT_EQ(r.err,
            "ERROR: --json is not supported by `zun host`.\n"
            "Machine-readable output is available on the read-only reports:\n"
            "  zun version --json\n"
            "  zun doctor --json\n"
            "  zun health --json\n"
            "  zun ssl status <host|domain/service> --json\n");
  auto ssl = sb.Zun({"ssl", "--json"});
  EXPECT_EQ(ssl.status, 1);
  EXPECT_EQ(ssl.out, "{\n  \"schema\": 1,\n  \"error\": \"--json is not supported by `zun ssl`.\"\n}\n");
  // ssl status passes the JSON gate and stops at the workspace gate.
  auto status = sb.Zun({"ssl", "status", "app.example.com", "--json"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "{\n  \"schema\": 1,\n  \"error\": \"workspace not initialized.\"\n}\n");
  EXPECT_EQ(status.err, kNotInitialized);
}

TEST(JsonGate, OnlyTheBareFlagSwitchesJsonOn) {
  Sandbox sb;
  auto withValue = sb.Zun({"version", "--json=x"});
  EXPECT_EQ(withValue.status, 0);
  EXPECT_TRUE(withValue.out.starts_with("ZUN Host\n--------\n")) << withValue.out;
  EXPECT_EQ(withValue.err, "");
  // A failing handler in JSON mode leaves exactly the error document.
  Sandbox ws;
  ws.InitWorkspace();
  auto bare = ws.Zun({"ssl", "status", "nohost.test", "--json"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.out,
            "{\n  \"schema\": 1,\n  \"error\": \"host not found in services.config.json: nohost.test\"\n}\n");
  EXPECT_EQ(bare.err, "ERROR: host not found in services.config.json: nohost.test\n");
  // "--json" as the command word is just an unknown word.
  auto word = sb.Zun({"--json"});
  EXPECT_EQ(word.status, 1);
  EXPECT_EQ(word.out, "");
  EXPECT_EQ(word.err, kNotInitialized);
}

TEST(WorkspaceGate, UnknownWordsNeedAWorkspaceThenTakeTheLock) {
  Sandbox sb;
  auto fresh = sb.Zun({"bogus"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, kNotInitialized);
  EXPECT_FALSE(fs::exists(sb.zunHome + "/.zun.lock"));

  sb.InitWorkspace();
  auto known = sb.Zun({"bogus"});
  EXPECT_EQ(known.status, 1);
  EXPECT_TRUE(known.err.starts_with("ZUN Host v1.0.2\n")) << known.err;
  EXPECT_TRUE(fs::exists(sb.zunHome + "/.zun.lock"));
  // Command words are case-sensitive.
  auto upper = sb.Zun({"Version"});
  EXPECT_EQ(upper.status, 1);
  EXPECT_TRUE(upper.err.starts_with("ZUN Host v1.0.2\n"));
}

TEST(WorkspaceGate, ExemptWordsRunWithoutAWorkspace) {
  Sandbox sb;
  // A plain-http base is refused before any request: upgrade gets past the
  // gate without touching the network.
  sb.env["ZUN_DOWNLOAD_BASE"] = "http://127.0.0.1:1/dl";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  // doctor reports the missing workspace itself and fails without an error
  // line; setup's own refusal of a stray word shows its handler was reached.
  for (const auto& c : std::vector<Case>{{{"version"}, 0, ""},
                                         {{"-v"}, 0, ""},
                                         {{"--version"}, 0, ""},
                                         {{"doctor"}, 1, ""},
                                         {{"setup", "x"}, 1, "ERROR: unknown option for zun setup: x\n"},
                                         {{"upgrade"}, 1,
                                          "ERROR: could not ask http://127.0.0.1:1/dl/version.php?format=json which "
                                          "release is current: only https:// download addresses are allowed\n"}}) {
    auto r = sb.Zun(c.words);
    EXPECT_EQ(r.status, c.status) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
  EXPECT_EQ(sb.Zun({"shell-init"}).status, 0);
  EXPECT_FALSE(fs::exists(sb.zunHome));
}

TEST(SudoGate, OnlyCertificateSyncRunsUnderSudo) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  Sandbox sb;
  sb.env["SUDO_USER"] = "operator";
  for (const std::string word : {"version", "help"}) {
    auto r = sb.Zun({word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "ERROR: do not run zun via sudo (e.g. `sudo zun host add ...`).\n"
              "Run it as your normal user instead -- zun will ask for elevated (sudo)\n"
              "permission itself, only for the specific actions that actually need it.\n");
  }
  auto sync = sb.Zun({"ssl", "sync", "h"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err, kNotInitialized);
  // An empty SUDO_USER is not sudo.
  sb.env["SUDO_USER"] = "";
  EXPECT_EQ(sb.Zun({"help"}).status, 0);
}

// Words and names from outside reach the error line with their control
// characters shown as \xNN; the JSON error document keeps JSON's escapes.
TEST(ErrorLines, ControlCharactersFromOutsideAreShownAsHex) {
  Sandbox sb;
  sb.InitWorkspace();
  struct Case {
    std::string id, shown;
  } cases[] = {
      {"\x1b[31mred", "\\x1b[31mred"},
      // A line break continues the line indented: no line of its own.
      {"a\nERROR: forged", "a\n       ERROR: forged"},
      {"c1\xc2\x9b" "2J\x7f", "c1\\x9b2J\\x7f"},
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases) {
    auto r = sb.Zun({"domain", "add", c.id});
    EXPECT_EQ(r.status, 1) << c.shown;
    EXPECT_EQ(r.err, "ERROR: invalid slug '" + c.shown + "'. Use lowercase a-z, 0-9 and hyphen only\n");
  }
  auto json = sb.Zun({"\x1b]0;pwned\x07", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\n  \"schema\": 1,\n  \"error\": \"--json is not supported by `zun \\u001b]0;pwned\\u0007`.\"\n}\n");
  EXPECT_TRUE(json.err.starts_with("ERROR: --json is not supported by `zun \\x1b]0;pwned\\x07`.\n")) << json.err;
}

// Output that cannot be written (a full disk behind standard output) fails
// the command, whether the handler checked the write itself or not.
TEST(Output, AFailedWriteToStandardOutputIsAnError) {
  Sandbox sb;
  sb.InitWorkspace();
  const std::vector<std::vector<std::string>> commands = {
      {"path", "."}, {"shell-init"}, {"domain", "add", "com-example"}};
  for (const auto& words : commands) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" > /dev/full", Program("zun")};
    args.insert(args.end(), words.begin(), words.end());
    auto r = sb.Run("/bin/sh", args);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err, "ERROR: write /dev/stdout: no space left on device\n") << words[0];
  }
  // The same commands with somewhere to write succeed.
  EXPECT_EQ(sb.Zun({"path", "."}).status, 0);
  EXPECT_EQ(sb.Zun({"shell-init"}).status, 0);
}

class LockHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.InitWorkspace();
    std::string ready = sb.Path("ready");
    holder = std::make_unique<Background>(
        std::vector<std::string>{"flock", sb.zunHome + "/.zun.lock", "sh", "-c", "touch '" + ready + "'; exec sleep 120"});
    ASSERT_TRUE(WaitForFile(ready, 10000));
  }
  Sandbox sb;
  std::unique_ptr<Background> holder;
};

TEST_F(LockHeld, LockedCommandsFailAtOnce) {
  std::string busy = "ERROR: another zun command is already running (could not lock " + sb.zunHome +
                     "/.zun.lock): resource temporarily unavailable\n"
                     "Another zun command is running against the same ZUN_HOME. Wait for it to finish and try again.\n";
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"domain", "add", "com-example"}, {"bogus"}, {"ssl", "sync", "app.example.com"},
           {"ssl", "sync", "app.example.com", "--skip-if-busy=1"}, {"host", "list"}}) {
    auto r = sb.Zun(words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.out, "") << words[0];
    EXPECT_EQ(r.err, busy) << words[0];
  }
  auto json = sb.Zun({"ssl", "status", "a", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.starts_with("{\n  \"schema\": 1,\n  \"error\": \"another zun command is already running"))
      << json.out;
}

// The hook that certbot fires inside zun's own issuance finds the lock
// held by the zun command above it, which copies the certificate itself:
// it skips, saying so (flock stands in for the issuing command here).
TEST(LockHeldAbove, SyncSkipsWhenAskedTo) {
  Sandbox sb;
  sb.InitWorkspace();
  std::string lock = sb.zunHome + "/.zun.lock";
  auto underLock = [&](const std::vector<std::string>& words, const std::string& redirect = "") {
    std::vector<std::string> args = {lock, "/bin/sh", "-c", "\"$0\" \"$@\"" + redirect, Program("zun")};
    args.insert(args.end(), words.begin(), words.end());
    return sb.Run("flock", args);
  };
  auto r = underLock({"ssl", "sync", "app.example.com", "--skip-if-busy"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "[INFO] ssl sync app.example.com: skipped -- another zun command is holding the lock on " + sb.zunHome +
                ".\n"
                "[INFO] From `zun ssl issue` or `zun create` this is expected and nothing is missing:\n"
                "[INFO] that command copies the new certificate itself as soon as certbot returns.\n"
                "[INFO] From an unattended renewal it is not: zun's copy is then older than certbot's.\n"
                "[INFO] Check which it was:  zun ssl status app.example.com\n"
                "[INFO] Refresh zun's copy:  zun ssl sync app.example.com\n");
  auto noHost = underLock({"ssl", "sync", "--skip-if-busy"});
  EXPECT_EQ(noHost.status, 0);
  EXPECT_TRUE(noHost.out.starts_with("[INFO] ssl sync : skipped -- another zun command is holding the lock on "));
  EXPECT_NE(noHost.out.find("[INFO] Refresh zun's copy:  zun ssl sync \n"), std::string::npos);
  // Its lines lost on a full disk: the hook's run fails, and says why.
  auto lost = underLock({"ssl", "sync", "a.test", "--skip-if-busy"}, " > /dev/full");
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, "ERROR: write /dev/stdout: no space left on device\n");
}

// Any other holder (a backup, a deploy) would turn a renewal into a
// silent success: the hook waits for the lock, bounded, and fails with a
// status certbot reports when it stays held.
TEST_F(LockHeld, SyncWaitsThenFails) {
  auto r = sb.Zun({"ssl", "sync", "app.example.com", "--skip-if-busy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: ssl sync app.example.com: another zun command held the lock on " + sb.zunHome +
                       " for 30 s; zun's copy of the certificate was not refreshed (run `zun ssl sync "
                       "app.example.com` once that command is done)\n");
}

// A holder that lets go within the wait: the hook then syncs (here it
// meets no record of the host, which it reports).
TEST(LockReleased, SyncGoesOnOnceTheLockIsFree) {
  Sandbox sb;
  sb.InitWorkspace();
  std::string ready = sb.Path("ready");
  Background holder(std::vector<std::string>{"flock", sb.zunHome + "/.zun.lock", "sh", "-c",
                                             "touch '" + ready + "'; exec sleep 2"});
  ASSERT_TRUE(WaitForFile(ready, 10000));
  auto r = sb.Zun({"ssl", "sync", "app.example.com", "--skip-if-busy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: host not found in services.config.json: app.example.com\n");
}

TEST_F(LockHeld, UnlockedCommandsRunBeside) {
  sb.env["ZUN_DOWNLOAD_BASE"] = "http://127.0.0.1:1/dl";  // upgrade stops before any request
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"health"}, {"path", "."}, {"diagnose", "x"}, {"host", "logs", "a"}, {"service", "logs", "a/b"},
           {"ssl", "renew", "a"}, {"upgrade"}}) {
    auto r = sb.Zun(words);
    EXPECT_EQ(r.err.find("another zun command"), std::string::npos) << words[0] << ": " << r.err;
  }
}

// A named pipe in the lock file's place (root's, so the user can open it
// only for reading, which would wait for a writer for good) fails the run
// at once instead of holding it up.
TEST(LockFile, ANamedPipeInItsPlaceFailsAtOnce) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  for (const std::string account : {"", kTestUser}) {
    SCOPED_TRACE(account);
    Sandbox sb(account);
    sb.InitWorkspace();
    std::string lockFile = sb.zunHome + "/.zun.lock";
    ASSERT_EQ(mkfifo(lockFile.c_str(), 0644), 0);
    auto r = sb.Run("timeout", {"30", Program("zun"), "domain", "add", "com-example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: cannot open lock file " + lockFile + ": open " + lockFile + ": not a regular file\n");
    EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/com-example"));
  }
}

TEST(LockPermission, AdvisesOnOwnershipNotWaiting) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  sb.InitWorkspace();
  std::string lockFile = sb.zunHome + "/.zun.lock";
  std::ofstream(lockFile).close();
  ASSERT_EQ(chown(lockFile.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(lockFile.c_str(), 0600), 0);
  auto r = sb.Zun({"host", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot open lock file " + lockFile + ": open " + lockFile +
                       ": permission denied\n"
                       "This is a permission problem, not a busy lock -- nothing else is running.\n" +
                       sb.zunHome +
                       " and the account you are logged in as do not agree on who owns zun's state.\n"
                       "Run `zun doctor` for the ownership breakdown once you can, or unblock this one file with:\n"
                       "    sudo chown $(id -un) " +
                       sb.zunHome + "/.zun.lock\n");
}

}  // namespace
}  // namespace zun::e2e
