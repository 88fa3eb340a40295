#include "deploy/settings.h"

#include "base/url.h"

namespace brivane {

void ConfFile::TrimUri() {
  std::string_view uri = Uri;
  if (uri.ends_with("/sdk")) uri.remove_suffix(4);
  // "https://http://vc" must not leave "http://" behind: that would reach vCenter in clear.
  Uri = std::string(WithoutWebSchemes(uri));
}

}  // namespace brivane
