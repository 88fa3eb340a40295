#include "logging/redaction.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/text.h"

namespace brivane {
namespace {

// One character of a secret: its code point, or -1 for a byte that is not UTF-8.
struct SecretCharacter {
  std::int32_t code;
  std::string_view bytes;
};

std::vector<SecretCharacter> charactersOf(std::string_view secret) {
  std::vector<SecretCharacter> characters;
  for (std::size_t i = 0; i < secret.size();) {
    auto [code, length] = DecodeRune(secret, i);
    characters.push_back({code, secret.substr(i, length)});
    i += length;
  }
  return characters;
}

// The value of the count hexadecimal digits (either case) at text[at]; none unless all are there.
std::optional<std::uint32_t> hexAt(std::string_view text, std::size_t at, std::size_t count) {
  if (at > text.size() || text.size() - at < count) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The code point an XML or HTML character reference at text[at] stands for, and where it ends.
std::optional<std::pair<std::uint32_t, std::size_t>> referenceAt(std::string_view text, std::size_t at) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  const std::string_view rest = text.substr(at);
  for (auto [name, c] : kNamed)
    if (rest.starts_with(name)) return std::pair{static_cast<std::uint32_t>(c), at + name.size()};
  if (!rest.starts_with("&#")) return std::nullopt;
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  std::uint32_t value = 0;
  const std::size_t first = i;
  // Eight digits hold any code point, leading zeros and all; more is no reference worth reading.
  for (; i < text.size() && i - first < 8; ++i) {
    const int digit = hex ? HexDigitValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (i == first || i >= text.size() || text[i] != ';') return std::nullopt;
  return std::pair{value, i + 1};
}

// Where a backslash escape at text[at] that stands for c ends, as JSON, the tool's quoting and C
// write them: a letter (\n, \"), \xHH for a byte below 0x80 or one that is not UTF-8, \uHHHH
// (with a surrogate pair past U+FFFF; \ufffd for a byte that is not UTF-8, as JSON writes it).
std::optional<std::size_t> escapeEnd(std::string_view text, std::size_t at, const SecretCharacter& c) {
  if (at + 1 >= text.size()) return std::nullopt;
  static constexpr std::pair<char, char> kLetters[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\'', '\''},
                                                       {'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                                       {'r', '\r'}, {'t', '\t'},  {'v', '\v'}};
  const char kind = text[at + 1];
  for (auto [letter, code] : kLetters)
    if (kind == letter) return c.code == code ? std::optional(at + 2) : std::nullopt;
  if (kind == 'x') {
    const auto value = hexAt(text, at + 2, 2);
    const bool same = value && (c.code < 0 ? *value == static_cast<unsigned char>(c.bytes[0])
                                           : c.code < 0x80 && *value == static_cast<std::uint32_t>(c.code));
    return same ? std::optional(at + 4) : std::nullopt;
  }
  if (kind != 'u') return std::nullopt;
  auto value = hexAt(text, at + 2, 4);
  if (!value) return std::nullopt;
  std::size_t end = at + 6;
  if (*value >= 0xD800 && *value <= 0xDBFF && text.substr(end).starts_with("\\u")) {
    const auto low = hexAt(text, end + 2, 4);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      value = 0x10000 + ((*value - 0xD800) << 10) + (*low - 0xDC00);
      end += 6;
    }
  }
  const bool same = c.code < 0 ? *value == 0xFFFD : *value == static_cast<std::uint32_t>(c.code);
  return same ? std::optional(end) : std::nullopt;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Adds to ends where each way of writing c at text[at] ends: as it is, each of its bytes as it is
// or as a URL escape, as a character reference, as a backslash escape; a byte that is not UTF-8
// also as U+FFFD, which JSON writers put in its place.
void addEnds(std::string_view text, std::size_t at, const SecretCharacter& c,
             std::vector<std::size_t>& ends) {
  std::vector<std::size_t> positions{at}, next;
  for (const char byte : c.bytes) {
    next.clear();
    for (const std::size_t p : positions) {
      if (p >= text.size()) continue;
      if (text[p] == byte) next.push_back(p + 1);
      if (text[p] == '%' && hexAt(text, p + 1, 2) == static_cast<unsigned char>(byte)) next.push_back(p + 3);
    }
    positions.swap(next);
  }
  ends.insert(ends.end(), positions.begin(), positions.end());
  if (at >= text.size()) return;
  if (c.code < 0 && text.substr(at).starts_with(kReplacementCharacter))
    ends.push_back(at + kReplacementCharacter.size());
  if (text[at] == '&' && c.code >= 0) {
    if (auto reference = referenceAt(text, at);
        reference && reference->first == static_cast<std::uint32_t>(c.code))
      ends.push_back(reference->second);
  }
  if (text[at] == '\\') {
    if (auto end = escapeEnd(text, at, c)) ends.push_back(*end);
  }
}

// Whether text[at] can start the secret whose first character is first: cheap, to skip the rest.
bool mayStart(char at, const SecretCharacter& first) {
  return at == first.bytes[0] || at == '%' || at == '&' || at == '\\' ||
         (first.code < 0 && at == kReplacementCharacter[0]);
}

// Where the secret found at text[at] ends (its longest writing there); none when it is not there.
std::optional<std::size_t> secretEnd(std::string_view text, std::size_t at,
                                     const std::vector<SecretCharacter>& secret) {
  std::vector<std::size_t> positions{at}, next;
  for (const SecretCharacter& c : secret) {
    next.clear();
    for (const std::size_t p : positions) addEnds(text, p, c, next);
    if (next.empty()) return std::nullopt;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    positions.swap(next);
  }
  return positions.back();
}

}  // namespace

void SecretRedactor::Add(std::string_view secret, std::string_view user) {
  if (secret.size() < shortest_) return;
  std::vector<Secret> forms;
  forms.emplace_back(std::string(secret));
  if (!user.empty()) {
    std::string joined;
    joined.reserve(user.size() + 1 + secret.size());  // one buffer: no copy of the secret left behind
    joined.append(user).append(":").append(secret);
    const Secret credentials(std::move(joined));
    // As Basic authorization carries user ":" password.
    Secret padded(Base64(credentials.View()));
    // Also without its padding, as some write it.
    std::string_view unpadded = padded.View();
    while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
    forms.emplace_back(std::string(unpadded));
    forms.push_back(std::move(padded));
  }
  for (Secret& form : forms) {
    bool known = std::any_of(forms_.begin(), forms_.end(), [&](const Secret& s) { return s == form.View(); });
    if (!known && !form.empty()) forms_.push_back(std::move(form));
  }
}

std::string SecretRedactor::Apply(std::string_view text) const {
  // Every occurrence of every secret is found in the text as given, then each run of covered
  // characters becomes one kRedacted: no secret is looked for inside a replacement, and secrets
  // that overlap leave no piece of either behind.
  std::vector<bool> covered(text.size(), false);
  for (const Secret& form : forms_) {
    const std::vector<SecretCharacter> secret = charactersOf(form.View());
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (!mayStart(text[at], secret.front())) continue;
      if (auto end = secretEnd(text, at, secret))
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                  covered.begin() + static_cast<std::ptrdiff_t>(*end), true);
    }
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
