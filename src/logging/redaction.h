#pragma once
// Defence in depth for what the tool writes to files: the run's secrets are cut out of any text
// that reaches the run log or a support bundle, should one ever slip into a console line.
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace brivane {

// What a secret is replaced by.
inline constexpr std::string_view kRedacted = "<redacted>";

// Secrets shorter than this are not searched for: a value of a few characters would cut
// ordinary words out of the text, and no secret the tool handles is that short in practice
// (vCenter asks for 8 characters or more, a keystore for 6).
inline constexpr std::size_t kShortestRedactedSecret = 6;

class SecretRedactor {
 public:
  // shortest: the length under which a secret is not searched for.
  explicit SecretRedactor(std::size_t shortest = kShortestRedactedSecret) : shortest_(shortest) {}
  // Adds a secret. It is then searched for as it is and however the texts around the tool write
  // it: any of its characters escaped for a URL (%xx in either case), for XML or HTML (&amp;,
  // &#38;, &#x26;), or for JSON, the tool's quoting and C (\", \x26, \u0026). With the user name
  // that logs in with it, also as Basic authorization sends both: the base64 of user ":" secret.
  // A value shorter than the redactor's shortest is ignored, user name or not.
  void Add(std::string_view secret, std::string_view user = {});
  // The text with every occurrence of every secret replaced by kRedacted.
  std::string Apply(std::string_view text) const;
  bool Empty() const { return forms_.empty(); }

 private:
  std::size_t shortest_;
  std::vector<Secret> forms_;
};

}  // namespace brivane
