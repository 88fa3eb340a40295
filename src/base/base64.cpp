#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace brivane {

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock ends what it writes with a NUL, which the string's terminator takes.
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(std::max(written, 0)));
  return encoded;
}

}  // namespace brivane
