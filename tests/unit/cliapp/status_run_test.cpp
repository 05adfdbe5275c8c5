// The boot-registration command picked from pm2's output.
#include <gtest/gtest.h>

#include "cliapp/app.h"

namespace zun::cliapp {
namespace {

TEST(Run, BootRegistrationCommandFromPM2Output) {
  // The first line that, once trimmed of spaces, tabs and \r, starts with sudo followed by more
  // text is returned. A bare sudo, sudox, or no such line gives an empty string, and a second sudo
  // line is ignored.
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

// The registration must resurrect zun's pm2 home: pm2's --hp (which would
// make it <folder>/.pm2) gives way to PM2_HOME.
TEST(Run, BootRegistrationCommandForZunsPM2Home) {
  // PM2_HOME, single-quoted, is placed right after env, and env is added if it is missing. --hp
  // and everything after it are dropped, so a home path with a space leaves nothing behind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"env PATH=$PATH:/usr/bin /usr/lib/node_modules/pm2/bin/pm2 startup systemd -u op --hp /home/op",
       "env PM2_HOME='/srv/zun pm2' PATH=$PATH:/usr/bin /usr/lib/node_modules/pm2/bin/pm2 startup systemd -u op"},
      {"env PATH=$PATH:/usr/bin pm2 startup systemd -u op --hp /home/my op",
       "env PM2_HOME='/srv/zun pm2' PATH=$PATH:/usr/bin pm2 startup systemd -u op"},
      {"pm2 startup launchd -u op", "env PM2_HOME='/srv/zun pm2' pm2 startup launchd -u op"},
  };
  for (const auto& [printed, command] : cases) EXPECT_EQ(bootCommandForHome(printed, "/srv/zun pm2"), command);
  // A quote inside the home is written as '\'' so the value stays one shell word.
  EXPECT_EQ(bootCommandForHome("pm2 startup", "/h/it's"), "env PM2_HOME='/h/it'\\''s' pm2 startup");
}

// A unit or launchd file pm2 wrote counts only when it sets zun's pm2 home.
TEST(Run, BootFileOfZunsPM2Home) {
  const std::string unit =
      "[Service]\nUser=op\nEnvironment=PATH=/usr/bin\nEnvironment=PM2_HOME=/srv/pm2\nPIDFile=/srv/pm2/pm2.pid\n";
  const std::string plist =
      "<dict>\n  <key>PATH</key>\n  <string>/usr/bin</string>\n  <key>PM2_HOME</key>\n  <string>/srv/pm2</string>\n"
      "</dict>\n";
  // Either an Environment=PM2_HOME= line or a PM2_HOME plist key followed by its string value
  // counts. The value must equal the home exactly, so a parent, a longer path, or the home seen
  // only in PIDFile does not count.
  EXPECT_TRUE(bootFileResurrects(unit, "/srv/pm2"));
  EXPECT_TRUE(bootFileResurrects(plist, "/srv/pm2"));
  for (const std::string home : {"/home/op/.pm2", "/srv", "/srv/pm2/x"}) {
    EXPECT_FALSE(bootFileResurrects(unit, home)) << home;
    EXPECT_FALSE(bootFileResurrects(plist, home)) << home;
  }
  EXPECT_FALSE(bootFileResurrects("PIDFile=/srv/pm2/pm2.pid\n", "/srv/pm2"));
  EXPECT_FALSE(bootFileResurrects("", "/srv/pm2"));
}

}  // namespace
}  // namespace zun::cliapp
