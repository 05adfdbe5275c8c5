// The common ground of the service suites: a sandbox for the test account
// with an initialised workspace and a pm2 home of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webserver_support.h"

namespace zun::e2e {

class ServiceSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces() || !CanRunAsTestUser()) GTEST_SKIP() << "needs root, the test account and netns-run.sh";
    sb = std::make_unique<Sandbox>(kTestUser);
    sb->InitWorkspace();
    sb->env["PM2_HOME"] = sb->root + "/pm2";
    sb->env["GOPROXY"] = "off";
  }

  RunResult zun(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    return sb->Zun(args, input);
  }
  void mustZun(const std::vector<std::string>& args) {
    auto r = zun(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // pm2's processes as the test account sees them (through the procman
  // driver): name -> status.
  std::map<std::string, std::string> processes() {
    auto r = sb->Run(Program("zun-procman-driver"), {"pm2-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      size_t status = line.find(" status=");
      if (status == std::string::npos) continue;
      out[line.substr(0, line.find(' '))] = line.substr(status + 8, line.find(' ', status + 1) - status - 8);
    }
    return out;
  }
  std::string domainDir() const { return sb->zunHome + "/domains/com-example"; }
  std::string serviceDir(const std::string& s) const { return domainDir() + "/" + s; }

  std::unique_ptr<Sandbox> sb;
};

}  // namespace zun::e2e
