/*
 * Converts between UTF-8 and UTF-16 for the wide system calls and turns system error codes into
 * the program's errors. ErrnoOf maps a code to the errno the portable code tests for. ReasonOf
 * prefers that errno's wording and otherwise uses the system message. FromCode, PathError and
 * LinkError build errors from both. LookupEnv reads the environment through the wide API.
 */
#include <cerrno>
#include <vector>

#include "win32.h"

#include "pathutil/pathutil.h"

namespace zun::win32 {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with a null buffer, only measures the output length; the second call below
  // fills a string of exactly that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// ExtendedLength is applied to the UTF-8 text before conversion, so the prefix is added only when
// the path needs it.
std::wstring WidePath(std::string_view path) { return Wide(pathutil::windows::ExtendedLength(path)); }

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case WSAEACCES:
      return EACCES;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    // Codes with no errno equivalent give 0, and ReasonOf then falls back to the system's message.
    default:
      return 0;
  }
}

std::string ReasonOf(DWORD code) {
  // Using the errno's wording makes mapped codes read the same as on unix.
  if (int e = ErrnoOf(code)) return errors::ErrnoText(e);
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English where the system has it, as the rest of the program speaks it.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Language 0 lets the system choose its own language when no English text is installed.
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  // System messages end with a line break and usually a period, for example "Access is
  // denied.\r\n"; both are stripped.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // An empty result, from a failed lookup or a message of only trailing characters, becomes
  // "system error <code>".
  if (text.empty()) return "system error " + std::to_string(code);
  // Only a capital followed by a non-capital is lowered, so "The device is not ready" becomes "the
  // device...", while a leading acronym such as "RPC" keeps its case.
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error FromCode(DWORD code) { return Error::Make(ReasonOf(code), {}, ErrnoOf(code)); }

Error PathError(std::string_view op, std::string_view path, DWORD code) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(ReasonOf(code));
  return Error::Make(std::move(message), {}, ErrnoOf(code));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, DWORD code) {
  std::string message;
  message.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(ReasonOf(code));
  return Error::Make(std::move(message), {}, ErrnoOf(code));
}

bool LookupEnv(const char* name, std::string* value) {
  std::wstring wname = Wide(name);
  std::vector<wchar_t> buf(256);
  while (true) {
    // The error is cleared first so a zero return can be read: a set but empty variable leaves no
    // error, while an unset one reports ERROR_ENVVAR_NOT_FOUND.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      value->clear();
      // An empty value is set; an unset one reports its absence.
      return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    // When the value fits, n is its length without the terminator, so it is less than the buffer
    // size. Otherwise n is the size needed including the terminator.
    if (n < buf.size()) {
      *value = Narrow(std::wstring_view(buf.data(), n));
      return true;
    }
    // The loop retries after growing the buffer because the variable may change between calls.
    buf.resize(n);
  }
}

}  // namespace zun::win32
