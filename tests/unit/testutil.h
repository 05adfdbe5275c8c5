// Small fixtures shared by the unit tests: a temporary folder that is removed
// afterwards and an environment variable set for one test. On Windows
// (under wine) paths use backslashes, as the program's own joins do, and
// variables are set in the process's environment block, which the program
// reads and its children inherit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#endif

namespace zun::testutil {

#ifdef _WIN32
inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::optional<std::string> getEnv(const char* name) {
  wchar_t buf[32768];
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buf, 32768);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return narrow(std::wstring(buf, n));
}

inline void setEnv(const char* name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}
#else
inline std::optional<std::string> getEnv(const char* name) {
  if (const char* v = getenv(name)) return std::string(v);
  return std::nullopt;
}

inline void setEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}
#endif

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    static std::atomic<unsigned> counter{0};
    std::string base = narrow(std::filesystem::temp_directory_path().wstring());
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    for (unsigned i = 0;; ++i) {
      path_ = base + "\\zun-unit-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
      if (CreateDirectoryW(widen(path_).c_str(), nullptr) || i > 1000) break;
    }
#else
    std::string base = std::filesystem::temp_directory_path().string() + "/zun-unit-XXXXXX";
    path_ = mkdtemp(base.data());
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(fsPath(path_), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(fsPath(path_), ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
#ifdef _WIN32
    std::string r = rel;
    for (char& c : r) {
      if (c == '/') c = '\\';
    }
    return path_ + "\\" + r;
#else
    return path_ + "/" + rel;
#endif
  }

  static std::filesystem::path fsPath(const std::string& utf8) {
#ifdef _WIN32
    return std::filesystem::path(widen(utf8));
#else
    return std::filesystem::path(utf8);
#endif
  }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name), old_(getEnv(name)) {
    setEnv(name, value);
  }
  ~ScopedEnv() { setEnv(name_.c_str(), old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(TempDir::fsPath(path).parent_path());
  std::ofstream(TempDir::fsPath(path), std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(TempDir::fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zun::testutil
