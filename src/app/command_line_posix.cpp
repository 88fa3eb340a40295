#include "app/command_line.h"

#include <cstring>

namespace brivane {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  HideArgumentValues(argc, argv, ParseOptions(args).password_values);
  return args;
}

void HideArgumentValues(int argc, char** argv, const std::vector<ArgumentValue>& values) {
  for (const ArgumentValue& value : values) {
    if (value.index >= static_cast<std::size_t>(argc) || argv[value.index] == nullptr) continue;
    char* argument = argv[value.index];
    const std::size_t length = std::strlen(argument);
    if (value.offset < length) std::memset(argument + value.offset, 'x', length - value.offset);
  }
}

}  // namespace brivane
