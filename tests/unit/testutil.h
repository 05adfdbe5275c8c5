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
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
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

#ifndef _WIN32
// A listener on a free port of the IPv6 loopback alone (IPV6_V6ONLY), held
// while the object lives; ok() is false where the machine has no ::1.
class IPv6LoopbackListener {
 public:
  IPv6LoopbackListener() {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin6_port);
    }
  }
  ~IPv6LoopbackListener() { Close(); }
  IPv6LoopbackListener(const IPv6LoopbackListener&) = delete;
  IPv6LoopbackListener& operator=(const IPv6LoopbackListener&) = delete;
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};
#endif

}  // namespace zun::testutil
