// Commands whose implementation has not landed yet. The dispatcher already
// routes them through their gates and lock; each answers with one error
// until its own file replaces the definition here.
#include "app.h"

namespace zun::cliapp {

namespace {
Error notAvailable(const char* word) { return Errorf("zun %s: not available yet", word); }
}  // namespace

Error App::cmdVersion(bool) { return notAvailable("version"); }
Error App::cmdEnv(const Words&) { return notAvailable("env"); }
Error App::cmdRun(const Words&) { return notAvailable("run"); }
Error App::cmdSSL(const Words&, bool) { return notAvailable("ssl"); }
Error App::cmdInfo(const Words&) { return notAvailable("info"); }
Error App::cmdClean(const Words&) { return notAvailable("clean"); }
Error App::cmdReset(const Words&) { return notAvailable("reset"); }
Error App::cmdSetup(const Words&) { return notAvailable("setup"); }
Error App::cmdDeploy(const Words&) { return notAvailable("deploy"); }
Verdict App::cmdHealth(const Words&, bool) { return {false, notAvailable("health")}; }
Error App::cmdCreate(const Words&) { return notAvailable("create"); }
Verdict App::cmdDoctor(const Words&, bool) { return {false, notAvailable("doctor")}; }
Error App::cmdUpgrade(const Words&) { return notAvailable("upgrade"); }
Error App::cmdRollback(const Words&) { return notAvailable("rollback"); }

}  // namespace zun::cliapp
