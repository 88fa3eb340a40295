#pragma once
// The operating system the tool runs on, as the system names it (one implementation per
// platform); empty members when it cannot tell.
#include <string>

namespace brivane {

struct OperatingSystem {
  std::string name;     // "Linux", "Windows"
  std::string release;  // the kernel's release; on Windows "major.minor" ("10.0")
  std::string version;  // the kernel's build; on Windows "build 22631"
  std::string machine;  // "x86_64", "arm64"
};

OperatingSystem CurrentOperatingSystem();

}  // namespace brivane
