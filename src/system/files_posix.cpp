#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "base/random.h"
#include "base/scope_exit.h"
#include "system/file_io.h"
#include "system/files.h"
#include "system/interrupt_signals.h"

namespace brivane {

namespace {

const char* kindOf(mode_t st_mode) {
  if (S_ISLNK(st_mode)) return "a symbolic link";
  if (S_ISDIR(st_mode)) return "a directory";
  if (S_ISFIFO(st_mode)) return "a FIFO";
  if (S_ISSOCK(st_mode)) return "a socket";
  if (S_ISCHR(st_mode)) return "a character device";
  if (S_ISBLK(st_mode)) return "a block device";
  return "a special file";
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct Temporary {
  int fd;
  std::string path;
};

// A new file beside path, readable by the owner only until its mode is set. O_EXCL and
// O_NOFOLLOW make sure that it is this call's own file, never one or a link planted under the
// name.
Result<Temporary> createTemporary(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string prefix =
      slash == std::string::npos ? "." + path : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(RandomNumber()));
    std::string name = prefix + suffix;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Temporary{fd, name};
    if (errno != EEXIST) return Fail(SystemError("create a temporary file for", path, errno));
  }
  return Fail(SystemError("create a temporary file for", path, EEXIST));
}

// The rename is only durable once the directory is on disk too. The file is already in place
// and complete when this runs, so a failure here is not worth failing the write for.
void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The refusal for a path whose file type is not a regular file.
Error notARegularFile(const std::string& path, mode_t st_mode, const std::string& what) {
  return Error{path + " is " + kindOf(st_mode) + ", not a regular file: remove it or replace it with " +
               what};
}

// The path as a refusal names it: with where it leads when it is a symbolic link, as the file
// there is the one refused.
std::string shownPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
  return path + " (a link to " + (target ? target.get() : "a file that cannot be named") + ")";
}

// "1 MiB", "64 KiB" or "100 bytes".
std::string sizeText(std::size_t bytes) {
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error tooLarge(const std::string& path, std::size_t max_size, const std::string& what) {
  return Error{shownPath(path) + " is larger than " + sizeText(max_size) + ", more than " + what +
               " ever holds: remove it or replace it with " + what};
}

// What makes a file that steers the run untrustworthy, from its status as opened.
Result<void> checkInputFile(const struct stat& st, const std::string& path, const std::string& what,
                            std::size_t max_size) {
  if (!S_ISREG(st.st_mode)) return Fail(notARegularFile(shownPath(path), st.st_mode, what));
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Fail(Error{shownPath(path) + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "), who may have put anything in it: check it, then make it yours (chown) or "
                      "replace it with " + what});
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(Error{shownPath(path) + " can be written by other users (mode " + mode +
                      "), who may have put anything in it: check it, then run chmod go-w " + path});
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return Fail(tooLarge(path, max_size, what));
  return {};
}

}  // namespace

Result<void> CheckRegularOrAbsent(const std::string& path, const std::string& what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SystemError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(notARegularFile(path, st.st_mode, what));
  return {};
}

Result<void> ReplaceWholeFile(const std::string& path, std::string_view data, FileAccess access,
                              const std::string& what) {
  TRY(CheckRegularOrAbsent(path, what));
  // An interrupt waits until the file is in place or its temporary file is gone.
  DeferInterrupts writing;
  TRY_ASSIGN(Temporary temp, createTemporary(path));
  bool placed = false;
  AtReturn cleanup([&] {
    if (temp.fd >= 0) ::close(temp.fd);
    if (!placed) ::unlink(temp.path.c_str());
  });

  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  if (::fchmod(temp.fd, mode) != 0) return Fail(SystemError("chmod", path, errno));
  if (int code = WriteAll(temp.fd, data); code != 0) return Fail(SystemError("write", path, code));
  if (::fsync(temp.fd) != 0) return Fail(SystemError("sync", path, errno));
  int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return Fail(SystemError("close", path, errno));
  // rename() replaces a link that appeared at path since the check above, never its target.
  if (::rename(temp.path.c_str(), path.c_str()) != 0)
    return Fail(SystemError("rename a temporary file to", path, errno));
  placed = true;
  syncDirectory(directoryOf(path));
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("remove", path, errno));
  return {};
}

Result<std::optional<InputFile>> ReadInputFile(const std::string& path, const std::string& what,
                                               std::size_t max_size) {
  // Not blocking, so that a FIFO does not hold the open until something writes to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<InputFile>();
    return Fail(SystemError("open", path, errno));
  }
  AtReturn close_on_failure([&fd] {
    if (fd >= 0) ::close(fd);
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path, errno));
  TRY(checkInputFile(st, path, what, max_size));
  InputFile file;
  int error = ReadSecretToEnd(fd, file.content, max_size);
  if (error == EFBIG) return Fail(tooLarge(path, max_size, what));
  file.others_can_read = (st.st_mode & 077) != 0;
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) file.close_error = errno;
  if (error != 0) return Fail(SystemError("read", path, error));
  return std::optional<InputFile>(std::move(file));
}

FileForReading::~FileForReading() { ::close(descriptor_); }

std::expected<std::size_t, int> FileForReading::ReadAt(char* buffer, std::size_t size,
                                                       std::int64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(descriptor_, buffer, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::shared_ptr<FileForReading>, OpenFailure> OpenRegularFileForReading(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(OpenFailure{errno});
  auto file = std::make_shared<FileForReading>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{0});
  file->size = static_cast<std::int64_t>(st.st_size);
  file->modified_seconds = st.st_mtim.tv_sec;
  file->modified_nanoseconds = st.st_mtim.tv_nsec;
  return file;
}

namespace {

// The checks of a file the tool keeps as its own, on an open descriptor (so nothing can be
// swapped in between the check and the use).
Result<void> checkOwnFile(int fd, const std::string& path, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notARegularFile(path, st.st_mode, what));
  if (st.st_uid != ::geteuid())
    return Fail(Error{path + " belongs to another user: remove it or replace it with " + what});
  if (st.st_nlink > 1)
    return Fail(Error{path + " has another name (a hard link): remove it or replace it with " + what});
  return {};
}

// Opens without following a link at the name (ELOOP then tells that one is there) and without
// waiting on a FIFO. Gives -1 when nothing is at path (only without O_CREAT).
Result<int> openOwnFile(const std::string& path, int flags, const std::string& what) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    int code = errno;
    if (code == ENOENT && (flags & O_CREAT) == 0) return -1;
    if (code == ELOOP) return Fail(notARegularFile(path, S_IFLNK, what));
    if (code == ENXIO) return Fail(notARegularFile(path, S_IFIFO, what));
    if (code == EISDIR) return Fail(notARegularFile(path, S_IFDIR, what));
    return Fail(SystemError("open", path, code));
  }
  if (auto checked = checkOwnFile(fd, path, what); !checked) {
    ::close(fd);
    return Fail(checked.error());
  }
  return fd;
}

}  // namespace

AppendOnlyFile::~AppendOnlyFile() { ::close(descriptor_); }

Result<std::uint64_t> AppendOnlyFile::Size() const {
  struct stat st {};
  if (::fstat(descriptor_, &st) != 0) return Fail(Error{std::string("stat: ") + std::strerror(errno)});
  return static_cast<std::uint64_t>(st.st_size);
}

bool AppendOnlyFile::EndsMidLine() const {
  auto size = Size();
  if (!size || *size == 0) return false;
  char last = '\n';
  return ::pread(descriptor_, &last, 1, static_cast<off_t>(*size - 1)) == 1 && last != '\n';
}

Result<void> AppendOnlyFile::Append(std::string_view data) {
  if (int code = WriteAll(descriptor_, data); code != 0)
    return Fail(Error{std::string("write: ") + std::strerror(code)});
  return {};
}

Result<std::unique_ptr<AppendOnlyFile>> OpenAppendOnlyFile(const std::string& path, const std::string& what) {
  TRY_ASSIGN(int fd, openOwnFile(path, O_RDWR | O_APPEND | O_CREAT, what));
  auto file = std::make_unique<AppendOnlyFile>(fd);
  // A file made before, by hand or with a wider umask, becomes private too.
  if (::fchmod(fd, 0600) != 0) return Fail(SystemError("chmod", path, errno));
  return file;
}

Result<std::optional<std::string>> ReadOwnFile(const std::string& path, const std::string& what) {
  TRY_ASSIGN(int fd, openOwnFile(path, O_RDONLY, what));
  if (fd < 0) return std::optional<std::string>();
  TRY_ASSIGN(std::string data, ReadRestAndClose(fd, path));
  return std::optional<std::string>(std::move(data));
}

std::optional<std::size_t> RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::FILE* OpenStream(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

Result<void> RenameFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error) return Fail(Error{"rename " + from + " to " + to + ": " + error.message()});
  return {};
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

}  // namespace brivane
