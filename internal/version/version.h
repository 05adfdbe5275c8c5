// Product identity and what the build records about itself: the build number
// (ZUN_BUILD, set by CMake), the source revision (commit, commit time,
// modified tree) and the platform it was built for, in Go's words
// (linux/amd64).
//
// The revision is written by revision.cmake into a generated revision.cpp on
// every build, rewritten only when it changes: nothing runs git at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zun::version {

inline constexpr std::string_view ProductName = "ZUN Host";
inline constexpr std::string_view Version = "1.0.2";

// The build number text; set by the build (ZUN_BUILD).
extern const char* const Build;

// Build as a decimal integer; empty when Build is empty or not a number.
std::optional<int> BuildNumber();

// The source revision recorded by the build (revision.cmake): the commit id,
// its commit time (RFC 3339) and whether the tree had uncommitted changes;
// empty texts and false when the build found no revision.
extern const char* const RevisionID;
extern const char* const RevisionTime;
extern const bool RevisionModified;

// The platform the program was built for, in the words Go uses
// ("linux"/"windows"/"darwin", "amd64"/"arm64"/...), and the operating
// system's display name ("Linux", "Windows", "macOS").
std::string_view TargetOS();
std::string_view TargetArch();
std::string_view OSDisplayName();

}  // namespace zun::version
