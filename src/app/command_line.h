#pragma once
// The program's command line as the tool reads it (one implementation per platform).
#include <string>
#include <vector>

#include "app/options.h"

namespace brivane {

// The arguments the program was started with, its path first, in UTF-8: main's own on POSIX.
// On Windows, main's are in the ANSI code page, which cannot hold every character of a
// password: they are taken from the UTF-16 command line instead. On POSIX, the -pass values are
// then hidden in the argument area (HideArgumentValues).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Overwrites the given values in the process's own argument area, which other local users read
// through /proc/<pid>/cmdline and ps: the arguments keep their length, the values show as 'x'.
// On Windows only the process's own user and administrators read its command line: nothing is done there.
void HideArgumentValues(int argc, char** argv, const std::vector<ArgumentValue>& values);

}  // namespace brivane
