#include "system/file_lock.h"

namespace brivane {
namespace {

// A name moves only as often as another run turns its file over; this many moves during one
// wait mean something else is at work.
constexpr int kMostMoves = 100;

}  // namespace

Result<OwnFileWithLock> OpenOwnFileWithLock(const std::string& path, const std::string& what) {
  TRY_ASSIGN(std::unique_ptr<AppendOnlyFile> file, OpenAppendOnlyFile(path, what));
  TRY_ASSIGN(std::unique_ptr<FileLock> lock, FileLockOn(file->Descriptor(), path));
  return OwnFileWithLock{std::move(file), std::move(lock)};
}

Result<std::unique_ptr<FileLock>> LockFileAtPath(const std::string& path, const std::string& what) {
  for (int tries = 0; tries < kMostMoves; ++tries) {
    TRY_ASSIGN(OwnFileWithLock opened, OpenOwnFileWithLock(path, what));
    TRY(opened.lock->Lock());
    TRY_ASSIGN(std::optional<FileIdentity> now, FileIdentityAt(path));
    if (now == opened.lock->Identity()) return std::move(opened.lock);
  }
  return Fail(Error{"lock " + path + ": the file keeps being replaced"});
}

}  // namespace brivane
