#pragma once
// Decoding the settings file: its JSON, each member of kSettingsMembers as text, and where a
// mistake sits (line and column), so that the run can stop with a message that finds it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deploy/settings.h"

namespace brivane {

// What a settings file that decodes holds beside the settings: the members the tool does not
// know, as written, each once, in the file's order.
struct SettingsFileNotes {
  std::vector<std::string> unknown_members;
};

// Decodes the file's first JSON value into conf (anything after it is not read). That value is an
// object whose members of kSettingsMembers (matched exactly, else in another letter case) are text,
// or null for missing; a key given twice takes its last text. A file of null alone holds no
// settings. Anything else is an error of kind Settings, "<file> line L, column C: <what>", the
// line and column from 1 and the column counted in characters (a byte order mark not counted): bad
// JSON, an empty file, a value that is no object, a member that is no text. The message quotes no
// value of a secret's member, nor anything the parser read where it stopped: a mistake may sit in
// the middle of a password. On failure conf holds what came before the mistake and is not to be
// used.
Result<SettingsFileNotes> DecodeSettingsFile(std::string_view content, Settings& conf,
                                             std::string_view file = kSettingsFileName);

// The warning about a member the tool does not know: it is ignored, and the known member it most
// likely stands for, or else the list of them.
std::string UnknownMemberWarning(std::string_view file, std::string_view member);

}  // namespace brivane
