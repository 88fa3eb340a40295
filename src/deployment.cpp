/*
 * Main ignores its arguments and returns 0 at once.
 */
#include "deployment.h"

namespace brivane {

int Main(int, char**, RunEnv) { return 0; }

}  // namespace brivane
