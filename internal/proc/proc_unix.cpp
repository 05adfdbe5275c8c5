/*
 * Runs child processes on unix with posix_spawn, and holds back or notes termination signals. Run
 * resolves the program through LookPath, sets up pipes and file actions for the three standard
 * streams, and spawns with the environment from buildEnv. One poll loop then feeds input and
 * drains output until every pipe end of this process is closed or the deadline passes. Last, it
 * reaps the child and turns its status into Outcome's error. HoldTermination and InterruptLatch
 * each keep a nesting count in file-level state, so only the outermost instance changes signal
 * state and restores it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "proc.h"

extern char** environ;

namespace zun::proc {
namespace {

// stat follows symbolic links, a folder is refused despite its execute bit, and AT_EACCESS checks
// the effective user and group, as exec does.
bool isExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    // Both ends close on exec, so the child keeps only what dup2 places on 0, 1 or 2, because dup2
    // clears the flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Overlay keys replace inherited entries and are appended in order of first appearance with their
// last value: env {A=1, B=2, A=3} ends with A=3, B=2.
std::vector<std::string> buildEnv(const Cmd& cmd) {
  std::vector<std::string> out;
  std::map<std::string, std::string> overlay;
  for (const auto& [k, v] : cmd.env) overlay[k] = v;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (overlay.count(key)) continue;
    out.emplace_back(entry);
  }
  // A key given twice in the overlay: the last value wins, written once.
  for (const auto& [k, v] : cmd.env) {
    auto it = overlay.find(k);
    if (it == overlay.end()) continue;
    out.push_back(k + "=" + it->second);
    overlay.erase(it);
  }
  return out;
}

std::string signalText(int sig) {
  const char* name = strsignal(sig);
  std::string text = name ? name : ("signal " + std::to_string(sig));
  // Lower-cases the first letter so that a description such as "Killed" reads "signal: killed".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

namespace {
int terminationHolds = 0;
sigset_t maskBeforeHold;
}  // namespace

HoldTermination::HoldTermination() {
  // Nested holds only count up; the first blocks the four signals and saves the mask it replaced.
  if (terminationHolds++ > 0) return;
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &maskBeforeHold);
}

HoldTermination::~HoldTermination() {
  // Only the last one to end restores the saved mask, so a signal blocked meanwhile is delivered
  // now.
  if (--terminationHolds > 0) return;
  sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

namespace {
volatile sig_atomic_t interruptedBy = 0;
int latches = 0;
constexpr int kLatched[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
struct sigaction beforeLatch[std::size(kLatched)];

void noteInterrupt(int sig) {
  // Keeps the first signal only, so a later one cannot replace what the destructor raises.
  if (interruptedBy == 0) interruptedBy = sig;
}
}  // namespace

InterruptLatch::InterruptLatch() {
  if (latches++ > 0) return;
  struct sigaction sa = {};
  sa.sa_handler = noteInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read or wait returns
  for (size_t i = 0; i < std::size(kLatched); ++i) {
    sigaction(kLatched[i], nullptr, &beforeLatch[i]);
    // One the run was told to ignore (nohup, a background job) stays so.
    if (beforeLatch[i].sa_handler != SIG_IGN) sigaction(kLatched[i], &sa, nullptr);
  }
}

InterruptLatch::~InterruptLatch() {
  if (--latches > 0) return;
  for (size_t i = 0; i < std::size(kLatched); ++i) sigaction(kLatched[i], &beforeLatch[i], nullptr);
  // Handlers go back first, so the raised signal meets the earlier disposition; buffers are
  // flushed because a default action ends the process without exit.
  if (int sig = interruptedBy) {
    fflush(nullptr);
    raise(sig);
  }
}

int Interrupted() { return interruptedBy; }

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutable(n)) return n;
    return Fail(Errorf("exec: %q: executable file not found", n));
  }
  if (n.empty()) return Fail(Errorf("exec: %q: executable file not found in $PATH", n));
  const char* pathEnv = getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  size_t start = 0;
  // Entries are split on ':' and empty or relative ones are skipped: with PATH "" the only entry
  // is empty and the loop ends when start becomes 1.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + n;
    if (isExecutable(candidate)) return candidate;
    if (end == path.size()) break;
  }
  return Fail(Errorf("exec: %q: executable file not found in $PATH", n));
}

Outcome Run(const Cmd& cmd) {
  Outcome res;
  auto path = LookPath(cmd.program);
  if (!path) {
    res.err = path.error();
    return res;
  }
  // Output this process has buffered is written before the child can write to a shared terminal or
  // file.
  fflush(nullptr);

  Pipe inPipe, outPipe, errPipe;
  bool captureOut = cmd.out == Output::Capture || cmd.out == Output::Stream;
  bool captureErr = cmd.err == Output::Capture;
  if ((cmd.in == Input::Bytes && !inPipe.open()) || (captureOut && !outPipe.open()) ||
      (captureErr && !errPipe.open())) {
    int e = errno;
    closeFd(inPipe.r), closeFd(inPipe.w), closeFd(outPipe.r), closeFd(outPipe.w);
    closeFd(errPipe.r), closeFd(errPipe.w);
    res.err = errors::PathError("pipe", cmd.program, e);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  switch (cmd.in) {
    case Input::Null:
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Bytes:
      posix_spawn_file_actions_adddup2(&fa, inPipe.r, 0);
      break;
    case Input::Inherit:
      break;
  }
  switch (cmd.out) {
    case Output::Null:
    case Output::Merge:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Capture:
    case Output::Stream:
      posix_spawn_file_actions_adddup2(&fa, outPipe.w, 1);
      break;
    case Output::Inherit:
      break;
  }
  switch (cmd.err) {
    case Output::Null:
    case Output::Stream:
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Capture:
      posix_spawn_file_actions_adddup2(&fa, errPipe.w, 2);
      break;
    case Output::Merge:
      // File actions run in order, so fd 2 copies fd 1 after its redirection: pipe, null device or
      // this process's output.
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      break;
    case Output::Inherit:
      break;
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  // The child gets default actions for SIGPIPE, SIGINT and SIGQUIT, and no blocked signals,
  // whatever HoldTermination holds here.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.program);
  for (const auto& a : cmd.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(cmd);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The resolved path is executed; argv[0] stays the program name as given.
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here whether or not the spawn worked, so reads see end of file
  // once the child exits.
  closeFd(inPipe.r);
  closeFd(outPipe.w);
  closeFd(errPipe.w);
  if (rc != 0) {
    closeFd(inPipe.w), closeFd(outPipe.r), closeFd(errPipe.r);
    res.err = errors::PathError("fork/exec", *path, rc);
    return res;
  }
  res.started = true;

  // Feed standard input and drain both outputs together, so neither side
  // blocks on a full pipe.
  size_t written = 0;
  // Non-blocking writes keep one full pipe from stalling the loop; empty input closes the end at
  // once, giving the child end of file.
  if (inPipe.w >= 0) {
    fcntl(inPipe.w, F_SETFL, fcntl(inPipe.w, F_GETFL) | O_NONBLOCK);
    if (cmd.input.empty()) closeFd(inPipe.w);
  }
  Error streamErr;
  // Captured text beyond twice the bound is cut back to the bound, so the
  // cutting costs no more than the appending.
  bool outCut = false, errCut = false;
  auto keep = [&](std::string& text, std::string_view chunk, bool& cut) {
    text.append(chunk);
    // Example: with keepLast 10 the text may grow to 20 bytes; at 21 it is cut to its last 10.
    if (cmd.keepLast == 0 || text.size() <= 2 * cmd.keepLast) return;
    text.erase(0, text.size() - cmd.keepLast);
    cut = true;
  };
  char buf[65536];
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(cmd.timeoutMs);
  bool timedOut = false;
  // Milliseconds left before the deadline (-1: none set).
  auto left = [&]() -> int {
    // Without a timeout, poll waits indefinitely; past the deadline this returns 0, which expires
    // the child.
    if (cmd.timeoutMs <= 0) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  auto expire = [&] {
    timedOut = true;
    // Closing this process's pipe ends ends the loop; the blocking waitpid below then reaps the
    // killed child.
    kill(pid, SIGKILL);
    closeFd(inPipe.w), closeFd(outPipe.r), closeFd(errPipe.r);
  };
  while (inPipe.w >= 0 || outPipe.r >= 0 || errPipe.r >= 0) {
    pollfd fds[3];
    int n = 0;
    int idxIn = -1, idxOut = -1, idxErr = -1;
    if (inPipe.w >= 0) idxIn = n, fds[n++] = {inPipe.w, POLLOUT, 0};
    if (outPipe.r >= 0) idxOut = n, fds[n++] = {outPipe.r, POLLIN, 0};
    if (errPipe.r >= 0) idxErr = n, fds[n++] = {errPipe.r, POLLIN, 0};
    int wait = left();
    if (wait == 0) {
      expire();
      break;
    }
    int ready = poll(fds, static_cast<nfds_t>(n), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Poll ran out of time: the next round finds none left and expires the child.
    if (ready == 0) continue;
    if (idxIn >= 0 && fds[idxIn].revents) {
      ssize_t w = write(inPipe.w, cmd.input.data() + written, cmd.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A write that would block or was interrupted is retried on the next ready round; other
      // failures stop the input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= cmd.input.size()) {
        closeFd(inPipe.w);
      }
    }
    auto drain = [&](int& fd, bool isOut) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
      // End of file or a read error closes the pipe, removing it from the poll set.
      if (r <= 0) {
        closeFd(fd);
        return;
      }
      std::string_view chunk(buf, static_cast<size_t>(r));
      if (!isOut) {
        keep(res.errText, chunk, errCut);
      } else if (cmd.out == Output::Stream) {
        if (!streamErr && cmd.onOutput) {
          streamErr = cmd.onOutput(chunk);
          if (streamErr) {
            // Closing the pipe stops writers the child may have started too.
            kill(pid, SIGTERM);
            closeFd(fd);
          }
        }
      } else {
        keep(res.out, chunk, outCut);
      }
    };
    if (idxOut >= 0 && fds[idxOut].revents) drain(outPipe.r, true);
    if (idxErr >= 0 && fds[idxErr].revents) drain(errPipe.r, false);
  }

  auto finishCut = [&](std::string& text, bool cut) {
    // Uncut text within the bound stays as is; otherwise the last keepLast bytes follow "...\n":
    // keepLast 10 turns 15 bytes into 14.
    if (cmd.keepLast == 0 || (!cut && text.size() <= cmd.keepLast)) return;
    text.erase(0, text.size() - cmd.keepLast);
    text.insert(0, "...\n");
  };
  finishCut(res.out, outCut);
  finishCut(res.errText, errCut);

  int status = 0;
  // A child that closed its outputs but runs on is held to the same
  // deadline.
  while (cmd.timeoutMs > 0 && !timedOut) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Reaped, or not waitable; otherwise checked again at most every 20 ms until the deadline.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (left() == 0) {
      expire();
      break;
    }
    poll(nullptr, 0, std::min(left(), 20));
  }
  // Without a deadline, or after the kill, the wait blocks and is retried only when interrupted.
  if (cmd.timeoutMs <= 0 || timedOut) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    // A non-zero exit is an error; a child ended by a signal keeps exitCode -1.
    if (res.exitCode != 0) res.err = Errorf("exit status %d", res.exitCode);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    res.err = errors::New("signal: " + signalText(res.signal));
  }
  // A timeout overrides a stream error, which overrides the exit or signal error.
  if (streamErr) res.err = streamErr;
  if (timedOut) res.err = Errorf("%w after %d ms", ErrTimedOut, static_cast<int64_t>(cmd.timeoutMs));
  return res;
}

}  // namespace zun::proc
