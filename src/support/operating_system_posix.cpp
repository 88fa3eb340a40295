#include "support/operating_system.h"

#include <sys/utsname.h>

namespace brivane {

OperatingSystem CurrentOperatingSystem() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return {names.sysname, names.release, names.version, names.machine};
}

}  // namespace brivane
