#include "base/redaction.h"

#include <algorithm>

#include "base/text.h"

namespace brivane {

void SecretRedactor::Add(std::string_view secret) {
  if (secret.size() < shortest_) return;
  Secret forms[] = {Secret(std::string(secret)), Secret(JsonStringContent(secret)), Secret(EscapeText(secret))};
  for (Secret& form : forms) {
    bool known = std::any_of(forms_.begin(), forms_.end(), [&](const Secret& s) { return s == form.View(); });
    if (!known) forms_.push_back(std::move(form));
  }
}

std::string SecretRedactor::Apply(std::string_view text) const {
  // Every occurrence of every form is found in the text as given, then each run of covered
  // characters becomes one kRedacted: no secret is looked for inside a replacement, and secrets
  // that overlap leave no piece of either behind.
  std::vector<bool> covered(text.size(), false);
  for (const Secret& form : forms_) {
    std::string_view secret = form.View();
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
      std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), true);
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out += text[i];
    } else if (i == 0 || !covered[i - 1]) {
      out += kRedacted;
    }
  }
  return out;
}

}  // namespace brivane
