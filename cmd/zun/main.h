// The program's body, behind each platform's entry point: main_unix.cpp passes
// argv, main_windows.cpp (wmain) turns the UTF-16 command line into UTF-8
// whatever the console's code page. zunMain builds the App and returns
// App::Run's status (0 or 1).
#pragma once

#include <string>
#include <vector>

// Runs one command with the words after the program name (UTF-8).
int zunMain(const std::vector<std::string>& args);
