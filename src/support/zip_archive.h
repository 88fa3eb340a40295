#pragma once
// A zip archive built in memory (libzip), to be written whole through the file seam.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace brivane {

struct ZipEntry {
  std::string name;
  std::string data;
};

// The archive's bytes: each entry compressed, in the order given, every entry with the same
// modification time.
Result<std::string> ZipArchive(const std::vector<ZipEntry>& entries,
                               std::chrono::system_clock::time_point modified);

}  // namespace brivane
