#pragma once
// Whole files for the tests, byte for byte (no line-end translation on any platform).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace brivane {

// The file's bytes; empty when it cannot be opened.
inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's bytes with text.
inline void WriteFileText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace brivane
