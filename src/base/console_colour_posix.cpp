#include "base/console_colour.h"

namespace brivane {

// Terminals show the codes; anything else gets them as written.
bool ConsoleShowsColour(int) { return true; }

}  // namespace brivane
