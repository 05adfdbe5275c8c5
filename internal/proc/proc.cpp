#include "proc.h"

namespace zun::proc {

std::string CommandLine(const Cmd& cmd) {
  std::string line = cmd.program;
  for (const auto& a : cmd.args) {
    line += ' ';
    line += a;
  }
  return line;
}

}  // namespace zun::proc
