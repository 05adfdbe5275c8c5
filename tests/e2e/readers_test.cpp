// Hostile settings files and records met by a real run: anything but a
// regular file in their place, files without end or of absurd size, deep
// nesting, numbers that do not fit their field and keys repeated in another
// letter case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "harness/harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

// Runs zun with 256 MiB of address space and a minute at most, so that a
// reader that swallows an endless file fails instead of taking the
// machine's memory, and one that waits on a pipe is stopped (status 124)
// instead of holding up the suite.
RunResult boundedZun(Sandbox& sb, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"--as=268435456", "--", "timeout", "60", Program("zun")};
  argv.insert(argv.end(), args.begin(), args.end());
  return sb.Run("prlimit", argv);
}

void makeFifo(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

// A file of zeros without a single line feed (sparse: costs no disk).
void makeHuge(const std::string& path, uintmax_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

TEST(SettingsFiles, OnlyRegularFilesWithBoundedLinesAreRead) {
  struct Case {
    std::string name;
    // Puts the file in place and returns its path.
    std::function<std::string(Sandbox&)> place;
    std::string reason;
  } cases[] = {
      {"configuration is /dev/zero",
       [](Sandbox& sb) {
         sb.env["ZUN_CONFIG_FILE"] = "/dev/zero";
         return std::string("/dev/zero");
       },
       "not a regular file"},
      {"configuration is a named pipe",
       [](Sandbox& sb) {
         makeFifo(sb.configFile);
         return sb.configFile;
       },
       "not a regular file"},
      {"configuration is 300 MB without a line feed",
       [](Sandbox& sb) {
         makeHuge(sb.configFile, 300u << 20);
         return sb.configFile;
       },
       "line longer than 64 KiB"},
      {"host.env is a named pipe",
       [](Sandbox& sb) {
         makeFifo(sb.zunHome + "/configs/host.env");
         return sb.zunHome + "/configs/host.env";
       },
       "not a regular file"},
      {"host.env links to /dev/zero",
       [](Sandbox& sb) {
         fs::create_directories(sb.zunHome + "/configs");
         fs::create_symlink("/dev/zero", sb.zunHome + "/configs/host.env");
         return sb.zunHome + "/configs/host.env";
       },
       "not a regular file"},
      {"host.env is 300 MB without a line feed",
       [](Sandbox& sb) {
         makeHuge(sb.zunHome + "/configs/host.env", 300u << 20);
         return sb.zunHome + "/configs/host.env";
       },
       "line longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    std::string path = c.place(sb);
    auto r = boundedZun(sb, {"help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: loading configuration: read " + path + ": " + c.reason + "\n");
  }
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.InitWorkspace();
    auto r = sb.Zun({"domain", "add", "com-example"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string domainDir() const { return sb.zunHome + "/domains/com-example"; }
  std::string record() const { return domainDir() + "/services.config.json"; }
  std::string ecosystem() const { return sb.Read(domainDir() + "/zun.config.json"); }

  Sandbox sb;
};

std::string nodeService(const std::string& members) {
  return R"({"domain": "com-example", "services": [{"name": "app", "enabled": true, "type": "node", )" + members +
         "}]}";
}

TEST_F(Records, BrokenRecordsFailTheCommandCleanly) {
  const std::string prefix = "ERROR: services.config.json for domain com-example: ";
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> place;
    std::string reason;
  } cases[] = {
      {"200,000 nested arrays",
       [](const std::string& path) {
         std::ofstream(path) << std::string(200000, '[') << std::string(200000, ']');
       },
       "parse error: nested deeper than 500 levels"},
      {"a port past the range of int",
       [](const std::string& path) { std::ofstream(path) << nodeService(R"("port": 4294967297)"); },
       "json: cannot unmarshal number 4294967297 into field port of type int"},
      {"a port with a fraction",
       [](const std::string& path) { std::ofstream(path) << nodeService(R"("port": 3000.0)"); },
       "json: cannot unmarshal number 3000.0 into field port of type int"},
      {"a port with an exponent",
       [](const std::string& path) { std::ofstream(path) << nodeService(R"("port": 1e3)"); },
       "json: cannot unmarshal number 1000.0 into field port of type int"},
      {"a named pipe",
       [](const std::string& path) {
         fs::remove(path);
         makeFifo(path);
       },
       "read {path}: not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_symlink("/dev/zero", path);
       },
       "read {path}: not a regular file"},
      {"17 MiB", [](const std::string& path) { makeHuge(path, 17u << 20); }, "read {path}: larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = ecosystem();
    c.place(record());
    auto r = boundedZun(sb, {"domain", "add", "com-example"});
    std::string reason = c.reason;
    if (auto at = reason.find("{path}"); at != std::string::npos) reason.replace(at, 6, record());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prefix + reason + "\n");
    EXPECT_EQ(ecosystem(), before);  // nothing was written from the broken record
    fs::remove(record());
  }
}

TEST_F(Records, NullRecordsAndKeysInAnotherCase) {
  struct Case {
    std::string name, record;
    bool hasApp;  // the ecosystem file carries the node service
    std::string port;
  } cases[] = {
      {"a record that is just null", "null", false, ""},
      {"a null service list", R"({"domain": "com-example", "services": null})", false, ""},
      {"the later of two keys in another case wins",
       R"({"services": [{"name": "app", "enabled": true, "type": "static", "Type": "node", "port": 3001,
                         "PORT": 3002}]})",
       true, "3002"},
      {"the later wins also when it is the lower-case one",
       R"({"services": [{"name": "app", "enabled": true, "Type": "static", "type": "node", "Port": 3002,
                         "port": 3001}]})",
       true, "3001"},
      {"a repeated key wins at its later place",
       R"({"services": [{"name": "app", "enabled": true, "type": "node", "Port": 3001, "port": 3002,
                         "PORT": 3003, "port": 3004}]})",
       true, "3004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.Write(record(), c.record);
    auto r = boundedZun(sb, {"domain", "add", "com-example"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Domain ready: com-example\n");
    EXPECT_EQ(r.err, "");
    std::string eco = ecosystem();
    EXPECT_EQ(eco.find("\"zun_com-example_app\"") != std::string::npos, c.hasApp) << eco;
    if (c.hasApp) {
      EXPECT_NE(eco.find("\"PORT\": \"" + c.port + "\""), std::string::npos) << eco;
    }
  }
}

// An answer without end on standard input (a line of zeros that never
// ends) fails the input: the picker stops at once with the input's error
// instead of reading until the memory is gone, and no cut piece of the
// line is taken for an answer.
TEST(StandardInput, AnEndlessLineEndsTheInput) {
  Sandbox sb;
  sb.InitWorkspace();
  auto r = sb.Run("prlimit", {"--as=268435456", "--", "timeout", "60", "sh", "-c", "exec \"$0\" path < /dev/zero",
                              Program("zun")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Select 1-1 (Enter to cancel): ERROR: standard input: line longer than 64 KiB\n"))
      << r.err.substr(0, 200);
}

}  // namespace
}  // namespace zun::e2e
