// Lexical path handling for slash-separated paths: joining and cleaning work
// on the text alone and never touch the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zun::pathutil {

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

}  // namespace zun::pathutil
