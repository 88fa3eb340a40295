#include "vsphere/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <regex>
#include <functional>

#include "soap_test_server.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using vimtest::Certs;
using vimtest::SoapTestServer;

std::shared_ptr<const TrustStore> Trust(const std::string& ca) {
  auto trust = TrustStore::Load(ca);
  EXPECT_TRUE(trust) << trust.error().message;
  return trust ? *trust : nullptr;
}

std::unique_ptr<SessionVimClient> Client(const std::string& endpoint, std::chrono::milliseconds limit = 5000ms,
                                         std::string ca = Certs().ca.string(),
                                         std::chrono::milliseconds rest_limit = 60000ms) {
  auto url = ParseUrl(endpoint);
  EXPECT_TRUE(url) << endpoint;
  return NewVimClient({*url, limit, Trust(ca), rest_limit});
}

std::string ErrorText(const Result<void>& r) { return r ? "(success)" : r.error().message; }
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? "(success)" : r.error().message;
}

// A plain HTTP listener on 127.0.0.2 that records whatever reaches it: where a refused
// redirect pointed, so nothing may ever arrive.
class Catcher {
 public:
  Catcher() {
    server_.set_error_handler([this](const httplib::Request& req, httplib::Response&) { Record(req); });
    port_ = server_.bind_to_any_port("127.0.0.2");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Catcher() {
    server_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.2:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req.method + " " + req.target + " " + req.body);
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The SHA-256 fingerprint as the openssl command prints it.
std::string OpensslFingerprint(const std::filesystem::path& cert) {
  std::string command = "openssl x509 -noout -fingerprint -sha256 -in " + cert.string();
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  char line[512] = "";
  if (!pipe || !std::fgets(line, sizeof line, pipe.get())) return "(openssl failed)";
  std::string text = line;
  text = text.substr(text.find('=') + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(VimClientTest, SessionCookieAndHeadersGoWithEveryRequest) {
  SoapTestServer server;
  Context ctx;
  auto client = Client(server.Url("/sdk"));
  ASSERT_EQ(ErrorText(client->RetrieveServiceContent(ctx)), "(success)");
  EXPECT_EQ(client->Content().sessionManager.value, "SessionManager");
  ASSERT_TRUE(client->Content().extensionManager);

  // Before the login the session is not there.
  auto before = client->FindExtension(ctx, *client->Content().extensionManager, "com.brivane.brn");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "The session is not authenticated.");

  EXPECT_EQ(ErrorText(client->Login(ctx, SoapTestServer::kUser, "wrong")),
            "Cannot complete login due to an incorrect user name or password.");
  ASSERT_EQ(ErrorText(client->Login(ctx, SoapTestServer::kUser, SoapTestServer::kPassword)), "(success)");
  auto found = client->FindExtension(ctx, *client->Content().extensionManager, "com.brivane.brn");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(found->has_value());

  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.Header("SOAPAction"), "urn:vim25/9.1.0.0");
    EXPECT_EQ(r.Header("User-Agent"), "vcenter-brivane");
    EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << r.body;
  }
  EXPECT_NE(server.Last().Header("Cookie").find(SoapTestServer::kCookie), std::string::npos);
}

TEST(VimClientTest, FailuresSayWhatHappenedWithoutCredentials) {
  SoapTestServer server;
  Context ctx;
  std::string with_user = "https://admin%40corp:s3cr3t-pw@" + server.Address() + "/sdk";
  std::string shown = "Post \"https://" + server.Address() + "/sdk\": ";

  server.delay_ms = 1500;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = Client(with_user, 300ms)->RetrieveServiceContent(ctx);
  std::string timeout = timed_out ? "(success)" : timed_out.error().Explained();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_TRUE(timeout.starts_with(shown + "Operation timed out after ")) << timeout;
  EXPECT_TRUE(timeout.ends_with(": no complete answer from " + server.Address() + " within 300 ms")) << timeout;
  server.delay_ms = 0;

  // libcurl's text first, as before, then the reason in words with the host and port.
  struct {
    std::string name, endpoint, ca, starts, contains, reason;
  } cases[] = {
      {"untrusted CA", with_user, Certs().other_ca.string(), shown, "is not trusted", ""},
      {"host name not in the certificate", "https://localhost:" + std::to_string(server.Port()) + "/sdk",
       Certs().ca.string(), "Post \"https://localhost:", "localhost",
       "host name mismatch: asked for localhost, the certificate holds 127.0.0.1, 127.0.0.2 (subject CN=127.0.0.1, "
       "issuer CN=vim-test-ca, SHA-256 " + OpensslFingerprint(Certs().cert) + ")"},
      {"refused", "https://u:s3cr3t-pw@127.0.0.1:1/sdk", Certs().ca.string(), "Post \"https://127.0.0.1:1/sdk\": ",
       "onnect", "connection refused by 127.0.0.1:1"},
      {"refused, IPv6", "https://[::1]:1/sdk", Certs().ca.string(), "Post \"https://[::1]:1/sdk\": ", "onnect",
       "connection refused by [::1]:1"},
      {"no host", "https:///sdk", Certs().ca.string(), "Post \"https:///sdk\": no Host in request URL", "", ""},
  };
  std::vector<std::string> texts = {timeout};
  for (const auto& c : cases) {
    auto failed = Client(c.endpoint, 5000ms, c.ca)->RetrieveServiceContent(ctx);
    ASSERT_FALSE(failed) << c.name;
    std::string text = failed.error().Explained();
    EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(failed.error().reason, c.reason) << c.name;
    texts.push_back(text);
  }
  // An answer that is neither a result nor a fault.
  auto client = Client(with_user);
  texts.push_back(ErrorText(client->RegisterExtension(ctx, {"ExtensionManager", "ExtensionManager"}, {})));
  EXPECT_EQ(texts.back(), shown + "404 Not Found");
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("admin"), std::string::npos) << text;
  }
}

TEST(VimClientTest, DoHandsEveryAnswerToTheCallback) {
  SoapTestServer server;
  Context ctx;
  auto client = Client(server.Url("/sdk"));
  struct {
    std::string path;
    int status;
    std::string status_text;
    std::optional<long long> length;
    std::string body;
  } cases[] = {
      {"/files/index", 200, "200 OK", 13, "{\"server\":{}}"},
      {"/files/missing", 404, "404 Not Found", 9, "not found"},
      {"/files/chunked", 200, "200 OK", std::nullopt, "{\"a\":1}"},
      {"/files/redirect", 200, "200 OK", 13, "{\"server\":{}}"},
  };
  for (const auto& c : cases) {
    HttpRequest request{"GET", server.Url(c.path), {{"Connection", "Keep-Alive"}, {"Expires", "0"}}, ""};
    int calls = 0;
    auto result = client->Do(ctx, request, [&](const HttpResponse& answer) -> Result<void> {
      ++calls;
      EXPECT_EQ(answer.status, c.status) << c.path;
      EXPECT_EQ(answer.status_text, c.status_text) << c.path;
      EXPECT_EQ(answer.content_length, c.length) << c.path;
      EXPECT_EQ(answer.body, c.body) << c.path;
      return Fail("from the callback");
    });
    EXPECT_EQ(calls, 1) << c.path;
    EXPECT_EQ(ErrorText(result), "from the callback") << c.path;
    EXPECT_EQ(server.Last().Header("User-Agent"), "vcenter-brivane");
    EXPECT_EQ(server.Last().Header("Expires"), "0");
  }

  // Failures before an answer never reach the callback.
  bool called = false;
  auto on_answer = [&](const HttpResponse&) -> Result<void> {
    called = true;
    return {};
  };
  std::string loop = ErrorText(client->Do(ctx, {"GET", server.Url("/files/loop"), {}, ""}, on_answer));
  EXPECT_TRUE(loop.starts_with("Get \"" + server.Url("/files/loop") + "\": ")) << loop;
  EXPECT_NE(loop.find("redirect"), std::string::npos) << loop;
  EXPECT_EQ(server.Requests().size(), 5u + 11u);  // the loop stops after 10 redirects
  // Only HTTP and HTTPS: a redirect elsewhere is a failure, and so is an endpoint of another scheme.
  const std::string ftp_endpoint = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/sdk";
  struct {
    std::string prefix, text;
  } other_protocols[] = {
      {"Get \"" + server.Url("/files/ftp") + "\": ",
       ErrorText(client->Do(ctx, {"GET", server.Url("/files/ftp"), {}, ""}, on_answer))},
      {"Post \"" + ftp_endpoint + "\": ", ErrorText(Client(ftp_endpoint, 1000ms)->RetrieveServiceContent(ctx))},
  };
  EXPECT_EQ(other_protocols[0].text, other_protocols[0].prefix + "redirect refused: 302 Found to " + server.Address() +
                                        " over ftp: only https redirects are followed");
  EXPECT_TRUE(other_protocols[1].text.starts_with(other_protocols[1].prefix)) << other_protocols[1].text;
  EXPECT_NE(other_protocols[1].text.find("\"ftp\" not supported"), std::string::npos) << other_protocols[1].text;
  EXPECT_EQ(server.Requests().size(), 5u + 11u + 1u) << "the redirect itself, and nothing after it";
  auto untrusted = Client(server.Url("/sdk"), 5000ms, Certs().other_ca.string());
  EXPECT_FALSE(untrusted->Do(ctx, {"GET", server.Url("/files/index"), {}, ""}, on_answer));
  EXPECT_FALSE(called);
}

TEST(RestClientTest, SessionHeadersAndAnswers) {
  SoapTestServer server;
  Context ctx;
  auto client = Client(server.Url("/sdk"));
  ASSERT_EQ(ErrorText(client->RetrieveServiceContent(ctx)), "(success)");
  ASSERT_EQ(ErrorText(client->Login(ctx, SoapTestServer::kUser, SoapTestServer::kPassword)), "(success)");
  auto rest = client->NewRestClient();
  ASSERT_EQ(ErrorText(rest->Login(ctx, "administrator@vsphere.local", "pa:ss")), "(success)");
  auto login = server.Last();
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, "/rest/com/vmware/cis/session");
  EXPECT_EQ(login.Header("Authorization"), "Basic YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOnBhOnNz");
  EXPECT_EQ(login.Header("vmware-use-header-authn"), "true");
  EXPECT_FALSE(login.Has("vmware-api-session-id"));
  // The REST client starts with the SOAP session's cookies and User-Agent.
  EXPECT_NE(login.Header("Cookie").find(SoapTestServer::kCookie), std::string::npos);
  EXPECT_EQ(login.Header("User-Agent"), "vcenter-brivane");

  auto get = rest->Do(ctx, {"GET", server.Url("/rest/vcenter/services/vsphere-ui"), {}, ""});
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->body, "{\"value\":\"ok\"}");
  auto r = server.Last();
  EXPECT_EQ(r.Header("vmware-api-session-id"), "rest-session-1f2e");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_FALSE(r.Has("Content-Type"));
  EXPECT_FALSE(r.Has("Authorization"));

  std::string settings = "{\"username\":\"a<b&c\"}\n";
  ASSERT_TRUE(rest->Do(ctx, {"PUT", server.Url("/rest/upload_config"), {}, settings}));
  r = server.Last();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, settings);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(settings.size()));
  EXPECT_FALSE(r.Has("Transfer-Encoding"));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");

  ASSERT_TRUE(rest->Do(ctx, {"POST", server.Url("/rest/vcenter/services/vsphere-ui/restart"), {}, ""}));
  EXPECT_EQ(server.Last().Header("Content-Length"), "0");
  EXPECT_EQ(server.Last().Header("Content-Type"), "application/json");

  struct {
    std::string method, path;
    std::string error;  // empty: success
  } statuses[] = {
      {"GET", "/rest/status/200", ""},
      {"POST", "/rest/status/201", ""},
      {"POST", "/rest/status/202", ""},
      {"PUT", "/rest/status/204", ""},
      {"POST", "/rest/status/400?body=%20%20%7B%22type%22%3A%22bad%22%7D%0A%20", "400 Bad Request: {\"type\":\"bad\"}"},
      // The answer's first 200 characters, control characters escaped and cut at a character.
      {"GET", "/rest/status/500?body=" + std::string(199, 'a') + "%C3%A9tail",
       "GET " + server.Url("/rest/status/500?body=") + std::string(199, 'a') + "%C3%A9tail: 500 Internal Server Error: " +
           std::string(199, 'a') + "\xC3\xA9..."},
      {"GET", "/rest/status/502?body=line%0Aone%01", "GET " + server.Url("/rest/status/502?body=line%0Aone%01") +
                                                         ": 502 Bad Gateway: line\\none\\x01"},
      {"GET", "/rest/status/404", "GET " + server.Url("/rest/status/404") + ": 404 Not Found"},
      {"PUT", "/rest/status/203", "PUT " + server.Url("/rest/status/203") + ": 203 Non-Authoritative Information"},
      {"POST", "/rest/status/503", "POST " + server.Url("/rest/status/503") + ": 503 Service Unavailable"},
  };
  for (const auto& c : statuses) {
    auto answer = rest->Do(ctx, {c.method, server.Url(c.path), {}, ""});
    EXPECT_EQ(answer ? "" : answer.error().Explained(), c.error) << c.method << " " << c.path;
  }
  // An answer that echoes what was sent shows none of the request's texts: the hand-off's body
  // holds encrypted passwords.
  auto echoed = rest->Do(ctx, {"PUT", server.Url("/rest/status/500?body=%7B%22password%22%3A%22c2VhbGVk%3D%22%7D"),
                               {}, R"({"username":"u","password":"c2VhbGVk="})"});
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().reason, R"({"password":"<redacted>"})");
  // A sent text that "<redacted>" itself holds is replaced once, not again inside its own
  // replacement; and a text the answer shows JSON-escaped is found as well.
  auto short_text = rest->Do(ctx, {"PUT", server.Url("/rest/status/500?body=%7B%22u%22%3A%22ted%22%2C%22p%22%3A%22a%5C%22b%22%7D"),
                                   {}, R"({"username":"ted","password":"a\"b"})"});
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().reason, R"({"u":"<redacted>","p":"<redacted>"})");

  // The session given back: a DELETE of it under its id, then nothing more to give back.
  ASSERT_EQ(ErrorText(rest->Logout(ctx)), "(success)");
  auto logout = server.Last();
  EXPECT_EQ(logout.method, "DELETE");
  EXPECT_EQ(logout.path, "/rest/com/vmware/cis/session");
  EXPECT_EQ(logout.Header("vmware-api-session-id"), "rest-session-1f2e");
  const auto requests = server.Requests().size();
  ASSERT_EQ(ErrorText(rest->Logout(ctx)), "(success)");
  EXPECT_EQ(server.Requests().size(), requests);
}

// A refused login whose answer echoes the Basic authorization it was sent shows neither the
// password nor that header's base64 of user ":" password.
TEST(RestClientTest, RefusedLoginNeverShowsTheCredentialsItWasSent) {
  SoapTestServer server;
  server.refuse_rest_login = true;
  Context ctx;
  auto client = Client(server.Url("/sdk"));
  ASSERT_EQ(ErrorText(client->RetrieveServiceContent(ctx)), "(success)");
  auto rest = client->NewRestClient();
  auto login = rest->Login(ctx, "administrator@vsphere.local", "pa:ss");
  ASSERT_FALSE(login);
  EXPECT_EQ(server.Last().Header("Authorization"), "Basic YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOnBhOnNz");
  EXPECT_EQ(login.error().reason, R"({"seen":"Basic <redacted>"})");
}

TEST(RestClientTest, OwnTimeLimitAndTheContextCancels) {
  SoapTestServer server;
  Context ctx;
  // The SOAP limit is not the REST one.
  auto client = Client(server.Url("/sdk"), 200ms, Certs().ca.string(), 1000ms);
  auto rest = client->NewRestClient();
  server.delay_ms = 500;
  auto slow = rest->Do(ctx, {"GET", server.Url("/rest/x"), {}, ""});
  EXPECT_TRUE(slow) << slow.error().message;

  server.delay_ms = 3000;
  auto start = std::chrono::steady_clock::now();
  auto late = rest->Do(ctx, {"POST", server.Url("/rest/vcenter/services/vsphere-ui/restart"), {}, ""});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(ErrorText(late).starts_with("Post \"" + server.Url("/rest/vcenter/services/vsphere-ui/restart") +
                                          "\": Operation timed out after "))
      << ErrorText(late);

  server.delay_ms = 1500;
  auto patient = Client(server.Url("/sdk"), 200ms, Certs().ca.string(), 5000ms)->NewRestClient();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = patient->Do(ctx, {"GET", server.Url("/rest/x"), {}, ""});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Get \"" + server.Url("/rest/x") + "\": context canceled");
}

TEST(VimClientTest, SoapAndRestRefuseRedirectsAndSendNothingToTheTarget) {
  SoapTestServer server;
  Catcher catcher;
  Context ctx;
  auto client = Client(server.Url("/sdk"));
  ASSERT_EQ(ErrorText(client->RetrieveServiceContent(ctx)), "(success)");
  std::unique_ptr<RestClient> rest;
  const auto manager = *client->Content().extensionManager;
  const std::string elsewhere = "http://thief:pw@" + catcher.Address() + "/steal?token=1#x";
  const std::string refused = "redirect refused: 307 Temporary Redirect to ";
  const std::string restart = server.Url("/rest/vcenter/services/vsphere-ui/restart");

  struct {
    std::string name;
    std::function<void()> before;  // runs while nothing is redirected
    std::string location;
    std::function<std::string()> call;
    std::string error;
  } cases[] = {
      {"SOAP login: the password", nullptr, elsewhere,
       [&] { return ErrorText(client->Login(ctx, SoapTestServer::kUser, SoapTestServer::kPassword)); },
       "Post \"" + server.Url("/sdk") + "\": " + refused + catcher.Address()},
      {"SOAP call: the session cookie, to a path of the same host",
       [&] { ASSERT_TRUE(client->Login(ctx, SoapTestServer::kUser, SoapTestServer::kPassword)); }, "/sdk2",
       [&] { return ErrorText(client->FindExtension(ctx, manager, "com.brivane.brn")); },
       "Post \"" + server.Url("/sdk") + "\": " + refused + server.Address()},
      {"REST login: basic credentials", [&] { rest = client->NewRestClient(); }, elsewhere,
       [&] { return ErrorText(rest->Login(ctx, "administrator@vsphere.local", "pa:ss")); },
       "POST " + server.Url("/rest/com/vmware/cis/session") + ": " + refused + catcher.Address()},
      {"REST call: the session id", [&] { ASSERT_TRUE(rest->Login(ctx, "administrator@vsphere.local", "pa:ss")); },
       elsewhere, [&] { return ErrorText(rest->Do(ctx, {"POST", restart, {}, ""})); },
       "POST " + restart + ": " + refused + catcher.Address()},
  };
  for (const auto& c : cases) {
    server.RedirectTo("");
    if (c.before) c.before();
    server.RedirectTo(c.location);
    std::size_t asked = server.Requests().size();
    EXPECT_EQ(c.call(), c.error) << c.name;
    EXPECT_EQ(server.Requests().size(), asked + 1) << c.name << ": asked once, not again at the target";
  }
  EXPECT_EQ(catcher.Requests(), std::vector<std::string>{});
}

TEST(VimClientTest, DoFollowsRedirectsToHttpsOnlyAndWithoutTheSession) {
  SoapTestServer server;
  SoapTestServer other("127.0.0.2");
  Catcher catcher;
  Context ctx;
  auto client = Client(server.Url("/sdk"));
  ASSERT_EQ(ErrorText(client->RetrieveServiceContent(ctx)), "(success)");
  ASSERT_EQ(ErrorText(client->Login(ctx, SoapTestServer::kUser, SoapTestServer::kPassword)), "(success)");

  std::string body;
  auto keep = [&](const HttpResponse& answer) -> Result<void> {
    body = answer.body;
    return {};
  };
  auto followed = client->Do(ctx, {"GET", server.Url("/files/elsewhere?to=" + other.Url("/files/index")), {}, ""}, keep);
  ASSERT_EQ(ErrorText(followed), "(success)");
  EXPECT_EQ(body, "{\"server\":{}}");
  ASSERT_EQ(other.Requests().size(), 1u);
  // No session cookie on the plain requests, at the first host or at the next.
  for (const auto& r : {server.Last(), other.Last()}) {
    EXPECT_FALSE(r.Has("Cookie")) << r.path << ": " << r.Header("Cookie");
    EXPECT_FALSE(r.Has("Authorization")) << r.path;
  }

  const std::string to_http = server.Url("/files/elsewhere?to=http://" + catcher.Address() + "/files/index");
  EXPECT_EQ(ErrorText(client->Do(ctx, {"GET", to_http, {}, ""}, keep)),
            "Get \"" + to_http + "\": redirect refused: 302 Found to " + catcher.Address() +
                " over http: only https redirects are followed");
  EXPECT_EQ(catcher.Requests(), std::vector<std::string>{});
  // The SOAP session itself still holds its cookie.
  EXPECT_TRUE(client->FindExtension(ctx, *client->Content().extensionManager, "com.brivane.brn"));
}

TEST(VimClientTest, AnswersPastTheirBoundFailEarly) {
  SoapTestServer server;
  Context ctx;
  auto client = Client(server.Url("/sdk"), 20000ms);
  ASSERT_EQ(ErrorText(client->RetrieveServiceContent(ctx)), "(success)");
  auto rest = client->NewRestClient();
  auto drop = [](const HttpResponse&) -> Result<void> { return {}; };
  const long long mib = 1 << 20;
  auto big = [&](const std::string& base, long long bytes, bool declared) {
    return server.Url(base + "?bytes=" + std::to_string(bytes) + (declared ? "&declared=1" : ""));
  };

  struct {
    std::string name;
    std::function<std::string()> call;
    std::string error;  // "(success)" for an answer within its bound
  } cases[] = {
      {"SOAP, chunked",
       [&] {
         server.soap_answer_bytes = 80 * mib;
         auto r = ErrorText(client->Login(ctx, SoapTestServer::kUser, SoapTestServer::kPassword));
         server.soap_answer_bytes = 0;
         return r;
       },
       "Post \"" + server.Url("/sdk") + "\": the answer is larger than 64 MiB"},
      {"REST, chunked", [&] { return ErrorText(rest->Do(ctx, {"GET", big("/rest/big", 512 * mib, false), {}, ""})); },
       "Get \"" + big("/rest/big", 512 * mib, false) + "\": the answer is larger than 1 MiB"},
      {"REST, length declared",
       [&] { return ErrorText(rest->Do(ctx, {"GET", big("/rest/big", 4096 * mib, true), {}, ""})); },
       "Get \"" + big("/rest/big", 4096 * mib, true) + "\": the answer is larger than 1 MiB"},
      {"index, chunked",
       [&] { return ErrorText(client->Do(ctx, {"GET", big("/files/big", 512 * mib, false), {}, ""}, drop)); },
       "Get \"" + big("/files/big", 512 * mib, false) + "\": the answer is larger than 1 MiB"},
      {"index, exactly at the bound",
       [&] { return ErrorText(client->Do(ctx, {"GET", big("/files/big", mib, true), {}, ""}, drop)); }, "(success)"},
  };
  for (const auto& c : cases) {
    long long streamed = server.StreamedBytes();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    // What the client stopped reading: the bound and what loopback buffers hold, not the rest.
    EXPECT_LT(server.StreamedBytes() - streamed, 64 * mib + 48 * mib) << c.name;
  }

  // A header block past 1 MiB is refused too (libcurl may stop it first, at its own bound).
  std::string headers = ErrorText(client->Do(ctx, {"GET", server.Url("/files/headers?kib=2048"), {}, ""}, drop));
  EXPECT_TRUE(headers.starts_with("Get \"" + server.Url("/files/headers?kib=2048") + "\": ")) << headers;
  EXPECT_NE(headers.find("header"), std::string::npos) << headers;
}

TEST(VimClientTest, UntrustedCertificateIsShownWithWhereToTrustIt) {
  struct {
    std::string name;
    std::filesystem::path cert, key, trusted;
    std::string reason, subject, issuer;
  } cases[] = {
      {"issued by a CA not trusted", Certs().cert, Certs().key, Certs().other_ca,
       "unable to get local issuer certificate", "CN=127.0.0.1", "CN=vim-test-ca"},
      {"self-signed", Certs().other_ca, Certs().other_key, Certs().ca, "self-signed certificate", "CN=other-ca",
       "CN=other-ca"},
  };
  for (const auto& c : cases) {
    SoapTestServer server("127.0.0.1", c.cert, c.key);
    Context ctx;
    auto client = Client(server.Url("/sdk"), 5000ms, c.trusted.string());
    const std::string what = "the certificate of " + server.Address() + " is not trusted (" + c.reason +
                             "): subject " + c.subject + ", issuer " + c.issuer + ", SHA-256 " +
                             OpensslFingerprint(c.cert) +
                             "; trust its CA with the caFile setting of vmware.json (see the README, \"Trusting your "
                             "vCenter's certificate\")";
    auto soap = client->RetrieveServiceContent(ctx);
    auto rest = client->NewRestClient()->Login(ctx, "u", "p");
    auto plain = client->Do(ctx, {"GET", server.Url("/files/index"), {}, ""},
                            [](const HttpResponse&) -> Result<void> { return {}; });
    struct {
      std::string call;
      const Result<void>& result;
      std::string error;
    } calls[] = {
        {"SOAP", soap, "Post \"" + server.Url("/sdk") + "\": " + what},
        {"REST", rest, "Post \"" + server.Url("/rest/com/vmware/cis/session") + "\": " + what},
        {"Do", plain, "Get \"" + server.Url("/files/index") + "\": " + what},
    };
    for (const auto& call : calls) {
      ASSERT_FALSE(call.result) << c.name << ", " << call.call;
      EXPECT_EQ(call.result.error().message, call.error) << c.name << ", " << call.call;
      EXPECT_EQ(call.result.error().kind, ErrorKind::UntrustedCertificate) << c.name << ", " << call.call;
    }
    EXPECT_EQ(server.Requests().size(), 0u) << c.name;
  }

  // A trusted certificate for another name is a different failure: a CA file would not help.
  SoapTestServer server;
  Context ctx;
  auto mismatch = Client("https://localhost:" + std::to_string(server.Port()) + "/sdk")->RetrieveServiceContent(ctx);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().kind, ErrorKind::UntrustedCertificate) << mismatch.error().message;
  EXPECT_EQ(mismatch.error().message.find("caFile"), std::string::npos) << mismatch.error().message;
  // Its reason names the host asked for and those the certificate holds, and the certificate.
  const std::string why = mismatch.error().reason;
  EXPECT_TRUE(why.starts_with("host name mismatch: asked for localhost, the certificate holds ")) << why;
  EXPECT_NE(why.find("SHA-256 "), std::string::npos) << why;
  EXPECT_NE(why.find("issuer "), std::string::npos) << why;
}

// A certificate for 127.0.0.1 issued by the test CA whose validity ended yesterday; its key beside it.
std::filesystem::path ExpiredCertificate() {
  const auto dir = Certs().dir;
  auto read = [](const std::filesystem::path& path, auto reader) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    return file ? reader(file.get(), nullptr, nullptr, nullptr) : nullptr;
  };
  X509* ca = read(dir / "ca.crt", PEM_read_X509);
  EVP_PKEY* ca_key = read(dir / "ca.key", PEM_read_PrivateKey);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca, cert, nullptr, nullptr, 0);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, names, -1);
  X509_EXTENSION_free(names);
  EXPECT_GT(X509_sign(cert, ca_key, EVP_sha256()), 0);
  std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen((dir / "expired.crt").c_str(), "w"), &std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> out_key(std::fopen((dir / "expired.key").c_str(), "w"), &std::fclose);
  PEM_write_X509(out.get(), cert);
  PEM_write_PrivateKey(out_key.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return dir / "expired.crt";
}

TEST(VimClientTest, ExpiredCertificateSaysWhenAndToRenewIt) {
  const auto expired = ExpiredCertificate();
  SoapTestServer server("127.0.0.1", expired, Certs().dir / "expired.key");
  Context ctx;
  auto failed = Client(server.Url("/sdk"))->RetrieveServiceContent(ctx);
  ASSERT_FALSE(failed);
  const std::string text = failed.error().Explained();
  EXPECT_EQ(failed.error().kind, ErrorKind::UntrustedCertificate);
  const std::regex expected("Post \"https://127\\.0\\.0\\.1:[0-9]+/sdk\": the certificate of 127\\.0\\.0\\.1:[0-9]+ is not "
                            "trusted \\(certificate has expired on [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC\\): subject "
                            "CN=127\\.0\\.0\\.1, issuer CN=vim-test-ca, SHA-256 " + OpensslFingerprint(expired) +
                            "; renew the expired certificate");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(VimClientTest, OneTrustStoreAndResumedTlsAcrossConnectionsAndTheRestClient) {
  SoapTestServer server;
  Context ctx;
  // A CA file that is gone after the first connection: later ones use the store loaded at the start.
  auto ca = Certs().dir / ("ca-read-once-" + std::to_string(::getpid()) + ".crt");
  std::filesystem::copy_file(Certs().ca, ca, std::filesystem::copy_options::overwrite_existing);
  auto client = Client(server.Url("/sdk"), 5000ms, ca.string());
  ASSERT_EQ(ErrorText(client->RetrieveServiceContent(ctx)), "(success)");
  std::filesystem::remove(ca);

  // Each POST and PUT has a connection of its own; all but the first resume its TLS session.
  ASSERT_EQ(ErrorText(client->Login(ctx, SoapTestServer::kUser, SoapTestServer::kPassword)), "(success)");
  ASSERT_TRUE(client->FindExtension(ctx, *client->Content().extensionManager, "com.brivane.brn"));
  auto rest = client->NewRestClient();
  ASSERT_EQ(ErrorText(rest->Login(ctx, "administrator@vsphere.local", "pa:ss")), "(success)");
  ASSERT_TRUE(rest->Do(ctx, {"POST", server.Url("/rest/vcenter/services/vsphere-ui/restart"), {}, ""}));
  ASSERT_TRUE(rest->Do(ctx, {"GET", server.Url("/rest/vcenter/services/vsphere-ui"), {}, ""}));
  ASSERT_TRUE(rest->Do(ctx, {"PUT", server.Url("/rest/upload_config"), {}, "{}"}));
  ASSERT_TRUE(client->Do(ctx, {"GET", server.Url("/files/index"), {}, ""},
                         [](const HttpResponse&) -> Result<void> { return {}; }));

  EXPECT_GE(server.Handshakes(), 6);
  EXPECT_EQ(server.Handshakes() - server.ResumedHandshakes(), 1)
      << server.Handshakes() << " handshakes, " << server.ResumedHandshakes() << " resumed";
}

// A plain TCP peer on loopback that reads a request and then ends the connection its own way.
class ClosingPeer {
 public:
  enum class Mode { Close, Reset, PartialBody, WholeAnswer };

  // WholeAnswer: sends answer, as it stands, before closing.
  explicit ClosingPeer(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClosingPeer() {
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rest/restart"; }

 private:
  void Serve() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    if (mode_ == Mode::Reset) {
      linger hard{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (mode_ == Mode::PartialBody) {
      const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
      ::send(conn, partial.data(), partial.size(), 0);
    } else if (mode_ == Mode::WholeAnswer) {
      ::send(conn, answer_.data(), answer_.size(), 0);
    }
    ::close(conn);
  }

  Mode mode_;
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RestClientTest, ConnectionEndedBeforeAnyAnswerIsEndOfInput) {
  struct {
    ClosingPeer::Mode mode;
    ErrorKind kind;
  } cases[] = {
      {ClosingPeer::Mode::Close, ErrorKind::EndOfInput},
      {ClosingPeer::Mode::Reset, ErrorKind::EndOfInput},
      {ClosingPeer::Mode::PartialBody, ErrorKind::Failure},
  };
  for (const auto& c : cases) {
    ClosingPeer peer(c.mode);
    Context ctx;
    auto rest = Client("https://127.0.0.1/sdk")->NewRestClient();
    auto result = rest->Do(ctx, {"POST", peer.Url(), {}, ""});
    ASSERT_FALSE(result) << static_cast<int>(c.mode);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_TRUE(result.error().message.starts_with("Post \"" + peer.Url() + "\": ")) << result.error().message;
  }
}

TEST(RestClientTest, APeersReasonPhraseCanNeitherBreakALineNorActOnTheTerminal) {
  ClosingPeer peer(ClosingPeer::Mode::WholeAnswer,
                   "HTTP/1.1 503 Down\x1b]0;owned\x07\x1b[2J\x9b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Context ctx;
  auto rest = Client("https://127.0.0.1/sdk")->NewRestClient();
  auto result = rest->Do(ctx, {"GET", peer.Url(), {}, ""});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "GET " + peer.Url() + ": 503 Down\\x1b]0;owned\\a\\x1b[2J\\x9b");
}

}  // namespace
}  // namespace brivane
