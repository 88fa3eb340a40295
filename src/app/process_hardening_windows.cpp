// On Windows: no crash dialog and no error report that would carry the process's memory away,
// and DLLs loaded from the system directory only, so that a DLL planted in the working
// directory or on PATH is never loaded in the administrator's process. Each step is best effort.
#include <windows.h>

#include "app/process_hardening.h"

namespace brivane {

void HardenProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
  HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
}

}  // namespace brivane
