// TCP listeners on Windows, through Winsock.
#include "sockets.h"
#include "win32/win32.h"

namespace zun::osutil {

Error listenOnce(const sockaddr* sa, int len, const std::string& addr) {
  // Winsock is started once per process and left for the process's end.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return win32::PathError("listen tcp", addr, static_cast<DWORD>(started));
  SOCKET s = WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return win32::PathError("listen tcp", addr, static_cast<DWORD>(WSAGetLastError()));
  // Not SO_REUSEADDR: on Windows it lets a bind succeed over a live
  // listener. Exclusive use makes a port that anyone holds count as taken.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  DWORD err = 0;
  if (bind(s, sa, len) != 0 || listen(s, 1) != 0) err = static_cast<DWORD>(WSAGetLastError());
  closesocket(s);
  if (err != 0) return win32::PathError("listen tcp", addr, err);
  return {};
}

Error DialLocal(const std::string& endpoint, int timeoutMs) {
  // A pipe's server is there when the name exists; WaitNamedPipe waits for
  // a free instance of it at most that long.
  std::wstring name = win32::Wide(endpoint);
  if (WaitNamedPipeW(name.c_str(), static_cast<DWORD>(timeoutMs > 0 ? timeoutMs : 1))) return {};
  DWORD err = GetLastError();
  if (err == ERROR_SEM_TIMEOUT) return {};  // every instance is busy: a server answers
  return win32::PathError("dial pipe", endpoint, err);
}

}  // namespace zun::osutil
