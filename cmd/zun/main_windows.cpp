// The Windows entry point: the words as the C runtime splits the UTF-16
// command line, turned into UTF-8.
#include "main.h"
#include "win32/win32.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(zun::win32::Narrow(argv[i]));
  return zunMain(args);
}
