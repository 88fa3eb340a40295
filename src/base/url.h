#pragma once
// URL parsing with the rules vCenter addresses are read by elsewhere in the tool's world:
// a scheme is letters followed by letters, digits, "+", "-" or "."; without "//" after the
// scheme the rest is opaque; a relative reference whose first segment holds ":" is an error.
#include <string>
#include <string_view>

#include "base/error.h"

namespace brivane {

struct Url {
  std::string scheme;
  std::string opaque;    // set when the scheme is not followed by "//" ("host:443" → scheme host, opaque 443)
  std::string user;      // user info, decoded
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;      // host, or host:port
  std::string path;      // decoded
  std::string raw_path;  // the path as written, kept only when it differs from the default escaping
  bool omit_host = false;    // "scheme:/path": no empty authority is written back
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;  // as raw_path, for the fragment

  // The text form: scheme ":" opaque, or scheme "://" [user info "@"] host path ["?" query] ["#" fragment].
  std::string String() const;
  // Host without the port (brackets of an IPv6 literal removed).
  std::string Hostname() const;
  // The port written after the host; empty when none is.
  std::string Port() const;
  // "host:port" as a connection dials it: the scheme's port (80 for http, else 443) when none is
  // written, an IPv6 address in brackets.
  std::string DialAddress() const;
  // The same URL with no user name or password: how requests and messages show it.
  Url WithoutUserInfo() const;
};

// Parses raw as a URL or URL reference. The error text has the form:
//   parse "<raw>": <reason>
Result<Url> ParseUrl(std::string_view raw);

// The URL as a message may show it: without its user information, which may hold a password.
// Text that does not parse is shown as it is, but for what stands between "//" and the last "@".
std::string RedactUrl(const std::string& url);

// The text without its leading "http://" and "https://" prefixes, however many and in any case.
std::string_view WithoutWebSchemes(std::string_view text);

}  // namespace brivane
