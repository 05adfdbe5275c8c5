// Fills "{{KEY}}" placeholders of a template in one pass: a value is never
// scanned again, so text from a record cannot add a placeholder.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zun::render {

using Vars = std::map<std::string, std::string>;

// Every "{{K}}" whose K is a key of vars becomes its value; the text is read
// once, so a value is never searched for placeholders itself. Unknown
// placeholders stay as written.
std::string Render(std::string_view src, const Vars& vars);

}  // namespace zun::render
