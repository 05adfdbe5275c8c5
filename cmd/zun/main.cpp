#include <cstdio>
#include <string>
#include <vector>

#include "cliapp/app.h"
#include "proc/proc.h"

int main(int argc, char** argv) {
  zun::proc::IgnoreSigpipe();
  auto app = zun::cliapp::App::New();
  if (!app) {
    std::string line = zun::cliapp::errorLine(app.error().Message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return (*app)->Run(std::vector<std::string>(argv + 1, argv + argc));
}
