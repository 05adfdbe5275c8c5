// Shared set-up of the source-tree suites: a workspace with the domain
// com-example, git run with the sandbox's environment, bare repositories
// as origins, and the two independent zip readers (python's zipfile and
// Info-ZIP's unzip).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace zun::e2e {

// The two independent zip readers on their own, for archives made by any
// build: python's zipfile ("name|date_time|external_attr|create_system|
// compress_type" per entry, after its test of every entry when asked) and
// Info-ZIP's unzip.
std::vector<std::string> ZipfileEntries(const std::string& zip, bool testEntries = true);
std::vector<std::string> ZipfileNames(const std::string& zip, bool testEntries = true);
bool UnzipTestPasses(const std::string& zip);
std::vector<std::string> UnzipNames(const std::string& zip);

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // git with the sandbox's environment; the test fails when it fails.
  std::string git(const std::string& dir, const std::vector<std::string>& args);
  // A bare repository at path whose main branch holds the files, pushed
  // from a work clone at path + ".work" (kept for later commits).
  void makeOrigin(const std::string& path, const std::map<std::string, std::string>& files);
  // Commits the files in the origin's work clone and pushes them.
  void pushToOrigin(const std::string& origin, const std::map<std::string, std::string>& files);
  void writeFiles(const std::string& dir, const std::map<std::string, std::string>& files);

  // The archives written for com-example, sorted.
  std::vector<std::string> archives() const;
  // "name|date_time|external_attr|create_system|compress_type" per entry as
  // python's zipfile reads them, after its own test of every entry passed
  // (testEntries) or from the directory alone.
  std::vector<std::string> pythonEntries(const std::string& zip, bool testEntries = true);
  std::vector<std::string> pythonNames(const std::string& zip, bool testEntries = true);
  // unzip's test of every entry; true when it found no error.
  bool unzipTestPasses(const std::string& zip);
  std::vector<std::string> unzipNames(const std::string& zip);

  static uint32_t modeOf(const std::string& path);
  static bool exists(const std::string& path);

  Sandbox sb;
  std::string domainDir;
  std::string app;  // the service folder com-example/app (not created)
  std::string sourceDir;  // where archives of com-example go
};

}  // namespace zun::e2e
