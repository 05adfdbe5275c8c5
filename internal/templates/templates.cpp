/*
 * Builds the path "assets/<group>/<name>" and scans the embedded file list for an exact match.
 * When nothing matches, it checks whether the path is a folder so the error can tell a folder from
 * a missing file.
 */
#include "templates.h"

#include <cerrno>

namespace zun::templates {

namespace {

// Folders exist only as prefixes of the files' paths.
bool isFolder(std::string_view path) {
  for (const auto& f : embeddedFiles()) {
    // The '/' check keeps a sibling such as "assets/nginxx/a" from making "assets/nginx" count as
    // a folder.
    if (f.path.size() > path.size() && f.path.starts_with(path) && f.path[path.size()] == '/') return true;
  }
  return false;
}

}  // namespace

Result<std::string> Get(std::string_view group, std::string_view name) {
  std::string path = "assets/" + std::string(group) + "/" + std::string(name);
  for (const auto& f : embeddedFiles()) {
    if (f.path == path) return std::string(f.data);
  }
  Error readErr = isFolder(path) ? errors::PathError("read", path, EISDIR) : errors::PathError("open", path, ENOENT);
  return Fail(Errorf("template not found: %s/%s: %w", group, name, readErr));
}

}  // namespace zun::templates
