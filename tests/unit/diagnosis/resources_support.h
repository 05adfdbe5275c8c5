// The fixture and service references of the resource tests.
#pragma once

#include <filesystem>

#include "../testutil.h"
#include "diagnosis/resources.h"
#include "osutil/stream.h"

namespace zun::diagnosis {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

constexpr int64_t MiB = int64_t{1} << 20;
constexpr int64_t GiB = int64_t{1} << 30;

// An output in memory; the search path holds only bin.
struct Fixture {
  Fixture() : path("PATH", dir / "bin") { fs::create_directories(dir / "bin"); }
  TempDir dir;
  osutil::StringWriter out;
  ScopedEnv path;
};

domainmodel::ServiceRef ref(const std::string& domain, const std::string& name, const std::string& type,
                            const std::string& phpVersion = "") {
  domainmodel::ServiceRef r;
  r.Domain = domain;
  r.Service.Name = name;
  r.Service.Type = type;
  r.Service.Enabled = true;
  r.Service.PHPVersion = phpVersion;
  return r;
}

}  // namespace
}  // namespace zun::diagnosis
