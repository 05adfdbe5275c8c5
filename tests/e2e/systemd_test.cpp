// systemd units: the unit files, the systemctl and journalctl command lines,
// which of them run with root rights, and how their answers are read.
// systemd is not the init system on the machines the tests run on, so a
// stand-in systemctl and journalctl (a few lines of shell that record their
// arguments and answer from prepared files) are put first on the search
// path, and an empty folder over the unit folder, both in this test's own
// mount namespace (netns-run.sh); sudo's secure path finds them too.
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>

#include "harness/harness.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

// A tmpfs is mounted over this folder in SetUp, so every test starts with it empty and the unit
// files written here exist only in the test's mount namespace.
const std::string kUnitDir = "/etc/systemd/system";
// Unit name built as zun_<domain>_<service>.service from the domain "com-example" and service
// "api" that most tests pass to the driver.
const std::string kUnit = "zun_com-example_api.service";
// Start of the question driver::consent writes to stderr; counting it in err tells how many times
// root rights were asked for.
const std::string kConsent = "zun needs to";

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver must run as kTestUser and the mounts need root and a private namespace, so
    // without both the tests cannot run.
    if (!InOwnNamespaces() || !CanRunAsTestUser()) GTEST_SKIP() << "needs root, the test account and netns-run.sh";
    sb = std::make_unique<Sandbox>(kTestUser);
    sb->InitWorkspace();
    calls = sb->root + "/calls.log";
    sb->Write(calls, "");
    // Mode 0666: the scripts append to this log both as root and as the test account, so the file
    // must be writable by everyone.
    fs::permissions(calls, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    // /usr/local/sbin gets its own empty tmpfs too, so the systemctl and journalctl scripts below
    // are the only ones found there, on the account's search path and on sudo's secure path alike.
    for (const auto& dir : {kUnitDir, std::string("/usr/local/sbin")}) {
      fs::create_directories(dir);
      auto mounted = Sh("mount -t tmpfs -o mode=0755 tmpfs " + dir);
      ASSERT_EQ(mounted.status, 0) << mounted.err;
    }
    // Every call appends "<name> <args> [uid=N]" to calls.log; the uid shows whether the command
    // ran through sudo (0) or as the test account.
    const std::string head = "#!/bin/sh\nd=" + sb->root + "\necho \"$(basename \"$0\") $* [uid=$(id -u)]\" >> \"$d/calls.log\"\n";
    // show answers from answers/<kind>-<unit>.<n>, where n counts the log lines for this exact
    // command including the one just appended: the first call reads .1, the second .2, and a
    // missing file makes cat, and so the script, exit 1. is-active exits 3 for anything but
    // "active"; any other verb fails with exit 1 when answers/fail-<verb> exists.
    WriteScript("/usr/local/sbin/systemctl",
                head +
                    "case \"$1\" in\n"
                    "  show)\n"
                    "    case \"$3\" in --property=ActiveState,MainPID,*) kind=sample ;; *) kind=diag ;; esac\n"
                    "    n=$(grep -c -F \"systemctl $* [\" \"$d/calls.log\")\n"
                    "    cat \"$d/answers/$kind-$2.$n\" 2>/dev/null ;;\n"
                    "  is-active)\n"
                    "    state=$(cat \"$d/answers/is-active\" 2>/dev/null || echo unknown)\n"
                    "    echo \"$state\"\n"
                    "    [ \"$state\" = active ] || exit 3 ;;\n"
                    "  *)\n"
                    "    if [ -e \"$d/answers/fail-$1\" ]; then echo \"Failed to $1 $2\" >&2; exit 1; fi ;;\n"
                    "esac\n");
    // Prints answers/journal and exits with the number in answers/journal.rc, 0 when that file is
    // absent.
    WriteScript("/usr/local/sbin/journalctl",
                head + "cat \"$d/answers/journal\" 2>/dev/null\nexit $(cat \"$d/answers/journal.rc\" 2>/dev/null || echo 0)\n");
    // The numeric uid appears in the log lines, so asUser needs it as text.
    testUid = std::to_string(getpwnam(kTestUser)->pw_uid);
  }

  // Runs the driver as the test account; input answers the consent question.
  RunResult driver(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    // Runs inside the sandbox as the test account; any root step must then ask for consent, which
    // input answers.
    return sb->Run(Program("zun-procman-driver"), args, input);
  }
  RunResult rootDriver(const std::vector<std::string>& args) {
    // A second sandbox that is pointed at sb's workspace through ZUN_HOME; its calls are logged
    // with uid=0 and no consent question is asked.
    Sandbox root;
    root.env["ZUN_HOME"] = sb->zunHome;
    return root.Run(Program("zun-procman-driver"), args);
  }
  // The scripts read these files from $d/answers, where d is sb->root.
  void answer(const std::string& name, const std::string& text) { sb->Write(sb->root + "/answers/" + name, text); }
  // Returns the log and empties it, so each check sees only the calls made since the previous
  // takeCalls.
  std::string takeCalls() {
    std::string text = ReadFile(calls);
    sb->Write(calls, "");
    return text;
  }
  // Same layout as the line the script's head echoes, so expected logs compare exactly.
  std::string asRoot(const std::string& line) { return line + " [uid=0]\n"; }
  std::string asUser(const std::string& line) { return line + " [uid=" + testUid + "]\n"; }

  std::unique_ptr<Sandbox> sb;
  std::string calls;
  std::string testUid;
};

// The expected unit text; user fills both User and Group, and env is spliced between ExecStart and
// Restart.
std::string unitText(const std::string& user, const std::string& env) {
  return "[Unit]\n"
         "Description=zun service com-example/api (node)\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=" + user + "\n"
         "Group=" + user + "\n"
         "WorkingDirectory=/srv/zun/domains/com-example/api\n"
         "ExecStart=/srv/zun/domains/com-example/api/app\n" +
         env +
         "Restart=always\n"
         "RestartSec=2\n"
         "CPUAccounting=yes\n"
         "MemoryAccounting=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The TOKEN value carries double quotes and a percent sign to check how Environment values are
// escaped.
const std::vector<std::string> kWrite = {"unit-write", "com-example", "api", "/srv/zun/domains/com-example/api",
                                         "/srv/zun/domains/com-example/api/app", "TOKEN=a \"b\" 50%", "PORT=3000"};

TEST_F(SystemdTest, WriteUnitAsRootWritesAndReloads) {
  auto r = rootDriver(kWrite);
  ASSERT_EQ(r.status, 0) << r.err;
  // PORT comes before TOKEN although given after it; quotes become \" and % becomes %% in the
  // written file.
  EXPECT_EQ(ReadFile(kUnitDir + "/" + kUnit),
            unitText("root", "Environment=\"PORT=3000\"\nEnvironment=\"TOKEN=a \\\"b\\\" 50%%\"\n"));
  // 0644: readable by all, writable only by root.
  EXPECT_EQ(fs::status(kUnitDir + "/" + kUnit).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(takeCalls(), asRoot("systemctl daemon-reload"));
}

TEST_F(SystemdTest, WriteUnitAsTheOperatorGoesThroughSudoAfterConsent) {
  auto r = driver(kWrite, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly one consent question: the write and the daemon-reload share one elevation.
  EXPECT_EQ(Count(r.err, kConsent), 1u) << r.err;
  EXPECT_EQ(ReadFile(kUnitDir + "/" + kUnit),
            unitText(kTestUser, "Environment=\"PORT=3000\"\nEnvironment=\"TOKEN=a \\\"b\\\" 50%%\"\n"));
  EXPECT_EQ(takeCalls(), asRoot("systemctl daemon-reload"));

  // Removed so the declined run below cannot pass on the file left by the accepted one.
  fs::remove(kUnitDir + "/" + kUnit);
  auto declined = driver(kWrite, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(declined.err.find("ERROR: cannot write systemd unit (Re-run with sudo, or as a user that can sudo.): ") !=
              std::string::npos)
      << declined.err;
  EXPECT_NE(declined.err.find("elevation declined; cancelled"), std::string::npos) << declined.err;
  EXPECT_FALSE(fs::exists(kUnitDir + "/" + kUnit));
  // Declining consent runs neither the write nor systemctl.
  EXPECT_EQ(takeCalls(), "");

  // A value that would end the line refuses the whole unit.
  auto broken = driver({"unit-write", "com-example", "api", "/srv/api", "/srv/api/app\nExecStartPre=/bin/sh"}, "y\n");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("ERROR: systemd unit ExecStart must not contain a line break: "), std::string::npos)
      << broken.err;
  EXPECT_FALSE(fs::exists(kUnitDir + "/" + kUnit));
  EXPECT_EQ(takeCalls(), "");
}

// Unit files are written and removed as root: a name that is not two slugs
// makes no path, and nothing runs.
TEST_F(SystemdTest, OnlySlugsReachAPath) {
  // Each pair has a slash, a "..", or an empty part, so none is a slug; the error quotes the name
  // as composed.
  for (const auto& [domain, service] : std::vector<std::pair<std::string, std::string>>{
           {"com-example", "a/../b"}, {"com/example", "app"}, {"com-example", ""}, {"..", "app"}}) {
    std::string want = "ERROR: invalid unit name \"zun_" + domain + "_" + service +
                       ".service\": the domain id and the service name must be slugs\n";
    EXPECT_EQ(rootDriver({"unit-write", domain, service, "/srv/api", "/srv/api/app"}).err, want);
    EXPECT_EQ(rootDriver({"unit-remove", domain, service}).err, want);
  }
  // Neither unit-write nor unit-remove created anything in the empty tmpfs.
  EXPECT_TRUE(fs::is_empty(kUnitDir));
  EXPECT_EQ(takeCalls(), "");
}

TEST_F(SystemdTest, ControlCommandsRunWithRootRights) {
  // Four operations in one driver process, and one consent question covers all of them.
  auto r = driver({"unit-enable", "com-example", "api", "--", "unit-start", "com-example", "api", "--", "unit-stop",
                   "com-example", "api", "--", "unit-restart", "com-example", "api"},
                  "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, kConsent), 1u) << r.err;
  EXPECT_EQ(takeCalls(), asRoot("systemctl enable " + kUnit) + asRoot("systemctl start " + kUnit) +
                             asRoot("systemctl stop " + kUnit) + asRoot("systemctl restart " + kUnit));
  // Makes the script print "Failed to restart <unit>" and exit 1; the driver relays that stderr
  // before its own ERROR line.
  answer("fail-restart", "");
  auto failed = driver({"unit-restart", "com-example", "api"}, "y\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Failed to restart " + kUnit + "\nERROR: exit status 1\n"), std::string::npos)
      << failed.err;
}

TEST_F(SystemdTest, RemoveUnitStopsDisablesRemovesAndReloads) {
  ASSERT_EQ(rootDriver(kWrite).status, 0);
  // Drops the daemon-reload logged by the write so only the removal's calls are compared.
  takeCalls();
  auto r = rootDriver({"unit-remove", "com-example", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(kUnitDir + "/" + kUnit));
  EXPECT_EQ(takeCalls(), asRoot("systemctl stop " + kUnit) + asRoot("systemctl disable " + kUnit) +
                             asRoot("systemctl daemon-reload"));
  // The file already gone, stop and disable failing: still the whole sequence.
  answer("fail-stop", "");
  answer("fail-disable", "");
  // The file is already gone and stop and disable fail, yet status stays 0 and all three calls
  // still run.
  auto again = rootDriver({"unit-remove", "com-example", "api"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(takeCalls(), asRoot("systemctl stop " + kUnit) + asRoot("systemctl disable " + kUnit) +
                             asRoot("systemctl daemon-reload"));
  answer("fail-daemon-reload", "");
  // Only the failing daemon-reload makes the error; its message has a trailing space because the
  // script's $2 is empty.
  EXPECT_EQ(rootDriver({"unit-remove", "com-example", "api"}).err,
            "Failed to stop " + kUnit + "\nFailed to disable " + kUnit + "\nFailed to daemon-reload \nERROR: exit status 1\n");
}

// Every state but exactly "active" reports "not active", including "activating".
TEST_F(SystemdTest, IsActiveOnlyForExactlyActive) {
  for (const auto& [state, want] : std::vector<std::pair<std::string, std::string>>{
           {"active", "active\n"},
           {"activating", "not active\n"},
           {"inactive", "not active\n"},
           {"failed", "not active\n"},
       }) {
    answer("is-active", state + "\n");
    // is-active runs as root, so consent is asked; the script's exit 3 for non-active states is
    // read as "not active".
    auto r = driver({"unit-active", "com-example", "api"}, "y\n");
    EXPECT_EQ(r.out, want) << state;
    EXPECT_EQ(takeCalls(), asRoot("systemctl is-active " + kUnit));
  }
  // Declined consent: no, and systemctl is not run.
  answer("is-active", "active\n");
  // Declined consent reports "not active" without running systemctl.
  EXPECT_EQ(driver({"unit-active", "com-example", "api"}, "n\n").out, "not active\n");
  EXPECT_EQ(takeCalls(), "");
}

TEST_F(SystemdTest, BatchSampleWithoutRootRights) {
  const std::string sample = "--property=ActiveState,MainPID,CPUUsageNSec,MemoryCurrent";
  auto props = [](const std::string& state, const std::string& pid, const std::string& cpu, const std::string& mem) {
    return "ActiveState=" + state + "\nMainPID=" + pid + "\nCPUUsageNSec=" + cpu + "\nMemoryCurrent=" + mem + "\n";
  };
  // busy: 50 ms of CPU in the 200 ms interval. gone: the second sample fails.
  // late: no first sample. idle: systemd's "no value" forms. restarted: the
  // counter went back.
  answer("sample-zun_a_busy.service.1", props("active", "4242", "1000000000", "5242880"));
  answer("sample-zun_a_busy.service.2", props("active", "4242", "1050000000", "6291456"));
  // gone: no .2 file, so the second show exits 1 and the unit reports inactive with empty state,
  // pid 0 and unknown figures.
  answer("sample-zun_a_gone.service.1", props("active", "7", "10", "10"));
  answer("sample-zun_a_late.service.2", props("active", "8", "10", "10"));
  // "[not set]" and 18446744073709551615 (the largest 64-bit value) both become unknown.
  answer("sample-zun_a_idle.service.1", props("inactive", "0", "[not set]", "18446744073709551615"));
  answer("sample-zun_a_idle.service.2", props("inactive", "0", "[not set]", "18446744073709551615"));
  answer("sample-zun_a_restarted.service.1", props("active", "9", "900000000", "100"));
  // CPUUsageNSec fell from 900000000 to 1000, so no rate is computed, while pid and memory come
  // from the second sample.
  answer("sample-zun_a_restarted.service.2", props("active", "10", "1000", "100"));
  auto r = driver({"unit-info", "a/busy", "a/gone", "a/late", "a/idle", "a/restarted"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kConsent), std::string::npos) << r.err;
  // Output lines are sorted by name (idle before late), unlike the order given.
  EXPECT_EQ(r.out,
            "a/busy active=true state=active pid=4242 cpu=25.0 memory=6291456\n"
            "a/gone active=false state= pid=0 cpu=unknown memory=unknown\n"
            "a/idle active=false state=inactive pid=0 cpu=unknown memory=unknown\n"
            "a/late active=true state=active pid=8 cpu=unknown memory=10\n"
            "a/restarted active=true state=active pid=10 cpu=unknown memory=100\n");
  std::string want;
  // All units are sampled once, then all again: two passes in argument order, every call as the
  // test account.
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* s : {"busy", "gone", "late", "idle", "restarted"}) {
      want += asUser("systemctl show zun_a_" + std::string(s) + ".service " + sample);
    }
  }
  EXPECT_EQ(takeCalls(), want);
  // No units: no calls, no output, status 0.
  auto empty = driver({"unit-info"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(SystemdTest, DiagnosticPropertiesAndJournal) {
  // Only a .1 answer exists, so the second identical show finds no file and fails.
  answer("diag-" + kUnit + ".1", "ActiveState=failed\nSubState=failed\nResult=exit-code\nNRestarts=4\nExecMainStatus=203\n");
  auto diag = driver({"unit-diag", "com-example", "api", "--", "unit-diag", "com-example", "api"});
  // ActiveState, SubState, Result, NRestarts and ExecMainStatus map to active, sub, result,
  // restarts and status.
  EXPECT_EQ(diag.out, "active=failed sub=failed result=exit-code restarts=4 status=203\n");
  EXPECT_EQ(diag.err, "ERROR: exit status 1\n");  // no answer the second time
  EXPECT_EQ(takeCalls(), asUser("systemctl show " + kUnit +
                                " --property=ActiveState,SubState,Result,NRestarts,ExecMainStatus")
                             .append(asUser("systemctl show " + kUnit +
                                            " --property=ActiveState,SubState,Result,NRestarts,ExecMainStatus")));

  // Leading and trailing blank lines and spaces are trimmed, inner ones kept; the driver prints
  // the result between brackets.
  answer("journal", "\n  started\nlistening on :3000  \n\n");
  auto recent = driver({"unit-recent", "com-example", "api", "20"});
  EXPECT_EQ(recent.status, 0) << recent.err;
  EXPECT_EQ(recent.out, "[started\nlistening on :3000]\n");
  // unit-recent reads the journal as the test account, with no consent, --no-pager and
  // --output=cat.
  EXPECT_EQ(takeCalls(), asUser("journalctl -u " + kUnit + " -n 20 --no-pager --output=cat"));
  answer("journal.rc", "1");
  auto failed = driver({"unit-recent", "com-example", "api", "5"});
  // A non-zero journalctl exit still prints what it wrote, then reports the error.
  EXPECT_EQ(failed.out, "[started\nlistening on :3000]\n");
  EXPECT_EQ(failed.err, "ERROR: exit status 1\n");
  takeCalls();

  answer("journal.rc", "0");
  // Following the log runs journalctl as root with -f, after one consent question.
  auto follow = driver({"unit-logs", "com-example", "api", "50"}, "y\n");
  EXPECT_EQ(follow.status, 0) << follow.err;
  EXPECT_EQ(Count(follow.err, kConsent), 1u);
  EXPECT_EQ(takeCalls(), asRoot("journalctl -u " + kUnit + " -n 50 -f"));
  // The count goes to journalctl as a value, never as an option.
  auto option = driver({"unit-logs", "com-example", "api", "--directory=/tmp"}, "y\n");
  // The count is refused before consent or journalctl, so no call is logged.
  EXPECT_EQ(option.err, "ERROR: invalid line count: --directory=/tmp\n");
  EXPECT_EQ(takeCalls(), "");
}

// service status and run through the application object with go services
// under systemd (the web driver's rule; no type selects systemd in the
// product). run writes, enables and starts a unit that is not active, and
// leaves an active one alone; status samples every unit once.
TEST_F(SystemdTest, StatusAndRunWithUnits) {
  const std::string domains = sb->zunHome + "/domains/com-example";
  sb->Write(domains + "/services.config.json", R"({"domain": "com-example", "services": [
    {"name": "api", "enabled": true, "type": "go", "port": 3000, "entryPoint": "app"},
    {"name": "w2", "enabled": true, "type": "go", "port": 3001, "entryPoint": "bin/app"}]}
)");
  // An unknown host provider only warns; run still starts the services.
  sb->Write(sb->configFile, "host_provider=bogus\n");
  answer("is-active", "inactive\n");
  // Each unit is inactive and enable fails, so run writes, enables and starts both.
  answer("fail-enable", "");
  auto run = sb->Run(Program("zun-web-driver"), {"run-systemd"}, "y\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "zun run\n-------\n\n  [ok] com-example/api\n  [ok] com-example/w2\n\n"
            "[INFO] 2/2 services running (0 failed)\n");
  EXPECT_EQ(Count(run.err, kConsent), 1u) << run.err;
  EXPECT_NE(run.err.find("[WARN] host provider unavailable: unsupported host provider: bogus\n"), std::string::npos)
      << run.err;
  // A failed enable only warns; the unit is still started.
  for (const std::string s : {"api", "w2"}) {
    EXPECT_NE(run.err.find("[WARN] systemd enable failed for com-example/" + s + ": exit status 1\n"),
              std::string::npos)
        << run.err;
  }
  std::string want;
  // Per service in config order: is-active, daemon-reload after writing the unit, enable, start,
  // all as root.
  for (const std::string s : {"api", "w2"}) {
    std::string unit = "zun_com-example_" + s + ".service";
    want += asRoot("systemctl is-active " + unit) + asRoot("systemctl daemon-reload") +
            asRoot("systemctl enable " + unit) + asRoot("systemctl start " + unit);
  }
  EXPECT_EQ(takeCalls(), want);
  // ExecStart joins the service folder and its entryPoint: <domains>/w2/bin/app.
  EXPECT_NE(ReadFile(kUnitDir + "/zun_com-example_w2.service").find("ExecStart=" + domains + "/w2/bin/app\n"),
            std::string::npos);

  // With both units active, run only checks is-active and writes or starts nothing.
  answer("is-active", "active\n");
  auto again = sb->Run(Program("zun-web-driver"), {"run-systemd"}, "y\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(takeCalls(), asRoot("systemctl is-active zun_com-example_api.service") +
                             asRoot("systemctl is-active zun_com-example_w2.service"));

  // api answers both samples (50 ms of CPU in 200 ms); w2 answers none.
  auto props = [](const std::string& cpu) {
    // 1610612736 bytes = 1.5 × 1024³, shown as "mem 1.5gb"; 50 ms of CPU in 200 ms shows as 25.0%.
    return "ActiveState=active\nMainPID=77\nCPUUsageNSec=" + cpu + "\nMemoryCurrent=1610612736\n";
  };
  answer("sample-zun_com-example_api.service.1", props("1000000000"));
  answer("sample-zun_com-example_api.service.2", props("1050000000"));
  auto status = sb->Run(Program("zun-web-driver"), {"status-systemd"});
  ASSERT_EQ(status.status, 0) << status.err;
  // w2's failed samples print "-" and "unknown" without any error on stderr.
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.out,
            "SYSTEMD (go/python)\n"
            "  [on]   com-example/api   :3000   pid 77   active\n"
            "      zun_com-example_api          cpu 25.0%   mem 1.5gb\n"
            "  [on]   com-example/w2    :3001            unknown\n"
            "      zun_com-example_w2           cpu -       mem -\n"
            "\n"
            "(process status only -- for end-to-end health: zun health)\n");
  // Two show calls per unit, whether or not an answer exists.
  EXPECT_EQ(Count(takeCalls(), "systemctl show "), 4u);
}

}  // namespace
}  // namespace zun::e2e
