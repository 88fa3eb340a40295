#pragma once
// Files that are replaced whole: after a crash, a full disk or any other failure the name holds
// the old content or the new one, never a part of it.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace brivane {

// The refusal for a path whose file type st_mode is not a regular file: it names the path, the
// kind of file found there and what belongs there instead (`what`, e.g. "the key file").
Error NotARegularFile(const std::string& path, mode_t st_mode, const std::string& what);

// Succeeds when nothing is at path or a regular file is. A symbolic link (dangling or not), a
// directory, a FIFO or any other kind of file is refused: it may point anywhere or belong to
// someone else, so it is neither written over nor removed.
Result<void> CheckRegularOrAbsent(const std::string& path, const std::string& what);

// Writes data to a new file in path's directory with the permission bits mode, whatever the
// umask, syncs it and renames it to path. Refuses as CheckRegularOrAbsent does. On failure the
// temporary file is gone and whatever was at path is left as it was.
Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                         const std::string& what);

}  // namespace brivane
