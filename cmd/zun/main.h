// The program's body, behind each platform's entry point.
#pragma once

#include <string>
#include <vector>

// Runs one command with the words after the program name (UTF-8).
int zunMain(const std::vector<std::string>& args);
