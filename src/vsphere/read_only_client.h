#pragma once
// A vCenter client for a run that must change nothing (a dry run): every call that only reads goes
// through, every call that would change vCenter is refused before anything is sent. A path that
// forgets to ask whether the run is a dry one still cannot register, unregister or restart.
#include <memory>

#include "vsphere/client.h"

namespace brivane {

// The message of a refused call names it: "a dry run changes nothing in vCenter: RegisterExtension
// was not sent".
std::unique_ptr<VimClient> ReadOnlyVimClient(std::unique_ptr<VimClient> client);

}  // namespace brivane
