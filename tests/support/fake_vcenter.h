/*
 * Stands in for a server by keeping its state in one FakeVCenter, which the SOAP-side and
 * REST-side clients share through a shared_ptr. A test fills in extensions, faults and scripted
 * answers, hands the clients to the code under test, then reads the registry and the recorded
 * calls. Operations are recorded before a fault or answer is chosen, so failed attempts appear in
 * the log too. The registry changes only when an operation succeeds or the test edits it.
 */
#pragma once
// An in-memory vCenter for tests: a VimClient and RestClient that keep a registry of extensions,
// record every call in order, and replay scripted answers and faults.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vsphere/client.h"

namespace brivane::fakes {

// An answer that declares its length: the body's unless told otherwise.
inline HttpResponse Answer(int status, std::string body = {}, std::optional<long long> content_length = {}) {
  // A status outside this table gets its bare number as text: 404 gives "404 Not Found", 418 just
  // "418".
  static const std::map<int, std::string> kReasons = {
      {200, "OK"},        {201, "Created"},   {202, "Accepted"},  {204, "No Content"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {404, "Not Found"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  HttpResponse r;
  r.status = status;
  auto reason = kReasons.find(status);
  r.status_text = std::to_string(status) + (reason != kReasons.end() ? " " + reason->second : "");
  // The size must be read before the body is moved away on the next line. Passing a length that
  // differs from the body's imitates a truncated or mislabelled answer.
  r.content_length = content_length ? content_length : std::optional<long long>(body.size());
  r.body = std::move(body);
  return r;
}

// A 200 answer that declares no length, as a chunked one.
inline HttpResponse Chunked(std::string body) {
  HttpResponse r = Answer(200, std::move(body));
  // No length is different from a length of 0, which is what Answer declares for an empty body.
  r.content_length.reset();
  return r;
}

// A queue of answers: each call takes the next one, and the last one repeats.
class Script {
 public:
  Script() = default;
  Script(std::initializer_list<Result<HttpResponse>> answers) : answers_(answers) {}
  bool empty() const { return answers_.empty(); }
  // Needs a non-empty queue, so callers test empty() first. With answers A and B, successive calls
  // give A, B, B, B. An entry may also be an error, which is replayed in the same way.
  Result<HttpResponse> Next() {
    Result<HttpResponse> r = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return r;
  }

 private:
  std::deque<Result<HttpResponse>> answers_;
};

struct FakeVCenter {
  ServiceContent content{{"SessionManager", "SessionManager"},
                         {"PropertyCollector", "propertyCollector"},
                         ManagedObjectReference{"ExtensionManager", "ExtensionManager"}};
  // Keys are not kept unique: registering one twice leaves two entries, Find returns the first and
  // UnregisterExtension removes both.
  std::vector<Extension> registered;
  std::map<std::string, Error> find_faults;
  std::map<std::string, Error> unregister_faults;
  // The optional faults and those in the maps are not used up: they apply to each matching call
  // until the test clears them.
  std::optional<Error> list_fault;
  std::optional<Error> register_fault;
  int register_failures = 0;  // so many RegisterExtension calls fail (SystemError) before the fault above applies

  // Every call in order, e.g. "FindExtension com.brivane.brn", "Do GET <url>", "REST PUT <url>".
  std::vector<std::string> calls;
  std::vector<HttpRequest> http_requests;  // through VimClient::Do
  std::vector<HttpRequest> rest_requests;  // through RestClient::Do

  Script http;  // answers of VimClient::Do; empty: 404
  std::optional<Error> rest_login_fault;
  std::map<std::string, Script> rest;  // by "METHOD URL"; no script: 200 with an empty body
  std::function<void(const HttpRequest&)> on_rest;  // runs as each REST request is sent

  void Register(const std::string& key, const std::string& version) {
    Extension e;
    e.key = key;
    e.version = version;
    registered.push_back(e);
  }
  // The pointer leads into the registered vector, so it must not be kept across a registration or
  // removal.
  const Extension* Find(const std::string& key) const {
    auto it = std::find_if(registered.begin(), registered.end(), [&](const Extension& e) { return e.key == key; });
    return it == registered.end() ? nullptr : &*it;
  }
  // Matches by prefix, so "Do " counts requests through VimClient but not REST ones, which start
  // with "REST ". A full key also matches longer keys that begin with it.
  size_t Count(const std::string& prefix) const {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

// The session flag belongs to each client, while the log, scripts and faults are shared with the
// others on the same FakeVCenter.
class FakeRestClient final : public RestClient {
 public:
  explicit FakeRestClient(std::shared_ptr<FakeVCenter> vc) : vc_(std::move(vc)) {}

  Result<void> Login(const Context&, const std::string& user, const std::string&) override {
    vc_->calls.push_back("REST Login " + user);
    // A failed login leaves the session flag as it was.
    if (vc_->rest_login_fault) return Fail(*vc_->rest_login_fault);
    logged_in_ = true;
    return {};
  }

  Result<void> Logout(const Context&) override {
    vc_->calls.push_back("REST Logout");
    logged_in_ = false;
    return {};
  }

  // The REST status rules: 200-202 and 204 answer; 400 and the rest become errors.
  Result<HttpResponse> Do(const Context&, const HttpRequest& request) override {
    const std::string what = request.method + " " + request.url;
    // A request without a session is still answered; only the mark in the log lets a test notice
    // it.
    vc_->calls.push_back("REST " + what + (logged_in_ ? "" : " (no session)"));
    vc_->rest_requests.push_back(request);
    // Runs before the script is looked up, so the callback can still change the answer to this
    // very request.
    if (vc_->on_rest) vc_->on_rest(request);
    // The lookup needs the exact method and URL, query included.
    auto script = vc_->rest.find(what);
    Result<HttpResponse> answer = script == vc_->rest.end() || script->second.empty()
                                      ? Result<HttpResponse>(Answer(200))
                                      : script->second.Next();
    if (!answer) return answer;
    const int s = answer->status;
    // Other 2xx codes, such as 206, fall through and become errors.
    if ((s >= 200 && s <= 202) || s == 204) return answer;
    // Only a 400 puts the body into the message, as in "400 Bad Request: <body>"; others name the
    // request, as in "GET <url>: 503 Service Unavailable". Both carry the numeric status.
    if (s == 400) return Fail(Error{answer->status_text + ": " + answer->body, ErrorKind::Failure, "", s});
    return Fail(Error{what + ": " + answer->status_text, ErrorKind::Failure, "", s});
  }

 private:
  std::shared_ptr<FakeVCenter> vc_;
  bool logged_in_ = false;
};

class FakeVimClient final : public VimClient {
 public:
  explicit FakeVimClient(std::shared_ptr<FakeVCenter> vc) : vc_(std::move(vc)) {}

  // Not recorded in calls, unlike the operations below.
  const ServiceContent& Content() const override { return vc_->content; }

  Result<std::optional<Extension>> FindExtension(const Context&, const ManagedObjectReference&,
                                                 const std::string& key) override {
    vc_->calls.push_back("FindExtension " + key);
    if (auto f = vc_->find_faults.find(key); f != vc_->find_faults.end()) return Fail(f->second);
    const Extension* e = vc_->Find(key);
    // An unknown key is a success holding no extension, not an error. The caller gets a copy,
    // which later registry changes do not touch.
    return e ? std::optional<Extension>(*e) : std::nullopt;
  }
  Result<std::vector<Extension>> ExtensionList(const Context&, const ManagedObjectReference&) override {
    vc_->calls.push_back("ExtensionList");
    if (vc_->list_fault) return Fail(*vc_->list_fault);
    return vc_->registered;
  }
  Result<void> RegisterExtension(const Context&, const ManagedObjectReference&, const Extension& e) override {
    vc_->calls.push_back("RegisterExtension " + e.key);
    // With register_failures at 2, the first two calls fail here and the third meets
    // register_fault, or registers if none is set.
    if (vc_->register_failures > 0) {
      --vc_->register_failures;
      return Fail("ServerFaultCode: A general system error occurred: registration refused");
    }
    if (vc_->register_fault) return Fail(*vc_->register_fault);
    vc_->registered.push_back(e);
    return {};
  }
  Result<void> UnregisterExtension(const Context&, const ManagedObjectReference&, const std::string& key) override {
    vc_->calls.push_back("UnregisterExtension " + key);
    if (auto f = vc_->unregister_faults.find(key); f != vc_->unregister_faults.end()) return Fail(f->second);
    // An unknown key removes nothing and still succeeds; a key with a fault returns above and
    // stays registered.
    std::erase_if(vc_->registered, [&](const Extension& e) { return e.key == key; });
    return {};
  }
  Result<void> Do(const Context&, const HttpRequest& request,
                  const std::function<Result<void>(const HttpResponse&)>& on_answer) override {
    vc_->calls.push_back("Do " + request.method + " " + request.url);
    vc_->http_requests.push_back(request);
    Result<HttpResponse> answer = vc_->http.empty() ? Result<HttpResponse>(Answer(404)) : vc_->http.Next();
    // A scripted error stands for a request that got no answer, so on_answer is not called.
    if (!answer) return Fail(answer.error());
    // The callback sees any status, the default 404 included, and its result becomes the result of
    // the call.
    return on_answer(*answer);
  }
  std::unique_ptr<RestClient> NewRestClient() override {
    vc_->calls.push_back("NewRestClient");
    // Each client starts without a session and shares ownership of the state, so it may outlive
    // this one.
    return std::make_unique<FakeRestClient>(vc_);
  }

 private:
  std::shared_ptr<FakeVCenter> vc_;
};

}  // namespace brivane::fakes
