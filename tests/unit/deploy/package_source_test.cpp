#include "deploy/package_source.h"

#include <gtest/gtest.h>

#include "download_site.h"
#include "plugin_fixture.h"

namespace brivane {
namespace {

using fakes::Answer;
using fakes::Chunked;
using fakes::kDownloadDomain;
using fakes::kDownloadHost;
using fakes::kDownloadHostOtherCase;
using fakes::kIndex;
using fakes::kIndexUrl;
using fakes::kPackageUrl;
using fakes::PluginUnderTest;
using fakes::Script;

TEST(PluginLocation, DefaultSiteReadsTheIndexAnyOtherBaseFollowsTheFileNameRule) {
  const std::string site = DEFAULT_SERVER;
  const std::string no_slash = site.substr(0, site.size() - 1);
  struct Case {
    std::string server;
    std::string version;
    std::string url;  // empty: the index is read
  } cases[] = {
      {site, "2.4.0", ""},
      {no_slash, "2.4.0", ""},
      {"http://" + kDownloadHost + "/plugin/brn/", "2.4.0",
       "http://" + kDownloadHost + "/plugin/brn/plugin_2.4.0.zip"},
      {"https://" + kDownloadHostOtherCase + "/plugin/brn/", "2.4.0",
       "https://" + kDownloadHostOtherCase + "/plugin/brn/plugin_2.4.0.zip"},
      {site + "beta/", "2.4.0", site + "beta/plugin_2.4.0.zip"},
      {site + "?channel=beta", "2.4.0", site + "?channel=beta/plugin_2.4.0.zip"},
      {"https://packages.brivane.test/brn", "2.4.0", "https://packages.brivane.test/brn/plugin_2.4.0.zip"},
      {"https://packages.brivane.test/brn/", "2.4.0", "https://packages.brivane.test/brn/plugin_2.4.0.zip"},
      {"https://packages.brivane.test/brn", "", "https://packages.brivane.test/brn/plugin_.zip"},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    t.conf().Server = c.server;
    t.conf().Version = c.version;
    t.vc->http = Script{Answer(200, kIndex)};
    PluginLocation location{"old", t.plugin.Confs};
    auto url = location.FetchLatestStableVersion(t.ctx, t.plugin.Client.get());
    ASSERT_TRUE(url) << c.server << ": " << url.error().message;
    EXPECT_EQ(t.conf().Server, c.server) << "the settings are not changed";
    if (c.url.empty()) {
      EXPECT_EQ(*url, kPackageUrl) << c.server;
      EXPECT_EQ(location.Version, "2.5.1") << c.server;
      EXPECT_EQ(t.vc->calls, std::vector<std::string>{"Do GET " + kIndexUrl}) << c.server;
    } else {
      EXPECT_EQ(*url, c.url) << c.server;
      EXPECT_EQ(location.Version, c.version) << c.server;
      EXPECT_TRUE(t.vc->calls.empty()) << c.server << ": no request for a custom server";
      EXPECT_EQ(t.out(), "") << c.server;
    }
  }
}

TEST(PluginLocation, IndexRequestCarriesTheCacheHeaders) {
  PluginUnderTest t;
  t.vc->http = Script{Answer(200, kIndex)};
  PluginLocation location{"", t.plugin.Confs};
  ASSERT_TRUE(location.FetchLatestStableVersion(t.ctx, t.plugin.Client.get()));
  ASSERT_EQ(t.vc->http_requests.size(), 1u);
  const HttpRequest& r = t.vc->http_requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, kIndexUrl);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers, (Headers{{"Connection", "Keep-Alive"}, {"Expires", "0"}}));
}

TEST(PluginLocation, IndexAnswers) {
  const std::string loading = "Loading plugin index...";
  const std::string download_404 = "download(" + kIndexUrl + "): 404 Not Found";
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    std::string url;        // on success
    std::string version;    // after the call ("old" when kept)
    std::string error;      // empty: success
    std::string printed;    // the console before the error line
  } cases[] = {
      {"valid index", Answer(200, kIndex), kPackageUrl, "2.5.1", "", loading + "OK\n"},
      {"chunked body", Chunked(kIndex), kPackageUrl, "2.5.1", "", loading + "OK\n"},
      {"trailing text after the first value", Chunked(kIndex + "\n}}garbage{"), kPackageUrl,
       "2.5.1", "", loading + "OK\n"},
      {"latest is a number", Answer(200, R"({"server":{"latest":2.5,"url":"https://x/p.zip"}})"), "https://x/p.zip",
       "", "", loading + "OK\n"},
      {"other members of any object kind", Answer(200, R"({"a":{"b":[1]},"c":null,"server":{"url":"u","x":[]}})"),
       "u", "", "", loading + "OK\n"},
      {"no server member", Answer(200, R"({"other":{}})"), "", "", "", loading + "OK\n"},
      {"top-level null", Answer(200, "null"), "", "", "", loading + "OK\n"},
      {"404", Answer(404, "missing"), "", "old", download_404, loading},
      {"201 is not 200", Answer(201, kIndex), "", "old", "download(" + kIndexUrl + "): 201 Created", loading},
      {"declared length 0", Answer(200, kIndex, 0), "", "old", "Server index file not found", loading},
      {"transport failure", Fail("dial tcp 127.0.0.2:443: connect: connection refused"), "", "old",
       "dial tcp 127.0.0.2:443: connect: connection refused", ""},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.vc->http = Script{c.answer};
    PluginLocation location{"old", t.plugin.Confs};
    auto url = location.FetchLatestStableVersion(t.ctx, t.plugin.Client.get());
    EXPECT_EQ(location.Version, c.version) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(url) << c.name << ": " << url.error().message;
      EXPECT_EQ(*url, c.url) << c.name;
      EXPECT_EQ(t.out(), c.printed) << c.name;
    } else {
      ASSERT_FALSE(url) << c.name;
      EXPECT_EQ(url.error().message, c.error) << c.name;
      EXPECT_EQ(t.out(), c.printed + "{Error: " + c.error + " [" + kIndexUrl + "]}\n") << c.name;
    }
  }
}

TEST(PluginLocation, IndexThatIsNotAMapOfObjectsFailsAsAWhole) {
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    std::string error_part;
  } cases[] = {
      {"text member", Answer(200, R"({"server":{"latest":"2","url":"u"},"notes":"hello"})"), "type must be object"},
      {"number member", Answer(200, R"({"server":{"latest":"2","url":"u"},"n":3})"), "type must be object"},
      {"array member", Answer(200, R"({"server":[]})"), "type must be object"},
      {"top-level array", Answer(200, R"([{"server":{}}])"), "type must be object"},
      {"not JSON", Answer(200, "<html>"), "parse error"},
      {"empty chunked body", Chunked(""), "end of JSON input"},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.vc->http = Script{c.answer};
    PluginLocation location{"old", t.plugin.Confs};
    auto url = location.FetchLatestStableVersion(t.ctx, t.plugin.Client.get());
    ASSERT_FALSE(url) << c.name;
    EXPECT_NE(url.error().message.find(c.error_part), std::string::npos) << c.name << ": " << url.error().message;
    EXPECT_EQ(location.Version, "old") << c.name;
    EXPECT_EQ(t.out(), "Loading plugin index...OK\n{Error: " + url.error().message + " [" + kIndexUrl + "]}\n")
        << c.name;
  }
}

TEST(PluginLocation, IndexUrlThatIsNotHttpIsRefusedWithoutARequest) {
  PluginUnderTest t;
  PluginLocation location{"old", t.plugin.Confs};
  auto url = location.FetchFromServer(t.ctx, t.plugin.Client.get(), "ftp://" + kDownloadHost + "/server.json");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, "Invalid server host");
  EXPECT_EQ(t.out(), "{Error: Invalid server host [ftp://" + kDownloadHost + "/server.json]}\n");
  EXPECT_TRUE(t.vc->calls.empty());
}

TEST(PluginLocation, FailedReadKeepsTheVersionOfAnEarlierOne) {
  PluginUnderTest t;
  t.vc->http = Script{Answer(200, kIndex), Answer(404)};
  PluginLocation location{"", t.plugin.Confs};
  ASSERT_TRUE(location.FetchLatestStableVersion(t.ctx, t.plugin.Client.get()));
  ASSERT_FALSE(location.FetchLatestStableVersion(t.ctx, t.plugin.Client.get()));
  EXPECT_EQ(location.Version, "2.5.1");
}

TEST(CheckOnline, PrintsTheConnectivityLineOrFails) {
  const std::string failure = "{Errorln: [Server failure]: there is no connectivity with [vcenter.brivane.test]}\n";
  struct Case {
    const char* name;
    std::string server;
    Result<HttpResponse> answer;
    std::string error;  // empty: success
    std::string printed;
  } cases[] = {
      {"download site", DEFAULT_SERVER, Answer(200, kIndex), "",
       "Loading plugin index...OK\n[Server] " + kDownloadDomain + " - check connectivity " + DEFAULT_SERVER +
           " ...OK\n"},
      {"custom server, never contacted", "https://packages.brivane.test/brn", Fail("must not be asked"), "",
       "[Server] " + kDownloadDomain + " - check connectivity https://packages.brivane.test/brn ...OK\n"},
      {"index without a package URL", DEFAULT_SERVER, Answer(200, R"({"server":{"latest":"2.5.1"}})"),
       "no version found", "Loading plugin index...OK\n" + failure},
      {"index missing", DEFAULT_SERVER, Answer(404), "download(" + kIndexUrl + "): 404 Not Found",
       "Loading plugin index...{Error: download(" + kIndexUrl + "): 404 Not Found [" + kIndexUrl + "]}\n" +
           failure},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.conf().Server = c.server;
    t.vc->http = Script{c.answer};
    PluginLocation location{"", t.plugin.Confs};
    auto online = t.plugin.CheckOnline(t.ctx, location);
    if (c.error.empty()) {
      EXPECT_TRUE(online) << c.name << ": " << online.error().message;
    } else {
      ASSERT_FALSE(online) << c.name;
      EXPECT_EQ(online.error().message, c.error) << c.name;
    }
    EXPECT_EQ(t.out(), c.printed) << c.name;
  }
}

}  // namespace
}  // namespace brivane
