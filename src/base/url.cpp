#include "base/url.h"

#include <cstdint>

#include "base/text.h"

namespace brivane {
namespace {

enum class Mode { Path, Host, Zone, UserPassword, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(char c) { return HexDigitValue(c) >= 0; }

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      std::string_view escape = s.substr(i, 3);
      if (mode == Mode::Host && HexDigitValue(s[i + 1]) < 8 && escape != "%25")
        return Fail("invalid URL escape " + Quote(escape));
      if (mode == Mode::Zone) {
        unsigned char v = static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        if (escape != "%25" && v != ' ' && shouldEscape(v, Mode::Host))
          return Fail("invalid URL escape " + Quote(escape));
      }
      i += 3;
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode))
        return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// The raw form is kept only when it differs from the default escaping and still decodes to the value.
std::string escapedForm(const std::string& value, const std::string& raw, Mode mode) {
  if (!raw.empty() && validEncoded(raw, mode)) {
    auto decoded = unescape(raw, mode);
    if (decoded && *decoded == value) return raw;
  }
  return escape(value, mode);
}

// The host escaped, but for bytes past ASCII in an IPv6 zone: a zone may hold those only as
// they are ("%8B" there does not read back), unlike a host name.
std::string escapeHost(std::string_view host) {
  const auto zone = host.find('%');
  const auto close = host.rfind(']');
  if (!host.starts_with('[') || zone == std::string_view::npos || close == std::string_view::npos || zone > close)
    return escape(host, Mode::Host);
  std::string out = escape(host.substr(0, zone), Mode::Host);
  for (std::size_t i = zone; i < close; ++i) {
    if (static_cast<unsigned char>(host[i]) >= 0x80) {
      out += host[i];
    } else {
      out += escape(host.substr(i, 1), Mode::Zone);
    }
  }
  return out + escape(host.substr(close), Mode::Host);
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
    // An IPv6 zone ("%25" onwards) may escape more than a host name may.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      TRY_ASSIGN(std::string before, unescape(host.substr(0, zone), Mode::Host));
      TRY_ASSIGN(std::string zone_text, unescape(host.substr(zone, close - zone), Mode::Zone));
      TRY_ASSIGN(std::string after, unescape(host.substr(close), Mode::Host));
      return before + zone_text + after;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<void> parseAuthority(std::string_view authority, Url& url) {
  auto at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  TRY_ASSIGN(url.host, parseHost(host_part));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  url.has_user = true;
  auto colon = userinfo.find(':');
  TRY_ASSIGN(url.user, unescape(userinfo.substr(0, colon), Mode::UserPassword));
  if (colon != std::string_view::npos) {
    url.has_password = true;
    TRY_ASSIGN(url.password, unescape(userinfo.substr(colon + 1), Mode::UserPassword));
  }
  return {};
}

// Splits off a leading scheme; no scheme when the text does not start like one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, raw};
}

Result<Url> parseReference(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return Fail("net/url: invalid control character in URL");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  TRY_ASSIGN(auto parts, splitScheme(raw));
  auto [scheme, rest] = parts;
  for (char c : scheme) url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  auto question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url.force_query = true;
    rest = rest.substr(0, question);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // "host:443" without a scheme would read as a scheme; refuse it rather than guess.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Fail("first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TRY(parseAuthority(authority, url));
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }

  TRY_ASSIGN(url.path, unescape(rest, Mode::Path));
  if (escape(url.path, Mode::Path) != rest) url.raw_path = std::string(rest);
  return url;
}

}  // namespace

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) {
          out += "//";
          authority = true;
        }
        if (has_user) {
          out += escape(user, Mode::UserPassword);
          if (has_password) out += ":" + escape(password, Mode::UserPassword);
          out += "@";
        }
        out += escapeHost(host);
      }
    }
    std::string escaped_path = path == "*" && raw_path.empty() ? path : escapedForm(path, raw_path, Mode::Path);
    // Without an authority written, a path starting "//" would read back as one (its first
    // segment becoming the host); its second "/" goes escaped, which decodes to the same path.
    // Only "///" without a scheme reads back as a path as it is.
    if (!authority && escaped_path.starts_with("//") && (!scheme.empty() || !escaped_path.starts_with("///")))
      escaped_path.replace(1, 1, "%2F");
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += "/";
    // A first segment with ":" would read back as a scheme.
    if (out.empty() && escaped_path.substr(0, escaped_path.find('/')).find(':') != std::string::npos) out += "./";
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + escapedForm(fragment, raw_fragment, Mode::Fragment);
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return {};
}

std::string Url::DialAddress() const {
  std::string name = Hostname();
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  std::string port = Port();
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  return name + ":" + port;
}

Url Url::WithoutUserInfo() const {
  Url url = *this;
  url.has_user = url.has_password = false;
  url.user.clear();
  url.password.clear();
  return url;
}

std::string RedactUrl(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (parsed) return parsed->has_user ? parsed->WithoutUserInfo().String() : url;
  // A text that does not parse may still hold a password before an "@": everything from the
  // authority's start to the last "@" goes, a password with "/", "#" or "@" in it included.
  const auto authority = url.find("//");
  const auto at = url.rfind('@');
  if (authority == std::string::npos || at == std::string::npos || at < authority) return url;
  return url.substr(0, authority + 2) + url.substr(at + 1);
}

Result<Url> ParseUrl(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto url = parseReference(before);
  if (!url) return Fail("parse " + Quote(before) + ": " + url.error().message);
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  std::string_view fragment = raw.substr(hash + 1);
  auto decoded = unescape(fragment, Mode::Fragment);
  if (!decoded) return Fail("parse " + Quote(raw) + ": " + decoded.error().message);
  url->fragment = std::move(*decoded);
  if (escape(url->fragment, Mode::Fragment) != fragment) url->raw_fragment = std::string(fragment);
  return url;
}

namespace {

// "http://" or "https://" at the start, in any letter case; empty when neither is there.
std::string_view webSchemePrefix(std::string_view text) {
  if (StartsWithIgnoringAsciiCase(text, "https://")) return text.substr(0, 8);
  if (StartsWithIgnoringAsciiCase(text, "http://")) return text.substr(0, 7);
  return {};
}

}  // namespace

// The text without its leading "http://" and "https://" prefixes, however many and in any case.
std::string_view WithoutWebSchemes(std::string_view text) {
  for (auto prefix = webSchemePrefix(text); !prefix.empty(); prefix = webSchemePrefix(text))
    text.remove_prefix(prefix.size());
  return text;
}


}  // namespace brivane
