// Commands whose implementation has not landed yet. The dispatcher already
// routes them through their gates and lock; each answers with one error
// until its own file replaces the definition here.
#include "app.h"

namespace zun::cliapp {

namespace {
Error notAvailable(const char* word) { return Errorf("zun %s: not available yet", word); }
}  // namespace

Error App::cmdInfo(const Words&) { return notAvailable("info"); }
Error App::cmdSetup(const Words&) { return notAvailable("setup"); }
Verdict App::cmdHealth(const Words&, bool) { return {false, notAvailable("health")}; }
Error App::cmdCreate(const Words&) { return notAvailable("create"); }

}  // namespace zun::cliapp
