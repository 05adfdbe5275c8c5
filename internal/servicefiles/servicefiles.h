// Starter files of a new service: a public page set the web server can serve
// at once and, for node, go and python, a small program that answers on the
// service's port (health, API and public-file routes). Files are only ever
// added: an existing file is kept, and each is written whole (Create).
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zun::servicefiles {

// The whole starter set of the type in the service folder.
Error Create(const std::string& dir, const std::string& service, int port, const std::string& type);

// ---- Internal, exposed for tests ----

Error createPublicHTML(const std::string& dir, const std::string& service, const std::string& title);
// Writes a new file (mode 0644, folders made); an existing path is left as it is.
Error writeIfAbsent(const std::string& path, std::string_view content);

std::string publicHTML(const std::string& title, const std::string& service);
std::string exampleHTML(const std::string& title);
std::string nodeAppSource(const std::string& service, int port);
std::string packageJSON(const std::string& service);
std::string goModFile(const std::string& service);
std::string goMainSource(const std::string& service, int port);
std::string pythonAppSource(const std::string& service, int port);
std::string phpIndex(const std::string& service);

}  // namespace zun::servicefiles
