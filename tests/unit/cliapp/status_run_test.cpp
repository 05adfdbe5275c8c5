// The boot-registration command picked from pm2's output.
#include <gtest/gtest.h>

#include "cliapp/app.h"

namespace zun::cliapp {
namespace {

TEST(Run, BootRegistrationCommandFromPM2Output) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[PM2] Init System found: systemd\n[PM2] To setup the Startup Script, copy/paste the following command:\n"
       "sudo env PATH=$PATH:/usr/bin /usr/lib/node_modules/pm2/bin/pm2 startup systemd -u op --hp /home/op\n",
       "sudo env PATH=$PATH:/usr/bin /usr/lib/node_modules/pm2/bin/pm2 startup systemd -u op --hp /home/op"},
      {"  \tsudo launchctl load x  \r\nsudo second\n", "sudo launchctl load x"},
      {"sudo \nsudox y\nsudo\n", ""},
      {"nothing to run\n", ""},
      {"", ""},
  };
  for (const auto& [output, command] : cases) EXPECT_EQ(extractSudoCommand(output), command) << output;
}

}  // namespace
}  // namespace zun::cliapp
