#pragma once
// Another program at work in a directory it may write: it keeps putting a file of its own, which it
// holds locked, at a name and taking it away again. A run that opens the name twice, once to check
// the file and once to lock it, may get that other file the second time and wait on its lock for
// good. The other file keeps a second name throughout, so that no run takes it for one of its own
// (as a file of another user would be refused), even once it has left the name.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "system/file_lock.h"

namespace brivane::fakes {

class LockedFileSwapper {
 public:
  explicit LockedFileSwapper(const std::string& name)
      : name_(name), theirs_(name + ".theirs"), aside_(name + ".aside") {
    // Locked while it has one name, then given its second.
    if (auto opened = OpenOwnFileWithLock(theirs_.string(), "another program's file"); opened) {
      lock_ = std::move(opened->lock);
      if (!lock_->Lock()) lock_.reset();
    }
    std::error_code ignored;
    std::filesystem::create_hard_link(theirs_, name + ".theirs.2", ignored);
    thread_ = std::thread([this] { swap(); });
  }
  ~LockedFileSwapper() { Stop(); }
  LockedFileSwapper(const LockedFileSwapper&) = delete;
  LockedFileSwapper& operator=(const LockedFileSwapper&) = delete;

  // Whether the other file is held locked, as the test needs.
  bool Holding() const { return lock_ != nullptr; }
  // Stops the swapping and lets go of the lock, so that whatever waits on it goes on.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    lock_.reset();
  }

 private:
  void swap() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Bounded: about as many swaps as a few seconds take, should nobody stop it.
    for (int i = 0; i < 2'000'000 && !stop_; ++i) {
      fs::rename(name_, aside_, ignored);
      fs::create_hard_link(theirs_, name_, ignored);
      std::this_thread::yield();
      fs::remove(name_, ignored);
      fs::rename(aside_, name_, ignored);
    }
  }

  std::filesystem::path name_, theirs_, aside_;
  std::unique_ptr<FileLock> lock_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace brivane::fakes
