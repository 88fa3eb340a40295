#pragma once
// Reading and writing whole buffers on file descriptors, going on after short transfers and
// interruptions.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace brivane {

// The standard streams' descriptors, the same on every platform.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Writes the whole buffer to fd: 0, or errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// One read of up to size bytes: how many came (0 at the end of input), or errno.
std::expected<std::size_t, int> ReadSome(int fd, char* buffer, std::size_t size);

// Reads fd to its end into content, grown so that no copy of the text is left behind in a
// freed buffer: 0, errno of the read that failed, or EFBIG as soon as more than limit bytes came
// (a file that grew after its size was checked is not read on without end).
int ReadSecretToEnd(int fd, Secret& content, std::size_t limit);

// Closes fd; 0, or errno of the close.
int CloseDescriptor(int fd);

// The rest of the file open at fd, which is closed then; a failed read names path.
Result<std::string> ReadRestAndClose(int fd, const std::string& path);

// Reads fd to its end, handing each piece to take as it comes, which gives 0 to go on or an errno
// to stop with: 0, that errno, or errno of the read that failed. What was read may be a secret:
// the buffer it passed through is wiped.
int ReadToEnd(int fd, const std::function<int(std::string_view piece)>& take);

}  // namespace brivane
