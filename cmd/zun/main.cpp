#include "main.h"

#include "cliapp/app.h"
#include "osutil/stream.h"
#include "proc/proc.h"

int zunMain(const std::vector<std::string>& args) {
  zun::proc::IgnoreSigpipe();
  auto app = zun::cliapp::App::New();
  if (!app) {
    // Through the run's own writer, which a console takes as text.
    zun::osutil::FdWriter(2).Write(zun::cliapp::errorLine(app.error().Message()));
    return 1;
  }
  return (*app)->Run(args);
}
