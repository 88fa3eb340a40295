#include "app/action_result.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>

namespace brivane {
namespace {

nlohmann::json schema() {
  std::ifstream file(std::string(BRIVANE_SOURCE_DIR) + "/docs/action-result.schema.json");
  return nlohmann::json::parse(file);
}

// Scripts match error kinds by name: every kind the tool can end with must be one the schema
// promises, and a new kind must not slip out unnamed.
TEST(ActionResult, EveryErrorKindIsNamedInTheSchema) {
  const nlohmann::json kinds = schema()["properties"]["error"]["oneOf"][1]["properties"]["kind"]["enum"];
  for (int k = static_cast<int>(ErrorKind::Failure); k <= static_cast<int>(ErrorKind::NameNotResolved); ++k) {
    const std::string name(ErrorKindName(static_cast<ErrorKind>(k)));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), name), kinds.end()) << name;
    if (k != static_cast<int>(ErrorKind::Failure)) {
      EXPECT_NE(name, "failure") << "kind " << k << " has no name";
    }
  }
}

// Text from vCenter may hold terminal controls and bytes that are not UTF-8: the document stays
// valid JSON, ASCII only, with the text still readable by a parser.
TEST(ActionResult, PeerTextStaysInsideItsStringAsAscii) {
  ActionResult result;
  result.action = "install";
  Extension removed;
  removed.key = "com.marlowick.brivane";
  removed.version = "1.0\x1b]0;title\x07\xc2\x9b\xff";
  result.outcome.removed.push_back(removed);
  result.error = Error{"Failed", ErrorKind::Fault, "vCenter said \"no\"\r\n\xe2\x80\xae"};

  const std::string text = RenderActionResultJson(result);

  for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
  const auto document = nlohmann::json::parse(text);
  EXPECT_EQ(document["removed"][0]["version"], "1.0\x1b]0;title\x07\xc2\x9b\xef\xbf\xbd");
  EXPECT_EQ(document["error"]["kind"], "fault");
  EXPECT_EQ(document["result"], "failed");
  EXPECT_TRUE(document["registered"].is_null());
  EXPECT_TRUE(document["vcenter"]["about"].is_null());
}

}  // namespace
}  // namespace brivane
