#pragma once
// The files the tool reads and writes in the working directory. Written files are replaced
// whole: after a crash, a full disk or any other failure the name holds the old content or the
// new one, never a part of it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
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
Result<void> ReplaceWholeFile(const std::string& path, std::string_view data, FileAccess access,
                              const std::string& what);

// True when something is at path, or when that cannot be told (it is then not free to use).
bool FileExists(const std::string& path);

// Removes the file at path; nothing there is no failure.
Result<void> RemoveFile(const std::string& path);

// The most a file that steers the run may hold (the settings, a CA file, the development
// certificate and key): far more than any of them needs, and a bound on what is read into memory.
inline constexpr std::size_t kInputFileLimit = std::size_t{1} << 20;

// A file the run takes its settings or its trust from, read whole: its bytes, wiped when dropped
// (it may hold a password or a key), and whether users other than its owner may read it. A
// failure to close it comes with the content (close_error, the system's code), as nothing read is
// lost by it.
struct InputFile {
  Secret content;
  bool others_can_read = false;
  int close_error = 0;
};

// Reads such a file, following links, when no one but the user who runs the tool (or root)
// could have written it: whoever could would decide what the run registers or trusts. On the
// open file (so nothing can be swapped in between the check and the read), it must be a regular
// file (the open does not wait, so a FIFO is refused rather than waited on, and a device is never
// read without end), of at most max_size bytes, belonging to this user or root (on Windows: this
// user, the Administrators or the system), and writable by no one else (no group or other write
// permission; on Windows, no entry of its access list for anyone else). Refusals name path (and
// where a link at it leads) and why; `what` is what belongs there, e.g. "the settings file".
// Nothing when nothing is at path.
Result<std::optional<InputFile>> ReadInputFile(const std::string& path, const std::string& what,
                                               std::size_t max_size = kInputFileLimit);

// A regular file opened for reading at any offset, as a download's parts are sent; closed when
// dropped.
class FileForReading {
 public:
  explicit FileForReading(int descriptor) : descriptor_(descriptor) {}
  ~FileForReading();
  FileForReading(const FileForReading&) = delete;
  FileForReading& operator=(const FileForReading&) = delete;

  std::int64_t size = 0;
  // Time since the epoch of the last change; the epoch itself means unknown.
  std::int64_t modified_seconds = 0;
  long modified_nanoseconds = 0;

  // One read of up to size bytes at offset: how many came (0 past the end), or the system's code.
  std::expected<std::size_t, int> ReadAt(char* buffer, std::size_t size, std::int64_t offset) const;

 private:
  int descriptor_;
};
// Why a file could not be opened for reading: the system's code, or 0 when something other
// than a regular file (a directory, a FIFO, a device) is at the name.
struct OpenFailure {
  int code = 0;
};
// Opens path without waiting (a FIFO without a writer would hold the open) and takes only a
// regular file; a symbolic link to one is followed.
std::expected<std::shared_ptr<FileForReading>, OpenFailure> OpenRegularFileForReading(const std::string& path);

// A log file that the tool appends to: readable and writable by its owner only; closed when
// dropped. Every write goes to the end, even when another process appended meanwhile.
class AppendOnlyFile {
 public:
  explicit AppendOnlyFile(int descriptor) : descriptor_(descriptor) {}
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // The file's size now, as other writers may have grown it too.
  Result<std::uint64_t> Size() const;
  // Whether the file is not empty and its last byte is not a line end (an earlier run stopped
  // in the middle of a line).
  bool EndsMidLine() const;
  Result<void> Append(std::string_view data);
  // The open file, for a lock on it (FileLockOn).
  int Descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

// Opens path for appending, creating it readable by its owner only (an existing file of the
// tool's own is set so). The working directory may be shared, so what an administrator's run
// must not write into is refused: a symbolic link, a file other than a regular one, a file of
// another user, or one with a second name (a hard link elsewhere).
Result<std::unique_ptr<AppendOnlyFile>> OpenAppendOnlyFile(const std::string& path, const std::string& what);

// The content of one of the tool's own files, refused as OpenAppendOnlyFile refuses (so a link
// planted at its name never brings another file's content in); nothing when path is absent.
Result<std::optional<std::string>> ReadOwnFile(const std::string& path, const std::string& what);

// A C stream on the file at path, as std::fopen opens one with mode, for libraries that read
// streams: the path is UTF-8 on every platform (Windows' fopen would take it in the ANSI code
// page). Nothing, with errno set, when it cannot be opened.
std::FILE* OpenStream(const std::string& path, const char* mode);

// Renames from to to, replacing whatever file was at to.
Result<void> RenameFile(const std::string& from, const std::string& to);

// Raises the process's limit of open files as far as the system lets it: how many it may now
// hold, or none when there is no limit.
std::optional<std::size_t> RaiseOpenFileLimit();

// The path as the operator would look it up: relative paths under the working directory.
std::string AbsolutePath(const std::string& path);

}  // namespace brivane
