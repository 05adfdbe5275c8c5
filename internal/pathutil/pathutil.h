// Lexical path handling: joining and cleaning work on the text alone and never
// touch the file system. The functions at namespace level follow the build's
// own platform; both forms (posix::, windows:: with volumes and both
// separators) are also reachable by name, so either can be checked on any
// machine.
//
// windows::ExtendedLength gives a deep absolute path (248 bytes and more) its
// \\?\ form, cleaned first: the system takes that form literally, without its
// path-length limit.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zun::pathutil {

// Slash-separated paths.
namespace posix {
// Shortest equivalent path: duplicate slashes, "." and ".." elements
// resolved; "" becomes ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string Join(std::initializer_list<std::string_view> elements);
std::string Join(const std::vector<std::string>& elements);
// All but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view path);
// The last element, trailing slashes removed; "." for "", "/" for "/".
std::string Base(std::string_view path);
// The extension of the last element, from its last "." on; "" when none.
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
}  // namespace posix

// Windows paths: "\" and "/" both separate, results use "\"; a volume
// ("C:", or "\\server\share") leads the path and is kept as it is. Joining
// turns the forward slashes of its elements into backslashes.
namespace windows {
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> elements);
std::string Join(const std::vector<std::string>& elements);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Ext(std::string_view path);
// A volume followed by a separator ("C:\x"), or a UNC path.
bool IsAbs(std::string_view path);
// The leading "C:" or "\\server\share"; "" when none.
std::string VolumeName(std::string_view path);
// The system's ordinary calls refuse a path of MAX_PATH (260) characters or
// more, a folder's already from 248; the extended-length form
// ("\\?\C:\x", "\\?\UNC\server\share\x") has no such limit. That form
// also turns off the system's own reading of the path, so the path is
// cleaned first (forward slashes, "." and ".."). Only absolute paths of
// kExtendedLengthFrom bytes or more are converted: shorter ones keep the
// ordinary reading, relative ones cannot take the form, and a path already
// in a device or extended form ("\\.\", "\\?\") is left as it is.
inline constexpr size_t kExtendedLengthFrom = 248;
std::string ExtendedLength(std::string_view path);
}  // namespace windows

#ifdef _WIN32
using namespace windows;
inline constexpr char Separator = '\\';
#else
using namespace posix;
inline constexpr char Separator = '/';
#endif

}  // namespace zun::pathutil
