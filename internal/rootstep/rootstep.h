// The root boundary: every step taken with root rights, by a run that is root
// itself (certbot's renewal hook, root's login) or by a sudo step of an
// ordinary run, and the decisions of where such a step may act.
//
// The rule: root acts only through handles it opened without following a link
// that another account could change, and decides on what it holds. The rest of
// the code reaches root rights only through this package; osutil hands a root
// run's file calls here and makes no path-based call while root.
//
// - The walk (walk_unix.h: resolveForRoot) opens each name from the folder
//   before it without following links; a link is followed only when root's in
//   a folder only root can change. No path it checked is resolved again.
// - A root run's file steps (files_unix.h) act at entries of held folders:
//   created O_EXCL|O_NOFOLLOW, read only as regular files (in another
//   account's folder only with one link and readable by that folder's owner),
//   owners changed through the opened entry, what root makes in another
//   account's folder handed to that account.
// - A sudo step is one `sudo sh -c` script whose paths are positional
//   parameters; it pins itself in the folder the walk reached (cd -P, checked
//   with pwd -P and stat) and acts by name only in a folder no other account
//   can change (or, to remove a refused tree or change owners, the invoking
//   account's own folder). Owner changes carry --from=<owner seen>, so an
//   entry swapped in meanwhile is left alone.
// - sudo, sh and every program named to SudoCommand run by absolute paths
//   found in folders only root can change (RootProgram, RootSearchPath), never
//   one the operator's search path puts first.
// - A run asks its one consent question through the prompt the command layer
//   installs (SetElevationPrompt) before its first sudo step;
//   ConfirmElevationAnew asks again for a step the earlier answer could not
//   cover.
//
// Entry points: SudoCommand, SudoCommandIsolated, NonRootCanChange,
// RootOverNonRootFiles, IsWritableDir, RefusedForRoot, RootMayRun,
// RootProgram, SymlinkElevated, ReadTailPrivileged, GrantSearch.
//
// Windows never elevates a step itself: the consent is no question there, the
// elevated command is the plain one, and programs come from the search path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "proc/proc.h"

namespace zun::rootstep {

// The sentence that privilege-related errors and warnings end with.
#ifdef _WIN32
inline constexpr std::string_view kElevationHint =
    "Re-open your terminal (or PowerShell) as Administrator and re-run this command.";
#else
inline constexpr std::string_view kElevationHint = "Re-run with sudo, or as a user that can sudo.";
#endif

// ---- Refusals ----

// What every refusal of root's walk wraps (never made on Windows).
extern const Error errRefusedForRoot;
// A step refused because root rights would act where an account other
// than root could lead them (a link, a folder or a file of its choosing).
bool RefusedForRoot(const Error& err);
// Something other than a folder or a regular file where a file is written.
extern const Error errNotRegular;
Error NotRegular(const std::string& path);
// A write onto something that is not a file: no elevation changes that.
bool IsWrongKind(const Error& err);
// An elevated step that a signal from the terminal or the system ended
// (the run was interrupted): "interrupted (signal: interrupt)".
extern const Error errInterrupted;
// A refusal of the walk, a target of the wrong kind or an interrupted
// step: elevation cannot mend it, so the message carries no hint about it.
bool SudoCannotMend(const Error& err);

// ---- Consent and elevation ----

// Root on unix; on Windows a run from an Administrator terminal (the same
// test as IsElevated, which starts "net session" at every call).
bool IsRoot();
bool IsElevated();
#ifndef _WIN32
bool IsSudoElevated();
// The consent question; answers yes (true) or no. Installed once per run.
void SetElevationPrompt(std::function<bool(const std::string& reason)> prompt);
#endif
// The command that runs the program with root rights: the program itself
// when already root, else "sudo <program> <args...>" after the run's one
// consent question. On Windows always the plain command (a step needs an
// Administrator terminal instead). Streams are the null device until the
// caller sets them.
Result<proc::Cmd> SudoCommand(const std::string& program, const std::vector<std::string>& args);
// The same command run where each of the folders is fresh and private to
// it (a mount namespace of its own, a tmpfs over each folder), so that
// nothing it makes or writes there stays: a server's test that would leave
// its pid file behind. unshare, sh and mount are root's. Windows: the plain
// command.
Result<proc::Cmd> SudoCommandIsolated(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& folders);
// The run's consent question for a step the caller is about to take with
// root rights, naming it ("run '/usr/sbin/nginx -t'"), unless the run has
// answered it already or needs none (root; Windows); the elevated steps
// that follow ask nothing. A refusal now or earlier is "elevation
// declined; cancelled".
Error ConfirmElevation(const std::string& step);
// The same question for a step the run's earlier answer could not cover
// (it names what it takes only now): asked even when the run answered
// another step's already. A refusal declines the run's later steps too.
Error ConfirmElevationAnew(const std::string& step);

// ---- Where root may act ----

// A run with root rights (unix: the effective user is root) over a file or
// folder of the list that a non-root account owns or can write, or could
// replace (a folder above it, a link on the way to it): what such files
// name is not to be run with those rights. Always false on Windows.
bool RootOverNonRootFiles(const std::vector<std::string>& paths);
// Whether an account other than root could change the file at path (or
// make it, where it is missing): it owns it or may write it, or a folder
// above it or a link on the way to it. Always false on Windows.
bool NonRootCanChange(const std::string& path);
#ifndef _WIN32
// Whether this run may make files in the folder: a probe file made there
// and removed at once.
bool IsWritableDir(const std::string& dir);
#endif

// ---- Programs ----

// Whether a step with root rights may run the program at the absolute
// path: an executable that only root can change, in folders only root can
// change, with no link on the way that another account could change
// (NonRootCanChange). Windows: any executable file.
bool RootMayRun(const std::string& path);
// The program of that name that root may run (RootMayRun): the first of
// the search path's absolute folders, then /usr/local/sbin,
// /usr/local/bin, /usr/sbin, /usr/bin, /sbin and /bin, that has one; ""
// when none has. Windows: the search path's.
std::string RootProgram(const std::string& name);
// The folders root's steps may search for programs: those of
// /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin and /bin
// that exist and only root can change, joined with ":". Windows: "".
std::string RootSearchPath();

// ---- Reads ----

// The last maxBytes of a file that only root may read (a server's log),
// read with root rights after the run's consent, never through a link of
// another account's. Windows: refused (a run from an Administrator
// terminal reads it plainly).
Result<std::string> ReadTailPrivileged(const std::string& path, size_t maxBytes);

// ---- Grants ----

// Lets the account search the folder, a folder of another account's: an
// access-list entry "u:<account>:x" through setfacl when byACL, else (or
// where that fails) the other-search bit; with root rights, after the
// run's consent.
Error GrantSearch(const std::string& folder, const std::string& account, bool byACL);

// ---- What the file steps share with osutil ----

// Something a tree removal could not remove: a file, or a folder that stays
// with what is left in it.
struct Leftover {
  std::string path;
  Error err;
};

// What a privileged write does with the file it replaces.
struct WriteSpec {
  uint32_t mode = 0644;        // mode of a new file
  bool fixedMode = false;      // mode is also forced on a replaced file
  bool operatorOwned = false;  // the file belongs to the invoking user, also
                               // when written through sudo
};

// What a removal of trees with the sudo fallback leaves: each leftover
// (sorted by path), and the error of the elevated step when it ran and
// failed (declined included).
struct TreeRemoval {
  std::vector<Leftover> left;
  Error elevated;  // also the refusal of a path root rights may not reach
};

#ifndef _WIN32
// The elevated "ln -sfT": a symbolic link to target at link, replacing what
// is there unless it is a folder, for a folder only root may write.
Error SymlinkElevated(const std::string& target, const std::string& link);
#endif

}  // namespace zun::rootstep
