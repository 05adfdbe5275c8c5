// Temporary trees, scripts and a scoped search path for the phpfpm tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../testutil.h"

namespace zun::phpfpm::test {

// The path field is initialised from dir, so dir must stay declared first: members are built in
// declaration order, and swapping them would read the path of a directory not yet made.
struct TempDir {
  testutil::TempDir dir;
  std::string path = dir.path();
};

// Parent folders are created first, so a file can be written anywhere inside a fresh temporary
// tree. Binary mode writes the text byte for byte, with no newline translation.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The "#!/bin/sh" line is put in front of the given body. perm_options::add keeps the existing
// mode bits and turns on the execute bits, so the script can be run.
inline void WriteScript(const std::string& path, const std::string& text) {
  WriteFile(path, "#!/bin/sh\n" + text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
}

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : env_(name, value) {}

 private:
  testutil::ScopedEnv env_;
};

}  // namespace zun::phpfpm::test
