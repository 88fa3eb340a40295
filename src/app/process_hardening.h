#pragma once
// The process carries vCenter's administrator password: keep its memory out of core dumps and
// away from other processes of the same user (debuggers, /proc/<pid>/mem).
namespace brivane {

// For the process's whole life: on POSIX, marks it as not dumpable and sets its core size limit
// to zero; on Windows, turns off crash dialogs and reports, and loads DLLs from the system
// directory only, never from the working directory or PATH.
void HardenProcess();

}  // namespace brivane
