/*
 * Builds the report's check lines and counts them by mark, which gives both the summary's numbers
 * and the verdict.
 */
#include "diagnose/report.h"

#include <utility>

namespace brivane {

// The initialisers follow CheckLine's member order. Detail and action stay empty, so the text
// renderer leaves out their parts.
CheckLine PassedCheck(std::string id, std::string text) {
  return {std::move(id), Mark::Pass, std::move(text), "", ""};
}

CheckLine InformationLine(std::string id, std::string text) {
  return {std::move(id), Mark::Info, std::move(text), "", ""};
}

CheckLine FailedCheck(std::string id, std::string text, std::string detail, std::string action) {
  return {std::move(id), Mark::Fail, std::move(text), std::move(detail), std::move(action)};
}

CheckLine WarningCheck(std::string id, std::string text, std::string detail, std::string action) {
  return {std::move(id), Mark::Warn, std::move(text), std::move(detail), std::move(action)};
}

int TroubleshootReport::Count(Mark mark) const {
  int count = 0;
  for (const auto& section : sections)
    for (const auto& check : section.checks)
      if (check.mark == mark) ++count;
  return count;
}

// Warnings do not count: a report with three warnings and no failure has no problem.
bool TroubleshootReport::HasProblem() const { return Count(Mark::Fail) > 0; }

}  // namespace brivane
