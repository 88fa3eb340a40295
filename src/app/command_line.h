#pragma once
// The program's command line as the tool reads it (one implementation per platform).
#include <string>
#include <vector>

namespace brivane {

// The arguments the program was started with, its path first, in UTF-8: main's own on POSIX.
// On Windows, main's are in the ANSI code page, which cannot hold every character of a
// password: they are taken from the UTF-16 command line instead.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace brivane
