#pragma once
// An advisory lock on one of the tool's files, taken by the tool's own runs before they change
// what the file's name stands for (turn a log over, replace a file whole), so that two runs in
// one directory take turns. Programs that do not take it are not held back: flock on POSIX; on
// Windows LockFileEx on one byte far past any content, as a lock there keeps others from
// writing the bytes it covers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "system/files.h"

namespace brivane {

// Which file a name stands for: a file keeps its identity when it is renamed, and a new file
// made at the same name has another. Device and inode on POSIX; the volume's serial number and
// the file's index on Windows.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what is at path itself (a link is not followed); nothing when nothing is there.
Result<std::optional<FileIdentity>> FileIdentityAt(const std::string& path);

// A file held open to be locked; the lock, when held, goes when this is dropped.
class FileLock {
 public:
  // handle: the open descriptor (POSIX) or HANDLE (Windows), which this then owns.
  FileLock(std::intptr_t handle, std::string path, FileIdentity identity)
      : handle_(handle), path_(std::move(path)), identity_(identity) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits until this holds the lock. Any other FileLock on the same file waits meanwhile, in
  // this process or another.
  Result<void> Lock();
  // Takes the lock only when no one holds it: false when someone does.
  Result<bool> TryLock();
  void Unlock();

  // The file this was opened on, wherever its name has gone since.
  const FileIdentity& Identity() const { return identity_; }

 private:
  std::intptr_t handle_;
  std::string path_;
  FileIdentity identity_;
  bool held_ = false;
};

// A lock on the file that descriptor has open (a descriptor of its own, the file's name not
// opened again); path names it in errors.
Result<std::unique_ptr<FileLock>> FileLockOn(int descriptor, const std::string& path);

// One of the tool's own files, opened (made when absent) and refused as OpenAppendOnlyFile does,
// with a lock on that very file, not held yet. A lock taken on the name opened a second time could
// be another program's file put there in between, whose lock it holds for good.
struct OwnFileWithLock {
  std::unique_ptr<AppendOnlyFile> file;
  std::unique_ptr<FileLock> lock;
};
Result<OwnFileWithLock> OpenOwnFileWithLock(const std::string& path, const std::string& what);

// The lock held on the tool's own file that is at path once it is held (made when absent, refused
// as OpenAppendOnlyFile refuses): when the name has gone to another file while this waited
// (another run renamed it), the lock is taken again on that one.
Result<std::unique_ptr<FileLock>> LockFileAtPath(const std::string& path, const std::string& what);

}  // namespace brivane
