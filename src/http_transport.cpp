#include "http_transport.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "url.h"

namespace brivane {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) return true;
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one transfer collects; the header block is restarted at every status line, so after
// redirects and interim answers it holds the final answer's.
struct Transfer {
  const Context* ctx = nullptr;
  HttpResponse response;
  std::size_t header_bytes = 0;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->header_bytes += line.size();
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    auto blank = line.find(' ');
    // The status text is the rest of the status line: code, blank, reason phrase.
    t->response.status_text = blank == std::string_view::npos ? "" : std::string(Trim(line.substr(blank + 1)));
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

std::optional<long long> DeclaredLength(const Headers& headers) {
  std::optional<long long> length;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, "Transfer-Encoding") && value.find("chunked") != std::string::npos) return {};
    if (EqualsIgnoreCase(key, "Content-Length")) {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && n >= 0) length = n;
    }
  }
  return length;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TlsTrust TlsTrust::FromEnvironment() {
  TlsTrust trust;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) trust.ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) trust.ca_path = dir;
  return trust;
}

struct HttpTransport::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpTransport::HttpTransport(TlsTrust trust) : handle_(std::make_unique<Handle>()), trust_(std::move(trust)) {
  GlobalInit();
  handle_->curl = curl_easy_init();
  // Switches the in-memory cookie engine on, for good: it outlives curl_easy_reset. Adding and
  // clearing a cookie does that without a cookie-file list, which the reset would leak.
  if (handle_->curl) {
    curl_easy_setopt(handle_->curl, CURLOPT_COOKIELIST, "Set-Cookie: engine=on; Path=/");
    curl_easy_setopt(handle_->curl, CURLOPT_COOKIELIST, "ALL");
  }
}

HttpTransport::~HttpTransport() = default;

Result<HttpResponse> HttpTransport::Send(const Context& ctx, const HttpRequest& request,
                                         const TransferOptions& options) {
  // libcurl would read "https:///sdk" as host "sdk"; a URL must name its host.
  TRY_ASSIGN(Url url, ParseUrl(request.url));
  if (url.host.empty())
    return Fail(TransferError(request.method, request.url, CURLE_URL_MALFORMAT, "no Host in request URL", false));
  CURL* curl = handle_->curl;
  if (!curl) return Fail(TransferError(request.method, request.url, CURLE_FAILED_INIT, "", false));
  // Reset keeps the cookie engine and open connections; every option is set afresh below.
  curl_easy_reset(curl);

  Transfer transfer;
  transfer.ctx = &ctx;
  char errors[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, trust_.ca_file.c_str());
  if (!trust_.ca_path.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, trust_.ca_path.c_str());
  if (options.limit.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  // An HTTP client: no other protocol of libcurl's, neither asked for nor reached by a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.basic_auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, options.basic_auth->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, options.basic_auth->password.c_str());
  }

  bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                   request.method == "PATCH";
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    // The body goes out with its length declared, never chunked.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // When a reused connection ends before any answer, libcurl sends the request again on a new
  // one. A POST or PUT (a service restart, a registration) must go out once: vsphere-ui going
  // down may drop the connection after taking the restart, so these get a connection of their own.
  if (request.method != "GET" && request.method != "HEAD") curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

  curl_slist* headers = nullptr;
  for (const auto& [key, value] : request.headers) headers = curl_slist_append(headers, (key + ": " + value).c_str());
  // No headers of libcurl's own beyond what the request names.
  if (!HasHeader(request.headers, "Accept")) headers = curl_slist_append(headers, "Accept:");
  if (with_body && !HasHeader(request.headers, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = ctx.Done() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) return Fail(TransferError(request.method, request.url, code, errors, transfer.header_bytes > 0));

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  transfer.response.content_length = DeclaredLength(transfer.response.headers);
  return std::move(transfer.response);
}

std::vector<std::string> HttpTransport::Cookies() const {
  std::vector<std::string> lines;
  curl_slist* list = nullptr;
  if (!handle_->curl || curl_easy_getinfo(handle_->curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
  for (curl_slist* item = list; item; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  return lines;
}

void HttpTransport::AddCookies(const std::vector<std::string>& lines) {
  if (!handle_->curl) return;
  for (const auto& line : lines) curl_easy_setopt(handle_->curl, CURLOPT_COOKIELIST, line.c_str());
}

std::string RedactUrl(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed || !parsed->has_user) return url;
  parsed->has_user = parsed->has_password = false;
  parsed->user.clear();
  parsed->password.clear();
  return parsed->String();
}

Error TransferError(const std::string& method, const std::string& url, int code, const std::string& detail,
                    bool received) {
  // "POST" reads "Post", as in the errors of other vSphere tools.
  std::string op = method.empty() ? "Get" : method.substr(0, 1);
  for (std::size_t i = 1; i < method.size(); ++i)
    op += method[i] >= 'A' && method[i] <= 'Z' ? static_cast<char>(method[i] - 'A' + 'a') : method[i];
  auto curl_code = static_cast<CURLcode>(code);
  std::string what;
  if (curl_code == CURLE_ABORTED_BY_CALLBACK)
    what = "context canceled";
  else if (!detail.empty())
    what = detail;
  else
    what = curl_easy_strerror(curl_code);
  Error error{op + " \"" + RedactUrl(url) + "\": " + what};
  // The peer closed the connection after the request went out and before any answer.
  error.end_of_input = curl_code == CURLE_GOT_NOTHING || (curl_code == CURLE_RECV_ERROR && !received);
  return error;
}

}  // namespace brivane
