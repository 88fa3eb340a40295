#pragma once
// The troubleshoot report as people read it (one line per check) and as one JSON document with
// stable member names (docs/troubleshoot-report.schema.json; the README lists them).
#include <string>
#include <string_view>

#include "diagnose/report.h"

namespace brivane {

// How the marks are drawn: Unicode where the console shows it, ASCII otherwise.
enum class MarkStyle { Unicode, Ascii };

// "✓", "✗", "⚠", "•" or "[OK]", "[FAIL]", "[WARN]", "[INFO]".
std::string_view MarkText(Mark mark, MarkStyle style);
// The JSON name of a mark: "pass", "fail", "warn", "info".
std::string_view MarkName(Mark mark);

// The report as text: a heading, each section's title and its checks indented under it (a
// failure's or warning's detail and action on the same line), then the summary. Ends with "\n".
std::string RenderReportText(const TroubleshootReport& report, MarkStyle style);

// The report as one JSON document, indented, ending with "\n".
std::string RenderReportJson(const TroubleshootReport& report);

}  // namespace brivane
