#include "diagnose/render.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace brivane {
namespace {

// A check is one line whatever its parts hold: a control character that slipped into one (from an
// error's text, say) is escaped, so that it can neither start a line that looks like another
// check nor act on the terminal, the run log or the support bundle.
std::string checkLineText(const CheckLine& check, MarkStyle style) {
  std::string line =
      "  " + std::string(MarkText(check.mark, style)) + " " + EscapeControlCharacters(check.text);
  if (!check.detail.empty()) line += " (" + EscapeControlCharacters(check.detail) + ")";
  if (!check.action.empty()) line += ". To fix: " + EscapeControlCharacters(check.action);
  return line + "\n";
}

std::string summaryText(const TroubleshootReport& report) {
  const int failed = report.Count(Mark::Fail);
  const int warned = report.Count(Mark::Warn);
  std::string text = failed == 0
                         ? "No problem found"
                         : std::to_string(failed) + (failed == 1 ? " problem" : " problems") + " found";
  text += ": " + std::to_string(report.Count(Mark::Pass)) + " passed, " + std::to_string(failed) +
          " failed, " + std::to_string(warned) + (warned == 1 ? " warning" : " warnings") + ".\n";
  return text;
}

nlohmann::ordered_json checkJson(const CheckLine& check) {
  nlohmann::ordered_json out;
  out["id"] = check.id;
  out["status"] = MarkName(check.mark);
  out["text"] = check.text;
  out["detail"] = check.detail;
  out["action"] = check.action;
  return out;
}

nlohmann::ordered_json registrationJson(const Registration& r) {
  nlohmann::ordered_json out;
  out["key"] = r.key;
  out["version"] = r.version;
  out["company"] = r.company;
  out["label"] = r.label;
  out["last_heartbeat"] =
      r.last_heartbeat.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.last_heartbeat);
  out["clients"] = nlohmann::ordered_json::array();
  for (const auto& c : r.clients)
    out["clients"].push_back(
        {{"url", c.url}, {"version", c.version}, {"type", c.type}, {"company", c.company}});
  out["servers"] = nlohmann::ordered_json::array();
  for (const auto& s : r.servers)
    out["servers"].push_back(
        {{"url", s.url}, {"type", s.type}, {"company", s.company}, {"thumbprint", s.thumbprint}});
  return out;
}

nlohmann::ordered_json vcenterJson(const TroubleshootReport& report) {
  nlohmann::ordered_json out;
  out["address"] = report.vcenter_address;
  out["username"] = report.username;
  if (report.about) {
    out["about"] = {{"product", report.about->product},
                    {"version", report.about->version},
                    {"build", report.about->build},
                    {"api_version", report.about->api_version}};
  } else {
    out["about"] = nullptr;
  }
  return out;
}

}  // namespace

std::string_view MarkText(Mark mark, MarkStyle style) {
  const bool unicode = style == MarkStyle::Unicode;
  switch (mark) {
    case Mark::Pass:
      return unicode ? "\u2713" : "[OK]";
    case Mark::Fail:
      return unicode ? "\u2717" : "[FAIL]";
    case Mark::Warn:
      return unicode ? "\u26A0" : "[WARN]";
    case Mark::Info:
      return unicode ? "\u2022" : "[INFO]";
  }
  return "";
}

std::string_view MarkName(Mark mark) {
  switch (mark) {
    case Mark::Pass:
      return "pass";
    case Mark::Fail:
      return "fail";
    case Mark::Warn:
      return "warn";
    case Mark::Info:
      return "info";
  }
  return "";
}

std::string RenderReportText(const TroubleshootReport& report, MarkStyle style) {
  std::string out =
      "vcenter-brivane " + report.tool_version + " troubleshoot report, " + report.generated_at + "\n";
  for (const auto& section : report.sections) {
    out += "\n" + EscapeControlCharacters(section.title) + "\n";
    for (const auto& check : section.checks) out += checkLineText(check, style);
  }
  out += "\n" + summaryText(report);
  return out;
}

std::string RenderReportJson(const TroubleshootReport& report) {
  nlohmann::ordered_json out;
  out["format_version"] = 1;
  out["tool_version"] = report.tool_version;
  out["generated_at"] = report.generated_at;
  out["vcenter"] = vcenterJson(report);
  out["package_server"] = report.package_server;
  out["registrations"] = nlohmann::ordered_json::array();
  for (const auto& r : report.registrations) out["registrations"].push_back(registrationJson(r));
  out["sections"] = nlohmann::ordered_json::array();
  for (const auto& section : report.sections) {
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (const auto& check : section.checks) checks.push_back(checkJson(check));
    out["sections"].push_back({{"id", section.id}, {"title", section.title}, {"checks", std::move(checks)}});
  }
  out["summary"] = {{"result", report.HasProblem() ? "problem" : "ok"},
                    {"passed", report.Count(Mark::Pass)},
                    {"failed", report.Count(Mark::Fail)},
                    {"warnings", report.Count(Mark::Warn)},
                    {"information", report.Count(Mark::Info)}};
  // Invalid UTF-8 from a peer is replaced rather than failing the whole document. ASCII alone, every
  // other character as \uXXXX: a C1 control from vCenter (U+009B starts a terminal sequence) must
  // not act on the terminal the document is printed to, and parsers read the same text.
  return out.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace brivane
