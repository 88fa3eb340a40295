#pragma once
// The Windows console's part of hidden input that needs no console to test. Windows only.
#include <windows.h>

namespace brivane {

// The input mode for hidden input: the console neither echoes nor edits the line itself, so
// that keys come one at a time, unseen; Ctrl-C still raises the console's interrupt.
inline DWORD HiddenInputMode(DWORD mode) {
  return (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
}

}  // namespace brivane
