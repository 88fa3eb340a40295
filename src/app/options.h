#pragma once
// The command-line options of a run and their parser. The parser is pure: it gives the values,
// or the exact text for standard error and the exit status when the command line stops the run.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

struct Options {
  std::string user;
  std::string pass;
  std::string url;
  std::string version;
  // The settings file to read in place of vmware.json.
  std::string config;
  bool install = false;
  bool uninstall = false;
  bool upgrade = false;
  bool dev = false;
  // With -install, -upgrade or -uninstall: vsphere-ui is left running (vCenter 7.0 and later).
  bool no_restart = false;
  // With -install, -upgrade or -uninstall: every check of the action, and no change.
  bool dry_run = false;
  // The read-only commands; and one JSON document as the report's or the action's result.
  bool troubleshoot = false;
  bool support = false;
  bool json = false;
};

// Where an option's value sits on the command line: args[index] from byte offset on.
struct ArgumentValue {
  std::size_t index = 0;
  std::size_t offset = 0;
};

struct ParsedOptions {
  enum class Outcome { Parsed, Help, Failed };

  Outcome outcome = Outcome::Parsed;
  Options options;
  // Arguments left after the options: from the first non-option, a lone "-", or after "--".
  std::vector<std::string> positional;
  // Every -pass value given (the last one is the one used): hidden once parsed, as other users
  // can read a process's command line.
  std::vector<ArgumentValue> password_values;
  // For Help and Failed: what goes to standard error, and the process's exit status.
  std::string message;
  int exit_status = 0;
};

// args[0] is the program path as invoked; it names the usage listing.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, in name order.
std::string OptionUsage(std::string_view program);

}  // namespace brivane
