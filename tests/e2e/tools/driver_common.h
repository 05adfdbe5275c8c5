// Shared by the test drivers: the streams and the consent question, asked
// the way the program asks it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "osutil/osutil.h"
#include "osutil/stream.h"
#include "strfmt/strfmt.h"

namespace zun::driver {

inline osutil::FdWriter out(1);
inline osutil::FdWriter err(2);
inline osutil::LineReader in(0);

inline bool consent(const std::string& reason) {
  err.Write(strfmt::Sprintf("zun needs to %s [Y/n]: ", reason));
  std::string line;
  // Only an answer that was read is consent: the end of input is no.
  if (!in.ReadLine(&line) && line.empty()) return false;
  std::string answer = strfmt::ToLower(strfmt::TrimSpace(line));
  return answer.empty() || answer == "y" || answer == "yes";
}

// Runs the operations given on the command line, separated by "--", in one
// process; a failed operation prints "ERROR: " and its message (as zun
// prints it: controls as \xNN, continuations indented) and makes the
// status 1, and the next operation still runs.
inline int RunOps(int argc, char** argv, const std::function<Error(const std::vector<std::string>&)>& runOp) {
  proc::IgnoreSigpipe();
  rootstep::SetElevationPrompt(consent);
  std::vector<std::vector<std::string>> ops(1);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      ops.emplace_back();
    } else {
      ops.back().push_back(argv[i]);
    }
  }
  int status = 0;
  for (const auto& op : ops) {
    if (op.empty()) continue;
    if (auto e = runOp(op)) {
      err.Write("ERROR: " + strfmt::EscapeLines(e.Message(), "       ") + "\n");
      status = 1;
    }
  }
  return status;
}

}  // namespace zun::driver
