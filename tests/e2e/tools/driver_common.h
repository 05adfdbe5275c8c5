// Shared by the test drivers: the streams and the consent question, asked
// the way the program asks it.
#pragma once

#include <string>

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
  in.ReadLine(&line);
  std::string answer = strfmt::ToLower(strfmt::TrimSpace(line));
  return answer.empty() || answer == "y" || answer == "yes";
}

}  // namespace zun::driver
