#pragma once
// The files the tool reads and writes in the working directory. Written files are replaced
// whole: after a crash, a full disk or any other failure the name holds the old content or the
// new one, never a part of it.

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace brivane {

// Who may read a file the tool writes.
enum class FileAccess {
  OwnerOnly,      // a private key
  EveryoneReads,  // a certificate
};

// Refusals name the path, the kind of file found there and what belongs there instead (`what`,
// e.g. "the key file").

// Succeeds when nothing is at path or a regular file is. A symbolic link (dangling or not), a
// directory, a FIFO or any other kind of file is refused: it may point anywhere or belong to
// someone else, so it is neither written over nor removed.
Result<void> CheckRegularOrAbsent(const std::string& path, const std::string& what);

// Writes data to a new file in path's directory with the access given, whatever the umask,
// syncs it and renames it to path. Refuses as CheckRegularOrAbsent does. On failure the
// temporary file is gone and whatever was at path is left as it was.
Result<void> ReplaceFile(const std::string& path, std::string_view data, FileAccess access,
                         const std::string& what);

// The whole content of a file, following links. A FIFO, a device or a socket is refused
// rather than waited on; a directory fails at the read.
Result<std::string> ReadRegularFile(const std::string& path, const std::string& what);

// True when something is at path, or when that cannot be told (it is then not free to use).
bool FileExists(const std::string& path);

// Removes the file at path; nothing there is no failure.
Result<void> RemoveFile(const std::string& path);

// A file that may hold secrets, read whole: its bytes, wiped when dropped, and whether users
// other than its owner may read it. A failure to close it comes with the content (close_error,
// the system's code), as nothing read is lost by it.
struct SecretFile {
  Secret content;
  bool others_can_read = false;
  int close_error = 0;
};
// Which step of reading a file failed ("open" or "read"), with the system's error code.
struct FileReadFailure {
  const char* step;
  int code;
};
std::expected<SecretFile, FileReadFailure> ReadSecretFile(const std::string& path);

// The path as the operator would look it up: relative paths under the working directory.
std::string AbsolutePath(const std::string& path);

}  // namespace brivane
