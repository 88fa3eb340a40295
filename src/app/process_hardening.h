#pragma once
// The process carries vCenter's administrator password: keep its memory out of core dumps and
// away from other processes of the same user (debuggers, /proc/<pid>/mem).
namespace brivane {

// Marks the process as not dumpable and sets its core size limit to zero, for its whole life.
void HardenProcess();

}  // namespace brivane
