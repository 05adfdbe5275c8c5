// Where the database programs live on Windows. The Windows table of program
// names and install folders is not filled in yet: until it is, no database
// tool is found in this build and the backups say so.
#include "dbbackup.h"

namespace zun::dbbackup {

ToolCandidates toolCandidates(std::string_view) { return {}; }

}  // namespace zun::dbbackup
