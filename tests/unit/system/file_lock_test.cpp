// The lock that the tool's runs take on a shared file, and the identity that tells a file from
// another one put at its name. Portable: the Windows unit tests run these too.
#include "system/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "locked_file_swapper.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the temporary folder, removed with its files at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("file-lock-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directory(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Whether the lock could be taken at once; a failure to ask fails the test.
bool tryLock(FileLock& lock) {
  auto taken = lock.TryLock();
  EXPECT_TRUE(taken) << taken.error().message;
  return taken && *taken;
}

FileIdentity identityAt(const std::string& path) {
  auto identity = FileIdentityAt(path);
  EXPECT_TRUE(identity && *identity) << path;
  return identity && *identity ? **identity : FileIdentity{};
}

TEST(FileIdentity, FollowsTheFileNotItsName) {
  ScratchDirectory dir;
  const std::string log = dir.File("run.log");
  auto absent = FileIdentityAt(log);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  writeFile(log, "first\n");
  const FileIdentity first = identityAt(log);
  EXPECT_EQ(identityAt(log), first);
  fs::rename(log, dir.File("run.log.1"));
  EXPECT_EQ(identityAt(dir.File("run.log.1")), first) << "a rename keeps the file";
  writeFile(log, "second\n");
  EXPECT_NE(identityAt(log), first) << "a new file at the name is another file";

  auto opened = OpenOwnFileWithLock(dir.File("run.log.1"), "the run log");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->lock->Identity(), first) << "the lock is on the file opened";
}

TEST(FileLock, OneHolderAtATimeUntilUnlockedOrDropped) {
  ScratchDirectory dir;
  const std::string path = dir.File("shared");
  writeFile(path, "content\n");
  auto first = OpenOwnFileWithLock(path, "the shared file");
  auto second = OpenOwnFileWithLock(path, "the shared file");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->lock->Lock());
  EXPECT_FALSE(tryLock(*second->lock));
  // Others still write the file while it is locked (Windows' locks bar the bytes they cover).
  std::ofstream(path, std::ios::app) << "more\n";
  first->lock->Unlock();
  EXPECT_TRUE(tryLock(*second->lock));
  second->lock->Unlock();

  ASSERT_TRUE(first->lock->Lock());
  first->lock.reset();  // dropping the lock releases it, though its file is still open
  EXPECT_TRUE(tryLock(*second->lock));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "content\nmore\n");
}

// A run waiting for the lock while the holder renames the file and puts a new one at the name
// ends up holding the new one, which is what the name stands for now.
TEST(FileLock, AWaitAtTheNameEndsOnTheFileNowThere) {
  ScratchDirectory dir;
  const std::string path = dir.File("run.log");
  writeFile(path, "old\n");
  auto holder = LockFileAtPath(path, "the run log");
  ASSERT_TRUE(holder && *holder);

  std::atomic<bool> got = false;
  Result<std::unique_ptr<FileLock>> waited = std::unique_ptr<FileLock>();
  std::thread waiter([&] {
    waited = LockFileAtPath(path, "the run log");
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load()) << "the lock was taken while held";
  fs::rename(path, dir.File("run.log.1"));
  writeFile(path, "new\n");
  holder->reset();
  waiter.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->Identity(), identityAt(path));
  EXPECT_NE((*waited)->Identity(), identityAt(dir.File("run.log.1")));
}

#ifndef _WIN32
// On POSIX a shared directory without the sticky bit lets another user put files at any name. The
// lock is taken on the file that passed the checks, so such a file, held locked, never holds a
// run up: at worst the run is refused.
TEST(FileLock, NeverWaitsOnTheLockOfAFileSwappedInAtTheName) {
  ScratchDirectory dir;
  const std::string path = dir.File("brn_server.lock");
  fakes::LockedFileSwapper other_program(path);
  ASSERT_TRUE(other_program.Holding());
  auto locks = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3000; ++i) (void)LockFileAtPath(path, "the lock file");
  });
  const bool ended = locks.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  other_program.Stop();  // lets a lock that waits on the other file go on
  locks.wait();
  EXPECT_TRUE(ended) << "a lock waited on another program's file";
}
#endif

}  // namespace
}  // namespace brivane
