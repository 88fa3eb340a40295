// The expected values are what Go's net/url gives for the same input: vCenter addresses are read
// by those rules elsewhere, and the tool must agree with them.
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brivane {
namespace {

struct Parts {
  std::string scheme, opaque, user, password, host, path, raw_query, fragment;
};

struct Case {
  std::string raw;
  std::optional<Parts> parts;  // none when parsing fails
  std::string text;            // String() of the result, or the error text
};

TEST(ParseUrlTest, AgreesWithGoNetUrl) {
  const Case cases[] = {
      {"vc.example.com", Parts{"", "", "", "", "", "vc.example.com", "", ""}, "vc.example.com"},
      {"vc.example:443", Parts{"vc.example", "443", "", "", "", "", "", ""}, "vc.example:443"},
      {"https://vc.example.com", Parts{"https", "", "", "", "vc.example.com", "", "", ""}, "https://vc.example.com"},
      {"https://vc.example.com:8443/sdk", Parts{"https", "", "", "", "vc.example.com:8443", "/sdk", "", ""}, "https://vc.example.com:8443/sdk"},
      {"https://user:p%40ss@vc.example.com/sdk", Parts{"https", "", "user", "p@ss", "vc.example.com", "/sdk", "", ""}, "https://user:p%40ss@vc.example.com/sdk"},
      {"https://administrator%40vsphere.local:pw@vc/sdk", Parts{"https", "", "administrator@vsphere.local", "pw", "vc", "/sdk", "", ""}, "https://administrator%40vsphere.local:pw@vc/sdk"},
      {"https://[fe80::1%25en0]:443/sdk", Parts{"https", "", "", "", "[fe80::1%en0]:443", "/sdk", "", ""}, "https://[fe80::1%25en0]:443/sdk"},
      {"https://[::1]:8989/sdk", Parts{"https", "", "", "", "[::1]:8989", "/sdk", "", ""}, "https://[::1]:8989/sdk"},
      {"https://[::1/sdk", std::nullopt, "parse \"https://[::1/sdk\": missing ']' in host"},
      {"https://vc:abc/sdk", std::nullopt, "parse \"https://vc:abc/sdk\": invalid port \":abc\" after host"},
      {"https://vc:/sdk", Parts{"https", "", "", "", "vc:", "/sdk", "", ""}, "https://vc:/sdk"},
      {":443", std::nullopt, "parse \":443\": missing protocol scheme"},
      {"1.2.3.4", Parts{"", "", "", "", "", "1.2.3.4", "", ""}, "1.2.3.4"},
      {"1.2.3.4:443", std::nullopt, "parse \"1.2.3.4:443\": first path segment in URL cannot contain colon"},
      {"a:b/c", Parts{"a", "b/c", "", "", "", "", "", ""}, "a:b/c"},
      {"./a:b", Parts{"", "", "", "", "", "./a:b", "", ""}, "./a:b"},
      {"/rel/path?q=1#frag", Parts{"", "", "", "", "", "/rel/path", "q=1", "frag"}, "/rel/path?q=1#frag"},
      {"http://x/%zz", std::nullopt, "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/a%2", std::nullopt, "parse \"http://x/a%2\": invalid URL escape \"%2\""},
      {"http://x/a b", Parts{"http", "", "", "", "x", "/a b", "", ""}, "http://x/a%20b"},
      {"http://vc\r\n/sdk", std::nullopt, "parse \"http://vc\\r\\n/sdk\": net/url: invalid control character in URL"},
      {"http://v c/sdk", std::nullopt, "parse \"http://v c/sdk\": invalid character \" \" in host name"},
      {"http://x/a!b", Parts{"http", "", "", "", "x", "/a!b", "", ""}, "http://x/a!b"},
      {"mailto:user@example.com", Parts{"mailto", "user@example.com", "", "", "", "", "", ""}, "mailto:user@example.com"},
      {"file:/etc/x", Parts{"file", "", "", "", "", "/etc/x", "", ""}, "file:/etc/x"},
      {"http://x?", Parts{"http", "", "", "", "x", "", "", ""}, "http://x?"},
      {"http://x#f%20g", Parts{"http", "", "", "", "x", "", "", "f g"}, "http://x#f%20g"},
      {"http://x#a%g", std::nullopt, "parse \"http://x#a%g\": invalid URL escape \"%g\""},
      {"HTTPS://VC.example/Sdk", Parts{"https", "", "", "", "VC.example", "/Sdk", "", ""}, "https://VC.example/Sdk"},
      {"http://u@/p", Parts{"http", "", "u", "", "", "/p", "", ""}, "http://u@/p"},
      {"http://x/%41", Parts{"http", "", "", "", "x", "/A", "", ""}, "http://x/%41"},
      {"*", Parts{"", "", "", "", "", "*", "", ""}, "*"},
      {"", Parts{"", "", "", "", "", "", "", ""}, ""},
      {"http://x\x7f", std::nullopt, "parse \"http://x\\x7f\": net/url: invalid control character in URL"},
      {"http://%41/", std::nullopt, "parse \"http://%41/\": invalid URL escape \"%41\""},
      {"http://[fe80::1%25%65n0]/", Parts{"http", "", "", "", "[fe80::1%en0]", "/", "", ""}, "http://[fe80::1%25en0]/"},
      {"http://us er@x/", std::nullopt, "parse \"http://us er@x/\": net/url: invalid userinfo"},
      {"//host/path", Parts{"", "", "", "", "host", "/path", "", ""}, "//host/path"},
      {"///x", Parts{"", "", "", "", "", "///x", "", ""}, "///x"},
      {"http://x:8a", std::nullopt, "parse \"http://x:8a\": invalid port \":8a\" after host"},
      {"http://x/\xff", Parts{"http", "", "", "", "x", "/\xff", "", ""}, "http://x/%FF"},
      {"http://€/", Parts{"http", "", "", "", "€", "/", "", ""}, "http://%E2%82%AC/"},
      {"http://a\"b/", Parts{"http", "", "", "", "a\"b", "/", "", ""}, "http://a\"b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.raw);
    auto url = ParseUrl(c.raw);
    if (!c.parts) {
      ASSERT_FALSE(url) << "parsed as " << url->String();
      EXPECT_EQ(url.error().message, c.text);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->scheme, c.parts->scheme);
    EXPECT_EQ(url->opaque, c.parts->opaque);
    EXPECT_EQ(url->user, c.parts->user);
    EXPECT_EQ(url->password, c.parts->password);
    EXPECT_EQ(url->host, c.parts->host);
    EXPECT_EQ(url->path, c.parts->path);
    EXPECT_EQ(url->raw_query, c.parts->raw_query);
    EXPECT_EQ(url->fragment, c.parts->fragment);
    EXPECT_EQ(url->String(), c.text);
  }
}

TEST(ParseUrlTest, HostnameAndPort) {
  struct {
    std::string raw, hostname, port, dial;
  } cases[] = {
      {"https://vc.example.com/sdk", "vc.example.com", "", "vc.example.com:443"},
      {"https://vc.example.com:8443/sdk", "vc.example.com", "8443", "vc.example.com:8443"},
      {"https://[::1]:8989/sdk", "::1", "8989", "[::1]:8989"},
      {"https://[fe80::1%25en0]/sdk", "fe80::1%en0", "", "[fe80::1%en0]:443"},
      {"https://vc:/sdk", "vc", "", "vc:443"},
      {"HTTP://vc.example.com/", "vc.example.com", "", "vc.example.com:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.raw);
    auto url = ParseUrl(c.raw);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->DialAddress(), c.dial);
  }
}

TEST(ParseUrlTest, UserInfoIsWrittenBackEscaped) {
  Url url;
  url.scheme = "https";
  url.host = "vc.example.com";
  url.path = "/sdk";
  url.has_user = url.has_password = true;
  url.user = "administrator@vsphere.local";
  url.password = "p:w/d?";
  EXPECT_EQ(url.String(), "https://administrator%40vsphere.local:p%3Aw%2Fd%3F@vc.example.com/sdk");
}

TEST(ParseUrlTest, PathStartingWithTwoSlashesNeverReadsBackAsAHost) {
  struct {
    std::string raw, text;
  } cases[] = {
      // The escaped form as written cannot be kept (the space), so the path is escaped afresh.
      {"https:/%2Fevil.example/a b", "https:/%2Fevil.example/a%20b"},
      {"s:/%2F/[::1]/a%2F\x8d/c", "s:/%2F/%5B::1%5D/a/%8D/c"},
      {"/%2Fhost/\xff", "/%2Fhost/%FF"},
      // A path as written, "///" without a scheme, or an authority in front: unchanged.
      {"https:/%2Fevil.example/sdk", "https:/%2Fevil.example/sdk"},
      {"///x y", "///x%20y"},
      {"https:////x y", "https:////x%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.raw);
    auto url = ParseUrl(c.raw);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->String(), c.text);
    auto again = ParseUrl(url->String());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->path, url->path);
    EXPECT_EQ(again->String(), c.text);
  }
  // Bytes past ASCII in an IPv6 zone are written as they came: escaped, they would not read.
  auto zoned = ParseUrl("https://[fe80::1%25e\x8bth0]:443/sdk");
  ASSERT_TRUE(zoned) << zoned.error().message;
  EXPECT_EQ(zoned->host, "[fe80::1%e\x8bth0]:443");
  EXPECT_EQ(zoned->String(), "https://[fe80::1%25e\x8bth0]:443/sdk");
  ASSERT_TRUE(ParseUrl(zoned->String()));
  EXPECT_EQ(ParseUrl("http://[fe80::1%25a%20b]/")->String(), "http://[fe80::1%25a%20b]/");
  EXPECT_EQ(ParseUrl("http://\xe2\x82\xac/")->String(), "http://%E2%82%AC/");
  // Built by hand: the host stays empty whatever the path.
  Url url;
  url.scheme = "https";
  url.omit_host = true;
  url.path = "//evil.example/sdk";
  EXPECT_EQ(url.String(), "https:/%2Fevil.example/sdk");
  EXPECT_EQ(ParseUrl(url.String())->host, "");
}

// What messages show of a URL: never its user information, whether the URL parses or not.
TEST(RedactUrl, DropsTheUserInformationOfAnyText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:S3cret@packages.example/brn/", "https://packages.example/brn/"},
      {"https://packages.example/a@b/", "https://packages.example/a@b/"},
      {"https://packages.example/brn/%zz/", "https://packages.example/brn/%zz/"},
      // Not a URL that parses: everything from "//" to the last "@" goes.
      {"https://user:S3cret@packages.example/brn/%zz/", "https://packages.example/brn/%zz/"},
      {"https://user:S3/c#r@t@packages.example:x/", "https://packages.example:x/"},
      {"https://user:S3cret@pack ages\x7f/", "https://pack ages\x7f/"},
      {"ftp://u:S3cret@host/\x01", "ftp://host/\x01"},
      {"u:S3cret@host/%zz", "u:S3cret@host/%zz"},  // no "//": nothing reads as user information
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brivane
