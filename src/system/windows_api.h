#pragma once
// What the Windows files of every library share: text in the system's UTF-16, and the system's
// error codes as the tool reports them. Windows only.
#include <string>
#include <string_view>

namespace brivane {

// Text for the W functions, from the tool's UTF-8, and back.
std::wstring WideText(std::string_view utf8);
std::string Utf8Text(std::wstring_view wide);

// The errno value nearest to a Windows error code (GetLastError), so that callers tell ENOENT
// from EACCES and messages read as they do on POSIX; EIO when none is near.
int ErrnoFromWindowsError(unsigned long code);

// The system's text of a Windows or Winsock error code, in English where the system has it,
// without the final full stop: "The handle is invalid".
std::string WindowsErrorText(unsigned long code);

}  // namespace brivane
