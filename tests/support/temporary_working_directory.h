#pragma once
// Temporary directories for tests, removed with everything in them when the test is done, so a
// run leaves nothing behind in the temporary folder ($TMPDIR, else /tmp).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace brivane::fakes {

// A fresh, empty directory, removed at the end (made writable first for tests that took that
// away). Only the process that made it removes it: a forked child that exits leaves it alone.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix) : owner_(::getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + pattern);
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

// A TemporaryDirectory that is the process's working directory while this lives; the earlier
// working directory comes back before the directory goes.
class TemporaryWorkingDirectory {
 public:
  explicit TemporaryWorkingDirectory(const std::string& prefix)
      : previous_(std::filesystem::current_path()), directory_(prefix) {
    std::filesystem::current_path(directory_.Path());
  }
  ~TemporaryWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  TemporaryWorkingDirectory(const TemporaryWorkingDirectory&) = delete;
  TemporaryWorkingDirectory& operator=(const TemporaryWorkingDirectory&) = delete;

  const std::filesystem::path& Path() const { return directory_.Path(); }
  const std::filesystem::path& Previous() const { return previous_; }

 private:
  std::filesystem::path previous_;
  TemporaryDirectory directory_;
};

}  // namespace brivane::fakes
