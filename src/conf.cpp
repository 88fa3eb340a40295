#include "conf.h"

namespace brivane {}  // namespace brivane
