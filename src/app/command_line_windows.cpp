#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "app/command_line.h"
#include "system/windows_api.h"

namespace brivane {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Utf8Text(wide[i]));
  LocalFree(wide);
  return args;
}

void HideArgumentValues(int, char**, const std::vector<ArgumentValue>&) {}

}  // namespace brivane
