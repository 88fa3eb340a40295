#include "vsphere/http_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/secret.h"
#include "base/text.h"
#include "logging/redaction.h"
#include "vsphere/soap_messages.h"

namespace brivane {
namespace {

constexpr const char* kUserAgent = "vcenter-brivane";
constexpr std::size_t kSoapAnswerBound = 64 * kMiB;
constexpr std::size_t kAnswerBound = kMiB;  // REST answers, the download index, header blocks
constexpr int kPlainRedirects = 10;

// The endpoint as requests are sent to it and as errors show it: no user information.
std::string address(const Url& url) { return url.WithoutUserInfo().String(); }

void collectTexts(const nlohmann::json& value, std::vector<std::string>& texts) {
  if (value.is_string()) texts.push_back(value.get<std::string>());
  if (value.is_structured())
    for (const auto& item : value) collectTexts(item, texts);
}

// The texts of a request that an answer might echo: the request body's JSON texts (the whole
// body when it is not JSON) and the credentials given.
std::vector<std::string> sentTexts(const std::string& body, std::vector<std::string> texts) {
  if (!body.empty()) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded())
      texts.push_back(body);
    else
      collectTexts(json, texts);
  }
  return texts;
}

// The answer's first characters as a failure's reason. An answer may echo what it was sent (a
// password, an encrypted password, the session id, the Basic authorization): every such text is
// blanked out first, also as JSON or the log would escape it.
std::string answerReason(std::string_view body, const std::vector<std::string>& sent,
                         const std::optional<BasicAuth>& login = std::nullopt) {
  // Shorter texts (a user name "u") would blank out the answer, and are no secret worth it.
  SecretRedactor redactor(3);
  for (const auto& text : sent) redactor.Add(text);
  if (login) redactor.Add(login->password, login->user);
  return AnswerExcerpt(redactor.Apply(body));
}

class SoapRestClient final : public RestClient {
 public:
  SoapRestClient(std::string base, std::unique_ptr<HttpTransport> transport, std::chrono::milliseconds limit)
      : base_(std::move(base)), transport_(std::move(transport)), limit_(limit) {}

  Result<void> Login(const Context& ctx, const std::string& user, const std::string& password) override {
    HttpRequest request{"POST", base_ + kSessionPath, {{"vmware-use-header-authn", "true"}}, ""};
    auto sent = Send(ctx, request, BasicAuth{user, password});
    // 401: the user name or the password is wrong.
    if (!sent && sent.error().http_status == 401) sent.error().kind = ErrorKind::LoginRefused;
    TRY_ASSIGN(HttpResponse answer, std::move(sent));
    auto json = nlohmann::json::parse(answer.body, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("value") || !json["value"].is_string())
      return Fail("POST " + RedactUrl(request.url) + ": the answer holds no session id");
    session_id_ = Secret(json["value"].get<std::string>());
    return {};
  }

  Result<void> Logout(const Context& ctx) override {
    if (session_id_.empty()) return {};
    auto answer = Send(ctx, HttpRequest{"DELETE", base_ + kSessionPath, {}, {}}, std::nullopt);
    session_id_ = Secret();
    if (!answer) return Fail(std::move(answer).error());
    return {};
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    return Send(ctx, request, std::nullopt);
  }

 private:
  // The REST API's session, below its base.
  static constexpr const char* kSessionPath = "/com/vmware/cis/session";

  Result<HttpResponse> Send(const Context& ctx, HttpRequest request, std::optional<BasicAuth> auth) {
    request.headers.emplace_back("Accept", "application/json");
    if (request.method == "POST" || request.method == "PUT")
      request.headers.emplace_back("Content-Type", "application/json");
    if (!session_id_.empty()) request.headers.emplace_back("vmware-api-session-id", session_id_.Reveal());
    const auto sent = sentTexts(request.body, {session_id_.Reveal(), auth ? auth->password : "",
                                               auth ? auth->user + ":" + auth->password : ""});
    // Never redirected: the session id and the basic credentials are vCenter's alone.
    TransferOptions options{limit_, kUserAgent, 0, std::move(auth), kAnswerBound, kAnswerBound};
    TRY_ASSIGN(HttpResponse answer, transport_->Send(ctx, request, options));
    if (std::string refused = RedirectRefusal(request.url, answer); !refused.empty()) {
      Error error{request.method + " " + RedactUrl(request.url) + ": " + refused};
      error.kind = ErrorKind::RedirectRefused;
      return Fail(std::move(error));
    }
    switch (answer.status) {
      case 200:
      case 201:
      case 202:
      case 204:
        return answer;
      case 400:
        return Fail(Error{answer.status_text, ErrorKind::Failure,
                          answerReason(answer.body, sent, options.basic_auth), answer.status});
      default:
        return Fail(Error{request.method + " " + RedactUrl(request.url) + ": " + answer.status_text,
                          ErrorKind::Failure, answerReason(answer.body, sent, options.basic_auth),
                          answer.status});
    }
  }

  std::string base_;
  std::unique_ptr<HttpTransport> transport_;
  std::chrono::milliseconds limit_;
  Secret session_id_;  // another's vCenter session while it lives
};

class SoapClient final : public SessionVimClient {
 public:
  explicit SoapClient(const VimClientOptions& options)
      : endpoint_(options.endpoint),
        address_(address(options.endpoint)),
        limit_(options.request_limit),
        rest_limit_(options.rest_limit),
        transport_(std::make_unique<HttpTransport>(options.trust)) {}

  const ServiceContent& Content() const override { return content_; }

  Result<void> RetrieveServiceContent(const Context& ctx) override {
    TRY_ASSIGN(std::string answer, Call(ctx, soap::RetrieveServiceContentRequest()));
    TRY_ASSIGN(content_, soap::ParseServiceContent(answer));
    return {};
  }

  Result<void> Login(const Context& ctx, const std::string& user, const std::string& password) override {
    TRY_ASSIGN(std::string answer,
               Call(ctx, soap::LoginRequest(content_.sessionManager, user, password, "en_US"),
                    {password, soap::EscapeXml(password)}));
    return soap::ParseEmptyAnswer(answer);
  }

  Result<void> Logout(const Context& ctx) override {
    TRY_ASSIGN(std::string answer, Call(ctx, soap::LogoutRequest(content_.sessionManager)));
    return soap::ParseEmptyAnswer(answer);
  }

  Result<std::optional<Extension>> FindExtension(const Context& ctx, const ManagedObjectReference& manager,
                                                 const std::string& key) override {
    TRY_ASSIGN(std::string answer, Call(ctx, soap::FindExtensionRequest(manager, key)));
    return soap::ParseFindExtension(answer);
  }

  Result<std::vector<Extension>> ExtensionList(const Context& ctx, const ManagedObjectReference& manager) override {
    TRY_ASSIGN(std::string answer, Call(ctx, soap::ExtensionListRequest(content_.propertyCollector, manager)));
    return soap::ParseExtensionList(answer);
  }

  Result<void> RegisterExtension(const Context& ctx, const ManagedObjectReference& manager,
                                 const Extension& extension) override {
    TRY_ASSIGN(std::string answer, Call(ctx, soap::RegisterExtensionRequest(manager, extension)));
    return soap::ParseEmptyAnswer(answer);
  }

  Result<void> UnregisterExtension(const Context& ctx, const ManagedObjectReference& manager,
                                   const std::string& key) override {
    TRY_ASSIGN(std::string answer, Call(ctx, soap::UnregisterExtensionRequest(manager, key)));
    return soap::ParseEmptyAnswer(answer);
  }

  Result<void> Do(const Context& ctx, const HttpRequest& request,
                  const std::function<Result<void>(const HttpResponse&)>& on_answer) override {
    // The download index may sit behind redirects; those are followed, without the session's cookie.
    TransferOptions options{limit_, kUserAgent, kPlainRedirects, std::nullopt, kAnswerBound, kAnswerBound};
    TRY_ASSIGN(HttpResponse answer, transport_->Send(ctx, request, options));
    return on_answer(answer);
  }

  std::unique_ptr<RestClient> NewRestClient() override {
    Url base;
    base.scheme = endpoint_.scheme;
    base.host = endpoint_.host;
    base.path = "/rest";
    // Its own connections, with the SOAP session's cookies, TLS sessions and trust store.
    return std::make_unique<SoapRestClient>(base.String(), transport_->Sibling(), rest_limit_);
  }

 private:
  // One SOAP round trip: the answer document of a 200 or of a 500 (which carries the fault).
  // secrets: texts of the envelope that an answer must not show, should it echo the request.
  Result<std::string> Call(const Context& ctx, std::string envelope,
                           const std::vector<std::string>& secrets = {}) {
    HttpRequest request{"POST",
                        address_,
                        {{"Content-Type", "text/xml; charset=\"utf-8\""},
                         {"SOAPAction", std::string(soap::kNamespace) + "/" + soap::kVersion}},
                        std::move(envelope)};
    // Never redirected: a Login body carries the password.
    TransferOptions options{limit_, kUserAgent, 0, std::nullopt, kSoapAnswerBound, kAnswerBound};
    TRY_ASSIGN(HttpResponse answer, transport_->Send(ctx, request, options));
    if (std::string refused = RedirectRefusal(request.url, answer); !refused.empty()) {
      Error error{"Post \"" + address_ + "\": " + refused};
      error.kind = ErrorKind::RedirectRefused;
      return Fail(std::move(error));
    }
    if (answer.status != 200 && answer.status != 500)
      return Fail(Error{"Post \"" + address_ + "\": " + answer.status_text, ErrorKind::Failure,
                        answerReason(answer.body, secrets)});
    return std::move(answer.body);
  }

  Url endpoint_;
  std::string address_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds rest_limit_;
  std::unique_ptr<HttpTransport> transport_;
  ServiceContent content_;
};

bool startsWithScheme(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
                             (text[i] >= '0' && text[i] <= '9') || text[i] == '_'))
    ++i;
  return i > 0 && text.substr(i).starts_with("://");
}

}  // namespace

std::unique_ptr<SessionVimClient> NewVimClient(const VimClientOptions& options) {
  return std::make_unique<SoapClient>(options);
}

Result<Url> SoapEndpoint(const std::string& address) {
  if (address.empty()) return Fail("the vCenter address is empty");
  std::string text = startsWithScheme(address) ? address : "https://" + address;
  if (text.ends_with('/')) text.pop_back();
  TRY_ASSIGN(Url url, ParseUrl(text));
  // The password goes to this endpoint: never in clear.
  url.scheme = AsciiLower(url.scheme);
  if (url.scheme != "https") return Fail("vCenter is reached over https only, not " + url.scheme);
  if (url.path.empty()) url.path = "/sdk";
  return url;
}

}  // namespace brivane
