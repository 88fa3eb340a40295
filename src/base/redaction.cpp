#include "base/redaction.h"

#include <algorithm>

#include "base/text.h"

namespace brivane {
namespace {

// The escaping of a JSON string's content, as the log writes its fields.
std::string jsonEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

void SecretRedactor::Add(std::string_view secret) {
  if (secret.size() < kShortestRedactedSecret) return;
  Secret forms[] = {Secret(std::string(secret)), Secret(jsonEscaped(secret)), Secret(EscapeText(secret))};
  for (Secret& form : forms) {
    bool known = std::any_of(forms_.begin(), forms_.end(), [&](const Secret& s) { return s == form.View(); });
    if (!known) forms_.push_back(std::move(form));
  }
  std::sort(forms_.begin(), forms_.end(),
            [](const Secret& a, const Secret& b) { return a.size() > b.size(); });
}

std::string SecretRedactor::Apply(std::string_view text) const {
  std::string out(text);
  for (const Secret& form : forms_) {
    std::string_view secret = form.View();
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      replaced.append(out, from, at - from);
      replaced += kRedacted;
      from = at + secret.size();
    }
    if (from == 0) continue;
    replaced.append(out, from);
    out = std::move(replaced);
  }
  return out;
}

}  // namespace brivane
