// Write paths whose later steps fail: the caller is told, and what the
// earlier steps did is undone or left for recovery. The kernel fails the
// chosen calls (a seccomp filter in a child process): a rename or removal
// that fails only after an earlier one succeeded cannot be arranged with
// modes alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../testutil.h"
#include "osutil/file.h"

namespace zun::osutil {
namespace {

using testutil::readText;
using testutil::TempDir;
using testutil::writeText;
namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

// A system call that fails with err: every call of the number (path null),
// or those whose path argument (at index arg) is that very pointer.
struct FailingCall {
  long nr;
  int arg;
  const char* path;
  int err;
};

// The calls that take a path where the C library's rename and unlink put it.
std::vector<FailingCall> renamesTo(const char* to, int err) {
  std::vector<FailingCall> calls = {{SYS_renameat, 3, to, err}, {SYS_renameat2, 3, to, err}};
#ifdef SYS_rename
  calls.push_back({SYS_rename, 1, to, err});
#endif
  return calls;
}

std::vector<FailingCall> unlinksOf(const char* path, int err) {
  std::vector<FailingCall> calls = {{SYS_unlinkat, 1, path, err}};
#ifdef SYS_unlink
  calls.push_back({SYS_unlink, 0, path, err});
#endif
  return calls;
}

void installFilter(const std::vector<FailingCall>& calls) {
  std::vector<sock_filter> f;
  auto load = [&](uint32_t offset) { f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); };
  auto jumpIfNot = [&](uint32_t value, uint8_t skip) { f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip)); };
  auto fail = [&](int err) { f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA))); };
  load(offsetof(seccomp_data, arch));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const auto& c : calls) {
    load(offsetof(seccomp_data, nr));
    if (!c.path) {
      jumpIfNot(static_cast<uint32_t>(c.nr), 1);
      fail(c.err);
      continue;
    }
    // Both halves of the pointer (little-endian: the low half first).
    uint64_t p = reinterpret_cast<uintptr_t>(c.path);
    uint32_t at = offsetof(seccomp_data, args) + 8 * c.arg;
    jumpIfNot(static_cast<uint32_t>(c.nr), 5);
    load(at);
    jumpIfNot(static_cast<uint32_t>(p), 3);
    load(at + 4);
    jumpIfNot(static_cast<uint32_t>(p >> 32), 1);
    fail(c.err);
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(99);
}

// The message of the step's error ("" for none), run in a child process in
// which the calls fail.
std::string withFailingCalls(const std::vector<FailingCall>& calls, const std::function<Error()>& step) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    installFilter(calls);
    Error err = step();
    std::string text = err ? err.Message() : "";
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(98);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// Where the file system has no rename that refuses a taken name, the file
// is linked to its new name and the old name removed; when that removal
// fails, the new name is taken back (the file is not left under both) and
// the caller told; when that fails too, both are told.
TEST(RenameNoReplace, ALinkWhoseOldNameStaysIsTakenBack) {
  TempDir dir;
  const std::string from = dir / "file.partial", to = dir / "file";
  const std::vector<FailingCall> noFlag = {{SYS_renameat2, 0, nullptr, EINVAL}};
  auto calls = [&](std::vector<std::vector<FailingCall>> more) {
    auto all = noFlag;
    for (const auto& m : more) all.insert(all.end(), m.begin(), m.end());
    return all;
  };

  writeText(from, "data");
  EXPECT_EQ(withFailingCalls(noFlag, [&] { return RenameNoReplace(from, to); }), "");
  EXPECT_EQ(readText(to), "data");
  EXPECT_FALSE(fs::exists(from));

  fs::rename(to, from);
  EXPECT_EQ(withFailingCalls(calls({unlinksOf(from.c_str(), EPERM)}), [&] { return RenameNoReplace(from, to); }),
            "rename " + from + " " + to + ": operation not permitted");
  EXPECT_EQ(readText(from), "data");
  EXPECT_FALSE(fs::exists(to));

  EXPECT_EQ(withFailingCalls(calls({unlinksOf(from.c_str(), EPERM), unlinksOf(to.c_str(), EACCES)}),
                             [&] { return RenameNoReplace(from, to); }),
            "rename " + from + " " + to + ": operation not permitted (additionally failed to remove " + to +
                ": permission denied)");
  EXPECT_EQ(readText(from), "data");
  EXPECT_EQ(readText(to), "data");
}

// An exchange of three renames whose undo fails says so, and never puts
// one entry over the other: RecoverExchange then finds each name's entry.
TEST(Exchange, AFailedUndoIsToldAndLosesNothing) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b", side = ExchangeSide(a);
  auto fill = [&] {
    fs::remove_all(a);
    fs::remove_all(b);
    fs::remove_all(side);
    writeText(a + "/f", "a\n");
    writeText(b + "/f", "b\n");
  };
  struct Case {
    const char* name;
    const std::string& refusedTarget;  // every rename to it fails
    std::string message;
    std::string inA, inB;  // after RecoverExchange
  };
  const std::string refused = ": operation not permitted";
  const Case cases[] = {
      // b cannot come to a, nor a's entry go back.
      {"second rename", a,
       "exchange " + a + " " + b + ": rename " + b + " " + a + refused + " (additionally failed to restore " + a +
           ": rename " + side + " " + a + refused + ")",
       "a\n", "b\n"},
      // a's entry cannot go to b, nor b's come back: a keeps b's entry.
      {"third rename", b,
       "exchange " + a + " " + b + ": rename " + side + " " + b + refused + " (additionally failed to restore " + b +
           ": rename " + a + " " + b + refused + ")",
       "b\n", "a\n"},
  };
  for (const auto& c : cases) {
    fill();
    EXPECT_EQ(withFailingCalls(renamesTo(c.refusedTarget.c_str(), EPERM), [&] { return exchangeByRenames(a, b); }),
              c.message)
        << c.name;
    ASSERT_FALSE(RecoverExchange(a, b)) << c.name;
    EXPECT_EQ(readText(a + "/f"), c.inA) << c.name;
    EXPECT_EQ(readText(b + "/f"), c.inB) << c.name;
    EXPECT_FALSE(fs::exists(side)) << c.name;
  }
}

}  // namespace
}  // namespace zun::osutil
