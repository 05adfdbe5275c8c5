// Diagnosis rules on unix: document roots with unix paths, and certificate
// end dates read from files the openssl program writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "../testutil.h"
#include "diagnosis/engine.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::diagnosis {
namespace {

using testutil::TempDir;

// The fix that puts a work tree back on its deployed branch, run as
// printed: it lands on that branch whatever the ref is called, and keeps a
// local change (a name read as an option, --force, would throw it away).
TEST(DiagGit, CheckoutFixLandsOnTheBranchNamed) {
  // Runs a script through sh as `sh -c script sh dir`, so the directory reaches the script only as
  // "$1" and is never pasted into its text; the directory name below holds "$(x)", which would run
  // if it were pasted. GIT_CONFIG_GLOBAL=/dev/null and GIT_CONFIG_NOSYSTEM keep the machine's git
  // settings out of every outcome, and merging the error output into the captured text lets a
  // failure print everything git said.
  auto run = [](const std::string& script, const std::string& dir) {
    proc::Cmd c;
    c.program = "sh";
    c.args = {"-c", script, "sh", dir};
    c.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    c.out = proc::Output::Capture;
    c.err = proc::Output::Merge;
    return proc::Run(c);
  };
  // Each name tests a different danger: "main" is the plain case; "--force", "--detach" and "-q"
  // are branch names git would read as options if passed bare; "fix;$(id)" would end the command
  // and run another if the fix pasted it unquoted into the shell.
  for (std::string branch : {"main", "--force", "--detach", "-q", "fix;$(id)"}) {
    TempDir tmp;
    std::string dir = tmp.path() + "/site $(x)";
    // Builds a repository on branch "wip" with one commit of page holding "one", then rewrites
    // page to "two" without committing. That leaves a local change the fix must carry over. set -e
    // stops at the first failing step, so a half-made repository fails the assertion below instead
    // of confusing later steps.
    auto made = run("set -e; mkdir \"$1\"; cd \"$1\"; git init -q -b wip .; echo one > page; git add page; "
                    "git -c user.email=dev@zun.test -c user.name=dev commit -qm one; echo two > page",
                    dir);
    // On failure, made.out holds git's merged messages, which say which setup step broke.
    ASSERT_FALSE(made.err) << made.out;
    // Made as a file under refs/heads, as anything that writes .git can.
    std::ofstream(dir + "/.git/refs/heads/" + branch) << run("git -C \"$1\" rev-parse HEAD", dir).out;
    // checkoutFix returns shell text, and it is run exactly as printed. So any quoting or option
    // ending it needs must already be inside that text.
    std::string fix = checkoutFix(dir, branch);
    auto ran = run(fix, dir);
    EXPECT_FALSE(ran.err) << fix << "\n" << ran.out;
    // show-current prints the branch name and a newline, or nothing on a detached HEAD. An exact
    // match proves the checkout landed on the branch itself and did not treat "--detach" as an
    // option.
    EXPECT_EQ(run("git -C \"$1\" branch --show-current", dir).out, branch + "\n") << fix;
    // "two" means the uncommitted edit to page survived the switch.
    EXPECT_EQ(run("cat \"$1\"/page", dir).out, "two\n") << fix << ": the local change is gone";
  }
}

// Where a MariaDB/MySQL server listens, read as the server reads its
// files: the server's groups only, includes in place, a folder's .cnf
// files by name, the last setting read winning (the unix paths the files
// name).
TEST(DiagLogs, MySQLListenSettingsAsTheServerReadsThem) {
  // Each expected string is "file:line:rest", built by the `at` lambda below. An empty string
  // means the reader found no such setting; bind defaults to empty so rows without a bind address
  // can leave it out.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string skip;    // "file:line:text" of skip-networking, "" when TCP is on
    std::string port;    // "file:line:value"
    std::string socket;  // "file:line:value"
    std::string bind = "";  // "file:line:value"
  };
  const std::string top = "[client-server]\nsocket = /run/mysqld/mysqld.sock\n!includedir /etc/mysql/conf.d/\n"
                          "!includedir /etc/mysql/mariadb.conf.d/\n";
  const std::vector<Case> cases = {
      {"a later folder's file turns TCP off",
       {{"/etc/mysql/my.cnf", top},
        {"/etc/mysql/mariadb.conf.d/50-server.cnf", "[server]\n[mysqld]\nbind-address = 127.0.0.1\n"},
        {"/etc/mysql/mariadb.conf.d/99-local.cnf", "[mysqld]\nskip-networking\n"}},
       "/etc/mysql/mariadb.conf.d/99-local.cnf:2:skip-networking", "", "/etc/mysql/my.cnf:2:/run/mysqld/mysqld.sock",
       "/etc/mysql/mariadb.conf.d/50-server.cnf:3:127.0.0.1"},
      {"a later file binds another address",
       {{"/etc/mysql/my.cnf", top},
        {"/etc/mysql/mariadb.conf.d/50-server.cnf", "[mysqld]\nbind-address = 127.0.0.1\n"},
        {"/etc/mysql/mariadb.conf.d/60-lan.cnf", "[mariadbd]\n# the LAN's clients\nbind_address=10.0.0.5\n"}},
       "", "", "/etc/mysql/my.cnf:2:/run/mysqld/mysqld.sock", "/etc/mysql/mariadb.conf.d/60-lan.cnf:3:10.0.0.5"},
      {"underscores, loose- and a comment are the same option",
       {{"/etc/mysql/my.cnf", "[mariadb]\nloose_skip_networking = ON # local only\n"}},
       "/etc/mysql/my.cnf:2:loose_skip_networking = ON", "", ""},
      {"a later file turns it on again (files by name, not by listing)",
       {{"/etc/mysql/my.cnf", top},
        {"/etc/mysql/mariadb.conf.d/90-b.cnf", "[mysqld]\nskip-networking=0\n"},
        {"/etc/mysql/mariadb.conf.d/80-a.cnf", "[mysqld]\nskip-networking\nport = 3307\n"}},
       "", "/etc/mysql/mariadb.conf.d/80-a.cnf:3:3307", "/etc/mysql/my.cnf:2:/run/mysqld/mysqld.sock"},
      {"other groups and other files are not the server's",
       {{"/etc/mysql/my.cnf", top},
        {"/etc/mysql/conf.d/mysql.cnf", "[mysql]\nskip-networking\n[client]\nport = 3310\nbind-address = 10.0.0.5\n"},
        {"/etc/mysql/mariadb.conf.d/skip.txt", "[mysqld]\nskip-networking\n"}},
       "", "", "/etc/mysql/my.cnf:2:/run/mysqld/mysqld.sock"},
      {"!include of one file, in place",
       {{"/etc/my.cnf", "[mysqld]\nport = 3308\n!include /etc/extra.cnf\n"},
        {"/etc/extra.cnf", "[mysqld]\n\nport=\"3309\"\n"}},
       "", "/etc/extra.cnf:3:3309", ""},
  };
  // Every row runs the same reader over its own in-memory files. The row name is printed with each
  // failed expectation, so a failure shows which rule broke.
  for (const auto& c : cases) {
    // skip-networking is shown by its whole line without the trailing comment (text), since it may
    // be bare or carry a value. The other settings are shown by their parsed value, with quotes
    // and spaces removed, e.g. port="3309" gives 3309.
    auto at = [](const std::optional<MySQLSetting>& s, bool text) {
      return s ? s->file + ":" + std::to_string(s->line) + ":" + (text ? s->text : s->value) : "";
    };
    // Stands in for the filesystem: a path missing from the map reads as nullopt, the way a file
    // that is not there would.
    auto read = [&](const std::string& file) -> std::optional<std::string> {
      auto it = c.files.find(file);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    // Lists the names under a folder, adding the "/" when it is missing. The map is walked in
    // reverse, so names come out in descending order (90-b.cnf before 80-a.cnf). The reader must
    // sort them itself to pass the row where 90-b.cnf's skip-networking=0 wins over 80-a.cnf.
    auto list = [&](const std::string& folder) {
      std::vector<std::string> names;
      std::string prefix = folder.ends_with("/") ? folder : folder + "/";
      for (auto it = c.files.rbegin(); it != c.files.rend(); ++it) {
        if (it->first.starts_with(prefix)) names.push_back(it->first.substr(prefix.size()));
      }
      return names;
    };
    auto s = readMySQLListenSettings({"/etc/my.cnf", "/etc/mysql/my.cnf"}, read, list);
    EXPECT_EQ(at(s.skipNetworking, true), c.skip) << c.name;
    EXPECT_EQ(at(s.port, false), c.port) << c.name;
    EXPECT_EQ(at(s.socket, false), c.socket) << c.name;
    EXPECT_EQ(at(s.bindAddress, false), c.bind) << c.name;
  }
}

// max_connections, where the server's options set it (the last file read
// wins), by file and line.
TEST(DiagChecks, MySQLMaxConnectionsFromTheServersOptions) {
  const std::map<std::string, std::string> files = {
      {"/etc/mysql/my.cnf", "[mysqld]\nmax_connections = 50\n!includedir /etc/mysql/mariadb.conf.d/\n"},
      {"/etc/mysql/mariadb.conf.d/50-server.cnf", "[mysqld]\n#max_connections = 100\n"},
      {"/etc/mysql/mariadb.conf.d/60-local.cnf", "[client]\nmax-connections = 7\n[mysqld]\n\nmax-connections=20\n"},
  };
  auto read = [&](const std::string& file) -> std::optional<std::string> {
    auto it = files.find(file);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  // No "/" is added here: the !includedir value "/etc/mysql/mariadb.conf.d/" already ends in one,
  // so substr leaves bare names. Ascending map order also matches name order.
  auto list = [&](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& [file, text] : files) {
      if (file.starts_with(folder)) names.push_back(file.substr(folder.size()));
    }
    return names;
  };
  auto s = readMySQLListenSettings({"/etc/mysql/my.cnf"}, read, list);
  ASSERT_TRUE(s.maxConnections);
  EXPECT_EQ(s.maxConnections->file, "/etc/mysql/mariadb.conf.d/60-local.cnf");
  EXPECT_EQ(s.maxConnections->line, 5);
  EXPECT_EQ(s.maxConnections->value, "20");
  // Starting from a file whose only mention is commented out gives no setting. Any file can be an
  // entry, not only my.cnf.
  auto none = readMySQLListenSettings({"/etc/mysql/mariadb.conf.d/50-server.cnf"}, read, list);
  EXPECT_FALSE(none.maxConnections);
}

// read_only, where the server's options turn it on: a bare option or a
// true value; a later false one turns it off again.
TEST(DiagChecks, MySQLReadOnlyFromTheServersOptions) {
  std::map<std::string, std::string> files = {
      {"/etc/mysql/my.cnf", "[mysqld]\nread_only = 0\n!includedir /etc/mysql/mariadb.conf.d/\n"},
      {"/etc/mysql/mariadb.conf.d/50-server.cnf", "[mysqld]\n#read_only = 1\n"},
      {"/etc/mysql/mariadb.conf.d/60-replica.cnf", "[client]\nread-only\n[mariadbd]\nread_only = 1\n"},
  };
  auto read = [&](const std::string& file) -> std::optional<std::string> {
    auto it = files.find(file);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  auto list = [&](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& [file, text] : files) {
      if (file.starts_with(folder)) names.push_back(file.substr(folder.size()));
    }
    return names;
  };
  auto s = readMySQLListenSettings({"/etc/mysql/my.cnf"}, read, list);
  ASSERT_TRUE(s.readOnly);
  EXPECT_EQ(s.readOnly->file, "/etc/mysql/mariadb.conf.d/60-replica.cnf");
  EXPECT_EQ(s.readOnly->line, 4);
  // text keeps the line as written, spaces included, unlike the value fields of the listen test.
  EXPECT_EQ(s.readOnly->text, "read_only = 1");
  files["/etc/mysql/mariadb.conf.d/60-replica.cnf"] = "[mysqld]\nread-only\n";
  s = readMySQLListenSettings({"/etc/mysql/my.cnf"}, read, list);
  ASSERT_TRUE(s.readOnly);
  EXPECT_EQ(s.readOnly->line, 2);
  // 70-primary.cnf sorts after 60-replica.cnf, and OFF under [server] turns read_only off again.
  // The result is then empty, not the earlier "on".
  files["/etc/mysql/mariadb.conf.d/70-primary.cnf"] = "[server]\nread_only=OFF\n";
  EXPECT_FALSE(readMySQLListenSettings({"/etc/mysql/my.cnf"}, read, list).readOnly);
  // The commented line alone never turns it on.
  EXPECT_FALSE(readMySQLListenSettings({"/etc/mysql/mariadb.conf.d/50-server.cnf"}, read, list).readOnly);
}

// resolveDocroot(site, docroot, publicPath): an empty docroot falls back to publicPath under the
// site, and "public" is used when both are empty. A relative path is resolved against "/s" and
// tidied ("web/./dist/" becomes "/s/web/dist", "../shared" becomes "/shared"). An absolute docroot
// wins and publicPath is ignored.
TEST(DiagChecks, DocumentRoot) {
  struct Case {
    std::string docroot, publicPath, want;
  };
  const Case cases[] = {
      {"", "", "/s/public"},
      {"", "web/./dist/", "/s/web/dist"},
      {"/var/www/x", "other", "/var/www/x"},
      {"../shared", "", "/shared"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveDocroot("/s", c.docroot, c.publicPath), c.want);
}

// openssl makes a 30-day self-signed certificate and its key. both.pem puts the key block first,
// so certNotAfter must find the CERTIFICATE block rather than take the first block it meets.
TEST(DiagChecks, CertificateEndDateFromTheFirstCertificateBlock) {
  TempDir dir;
  std::string key = dir / "k.pem", cert = dir / "c.pem";
  // The assertion stops the test when the openssl program is missing or fails. Its messages go to
  // /dev/null.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                         " -subj /CN=a.test -days 30 2>/dev/null")
                            .c_str()),
            0);
  std::string both = dir / "both.pem";
  std::ofstream(both) << testutil::readText(key) << testutil::readText(cert);
  // On failure, the error's message is printed to show why no date was read.
  auto end = certNotAfter(both);
  ASSERT_TRUE(end) << end.error().Message();
  // The bounds allow for the time between openssl's run and this read: more than 29 days ahead,
  // and at most 30 days plus a minute.
  int64_t now = std::time(nullptr);
  EXPECT_GT(*end, now + 29 * 86400);
  EXPECT_LE(*end, now + 30 * 86400 + 60);
  std::ofstream(dir / "key-only.pem") << testutil::readText(key);
  // A file with no certificate block gets this exact message.
  EXPECT_EQ(certNotAfter(dir / "key-only.pem").error().Message(), "no CERTIFICATE block found");
  // The markers are present but the body is no certificate, so a block that is found but cannot be
  // parsed must still fail.
  std::ofstream(dir / "bad.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(certNotAfter(dir / "bad.pem"));
  // A missing file keeps its not-exist kind, so callers can tell absence apart from a bad file.
  EXPECT_TRUE(errors::IsNotExist(certNotAfter(dir / "missing.pem").error()));
  // formatDateUTC takes seconds since the epoch and prints year-month-day in UTC, so second 0 is
  // the epoch's own day.
  EXPECT_EQ(formatDateUTC(0), "1970-01-01");
  EXPECT_EQ(formatDateUTC(1796083199), "2026-11-30");
}

// Each row is decided by the kernel: a real folder or file with the bits
// and access list of the row (setfacl), the access tried as the account
// (setpriv), and zun's verdict on what readFileAccess reads from it must be
// the kernel's.
TEST(DiagReachability, AccessAsTheKernelDecidesIt) {
  // chown to account 1001 and setpriv's switch of ids both need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners and try them as other accounts";
  // Every row's entry is chowned to 1001:1001, so `owner` is its owner. webGroup differs from www
  // only by also listing 1001, the owning group, and root lists no groups at all.
  const WorkerAccount owner{1001, 1001, {1001}};
  const WorkerAccount www{33, 33, {33}};
  const WorkerAccount webGroup{33, 33, {33, 1001}};
  const WorkerAccount root{0, 0, {}};
  // Named flags make each row's isDir column readable.
  constexpr bool dir = true, file = false;
  struct Case {
    const char* name;
    uint32_t mode;
    bool isDir;
    const char* acl;  // setfacl --set; "" for none
    WorkerAccount who;
    // want is one permission bit as kernelAllows uses it: 4 read, 2 write, 1 execute, where
    // execute means entering a folder.
    unsigned want;
    bool may;
  };
  // The kernel checks one class only: the owner's bits for the owner, else the group's for a group
  // member, else other's. So 0705 refuses webGroup although other may enter. In the rows with mode
  // 0 the access list sets everything, and the mask (m::) caps named users and groups, so u:33:--x
  // under m::rw- refuses.
  const Case cases[] = {
      {"home 0700", 0700, dir, "", www, 1, false},
      {"home 0711", 0711, dir, "", www, 1, true},
      {"0750 without the group", 0750, dir, "", www, 1, false},
      {"0750 with the owning group", 0750, dir, "", webGroup, 1, true},
      {"group may not, other may: the group decides", 0705, dir, "", webGroup, 1, false},
      {"the owner's bits decide for the owner", 0077, dir, "", owner, 1, false},
      {"file 0640, reading as other", 0640, file, "", www, 4, false},
      {"file 0644", 0644, file, "", www, 4, true},
      {"socket 0660, writing as the group", 0660, file, "", webGroup, 2, true},
      {"socket 0660, writing as other", 0660, file, "", www, 2, false},
      {"root enters any folder", 0700, dir, "", root, 1, true},
      {"root runs no file without an execute bit", 0644, file, "", root, 1, false},
      {"root runs a file with one execute bit", 0601, file, "", root, 1, true},
      {"named user granted (setfacl -m u:www-data:x)", 0, dir, "u::rwx,u:33:--x,g::r-x,m::rwx,o::---", www, 1, true},
      {"named user limited by the mask", 0, dir, "u::rwx,u:33:--x,g::r-x,m::rw-,o::---", www, 1, false},
      {"named user without the permission", 0, dir, "u::rwx,u:33:r--,g::r-x,m::rwx,o::---", www, 1, false},
      {"named user reading a file", 0, file, "u::rw-,u:33:r--,g::---,m::r--,o::---", www, 4, true},
      {"named group", 0, dir, "u::rwx,g::---,g:1001:--x,m::rwx,o::---", webGroup, 1, true},
      {"named group limited by the mask", 0, dir, "u::rwx,g::---,g:1001:--x,m::rw-,o::---", webGroup, 1, false},
      {"access list's other entry", 0, dir, "u::rwx,g::r-x,m::r-x,o::--x", www, 1, true},
  };

  // Every account may pass the folders above the rows' entries.
  testutil::ScopedEnv tmp("TMPDIR", "/tmp");
  // Under /tmp, with mode 0711, every account may pass through the top folder to reach a row's
  // entry but not list it. A row's verdict then rests on the entry alone.
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
  // What the kernel lets the account do with the path: enter the folder,
  // run, read or write the file.
  auto kernelAllows = [](const std::string& path, bool isDir, const WorkerAccount& who, unsigned want) {
    // One shell command per kind of access: cd for a folder, cat to /dev/null for a read, ": >>"
    // for a write (it opens for append and adds nothing), and otherwise running the file itself.
    // The path comes in as "$1", so it is never part of the script text.
    std::string attempt = isDir ? "cd -- \"$1\"" : want == 4 ? "cat -- \"$1\" >/dev/null"
                                                 : want == 2 ? ": >> \"$1\""
                                                             : "\"$1\"";
    std::vector<std::string> groups;
    for (uint32_t g : who.groups) groups.push_back(std::to_string(g));
    proc::Cmd c;
    c.program = "setpriv";
    // setpriv sets real and effective ids together. With no groups, as for root, --clear-groups
    // drops the test process's own supplementary groups so they cannot grant access.
    c.args = {"--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid)};
    c.args.push_back(groups.empty() ? "--clear-groups" : "--groups=" + strfmt::Join(groups, ","));
    c.args.insert(c.args.end(), {"--", "/bin/sh", "-c", attempt, "sh", path});
    c.out = proc::Output::Null;
    c.err = proc::Output::Capture;
    auto r = proc::Run(c);
    // Success of the shell is the kernel's verdict. The error text is kept to explain a surprise.
    return std::make_pair(!r.err, r.errText);
  };
  // Each row gets a fresh entry named by its index, so no row's mode or access list touches
  // another's.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = top / std::to_string(n++);
    if (c.isDir) {
      ASSERT_TRUE(std::filesystem::create_directory(path)) << c.name;
    } else {
      testutil::writeText(path, "");
    }
    // chown comes before chmod: a chown by root can clear the setuid and setgid bits, and doing it
    // first keeps the row's mode as set.
    ASSERT_EQ(chown(path.c_str(), 1001, 1001), 0) << c.name;
    // setfacl --set below replaces the whole access list, base entries included, so for mode 0
    // rows the mode bits come from the list alone.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.name;
    // A non-empty acl string means the row wants an access list.
    if (*c.acl) {
      proc::Cmd set;
      set.program = "setfacl";
      set.args = {"--set", c.acl, path};
      set.err = proc::Output::Capture;
      auto r = proc::Run(set);
      ASSERT_FALSE(r.err) << c.name << ": " << r.errText;
    }
    auto [kernel, why] = kernelAllows(path, c.isDir, c.who, c.want);
    // The row's expectation is checked against the kernel first, so a wrong row shows up as such
    // and is not blamed on zun's reading.
    EXPECT_EQ(kernel, c.may) << c.name << ": the kernel says " << why;
    auto seen = readFileAccess(path);
    ASSERT_TRUE(seen) << c.name;
    // readFileAccess must report extended entries exactly when the row set an access list, and
    // none for plain mode bits.
    EXPECT_EQ(!seen->acl.empty(), *c.acl != 0) << c.name;
    // zun decides from the read bits and list alone. Its verdict must match what the kernel did
    // for the same account and bit.
    EXPECT_EQ(accountMay(*seen, c.who, c.want), kernel) << c.name;
  }
}

// A web-server line belongs to an earlier state when it was written before
// the components last started or changed, or before a later change of the
// workspace file it names (a mode mended since it was refused).
TEST(DiagLogs, EarlierLines) {
  // The workspace is a "zun" folder with a page file inside it. Its change time is now, which lies
  // between the old and later stamps below.
  TempDir dir;
  std::string home = dir.path() + "/zun";
  std::filesystem::create_directories(home + "/domains/a/web/public");
  std::string page = home + "/domains/a/web/public/index.html";
  std::ofstream(page) << "x";
  // Formats a time in local time as "YYYY/MM/DD HH:MM:SS", the form that begins these error lines,
  // to whole seconds.
  auto stamp = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", std::localtime(&tt));
    return std::string(buf);
  };
  auto now = std::chrono::system_clock::now();
  // since is given in milliseconds since the epoch, and 0 means no start is known.
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Thirty seconds on either side keeps each stamp well away from the second of "now".
  std::string old = stamp(now - std::chrono::seconds(30));
  std::string later = stamp(now + std::chrono::seconds(30));
  // The page was written just before `now`, after the old stamp. So a refusal stamped old predates
  // the page's last change and counts as earlier, while one stamped later does not.
  std::string refused = " [error] 7#7: *1 open() \"" + page + "\" failed (13: Permission denied)";
  // Names a file outside the workspace. Its recent change must not make the line earlier, since
  // only workspace files are consulted.
  std::string outside = " [error] 7#7: *1 open() \"" + dir.path() + "/other\" failed (2: No such file)";
  std::ofstream(dir.path() + "/other") << "y";
  struct Case {
    const char* name;
    std::string line;
    int64_t since;
    bool earlier;
  };
  // With since 0 only the file-change rule can apply. A line with no stamp is never earlier.
  const Case cases[] = {
      {"before a start", old + " [error] 7#7: upstream refused", nowMs, true},
      {"after every start", later + " [error] 7#7: upstream refused", nowMs, false},
      {"nothing known to have started", old + " [error] 7#7: upstream refused", 0, false},
      {"no stamp", "PHP message: something", nowMs, false},
      {"a workspace file changed since", old + refused, 0, true},
      {"the file unchanged since", later + refused, 0, false},
      {"a file outside the workspace", old + outside, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lineIsEarlier(c.line, c.since, home), c.earlier) << c.name;
  // Whole seconds cannot tell a line of the start's own second before or
  // after it.
  EXPECT_EQ(ageOfLine(stamp(now) + " [error] 7#7: upstream refused", nowMs, home), LineAge::sameSecond);
  // Thirty seconds before the start is earlier, and thirty after is current. Only a stamp in the
  // start's own second gets the separate sameSecond answer.
  EXPECT_EQ(ageOfLine(old + " [error] 7#7: upstream refused", nowMs, home), LineAge::earlier);
  EXPECT_EQ(ageOfLine(later + " [error] 7#7: upstream refused", nowMs, home), LineAge::current);
}

// A crash-looping app wrote its crash just before pm2 started it again:
// the line is older than the current start, yet tells today's story while
// the file it names is still missing.
TEST(DiagLogs, ACrashOverAFileStillMissingStillHolds) {
  // present exists and gone is never made, so each row's verdict rests on whether the named path
  // is there now.
  TempDir dir;
  std::string present = dir.path() + "/app.js";
  std::ofstream(present) << "x";
  std::string gone = dir.path() + "/gone.js";
  struct Case {
    const char* name;
    std::string line;
    bool holds;
  };
  // Only a "Cannot find module" or ENOENT line that names a path still missing holds. A bare
  // package name is not a path to check, and EACCES is a refusal, not a missing file.
  const Case cases[] = {
      {"a module still missing", "Error: Cannot find module '" + gone + "'", true},
      {"a module there now", "Error: Cannot find module '" + present + "'", false},
      {"a file opened, still missing", "Error: ENOENT: no such file or directory, open '" + gone + "'", true},
      {"a file opened, there now", "Error: ENOENT: no such file or directory, open '" + present + "'", false},
      {"a package, not a path", "Error: Cannot find module 'express'", false},
      {"a refusal, not a missing file", "Error: EACCES: permission denied, open '" + gone + "'", false},
      {"no failure", "listening on 3000", false},
  };
  // crashStillHolds takes only the line: it checks the named path on disk itself.
  for (const auto& c : cases) EXPECT_EQ(crashStillHolds(c.line), c.holds) << c.name;
}

// gone is tmp/log/nginx, and neither log nor nginx exists. The answer is tmp/log, the topmost
// missing folder on the way to the file, for both nginx's open() form and apache's AH02291 form.
TEST(DiagChecks, FoldersAFailedTestNeedsAndTheResolversOrder) {
  TempDir tmp;
  std::string gone = tmp.path() + "/log/nginx";
  EXPECT_EQ(missingFolderNamed("nginx: [emerg] open() \"" + gone + "/error.log\" failed (2: No such file or directory)"),
            tmp.path() + "/log");
  EXPECT_EQ(missingFolderNamed("AH02291: Cannot access directory '" + gone + "/' for main error log"),
            tmp.path() + "/log");
  // A folder that is there is not the cause.
  EXPECT_EQ(missingFolderNamed("[emerg] open() \"" + tmp.path() + "/x.conf\" failed (2: No such file or directory)"),
            std::nullopt);
  EXPECT_EQ(missingFolderNamed("[emerg] unknown directive \"x\""), std::nullopt);
  // packagedFolder gives the owner, group and mode a package sets on one of its folders. A folder
  // it does not know gives none.
  auto nginxLogs = packagedFolder("nginx", "/var/log/nginx");
  ASSERT_TRUE(nginxLogs);
  EXPECT_EQ(nginxLogs->owner + ":" + nginxLogs->group + " " + nginxLogs->mode, "root:adm 0755");
  auto apacheLogs = packagedFolder("apache", "/var/log/apache2");
  ASSERT_TRUE(apacheLogs);
  EXPECT_EQ(apacheLogs->mode, "0750");
  EXPECT_FALSE(packagedFolder("nginx", "/var/log/other"));

  // The rows rewrite one file, so each check reads only the text written just before it.
  std::string conf = tmp.path() + "/nsswitch.conf";
  auto write = [&](const std::string& text) { std::ofstream(conf) << text; };
  write("passwd: files\n# hosts: files\nhosts:          dns mdns4 # local\n");
  auto skip = hostsLineSkipsFiles(conf);
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->line, 3);
  EXPECT_EQ(skip->text, "hosts:          dns mdns4");
  EXPECT_EQ(skip->rest, "dns mdns4");
  // A line that lists files, before actions in brackets, gives no finding.
  write("hosts: files mdns4_minimal [NOTFOUND=return] dns\n");
  EXPECT_FALSE(hostsLineSkipsFiles(conf));
  // A file with no hosts line at all gives no finding.
  write("passwd: files\n");
  EXPECT_FALSE(hostsLineSkipsFiles(conf));
}

TEST(DiagChecks, FilesAFailedTestCannotOpen) {
  TempDir tmp;
  std::string enabled = tmp.path() + "/sites-enabled";
  std::filesystem::create_directories(enabled);
  // One absolute and one relative link, both to targets that do not exist. The relative one is
  // resolved from the link's own folder to tmp/sites-available/rel. "here" is a plain file that
  // exists.
  std::filesystem::create_symlink(tmp.path() + "/sites-available/old", enabled + "/old");
  std::filesystem::create_symlink("../sites-available/rel", enabled + "/rel");
  std::ofstream(enabled + "/here") << "server {}\n";
  // Builds the nginx form: a stamp, open() of the path, ENOENT, then the config file and line that
  // asked for it.
  auto line = [](const std::string& path) {
    return "2026/12/17 00:50:33 [emerg] 203#203: open() \"" + path +
           "\" failed (2: No such file or directory) in /etc/nginx/nginx.conf:60";
  };
  struct Case {
    std::string line;
    bool found;
    std::string target;  // the link's, "" for a plain file
  };
  // Found only for ENOENT on a path whose folder exists and which is still missing. linkTarget is
  // filled only when the path is a link.
  const Case cases[] = {
      {line(enabled + "/old"), true, tmp.path() + "/sites-available/old"},
      {line(enabled + "/rel"), true, tmp.path() + "/sites-available/rel"},
      {line(enabled + "/plain.conf"), true, ""},
      // There now, or its folder gone (missingFolderNamed's), or no ENOENT.
      {line(enabled + "/here"), false, ""},
      {line(tmp.path() + "/gone/x.conf"), false, ""},
      {"[emerg] open() \"" + enabled + "/old\" failed (13: Permission denied)", false, ""},
      {"[emerg] unknown directive \"x\" in /etc/nginx/nginx.conf:3", false, ""},
  };
  for (const auto& c : cases) {
    auto got = missingFileOpened(c.line);
    ASSERT_EQ(got.has_value(), c.found) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->linkTarget, c.target) << c.line;
    // path must be exactly the text between the first quote and `" failed`.
    EXPECT_EQ(got->path, c.line.substr(c.line.find('"') + 1, c.line.find("\" failed") - c.line.find('"') - 1));
    // words start at open() and run to the config line, so the stamp and process numbers are
    // dropped.
    EXPECT_TRUE(got->words.starts_with("open() \"")) << got->words;
    EXPECT_TRUE(got->words.ends_with("in /etc/nginx/nginx.conf:60")) << got->words;
  }
}

TEST(DiagChecks, AnEditOfALinkNamesTheFileItLeadsTo) {
  // sudoedit refuses a link: an enabled site is edited where it leads.
  TempDir tmp;
  // Where the links lead, as the system resolves them.
  const std::string top = std::filesystem::canonical(tmp.path()).string();
  // /etc/hosts is resolved the same way, for the root-owned row.
  const std::string hosts = std::filesystem::canonical("/etc/hosts").string();
  std::filesystem::create_directories(top + "/sites-available");
  std::filesystem::create_directories(top + "/sites-enabled");
  std::ofstream(top + "/sites-available/a.conf") << "<VirtualHost *:80>\n";
  std::filesystem::create_symlink(top + "/sites-available/a.conf", top + "/sites-enabled/a.conf");
  std::filesystem::create_symlink("../sites-available/a.conf", top + "/sites-enabled/rel.conf");
  std::filesystem::create_symlink("/etc/hosts", top + "/sites-enabled/roots.conf");
  // The fix is the editor command, the file a link leads to, three spaces, then "# " and the
  // message with %d filled by the line number.
  std::string mine = "editor " + top + "/sites-available/a.conf   # fix line 1";
  struct Case {
    std::string file;
    std::string fix;
  };
  std::vector<Case> cases = {
      {top + "/sites-available/a.conf", mine},
      {top + "/sites-enabled/a.conf", mine},
      {top + "/sites-enabled/rel.conf", mine},
  };
  // A link to root's file is root's to edit, under the file's own name.
  if (geteuid() != 0) {
    // A link leading to a file of root's gets sudoedit on the resolved path and a "root's:" note.
    // When the test itself runs as root that file is its own, so the row is added only for other
    // accounts.
    cases.push_back({top + "/sites-enabled/roots.conf", "sudoedit " + hosts + "   # root's: fix line 1"});
  }
  // Both the absolute and the relative link must name the real file in sites-available, never the
  // link.
  for (const auto& c : cases) EXPECT_EQ(editFix(c.file, 1, "fix line %d"), c.fix) << c.file;
}

TEST(DiagChecks, FstabEntriesAndTheirEscapes) {
  const std::string text =
      "# /etc/fstab: static file system information.\n"
      "UUID=1234 / ext4 errors=remount-ro 0 1\n"
      "\n"
      "UUID=5678 none swap sw 0 0\n"
      "  /srv/disk\\040one/public\t/home/op/My\\040Sites/web/public//  none bind,nofail 0 0\n"
      "/dev/sdb1 /data\n"
      "lonely\n";
  auto got = parseFstab(text);
  // Three entries, as traced above.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].line, 2);
  EXPECT_EQ(got[0].source, "UUID=1234");
  EXPECT_EQ(got[0].point, "/");
  EXPECT_EQ(got[1].line, 5);
  // \040 decodes to a space in both fields.
  EXPECT_EQ(got[1].source, "/srv/disk one/public");
  // Trailing slashes are trimmed from the mount point.
  EXPECT_EQ(got[1].point, "/home/op/My Sites/web/public");
  EXPECT_EQ(got[2].line, 6);
  EXPECT_EQ(got[2].point, "/data");
  // The message names the listed point, its line and source, and the folder beneath it that was
  // found empty.
  EXPECT_EQ(unmountedText(got[2], "/data/public"),
            "/data is listed in /etc/fstab (line 6: /dev/sdb1) but nothing is mounted there, so /data/public is the "
            "empty folder beneath it");
}

// greet.php exists, so warnings naming it are history. The rest name a missing file, a folder, a
// relative path, a non-include call, or a refusal rather than a missing file.
TEST(DiagChecks, IncludesThereNowAreHistory) {
  TempDir tmp;
  std::string here = tmp.path() + "/lib/greet.php";
  std::filesystem::create_directories(tmp.path() + "/lib");
  std::filesystem::create_directories(tmp.path() + "/public");
  std::ofstream(here) << "<?php\n";
  auto warning = [](const std::string& call, const std::string& path) {
    return "FastCGI sent in stderr: \"PHP message: PHP Warning:  " + call + "(" + path +
           "): Failed to open stream: No such file or directory in /srv/public/index.php on line 1; PHP message: "
           "PHP Fatal error:  Uncaught Error: Failed opening required";
  };
  struct Case {
    std::string line;
    bool mended;
  };
  // The second row's path goes through public/.. and must be tidied before the check finds
  // lib/greet.php.
  const Case cases[] = {
      {warning("require", here), true},
      {warning("include_once", tmp.path() + "/public/../lib/greet.php"), true},
      {warning("require", tmp.path() + "/lib/gone.php"), false},
      {warning("require", tmp.path() + "/lib"), false},
      {warning("fopen", here), false},
      {warning("require", "lib/greet.php"), false},
      {"PHP Warning:  require(" + here + "): Failed to open stream: Permission denied", false},
  };
  // The whole line is the only input: missingIncludeMended looks the named path up on disk itself.
  for (const auto& c : cases) EXPECT_EQ(missingIncludeMended(c.line), c.mended) << c.line;
}

TEST(DiagChecks, SubmodulesNotCheckedOut) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Values may carry a trailing slash or quotes and spaces. "pathname" is a different key and must
  // not be read as path.
  const Case cases[] = {
      {"[submodule \"lib\"]\n\tpath = lib\n\turl = ../lib.git\n", {"lib"}},
      {"[submodule \"a\"]\n  path=vendor/a/\n[submodule \"b b\"]\n\tpath = \"vendor/b b\"\n\turl = x\n",
       {"vendor/a", "vendor/b b"}},
      {"[submodule \"x\"]\n\turl = ../x.git\n\tpathname = no\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gitSubmodulePaths(c.text), c.want) << c.text;

  TempDir tmp;
  std::string dir = tmp.path();
  // Three submodules: lib will be an empty folder, full will hold a file, and gone will not exist.
  std::ofstream(dir + "/.gitmodules") << "[submodule \"lib\"]\n\tpath = lib\n[submodule \"full\"]\n\tpath = "
                                         "full\n[submodule \"gone\"]\n\tpath = gone\n";
  std::filesystem::create_directories(dir + "/lib");
  std::filesystem::create_directories(dir + "/full");
  std::ofstream(dir + "/full/greet.php") << "<?php\n";
  // A missing file under an empty or absent submodule folder names that submodule. The path is
  // tidied first, so public/.. reaches lib.
  EXPECT_EQ(submoduleNotCheckedOut(dir, dir + "/public/../lib/greet.php"), "lib");
  EXPECT_EQ(submoduleNotCheckedOut(dir, dir + "/gone/x.php"), "gone");
  // full has content, so a file missing in it is not a submodule left unchecked.
  EXPECT_EQ(submoduleNotCheckedOut(dir, dir + "/full/other.php"), "");
  // library only shares letters with lib. The match is by whole path parts.
  EXPECT_EQ(submoduleNotCheckedOut(dir, dir + "/library/greet.php"), "");
  // With public as the project folder there is no .gitmodules to read, so nothing is named.
  EXPECT_EQ(submoduleNotCheckedOut(dir + "/public", dir + "/lib/greet.php"), "");
}

// A missing file's twin: the one entry of its folder whose name differs
// only in letter case; none for a file that is there, a name that differs
// otherwise, or two such entries.
TEST(DiagChecks, CaseTwinOfAMissingFile) {
  // lib holds one twin candidate. two holds a.php and A.PHP, which both match A.php once case is
  // ignored.
  TempDir tmp;
  std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/lib");
  std::filesystem::create_directories(dir + "/two");
  std::ofstream(dir + "/lib/config.php") << "<?php\n";
  std::ofstream(dir + "/lib/other.php") << "<?php\n";
  std::ofstream(dir + "/two/a.php") << "<?php\n";
  std::ofstream(dir + "/two/A.PHP") << "<?php\n";
  // The path is tidied through public/.., and the twin is returned at its tidied path.
  EXPECT_EQ(caseTwinOf(dir + "/public/../lib/Config.php"), dir + "/lib/config.php");
  EXPECT_EQ(caseTwinOf(dir + "/lib/CONFIG.PHP"), dir + "/lib/config.php");
  // A file that exists has no twin.
  EXPECT_EQ(caseTwinOf(dir + "/lib/config.php"), "");
  EXPECT_EQ(caseTwinOf(dir + "/lib/configs.php"), "");
  // Two entries differ only in case, so no single twin is chosen.
  EXPECT_EQ(caseTwinOf(dir + "/two/A.php"), "");
  // The folder itself is missing, so there is nothing to list.
  EXPECT_EQ(caseTwinOf(dir + "/gone/Config.php"), "");
}

// A module python cannot find that is the app's own file or package
// beside its entry: never a package to install.
TEST(DiagCrashLine, PythonOwnModule) {
  // helpers.py sits beside the entry and totals.py and the shop package sit in src. notes.py is
  // made as a folder, so it is no module file.
  TempDir tmp;
  std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/src/shop");
  std::ofstream(dir + "/helpers.py") << "x = 1\n";
  std::ofstream(dir + "/src/totals.py") << "x = 1\n";
  std::filesystem::create_directories(dir + "/notes.py");
  struct Case {
    std::string said, name, path;
  };
  // A dotted name is looked up by its first part, so shop.cart leads to the src/shop folder. Each
  // found module is searched for across both folders, in order.
  const Case cases[] = {
      {"ModuleNotFoundError: No module named 'helpers'", "helpers", dir + "/helpers.py"},
      {"ModuleNotFoundError: No module named 'totals'", "totals", dir + "/src/totals.py"},
      {"ModuleNotFoundError: No module named 'shop'", "shop", dir + "/src/shop"},
      {"ModuleNotFoundError: No module named 'shop.cart'", "shop.cart", dir + "/src/shop"},
      // A package python's or the system's, a folder named like a file, no
      // module named at all.
      {"ModuleNotFoundError: No module named 'flask'", "", ""},
      {"ModuleNotFoundError: No module named 'notes'", "", ""},
      {"ModuleNotFoundError: No module named '../helpers'", "", ""},
      {"ImportError: cannot import name 'x' from 'helpers'", "", ""},
  };
  // own is empty for every row that expects no name and no path.
  for (const auto& c : cases) {
    auto own = pythonOwnModule(c.said, {dir, dir + "/src"});
    EXPECT_EQ(own ? own->name : "", c.name) << c.said;
    EXPECT_EQ(own ? own->path : "", c.path) << c.said;
  }
  // With only the top folder searched, totals in src is not found.
  EXPECT_FALSE(pythonOwnModule("ModuleNotFoundError: No module named 'totals'", {dir}));
}

// composer.json at the top makes the top a project. tools/vendor has no composer.json beside it.
// kept is a project with autoload.php installed. sub/composer.json is a folder.
TEST(DiagChecks, ComposerVendorFilesMissing) {
  TempDir tmp;
  std::string dir = tmp.path();
  std::ofstream(dir + "/composer.json") << "{}\n";
  std::filesystem::create_directories(dir + "/tools/vendor");
  std::filesystem::create_directories(dir + "/kept/vendor");
  std::ofstream(dir + "/kept/composer.json") << "{}\n";
  std::ofstream(dir + "/kept/vendor/autoload.php") << "<?php\n";
  std::filesystem::create_directories(dir + "/sub/composer.json");
  struct Case {
    std::string from, file, project;
  };
  // A missing file under vendor/ names the project whose composer.json (a regular file) sits
  // beside that vendor/. The row is empty when that file is present, when no such project exists,
  // or when the path is outside `from`.
  const Case cases[] = {
      {dir, dir + "/public/../vendor/autoload.php", dir},
      {dir, dir + "/vendor/acme/lib/src/A.php", dir},
      // The nearest vendor/ is the one its folder's composer.json fills.
      {dir, dir + "/tools/vendor/autoload.php", ""},
      {dir, dir + "/kept/vendor/autoload.php", ""},
      {dir, dir + "/kept/vendor/other.php", dir + "/kept"},
      // A folder named composer.json installs nothing.
      {dir, dir + "/sub/vendor/autoload.php", ""},
      {dir, dir + "/lib/autoload.php", ""},
      // Outside the service's folder: not the service's to install.
      {dir + "/public", dir + "/vendor/autoload.php", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(composerVendorMissing(c.from, c.file), c.project) << c.file;
}

// The temporary folder above the hashed levels of nginx's temporary file.
TEST(DiagLogs, TemporaryFolderOfATemporaryFile) {
  // Each answer drops the file name and the hashed level folders above it, up to three levels in
  // the last row, and keeps a plain folder such as proxy_temp.
  const std::pair<std::string, std::string> cases[] = {
      {"/var/lib/nginx/proxy/5/00/0000000005", "/var/lib/nginx/proxy"},
      {"/var/lib/nginx/fastcgi/2/0000000002", "/var/lib/nginx/fastcgi"},
      {"/var/cache/nginx/proxy_temp/0000000001", "/var/cache/nginx/proxy_temp"},
      {"/srv/nginx-temp/9/2c/1/0000000129", "/srv/nginx-temp"},
  };
  // tempFolderOf works on the text alone; none of these paths exist.
  for (const auto& [file, folder] : cases) EXPECT_EQ(tempFolderOf(file), folder) << file;
}

// The file a crash line says is not there, taken in the app's folder when
// relative, and only while it is still missing.
TEST(DiagCrashLine, MissingFileNamed) {
  // app/there/index.html exists, so a line naming it is no longer a cause.
  TempDir dir;
  std::string app = dir / "app";
  std::filesystem::create_directories(app + "/there");
  std::ofstream(app + "/there/index.html") << "hi\n";
  // A relative path is taken in app and tidied, so "./data/../seed.json" becomes app/seed.json.
  // Lines with no ENOENT or an empty path give nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"panic: cannot load templates: stat templates/index.html: no such file or directory",
       app + "/templates/index.html"},
      {"panic: open " + app + "/conf/app.toml: no such file or directory", app + "/conf/app.toml"},
      {"panic: open ./data/../seed.json: no such file or directory", app + "/seed.json"},
      {"panic: stat there/index.html: no such file or directory", ""},
      {"panic: listen tcp :3000: bind: address already in use", ""},
      {"panic: : no such file or directory", ""},
  };
  for (const auto& [line, path] : cases) EXPECT_EQ(missingFileNamed(line, app), path) << line;
}

TEST(DiagCrashLine, DanglingLinkNamed) {
  TempDir dir;
  std::string app = dir / "app";
  std::filesystem::create_directories(app + "/real");
  // data links to a target that is never made, so it dangles. fine links to the real folder, which
  // exists.
  std::filesystem::create_directory_symlink(dir / "shared/data", app + "/data");
  std::filesystem::create_directory_symlink(app + "/real", app + "/fine");
  struct Case {
    std::string line;
    std::string path, target;
  };
  // Only EEXIST on a dangling link is this cause. Node's relative 'data' is taken in app, and the
  // target is reported as the link holds it.
  const Case cases[] = {
      {"FileExistsError: [Errno 17] File exists: '" + app + "/data'", app + "/data", dir / "shared/data"},
      {"Error: EEXIST: file already exists, mkdir 'data'", app + "/data", dir / "shared/data"},
      // A link to a folder that is there, a plain folder: not this cause.
      {"FileExistsError: [Errno 17] File exists: '" + app + "/fine'", "", ""},
      {"FileExistsError: [Errno 17] File exists: '" + app + "/real'", "", ""},
      {"FileNotFoundError: [Errno 2] No such file or directory: '" + app + "/data'", "", ""},
  };
  for (const auto& c : cases) {
    auto got = danglingLinkNamed(c.line, app);
    // Both sides are printed as "path -> target", so one comparison checks both fields, and no
    // result compares equal to an empty row.
    EXPECT_EQ(got ? got->path + " -> " + got->target : "", c.path.empty() ? "" : c.path + " -> " + c.target)
        << c.line;
  }
}

TEST(DiagChecks, MissingAccountNamed) {
  struct Case {
    std::string line;
    std::string name;
    bool group;
  };
  // nginx's getpwnam and getgrnam forms and apache's AH00543 and AH00544 forms give the account's
  // name. group is set for the group forms.
  const Case cases[] = {
      {"2026/12/17 07:38:31 [emerg] 881#881: getpwnam(\"www-data\") failed in /etc/nginx/nginx.conf:1", "www-data",
       false},
      {"nginx: [emerg] getgrnam(\"web\") failed in /etc/nginx/nginx.conf:1", "web", true},
      {"AH00543: apache2: bad user name www-data", "www-data", false},
      {"AH00544: apache2: bad group name staff", "staff", true},
      // An unset variable of envvars, not an account.
      {"AH00543: apache2: bad user name ${APACHE_RUN_USER}", "", false},
      {"nginx: [emerg] unknown directive \"usr\" in /etc/nginx/nginx.conf:1", "", false},
  };
  // group is checked only when a name was found, since rows expecting none set it false.
  for (const auto& c : cases) {
    auto got = missingAccountNamed(c.line);
    EXPECT_EQ(got ? got->name : "", c.name) << c.line;
    if (got) {
      EXPECT_EQ(got->group, c.group) << c.line;
    }
  }
  // An account of no base ids: a system account with a group of its name.
  EXPECT_EQ(accountFix("zun-gone-acct", false),
            "sudo groupadd --system zun-gone-acct && sudo useradd --system -g zun-gone-acct -d /nonexistent -s "
            "/usr/sbin/nologin -M zun-gone-acct   # root's: the account made again");
}

}  // namespace
// PHP's include_path is a unix path list here (php-fpm runs on unix only).
TEST(DiagChecks, PHPIncludePathMiss) {
  // exists answers from this set, so no filesystem is touched. /usr/share/php and /usr/share/pear
  // are where the missing files really are.
  const std::set<std::string> files = {"/usr/share/php/Shop/Total.php", "/usr/share/pear/Mail.php",
                                       "/opt/lib/Found.php", "/srv/site/public/Local.php",
                                       "/srv/site/lib/Rel.php", "/usr/share/php/Rel.php"};
  auto exists = [&](const std::string& p) { return files.count(p) > 0; };
  // The folder of the failing page, used for "." and for relative entries of include_path.
  const std::string page = "/srv/site/public";
  struct Case {
    std::string message, file, folder;
  };
  // A miss is reported only when the file is absent along the quoted include_path and the page's
  // folder but found in a library folder that is not on that path. That folder is then reported; a
  // trailing slash on the path still counts as the same folder.
  const Case cases[] = {
      {"Uncaught Error: Failed opening required 'Shop/Total.php' (include_path='.:/opt/php-lib')", "Shop/Total.php",
       "/usr/share/php"},
      {"require_once(): Failed opening required 'Mail.php' (include_path='.:/usr/share/php')", "Mail.php",
       "/usr/share/pear"},
      {"include(): Failed opening 'Shop/Total.php' for inclusion (include_path='.')", "Shop/Total.php",
       "/usr/share/php"},
      // Found along the path (absolute, relative to the page), in the
      // page's own folder, or the library folder on the path: not this.
      {"Failed opening required 'Found.php' (include_path='/opt/lib')", "", ""},
      {"Failed opening required 'Rel.php' (include_path='../lib')", "", ""},
      {"Failed opening required 'Local.php' (include_path='/opt/php-lib')", "", ""},
      {"Failed opening required 'Shop/Total.php' (include_path='.:/usr/share/php/')", "", ""},
      // Not looked up along include_path, nowhere at all, or no path said.
      {"Failed opening required '/usr/share/php/Shop/Total.php' (include_path='.')", "", ""},
      {"Failed opening required './Shop/Total.php' (include_path='.')", "", ""},
      {"Failed opening required 'Nowhere.php' (include_path='.:/opt/php-lib')", "", ""},
      {"Failed opening required 'Shop/Total.php'", "", ""},
  };
  // Each row compares both the file and the folder, with "" standing for no finding.
  for (const auto& c : cases) {
    auto miss = phpIncludePathMiss(c.message, page, exists);
    EXPECT_EQ(miss ? miss->file : "", c.file) << c.message;
    EXPECT_EQ(miss ? miss->folder : "", c.folder) << c.message;
  }
  // includePath is the text between the quotes of the message, unchanged.
  auto miss = phpIncludePathMiss(cases[0].message, page, exists);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->includePath, ".:/opt/php-lib");
}

// An nginx cipher list as written goes to `openssl ciphers -v` as the
// list only: a value that begins with "-" is no option of openssl's (it
// would else list its own defaults, or load a library -provider= names).
TEST(DiagChecks, CipherListNeverAnOption) {
  // Each cipher's authentication kind is collected into a set, so a list naming RSA twice still
  // gives it once.
  EXPECT_EQ(cipherAuthKinds("ECDHE-RSA-AES128-GCM-SHA256"), std::set<std::string>{"RSA"});
  EXPECT_EQ(cipherAuthKinds("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"),
            (std::set<std::string>{"ECDSA", "RSA"}));
  // Every value starting with "-" gives an empty set, whatever option of openssl's it would
  // otherwise be.
  for (std::string value : {"-s", "-tls1_2", "-stdname", "-provider=default"}) {
    EXPECT_TRUE(cipherAuthKinds(value).empty()) << value;
  }
}

}  // namespace zun::diagnosis
