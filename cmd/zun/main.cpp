#include "main.h"

#include <cstdio>

#include "cliapp/app.h"
#include "proc/proc.h"

int zunMain(const std::vector<std::string>& args) {
  zun::proc::IgnoreSigpipe();
  auto app = zun::cliapp::App::New();
  if (!app) {
    std::string line = zun::cliapp::errorLine(app.error().Message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return (*app)->Run(args);
}
