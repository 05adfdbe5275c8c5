// Product identity and the build number set when the program is built.
#pragma once

#include <optional>
#include <string_view>

namespace zun::version {

inline constexpr std::string_view ProductName = "ZUN Host";
inline constexpr std::string_view Version = "1.0.2";

// The build number text; set by the build (ZUN_BUILD).
extern const char* const Build;

// Build as a decimal integer; empty when Build is empty or not a number.
std::optional<int> BuildNumber();

}  // namespace zun::version
