#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

// main's argv: writable buffers, as the process's argument area is.
struct ArgumentArea {
  explicit ArgumentArea(std::vector<std::string> texts) : storage(std::move(texts)) {
    for (auto& text : storage) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  int Count() const { return static_cast<int>(storage.size()); }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

TEST(CommandLineArguments, HidesEveryPasswordValueInTheArgumentAreaAndKeepsItsOwnCopy) {
  const std::vector<std::string> given = {"vcenter-brivane", "-pass", "Hunter2", "-user=root",
                                          "--pass=S3cret=x", "-url", "vc.example", "--", "-pass", "kept"};
  ArgumentArea area(given);
  const std::vector<std::string> args = CommandLineArguments(area.Count(), area.pointers.data());
  EXPECT_EQ(args, given);
  const std::vector<std::string> expected = {"vcenter-brivane", "-pass", "xxxxxxx", "-user=root",
                                             "--pass=xxxxxxxx", "-url", "vc.example", "--", "-pass", "kept"};
  EXPECT_EQ(area.storage, expected);
}

TEST(CommandLineArguments, LeavesACommandLineWithoutPasswordAsItIs) {
  for (const std::vector<std::string>& given : std::vector<std::vector<std::string>>{
           {"vcenter-brivane", "-user", "-pass"},  // the user named "-pass"
           {"vcenter-brivane", "-pass"},           // no value: the parser refuses it
           {"vcenter-brivane", "-pass="},
           {"vcenter-brivane", "install", "-pass", "x"}}) {
    ArgumentArea area(given);
    (void)CommandLineArguments(area.Count(), area.pointers.data());
    EXPECT_EQ(area.storage, given);
  }
}

}  // namespace
}  // namespace brivane
