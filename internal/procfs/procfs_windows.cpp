// Windows keeps no process table of this kind to read here: every question
// goes unanswered, and the callers say what they cannot tell.
#include "procfs.h"

namespace zun::procfs {

// Every reader answers with nullopt, an empty list or zero, the forms the header gives for
// "unknown", so callers here never see a process or socket.
std::vector<Pid> Pids() { return {}; }
std::optional<Stat> ReadStat(Pid) { return std::nullopt; }
std::optional<std::string> CommandLine(Pid) { return std::nullopt; }
std::optional<std::string> Environment(Pid) { return std::nullopt; }
std::optional<IDs> ReadIDs(Pid) { return std::nullopt; }
std::optional<std::string> Executable(Pid) { return std::nullopt; }
std::optional<std::string> WorkingFolder(Pid) { return std::nullopt; }
std::optional<int64_t> ResidentBytes(Pid) { return std::nullopt; }
std::optional<int64_t> OpenFilesLimit(Pid) { return std::nullopt; }
std::optional<std::chrono::nanoseconds> CPUTime(Pid) { return std::nullopt; }
std::optional<int64_t> StartMillis(Pid) { return std::nullopt; }
// False: no process is ever reported gone, so a caller waiting for an end is never told of one.
bool Ended(Pid) { return false; }
std::vector<Pid> Children(Pid) { return {}; }
// The process itself is the one member, as the Linux walk starts with it before finding children.
std::vector<Pid> Tree(Pid pid) { return {pid}; }
std::vector<Stat> Named(const std::vector<std::string>&) { return {}; }
std::vector<Pid> Matching(const std::function<bool(std::string_view)>&) { return {}; }
// nullopt reads as "descriptors not ours to see", not as "holds no socket".
std::optional<std::set<uint64_t>> SocketInodes(Pid) { return std::nullopt; }
std::optional<std::set<uint64_t>> TreeSocketInodes(Pid) { return std::nullopt; }
std::optional<Pid> SocketHolder(uint64_t) { return std::nullopt; }
std::optional<std::vector<Listener>> TCPListeners() { return std::nullopt; }
std::optional<std::vector<Listener>> TableListeners(const std::string&, bool) { return std::nullopt; }
// Plain lists: here an empty one cannot be told from no holder.
std::vector<FileLock> Locks() { return {}; }
std::vector<Pid> FileHolders(const std::string&) { return {}; }
std::optional<std::vector<Mount>> Mounts() { return std::nullopt; }
std::optional<CPUTimes> HostCPU() { return std::nullopt; }
std::optional<Memory> HostMemory() { return std::nullopt; }
// Zero is the header's value for an unknown count.
int OnlineCores() { return 0; }

}  // namespace zun::procfs
