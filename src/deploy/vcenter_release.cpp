#include "deploy/vcenter_release.h"

#include <charconv>

namespace brivane {
namespace {

// The number at the start of text, and the text after it; nothing without digits.
std::optional<int> leadingNumber(std::string_view& text) {
  int number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return number;
}

}  // namespace

std::optional<VcenterRelease> ParseVcenterRelease(std::string_view version) {
  auto major = leadingNumber(version);
  if (!major) return std::nullopt;
  VcenterRelease release{*major, 0};
  if (version.starts_with('.')) {
    version.remove_prefix(1);
    if (auto minor = leadingNumber(version)) release.minor = *minor;
  }
  return release;
}

bool DeploysPluginsWithoutRestart(VcenterRelease release) { return release.major >= 7; }

bool LocalPluginsDeprecated(VcenterRelease release) { return release.major >= 8; }

bool LocalPluginsUnsupported(VcenterRelease release) { return release.major >= 9; }

}  // namespace brivane
