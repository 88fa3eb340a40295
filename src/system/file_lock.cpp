#include "system/file_lock.h"

namespace brivane {
namespace {

// A name moves only as often as another run turns its file over; this many moves during one
// wait mean something else is at work.
constexpr int kMostMoves = 100;

}  // namespace

Result<std::unique_ptr<FileLock>> LockFileAtPath(const std::string& path) {
  for (int tries = 0; tries < kMostMoves; ++tries) {
    TRY_ASSIGN(std::unique_ptr<FileLock> lock, OpenFileLock(path));
    if (!lock) return lock;
    TRY(lock->Lock());
    TRY_ASSIGN(std::optional<FileIdentity> now, FileIdentityAt(path));
    if (now == lock->Identity()) return lock;
    if (!now) return std::unique_ptr<FileLock>();
  }
  return Fail(Error{"lock " + path + ": the file keeps being replaced"});
}

}  // namespace brivane
