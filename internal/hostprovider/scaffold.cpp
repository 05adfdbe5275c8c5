// The reference file of a service's custom web-server folder: the rules for
// the operator's own *.conf files and a commented copy of the service block
// that the host files carry.
#include "pathutil/pathutil.h"
#include "provider.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

std::string renderCustomConfigExample(const std::string& providerName, const std::string& dir,
                                      const std::string& serviceConfig, bool copied) {
  const std::string equals = "# " + std::string(60, '=') + "\n";
  const std::string dashes = "# " + std::string(60, '-') + "\n";
  const std::string blank = "#\n";
  std::string out;
  out += equals;
  out += "# zun custom web-server config -- REFERENCE ONLY (not loaded)\n";
  out += equals;
  out += blank;
  out += "# This file is NOT active: it does not match the include pattern, *.conf.\n";
  out += "# zun regenerates it on every host write, so edits made here are lost.\n";
  out += "# Do not edit it in place.\n";
  out += blank;
  out += "# To add configuration, create a NEW file in this folder, for example:\n";
  out += blank;
  out += "#     " + pathutil::Join({dir, "myrules.conf"}) + "\n";
  out += blank;
  bool nginx = providerName == "nginx";
  if (nginx) {
    out += "# Every *.conf here is included INSIDE the service's server { } block,\n";
    out += "# right after zun's own directives.\n";
    out += blank;
    out += "# Rules:\n";
    out += "#   - New location blocks and directives may be ADDED.\n";
    out += "#   - A location that zun already emits (for example location / or\n";
    out += "#     location ~ \\.php) may NOT be redefined: nginx rejects duplicate\n";
    out += "#     locations with \"duplicate location\" on reload.\n";
  } else {
    out += "# Every *.conf here is included INSIDE the service's <VirtualHost>\n";
    out += "# (both :80 and :443), right after zun's own directives.\n";
    out += blank;
    out += "# Rules:\n";
    out += "#   - New directives and <Location> blocks may be ADDED.\n";
    out += "#   - Avoid directives that conflict with zun's (for example a second\n";
    out += "#     DirectoryIndex, or a SetHandler for .php).\n";
  }
  if (copied) {
    out += "#   - " + providerName + " runs as root here and reads root's copies of these files,\n";
    out += "#     taken each time zun writes the host's file: after changes, write it\n";
    out += "#     again (zun host add <host> --replace); a reload alone keeps the old copies.\n";
  } else {
    out += "#   - Reload after changes:  zun host reload\n";
  }
  out += blank;
  out += dashes;
  out += "# zun's current default for this service (for reference only):\n";
  out += dashes;
  out += blank;
  std::string_view block = serviceConfig;
  while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  if (!block.empty()) {
    for (const auto& line : strfmt::Split(block, "\n")) out += line.empty() ? blank : "# " + line + "\n";
  }
  out += blank;
  out += dashes;
  out += "# Example addition -- copy into a real *.conf file to use:\n";
  out += dashes;
  out += blank;
  if (nginx) {
    out += "# location = /healthz {\n";
    out += "#     default_type text/plain;\n";
    out += "#     return 200 \"ok\";\n";
    out += "# }\n";
  } else {
    out += "# <Location \"/healthz\">\n";
    out += "#     Require all granted\n";
    out += "# </Location>\n";
  }
  return out;
}

}  // namespace zun::hostprovider
