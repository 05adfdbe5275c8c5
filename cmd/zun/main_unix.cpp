/*
 * Hands zunMain every argument after the program name, as given.
 */
#include "main.h"

int main(int argc, char** argv) { return zunMain(std::vector<std::string>(argv + 1, argv + argc)); }
