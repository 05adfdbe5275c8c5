// Test driver for the systemd branches of the reports: no service type is
// run by systemd, so the commands never reach them.
//   systemd <domain> <service>   the process check of that unit, then the
//                                verdict (the port check reads procKnown and
//                                procRunning afterwards: printed last)
//   info <word>                  zun info with node, go and python services
//                                run by systemd
#include "cliapp/app.h"
#include "cliapp/info_internal.h"
#include "cliapp/report_workspace.h"
#include "diagnosis/engine.h"
#include "domainmodel/names.h"
#include "driver_common.h"

using namespace zun;

int main(int argc, char** argv) {
  auto cfg = config::Load();
  if (!cfg) {
    driver::err.Write("ERROR: " + cfg.error().Message() + "\n");
    return 1;
  }
  cliapp::App app(std::move(*cfg), &driver::out, &driver::err, &driver::in);
  return driver::RunOps(argc, argv, [&](const std::vector<std::string>& op) -> Error {
    if (op.size() == 2 && op[0] == "info") {
      return cliapp::InfoModule(app).infoReport({op[1]}, [](std::string_view type) {
        return domainmodel::TemplateRequiresProcessSupervisor(type) ? std::string("systemd") : std::string();
      });
    }
    if (op.size() != 3 || op[0] != "systemd") return Errorf("unknown operation");
    diagnosis::diagnosis d(&driver::out, false, op[1] + "/" + op[2], app.Store.ServiceDir(op[1], op[2]));
    domainmodel::Service svc;
    svc.Name = op[2];
    svc.Type = "node";
    cliapp::ReportWorkspace ws(app);
    diagnosis::Engine(ws, &driver::out, false).diagProcessSystemd(d, op[1], svc);
    d.printVerdict();
    driver::out.Write(strfmt::Sprintf("procKnown=%v procRunning=%v\n", d.procKnown, d.procRunning));
    return {};
  });
}
