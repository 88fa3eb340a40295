#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/file_lock.h"

namespace brivane {
namespace {

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int descriptorOf(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Result<std::optional<FileIdentity>> FileIdentityAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return Fail(SystemError("stat", path, errno));
  }
  return std::optional<FileIdentity>(identityOf(st));
}

FileLock::~FileLock() {
  // Unlocked first: the open file may still be held elsewhere (FileLockOn), which would keep the lock.
  Unlock();
  ::close(descriptorOf(handle_));
}

Result<void> FileLock::Lock() {
  while (::flock(descriptorOf(handle_), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(SystemError("lock", path_, errno));
  }
  held_ = true;
  return {};
}

Result<bool> FileLock::TryLock() {
  while (::flock(descriptorOf(handle_), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(SystemError("lock", path_, errno));
  }
  held_ = true;
  return true;
}

void FileLock::Unlock() {
  if (!held_) return;
  ::flock(descriptorOf(handle_), LOCK_UN);
  held_ = false;
}

Result<std::unique_ptr<FileLock>> FileLockOn(int descriptor, const std::string& path) {
  // Shares the open file, and so its lock, with descriptor.
  int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(SystemError("stat", path, code));
  }
  return std::make_unique<FileLock>(fd, path, identityOf(st));
}

}  // namespace brivane
