// What several families know of a service's runtime: the programs a type
// needs, ports, pm2's boot registration, and the marks of an unfinished add.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cliapp/context.h"
#include "errors/errors.h"
#include "phpfpm/phpfpm.h"
#include "systemd/systemd.h"

namespace zun::cliapp {

// The name is on the search path.
bool commandExists(const std::string& name);
// The full path of python3 on the search path, else of python, else "python3".
std::string pythonBinary();
// The installed runtime's version for a service type ("not installed" when
// its program is missing; "" for types without a runtime).
std::string runtimeVersionLabel(const std::string& serviceType);
// The versions' numbers in the order given, joined by ", ".
std::string phpVersionNumbers(const std::vector<phpfpm::Version>& versions);
// A TCP listener cannot be opened on the port on a loopback address or the
// wildcard of either family.
bool portInUse(int port);
// pm2's restart counters of the service's process set to zero (`pm2
// reset`) after a start of zun's; a failure changes nothing.
void resetPM2Counters(const std::string& domain, const std::string& service);
// 3000 when the port is below 1.
int portOrDefault(int port);
// The port of --port: the decimal integer at the start of the value
// (blanks and a sign allowed, text after the digits ignored); an error for a
// value without one or outside 1 to 65535.
Result<int> parsePortFlag(const std::string& value);
// An entry point names a path inside the service folder: relative, no ".."
// segment, no control character, not the folder itself.
Error checkEntryPoint(const std::string& entry);
// ExecStart's words as systemd reads them: "$" doubled, and a word with a
// blank, a quote, a backslash or ";" double-quoted.
std::string systemdExecWord(const std::string& word);

// What an add that did not finish was making: the type, and for php the
// PHP-FPM version of its pool ("" for the host-wide endpoint).
struct UnfinishedAdd {
  std::string type;
  std::string phpVersion;
};

// The process manager a service type runs under ("pm2", "systemd" or "")
// is diagnosis's ProcessRule: service status and run take it as a
// parameter: the commands use domainmodel::ProcessProviderFor, and tests
// name systemd for some types.

// The account with this user id exists and is a per-service pool account
// (its name begins with "zun_").
bool isServiceAccountUID(uint32_t uid);
// The pool accounts that own entries under the folder, each once, in the
// order first met (links not followed; what cannot be visited is skipped).
std::vector<uint32_t> poolAccountUIDsUnder(const std::string& dir);
// The first line of pm2 startup's output that is a sudo command; "" when none.
std::string extractSudoCommand(std::string_view output);
// pm2 is registered to start at boot for the current user, resurrecting
// zun's pm2 home.
bool pm2StartupRegistered();
// The text of a systemd unit or launchd file pm2 wrote sets PM2_HOME to home.
bool bootFileResurrects(std::string_view text, const std::string& home);
// pm2 startup's command (without its "sudo ") made to register the pm2
// home given: pm2's --hp option dropped and PM2_HOME set.
std::string bootCommandForHome(const std::string& command, const std::string& home);
// The current user's login name, else $USER.
std::string currentUsername();
// The elevated step of pm2's boot registration, from the command pm2
// startup prints (without its "sudo "): env with the pm2 home and a search
// path of folders only root can change, then node and pm2's script by the
// absolute paths they resolve to, "startup", the init system pm2 named and
// the account. Refused, with the printed command for the operator to
// review and run, when an account other than root can change node or
// pm2's script (an npm prefix in a home folder).
struct Pm2BootStep {
  std::string program;
  std::vector<std::string> args;
};
Result<Pm2BootStep> pm2BootCommand(const std::string& printed, const std::string& home, const std::string& user);

// A service's runtime as service, create, run and deploy prepare it.
class ServiceRuntimeModule : public Context {
 public:
  explicit ServiceRuntimeModule(const Context& ctx) : Context(ctx) {}
  Error requireTemplateRuntime(const std::string& serviceType);
  Error requireNodeRuntime();
  Error requireGoRuntime();
  Error requirePythonRuntime();
  Error requirePHPRuntime();
  // The PHP-FPM version of a new php service's own pool; "" for none.
  Result<std::string> resolvePHPVersion(const std::string& requested, bool noPool);
  Error requireServiceExists(const std::string& domain, const std::string& service);
  // An add leaves <domain folder>/.zun-adding-<service> from before it makes
  // the service folder until it is done, so a later add knows the folder
  // and record as its own and finishes them.
  std::string unfinishedAddMarker(const std::string& domain, const std::string& service) const;
  std::optional<UnfinishedAdd> findUnfinishedAdd(const std::string& domain, const std::string& service) const;
  Error markUnfinishedAdd(const std::string& domain, const std::string& service, const UnfinishedAdd& add);
  Error clearUnfinishedAdd(const std::string& domain, const std::string& service);
  // The add that finishes an unfinished one, with what it recorded.
  std::string finishAddCommand(const std::string& domain, const std::string& service, const UnfinishedAdd& add);
  // The removal that clears a service, --cascade when it records hosts.
  std::string clearServiceCommand(const std::string& domain, const std::string& service);
  bool usesPerServicePHPFPM(const std::string& domain, const std::string& service);
  Error buildGoService(const std::string& dir, const std::string& entry);
  systemd::Unit systemdUnitFor(const std::string& domain, const std::string& service, const std::string& serviceType,
                               const std::string& entry);
  Error startWrittenProcess(const std::string& domain, const std::string& service, const std::string& processManager);
  // Waits, bounded, until the started pm2 process is online, has kept its
  // pid for a moment and its port accepts connections; the error says why
  // it did not.
  Error awaitPM2Start(const std::string& domain, const std::string& service);
  Result<int> findNextPort(int start);
};

}  // namespace zun::cliapp
