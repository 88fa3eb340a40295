// The tool's files on Windows, through the W functions on UTF-16 paths. What POSIX does with
// modes is done with access control lists: an owner-only file has a protected list (nothing
// inherited from its directory) that lets the current user alone in. A link is a reparse point
// that names another file: a symbolic link or a junction. Failures carry errno values, as on
// POSIX, so that callers and messages are the same.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/files.h"
#include "base/interrupt_signals.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "base/windows_api.h"

namespace brivane {
namespace {

// A handle, closed when dropped.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset() {
    if (*this) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

int lastErrno() { return ErrnoFromWindowsError(GetLastError()); }

HANDLE handleOf(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

// Other programs may read, write, rename or remove the file meanwhile, as on POSIX: the run
// log's turn-over renames a file that another run may hold open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened, so that it is refused as one rather
// than failing as access denied.
Handle openPath(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                SECURITY_ATTRIBUTES* security = nullptr) {
  return Handle(CreateFileW(WideText(path).c_str(), access, kShareAll, security, disposition,
                            flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The C runtime's descriptor for the handle, which then owns it; -1 with errno set (and the
// handle closed) when the runtime has none left.
int descriptorFor(Handle handle, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd >= 0) handle.release();
  return fd;
}

enum class Kind { Regular, Link, Directory, CharacterDevice, Pipe, Other };

const char* kindText(Kind kind) {
  switch (kind) {
    case Kind::Link:
      return "a symbolic link";
    case Kind::Directory:
      return "a directory";
    case Kind::CharacterDevice:
      return "a character device";
    case Kind::Pipe:
      return "a named pipe";
    default:
      return "a special file";
  }
}

// What the open handle is: errno when that cannot be told. Only reparse points that stand for
// another name count as links; others (a cloud file's placeholder, say) are what they hold.
std::expected<Kind, int> kindOf(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      return Kind::CharacterDevice;
    case FILE_TYPE_PIPE:
      return Kind::Pipe;
    default:
      return Kind::Other;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return std::unexpected(lastErrno());
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag))
    return Kind::Link;
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Directory;
  return Kind::Regular;
}

// What is at path itself, a link not followed; ENOENT when nothing is.
std::expected<Kind, int> kindAt(const std::string& path) {
  Handle handle = openPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle) return std::unexpected(lastErrno());
  return kindOf(handle.get());
}

// The refusal for a path whose file type is not a regular file.
Error notARegularFile(const std::string& path, Kind kind, const std::string& what) {
  return Error{path + " is " + kindText(kind) + ", not a regular file: remove it or replace it with " + what};
}

// The SID of the user the process runs as, from its token; empty when it cannot be read.
const std::vector<BYTE>& currentUser() {
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      PSID found = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
      const BYTE* bytes = static_cast<const BYTE*>(found);
      sid.assign(bytes, bytes + GetLengthSid(found));
    }
    CloseHandle(token);
    return sid;
  }();
  return user;
}

PSID currentUserSid() {
  const std::vector<BYTE>& sid = currentUser();
  return sid.empty() ? nullptr : const_cast<BYTE*>(sid.data());
}

// The access list of an owner-only file: every right for the current user, no one else.
// Empty when the user cannot be told.
std::vector<BYTE> ownerOnlyAcl() {
  PSID user = currentUserSid();
  if (user == nullptr) return {};
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
  std::vector<BYTE> acl(size);
  auto* list = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(list, size, ACL_REVISION) ||
      !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user))
    return {};
  return acl;
}

// The security of an owner-only file: the access list above, protected, so that nothing of the
// directory's inheritable entries joins it.
class OwnerOnlySecurity {
 public:
  // False when the current user cannot be told.
  bool Ready() {
    acl_ = ownerOnlyAcl();
    return !acl_.empty() && InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<PACL>(acl_.data()), FALSE) &&
           SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  // For creating a file with it.
  SECURITY_ATTRIBUTES* Attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }
  SECURITY_DESCRIPTOR* Descriptor() { return &descriptor_; }

 private:
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The failure to give a file its access list, as "chmod" fails on POSIX.
Error accessNotSet(const std::string& path, int code) { return SystemError("set the access of", path, code); }

// Gives an open file (opened with WRITE_DAC) the owner-only security. Set on the handle itself
// rather than through SetSecurityInfo: a file has nothing to pass inheritance on to, and Wine
// applies only this one.
Result<void> makeOwnerOnly(HANDLE handle, const std::string& path) {
  OwnerOnlySecurity owner_only;
  if (!owner_only.Ready()) return Fail(accessNotSet(path, EACCES));
  if (!SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               owner_only.Descriptor()))
    return Fail(accessNotSet(path, lastErrno()));
  return {};
}

bool isAdministrators(PSID sid) { return IsWellKnownSid(sid, WinBuiltinAdministratorsSid); }

// Users whose reading a file does not count as others reading it.
bool trustedReader(PSID sid, PSID owner) {
  PSID user = currentUserSid();
  return (owner != nullptr && EqualSid(sid, owner)) || (user != nullptr && EqualSid(sid, user)) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || isAdministrators(sid) ||
         IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// Whether the file's access list lets anyone but its owner, this user, the system and the
// administrators read it. Entries that deny are not weighed: "may read" errs on the safe side.
bool othersCanRead(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  AtReturn free_descriptor([descriptor] { LocalFree(descriptor); });
  if (dacl == nullptr) return true;  // no list at all lets everyone in
  constexpr ACCESS_MASK kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // An inherit-only entry is for the files a directory will hold, not for this one.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReading) != 0 && !trustedReader(&allowed->SidStart, owner)) return true;
  }
  return false;
}

// Whether the file belongs to this user. What an elevated administrator creates belongs to the
// Administrators group, which only an administrator can give a file: it counts as this user's.
Result<bool> ownedByThisUser(HANDLE handle, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                             nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Fail(SystemError("stat", path, ErrnoFromWindowsError(rc)));
  AtReturn free_descriptor([descriptor] { LocalFree(descriptor); });
  PSID user = currentUserSid();
  return owner != nullptr && ((user != nullptr && EqualSid(owner, user)) || isAdministrators(owner));
}

std::string directoryPrefix(const std::string& path) {
  std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string nameOf(const std::string& path) {
  std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

struct Temporary {
  Handle handle;
  std::wstring path;
};

// A new file beside path, with the access given. CREATE_NEW makes sure that it is this call's
// own file, never one or a link planted under the name.
Result<Temporary> createTemporary(const std::string& path, FileAccess access) {
  OwnerOnlySecurity owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;  // EveryoneReads: as the directory passes on
  if (access == FileAccess::OwnerOnly) {
    if (!owner_only.Ready()) return Fail(accessNotSet(path, EACCES));
    security = owner_only.Attributes();
  }
  const std::string prefix = directoryPrefix(path) + "." + nameOf(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(RandomNumber()));
    std::wstring name = WideText(prefix + suffix);
    Handle handle(
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle) return Temporary{std::move(handle), std::move(name)};
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
      return Fail(SystemError("create a temporary file for", path, ErrnoFromWindowsError(code)));
  }
  return Fail(SystemError("create a temporary file for", path, EEXIST));
}

// The runtime's reads and writes count in DWORD.
constexpr std::size_t kMaxTransfer = 1u << 30;

int writeAll(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, data.data(), static_cast<DWORD>(std::min(data.size(), kMaxTransfer)), &written,
                   nullptr))
      return lastErrno();
    data.remove_prefix(written);
  }
  return 0;
}

// One read at offset, whatever the handle's own position: how many bytes came, or errno.
std::expected<std::size_t, int> readAt(HANDLE handle, char* buffer, std::size_t size, std::int64_t offset) {
  if (offset < 0) return std::unexpected(EINVAL);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (ReadFile(handle, buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)), &got, &at)) return got;
  DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF) return 0;
  return std::unexpected(ErrnoFromWindowsError(code));
}

// The checks of a file the tool keeps as its own, on an open handle (so nothing can be swapped
// in between the check and the use).
Result<void> checkOwnFile(HANDLE handle, const std::string& path, const std::string& what) {
  auto kind = kindOf(handle);
  if (!kind) return Fail(SystemError("stat", path, kind.error()));
  if (*kind != Kind::Regular) return Fail(notARegularFile(path, *kind, what));
  TRY_ASSIGN(bool own, ownedByThisUser(handle, path));
  if (!own) return Fail(Error{path + " belongs to another user: remove it or replace it with " + what});
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return Fail(SystemError("stat", path, lastErrno()));
  if (information.nNumberOfLinks > 1)
    return Fail(Error{path + " has another name (a hard link): remove it or replace it with " + what});
  return {};
}

// Opens one of the tool's own files without following a link at the name, for appending
// (created owner-only when absent) or for reading. No handle when nothing is at path (only when
// reading).
Result<Handle> openOwnFile(const std::string& path, bool append, const std::string& what) {
  OwnerOnlySecurity owner_only;
  if (append && !owner_only.Ready()) return Fail(accessNotSet(path, EACCES));
  // Appending access only: every write goes to the end, whoever else appended meanwhile.
  const DWORD access = append ? FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL |
                                    WRITE_DAC | SYNCHRONIZE
                              : GENERIC_READ;
  Handle handle = openPath(path, access, append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                           append ? owner_only.Attributes() : nullptr);
  if (!handle) {
    int code = lastErrno();
    if (code == ENOENT && !append) return Handle();
    // Denied, perhaps for what is there: refused as that when it is no regular file.
    if (auto kind = kindAt(path); code == EACCES && kind && *kind != Kind::Regular)
      return Fail(notARegularFile(path, *kind, what));
    return Fail(SystemError("open", path, code));
  }
  TRY(checkOwnFile(handle.get(), path, what));
  return handle;
}

}  // namespace

Result<void> CheckRegularOrAbsent(const std::string& path, const std::string& what) {
  auto kind = kindAt(path);
  if (!kind) {
    if (kind.error() == ENOENT) return {};
    return Fail(SystemError("stat", path, kind.error()));
  }
  if (*kind != Kind::Regular) return Fail(notARegularFile(path, *kind, what));
  return {};
}

Result<void> ReplaceWholeFile(const std::string& path, std::string_view data, FileAccess access,
                              const std::string& what) {
  TRY(CheckRegularOrAbsent(path, what));
  // An interrupt waits until the file is in place or its temporary file is gone.
  DeferInterrupts writing;
  TRY_ASSIGN(Temporary temp, createTemporary(path, access));
  bool placed = false;
  AtReturn cleanup([&] {
    temp.handle.reset();
    if (!placed) DeleteFileW(temp.path.c_str());
  });

  if (int code = writeAll(temp.handle.get(), data); code != 0) return Fail(SystemError("write", path, code));
  if (!FlushFileBuffers(temp.handle.get())) return Fail(SystemError("sync", path, lastErrno()));
  if (!CloseHandle(temp.handle.release())) return Fail(SystemError("close", path, lastErrno()));
  // The rename replaces a link that appeared at path since the check above, never its target;
  // write-through makes it durable before it returns.
  if (!MoveFileExW(temp.path.c_str(), WideText(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(SystemError("rename a temporary file to", path, lastErrno()));
  placed = true;
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, const std::string& what) {
  Handle handle = openPath(path, GENERIC_READ, OPEN_EXISTING, 0);
  if (!handle) return Fail(SystemError("open", path, lastErrno()));
  auto kind = kindOf(handle.get());
  if (!kind) return Fail(SystemError("stat", path, kind.error()));
  // As on POSIX, where a directory opens and its read fails.
  if (*kind == Kind::Directory) return Fail(SystemError("read", path, EISDIR));
  if (*kind != Kind::Regular) return Fail(notARegularFile(path, *kind, what));
  int fd = descriptorFor(std::move(handle), _O_RDONLY);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return ReadRestAndClose(fd, path);
}

bool FileExists(const std::string& path) {
  Handle handle = openPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
  return handle || lastErrno() != ENOENT;
}

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(WideText(path).c_str())) {
    int code = lastErrno();
    if (code != ENOENT) return Fail(SystemError("remove", path, code));
  }
  return {};
}

std::expected<SecretFile, FileReadFailure> ReadSecretFile(const std::string& path) {
  Handle handle = openPath(path, GENERIC_READ, OPEN_EXISTING, 0);
  if (!handle) return std::unexpected(FileReadFailure{"open", lastErrno()});
  if (auto kind = kindOf(handle.get()); kind && *kind == Kind::Directory)
    return std::unexpected(FileReadFailure{"read", EISDIR});
  SecretFile file;
  file.others_can_read = othersCanRead(handle.get());
  int fd = descriptorFor(std::move(handle), _O_RDONLY);
  if (fd < 0) return std::unexpected(FileReadFailure{"open", errno});
  int error = ReadSecretToEnd(fd, file.content);
  if (::_close(fd) != 0) file.close_error = errno;
  if (error != 0) return std::unexpected(FileReadFailure{"read", error});
  return file;
}

FileForReading::~FileForReading() { ::_close(descriptor_); }

std::expected<std::size_t, int> FileForReading::ReadAt(char* buffer, std::size_t size,
                                                       std::int64_t offset) const {
  return readAt(handleOf(descriptor_), buffer, size, offset);
}

std::expected<std::shared_ptr<FileForReading>, OpenFailure> OpenRegularFileForReading(
    const std::string& path) {
  Handle handle = openPath(path, GENERIC_READ, OPEN_EXISTING, 0);
  if (!handle) return std::unexpected(OpenFailure{lastErrno()});
  auto kind = kindOf(handle.get());
  if (!kind) return std::unexpected(OpenFailure{kind.error()});
  if (*kind != Kind::Regular) return std::unexpected(OpenFailure{0});
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information))
    return std::unexpected(OpenFailure{lastErrno()});
  int fd = descriptorFor(std::move(handle), _O_RDONLY);
  if (fd < 0) return std::unexpected(OpenFailure{errno});
  auto file = std::make_shared<FileForReading>(fd);
  file->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                                         information.nFileSizeLow);
  // FILETIME counts 100 ns since 1601; before 1970 is taken as unknown.
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ULL;
  const std::uint64_t ticks = (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                              information.ftLastWriteTime.dwLowDateTime;
  if (ticks > kTicksTo1970) {
    file->modified_seconds = static_cast<std::int64_t>((ticks - kTicksTo1970) / 10000000);
    file->modified_nanoseconds = static_cast<long>((ticks - kTicksTo1970) % 10000000 * 100);
  }
  return file;
}

AppendOnlyFile::~AppendOnlyFile() { ::_close(descriptor_); }

Result<std::uint64_t> AppendOnlyFile::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(descriptor_), &size))
    return Fail(Error{std::string("stat: ") + std::strerror(lastErrno())});
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool AppendOnlyFile::EndsMidLine() const {
  auto size = Size();
  if (!size || *size == 0) return false;
  char last = '\n';
  auto got = readAt(handleOf(descriptor_), &last, 1, static_cast<std::int64_t>(*size - 1));
  return got && *got == 1 && last != '\n';
}

Result<void> AppendOnlyFile::Append(std::string_view data) {
  if (int code = WriteAll(descriptor_, data); code != 0)
    return Fail(Error{std::string("write: ") + std::strerror(code)});
  return {};
}

Result<std::unique_ptr<AppendOnlyFile>> OpenAppendOnlyFile(const std::string& path, const std::string& what) {
  TRY_ASSIGN(Handle handle, openOwnFile(path, true, what));
  // A file made before, by hand or by another program, becomes private too.
  TRY(makeOwnerOnly(handle.get(), path));
  int fd = descriptorFor(std::move(handle), 0);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return std::make_unique<AppendOnlyFile>(fd);
}

Result<std::optional<std::string>> ReadOwnFile(const std::string& path, const std::string& what) {
  TRY_ASSIGN(Handle handle, openOwnFile(path, false, what));
  if (!handle) return std::optional<std::string>();
  int fd = descriptorFor(std::move(handle), _O_RDONLY);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  TRY_ASSIGN(std::string data, ReadRestAndClose(fd, path));
  return std::optional<std::string>(std::move(data));
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return _wfopen(WideText(path).c_str(), WideText(mode).c_str());
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(WideText(from).c_str(), WideText(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return Fail(Error{"rename " + from + " to " + to + ": " + std::strerror(lastErrno())});
  return {};
}

std::optional<std::size_t> RaiseOpenFileLimit() {
  // Sockets are no descriptors on Windows; the files the server sends take the C runtime's
  // descriptors, of which msvcrt has a fixed 2048: as many as it lets stdio have at most.
  constexpr int kRuntimeDescriptors = 2048;
  if (_setmaxstdio(kRuntimeDescriptors) != kRuntimeDescriptors) return std::nullopt;
  return static_cast<std::size_t>(kRuntimeDescriptors);
}

std::string AbsolutePath(const std::string& path) {
  const std::wstring wide = WideText(path);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return Utf8Text(full);
}

}  // namespace brivane
