// The development package server on port 443, driven over HTTPS with libcurl. Runs inside a
// private network namespace (tests/netns_run.sh), where port 443 is free.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certificate.h"
#include "context.h"
#include "captured_log.h"
#include "log_adapter.h"
#include "server.h"
#include "static_file.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using fakes::CapturedLog;

bool portAnswers() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long new_connections = 0;  // 0 when the request went on an open connection
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::string certificate;  // the server certificate, PEM

  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::size_t Count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};

// The body received; the first piece may be held back for a while, as a slow client would.
struct BodySink {
  std::string* body;
  std::chrono::milliseconds stall;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  if (sink->stall.count() > 0) {
    std::this_thread::sleep_for(sink->stall);
    sink->stall = {};
  }
  sink->body->append(data, size * count);
  return size * count;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  auto* reply = static_cast<Reply*>(out);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a new response
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    reply->headers.emplace_back(name, value);
  }
  return size * count;
}

struct RequestOptions {
  std::vector<std::string> headers = {};
  bool head = false;
  curl_off_t max_speed = 0;  // bytes per second; 0 for no limit
  CURL* handle = nullptr;    // reuse a connection
  std::atomic<curl_off_t>* progress = nullptr;
  const char* target = nullptr;  // the request target as sent, when not the URL's
  const char* method = nullptr;  // other than GET or HEAD
  std::optional<std::string> body = std::nullopt;
  std::chrono::milliseconds stall{0};  // before taking the first piece of the answer
};

int onProgress(void* out, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  static_cast<std::atomic<curl_off_t>*>(out)->store(now);
  return 0;
}

// Fetches https://127.0.0.1<path>, trusting only the certificate that the server made.
Reply fetch(const std::string& path, const RequestOptions& options = {}) {
  Reply reply;
  CURL* curl = options.handle != nullptr ? options.handle : curl_easy_init();
  std::string url = "https://127.0.0.1" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, CERT_NAME);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (options.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, options.body->data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method);
  curl_easy_setopt(curl, CURLOPT_NOBODY, options.head ? 1L : 0L);
  BodySink sink{&reply.body, options.stall};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, options.max_speed);
  curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, options.target);
  if (options.progress != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options.progress);
  }
  curl_slist* list = nullptr;
  for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.new_connections);
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr && info->num_of_certs > 0) {
    for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
      std::string entry = item->data;
      if (entry.starts_with("Cert:")) reply.certificate = entry.substr(5);
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (options.handle == nullptr) curl_easy_cleanup(curl);
  return reply;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string lastModified(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return FormatHttpTime(st.st_mtim.tv_sec);
}

std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// A running development server in a fresh working directory.
class DevServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ASSERT_FALSE(portAnswers()) << "port 443 is taken: run inside tests/netns_run.sh";
    previous_ = fs::current_path();
    char pattern[] = "/tmp/brivane-serve-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    writeFile("server.json", "{\"version\": \"1.2.3\"}\n");
    package_ = randomBytes(100000);
    writeFile("plugin_1.2.3.zip", package_);
  }

  void TearDown() override {
    if (thread_.joinable()) {
      (void)server_.Shutdown(ctx_);
      ctx_.Cancel();
      thread_.join();
    }
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  void Start(const std::string& version = "1.2.3") {
    server_.URL = "127.0.0.1";
    server_.Version = version;
    thread_ = std::thread([this] { result_ = server_.Serve(ctx_); });
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!portAnswers() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(portAnswers()) << "the server did not start listening";
  }

  // Waits for Serve to return and gives its result.
  Result<void> Stopped() {
    thread_.join();
    return result_;
  }

  CapturedLog log_;
  Context ctx_;
  Server server_;
  std::thread thread_;
  Result<void> result_;
  std::string package_;
  fs::path previous_;
  fs::path dir_;
};

TEST_F(DevServer, ServesBothRoutesWithTheirHeaders) {
  Start();
  EXPECT_EQ(log_.Text(), "Registering plugin route: /plugin_1.2.3.zip for file: plugin_1.2.3.zip\n");

  struct Case {
    const char* path;
    const char* file;
    const char* type;
    const char* log;
  } cases[] = {
      {"/server.json", "server.json", "application/json", ""},
      {"/plugin_1.2.3.zip", "plugin_1.2.3.zip", "application/zip", "Plugin file request: /plugin_1.2.3.zip\n"},
  };
  for (const auto& c : cases) {
    std::size_t log_before = log_.Text().size();
    Reply reply = fetch(c.path);
    ASSERT_EQ(reply.code, CURLE_OK) << c.path << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, readFile(c.file)) << c.path;
    EXPECT_EQ(reply.Header("expires"), "0") << c.path;
    EXPECT_EQ(reply.Header("connection"), "Keep-Alive") << c.path;
    EXPECT_EQ(reply.Header("content-type"), c.type) << c.path;
    EXPECT_EQ(reply.Header("cache-control"), "must-revalidate, no-transform") << c.path;
    EXPECT_EQ(reply.Header("content-disposition"), std::string("attachment; filename=") + c.file) << c.path;
    EXPECT_EQ(reply.Header("accept-ranges"), "bytes") << c.path;
    EXPECT_EQ(reply.Header("last-modified"), lastModified(c.file)) << c.path;
    EXPECT_EQ(reply.Header("content-length"), std::to_string(fs::file_size(c.file))) << c.path;
    for (const char* name : {"connection", "content-type", "content-length", "date"}) {
      EXPECT_EQ(reply.Count(name), 1u) << c.path << " " << name;
    }
    auto date = ParseHttpTime(reply.Header("date").value_or(""));
    ASSERT_TRUE(date) << c.path;
    EXPECT_LE(std::abs(*date - static_cast<std::int64_t>(std::time(nullptr))), 5) << c.path;
    EXPECT_EQ(reply.Header("keep-alive"), std::nullopt) << c.path << ": no time-out or request limit to announce";
    EXPECT_EQ(log_.Text().substr(log_before), c.log) << c.path;
  }
}

TEST_F(DevServer, PresentsTheStoredCertificate) {
  Start();
  Reply reply = fetch("/server.json");
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.certificate, readFile(CERT_NAME));
}

TEST_F(DevServer, PackageRequestWithAQueryIsServedAndLoggedWithIt) {
  Start();
  std::size_t log_before = log_.Text().size();
  Reply reply = fetch("/plugin_1.2.3.zip?x=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, package_);
  EXPECT_EQ(log_.Text().substr(log_before), "Plugin file request: /plugin_1.2.3.zip?x=1\n");
}

TEST_F(DevServer, OtherPathsAndMissingFilesAreNotFound) {
  Start();
  fs::remove("server.json");
  std::size_t log_before = log_.Text().size();
  struct Case {
    const char* path;
    bool route;  // a route whose file is missing keeps the default headers but Cache-Control
  } cases[] = {
      {"/plugin_9.9.9.zip", false},
      {"/", false},
      {"/plugin_1.2.3.zip/", false},
      {"/server.json.bak", false},
      {"/SERVER.JSON", false},
      {"/server.json", true},
  };
  for (const auto& c : cases) {
    Reply reply = fetch(c.path);
    EXPECT_EQ(reply.status, 404) << c.path;
    EXPECT_EQ(reply.body, "404 page not found\n") << c.path;
    EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(reply.Header("cache-control"), std::nullopt) << c.path;
    EXPECT_EQ(reply.Header("last-modified"), std::nullopt) << c.path;
    EXPECT_TRUE(reply.Header("date")) << c.path;
    if (c.route) {
      EXPECT_EQ(reply.Header("content-disposition"), "attachment; filename=server.json") << c.path;
      EXPECT_EQ(reply.Header("expires"), "0") << c.path;
    } else {
      EXPECT_EQ(reply.Header("content-disposition"), std::nullopt) << c.path;
    }
  }
  EXPECT_EQ(log_.Text().substr(log_before), "") << "only the package route logs requests";

  Reply head = fetch("/plugin_9.9.9.zip", {.head = true});
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.Header("accept-ranges"), std::nullopt) << "no ranges of a file that is not there";
}

TEST_F(DevServer, FileTroubleGivesErrorAnswers) {
  Start();
  fs::create_directory_symlink("loop", "loop");
  fs::remove("plugin_1.2.3.zip");
  fs::create_symlink("loop/x", "plugin_1.2.3.zip");  // too many levels of symbolic links
  Reply reply = fetch("/plugin_1.2.3.zip");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "500 Internal Server Error\n");
  EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(DevServer, FilePlacedOrReplacedWhileServingIsServed) {
  fs::remove("plugin_1.2.3.zip");
  Start();
  EXPECT_EQ(fetch("/plugin_1.2.3.zip").status, 404);
  writeFile("plugin_1.2.3.zip", "first");
  EXPECT_EQ(fetch("/plugin_1.2.3.zip").body, "first");
  writeFile("plugin_1.2.3.zip", "second, longer");
  EXPECT_EQ(fetch("/plugin_1.2.3.zip").body, "second, longer");
}

TEST_F(DevServer, HeadRangeAndConditionalRequests) {
  Start();
  Reply head = fetch("/plugin_1.2.3.zip", {.head = true});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-length"), std::to_string(package_.size()));
  EXPECT_EQ(head.Header("content-type"), "application/zip");
  EXPECT_EQ(head.Header("accept-ranges"), "bytes");

  Reply range = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, package_.substr(10, 10));
  EXPECT_EQ(range.Header("content-range"), "bytes 10-19/" + std::to_string(package_.size()));
  EXPECT_EQ(range.Header("content-length"), "10");
  EXPECT_EQ(range.Header("content-type"), "application/zip");

  Reply tail = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=99990-200000"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, package_.substr(99990));

  Reply past = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=100000-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("content-range"), "bytes */100000");

  Reply several = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=0-1,5-6"}});
  EXPECT_EQ(several.status, 206);
  auto type = several.Header("content-type");
  ASSERT_TRUE(type && type->starts_with("multipart/byteranges; boundary="));
  std::string boundary = type->substr(type->find('=') + 1);
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-1/100000\r\nContent-Type: application/zip\r\n\r\n" +
                         package_.substr(0, 2) + "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 5-6/100000\r\nContent-Type: application/zip\r\n\r\n" +
                         package_.substr(5, 2) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(several.body, expected);
  EXPECT_EQ(several.Header("content-length"), std::to_string(expected.size()));

  std::string modified = lastModified("plugin_1.2.3.zip");
  Reply cached = fetch("/plugin_1.2.3.zip", {.headers = {"If-Modified-Since: " + modified}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(cached.Header("content-type"), std::nullopt);
  EXPECT_EQ(cached.Header("content-length"), std::nullopt);
  EXPECT_EQ(cached.Header("last-modified"), modified);
  EXPECT_EQ(cached.Header("content-disposition"), "attachment; filename=plugin_1.2.3.zip");

  Reply stale = fetch("/plugin_1.2.3.zip", {.headers = {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, package_);
}

TEST_F(DevServer, RangeHeadersOfEveryFormGoToTheFileResponder) {
  Start();
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long status;
    std::string body;
    const char* content_type;
  } cases[] = {
      // Spaces and an empty item are allowed in a range list.
      {"/plugin_1.2.3.zip", {"Range: bytes= 1 - 2 ,"}, 206, package_.substr(1, 2), "application/zip"},
      {"/plugin_1.2.3.zip", {"Range: items=0-1"}, 416, "invalid range\n", "text/plain; charset=utf-8"},
      {"/plugin_1.2.3.zip", {"Range: bytes=99999999999999999999-"}, 416, "invalid range\n", "text/plain; charset=utf-8"},
      // An If-Range that does not match drops the Range header, readable or not.
      {"/server.json", {"Range: bytes=0-1,", "If-Range: \"tag\""}, 200, readFile("server.json"), "application/json"},
      {"/plugin_9.9.9.zip", {"Range: items=0-1"}, 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::size_t log_before = log_.Text().size();
    Reply reply = fetch(c.path, {.headers = c.headers});
    EXPECT_EQ(reply.status, c.status) << c.headers[0];
    EXPECT_EQ(reply.body, c.body) << c.headers[0];
    EXPECT_EQ(reply.Header("content-type"), c.content_type) << c.headers[0];
    if (c.status == 404) continue;
    std::string file = std::string(c.path).substr(1);
    EXPECT_EQ(reply.Header("content-disposition"), "attachment; filename=" + file) << c.headers[0];
    EXPECT_EQ(log_.Text().substr(log_before), file == "server.json" ? "" : "Plugin file request: " + std::string(c.path) + "\n")
        << c.headers[0];
  }
}

TEST_F(DevServer, EveryMethodGetsTheRouteFileAndRequestBodiesAreLeftBehind) {
  Start();
  const std::string upload = randomBytes(300000);
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"POST", "/plugin_1.2.3.zip", upload, {}, 200},
      {"PUT", "/server.json", upload, {"Transfer-Encoding: chunked"}, 200},
      {"PATCH", "/server.json", std::string("{}"), {}, 200},
      {"DELETE", "/plugin_1.2.3.zip", std::nullopt, {}, 200},
      {"OPTIONS", "/server.json", std::nullopt, {}, 200},
      {"POST", "/server.json", std::string("a=b"), {"Content-Type: multipart/form-data; boundary=x"}, 200},
      {"POST", "/server.json", std::string("not gzip"), {"Content-Encoding: gzip"}, 200},
      {"POST", "/upload", upload, {}, 404},
      {"DELETE", "/upload", std::nullopt, {}, 404},
  };
  CURL* keep = curl_easy_init();
  for (const auto& c : cases) {
    std::string name = std::string(c.method) + " " + c.path;
    std::size_t log_before = log_.Text().size();
    Reply reply = fetch(c.path, {.headers = c.headers, .handle = keep, .method = c.method, .body = c.body});
    EXPECT_EQ(reply.status, c.status) << name;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, readFile(std::string(c.path).substr(1))) << name;
    } else {
      EXPECT_EQ(reply.body, "404 page not found\n") << name;
    }
    EXPECT_EQ(log_.Text().substr(log_before),
              std::string(c.path) == "/plugin_1.2.3.zip" ? "Plugin file request: /plugin_1.2.3.zip\n" : "")
        << name;
    // The body was read to its end: the connection still serves the next request.
    Reply next = fetch("/server.json", {.handle = keep});
    EXPECT_EQ(next.status, 200) << "after " << name;
    EXPECT_EQ(next.new_connections, 0) << "after " << name;
  }
  curl_easy_cleanup(keep);
}

TEST_F(DevServer, ConnectionsHaveNoTimeOutsAndNoRequestLimit) {
  package_ = randomBytes(64 << 20);
  writeFile("plugin_1.2.3.zip", package_);
  Start();
  constexpr auto kPause = std::chrono::seconds(6);  // longer than any usual server time-out

  // A client that stops reading for a while, with much of the answer still to send.
  Reply download;
  std::thread stalled([&] { download = fetch("/plugin_1.2.3.zip", {.stall = kPause}); });

  // Many requests on one connection, then a pause, then one more on it.
  CURL* keep = curl_easy_init();
  for (int i = 0; i < 12; ++i) {
    Reply reply = fetch("/server.json", {.handle = keep});
    EXPECT_EQ(reply.status, 200) << i;
    if (i > 0) {
      EXPECT_EQ(reply.new_connections, 0) << "request " << i << " went on a new connection";
    }
  }
  std::this_thread::sleep_for(kPause);
  Reply after_pause = fetch("/server.json", {.handle = keep});
  EXPECT_EQ(after_pause.status, 200);
  EXPECT_EQ(after_pause.new_connections, 0) << "the idle connection was closed";
  curl_easy_cleanup(keep);

  stalled.join();
  EXPECT_EQ(download.code, CURLE_OK) << curl_easy_strerror(download.code);
  EXPECT_TRUE(download.body == package_) << "received " << download.body.size() << " bytes";
}

TEST_F(DevServer, ControlCharactersInTheTargetAreRefused) {
  Start();
  std::size_t log_before = log_.Text().size();
  Reply reply = fetch("/plugin_1.2.3.zip", {.target = "/plugin_1.2.3.zip?\x1b[2J"});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(log_.Text().substr(log_before), "");
}

TEST_F(DevServer, ShutdownWaitsForADownloadInProgress) {
  package_ = randomBytes(64 << 20);
  writeFile("plugin_1.2.3.zip", package_);
  Start();

  std::atomic<curl_off_t> received{0};
  Reply download;
  std::thread client([&] {
    // About two seconds at this rate, so the shutdown comes in the middle.
    download = fetch("/plugin_1.2.3.zip", {.max_speed = 32 << 20, .progress = &received});
  });
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (received.load() < (4 << 20) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(received.load(), 4 << 20);

  auto shutdown = server_.Shutdown(ctx_);
  curl_off_t received_at_return = received.load();
  EXPECT_TRUE(shutdown) << shutdown.error().message;
  EXPECT_FALSE(portAnswers()) << "no longer accepting";
  client.join();

  EXPECT_EQ(download.code, CURLE_OK) << curl_easy_strerror(download.code);
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == package_) << "received " << download.body.size() << " bytes";
  // The server has sent everything when Shutdown returns; what the client has yet to read then
  // is what the sockets' buffers hold, a few MiB at most.
  EXPECT_GE(received_at_return, static_cast<curl_off_t>(package_.size()) - (16 << 20))
      << "Shutdown returned before the download had been sent";

  auto result = Stopped();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, SERVER_CLOSED);
}

TEST_F(DevServer, ShutdownDoesNotWaitForIdleConnections) {
  Start();
  CURL* keep = curl_easy_init();
  ASSERT_EQ(fetch("/server.json", {.handle = keep}).status, 200);  // the connection stays open
  auto start = Clock::now();
  EXPECT_TRUE(server_.Shutdown(ctx_));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  curl_easy_cleanup(keep);
  EXPECT_EQ(Stopped().error().message, SERVER_CLOSED);
}

TEST_F(DevServer, CancelledContextClosesEverythingAtOnce) {
  package_ = randomBytes(64 << 20);
  writeFile("plugin_1.2.3.zip", package_);
  Start();
  std::atomic<curl_off_t> received{0};
  Reply download;
  std::thread client([&] { download = fetch("/plugin_1.2.3.zip", {.max_speed = 8 << 20, .progress = &received}); });
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (received.load() < (1 << 20) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto start = Clock::now();
  ctx_.Cancel();
  auto result = Stopped();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, SERVER_CLOSED);
  client.join();
  EXPECT_NE(download.code, CURLE_OK) << "the download was cut off";
  EXPECT_LT(download.body.size(), package_.size());
  EXPECT_TRUE(server_.Shutdown(ctx_)) << "nothing left to shut down";
}

TEST_F(DevServer, ContextCancelledBeforeListeningEndsServeAtOnce) {
  ctx_.Cancel();
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  auto result = server_.Serve(ctx_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, SERVER_CLOSED);
  EXPECT_FALSE(portAnswers());
}

TEST_F(DevServer, ShutdownBeforeTheServerIsBuiltDoesNothing) {
  Server idle;
  auto start = Clock::now();
  EXPECT_TRUE(idle.Shutdown(ctx_));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(DevServer, PortInUseIsTheListeningError) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int yes = 1;  // earlier tests leave connections on port 443 waiting out their close
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(443);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  auto result = server_.Serve(ctx_);
  close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "listen tcp :443: Address already in use");
}

TEST_F(DevServer, WaitUntilListeningReturnsOnceThePortAnswers) {
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  thread_ = std::thread([this] { result_ = server_.Serve(ctx_); });
  ASSERT_TRUE(server_.WaitUntilListening(std::chrono::seconds(10)));
  EXPECT_TRUE(portAnswers());  // at once, with no retry
}

TEST_F(DevServer, WaitUntilListeningIsFalseWhenServeFails) {
  writeFile(CERT_NAME, "no certificate here");
  writeFile(KEY_NAME, "no key here");
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  thread_ = std::thread([this] { result_ = server_.Serve(ctx_); });
  EXPECT_FALSE(server_.WaitUntilListening(std::chrono::milliseconds(300)));
  EXPECT_FALSE(Stopped());
}

TEST_F(DevServer, UnusableCertificateFilesStopServe) {
  writeFile(CERT_NAME, "no certificate here");
  writeFile(KEY_NAME, "no key here");
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  auto result = server_.Serve(ctx_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no PEM block found in ./brn_server.key");
  EXPECT_EQ(readFile(KEY_NAME), "no key here");
  EXPECT_FALSE(portAnswers());
}

TEST_F(DevServer, EmptyVersionServesPluginUnderscoreZip) {
  writeFile("plugin_.zip", "empty version");
  Start("");
  EXPECT_NE(log_.Text().find("Registering plugin route: /plugin_.zip for file: plugin_.zip\n"), std::string::npos);
  EXPECT_EQ(fetch("/plugin_.zip").body, "empty version");
}

}  // namespace
}  // namespace brivane
