// Child processes: one runner for every outside program (argument vector,
// environment overlay, folder, input bytes, captured, merged or streamed
// output; captured text optionally bounded to its last bytes). No shell is
// ever started here unless the caller names one as the program.
//
// Entry points: Run, LookPath, CommandLine, IgnoreSigpipe, HoldTermination
// (interrupt, quit, hang-up and termination held over a change that must
// finish or be undone), StartDetached (Windows).
//
// On Windows the program is found through PATH and PATHEXT (absolute entries
// only), .bat/.cmd go through cmd, and an argument cmd would read again is
// refused; a start that wine fails to bring up at all is tried again, never a
// program that started.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace zun::proc {

enum class Input {
  Null,     // the null device
  Inherit,  // this process's standard input (the terminal)
  Bytes,    // Cmd::input, then end of input
};

enum class Output {
  Null,     // discarded
  Inherit,  // this process's stream
  Capture,  // collected into Outcome
  Merge,    // (standard error only) goes wherever standard output goes
  Stream,   // (standard output only) handed to Cmd::onOutput as it arrives
};

struct Cmd {
  std::string program;            // a name looked up on PATH, or a path
  std::vector<std::string> args;  // arguments after the program name
  // Variables set for the child on top of this process's environment; a
  // variable given here replaces the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;  // working folder; empty: this process's
  Input in = Input::Null;
  std::string input;
  Output out = Output::Null;
  Output err = Output::Null;
  // Receives standard output when out is Stream; an error stops the child.
  std::function<Error(std::string_view)> onOutput;
  // When not 0: captured text (out and errText) keeps only its last
  // keepLast bytes, after "...\n" when some were dropped, so a child that
  // floods a message stream costs bounded memory. 0 keeps everything.
  size_t keepLast = 0;
  // When not 0: a child still running after this many milliseconds is
  // killed (a program that waits on a named pipe or a hung mount must not
  // hold up a report), and err wraps ErrTimedOut.
  int timeoutMs = 0;
};

// What a child killed at its Cmd::timeoutMs failed with (found by errors::Is).
extern const Error ErrTimedOut;

struct Outcome {
  Error err;            // start failure, stream failure, or "exit status N"
  std::string out;      // captured standard output (with standard error when merged)
  std::string errText;  // captured standard error
  int exitCode = -1;    // -1 when not started or ended by a signal
  int signal = 0;       // (unix) the signal that ended it, else 0
  bool started = false;
};

Outcome Run(const Cmd& cmd);

// (Windows build only.) Starts the program and does not wait for it: its
// standard input, output and error are the null device whatever cmd says,
// no other handle of this process reaches it, and it has no console, so it
// outlives the run and holds nothing of it open. Only a failure to start
// is returned.
Error StartDetached(const Cmd& cmd);

// Resolves a program name the way Run does: a name holding a slash is taken
// as a path; otherwise the PATH entries are searched in order, skipping
// relative entries ("." or empty). Executable means: not a folder, and this
// user may execute it.
Result<std::string> LookPath(std::string_view name);

// The command line for messages: program and arguments separated by blanks.
std::string CommandLine(const Cmd& cmd);

// Ignores SIGPIPE for this process; children get the default back.
void IgnoreSigpipe();

// While one lives, the signals that end a run from the terminal or the
// system (interrupt, quit, hang-up, termination) wait, and one that came
// in the meantime takes effect when the outermost ends. For changes that
// must be finished or undone as a whole; children start with none held.
class HoldTermination {
 public:
  HoldTermination();
  ~HoldTermination();
  HoldTermination(const HoldTermination&) = delete;
  HoldTermination& operator=(const HoldTermination&) = delete;
};

// While one lives, the signals that end a run from the terminal or the
// system (interrupt, quit, hang-up, termination) are only noted, so that the
// run can stop its work and clean up; when it ends, the signal noted first
// takes effect (the run then ends as it would have). Blocking calls are
// interrupted, not resumed. Children start with the default dispositions.
class InterruptLatch {
 public:
  InterruptLatch();
  ~InterruptLatch();
  InterruptLatch(const InterruptLatch&) = delete;
  InterruptLatch& operator=(const InterruptLatch&) = delete;
};
// The signal an InterruptLatch noted; 0 when none came.
int Interrupted();

}  // namespace zun::proc
