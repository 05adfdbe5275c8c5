// The web-server templates, compiled into the program by embed.cmake (a
// generated source): a read-only tree under "assets/" whose files are read by
// group and name (Get).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zun::templates {

// The text of assets/<group>/<name>. Groups: "nginx" and "apache" (service
// blocks and the default host), "webserver/nginx" and "webserver/apache"
// (the host files).
Result<std::string> Get(std::string_view group, std::string_view name);

// One file of the tree (path relative to the tree's parent, "assets/...").
struct embeddedFile {
  std::string_view path;
  std::string_view data;
};
// Every embedded file, sorted by path (the generated source).
const std::vector<embeddedFile>& embeddedFiles();

}  // namespace zun::templates
