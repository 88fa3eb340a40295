// Reading the files that steer a run (the settings, a CA file, the development certificate and
// key): only regular files of bounded size that no other user could have written.
#include "system/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "temporary_working_directory.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// ReadInputFile on another thread. Opening a FIFO for reading waits for a writer: should the
// call hang on one at path, opening it for writing lets the call go on, so that the test fails
// instead of never ending.
Result<std::optional<InputFile>> readWithin(const std::string& path, std::size_t max_size) {
  auto call =
      std::async(std::launch::async, [&] { return ReadInputFile(path, "the settings file", max_size); });
  if (call.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "waited on " << path;
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  return call.get();
}

class InputFiles : public ::testing::Test {
 protected:
  void SetUp() override { workdir_.emplace("brivane-input-files"); }
  void TearDown() override { workdir_.reset(); }

  std::optional<fakes::TemporaryWorkingDirectory> workdir_;
};

TEST_F(InputFiles, TakesOnlyBoundedRegularFilesThatNoOtherUserCouldHaveWritten) {
  const std::string kFix = ": remove it or replace it with the settings file";
  const std::string kOthers = ", who may have put anything in it: check it, then ";
  const std::string proc_status = "/proc/" + std::to_string(getpid()) + "/status";
  struct Case {
    const char* name;
    std::function<void()> make;  // puts something at "input"
    std::size_t max_size = kInputFileLimit;
    bool needs_root = false;
    std::string error;  // empty: read
    std::string content = "";
    bool others_can_read = false;
  } cases[] = {
      {"a file of one's own", [] { writeFile("input", "{}", 0600); }, kInputFileLimit, false, "", "{}"},
      {"readable by everyone", [] { writeFile("input", "{}", 0644); }, kInputFileLimit, false, "", "{}",
       true},
      {"exactly at the bound", [] { writeFile("input", "12345", 0600); }, 5, false, "", "12345"},
      {"a link to a good file",
       [] {
         writeFile("target", "linked", 0600);
         fs::create_symlink("target", "input");
       },
       kInputFileLimit, false, "", "linked"},
      {"a FIFO", [] { ASSERT_EQ(mkfifo("input", 0600), 0); }, kInputFileLimit, false,
       "input is a FIFO, not a regular file" + kFix},
      {"a link to /dev/zero", [] { fs::create_symlink("/dev/zero", "input"); }, kInputFileLimit, false,
       "input (a link to /dev/zero) is a character device, not a regular file" + kFix},
      {"a directory", [] { fs::create_directory("input"); }, kInputFileLimit, false,
       "input is a directory, not a regular file" + kFix},
      {"one byte past 1 MiB", [] { writeFile("input", std::string(kInputFileLimit + 1, ' '), 0600); },
       kInputFileLimit, false, "input is larger than 1 MiB, more than the settings file ever holds" + kFix},
      // Its size shows as 0: the bound holds while reading too.
      {"a file longer than its size says", [] { fs::create_symlink("/proc/self/status", "input"); }, 16,
       false,
       "input (a link to " + proc_status +
           ") is larger than 16 bytes, more than the settings file ever holds" + kFix},
      {"writable by the group", [] { writeFile("input", "{}", 0660); }, kInputFileLimit, false,
       "input can be written by other users (mode 0660)" + kOthers + "run chmod go-w input"},
      {"writable by everyone", [] { writeFile("input", "{}", 0606); }, kInputFileLimit, false,
       "input can be written by other users (mode 0606)" + kOthers + "run chmod go-w input"},
      {"a link to a file everyone may write",
       [] {
         writeFile("target", "{}", 0666);
         fs::create_symlink("target", "input");
       },
       kInputFileLimit, false,
       "input (a link to " + fs::canonical(workdir_->Path()).string() +
           "/target) can be written by other users (mode 0666)" + kOthers + "run chmod go-w input"},
      {"another user's file",
       [] {
         writeFile("input", "{}", 0600);
         ASSERT_EQ(chown("input", 65534, 65534), 0);
       },
       kInputFileLimit, true,
       "input belongs to another user (uid 65534)" + kOthers +
           "make it yours (chown) or replace it with the settings file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;  // only root gives a file away
    c.make();
    auto read = readWithin("input", c.max_size);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_TRUE(*read);
      EXPECT_EQ((*read)->content.View(), c.content);
      EXPECT_EQ((*read)->others_can_read, c.others_can_read);
    } else {
      EXPECT_EQ(read ? "read" : read.error().message, c.error);
    }
    fs::remove_all("input");
    fs::remove("target");
  }
}

TEST_F(InputFiles, NothingThereIsNoFailure) {
  auto read = ReadInputFile("absent.json", "the settings file");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(*read);
}

}  // namespace
}  // namespace brivane
