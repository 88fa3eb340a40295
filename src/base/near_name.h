#pragma once
// The name someone most likely meant when they wrote one that is not known: for the warnings about
// a misspelt setting or variable ("did you mean ...?").
#include <optional>
#include <span>
#include <string_view>

namespace brivane {

// The candidate closest to written, compared in ASCII lower case with "_" and "-" left out: one
// within a few edits (a letter left out, added, changed, or two side by side swapped; one edit for
// a short name, one more for every four letters of the candidate), or else one that holds written
// whole or is held whole in it (four letters or more: "user" for "username"). Of several, the one
// fewest edits away, then the first. Nothing when none is close.
std::optional<std::string_view> ClosestName(std::string_view written, std::span<const std::string_view> candidates);

}  // namespace brivane
