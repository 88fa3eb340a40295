#include "app/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace brivane {

void HardenProcess() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
}

}  // namespace brivane
