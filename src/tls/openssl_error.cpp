/*
 * Turns this thread's OpenSSL error queue into one reason and empties it, so old entries do not
 * show up in a later failure.
 */
#include "tls/openssl_error.h"

#include <openssl/err.h>

namespace brivane {

std::string OpensslErrorText(std::string_view none) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(none);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Error OpensslError(const std::string& doing) {
  // Checked first, because OpensslErrorText empties the queue.
  const bool queued = ERR_peek_error() != 0;
  std::string reason = OpensslErrorText("");
  return Error{queued ? doing + ": " + reason : doing};
}

}  // namespace brivane
