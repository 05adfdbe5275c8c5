// Child processes on Windows: CreateProcessW with a command line quoted the
// way the C runtime splits it, a UTF-16 environment block, and pipes drained
// by threads. The program is found by LookPath, never by CreateProcess's own
// search (which would try the current folder first).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <thread>

#include "proc.h"
#include "win32/win32.h"

namespace zun::proc {
namespace {

using win32::Handle;

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isAbsolute(std::string_view p) {
  if (p.size() >= 3 && p[1] == ':' && isSep(p[2])) return true;
  return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool hasSuffixFold(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

// An existing entry that is not a folder.
bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(win32::WidePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> pathExts() {
  std::string env;
  std::vector<std::string> exts;
  if (win32::LookupEnv("PATHEXT", &env)) {
    size_t start = 0;
    while (start <= env.size()) {
      size_t end = env.find(';', start);
      if (end == std::string::npos) end = env.size();
      std::string e = lower(env.substr(start, end - start));
      start = end + 1;
      if (e.empty()) continue;
      if (e[0] != '.') e = "." + e;
      exts.push_back(e);
    }
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// The file itself when its name has an extension, else (or when it does not
// exist) the first of file + ext that exists.
std::optional<std::string> findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  size_t lastSep = file.find_last_of("\\/:");
  size_t dot = file.rfind('.');
  bool hasExt = dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep);
  if (hasExt && isFile(file)) return file;
  for (const auto& e : exts) {
    if (isFile(file + e)) return file + e;
  }
  return std::nullopt;
}

// One argument as the C runtime's command-line splitter reads it back:
// quoted when it holds a blank or is empty; a quote escaped; backslashes
// doubled where they precede a quote (the closing one included).
void appendQuoted(std::wstring* line, const std::wstring& arg) {
  bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos;
  if (!quote && arg.find_first_of(L"\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  if (quote) line->push_back(L'"');
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      line->append(slashes * 2 + 1, L'\\');
    } else {
      line->append(slashes, L'\\');
    }
    slashes = 0;
    line->push_back(c);
  }
  line->append(quote ? slashes * 2 : slashes, L'\\');
  if (quote) line->push_back(L'"');
}

// cmd re-reads what follows "/c": "%" expands even inside quotes, quotes
// change what the rest means, a line break ends the command. Such an
// argument cannot be handed to a batch file safely.
bool unsafeForCmd(const std::string& arg) { return arg.find_first_of("\"%!\r\n") != std::string::npos; }

void appendForCmd(std::wstring* line, const std::string& arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t&|<>()^,;=") != std::string::npos;
  if (quote) line->push_back(L'"');
  line->append(win32::Wide(arg));
  if (quote) line->push_back(L'"');
}

std::string systemCmd() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\cmd.exe";
  return win32::Narrow(std::wstring_view(dir, n)) + "\\cmd.exe";
}

// The program CreateProcess starts and its whole command line.
struct Launch {
  std::string application;
  std::wstring line;
};

Result<Launch> launchFor(const std::string& path, const Cmd& cmd) {
  Launch l;
  std::string base = lower(path.substr(path.find_last_of("\\/:") + 1));
  if (base == "cmd.exe" || base == "cmd.com") {
    // cmd parses its own line: the words go to it as they are, so a
    // configured command line reaches it unchanged.
    l.application = path;
    appendQuoted(&l.line, win32::Wide(path));
    for (const auto& a : cmd.args) {
      l.line.push_back(L' ');
      l.line.append(win32::Wide(a));
    }
    return l;
  }
  if (hasSuffixFold(path, ".bat") || hasSuffixFold(path, ".cmd")) {
    // A batch file runs in cmd: started explicitly, without AutoRun
    // commands (/d), the line after /c taken as it stands (/s).
    for (const auto& a : cmd.args) {
      if (unsafeForCmd(a)) {
        return Fail(Errorf("exec: %q: argument %q cannot be passed to a batch file safely", path, a));
      }
    }
    l.application = systemCmd();
    l.line = L"cmd.exe /d /s /c \"\"" + win32::Wide(path) + L"\"";
    for (const auto& a : cmd.args) {
      l.line.push_back(L' ');
      appendForCmd(&l.line, a);
    }
    l.line.push_back(L'"');
    return l;
  }
  l.application = path;
  appendQuoted(&l.line, win32::Wide(path));
  for (const auto& a : cmd.args) {
    l.line.push_back(L' ');
    appendQuoted(&l.line, win32::Wide(a));
  }
  return l;
}

// Starts the launch with exactly these three standard handles inherited,
// whatever else this process has made inheritable; 0 or the system error.
DWORD createChild(const Launch& launch, std::wstring& env, const std::string& folder, DWORD flags, HANDLE in,
                  HANDLE out, HANDLE err, PROCESS_INFORMATION* pi) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE && h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  if (haveAttrs && UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                             inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    si.lpAttributeList = attrs;
    si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
  }
  std::wstring app = win32::Wide(launch.application);
  std::wstring dir = win32::Wide(folder);
  // Under load wine now and then fails to bring up a new process: the child
  // ends before its start-up is done, before any code of the program has
  // run, and CreateProcess says ERROR_INTERNAL_ERROR. That failure alone is
  // tried again, a bounded number of times; nothing of the program ran.
  DWORD startErr = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::wstring line = launch.line;  // CreateProcessW may write into it
    BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                             dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, pi);
    startErr = ok ? 0 : GetLastError();
    if (startErr != ERROR_INTERNAL_ERROR) break;
  }
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  return startErr;
}

bool sameNameFold(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The inherited environment with the overlay on top. Names are compared
// without letter case, as Windows does ("Path" is "PATH"); a name given
// twice in the overlay is written once, with its last value.
std::wstring environmentBlock(const Cmd& cmd) {
  std::vector<std::pair<std::wstring, std::wstring>> overlay;
  for (const auto& [k, v] : cmd.env) {
    std::wstring wk = win32::Wide(k);
    auto it = std::find_if(overlay.begin(), overlay.end(), [&](const auto& e) { return sameNameFold(e.first, wk); });
    if (it != overlay.end()) {
      it->second = win32::Wide(v);
    } else {
      overlay.emplace_back(wk, win32::Wide(v));
    }
  }
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Entries such as "=C:=C:\x" (a drive's current folder) start with "=".
      size_t eq = entry.find(L'=', 1);
      std::wstring_view name = entry.substr(0, eq);
      bool replaced = std::any_of(overlay.begin(), overlay.end(), [&](const auto& e) { return sameNameFold(e.first, name); });
      if (replaced) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : overlay) {
    block.append(k).append(L"=").append(v);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of a handle of this process.
Handle inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

Handle nullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
}

// A pipe whose child end alone is inheritable.
bool makePipe(Handle* parentEnd, Handle* childEnd, bool childReads) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return false;
  Handle read(r), write(w);
  HANDLE child = childReads ? r : w;
  if (!SetHandleInformation(child, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return false;
  *parentEnd = childReads ? std::move(write) : std::move(read);
  *childEnd = childReads ? std::move(read) : std::move(write);
  return true;
}

// Reads a pipe to its end. With a bound (keepLast), text beyond twice the
// bound is cut back to it, so the cutting costs no more than the appending,
// and the end keeps the last keepLast bytes after "...\n" when any went.
void drain(HANDLE h, std::string* out, size_t keepLast) {
  char buf[65536];
  DWORD n = 0;
  bool cut = false;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    out->append(buf, n);
    if (keepLast == 0 || out->size() <= 2 * keepLast) continue;
    out->erase(0, out->size() - keepLast);
    cut = true;
  }
  if (keepLast == 0 || (!cut && out->size() <= keepLast)) return;
  out->erase(0, out->size() - keepLast);
  out->insert(0, "...\n");
}

}  // namespace

void IgnoreSigpipe() {}

namespace {
// Win32 primitives: nothing to destroy at exit while a handler thread may
// still wait on them.
SRWLOCK holdLock = SRWLOCK_INIT;
CONDITION_VARIABLE holdReleased = CONDITION_VARIABLE_INIT;
int terminationHolds = 0;
bool holdHandlerInstalled = false;

// The system runs console control handlers on a thread of their own: this
// one waits while a hold lives, then lets the next handler (the default,
// which ends the process) take the event. A window closed, a log-off or a
// shut-down still ends the process when the system's own grace time runs
// out, whatever the hold.
BOOL WINAPI waitForRelease(DWORD) {
  AcquireSRWLockExclusive(&holdLock);
  while (terminationHolds > 0) SleepConditionVariableSRW(&holdReleased, &holdLock, INFINITE, 0);
  ReleaseSRWLockExclusive(&holdLock);
  return FALSE;
}
}  // namespace

// The Windows build downloads nothing that would need cleaning up after
// Ctrl-C, so the latch notes nothing and the console's break ends the run
// at once, as before.
InterruptLatch::InterruptLatch() = default;
InterruptLatch::~InterruptLatch() = default;
int Interrupted() { return 0; }

HoldTermination::HoldTermination() {
  AcquireSRWLockExclusive(&holdLock);
  if (terminationHolds++ == 0 && !holdHandlerInstalled) {
    holdHandlerInstalled = SetConsoleCtrlHandler(waitForRelease, TRUE) != 0;
  }
  ReleaseSRWLockExclusive(&holdLock);
}

HoldTermination::~HoldTermination() {
  AcquireSRWLockExclusive(&holdLock);
  bool released = --terminationHolds == 0;
  ReleaseSRWLockExclusive(&holdLock);
  if (released) WakeAllConditionVariable(&holdReleased);
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto exts = pathExts();
  if (n.find_first_of("\\/:") != std::string::npos) {
    if (auto found = findExecutable(n, exts)) return *found;
    return Fail(Errorf("exec: %q: executable file not found", n));
  }
  if (n.empty()) return Fail(Errorf("exec: %q: executable file not found in %%PATH%%", n));
  std::string path;
  win32::LookupEnv("PATH", &path);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Relative entries would search wherever the command happens to run.
    if (!dir.empty() && isAbsolute(dir)) {
      std::string candidate = dir;
      if (!isSep(candidate.back())) candidate += '\\';
      if (auto found = findExecutable(candidate + n, exts)) return *found;
    }
    if (end == path.size()) break;
  }
  return Fail(Errorf("exec: %q: executable file not found in %%PATH%%", n));
}

Outcome Run(const Cmd& cmd) {
  Outcome res;
  auto path = LookPath(cmd.program);
  if (!path) {
    res.err = path.error();
    return res;
  }
  auto launch = launchFor(*path, cmd);
  if (!launch) {
    res.err = launch.error();
    return res;
  }
  fflush(nullptr);

  Handle inParent, inChild, outParent, outChild, errParent, errChild;
  auto pipeFailed = [&] {
    res.err = win32::PathError("pipe", cmd.program, GetLastError());
    return res;
  };
  switch (cmd.in) {
    case Input::Null:
      inChild = nullDevice(false);
      break;
    case Input::Bytes:
      if (!makePipe(&inParent, &inChild, true)) return pipeFailed();
      break;
    case Input::Inherit:
      inChild = inheritable(GetStdHandle(STD_INPUT_HANDLE));
      if (!inChild.Valid()) inChild = nullDevice(false);
      break;
  }
  switch (cmd.out) {
    case Output::Null:
    case Output::Merge:
      outChild = nullDevice(true);
      break;
    case Output::Capture:
    case Output::Stream:
      if (!makePipe(&outParent, &outChild, false)) return pipeFailed();
      break;
    case Output::Inherit:
      outChild = inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
      if (!outChild.Valid()) outChild = nullDevice(true);
      break;
  }
  switch (cmd.err) {
    case Output::Null:
    case Output::Stream:
      errChild = nullDevice(true);
      break;
    case Output::Capture:
      if (!makePipe(&errParent, &errChild, false)) return pipeFailed();
      break;
    case Output::Merge:
      errChild = inheritable(outChild.Get());
      break;
    case Output::Inherit:
      errChild = inheritable(GetStdHandle(STD_ERROR_HANDLE));
      if (!errChild.Valid()) errChild = nullDevice(true);
      break;
  }

  std::wstring env = environmentBlock(cmd);
  PROCESS_INFORMATION pi{};
  DWORD startErr = createChild(*launch, env, cmd.dir, CREATE_UNICODE_ENVIRONMENT, inChild.Get(), outChild.Get(),
                               errChild.Get(), &pi);
  bool ok = startErr == 0;
  inChild.Close();
  outChild.Close();
  errChild.Close();
  if (!ok) {
    res.err = win32::PathError("fork/exec", *path, startErr);
    return res;
  }
  res.started = true;
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);

  // Standard input is fed and standard error collected by threads of their
  // own while standard output is read here, so no side blocks on a full
  // pipe.
  std::thread feeder, errReader;
  if (inParent.Valid()) {
    feeder = std::thread([&] {
      size_t off = 0;
      while (off < cmd.input.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(cmd.input.size() - off, 1 << 20));
        DWORD n = 0;
        if (!WriteFile(inParent.Get(), cmd.input.data() + off, chunk, &n, nullptr)) break;
        off += n;
      }
      inParent.Close();
    });
  }
  if (errParent.Valid()) errReader = std::thread([&] { drain(errParent.Get(), &res.errText, cmd.keepLast); });
  // A child past its time is ended: its pipes close, and the reads below
  // return.
  std::atomic<bool> timedOut = false;
  std::thread watchdog;
  if (cmd.timeoutMs > 0) {
    watchdog = std::thread([&] {
      if (WaitForSingleObject(process.Get(), static_cast<DWORD>(cmd.timeoutMs)) == WAIT_TIMEOUT) {
        timedOut = true;
        TerminateProcess(process.Get(), 1);
      }
    });
  }

  Error streamErr;
  if (outParent.Valid()) {
    if (cmd.out == Output::Stream) {
      char buf[65536];
      DWORD n = 0;
      while (ReadFile(outParent.Get(), buf, sizeof buf, &n, nullptr) && n > 0) {
        if (!cmd.onOutput) continue;
        streamErr = cmd.onOutput(std::string_view(buf, n));
        if (streamErr) {
          TerminateProcess(process.Get(), 1);
          break;
        }
      }
      outParent.Close();
    } else {
      drain(outParent.Get(), &res.out, cmd.keepLast);
    }
  }
  WaitForSingleObject(process.Get(), INFINITE);
  if (watchdog.joinable()) watchdog.join();
  if (feeder.joinable()) feeder.join();
  if (errReader.joinable()) errReader.join();

  DWORD code = 0;
  GetExitCodeProcess(process.Get(), &code);
  res.exitCode = static_cast<int>(code);
  if (code != 0) res.err = Errorf("exit status %d", static_cast<int64_t>(code));
  if (streamErr) res.err = streamErr;
  if (timedOut) res.err = Errorf("%w after %d ms", ErrTimedOut, static_cast<int64_t>(cmd.timeoutMs));
  return res;
}

Error StartDetached(const Cmd& cmd) {
  auto path = LookPath(cmd.program);
  if (!path) return path.error();
  auto launch = launchFor(*path, cmd);
  if (!launch) return launch.error();
  fflush(nullptr);
  Handle in = nullDevice(false), out = nullDevice(true), err = nullDevice(true);
  std::wstring env = environmentBlock(cmd);
  PROCESS_INFORMATION pi{};
  // No console and a process group of its own: the terminal's Ctrl-C and
  // its closing do not reach it.
  DWORD startErr = createChild(*launch, env, cmd.dir,
                               CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, in.Get(),
                               out.Get(), err.Get(), &pi);
  if (startErr != 0) return win32::PathError("fork/exec", *path, startErr);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace zun::proc
