// System calls that fail at the kernel's say, for tests of write paths
// whose later steps fail: a seccomp filter, installed in a child process
// that runs the step, makes the chosen calls fail. A rename or removal that
// fails only after an earlier one succeeded cannot be arranged with modes
// alone.
#pragma once

#include <grp.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace zun::testutil {

#if defined(__x86_64__)
inline constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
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
inline std::vector<FailingCall> renamesTo(const char* to, int err) {
  std::vector<FailingCall> calls = {{SYS_renameat, 3, to, err}, {SYS_renameat2, 3, to, err}};
#ifdef SYS_rename
  calls.push_back({SYS_rename, 1, to, err});
#endif
  return calls;
}

inline std::vector<FailingCall> unlinksOf(const char* path, int err) {
  std::vector<FailingCall> calls = {{SYS_unlinkat, 1, path, err}};
#ifdef SYS_unlink
  calls.push_back({SYS_unlink, 0, path, err});
#endif
  return calls;
}

inline void installFilter(const std::vector<FailingCall>& calls) {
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
// which the calls fail; with an account, the child runs as it (a step
// whose root form acts on other names than the ones the filter knows).
inline std::string withFailingCalls(const std::vector<FailingCall>& calls, const std::function<Error()>& step,
                                    uid_t account = 0) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (account != 0 && (setgroups(0, nullptr) != 0 || setresgid(account, account, account) != 0 ||
                         setresuid(account, account, account) != 0)) {
      _exit(97);
    }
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

}  // namespace zun::testutil
