/*
 * Both version look-ups answer with a failed Result, so callers must check before reading the
 * string.
 */
#include "structs.h"

namespace brivane {

Result<std::string> PluginLocation::FetchLatestStableVersion(const Context&, VimClient*) {
  return Fail("not available yet");
}
Result<std::string> PluginLocation::FetchFromServer(const Context&, VimClient*, const std::string&) {
  return Fail("not available yet");
}

}  // namespace brivane
