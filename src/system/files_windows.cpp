// The tool's files on Windows, through the W functions on UTF-16 paths. What POSIX does with
// modes is done with access control lists (files_security_windows.cpp): a file the tool writes
// has a protected list (nothing inherited from its directory) that lets the current user alone in,
// or everyone read it too. A link is a reparse point that names another file: a symbolic link or
// a junction. Failures carry errno values, as on POSIX, so that callers and messages are the same.
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/scope_exit.h"
#include "system/file_io.h"
#include "system/files.h"
#include "system/files_windows.h"
#include "system/interrupt_signals.h"
#include "system/windows_api.h"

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
  NewFileSecurity security;
  if (!security.Ready(access)) return Fail(AccessNotSet(path, EACCES));
  const std::string prefix = directoryPrefix(path) + "." + nameOf(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(RandomNumber()));
    std::wstring name = WideText(prefix + suffix);
    Handle handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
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
  TRY_ASSIGN(bool own, OwnedByThisUser(handle, path));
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
  NewFileSecurity owner_only;
  if (append && !owner_only.Ready(FileAccess::OwnerOnly)) return Fail(AccessNotSet(path, EACCES));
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

// The path as a refusal names it: with where it leads when it is a link, as the file there
// (open at handle) is the one refused.
std::string shownPath(const std::string& path, HANDLE handle) {
  if (auto kind = kindAt(path); !kind || *kind != Kind::Link) return path;
  wchar_t target[MAX_PATH + 1];
  DWORD length = GetFinalPathNameByHandleW(handle, target, MAX_PATH + 1, FILE_NAME_NORMALIZED);
  if (length == 0 || length > MAX_PATH) return path + " (a link to a file that cannot be named)";
  return path + " (a link to " + Utf8Text(std::wstring_view(target, length)) + ")";
}

// "1 MiB", "64 KiB" or "100 bytes".
std::string sizeText(std::size_t bytes) {
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error tooLarge(const std::string& shown, std::size_t max_size, const std::string& what) {
  return Error{shown + " is larger than " + sizeText(max_size) + ", more than " + what +
               " ever holds: remove it or replace it with " + what};
}

// What makes a file that steers the run untrustworthy, on the open file.
Result<void> checkInputFile(HANDLE handle, const std::string& path, const std::string& what,
                            std::size_t max_size) {
  auto kind = kindOf(handle);
  if (!kind) return Fail(SystemError("stat", path, kind.error()));
  if (*kind != Kind::Regular) return Fail(notARegularFile(shownPath(path, handle), *kind, what));
  TRY_ASSIGN(bool own, OwnedByThisUser(handle, path, true));
  if (!own)
    return Fail(Error{shownPath(path, handle) +
                      " belongs to another user, who may have put anything in it: check it, then take it "
                      "over or replace it with " + what});
  if (OthersCanWrite(handle))
    return Fail(Error{shownPath(path, handle) +
                      " can be written by other users, who may have put anything in it: check it, then "
                      "remove their write access (its Properties, Security tab)"});
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) return Fail(SystemError("stat", path, lastErrno()));
  if (static_cast<std::uint64_t>(size.QuadPart) > max_size)
    return Fail(tooLarge(shownPath(path, handle), max_size, what));
  return {};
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

Result<std::optional<InputFile>> ReadInputFile(const std::string& path, const std::string& what,
                                               std::size_t max_size) {
  Handle handle = openPath(path, GENERIC_READ, OPEN_EXISTING, 0);
  if (!handle) {
    int code = lastErrno();
    if (code == ENOENT) return std::optional<InputFile>();
    return Fail(SystemError("open", path, code));
  }
  TRY(checkInputFile(handle.get(), path, what, max_size));
  InputFile file;
  file.others_can_read = OthersCanRead(handle.get());
  int fd = descriptorFor(std::move(handle), _O_RDONLY);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  int error = ReadSecretToEnd(fd, file.content, max_size);
  if (::_close(fd) != 0) file.close_error = errno;
  if (error == EFBIG) return Fail(tooLarge(path, max_size, what));
  if (error != 0) return Fail(SystemError("read", path, error));
  return std::optional<InputFile>(std::move(file));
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
  TRY(MakeOwnerOnly(handle.get(), path));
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
