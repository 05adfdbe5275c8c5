// Commands whose implementation has not landed yet. The dispatcher already
// routes them through their gates and lock; each answers with one error
// until its own file replaces the definition here.
#include "app.h"

namespace zun::cliapp {

namespace {
Error notAvailable(const char* word) { return Errorf("zun %s: not available yet", word); }
}  // namespace

Error App::cmdUpgrade(const Words&) { return notAvailable("upgrade"); }

}  // namespace zun::cliapp
