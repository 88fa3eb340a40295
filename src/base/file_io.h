#pragma once
// Reading and writing whole buffers on file descriptors.
#include <string_view>

namespace brivane {

// Writes the whole buffer to fd, going on after short writes and interruptions: 0, or errno
// of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace brivane
