#pragma once
// What support asks first: which build of the tool, on which system, with which libraries.
#include <string>

namespace brivane {

// The tool's version and how it was built: build type, compiler, C++ standard, the build
// settings (download site, publisher), sanitizers. One "name: value" a line.
std::string VersionText();

// The operating system (name, release, build, machine) and the versions of the libraries the
// tool runs with, as they report themselves at run time where they can.
std::string SystemText();

}  // namespace brivane
