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
using fakes::FakeVimClient;

TEST(PackageSource, DefaultSiteReadsTheIndexAnyOtherBaseFollowsTheFileNameRule) {
  const std::string site = kDownloadSiteUrl;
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
    t.conf().package_server = c.server;
    t.conf().version = c.version;
    t.vc->http = Script{Answer(200, kIndex)};
    FakeVimClient client(t.vc);
    PackageSource source(c.server, c.version);
    auto package = source.Locate(t.ctx, &client);
    ASSERT_TRUE(package) << c.server << ": " << package.error().message;
    if (c.url.empty()) {
      EXPECT_EQ(package->url, kPackageUrl) << c.server;
      EXPECT_EQ(package->version, "2.5.1") << c.server;
      EXPECT_EQ(t.vc->calls, std::vector<std::string>{"Do GET " + kIndexUrl}) << c.server;
    } else {
      EXPECT_EQ(package->url, c.url) << c.server;
      EXPECT_EQ(package->version, c.version) << c.server;
      EXPECT_TRUE(t.vc->calls.empty()) << c.server << ": no request for a custom server";
      EXPECT_EQ(t.out(), "") << c.server;
    }
  }
}

TEST(PackageSource, IndexRequestCarriesTheCacheHeaders) {
  PluginUnderTest t;
  t.vc->http = Script{Answer(200, kIndex)};
  FakeVimClient client(t.vc);
  ASSERT_TRUE(ReadIndex(t.ctx, &client, kIndexUrl));
  ASSERT_EQ(t.vc->http_requests.size(), 1u);
  const HttpRequest& r = t.vc->http_requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, kIndexUrl);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers, (Headers{{"Connection", "Keep-Alive"}, {"Expires", "0"}}));
}

TEST(PackageSource, IndexAnswers) {
  const std::string loading = "Loading plugin index...";
  const std::string download_404 = "download(" + kIndexUrl + "): 404 Not Found";
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    std::string url;        // on success
    std::string version;    // on success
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
      {"404", Answer(404, "missing"), "", "", download_404, loading},
      {"201 is not 200", Answer(201, kIndex), "", "", "download(" + kIndexUrl + "): 201 Created", loading},
      {"declared length 0", Answer(200, kIndex, 0), "", "", "Server index file not found", loading},
      {"transport failure", Fail("dial tcp 127.0.0.2:443: connect: connection refused"), "", "",
       "dial tcp 127.0.0.2:443: connect: connection refused", ""},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.vc->http = Script{c.answer};
    FakeVimClient client(t.vc);
    PackageSource source(kDownloadSiteUrl, "2.4.0");
    auto package = source.Locate(t.ctx, &client);
    if (c.error.empty()) {
      ASSERT_TRUE(package) << c.name << ": " << package.error().message;
      EXPECT_EQ(package->url, c.url) << c.name;
      EXPECT_EQ(package->version, c.version) << c.name;
      EXPECT_EQ(t.out(), c.printed) << c.name;
    } else {
      ASSERT_FALSE(package) << c.name;
      EXPECT_EQ(package.error().message, c.error) << c.name;
      EXPECT_EQ(t.out(), c.printed + "{Error: " + c.error + " [" + kIndexUrl + "]}\n") << c.name;
    }
  }
}

TEST(PackageSource, IndexThatIsNotAMapOfObjectsFailsAsAWhole) {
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
    FakeVimClient client(t.vc);
    auto index = ReadIndex(t.ctx, &client, kIndexUrl);
    ASSERT_FALSE(index) << c.name;
    EXPECT_NE(index.error().message.find(c.error_part), std::string::npos) << c.name << ": " << index.error().message;
    EXPECT_EQ(t.out(), "Loading plugin index...OK\n{Error: " + index.error().message + " [" + kIndexUrl + "]}\n")
        << c.name;
  }
}

TEST(PackageSource, IndexUrlThatIsNotHttpIsRefusedWithoutARequest) {
  PluginUnderTest t;
  FakeVimClient client(t.vc);
  auto index = ReadIndex(t.ctx, &client, "ftp://" + kDownloadHost + "/server.json");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message, "Invalid server host");
  EXPECT_EQ(t.out(), "{Error: Invalid server host [ftp://" + kDownloadHost + "/server.json]}\n");
  EXPECT_TRUE(t.vc->calls.empty());
}

// Every step that needs the package shows the index line, but the index is read once: a later
// step registers what the first one checked.
TEST(PackageSource, IndexIsReadOnceAndAFailedReadIsNotKept) {
  PluginUnderTest t;
  t.vc->http = Script{Answer(404), Answer(200, kIndex), Answer(200, R"({"server":{"latest":"9","url":"u"}})")};
  FakeVimClient client(t.vc);
  PackageSource source(kDownloadSiteUrl, "2.4.0");
  ASSERT_FALSE(source.Locate(t.ctx, &client));
  for (int step = 0; step < 2; ++step) {
    auto package = source.Locate(t.ctx, &client);
    ASSERT_TRUE(package) << step << ": " << package.error().message;
    EXPECT_EQ(package->url, kPackageUrl) << step;
    EXPECT_EQ(package->version, "2.5.1") << step;
  }
  EXPECT_EQ(t.vc->Count("Do GET"), 2u);
  EXPECT_EQ(t.out(), "Loading plugin index...{Error: download(" + kIndexUrl + "): 404 Not Found [" + kIndexUrl +
                         "]}\nLoading plugin index...OK\nLoading plugin index...OK\n");
}

TEST(CheckOnline, PrintsTheConnectivityLineOrFails) {
  auto failure = [](const std::string& why) { return "{Error: [Server failure]: there is no connectivity with [" + why + "]}\n"; };
  struct Case {
    const char* name;
    std::string server;
    Result<HttpResponse> answer;
    std::string error;  // empty: success
    std::string printed;
  } cases[] = {
      {"download site", kDownloadSiteUrl, Answer(200, kIndex), "",
       "Loading plugin index...OK\n[Server] " + kDownloadDomain + " - check connectivity " + kDownloadSiteUrl +
           " ...OK\n"},
      {"custom server, never contacted", "https://packages.brivane.test/brn", Fail("must not be asked"), "",
       "[Server] " + kDownloadDomain + " - check connectivity https://packages.brivane.test/brn ...OK\n"},
      {"index without a package URL", kDownloadSiteUrl, Answer(200, R"({"server":{"latest":"2.5.1"}})"),
       "no version found: the download index " + kIndexUrl + " names no package (its server.url is empty)",
       "Loading plugin index...OK\n" + failure("no version found")},
      {"index missing", kDownloadSiteUrl, Answer(404), "download(" + kIndexUrl + "): 404 Not Found",
       "Loading plugin index...{Error: download(" + kIndexUrl + "): 404 Not Found [" + kIndexUrl + "]}\n" +
           failure("download(" + kIndexUrl + "): 404 Not Found")},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.conf().package_server = c.server;
    t.vc->http = Script{c.answer};
    auto online = t.plugin().CheckOnline(t.ctx);
    if (c.error.empty()) {
      EXPECT_TRUE(online) << c.name << ": " << online.error().message;
    } else {
      ASSERT_FALSE(online) << c.name;
      EXPECT_EQ(online.error().Explained(), c.error) << c.name;
    }
    EXPECT_EQ(t.out(), c.printed) << c.name;
  }
}

}  // namespace
}  // namespace brivane
