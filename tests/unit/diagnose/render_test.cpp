#include "diagnose/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brivane {
namespace {

TroubleshootReport sampleReport() {
  TroubleshootReport report;
  report.tool_version = "1.4.0";
  report.generated_at = "2026-12-16T12:00:00.000Z";
  report.vcenter_address = "vc.example";
  report.username = "administrator@vsphere.local";
  report.package_server = "https://packages.example/";
  report.about = VcenterAbout{"VMware vCenter Server", "8.0.2", "22385739", "8.0.2.0"};
  report.registrations = {
      {"com.brivane.brn",
       "2.4.1",
       "Marlowick.Brivane",
       "vCenter Brivane Plugin",
       "",
       {{"https://packages.example/p.zip", "2.4.1", "vsphere-client-serenity", "Marlowick, Inc"}},
       {{"https://packages.example/p.zip", "vsphere-client-serenity", "Marlowick, Inc", "AA:BB"}}}};
  report.sections = {
      {"vcenter",
       "vCenter vc.example",
       {{"vcenter.login", Mark::Pass, "Logged in", "", ""},
        {"vcenter.plugin_architecture", Mark::Warn, "Deprecated", "", "Plan ahead"}}},
      {"package",
       "Package",
       {{"package.thumbprint", Mark::Fail, "Thumbprint differs", "subject CN=x", "Reinstall with -upgrade"},
        {"registration", Mark::Info, "com.brivane.brn: version 2.4.1", "", ""}}},
  };
  return report;
}

TEST(RenderReportText, OneLinePerCheckWithItsMarkDetailAndAction) {
  const std::string body =
      "vcenter-brivane 1.4.0 troubleshoot report, 2026-12-16T12:00:00.000Z\n"
      "\n"
      "vCenter vc.example\n"
      "  %P Logged in\n"
      "  %W Deprecated. To fix: Plan ahead\n"
      "\n"
      "Package\n"
      "  %F Thumbprint differs (subject CN=x). To fix: Reinstall with -upgrade\n"
      "  %I com.brivane.brn: version 2.4.1\n"
      "\n"
      "1 problem found: 1 passed, 1 failed, 1 warning.\n";
  for (auto [style, marks] :
       {std::pair{MarkStyle::Unicode, std::vector<std::string>{"✓", "✗", "⚠", "•"}},
        std::pair{MarkStyle::Ascii, std::vector<std::string>{"[OK]", "[FAIL]", "[WARN]", "[INFO]"}}}) {
    std::string expected = body;
    for (auto [code, mark] :
         {std::pair{"%P", marks[0]}, {"%F", marks[1]}, {"%W", marks[2]}, {"%I", marks[3]}})
      expected.replace(expected.find(code), 2, mark);
    std::string text = RenderReportText(sampleReport(), style);
    EXPECT_EQ(text, expected);
    if (style == MarkStyle::Ascii) {
      for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
    }
  }
}

TEST(RenderReportText, SummaryWithoutProblems) {
  TroubleshootReport report = sampleReport();
  report.sections.pop_back();
  EXPECT_TRUE(RenderReportText(report, MarkStyle::Ascii)
                  .ends_with("\nNo problem found: 1 passed, 0 failed, 1 warning.\n"));
}

// Whatever a check's parts hold (an error's text may carry a peer's), each check stays one line
// and nothing in it acts on the terminal: in the console, the run log and the support bundle.
TEST(RenderReportText, ControlCharactersInAnyPartAreEscaped) {
  TroubleshootReport report = sampleReport();
  report.sections[1].title = "Package of com.brivane.brn\r\nvCenter forged";
  report.sections[1].checks[0] = {"package.download", Mark::Fail, "answers 404 \x1b]0;owned\x07\x1b[2J",
                                  "GET: 502 Bad\r\n  \xE2\x9C\x93 Logged in", "\xC2\x9B" "31mRetry"};
  const std::string text = RenderReportText(report, MarkStyle::Unicode);
  EXPECT_NE(text.find("\nPackage of com.brivane.brn\\r\\nvCenter forged\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \xE2\x9C\x97 answers 404 \\x1b]0;owned\\a\\x1b[2J "
                      "(GET: 502 Bad\\r\\n  \xE2\x9C\x93 Logged in). To fix: \\u009b31mRetry\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\n' || c >= 0x20; }))
      << text;
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
}

TEST(RenderReportJson, StableMembersInOneDocument) {
  const std::string text = RenderReportJson(sampleReport());
  ASSERT_TRUE(text.ends_with("}\n"));
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["format_version"], 1);
  EXPECT_EQ(json["tool_version"], "1.4.0");
  EXPECT_EQ(json["vcenter"]["about"]["api_version"], "8.0.2.0");
  EXPECT_EQ(json["vcenter"]["username"], "administrator@vsphere.local");
  EXPECT_TRUE(json["registrations"][0]["last_heartbeat"].is_null());
  EXPECT_EQ(json["registrations"][0]["servers"][0]["thumbprint"], "AA:BB");
  EXPECT_EQ(json["registrations"][0]["clients"][0]["version"], "2.4.1");
  EXPECT_EQ(json["sections"][1]["checks"][0], nlohmann::json({{"id", "package.thumbprint"},
                                                              {"status", "fail"},
                                                              {"text", "Thumbprint differs"},
                                                              {"detail", "subject CN=x"},
                                                              {"action", "Reinstall with -upgrade"}}));
  EXPECT_EQ(json["summary"],
            nlohmann::json(
                {{"result", "problem"}, {"passed", 1}, {"failed", 1}, {"warnings", 1}, {"information", 1}}));
}

TEST(RenderReportJson, NoAboutIsNullAndBrokenTextIsReplaced) {
  TroubleshootReport report = sampleReport();
  report.about.reset();
  report.sections[0].checks[0].detail = "bad \xff byte";
  auto json = nlohmann::json::parse(RenderReportJson(report));
  EXPECT_TRUE(json["vcenter"]["about"].is_null());
  EXPECT_EQ(json["sections"][0]["checks"][0]["detail"], "bad \xEF\xBF\xBD byte");
}

// vCenter's texts are kept as they are in the document, which JSON escapes by its rules; the
// document is ASCII alone, so that a C1 control cannot act on the terminal it is printed to.
TEST(RenderReportJson, OutsideTextReadsBackFromAnAsciiDocument) {
  TroubleshootReport report = sampleReport();
  report.registrations[0].label = "vCenter\r\n\xE2\x9C\x93 forged \x1b]0;t\x07 \xC2\x9B" "2J \xFF";
  report.registrations[0].clients[0].url = "https://packages.example/\xC2\x9D" "0;t\xC2\x9C";
  const std::string text = RenderReportJson(report);
  for (unsigned char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x80)) << text;
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["registrations"][0]["label"],
            "vCenter\r\n\xE2\x9C\x93 forged \x1b]0;t\x07 \xC2\x9B" "2J \xEF\xBF\xBD");
  EXPECT_EQ(json["registrations"][0]["clients"][0]["url"], "https://packages.example/\xC2\x9D" "0;t\xC2\x9C");
}

}  // namespace
}  // namespace brivane
