/*
 * Widens pid_t to 64 bits, so the caller sees one type on each platform.
 */
#include "system/process_id.h"

#include <unistd.h>

namespace brivane {

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace brivane
