// The setup family's own parts: the wizard's steps (each changes Cfg in
// place), the web server's own steps and a change of web server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cliapp/context.h"
#include "hostprovider/provider.h"

namespace zun::cliapp {

class SetupModule : public Context {
 public:
  explicit SetupModule(const Context& ctx) : Context(ctx) {}
  // createFirstWebsite: the create wizard, offered once setup is done.
  Error cmdSetup(const Words& words, const std::function<Error()>& createFirstWebsite);
  Error setupWebServer(bool configExisted, const std::string& recordedWebServer);
  // The web server's own steps once the configuration is saved: the
  // workers' way to ZUN_HOME, the sites that take the default host's
  // names, the default host, checked from the client's side.
  void setupServerSteps(const hostprovider::Provider& provider);
  void setupWorkersReach(const hostprovider::Provider& provider);
  // False when a rival the operator kept would make the server refuse the
  // default host; disabled: one was disabled.
  bool setupDefaultHostRivals(const hostprovider::Provider& provider, bool* disabled);
  // The default host, then what a name no site serves gets; disabled: a
  // rival went, which only a reload carries out.
  void setupDefaultHost(const hostprovider::Provider& provider, bool disabled);
  // The test and reload that take the disabled sites away; false (with a
  // warning) when they fail.
  bool reloadAfterDisabling(const hostprovider::Provider& provider);
  // A change of web server: refused (before anything is written) when the
  // hosts on the old one cannot move; moved (an error: nothing moved, the
  // new server as it was; unserved: what clients meet of the moved hosts
  // that are not answered by their sites), then the old server cleared.
  Error checkServerSwitch(const std::string& from, const std::string& to);
  Error moveHosts(const hostprovider::Provider& from, const hostprovider::Provider& to,
                  std::vector<std::string>* unserved);
  // next: the server that takes over (none without one).
  Error retireServer(const hostprovider::Provider& from, const hostprovider::Provider* next);
  // The web servers other than the configured one (and but), where zun's
  // files stay only when a switch was stopped after the configuration
  // named the new server: each is cleared as the switch clears the old.
  // Only while this workspace's mark of a switch is there, and only the
  // servers it names: files on a server this workspace never switched
  // from or to (another workspace's, say) are not its own.
  Error retireOtherServers(const hostprovider::Provider* configured, const std::string& but);
  // The mark a change of web server leaves in the workspace from before
  // its first step until the old server is cleared.
  std::string serverSwitchMark() const;
  void setupSSL(bool configExisted, const std::string& recordedSSL);
  void setupPHP(const std::string& recordedEndpoint);

 private:
  // The steps of cmdSetup. The environment and ZUN_HOME, asked; Cfg's
  // folders follow the root.
  Error setupWorkspaceRoot(bool configExisted);
  void printSetupSummary();
  // The hosts moved from the server left to the configured one, under the
  // mark of the switch; oldServer: the server left, when it is known.
  Error moveHostsOff(const std::string& leftServer, std::optional<hostprovider::Provider>* oldServer,
                     std::vector<std::string>* unserved);
  // The configuration saved and the workspace's folders made and owned.
  Error writeWorkspace();
  // The steps of setupPHP. The php-fpm program recorded and shown (its
  // installation's master configuration in fpmConf, when detected).
  std::string setupPHPFPMProgram(std::string* fpmConf);
  // The endpoint found or listed, as the operator took it; false: none
  // was taken.
  bool chooseDetectedEndpoint(const std::string& fpm, const std::string& fpmConf);
  // The endpoint typed (the recorded one by default), until it is one.
  void askPHPFPMEndpoint(const std::string& recordedEndpoint);
};

}  // namespace zun::cliapp
