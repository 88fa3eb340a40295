// The environment as Windows holds it, in UTF-16: read with the W function, so that a value
// outside the code page (a password with "€" under code page 1252) arrives whole.
#include <windows.h>

#include <cwchar>
#include <string_view>

#include "system/environment.h"
#include "system/windows_api.h"

namespace brivane {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = WideText(name);
  std::wstring value(256, L'\0');
  // Another thread may lengthen the value between the call that gives its size and the next:
  // a few tries, then it counts as unset rather than being read cut short.
  for (int tries = 0; tries < 4; ++tries) {
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      // Zero is also the length of an empty value, which leaves no error behind.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < value.size()) return Utf8Text(std::wstring_view(value.data(), got));
    value.assign(got, L'\0');  // got counts the final null here
  }
  return std::nullopt;
}

std::vector<std::string> EnvironmentVariableNames() {
  std::vector<std::string> names;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return names;
  // "NAME=value" strings one after the other, an empty one at the end. The current folder of each
  // drive is kept as "=C:=C:\dir": a name may start with "=", so the one that ends it comes later.
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const std::size_t equals = text.find(L'=', 1);
    names.push_back(Utf8Text(text.substr(0, equals)));
  }
  FreeEnvironmentStringsW(block);
  return names;
}

bool EnvironmentNamesIgnoreCase() { return true; }

}  // namespace brivane
