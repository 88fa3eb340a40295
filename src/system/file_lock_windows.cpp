#include <io.h>
#include <windows.h>

#include <cerrno>
#include <expected>

#include "system/file_lock.h"
#include "system/windows_api.h"

namespace brivane {
namespace {

// The byte that is locked: Windows' locks are mandatory for the bytes they cover, so the lock
// sits far past anything a file of the tool's ever holds, and writers elsewhere in the file go on.
constexpr DWORDLONG kLockedByte = DWORDLONG(1) << 62;

// Others may read, write, rename or remove the file while it is held open here, as on POSIX:
// the run log's turn-over renames the file that every run holds.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

int lastErrno() { return ErrnoFromWindowsError(GetLastError()); }

// What is at path itself, a link not followed (a directory too, so that it has an identity).
HANDLE openAt(const std::string& path, DWORD access) {
  return CreateFileW(WideText(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::expected<FileIdentity, int> identityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return std::unexpected(lastErrno());
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

OVERLAPPED lockedByte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kLockedByte & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(kLockedByte >> 32);
  return at;
}

}  // namespace

Result<std::optional<FileIdentity>> FileIdentityAt(const std::string& path) {
  HANDLE handle = openAt(path, FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) {
    int code = lastErrno();
    if (code == ENOENT) return std::optional<FileIdentity>();
    return Fail(SystemError("stat", path, code));
  }
  auto identity = identityOf(handle);
  CloseHandle(handle);
  if (!identity) return Fail(SystemError("stat", path, identity.error()));
  return std::optional<FileIdentity>(*identity);
}

FileLock::~FileLock() {
  Unlock();
  CloseHandle(handleOf(handle_));
}

Result<void> FileLock::Lock() {
  OVERLAPPED at = lockedByte();
  if (!LockFileEx(handleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    return Fail(SystemError("lock", path_, lastErrno()));
  held_ = true;
  return {};
}

Result<bool> FileLock::TryLock() {
  OVERLAPPED at = lockedByte();
  if (!LockFileEx(handleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
    return Fail(SystemError("lock", path_, lastErrno()));
  }
  held_ = true;
  return true;
}

void FileLock::Unlock() {
  if (!held_) return;
  OVERLAPPED at = lockedByte();
  UnlockFileEx(handleOf(handle_), 0, 1, 0, &at);
  held_ = false;
}

Result<std::unique_ptr<FileLock>> FileLockOn(int descriptor, const std::string& path) {
  // A handle of its own on the same open file: the lock belongs to the file, not to the name.
  HANDLE original = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (original == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &handle, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return Fail(SystemError("open", path, original == INVALID_HANDLE_VALUE ? EBADF : lastErrno()));
  auto identity = identityOf(handle);
  if (!identity) {
    CloseHandle(handle);
    return Fail(SystemError("stat", path, identity.error()));
  }
  return std::make_unique<FileLock>(reinterpret_cast<std::intptr_t>(handle), path, *identity);
}

}  // namespace brivane
