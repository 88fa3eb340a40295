/*
 * Converts text between UTF-8 and UTF-16, and turns Windows error codes into errno values or
 * readable text. Both conversions pass through std::u16string, and WindowsErrorText uses Utf8Text
 * on the wide message the system returns. Nothing is kept between calls and the code is a
 * parameter, so a caller reads GetLastError before another call can replace it.
 */
#include "system/windows_api.h"

#include <windows.h>

#include <cerrno>

#include "base/text.h"

namespace brivane {

std::wstring WideText(std::string_view utf8) {
  // wchar_t holds one UTF-16 unit on Windows, so units are copied one for one and a surrogate pair
  // stays two units.
  const std::u16string units = Utf16FromUtf8(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string Utf8Text(std::wstring_view wide) {
  return Utf8FromUtf16(std::u16string(wide.begin(), wide.end()));
}

// Many codes share one errno value, so the original code cannot be recovered from the result.
int ErrnoFromWindowsError(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

std::string WindowsErrorText(unsigned long code) {
  // No insert arguments are passed, so placeholders such as %1 must be left as they are. The width
  // mask drops the message's own line breaks, which keeps the text on one line.
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  wchar_t text[512];
  // English first, as the messages around it are; the system's own language when it has none.
  DWORD length = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                                sizeof text / sizeof text[0], nullptr);
  if (length == 0)
    length = FormatMessageW(kFlags, nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
  // When both attempts fail, length is 0 and the unwritten buffer is not read.
  std::string out = Utf8Text(std::wstring_view(text, length));
  // "The handle is invalid. " loses its space, then its full stop.
  while (!out.empty() && (out.back() == ' ' || out.back() == '.' || out.back() == '\r' || out.back() == '\n'))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace brivane
