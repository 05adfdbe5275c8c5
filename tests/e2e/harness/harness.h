// End-to-end test harness: runs the built zun binary (and the test drivers)
// as a child process in a fresh temporary HOME, ZUN_HOME, ZUN_CONFIG_FILE and
// TMPDIR, optionally as the unprivileged test account, feeding standard input
// and capturing standard output, standard error and the exit status apart.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zun::e2e {

// The unprivileged account with passwordless sudo made by the test set-up.
inline constexpr const char* kTestUser = "zuntest";

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// True when the tests run as root and the test account exists; tests that
// need it skip otherwise.
bool CanRunAsTestUser();
bool IsRoot();
// The test account's user id (and, equal on this set-up, group id).
uid_t TestUserUID();

// Path of a staged copy of a built program that every account may run.
// Programs: "zun" (from ZUN_BIN) and the drivers in ZUN_TEST_TOOLS.
std::string Program(const std::string& name);

class Background;

class Sandbox {
 public:
  // user: "" runs as the current account; otherwise as that account (the
  // sandbox's folders then belong to it).
  explicit Sandbox(const std::string& user = "");
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string root;        // the sandbox folder
  std::string home;        // HOME
  std::string zunHome;     // ZUN_HOME (not created)
  std::string configFile;  // ZUN_CONFIG_FILE (not created)
  std::string tmp;         // TMPDIR
  std::string user;

  // Variables set for every run; a value of std::nullopt removes a default.
  std::map<std::string, std::optional<std::string>> env;
  bool noColor = true;
  // The umask every run starts with (octal text); "" keeps the inherited one.
  std::string umask;

  // Runs zun with the words; input is fed on standard input (nullopt: the
  // null device).
  RunResult Zun(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt);
  // Runs any program with the sandbox's environment and account.
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt);
  // The same with another account ("" for the tests' own, root here): a
  // root-run hook in the sandbox's workspace, say.
  RunResult RunAs(const std::string& account, const std::string& program, const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt);

  // The command line that runs the program as Run does (account,
  // environment), for programs that must run in the background.
  std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) const;

  // Starts the program like Run, in the background, with standard output
  // and standard error going to the files (for commands that keep running,
  // such as following a log).
  std::unique_ptr<Background> Start(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& outFile, const std::string& errFile);

  std::string Path(const std::string& rel) const { return root + "/" + rel; }
  // Writes a file (folders made), owned by the sandbox's account.
  void Write(const std::string& path, const std::string& content) const;
  std::string Read(const std::string& path) const;
  void Mkdir(const std::string& path) const;
  // Creates the folders that make the workspace count as initialised.
  void InitWorkspace() const;
  // Makes the path and its contents belong to the sandbox's account.
  void GiveToUser(const std::string& path) const;

 private:
  std::vector<std::string> envList() const;
};

// A process that keeps running in the background until the object goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv);
  ~Background();
  // Kills its whole process group; returns once the group is gone.
  void Stop();
  // Waits at most timeoutMs for the process to end: its exit status (128
  // and the signal's number for one a signal ended), -1 when it still runs.
  int Wait(int timeoutMs);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// A run whose answers are typed as its questions appear: its standard
// input is a pipe the test writes to, its standard output and error go to
// files the test reads while it runs (a step taken while a question
// waits, say).
class Interactive {
 public:
  Interactive(Sandbox& sb, const std::string& program, const std::vector<std::string>& args);
  ~Interactive();
  Interactive(const Interactive&) = delete;
  Interactive& operator=(const Interactive&) = delete;
  // Waits at most timeoutMs until standard error holds the text.
  bool WaitFor(const std::string& text, int timeoutMs = 20000) const;
  // Waits at most timeoutMs until the run asks a question it has not been
  // answered yet (standard error, longer than asked, ends with ": "); false
  // when the run ended or the time is up.
  bool WaitForQuestion(size_t asked, int timeoutMs = 20000);
  // Types the answer (a line feed included where one is meant).
  void Type(const std::string& answer);
  // Ends the input and waits at most timeoutMs for the run to end; a run
  // still going then is killed (status -1).
  RunResult Finish(int timeoutMs = 120000);
  // The run's process group (the program and what it started).
  pid_t Group() const { return bg_->pid(); }
  std::string Err() const;

 private:
  std::string out_, err_, fifo_;
  int in_ = -1;
  std::unique_ptr<Background> bg_;
};

// A file of the test sources (golden files, fixtures), by path relative to
// tests/e2e.
std::string SourcePath(const std::string& rel);
std::string ReadFile(const std::string& path);

// Runs a command as the current account and returns its result (for set-up
// steps of the tests themselves).
RunResult Sh(const std::string& script);
// The same for a program and its arguments, without a shell.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt);

// Waits up to timeoutMs for the file to exist.
bool WaitForFile(const std::string& path, int timeoutMs);

// Number of non-overlapping occurrences of needle.
size_t Count(const std::string& haystack, const std::string& needle);

// What the osutil driver's "race" op counted ("attempts=<n> landed=<n>").
struct RaceCounts {
  unsigned long attempts = 0;
  unsigned long landed = 0;
  bool read = false;  // the line was there
};
// Shows a race in the test's log ("[race] ..." lines): what ran against the
// racer, how many of those steps were refused or failed and with which
// messages (the sandbox's folder shown as <sandbox>), and the racer's
// counts, which it returns.
RaceCounts ReportRace(const std::string& what, const std::string& sandbox, const std::string& racerOut,
                      const std::vector<std::string>& refusals);

}  // namespace zun::e2e
