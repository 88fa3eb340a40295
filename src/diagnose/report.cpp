#include "diagnose/report.h"

namespace brivane {

int TroubleshootReport::Count(Mark mark) const {
  int count = 0;
  for (const auto& section : sections)
    for (const auto& check : section.checks)
      if (check.mark == mark) ++count;
  return count;
}

bool TroubleshootReport::HasProblem() const { return Count(Mark::Fail) > 0; }

}  // namespace brivane
