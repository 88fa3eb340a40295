#pragma once
// The operating system the tool runs on, as the system names it (one implementation per
// platform); empty members when it cannot tell.
#include <string>

namespace brivane {

struct OperatingSystem {
  std::string name;     // "Linux"
  std::string release;  // the kernel's release
  std::string version;  // the kernel's build
  std::string machine;  // "x86_64"
};

OperatingSystem CurrentOperatingSystem();

}  // namespace brivane
