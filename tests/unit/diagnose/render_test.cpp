#include "diagnose/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace brivane
