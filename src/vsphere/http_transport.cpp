#include "vsphere/http_transport.h"

#include <curl/curl.h>

#include <mutex>

#include "base/url.h"
#include "vsphere/curl_handle_setup.h"
#include "vsphere/transfer.h"
#include "vsphere/transfer_errors.h"

namespace brivane {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// What sibling transports share. Each easy handle holds it, so it outlives them all.
struct HttpTransport::Shared {
  std::shared_ptr<const TrustStore> trust;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

struct HttpTransport::Handle {
  std::shared_ptr<Shared> shared;  // first: released after the easy handles are gone
  CURLM* multi = nullptr;          // runs the transfers and keeps the open connections
  CURL* api = nullptr;             // with the cookie engine
  CURL* plain = nullptr;           // without cookies, for requests that follow redirects; made on first use
  TlsSetup tls;

  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (api) curl_easy_cleanup(api);
    if (plain) curl_easy_cleanup(plain);
  }

  // Runs one transfer, looking at the context often: libcurl's progress callback alone may
  // wait a second while the peer is silent.
  CURLcode Perform(const Context& ctx, CURL* curl) {
    if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
    if (!multi) multi = curl_multi_init();
    if (!multi || curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) code = msg->data.result;
        break;
      }
      if (ctx.Done()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    return code;
  }
};

std::shared_ptr<HttpTransport::Shared> HttpTransport::NewShared(std::shared_ptr<const TrustStore> trust) {
  globalInit();
  auto shared = std::make_shared<Shared>();
  if (!trust) {
    // None given: the system's, loaded once for this transport and its siblings.
    if (auto system = TrustStore::Load()) trust = std::move(*system);
  }
  shared->trust = std::move(trust);
  shared->share = curl_share_init();
  if (shared->share) {
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Shared*>(user)->locks[data].lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); };
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(lock));
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, static_cast<curl_unlock_function>(unlock));
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    // Resumed TLS sessions spare the fresh connections a full handshake and the chain check.
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return shared;
}

HttpTransport::HttpTransport(std::shared_ptr<const TrustStore> trust) : HttpTransport(NewShared(std::move(trust))) {}

HttpTransport::HttpTransport(std::shared_ptr<Shared> shared) : handle_(std::make_unique<Handle>()) {
  globalInit();
  handle_->tls.trust = shared->trust;
  handle_->shared = std::move(shared);
  handle_->api = curl_easy_init();
  // Switches the in-memory cookie engine on, for good: it outlives curl_easy_reset. Adding and
  // clearing a cookie does that without a cookie-file list, which the reset would leak.
  if (handle_->api) {
    curl_easy_setopt(handle_->api, CURLOPT_COOKIELIST, "Set-Cookie: engine=on; Path=/");
    curl_easy_setopt(handle_->api, CURLOPT_COOKIELIST, "ALL");
  }
}

HttpTransport::~HttpTransport() = default;

std::unique_ptr<HttpTransport> HttpTransport::Sibling() const {
  std::unique_ptr<HttpTransport> sibling(new HttpTransport(handle_->shared));
  sibling->AddCookies(Cookies());
  return sibling;
}

Result<HttpResponse> HttpTransport::Send(const Context& ctx, const HttpRequest& request,
                                         const TransferOptions& options) {
  // libcurl would read "https:///sdk" as host "sdk"; a URL must name its host.
  TRY_ASSIGN(Url url, ParseUrl(request.url));
  if (url.host.empty())
    return Fail(TransferError(request.method, request.url, CURLE_URL_MALFORMAT, "no Host in request URL", false));
  const bool follow = options.max_redirects > 0;
  if (follow && options.basic_auth)
    return Fail(TransferErrorPrefix(request.method, request.url) + "credentials are not sent where redirects are followed");
  if (follow && !handle_->plain) handle_->plain = curl_easy_init();
  CURL* curl = follow ? handle_->plain : handle_->api;
  if (!curl) return Fail(TransferError(request.method, request.url, CURLE_FAILED_INIT, "", false));
  // Reset keeps the cookie engine and open connections; every option is set afresh below.
  curl_easy_reset(curl);
  handle_->tls.failure = {};
  handle_->tls.pinned_sha1 = options.pinned_sha1;

  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.max_body = options.max_body;
  transfer.max_header = options.max_header;
  transfer.first_bytes_only = options.first_bytes_only;
  transfer.nobody = request.method == "HEAD";
  char errors[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  SetConnectionOptions(curl, options, follow, handle_->shared->share, &handle_->tls);
  const bool with_body = SetMethodAndBody(curl, request);
  curl_slist* headers = RequestHeaderList(request, with_body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnAnswerHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnAnswerBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTransferProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = handle_->Perform(ctx, curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code == CURLE_WRITE_ERROR && transfer.cut) code = CURLE_OK;
  if (code != CURLE_OK)
    return Fail(FailedTransferError(curl, request, options, transfer, handle_->tls.failure, code, errors));

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  transfer.response.content_length = DeclaredLength(transfer.response.headers);
  return std::move(transfer.response);
}

std::vector<std::string> HttpTransport::Cookies() const {
  std::vector<std::string> lines;
  curl_slist* list = nullptr;
  if (!handle_->api || curl_easy_getinfo(handle_->api, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
  for (curl_slist* item = list; item; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  return lines;
}

void HttpTransport::AddCookies(const std::vector<std::string>& lines) {
  if (!handle_->api) return;
  for (const auto& line : lines) curl_easy_setopt(handle_->api, CURLOPT_COOKIELIST, line.c_str());
}

}  // namespace brivane
