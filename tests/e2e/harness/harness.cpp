/*
 * Gives each end-to-end test a private directory tree under /tmp and runs programs in it with a
 * cleared, fixed environment, optionally as another account through runuser and under a chosen
 * umask. Programs are copied once into a shared staging directory every account can read and run,
 * and runs of staged programs may be wrapped by the root-call recorder, whose findings become test
 * failures. Background spawns a long-lived command in its own process group so Stop can kill the
 * whole group. Interactive builds on it, feeding input through a named pipe and reading replies
 * from files.
 */
#include "harness.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "proc/proc.h"
#include "rootcalls.h"

#include <gtest/gtest.h>

// Background hands the harness's own environment to posix_spawnp; the sandbox variables reach the
// child only through the env -i words on its command line.
extern char** environ;

namespace zun::e2e {
namespace fs = std::filesystem;

namespace {

// A run fed standard input may end without reading it all (an error that
// stops a command before its questions): as zun itself does, the tests
// take that as a failed write instead of dying of SIGPIPE. Background
// programs get the default action back.
const bool sigpipeIgnored = (proc::IgnoreSigpipe(), true);

// Made on the first call and the same path returned after; mode 755 lets an account reached
// through runuser traverse it and run the staged programs.
std::string stagingDir() {
  // Never destroyed: the clean-up at exit runs after static destructors of
  // objects made before it was registered, and it still needs the path.
  static const std::string* dir = [] {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer.
    std::string base = "/tmp/zun-e2e-bin-XXXXXX";
    auto* d = new std::string(mkdtemp(base.data()));
    fs::permissions(*d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(stagingDir(), ec);
    });
    return d;
  }();
  return *dir;
}

// An unset variable and one set to the empty string both give the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

// Switching accounts needs root, and the account itself must exist.
bool CanRunAsTestUser() { return IsRoot() && getpwnam(kTestUser) != nullptr; }

uid_t TestUserUID() {
  const passwd* pw = getpwnam(kTestUser);
  if (!pw) throw std::runtime_error(std::string("no account ") + kTestUser);
  return pw->pw_uid;
}

// The first call for a name copies it; later calls return the staged copy without looking at the
// source again. zun comes from ZUN_BIN or the built path, other programs from the tools directory.
std::string Program(const std::string& name) {
  // Tests run programs from several threads: one copies while none can run
  // it, and the copy appears under its name only when whole (a half-copied
  // or still-open program fails exec with "text file busy").
  static std::mutex staging;
  std::lock_guard<std::mutex> hold(staging);
  std::string staged = stagingDir() + "/" + name;
  if (fs::exists(staged)) return staged;
  std::string source = name == "zun" ? envOr("ZUN_BIN", ZUN_BIN_BUILT)
                                     : envOr("ZUN_TEST_TOOLS", ZUN_TOOLS_BUILT) + "/" + name;
  std::string copying = staged + ".copying";
  // overwrite_existing lets a .copying file left by an earlier failed copy be replaced.
  fs::copy_file(source, copying, fs::copy_options::overwrite_existing);
  fs::permissions(copying, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // A rename within one directory is atomic, which is what makes the copy appear under its name
  // only when whole.
  fs::rename(copying, staged);
  return staged;
}

// Makes root, home and tmp; zunHome and the config file are left for InitWorkspace and Write. With
// an account given, the whole tree is handed to it once made.
Sandbox::Sandbox(const std::string& u) : user(u) {
  std::string base = "/tmp/zun-e2e-XXXXXX";
  root = mkdtemp(base.data());
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  home = root + "/home";
  zunHome = root + "/zun";
  configFile = root + "/home/.zun/config";
  tmp = root + "/tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  if (!user.empty()) GiveToUser(root);
}

Sandbox::~Sandbox() {
  // Any value, even an empty one, keeps the tree for inspection.
  if (getenv("ZUN_E2E_KEEP")) return;
  // Files made through sudo may belong to root; remove as root when we are.
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root, ec);
}

void Sandbox::GiveToUser(const std::string& path) const {
  // Runs chown -R user:user, so the account's group is taken to share its name; a failed chown
  // throws.
  if (user.empty()) return;
  proc::Cmd c;
  c.program = "chown";
  c.args = {"-R", user + ":" + user, path};
  auto r = proc::Run(c);
  if (r.err) throw std::runtime_error("chown " + path + ": " + r.err.Message());
}

void Sandbox::Write(const std::string& path, const std::string& content) const {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  // Only paths under the sandbox root are handed over; others keep the harness's owner.
  if (!user.empty() && path.starts_with(root)) GiveToUser(path);
}

std::string Sandbox::Read(const std::string& path) const { return ReadFile(path); }

void Sandbox::Mkdir(const std::string& path) const {
  fs::create_directories(path);
  if (!user.empty() && path.starts_with(root)) GiveToUser(path);
}

void Sandbox::InitWorkspace() const {
  // create_directories also makes zunHome itself, which GiveToUser then hands over recursively.
  for (const char* sub : {"domains", "backups", "configs", "logs", "ssl"}) fs::create_directories(zunHome + "/" + sub);
  GiveToUser(zunHome);
}

// Defaults first, then NO_COLOR, then the test's own env entries, which override; an entry with no
// value drops the variable, since only set values are emitted. For example env {"TMPDIR", nullopt}
// leaves TMPDIR out. The map keeps the list sorted by name.
std::vector<std::string> Sandbox::envList() const {
  std::map<std::string, std::optional<std::string>> vars = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", home},
      {"ZUN_HOME", zunHome},
      {"ZUN_CONFIG_FILE", configFile},
      {"TMPDIR", tmp},
      {"LANG", "C.UTF-8"},
      {"USER", user.empty() ? (getenv("USER") ? getenv("USER") : "root") : user},
  };
  if (noColor) vars["NO_COLOR"] = "1";
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> list;
  for (const auto& [k, v] : vars) {
    if (v) list.push_back(k + "=" + *v);
  }
  return list;
}

RunResult Sandbox::Run(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<std::string>& input) {
  return RunAs(user, program, args, input);
}

namespace {
// For account alice, umask 077, program /s/zun and args {ls} this gives: runuser -u alice -- env
// -i K=V... sh -c "umask 077 && exec "$@"" sh /s/zun ls. The trailing sh becomes $0, so "$@" is
// exactly the program and its arguments.
std::vector<std::string> commandLine(const std::string& account, const std::vector<std::string>& env,
                                     const std::string& umask, const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!account.empty()) argv = {"runuser", "-u", account, "--"};
  argv.insert(argv.end(), {"env", "-i"});
  argv.insert(argv.end(), env.begin(), env.end());
  if (!umask.empty()) argv.insert(argv.end(), {"sh", "-c", "umask " + umask + " && exec \"$@\"", "sh"});
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

std::vector<std::string> Sandbox::Command(const std::string& program, const std::vector<std::string>& args) const {
  return commandLine(user, envList(), umask, program, args);
}

namespace {

// Whether the run is one the root-call recorder follows: a staged program
// of the tests' (zun, a driver) anywhere on the command line, except the
// racer, which only the account runs and which must keep its pace, and a
// run the test traces itself.
bool recorded(const std::string& program, const std::vector<std::string>& args) {
  if (!rootcalls::Recording()) return false;
  if (!args.empty() && args[0] == "race") return false;
  // A test that traces the run itself (strace's fault injection): a traced
  // process traces nothing.
  if (fs::path(program).filename() == "strace") return false;
  // strace can also come as an absolute-path argument to another program, such as a shell running
  // it.
  for (const auto& a : args) {
    if (a.starts_with("/") && fs::path(a).filename() == "strace") return false;
  }
  // The trailing slash makes the test match only paths inside the staging directory.
  std::string staged = stagingDir() + "/";
  if (program.starts_with(staged)) return true;
  for (const auto& a : args) {
    if (a.starts_with(staged)) return true;
  }
  return false;
}

}  // namespace

// When the run is recorded, the exit code comes from the status the wrapper wrote, because the
// recorder's own code is what proc::Run sees; the recorder's report is then checked against the
// account's uid, or the harness's effective uid when there is no account.
RunResult Sandbox::RunAs(const std::string& account, const std::string& program,
                         const std::vector<std::string>& args, const std::optional<std::string>& input) {
  auto argv = commandLine(account, envList(), umask, program, args);
  std::string record, marks;
  if (recorded(program, args)) {
    static std::atomic<int> runs{0};
    std::string dir = stagingDir() + "/rootcalls";
    fs::create_directories(dir);
    // The pid and a counter keep names apart across threads and across test processes sharing the
    // staging directory.
    std::string n = std::to_string(getpid()) + "-" + std::to_string(runs++);
    record = dir + "/run-" + n;
    // The command notes its process and, at its end, its status, where its
    // account may write: the recorder is ended once the command is, since
    // what the command left running (a server, pm2's daemon) would keep it
    // going.
    marks = (account.empty() ? dir : root) + "/.rootcalls-" + n;
    // In sh -c the first word after the script is $0, so the shell writes its pid to marks and the
    // command's status to marks.status.
    std::vector<std::string> marked = {"sh", "-c", "echo $$ > \"$0\"; \"$@\"; echo $? > \"$0.status\"", marks};
    // The inner command line names no account; the account goes to Wrap instead.
    auto cmd = commandLine("", envList(), umask, program, args);
    marked.insert(marked.end(), cmd.begin(), cmd.end());
    argv = rootcalls::Wrap(record, account, marked);
  }
  proc::Cmd c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.dir = root;
  if (input) {
    c.in = proc::Input::Bytes;
    c.input = *input;
  }
  c.out = proc::Output::Capture;
  c.err = proc::Output::Capture;
  std::atomic<bool> over{false};
  std::thread ender;
  // The ender watches the marks while Run blocks; it captures locals by reference, which holds
  // because it is joined before they go.
  if (!marks.empty()) ender = std::thread([&] { rootcalls::EndWithCommand(marks, over); });
  auto r = proc::Run(c);
  // Set before the join so the ender can stop once the command is done.
  over = true;
  if (ender.joinable()) ender.join();
  // Thrown only after the join: a joinable std::thread being destroyed would end the process.
  if (!r.started) throw std::runtime_error("cannot start " + program + ": " + r.err.Message());
  if (!record.empty()) {
    std::error_code ec;
    // With no status file (the command died before its echo) the exit code from Run stays.
    if (fs::exists(marks + ".status")) r.exitCode = std::atoi(ReadFile(marks + ".status").c_str());
    fs::remove(marks, ec);
    fs::remove(marks + ".status", ec);
    const passwd* pw = account.empty() ? nullptr : getpwnam(account.c_str());
    for (const auto& v : rootcalls::Violations(record, pw ? pw->pw_uid : geteuid())) {
      ADD_FAILURE() << "root acted by path below a folder another account can change: " << v;
    }
  }
  return RunResult{r.out, r.errText, r.exitCode};
}

std::unique_ptr<Background> Sandbox::Start(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& outFile, const std::string& errFile) {
  // In this script $0 is the sandbox root and $1, $2 the output files; after shift 2, "$@" is the
  // command line, run in root with its output sent to the files. Background sets no directory
  // itself, hence the cd.
  std::vector<std::string> argv = {"sh", "-c", "out=$1 err=$2; shift 2; cd \"$0\" && exec \"$@\" >\"$out\" 2>\"$err\"",
                                   root, outFile, errFile};
  auto cmd = commandLine(user, envList(), umask, program, args);
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return std::make_unique<Background>(argv);
}

RunResult Sandbox::Zun(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  return Run(Program("zun"), args, input);
}

Background::Background(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  // The strings are copied so the char pointers stay valid for the spawn.
  std::vector<std::string> store = argv;
  for (auto& a : store) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads /dev/null (flag 0 is O_RDONLY).
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id is its pid, which is what
  // kill(-pid_) in Stop relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored SIGPIPE is inherited across exec; this resets it to the default in the child.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp reports failure by its return value; pid_ -1 marks it.
  if (posix_spawnp(&pid_, cargv[0], &fa, &attr, cargv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

Background::~Background() { Stop(); }

// Polls every 10 ms. Returns the exit code, or 128 plus the signal as a shell reports it (SIGKILL
// gives 137), and -1 on timeout or a waitpid error. The status is kept once reaped, since the pid
// may be reused; Wait(0) checks just once.
int Background::Wait(int timeoutMs) {
  if (reaped_) return status_;
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      return status_;
    }
    // waitpid returning 0 means the child is still running.
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Background::Stop() {
  // A second Stop, including the destructor's, finds pid_ at -1 and does nothing.
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  int status;
  if (!reaped_) waitpid(pid_, &status, 0);
  // The rest of its group (holding files it inherited, a lock say) goes a
  // moment later; the caller counts on it being gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Inside a test's own pid namespace the test is process 1 and inherits
  // the group's orphans: reap them, or their zombies keep the group alive.
  while (std::chrono::steady_clock::now() < deadline) {
    while (waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    // kill with signal 0 fails once no process is left in the group.
    if (kill(-pid_, 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

Interactive::Interactive(Sandbox& sb, const std::string& program, const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  // The counter gives each instance its own files in the sandbox.
  std::string stem = sb.Path(".interactive-" + std::to_string(counter++));
  out_ = stem + ".out";
  err_ = stem + ".err";
  fifo_ = stem + ".in";
  if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_);
  if (!sb.user.empty()) sb.GiveToUser(fifo_);
  // The inner shell opens the pipe as standard input and execs the program; Start wraps it again
  // to send output to the files.
  std::vector<std::string> words = {"-c", "f=$1; shift; exec \"$@\" <\"$f\"", "sh", fifo_, program};
  words.insert(words.end(), args.begin(), args.end());
  bg_ = sb.Start("sh", words, out_, err_);
  // The run opens the pipe for reading once it starts; until then no
  // writer can open it without waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A nonblocking open for writing fails with ENXIO while nothing reads the pipe, so the wait can
  // poll with a deadline instead of blocking forever.
  while ((in_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the run did not open its input " + fifo_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Back to blocking, so a write in Type waits on a full pipe rather than failing.
  fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) & ~O_NONBLOCK);
}

Interactive::~Interactive() {
  // Closing gives the program end of input; bg_ is destroyed after this body, and its destructor
  // kills the group.
  if (in_ >= 0) close(in_);
}

// Rereads the whole error file on each poll and searches only standard error.
bool Interactive::WaitFor(const std::string& text, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// asked is the length of standard error already seen; a new question is one where it has grown
// past that and ends with ": ". With asked 40, the next prompt counts once the file is longer than
// 40 bytes and ends so. A run that has ended gives false at once.
bool Interactive::WaitForQuestion(size_t asked, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    std::string err = Err();
    if (err.size() > asked && err.ends_with(": ")) return true;
    if (bg_->Wait(0) >= 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Interactive::Type(const std::string& answer) {
  // A short write counts as failure; after Finish, in_ is -1 and this throws.
  if (in_ < 0 || write(in_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
    throw std::runtime_error("cannot type into the run");
  }
}

// Closing the pipe first lets a program reading to end of input finish; on timeout the group is
// killed and the status stays -1.
RunResult Interactive::Finish(int timeoutMs) {
  if (in_ >= 0) close(in_);
  in_ = -1;
  int status = bg_->Wait(timeoutMs);
  if (status < 0) bg_->Stop();
  return RunResult{ReadFile(out_), ReadFile(err_), status};
}

std::string Interactive::Err() const { return ReadFile(err_); }

std::string SourcePath(const std::string& rel) { return std::string(ZUN_E2E_SOURCE_DIR) + "/" + rel; }

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs as the harness, in its own environment and directory, outside any sandbox.
RunResult Sh(const std::string& script) {
  proc::Cmd c;
  c.program = "sh";
  c.args = {"-c", script};
  c.out = proc::Output::Capture;
  c.err = proc::Output::Capture;
  auto r = proc::Run(c);
  return RunResult{r.out, r.errText, r.exitCode};
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input) {
  proc::Cmd c;
  c.program = program;
  c.args = args;
  if (input) {
    c.in = proc::Input::Bytes;
    c.input = *input;
  }
  c.out = proc::Output::Capture;
  c.err = proc::Output::Capture;
  auto r = proc::Run(c);
  return RunResult{r.out, r.errText, r.exitCode};
}

// The last check after the deadline counts a file made during the final sleep; a timeout of 0
// checks once.
bool WaitForFile(const std::string& path, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(path);
}

// Counts matches that do not overlap: "aa" in "aaaa" gives 2.
size_t Count(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

RaceCounts ReportRace(const std::string& what, const std::string& sandbox, const std::string& racerOut,
                      const std::vector<std::string>& refusals) {
  std::set<std::string> reasons;
  for (std::string line : refusals) {
    // Replacing the sandbox path with <sandbox> lets refusals differing only in it fall into one
    // line of the set; an empty sandbox is skipped, since it would match everywhere.
    for (size_t at = line.find(sandbox); !sandbox.empty() && at != std::string::npos; at = line.find(sandbox, at)) {
      line.replace(at, sandbox.size(), "<sandbox>");
    }
    reasons.insert(line);
  }
  std::cout << "[race] " << what << ", " << refusals.size() << " refused or failed; racer " << racerOut;
  for (const auto& reason : reasons) std::cout << "[race]   " << reason << "\n";
  std::cout << std::flush;
  RaceCounts counts;
  // read is true only when both attempts and landed were parsed from the racer's output.
  counts.read = std::sscanf(racerOut.c_str(), "attempts=%lu landed=%lu", &counts.attempts, &counts.landed) == 2;
  return counts;
}

}  // namespace zun::e2e
