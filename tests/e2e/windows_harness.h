// What the end-to-end tests of the Windows build share: zun.exe run under
// wine through the launcher (tests/windows/launcher.cpp) in a sandbox of
// its own, paths as wine shows them, and a program kept running on pipes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "proc/proc.h"

extern char** environ;

namespace zun::e2e {
namespace winsupport {
namespace fs = std::filesystem;

inline std::string required(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run this from the Windows build's CTest");
  return v;
}

// The launcher's status when it could not make its mark and so started
// nothing (tests/windows/launcher.cpp).
inline constexpr int kLauncherNoMark = 124;

// wine shows the unix root as drive Z:.
inline std::string winPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Runs a program with its output captured apart; input, when given, is its
// whole standard input (else the null device).
inline RunResult run(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt) {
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

// A workspace for zun.exe: a home folder, a temporary folder and a folder
// of stand-ins first on its search path.
class WinSandbox {
 public:
  WinSandbox() {
    std::string base = "/tmp/zun-win-e2e-XXXXXX";
    root = mkdtemp(base.data());
    for (const char* sub : {"home", "tmp", "bin", "ProgramData"}) fs::create_directories(root + "/" + sub);
    StandIn("net", 2);
    vars = {
        {"USERPROFILE", winPath(root + "/home")},
        {"ProgramData", winPath(root + "/ProgramData")},
        {"TMPDIR", winPath(root + "/tmp")},
        {"PATH", winPath(root + "/bin") + ";C:\\windows\\system32;C:\\windows"},
        {"NO_COLOR", "1"},
    };
  }
  ~WinSandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  WinSandbox(const WinSandbox&) = delete;
  WinSandbox& operator=(const WinSandbox&) = delete;

  // A stand-in program of that name in the sandbox's bin folder, answering
  // with the exit status.
  void StandIn(const std::string& name, int exitCode) {
    fs::copy_file(required("ZUN_WIN_TOOLS") + "/standin.exe", root + "/bin/" + name + ".exe",
                  fs::copy_options::overwrite_existing);
    std::ofstream(root + "/bin/" + name + ".exit") << exitCode;
  }

  // Creates the folders that make a workspace count as initialised.
  void InitWorkspace(const std::string& zunHome) const {
    for (const char* sub : {"domains", "backups", "configs", "logs", "ssl"}) fs::create_directories(zunHome + "/" + sub);
  }

  // The arguments of wine for a Windows program run through the launcher
  // with the sandbox's variables.
  std::vector<std::string> launch(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> out = {required("ZUN_WIN_TOOLS") + "/launcher.exe"};
    for (const auto& [k, v] : vars) out.push_back(v ? k + "=" + *v : "-" + k);
    out.push_back("--");
    out.push_back(winPath(program));
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  // Under load wine now and then ends before the launcher has run (status
  // 1, nothing printed): nothing of zun ran then, and the run is tried
  // again, a bounded number of times. The launcher's mark tells the cases
  // apart, so a run of zun itself is never repeated: the launcher makes it
  // before it starts zun, and starts nothing when it cannot make it
  // (kLauncherNoMark, which is not tried again).
  RunResult Zun(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
    // One mark per run: runs may overlap.
    static std::atomic<int> runs{0};
    const std::string mark = root + "/launched-" + std::to_string(++runs);
    for (int attempt = 1;; ++attempt) {
      std::error_code ec;
      std::vector<std::string> argv = launch(required("ZUN_WIN_BIN"), args);
      argv.insert(argv.begin() + 1, "--mark=" + winPath(mark));
      RunResult r = run("wine", argv, input);
      if (fs::remove(mark, ec) || r.status == kLauncherNoMark || attempt == 3) return r;
    }
  }

  // zun.exe on a console of its own, as in a terminal window (the
  // launcher's --console): the input is typed there (Enter is "\r"), and
  // out is what the console shows as its terminal stream (lines end in
  // CR LF, between control sequences; blanks that end a line may come as
  // cursor moves). err stays empty.
  RunResult ZunOnConsole(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> argv = launch(required("ZUN_WIN_BIN"), args);
    argv.insert(argv.begin() + 1, "--console");
    return run("wine", argv, input);
  }

  std::string root;
  // What the launcher sets for zun.exe; nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> vars;
};

// A program that keeps running in the background with its standard input
// and output on pipes.
class Piped {
 public:
  explicit Piped(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> store = argv;
    std::vector<char*> cargv;
    for (auto& a : store) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Piped() { Finish(); }
  // The first line it prints (without its line end).
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // Ends its input and waits for it; its exit status.
  int Finish() {
    if (pid_ < 0) return -1;
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

inline std::string readFile(const std::string& path) { return ReadFile(path); }

}  // namespace winsupport
}  // namespace zun::e2e
