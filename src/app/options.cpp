#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace brivane {
namespace {

struct OptionSpec {
  std::string_view name;
  bool is_flag;
  std::string_view usage;
  std::string Options::*text;
  bool Options::*flag;
};

// Defined in this order; the usage listing shows them by name.
const std::array<OptionSpec, 14> kOptions = {{
    {"user", false, "vCenter Admin Username", &Options::user, nullptr},
    {"pass", false, "vCenter Admin Password", &Options::pass, nullptr},
    {"url", false, "vCenter URL", &Options::url, nullptr},
    {"version", false, "Version of the Brivane plug-in to install or upgrade to (default: the latest)", &Options::version,
     nullptr},
    {"install", true, "Install vCenter Brivane Plugin", nullptr, &Options::install},
    {"uninstall", true, "Uninstall vCenter Brivane Plugin", nullptr, &Options::uninstall},
    {"upgrade", true, "Upgrade vCenter Brivane Plugin", nullptr, &Options::upgrade},
    {"dev", true, "vCenter Development Mode", nullptr, &Options::dev},
    {"troubleshoot", true, "Generate information about vCenter server to identify potential issues", nullptr,
     &Options::troubleshoot},
    {"support", true, "Pull log file to send to support", nullptr, &Options::support},
    {"json", true,
     "Print the troubleshoot report, or the result of -install, -upgrade or -uninstall, as one JSON document",
     nullptr, &Options::json},
    {"no-restart", true,
     "Do not restart vsphere-ui: the vSphere Client of vCenter 7.0 and later picks the change up by itself",
     nullptr, &Options::no_restart},
    {"dry-run", true, "With -install, -upgrade or -uninstall: make every check of the action and change nothing",
     nullptr, &Options::dry_run},
    {"config", false, "Read the settings from this file instead of vmware.json in the current folder",
     &Options::config, nullptr},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}


// An argument as a message names it: without what follows "=", which may be a password.
std::string withoutValue(std::string_view arg) { return std::string(arg.substr(0, arg.find('='))); }

ParsedOptions fail(ParsedOptions result, const std::string& program, std::string message) {
  result.outcome = ParsedOptions::Outcome::Failed;
  result.message = message + "\n" + OptionUsage(program);
  result.exit_status = 2;
  return result;
}

}  // namespace

std::string OptionUsage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  std::vector<const OptionSpec*> sorted;
  for (const auto& option : kOptions) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });
  for (const auto* option : sorted) {
    out += "  -";
    out += option->name;
    if (!option->is_flag) out += " string";
    out += "\n    \t";
    out += option->usage;
    out += "\n";
  }
  return out;
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  const std::string program = args.empty() ? std::string() : args[0];
  std::size_t next = 1;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(std::move(result), program, "bad flag syntax: " + withoutValue(arg));
    }
    ++next;
    bool has_value = false;
    std::string value;
    if (auto equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      has_value = true;
      name.resize(equals);
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = ParsedOptions::Outcome::Help;
        result.message = OptionUsage(program);
        result.exit_status = 0;
        return result;
      }
      return fail(std::move(result), program, "flag provided but not defined: -" + name);
    }
    if (option->is_flag) {
      std::optional<bool> flag = has_value ? parseBool(value) : std::optional<bool>(true);
      if (!flag) {
        return fail(std::move(result), program, "invalid boolean value for -" + name + ": parse error");
      }
      result.options.*(option->flag) = *flag;
    } else {
      // A text option takes the next argument as its value, whatever it looks like.
      ArgumentValue where{next - 1, dashes + name.size() + 1};
      if (!has_value && next < args.size()) {
        where = {next, 0};
        value = args[next++];
        has_value = true;
      }
      if (!has_value) return fail(std::move(result), program, "flag needs an argument: -" + name);
      result.options.*(option->text) = value;
      if (option->text == &Options::pass) result.password_values.push_back(where);
    }
  }
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(next, args.size())),
                           args.end());
  return result;
}

}  // namespace brivane
