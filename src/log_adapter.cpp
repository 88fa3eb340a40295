#include "log_adapter.h"

namespace brivane {

LoggerInterface* Log = nullptr;

}  // namespace brivane
