#include <cstdio>

#include "config/config.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

int main(int, char**) {
  zun::proc::IgnoreSigpipe();
  auto cfg = zun::config::Load();
  if (!cfg) {
    std::fputs(zun::strfmt::Sprintf("ERROR: loading configuration: %s\n", cfg.error().Message()).c_str(), stderr);
    return 1;
  }
  return 0;
}
