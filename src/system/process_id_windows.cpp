/*
 * Widens the unsigned 32-bit DWORD to a signed 64-bit value, so no id turns negative.
 */
#include <windows.h>

#include "system/process_id.h"

namespace brivane {

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace brivane
