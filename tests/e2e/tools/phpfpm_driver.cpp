// Test driver for the PHP-FPM routines, which no command reaches yet: runs
// one or more operations in one process (so the run's single consent
// question can be observed), each separated by the word "--".
//
//   versions                            the detected versions, one a line
//   write <version> <domain> <service> [<settings folder>]
//                                       writes the pool as the operator's
//                                       account, with php.ini and php-fpm.ini
//                                       from the folder when given
//   uptodate <version> <domain> <service> [<settings folder>]
//   render <version> <domain> <service> [<settings folder>]
//                                       prints the pool file write would write
//   remove <version> <domain> <service>
//   start <version>
//   running <version>                   "running" or "stopped"
//   alive <version> <domain> <service>  "alive" or "dead"
//
// Pools are written and removed for the workspace ZUN_HOME names.
// ZUN_TEST_HOMEBREW_ROOTS (colon-separated) points the Homebrew detection
// at a test tree; without it the program's own roots are used.
#include <string>
#include <vector>

#include "driver_common.h"
#include "osutil/osutil.h"
#include "phpfpm/phpfpm.h"
#include "strfmt/strfmt.h"

using namespace zun;

namespace {

using driver::out;

Result<phpfpm::Version> version(const std::string& number) {
  auto [v, found] = phpfpm::ResolveVersion(number);
  if (!found) return Fail(Errorf("PHP %s is not detected", number));
  return v;
}

Result<phpfpm::Pool> pool(const std::vector<std::string>& op) {
  auto v = version(op.at(1));
  if (!v) return Fail(v.error());
  auto account = phpfpm::CurrentUnixUser();
  if (!account) return Fail(account.error());
  phpfpm::Pool p;
  p.Domain = op.at(2);
  p.Service = op.at(3);
  p.Version = *v;
  p.User = account->user;
  p.Group = account->group;
  p.Workspace = phpfpm::WorkspaceOf(osutil::Getenv("ZUN_HOME"));
  if (op.size() > 4) {
    auto settings = phpfpm::LoadSettings(op[4] + "/php.ini");
    if (!settings) return Fail(settings.error());
    auto poolSettings = phpfpm::LoadPoolSettings(op[4] + "/php-fpm.ini");
    if (!poolSettings) return Fail(poolSettings.error());
    p.Settings = *settings;
    p.PoolSettings = *poolSettings;
  }
  return p;
}

Error runOp(const std::vector<std::string>& op) {
  const std::string& name = op.at(0);
  if (name == "versions") {
    for (const auto& v : phpfpm::DetectVersions()) {
      out.Write(strfmt::Sprintf("%s %s %s %s %s\n", v.Number, v.PoolDir, v.SockDir, v.FPMBin, v.ReloadUnit));
    }
    return {};
  }
  if (name == "render") {
    auto p = pool(op);
    if (!p) return p.error();
    out.Write(phpfpm::PoolFileContent(*p));
    return {};
  }
  if (name == "write" || name == "uptodate") {
    auto p = pool(op);
    if (!p) return p.error();
    if (name == "write") return phpfpm::WritePool(*p);
    auto state = phpfpm::PoolUpToDate(*p);
    out.Write(strfmt::Sprintf("upToDate=%v readable=%v\n", state.upToDate, state.readable));
    return {};
  }
  auto v = version(op.at(1));
  if (!v) return v.error();
  if (name == "remove") return phpfpm::RemovePool(*v, op.at(2), op.at(3), phpfpm::WorkspaceOf(osutil::Getenv("ZUN_HOME")));
  if (name == "start") return phpfpm::Start(*v);
  if (name == "running") {
    out.Write(phpfpm::IsRunning(*v) ? "running\n" : "stopped\n");
    return {};
  }
  if (name == "alive") {
    out.Write(phpfpm::PoolAlive(*v, op.at(2), op.at(3)) ? "alive\n" : "dead\n");
    return {};
  }
  return errors::New("unknown operation " + name);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string roots = osutil::Getenv("ZUN_TEST_HOMEBREW_ROOTS"); !roots.empty()) {
    phpfpm::Roots r;
    r.homebrew = strfmt::Split(roots, ":");
    phpfpm::SetRootsForTest(r);
  }
  return driver::RunOps(argc, argv, runOp);
}
