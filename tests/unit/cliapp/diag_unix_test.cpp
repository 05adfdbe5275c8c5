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
#include <optional>
#include <set>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/diag.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::cliapp {
namespace {

using testutil::TempDir;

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

TEST(DiagChecks, CertificateEndDateFromTheFirstCertificateBlock) {
  TempDir dir;
  std::string key = dir / "k.pem", cert = dir / "c.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                         " -subj /CN=a.test -days 30 2>/dev/null")
                            .c_str()),
            0);
  std::string both = dir / "both.pem";
  std::ofstream(both) << testutil::readText(key) << testutil::readText(cert);
  auto end = certNotAfter(both);
  ASSERT_TRUE(end) << end.error().Message();
  int64_t now = std::time(nullptr);
  EXPECT_GT(*end, now + 29 * 86400);
  EXPECT_LE(*end, now + 30 * 86400 + 60);
  std::ofstream(dir / "key-only.pem") << testutil::readText(key);
  EXPECT_EQ(certNotAfter(dir / "key-only.pem").error().Message(), "no CERTIFICATE block found");
  std::ofstream(dir / "bad.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(certNotAfter(dir / "bad.pem"));
  EXPECT_TRUE(errors::IsNotExist(certNotAfter(dir / "missing.pem").error()));
  EXPECT_EQ(formatDateUTC(0), "1970-01-01");
  EXPECT_EQ(formatDateUTC(1796083199), "2026-11-30");
}

// Each row is decided by the kernel: a real folder or file with the bits
// and access list of the row (setfacl), the access tried as the account
// (setpriv), and zun's verdict on what readFileAccess reads from it must be
// the kernel's.
TEST(DiagReachability, AccessAsTheKernelDecidesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners and try them as other accounts";
  const workerAccount owner{1001, 1001, {1001}};
  const workerAccount www{33, 33, {33}};
  const workerAccount webGroup{33, 33, {33, 1001}};
  const workerAccount root{0, 0, {}};
  constexpr bool dir = true, file = false;
  struct Case {
    const char* name;
    uint32_t mode;
    bool isDir;
    const char* acl;  // setfacl --set; "" for none
    workerAccount who;
    unsigned want;
    bool may;
  };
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
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
  // What the kernel lets the account do with the path: enter the folder,
  // run, read or write the file.
  auto kernelAllows = [](const std::string& path, bool isDir, const workerAccount& who, unsigned want) {
    std::string attempt = isDir ? "cd -- \"$1\"" : want == 4 ? "cat -- \"$1\" >/dev/null"
                                                 : want == 2 ? ": >> \"$1\""
                                                             : "\"$1\"";
    std::vector<std::string> groups;
    for (uint32_t g : who.groups) groups.push_back(std::to_string(g));
    proc::Cmd c;
    c.program = "setpriv";
    c.args = {"--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid)};
    c.args.push_back(groups.empty() ? "--clear-groups" : "--groups=" + strfmt::Join(groups, ","));
    c.args.insert(c.args.end(), {"--", "/bin/sh", "-c", attempt, "sh", path});
    c.out = proc::Output::Null;
    c.err = proc::Output::Capture;
    auto r = proc::Run(c);
    return std::make_pair(!r.err, r.errText);
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = top / std::to_string(n++);
    if (c.isDir) {
      ASSERT_TRUE(std::filesystem::create_directory(path)) << c.name;
    } else {
      testutil::writeText(path, "");
    }
    ASSERT_EQ(chown(path.c_str(), 1001, 1001), 0) << c.name;
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.name;
    if (*c.acl) {
      proc::Cmd set;
      set.program = "setfacl";
      set.args = {"--set", c.acl, path};
      set.err = proc::Output::Capture;
      auto r = proc::Run(set);
      ASSERT_FALSE(r.err) << c.name << ": " << r.errText;
    }
    auto [kernel, why] = kernelAllows(path, c.isDir, c.who, c.want);
    EXPECT_EQ(kernel, c.may) << c.name << ": the kernel says " << why;
    auto seen = readFileAccess(path);
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(!seen->acl.empty(), *c.acl != 0) << c.name;
    EXPECT_EQ(accountMay(*seen, c.who, c.want), kernel) << c.name;
  }
}

// A listener on a free port of 127.0.0.1 (the port in *port).
int listener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ADD_FAILURE() << "no listener";
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// The start check asks whether the process waited for, or one below it,
// holds the port's listening socket: a grandchild's counts, a stranger's
// on the same machine does not.
TEST(DiagPorts, OnlyTheProcessTreeHoldsItsListener) {
  int treePort = 0, strangerPort = 0, freePort = 0;
  int treeFd = listener(&treePort);
  int strangerFd = listener(&strangerPort);
  int freeFd = listener(&freePort);
  ASSERT_GE(treeFd, 0);
  ASSERT_GE(strangerFd, 0);
  close(freeFd);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The parent of the tree passes the listener on to its child and keeps
  // none itself; it tells the child's pid once its own copy is closed.
  pid_t parent = fork();
  if (parent == 0) {
    close(strangerFd);
    close(ready[0]);
    pid_t child = fork();
    if (child == 0) {
      close(ready[1]);
      pause();
      _exit(0);
    }
    close(treeFd);
    if (write(ready[1], &child, sizeof child) != sizeof child) _exit(1);
    pause();
    _exit(0);
  }
  // The stranger tells when its copy of the tree's listener is closed.
  int strangerReady[2];
  ASSERT_EQ(pipe(strangerReady), 0);
  pid_t stranger = fork();
  if (stranger == 0) {
    close(treeFd);
    close(ready[0]);
    close(ready[1]);
    close(strangerReady[0]);
    close(strangerReady[1]);
    pause();
    _exit(0);
  }
  close(strangerReady[1]);
  char none = 0;
  ASSERT_EQ(read(strangerReady[0], &none, 1), 0);
  close(strangerReady[0]);
  close(ready[1]);
  close(treeFd);
  close(strangerFd);
  pid_t child = 0;
  ASSERT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(ready[0]);

  EXPECT_EQ(processListensOn(parent, treePort), true);
  EXPECT_EQ(processListensOn(child, treePort), true);
  EXPECT_EQ(processListensOn(parent, strangerPort), false);
  EXPECT_EQ(processListensOn(stranger, treePort), false);
  EXPECT_EQ(processListensOn(stranger, strangerPort), true);
  EXPECT_EQ(processListensOn(parent, freePort), false);

  for (pid_t p : {child, parent, stranger}) kill(p, SIGKILL);
  for (pid_t p : {parent, stranger}) waitpid(p, nullptr, 0);
}

// A process that has died but is not yet reaped hides its descriptors
// from an ordinary account, as another account's process does; it listens
// on nothing, whatever port a stranger holds. (As root it is asked from an
// ordinary account, as zun runs.)
TEST(DiagPorts, ADeadProcessNotYetReapedListensOnNothing) {
  int port = 0;
  int fd = listener(&port);
  ASSERT_GE(fd, 0);
  pid_t asker = fork();
  if (asker == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Wait until it is a zombie, unreaped.
    for (int i = 0; i < 2000 && !processEnded(dead); ++i) usleep(1000);
    if (!processEnded(dead)) _exit(11);
    if (processListensOn(dead, port) != std::optional<bool>(false)) _exit(12);
    if (processEnded(getpid())) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(asker, &status, 0), asker);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Of a TCP table only the listening entries are read, which the kernel
// lists first; and no more than a few MiB of them.
TEST(DiagPorts, TheTableIsReadOnlyAsFarAsItsListeners) {
  TempDir dir;
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                             "timeout inode\n";
  auto entry = [](int n, int port, const char* state, int inode) {
    return strfmt::Sprintf("%4d: 0100007F:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000  1000        "
                           "0 %d 1 0000000000000000 100 0 0 10 0\n",
                           n, port, state, inode);
  };
  const std::set<std::string> ours = {"4242"};
  struct Case {
    const char* name;
    std::string table;
    std::optional<bool> want;
  };
  std::string many = header;
  for (int i = 0; many.size() <= (4u << 20) + (256u << 10); ++i) many += entry(i, 8000, "0A", 100000 + i);
  const Case cases[] = {
      {"ours among the listeners", header + entry(0, 80, "0A", 1) + entry(1, 3000, "0A", 4242) + entry(2, 0, "01", 7),
       true},
      {"ours on another port", header + entry(0, 3001, "0A", 4242), false},
      {"another's on the port", header + entry(0, 3000, "0A", 4243), false},
      {"past the first entry that does not listen", header + entry(0, 80, "0A", 1) + entry(1, 3000, "01", 4242) +
                                                        entry(2, 3000, "0A", 4242),
       false},
      {"no listeners", header, false},
      {"more listeners than are read", many + entry(0, 3000, "0A", 4242), std::nullopt},
  };
  for (const auto& c : cases) {
    testutil::writeText(dir / "tcp", c.table);
    EXPECT_EQ(tableListens(dir / "tcp", 3000, ours), c.want) << c.name;
  }
  EXPECT_EQ(tableListens(dir / "missing", 3000, ours), std::nullopt);
}

// A web-server line belongs to an earlier state when it was written before
// the components last started or changed, or before a later change of the
// workspace file it names (a mode mended since it was refused).
TEST(DiagLogs, EarlierLines) {
  TempDir dir;
  std::string home = dir.path() + "/zun";
  std::filesystem::create_directories(home + "/domains/a/web/public");
  std::string page = home + "/domains/a/web/public/index.html";
  std::ofstream(page) << "x";
  auto stamp = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", std::localtime(&tt));
    return std::string(buf);
  };
  auto now = std::chrono::system_clock::now();
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string old = stamp(now - std::chrono::seconds(30));
  std::string later = stamp(now + std::chrono::seconds(30));
  std::string refused = " [error] 7#7: *1 open() \"" + page + "\" failed (13: Permission denied)";
  std::string outside = " [error] 7#7: *1 open() \"" + dir.path() + "/other\" failed (2: No such file)";
  std::ofstream(dir.path() + "/other") << "y";
  struct Case {
    const char* name;
    std::string line;
    int64_t since;
    bool earlier;
  };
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
}

}  // namespace
}  // namespace zun::cliapp
