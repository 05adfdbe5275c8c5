/*
 * Holds the error that marks a timed-out child and builds the blank-joined command line for
 * messages.
 */
#include "proc.h"

namespace zun::proc {

const Error ErrTimedOut = errors::New("killed: still running");

std::string CommandLine(const Cmd& cmd) {
  std::string line = cmd.program;
  for (const auto& a : cmd.args) {
    line += ' ';
    line += a;
  }
  return line;
}

}  // namespace zun::proc
