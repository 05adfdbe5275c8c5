// Helpers of the Windows unit tests (they run under wine): the stand-in
// programs built beside the test programs, and what a stand-in recorded.
#pragma once

#include <windows.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil.h"

namespace zun::testutil {

// The folder of the running test program, where the helpers are built.
inline std::string testBinDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = narrow(std::wstring(self, n));
  return path.substr(0, path.find_last_of('\\'));
}

// A copy of the stand-in program under a name of its own in a folder of
// its own: what it answers is set through files beside it, what it was
// given is read back from its record.
class StandIn {
 public:
  StandIn(const std::string& dir, const std::string& name) : dir_(dir), name_(name) {
    std::filesystem::create_directories(TempDir::fsPath(dir));
    std::filesystem::copy_file(TempDir::fsPath(testBinDir() + "\\standin.exe"), TempDir::fsPath(exe()),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string exe() const { return dir_ + "\\" + name_ + ".exe"; }
  void answer(int exitCode, const std::string& out = "", const std::string& err = "") const {
    writeText(base() + ".exit", std::to_string(exitCode));
    writeText(base() + ".out", out);
    writeText(base() + ".err", err);
  }
  // One record per run, oldest first.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::string text = readText(base() + ".calls");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

 private:
  std::string base() const { return dir_ + "\\" + name_; }
  std::string dir_, name_;
};

// The argument words a record shows after the program's own name.
inline std::vector<std::string> recordedArgs(const nlohmann::json& call) {
  std::vector<std::string> args;
  for (size_t i = 1; i < call["argv"].size(); ++i) args.push_back(call["argv"][i].get<std::string>());
  return args;
}

}  // namespace zun::testutil
