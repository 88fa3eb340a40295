// The run log on Windows, where a file that other handles hold open is renamed only when they
// all let it be: two runs in one directory turn the shared file over in turns, and the older
// file is always one that was full.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_text.h"
#include "logging/run_log.h"
#include "system/file_io.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

TEST(RunLogOnWindows, TwoRunsInOneDirectoryKeepTheWholeHistory) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("run-log-" + std::to_string(random()));
  fs::create_directory(dir);
  {
    RunLogPlace place;
    place.path = (dir / kRunLogFileName).string();
    place.limit = 100;
    RunLog first(place);
    RunLog second(place);
    std::string written;
    for (int i = 0; i < 30; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "run %d writes line %03d...\n", i % 2 + 1, i);
      written += line;
      (i % 2 == 0 ? first : second).Append(line);
      // Four lines of 25 bytes fill a file: the older one holds the four before the current file's.
      const std::size_t lines = i < 4 ? i + 1 : 4 + i % 4 + 1;
      ASSERT_EQ(ReadFileText(OlderRunLogPath(place.path)) + ReadFileText(place.path), written.substr(written.size() - 25 * lines))
          << "after line " << i;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace brivane
