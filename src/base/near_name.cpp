#include "base/near_name.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

namespace brivane {
namespace {

// A name longer than this is no misspelling of a short one; it is not compared letter by letter.
constexpr std::size_t kLongestCompared = 100;

std::string folded(std::string_view name) {
  std::string out = AsciiLower(name);
  std::erase_if(out, [](char c) { return c == '_' || c == '-'; });
  return out;
}

// Edits from a to b: insertions, deletions, substitutions, and swaps of two neighbours (the
// restricted Damerau-Levenshtein distance), on three rows.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::optional<std::string_view> ClosestName(std::string_view written, std::span<const std::string_view> candidates) {
  if (written.size() > kLongestCompared) return std::nullopt;
  const std::string typed = folded(written);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view candidate : candidates) {
    const std::string known = folded(candidate);
    const std::size_t distance = editDistance(typed, known);
    const bool few_edits = distance <= 1 + known.size() / 4;
    const bool holds_whole = std::min(typed.size(), known.size()) >= 4 &&
                             (known.find(typed) != std::string::npos || typed.find(known) != std::string::npos);
    if (!few_edits && !holds_whole) continue;
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace brivane
