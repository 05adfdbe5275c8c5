/*
 * Unit tests for proc::Run and LookPath on unix. Each test builds a Cmd, chooses how standard
 * input, output and error are wired (capture, merge, stream or null), runs a real system program
 * and checks the result's started flag, captured texts, exit code and error message. Most cases go
 * through the sh helper, so a short shell script drives what the child does. Tests that change
 * process-wide state, such as an environment variable or PATH, set it back at their end.
 */
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace zun::proc {
namespace {

// Wraps a script as `sh -c script` and leaves input and outputs at Cmd's defaults, so each test
// sets only the wiring it checks.
Cmd sh(const std::string& script) {
  Cmd c;
  c.program = "sh";
  c.args = {"-c", script};
  return c;
}

TEST(Run, CapturesStreamsSeparatelyAndReportsExitStatus) {
  Cmd c = sh("echo out; echo err >&2; exit 3");
  c.out = Output::Capture;
  c.err = Output::Capture;
  auto r = proc::Run(c);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.errText, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 3");
}

TEST(Run, MergesStandardErrorIntoOutput) {
  Cmd c = sh("echo one; echo two >&2; echo three");
  c.out = Output::Capture;
  c.err = Output::Merge;
  auto r = proc::Run(c);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
}

// keepLast bounds each captured stream on its own: past the bound the result is "...\n" plus the
// last keepLast bytes. For example, "abcd" with 3 gives "...\nbcd", a million o's plus "END\n"
// with 8 gives "...\nooooEND\n", and 0 keeps everything.
TEST(Run, BoundedCaptureKeepsTheLastBytes) {
  // Several pipe reads' worth of output on both streams; the bound keeps
  // the end, where a failing tool says why.
  struct Case {
    std::string name;
    std::string script;
    size_t keepLast;
    std::string out, err;
  } cases[] = {
      {"within the bound", "printf abc; printf xyz >&2", 3, "abc", "xyz"},
      {"flood", "head -c 1000000 /dev/zero | tr '\\0' o; echo END; head -c 300000 /dev/zero | tr '\\0' e >&2; echo WHY >&2",
       8, "...\nooooEND\n", "...\neeeeWHY\n"},
      {"just over", "printf abcd", 3, "...\nbcd", ""},
      {"unbounded", "head -c 300000 /dev/zero | tr '\\0' o", 0, std::string(300000, 'o'), ""},
  };
  for (const auto& tc : cases) {
    Cmd c = sh(tc.script);
    c.out = Output::Capture;
    c.err = Output::Capture;
    c.keepLast = tc.keepLast;
    auto r = proc::Run(c);
    EXPECT_FALSE(r.err) << tc.name;
    EXPECT_EQ(r.out, tc.out) << tc.name;
    EXPECT_EQ(r.errText, tc.err) << tc.name;
  }
}

// A 1 MiB input plus a 5-byte tail is larger than a pipe buffer, so Run must keep writing input
// while the child runs; wc -c must count all 1048581 bytes.
TEST(Run, FeedsInputLargerThanAPipe) {
  std::string input(1 << 20, 'x');
  input += "\nend\n";
  Cmd c;
  c.program = "wc";
  c.args = {"-c"};
  c.in = Input::Bytes;
  c.input = input;
  c.out = Output::Capture;
  auto r = proc::Run(c);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::stoul(r.out), input.size());
}

TEST(Run, NullInputAndDiscardedOutputByDefault) {
  Cmd c = sh("cat; echo done");
  auto r = proc::Run(c);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "");
}

// ZUN_PROC_TEST is inherited and also given twice in the overlay; a grep count of 1 shows a single
// entry reached the child, and "child" shows the later overlay entry wins.
TEST(Run, EnvironmentOverlayReplacesInheritedVariable) {
  setenv("ZUN_PROC_TEST", "parent", 1);
  Cmd c = sh("env | grep -c '^ZUN_PROC_TEST='; echo \"$ZUN_PROC_TEST\"; echo \"$OTHER\"");
  c.env = {{"ZUN_PROC_TEST", "first"}, {"ZUN_PROC_TEST", "child"}, {"OTHER", "x"}};
  c.out = Output::Capture;
  auto r = proc::Run(c);
  EXPECT_EQ(r.out, "1\nchild\nx\n");
  unsetenv("ZUN_PROC_TEST");
}

TEST(Run, WorkingFolder) {
  Cmd c;
  c.program = "pwd";
  c.dir = "/usr";
  c.out = Output::Capture;
  EXPECT_EQ(proc::Run(c).out, "/usr\n");
}

// In Stream mode, standard output goes chunk by chunk to onOutput instead of r.out. A callback
// error ends the run and becomes r.err, which is why the endless `yes` still returns.
TEST(Run, StreamsOutputIntoCallbackAndStopsOnItsError) {
  Cmd c = sh("printf abc; printf def >&2");
  c.out = Output::Stream;
  c.err = Output::Capture;
  std::string got;
  c.onOutput = [&](std::string_view chunk) {
    got.append(chunk);
    return Error{};
  };
  auto r = proc::Run(c);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(r.errText, "def");

  Cmd endless = sh("yes");
  endless.out = Output::Stream;
  endless.onOutput = [](std::string_view) { return errors::New("disk full"); };
  auto stopped = proc::Run(endless);
  ASSERT_TRUE(stopped.err);
  EXPECT_EQ(stopped.err.Message(), "disk full");
}

TEST(Run, MissingProgramDoesNotStart) {
  Cmd c;
  c.program = "zun-no-such-program";
  auto r = proc::Run(c);
  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exec: \"zun-no-such-program\": executable file not found in $PATH");
}

// The shell kills itself with SIGKILL, so there is no exit status and the message names the signal
// instead.
TEST(Run, SignalIsReported) {
  Cmd c = sh("kill -9 $$");
  auto r = proc::Run(c);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "signal: killed");
}

// The 300 ms limit is wall time, not the outputs closing: the second case closes both streams and
// must still be killed and tagged ErrTimedOut. The 10 s check catches a run that waited out sleep
// 30. A child that exits in time keeps its plain exit status.
TEST(Run, ChildPastItsTimeoutIsKilled) {
  struct {
    const char* name;
    const char* script;
    bool killed;
  } cases[] = {
      {"silent with its outputs open", "echo started; exec sleep 30", true},
      {"outputs closed, still running", "echo started; exec >&- 2>&-; exec sleep 30", true},
      {"ends in time", "echo started; exit 2", false},
  };
  for (const auto& tc : cases) {
    Cmd c = sh(tc.script);
    c.out = Output::Capture;
    c.err = Output::Capture;
    c.timeoutMs = 300;
    auto begun = std::chrono::steady_clock::now();
    auto r = proc::Run(c);
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, std::chrono::seconds(10)) << tc.name;
    EXPECT_EQ(r.out, "started\n") << tc.name;
    ASSERT_TRUE(r.err) << tc.name;
    EXPECT_EQ(errors::Is(r.err, ErrTimedOut), tc.killed) << tc.name << ": " << r.err.Message();
    if (tc.killed) {
      EXPECT_EQ(r.err.Message(), "killed: still running after 300 ms") << tc.name;
    } else {
      EXPECT_EQ(r.err.Message(), "exit status 2") << tc.name;
    }
  }
}

// After this process ignores SIGPIPE, the child must start with the default action. grep prints
// the child's own SigIgn hex mask, where bit n-1 is signal n, so bit 12 must be clear.
TEST(Run, ChildGetsDefaultSigpipe) {
  IgnoreSigpipe();
  Cmd c;
  c.program = "grep";
  c.args = {"^SigIgn:", "/proc/self/status"};
  c.out = Output::Capture;
  auto r = proc::Run(c);
  ASSERT_FALSE(r.err) << r.err.Message();
  unsigned long long mask = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u) << r.out;  // SIGPIPE is signal 13
}

// Relative PATH entries such as "." are skipped: with "." first the result is still absolute, and
// with only "." nothing is found. A name holding a slash is taken as a path, and the directory "/"
// is refused.
TEST(LookPath, SkipsRelativeEntries) {
  std::string old = getenv("PATH");
  setenv("PATH", (std::string(".:") + old).c_str(), 1);
  auto found = LookPath("sh");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0], '/');
  setenv("PATH", ".", 1);
  EXPECT_FALSE(LookPath("sh"));
  setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(LookPath("/bin/sh"));
  EXPECT_FALSE(LookPath("/"));
}

}  // namespace
}  // namespace zun::proc
