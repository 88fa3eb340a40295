// The command-line parser; the input is the argument list, split at NUL bytes (the first
// argument is the program name).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (;;) {
    auto nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  using Outcome = brivane::ParsedOptions::Outcome;
  auto parsed = brivane::ParseOptions(args);
  switch (parsed.outcome) {
    case Outcome::Parsed:
      FUZZ_CHECK(parsed.exit_status == 0 && parsed.message.empty(), args.back());
      // The positional arguments are the list's tail, unchanged.
      FUZZ_CHECK(parsed.positional.size() < args.size(), args.back());
      for (std::size_t i = 0; i < parsed.positional.size(); ++i)
        FUZZ_CHECK(parsed.positional[i] == args[args.size() - parsed.positional.size() + i], args.back());
      break;
    case Outcome::Help:
      FUZZ_CHECK(parsed.exit_status == 0 && parsed.message == brivane::OptionUsage(args[0]), args.back());
      break;
    case Outcome::Failed:
      FUZZ_CHECK(parsed.exit_status == 2 && parsed.message.ends_with(brivane::OptionUsage(args[0])), args.back());
      break;
  }
  return 0;
}
