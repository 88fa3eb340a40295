// The development package server on port 443, driven over HTTPS with libcurl. Runs inside a
// private network namespace (tests/netns_run.sh), where port 443 is free.
#include "dev_server_fixture.h"

namespace brivane {
namespace {

using namespace dev_server_test;

// Each route is checked against the file on disk rather than fixed text, so body, length and
// modification time must all come from the same file.
TEST_F(DevServer, ServesBothRoutesWithTheirHeaders) {
  Start();
  // The whole log is compared, so starting may write this one line and nothing else: the package
  // route is announced, the /server.json route is not.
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
    // The log only grows during a test, so its length before the request marks where the lines of
    // this request begin.
    std::size_t log_before = log_.Text().size();
    Reply reply = fetch(c.path);
    ASSERT_EQ(reply.code, CURLE_OK) << c.path << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, ReadFileText(c.file)) << c.path;
    EXPECT_EQ(reply.Header("expires"), "0") << c.path;
    EXPECT_EQ(reply.Header("connection"), "Keep-Alive") << c.path;
    EXPECT_EQ(reply.Header("content-type"), c.type) << c.path;
    EXPECT_EQ(reply.Header("cache-control"), "must-revalidate, no-transform") << c.path;
    EXPECT_EQ(reply.Header("content-disposition"), std::string("attachment; filename=") + c.file) << c.path;
    EXPECT_EQ(reply.Header("accept-ranges"), "bytes") << c.path;
    EXPECT_EQ(reply.Header("last-modified"), lastModified(c.file)) << c.path;
    EXPECT_EQ(reply.Header("content-length"), std::to_string(fs::file_size(c.file))) << c.path;
    // An equality check on a value need not notice a header sent twice, so these are also counted.
    for (const char* name : {"connection", "content-type", "content-length", "date"}) {
      EXPECT_EQ(reply.Count(name), 1u) << c.path << " " << name;
    }
    // Server and test read the same clock, so five seconds either way only has to cover the time
    // between the answer and this check.
    auto date = ParseHttpTime(reply.Header("date").value_or(""));
    ASSERT_TRUE(date) << c.path;
    EXPECT_LE(std::abs(*date - static_cast<std::int64_t>(std::time(nullptr))), 5) << c.path;
    EXPECT_EQ(log_.Text().substr(log_before), c.log) << c.path;
  }
}

// The presented certificate is compared as text with the file, so a server that made a certificate
// in memory and did not store it would fail here.
TEST_F(DevServer, PresentsTheStoredCertificate) {
  Start();
  Reply reply = fetch("/server.json");
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.certificate, ReadFileText(kCertificateFileName));
}

// The query plays no part in finding the route, yet the log line keeps it: the target is logged as
// it was requested, not as the path that matched.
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
  // Removed after Start, so the route is already registered and only its file is missing. That
  // sets the last case apart from the five paths that have no route.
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
  // Routes match by the exact path: another version, a trailing slash, a longer name and a
  // different case all miss.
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
  // The mark was taken before the loop, so this one comparison covers all six requests.
  // /plugin_9.9.9.zip looks like a package but is not the registered route, so it leaves no line
  // either.
  EXPECT_EQ(log_.Text().substr(log_before), "") << "only the package route logs requests";

  Reply head = fetch("/plugin_9.9.9.zip", {.head = true});
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.Header("accept-ranges"), std::nullopt) << "no ranges of a file that is not there";
}

TEST_F(DevServer, FileTroubleGivesErrorAnswers) {
  Start();
  // The link points to itself, so resolving any path through it fails with ELOOP. That is a
  // different failure from a file that does not exist, which is answered with 404, and it must
  // come out as 500.
  fs::create_directory_symlink("loop", "loop");
  // The package has to go first, because creating a link fails where the name is already taken.
  fs::remove("plugin_1.2.3.zip");
  fs::create_symlink("loop/x", "plugin_1.2.3.zip");  // too many levels of symbolic links
  Reply reply = fetch("/plugin_1.2.3.zip");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "500 Internal Server Error\n");
  EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(DevServer, FilePlacedOrReplacedWhileServingIsServed) {
  // Removed before Start: a missing package must not keep the server from starting or the route
  // from being registered.
  fs::remove("plugin_1.2.3.zip");
  Start();
  EXPECT_EQ(fetch("/plugin_1.2.3.zip").status, 404);
  WriteFileText("plugin_1.2.3.zip", "first");
  EXPECT_EQ(fetch("/plugin_1.2.3.zip").body, "first");
  // The new content is longer on purpose. A length remembered from "first" would cut the answer to
  // its first five bytes, "secon".
  WriteFileText("plugin_1.2.3.zip", "second, longer");
  EXPECT_EQ(fetch("/plugin_1.2.3.zip").body, "second, longer");
}

// The package of this test is 100,000 bytes long, so its last byte has offset 99999; the expected
// ranges and sizes below follow from that.
TEST_F(DevServer, HeadRangeAndConditionalRequests) {
  Start();
  Reply head = fetch("/plugin_1.2.3.zip", {.head = true});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-length"), std::to_string(package_.size()));
  EXPECT_EQ(head.Header("content-type"), "application/zip");
  EXPECT_EQ(head.Header("accept-ranges"), "bytes");

  // Both ends of a range are included, so 10-19 is ten bytes.
  Reply range = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, package_.substr(10, 10));
  EXPECT_EQ(range.Header("content-range"), "bytes 10-19/" + std::to_string(package_.size()));
  EXPECT_EQ(range.Header("content-length"), "10");
  EXPECT_EQ(range.Header("content-type"), "application/zip");

  // An end past the file is cut back to the last byte: 99990-200000 gives the ten bytes from 99990
  // to 99999.
  Reply tail = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=99990-200000"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, package_.substr(99990));

  // Offset 100000 is one past the last byte, so nothing of the range exists. The 416 answer
  // carries the real size, from which a client can correct its request.
  Reply past = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=100000-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("content-range"), "bytes */100000");

  // More than one range changes the form of the answer: the type becomes multipart and each part
  // names its own range and file type.
  Reply several = fetch("/plugin_1.2.3.zip", {.headers = {"Range: bytes=0-1,5-6"}});
  EXPECT_EQ(several.status, 206);
  auto type = several.Header("content-type");
  ASSERT_TRUE(type && type->starts_with("multipart/byteranges; boundary="));
  // The server chooses the boundary, so it has to be read from the header before the expected body
  // can be built. The first equals sign in the value is the one after "boundary".
  std::string boundary = type->substr(type->find('=') + 1);
  // The line break before each delimiter belongs to the delimiter and not to the data, and the
  // last delimiter ends in two more dashes. Comparing the whole text catches one break too many or
  // too few.
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-1/100000\r\nContent-Type: application/zip\r\n\r\n" +
                         package_.substr(0, 2) + "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 5-6/100000\r\nContent-Type: application/zip\r\n\r\n" +
                         package_.substr(5, 2) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(several.body, expected);
  // The length covers delimiters and part headers too, not just the four bytes of file data.
  EXPECT_EQ(several.Header("content-length"), std::to_string(expected.size()));

  // Sending back the exact modification time must count as unchanged, since only a later change
  // makes the copy stale. The 304 answer then drops the headers that describe a body but keeps
  // Last-Modified and Content-Disposition.
  std::string modified = lastModified("plugin_1.2.3.zip");
  Reply cached = fetch("/plugin_1.2.3.zip", {.headers = {"If-Modified-Since: " + modified}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(cached.Header("content-type"), std::nullopt);
  EXPECT_EQ(cached.Header("content-length"), std::nullopt);
  EXPECT_EQ(cached.Header("last-modified"), modified);
  EXPECT_EQ(cached.Header("content-disposition"), "attachment; filename=plugin_1.2.3.zip");

  // The file is newer than this date, so the condition fails and the package is sent whole with
  // 200.
  Reply stale = fetch("/plugin_1.2.3.zip", {.headers = {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, package_);
}

// A Range header is judged only once the route and the other conditions are settled. The same
// unreadable range gives 416 on the package and 404 on a path without a route, and a failed
// If-Range turns a range request into a plain 200.
TEST_F(DevServer, RangeHeadersOfEveryFormGoToTheFileResponder) {
  Start();
  // The range " 1 - 2 ," reads as 1-2, two bytes from offset 1, and as a single range it is not
  // multipart. The 20-digit start does not fit in 64 bits and is reported as an invalid range, not
  // as one past the end of the file.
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
      {"/server.json", {"Range: bytes=0-1,", "If-Range: \"tag\""}, 200, ReadFileText("server.json"), "application/json"},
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
    // The package request is logged even when its range is refused with 416.
    EXPECT_EQ(log_.Text().substr(log_before), file == "server.json" ? "" : "Plugin file request: " + std::string(c.path) + "\n")
        << c.headers[0];
  }
}

// The method does not choose the answer; the path does. What varies is the fate of the connection:
// bodies of up to 60,000 bytes leave it usable here, while those of 300,000 bytes end it.
TEST_F(DevServer, EveryMethodGetsTheRouteFileAndRequestBodiesAreLeftBehind) {
  Start();
  const std::string upload = randomBytes(300000);
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    long status;
    bool same_connection;  // a small body is read and dropped; a large one ends the connection
  } cases[] = {
      {"POST", "/plugin_1.2.3.zip", upload, {}, 200, false},
      {"PUT", "/server.json", upload, {"Transfer-Encoding: chunked"}, 200, false},
      {"PATCH", "/server.json", std::string("{}"), {}, 200, true},
      {"DELETE", "/plugin_1.2.3.zip", std::nullopt, {}, 200, true},
      {"OPTIONS", "/server.json", std::nullopt, {}, 200, true},
      {"POST", "/server.json", std::string("a=b"), {"Content-Type: multipart/form-data; boundary=x"}, 200, true},
      {"POST", "/server.json", std::string("not gzip"), {"Content-Encoding: gzip"}, 200, true},
      {"PUT", "/server.json", randomBytes(60000), {"Transfer-Encoding: chunked"}, 200, true},
      {"POST", "/server.json", randomBytes(60000), {"Expect: 100-continue"}, 200, true},
      {"POST", "/upload", upload, {}, 404, false},
      {"DELETE", "/upload", std::nullopt, {}, 404, true},
  };
  // One handle serves all cases, since only a handle that keeps its connection can show whether
  // the server closed it.
  CURL* keep = curl_easy_init();
  for (const auto& c : cases) {
    std::string name = std::string(c.method) + " " + c.path;
    std::size_t log_before = log_.Text().size();
    Reply reply = fetch(c.path, {.headers = c.headers, .handle = keep, .method = c.method, .body = c.body});
    EXPECT_EQ(reply.status, c.status) << name;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, ReadFileText(std::string(c.path).substr(1))) << name;
    } else {
      EXPECT_EQ(reply.body, "404 page not found\n") << name;
    }
    EXPECT_EQ(log_.Text().substr(log_before),
              std::string(c.path) == "/plugin_1.2.3.zip" ? "Plugin file request: /plugin_1.2.3.zip\n" : "")
        << name;
    // Three outcomes: "close" after a large body, "Keep-Alive" when a file was served, and no
    // Connection header on a 404 that keeps the connection. DELETE /upload is the last kind, while
    // POST /upload with 300,000 bytes gets "close".
    EXPECT_EQ(reply.Header("connection"), c.same_connection ? (c.status == 200 ? "Keep-Alive" : std::optional<std::string>()) : "close") << name;
    // The body was read to its end, or the connection ended: never is it read as a request.
    Reply next = fetch("/server.json", {.handle = keep});
    EXPECT_EQ(next.status, 200) << "after " << name;
    // Zero means the follow-up went over the same connection, one that it needed a new one. Either
    // way it leaves an open connection for the next case to start on.
    EXPECT_EQ(next.new_connections, c.same_connection ? 0 : 1) << "after " << name;
  }
  curl_easy_cleanup(keep);
}

TEST_F(DevServer, ConnectionsOutlastShortPausesAndHaveNoRequestLimit) {
  package_ = randomBytes(64 << 20);
  WriteFileText("plugin_1.2.3.zip", package_);
  Start();
  constexpr auto kPause = std::chrono::seconds(6);  // longer than many servers' time-outs

  // A client that stops reading for a while, with much of the answer still to send.
  Reply download;
  // Run on its own thread so that the stalled download and the idle connection are tested during
  // the same time. The thread writes download, which may be read only after the join.
  std::thread stalled([&] { download = fetch("/plugin_1.2.3.zip", {.stall = kPause}); });

  // Many requests on one connection, then a pause, then one more on it.
  CURL* keep = curl_easy_init();
  for (int i = 0; i < 12; ++i) {
    Reply reply = fetch("/server.json", {.handle = keep});
    EXPECT_EQ(reply.status, 200) << i;
    // The first request has to open the connection; from the second on, none may.
    if (i > 0) {
      EXPECT_EQ(reply.new_connections, 0) << "request " << i << " went on a new connection";
    }
  }
  std::this_thread::sleep_for(kPause);
  Reply after_pause = fetch("/server.json", {.handle = keep});
  EXPECT_EQ(after_pause.status, 200);
  EXPECT_EQ(after_pause.new_connections, 0) << "the idle connection was closed";
  curl_easy_cleanup(keep);

  // Joined before the checks below, which read what the thread wrote.
  stalled.join();
  EXPECT_EQ(download.code, CURLE_OK) << curl_easy_strerror(download.code);
  EXPECT_TRUE(download.body == package_) << "received " << download.body.size() << " bytes";
}

// The target holds a raw escape byte, the start of a terminal control sequence. The request is
// refused with 400 before the package route logs it, so the byte never gets into the log.
TEST_F(DevServer, ControlCharactersInTheTargetAreRefused) {
  Start();
  std::size_t log_before = log_.Text().size();
  Reply reply = fetch("/plugin_1.2.3.zip", {.target = "/plugin_1.2.3.zip?\x1b[2J"});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(log_.Text().substr(log_before), "");
}

TEST_F(DevServer, ShutdownWaitsForADownloadInProgress) {
  package_ = randomBytes(64 << 20);
  WriteFileText("plugin_1.2.3.zip", package_);
  Start();

  // Written by the downloading thread while this one polls it, hence atomic. The reply itself is a
  // plain object and is read only after the join.
  std::atomic<curl_off_t> received{0};
  Reply download;
  std::thread client([&] {
    // About two seconds at this rate, so the shutdown comes in the middle.
    download = fetch("/plugin_1.2.3.zip", {.max_speed = 32 << 20, .progress = &received});
  });
  // Shutdown must meet a download that is truly under way, so the test waits for the first 4 of 64
  // MiB. The deadline keeps a download that never starts from hanging the test.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (received.load() < (4 << 20) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(received.load(), 4 << 20);

  auto shutdown = server_.Shutdown(ctx_);
  // Read right after Shutdown returns, before anything else, because the client goes on receiving.
  // With a package of 64 MiB the check below asks for at least 48 MiB at this point.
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

  // Serve reports an error even after an orderly shutdown; this message is how a caller tells that
  // end from a real failure.
  auto result = Stopped();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kServerClosed);
}

TEST_F(DevServer, ShutdownDoesNotWaitForIdleConnections) {
  Start();
  CURL* keep = curl_easy_init();
  // The handle keeps its connection until the cleanup below, after Shutdown has returned, so
  // Shutdown cannot have been waiting for the client to close it.
  ASSERT_EQ(fetch("/server.json", {.handle = keep}).status, 200);  // the connection stays open
  auto start = Clock::now();
  EXPECT_TRUE(server_.Shutdown(ctx_));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  curl_easy_cleanup(keep);
  EXPECT_EQ(Stopped().error().message, kServerClosed);
}

TEST_F(DevServer, CancelledContextClosesEverythingAtOnce) {
  package_ = randomBytes(64 << 20);
  WriteFileText("plugin_1.2.3.zip", package_);
  Start();
  std::atomic<curl_off_t> received{0};
  Reply download;
  // At 8 MiB a second the whole package would take about eight seconds. The test cancels after the
  // first MiB, so a server that waited for the download would far exceed the two seconds allowed
  // below.
  std::thread client([&] { download = fetch("/plugin_1.2.3.zip", {.max_speed = 8 << 20, .progress = &received}); });
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (received.load() < (1 << 20) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto start = Clock::now();
  // Cancelling the context is the abrupt way to stop: unlike Shutdown, it does not let downloads
  // finish.
  ctx_.Cancel();
  auto result = Stopped();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kServerClosed);
  client.join();
  EXPECT_NE(download.code, CURLE_OK) << "the download was cut off";
  EXPECT_LT(download.body.size(), package_.size());
  // The context is already cancelled here, yet Shutdown succeeds, because no connection is left to
  // wait for.
  EXPECT_TRUE(server_.Shutdown(ctx_)) << "nothing left to shut down";
}

TEST_F(DevServer, ContextCancelledBeforeListeningEndsServeAtOnce) {
  // Cancelled first, so Serve can run on the test's own thread: it has to notice the cancellation
  // and return, or this test would never end.
  ctx_.Cancel();
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  auto result = server_.Serve(ctx_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kServerClosed);
  EXPECT_FALSE(portAnswers());
}

TEST_F(DevServer, ShutdownBeforeTheServerIsBuiltDoesNothing) {
  // A server on which Serve was never called, so there is no listener or connection to end, and
  // Shutdown must return without waiting for one to appear.
  Server idle;
  auto start = Clock::now();
  EXPECT_TRUE(idle.Shutdown(ctx_));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(DevServer, PortInUseIsTheListeningError) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int yes = 1;  // earlier tests leave connections on port 443 waiting out their close
  // Without this option the bind could fail on those old connections. It does not let a second
  // socket listen on the port, so the conflict tested here remains.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(443);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is what makes the port taken: on Linux, two sockets that both set SO_REUSEADDR may
  // bind the same port as long as neither listens.
  ASSERT_EQ(listen(fd, 1), 0);
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  auto result = server_.Serve(ctx_);
  // Held until Serve has returned, and closed before the result is checked, so that a failed check
  // does not leave the port taken for later tests.
  close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "listen tcp :443: Address already in use");
}

TEST_F(DevServer, WaitUntilListeningReturnsOnceThePortAnswers) {
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  // Serve is started by hand so that WaitUntilListening is the only thing the test waits on before
  // it tries the port.
  thread_ = std::thread([this] { result_ = server_.Serve(ctx_); });
  ASSERT_TRUE(server_.WaitUntilListening(std::chrono::seconds(10)));
  EXPECT_TRUE(portAnswers());  // at once, with no retry
}

TEST_F(DevServer, WaitUntilListeningIsFalseWhenServeFails) {
  WriteFileText(kCertificateFileName, "no certificate here");
  WriteFileText(kKeyFileName, "no key here");
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  thread_ = std::thread([this] { result_ = server_.Serve(ctx_); });
  // The wait has to end with false, whether Serve has already failed by then or not.
  EXPECT_FALSE(server_.WaitUntilListening(std::chrono::milliseconds(300)));
  // Shows that Serve itself failed, so the false above was not just a slow start.
  EXPECT_FALSE(Stopped());
}

TEST_F(DevServer, UnusableCertificateFilesStopServe) {
  WriteFileText(kCertificateFileName, "no certificate here");
  WriteFileText(kKeyFileName, "no key here");
  server_.URL = "127.0.0.1";
  server_.Version = "1.2.3";
  auto result = server_.Serve(ctx_);
  ASSERT_FALSE(result);
  // Both files are unusable, and the key is the one reported.
  EXPECT_EQ(result.error().message, "no PEM block found in ./brn_server.key");
  // The unusable key is left as it was: Serve stops with an error and does not write a new key
  // over a file that someone may still need.
  EXPECT_EQ(ReadFileText(kKeyFileName), "no key here");
  EXPECT_FALSE(portAnswers());
}

TEST_F(DevServer, EmptyVersionServesPluginUnderscoreZip) {
  // With an empty version nothing stands between the underscore and the extension, so the route
  // and the file are both named plugin_.zip.
  WriteFileText("plugin_.zip", "empty version");
  Start("");
  EXPECT_NE(log_.Text().find("Registering plugin route: /plugin_.zip for file: plugin_.zip\n"), std::string::npos);
  EXPECT_EQ(fetch("/plugin_.zip").body, "empty version");
}

}  // namespace
}  // namespace brivane
