// The process table as Linux keeps it: process trees, their sockets, the
// TCP tables and the locks, read from real processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "../testutil.h"
#include "procfs/procfs.h"
#include "strfmt/strfmt.h"

namespace zun::procfs {
namespace {

using testutil::TempDir;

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
TEST(Processes, OnlyTheProcessTreeHoldsItsListener) {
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

  EXPECT_EQ(TreeListensOn(parent, treePort), true);
  EXPECT_EQ(TreeListensOn(child, treePort), true);
  EXPECT_EQ(TreeListensOn(parent, strangerPort), false);
  EXPECT_EQ(TreeListensOn(stranger, treePort), false);
  EXPECT_EQ(TreeListensOn(stranger, strangerPort), true);
  EXPECT_EQ(TreeListensOn(parent, freePort), false);

  for (pid_t p : {child, parent, stranger}) kill(p, SIGKILL);
  for (pid_t p : {parent, stranger}) waitpid(p, nullptr, 0);
}

// A process that has died but is not yet reaped hides its descriptors
// from an ordinary account, as another account's process does; it listens
// on nothing, whatever port a stranger holds. (As root it is asked from an
// ordinary account, as zun runs.)
TEST(Processes, ADeadProcessNotYetReapedListensOnNothing) {
  int port = 0;
  int fd = listener(&port);
  ASSERT_GE(fd, 0);
  pid_t asker = fork();
  if (asker == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Wait until it is a zombie, unreaped.
    for (int i = 0; i < 2000 && !Ended(dead); ++i) usleep(1000);
    if (!Ended(dead)) _exit(11);
    if (TreeListensOn(dead, port) != std::optional<bool>(false)) _exit(12);
    if (Ended(getpid())) _exit(13);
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
TEST(Processes, TheTableIsReadOnlyAsFarAsItsListeners) {
  TempDir dir;
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                             "timeout inode\n";
  auto entry = [](int n, int port, const char* state, int inode) {
    return strfmt::Sprintf("%4d: 0100007F:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000  1000        "
                           "0 %d 1 0000000000000000 100 0 0 10 0\n",
                           n, port, state, inode);
  };
  // Whether a listener of inode 4242 holds port 3000.
  auto listens = [](const std::optional<std::vector<Listener>>& all) -> std::optional<bool> {
    if (!all) return std::nullopt;
    for (const auto& l : *all) {
      if (l.inode == 4242 && l.port == 3000) return true;
    }
    return false;
  };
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
    EXPECT_EQ(listens(TableListeners(dir / "tcp", false)), c.want) << c.name;
  }
  EXPECT_EQ(TableListeners(dir / "missing", false), std::nullopt);
}

// A lock held on a file shows with the holder's pid, the file's device
// and inode; none once it is released.
TEST(Processes, LocksNameTheirHolder) {
  TempDir dir;
  std::string path = dir.path() + "/lock";
  testutil::writeText(path, "");
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  auto held = [&] {
    for (const auto& l : Locks()) {
      if (l.inode == st.st_ino && l.device == st.st_dev) return l.pid;
    }
    return Pid{0};
  };
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(held(), getpid());
  ASSERT_EQ(flock(fd, LOCK_UN), 0);
  EXPECT_EQ(held(), 0);
  close(fd);
}

// Who holds a file open: this process while it does, by the file's real
// path, and no longer once it closed it.
TEST(Processes, FileHoldersNameWhoHasItOpen) {
  TempDir dir;
  std::string path = std::filesystem::canonical(dir.path()).string() + "/app.db";
  testutil::writeText(path, "");
  auto holds = [&] {
    auto pids = FileHolders(path);
    return std::find(pids.begin(), pids.end(), static_cast<Pid>(getpid())) != pids.end();
  };
  EXPECT_FALSE(holds());
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(holds());
  EXPECT_TRUE(FileHolders(path + "-journal").empty());
  close(fd);
  EXPECT_FALSE(holds());
}

// A child's stat names its parent and its start, after this process's.
TEST(Processes, ChildrenAndTheirStarts) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto children = Children(getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
  auto tree = Tree(getpid());
  EXPECT_EQ(tree.front(), getpid());
  EXPECT_NE(std::find(tree.begin(), tree.end(), child), tree.end());
  auto mine = StartMillis(getpid());
  auto its = StartMillis(child);
  ASSERT_TRUE(mine && its);
  EXPECT_GE(*its, *mine);
  EXPECT_FALSE(Ended(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(Ended(child));
  EXPECT_TRUE(CPUTime(getpid()).has_value());
  EXPECT_GT(ResidentBytes(getpid()).value_or(0), 0);
  EXPECT_TRUE(HostCPU().has_value());
  EXPECT_GT(HostMemory().value_or(Memory{}).total, 0);
}

}  // namespace
}  // namespace zun::procfs
