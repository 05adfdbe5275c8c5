// Reading files that must be ordinary files: settings and records. Anything
// else in their place (a folder, a named pipe, a device such as /dev/zero)
// is refused before a byte is read, so a reader never waits on a pipe
// without a writer or runs on without end.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zun::osutil {

// Hands the file's content to onChunk piece by piece, in order; onChunk
// returns false to stop early (no error then). Errors: "open <path>: ..."
// when it cannot be opened (IsNotExist holds for a missing file), "read
// <path>: is a directory", "read <path>: not a regular file", and read
// failures as "read <path>: ...".
Error ReadRegularFile(const std::string& path, const std::function<bool(std::string_view)>& onChunk);

}  // namespace zun::osutil
