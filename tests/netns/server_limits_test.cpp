// The development server under clients that are slow, stalled, greedy or malformed: time
// limits, the connection cap, the bounded request head, request bodies, and what is served.
// Runs inside a private network namespace (tests/netns_run.sh).
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "dev_server_fixture.h"

namespace brivane {
namespace {

using namespace dev_server_test;
using std::chrono::milliseconds;

constexpr const char* kGetIndex = "GET /server.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Connections on port 443 that the server side still holds open (established, or ended by the
// client and not yet closed by the server), as this network namespace's socket tables show them:
// the server's own count, seen from outside.
std::size_t connectionsHeldByServer() {
  std::size_t held = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const bool server_side = local.ends_with(":01BB");
      if (server_side && (state == "01" || state == "08")) ++held;  // ESTABLISHED, CLOSE_WAIT
    }
  }
  return held;
}

bool waitUntil(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class HostileClients : public DevServer {
 protected:
  // Short limits, so that each runs out within a test, yet seconds apart from what the tests
  // check: a busy machine may leave a client or the server unscheduled for a good part of a
  // second, which must not decide a test.
  void StartWithLimits(ServerLimits limits) {
    server_.limits = limits;
    Start();
  }
  static ServerLimits Short() {
    ServerLimits limits;
    limits.handshake_and_head = milliseconds(1000);
    limits.keep_alive_idle = milliseconds(4000);
    limits.write_stall = milliseconds(2500);
    return limits;
  }
};

TEST_F(HostileClients, ConnectionsThatDoNothingAreEnded) {
  StartWithLimits(Short());

  // No TLS handshake at all.
  int silent = connectTcp();
  ASSERT_GE(silent, 0);
  auto start = Clock::now();
  EXPECT_TRUE(closedByServerWithin(silent, milliseconds(8000)));
  EXPECT_GE(Clock::now() - start, milliseconds(500));
  close(silent);

  // A head that trickles in a byte at a time never completes: the limit counts from the start,
  // not from the last byte.
  RawTlsClient trickle;
  ASSERT_TRUE(trickle.Ready());
  std::string head = "GET /server.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  start = Clock::now();
  bool cut = false;
  for (int i = 0; i < 160 && !cut; ++i) {  // would take eight seconds
    cut = !trickle.Send(i == 0 ? head : "a");
    if (!cut) trickle.ReadAll(milliseconds(50));
    cut = cut || trickle.Closed();
  }
  EXPECT_TRUE(cut) << "a trickling head was held for good";
  EXPECT_LT(Clock::now() - start, milliseconds(5000));

  // Idle between requests: kept past the head limit, ended at the idle limit.
  RawTlsClient idle;
  ASSERT_TRUE(idle.Ready());
  ASSERT_TRUE(idle.Send(kGetIndex));
  EXPECT_NE(idle.ReadUntil("}\n", milliseconds(3000)).find("200 OK"), std::string::npos);
  start = Clock::now();
  idle.ReadAll(milliseconds(1500));
  EXPECT_FALSE(idle.Closed()) << "an idle connection is kept for the idle limit";
  idle.ReadAll(milliseconds(8000));
  EXPECT_TRUE(idle.Closed()) << "an idle connection is held for good";
  EXPECT_GE(Clock::now() - start, milliseconds(2500));
}

TEST_F(HostileClients, DownloadsAreCutOnlyWhenTheyStall) {
  package_ = randomBytes(32 << 20);
  WriteFileText("plugin_1.2.3.zip", package_);
  StartWithLimits(Short());

  // Slow but steady: takes eight seconds, over three times the stall limit, and is never cut; the
  // pauses of its rate limit are milliseconds, far under the limit.
  Reply slow = fetch("/plugin_1.2.3.zip", {.max_speed = 4 << 20});
  EXPECT_EQ(slow.code, CURLE_OK) << curl_easy_strerror(slow.code);
  EXPECT_TRUE(slow.body == package_) << "received " << slow.body.size() << " bytes";

  // A client that stops reading: what the sockets' buffers hold comes, then the end.
  RawTlsClient stalled;
  ASSERT_TRUE(stalled.Ready());
  ASSERT_TRUE(stalled.Send("GET /plugin_1.2.3.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  stalled.ReadUntil("", milliseconds(2000), 64 * 1024);
  EXPECT_TRUE(waitUntil([] { return connectionsHeldByServer() == 0; }, milliseconds(10000)))
      << "the server still holds the stalled download";
  std::string rest = stalled.ReadAll(milliseconds(5000));
  EXPECT_TRUE(stalled.Closed());
  EXPECT_LT(rest.size(), package_.size() / 2) << "the stalled download was not cut";
}

TEST_F(HostileClients, ClientsThatVanishMidDownloadEndOnlyTheirConnection) {
  package_ = randomBytes(32 << 20);
  WriteFileText("plugin_1.2.3.zip", package_);
  StartWithLimits(ServerLimits{});
  for (int i = 0; i < 8; ++i) {
    RawTlsClient gone;
    ASSERT_TRUE(gone.Ready());
    ASSERT_TRUE(gone.Send("GET /plugin_1.2.3.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The client ends its side, goes on reading for a moment, then resets the connection while
    // the server is still writing: the server's next write meets a broken pipe.
    shutdown(gone.Descriptor(), SHUT_WR);
    gone.ReadUntil("", milliseconds(2000), 1 << 20);
    linger reset{1, 0};
    setsockopt(gone.Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(fetch("/server.json").status, 200) << "the server went with a client";
}

TEST_F(HostileClients, ShutdownGivesUpOnADownloadThatStalls) {
  package_ = randomBytes(32 << 20);
  WriteFileText("plugin_1.2.3.zip", package_);
  StartWithLimits(Short());
  RawTlsClient stalled;
  ASSERT_TRUE(stalled.Ready());
  ASSERT_TRUE(stalled.Send("GET /plugin_1.2.3.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  stalled.ReadUntil("", milliseconds(2000), 64 * 1024);

  std::atomic<bool> returned = false;
  Result<void> shutdown;
  std::thread waiter([&] {
    shutdown = server_.Shutdown(ctx_);
    returned = true;
  });
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!returned && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(returned.load()) << "the shutdown waits for a client that reads nothing";
  if (!returned) ctx_.Cancel();  // let the test end
  waiter.join();
  EXPECT_TRUE(shutdown);
  EXPECT_EQ(Stopped().error().message, kServerClosed);
}

TEST_F(HostileClients, ConnectionsPastTheCapAreClosedAtOnce) {
  ServerLimits limits;
  limits.max_connections = 4;
  StartWithLimits(limits);
  ASSERT_TRUE(waitUntil([] { return connectionsHeldByServer() == 0; }, milliseconds(10000)))
      << "the server still holds Start's probe connections";

  // The server takes connections in the order they came, so these four are ahead of the extra.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connectTcp());
  ASSERT_TRUE(waitUntil([] { return connectionsHeldByServer() == 4; }, milliseconds(10000)));
  int extra = connectTcp();
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedByServerWithin(extra, milliseconds(1000))) << "a connection past the cap was kept";
  close(extra);
  EXPECT_NE(fetch("/server.json", {.timeout_seconds = 5}).status, 200);

  // The server frees the place once it has seen the close, a moment after it: until then a new
  // connection is still past the cap.
  close(held.back());
  held.pop_back();
  EXPECT_TRUE(waitUntil([&] { return fetch("/server.json", {.timeout_seconds = 5}).status == 200; },
                        milliseconds(10000)))
      << "a freed place is not taken again";
  for (int fd : held) {
    EXPECT_FALSE(closedByServerWithin(fd, milliseconds(10))) << "connections under the cap stay";
    close(fd);
  }
}

TEST_F(HostileClients, RequestHeadsAreBounded) {
  StartWithLimits(ServerLimits{});
  auto headWith = [](std::size_t fields, std::size_t value_size) {
    std::string head = "GET /server.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t i = 1; i < fields; ++i) head += "X-F" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return head + "\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    const char* status;
    bool closed;
  } cases[] = {
      {"100 fields", headWith(100, 10), "HTTP/1.1 200 OK", false},
      {"101 fields", headWith(101, 10), "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"one field of 70 KiB", headWith(2, 70 * 1024), "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"60 KiB in 60 fields", headWith(60, 1024), "HTTP/1.1 200 OK", false},
  };
  for (const auto& c : cases) {
    RawTlsClient client;
    ASSERT_TRUE(client.Ready()) << c.name;
    client.Send(c.head);
    std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(5000));
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 60);
    if (c.closed) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
      client.ReadAll(milliseconds(5000));
      EXPECT_TRUE(client.Closed()) << c.name;
    }
  }

  // Fields without end: refused once the bound is passed, not held while they keep coming.
  RawTlsClient endless;
  ASSERT_TRUE(endless.Ready());
  std::size_t sent = 0;
  std::string answer;
  endless.Send("GET /server.json HTTP/1.1\r\n");
  const std::string field = "X-More: " + std::string(8000, 'm') + "\r\n";
  while (sent < (1 << 20) && answer.empty() && endless.Send(field)) {
    sent += field.size();
    answer = endless.ReadAll(milliseconds(1));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 60);
  EXPECT_LT(sent, 160u * 1024) << "a head without end was taken on and on";
}

TEST_F(HostileClients, RequestBodiesAreNeverTakenForRequests) {
  StartWithLimits(ServerLimits{});
  const std::string smuggled = "GET /plugin_1.2.3.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto chunked = [](const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"GET with a length", "GET /server.json HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                                "\r\n\r\n" + smuggled},
      {"HEAD with a length", "HEAD /server.json HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"OPTIONS with a length", "OPTIONS /server.json HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"chunked GET", "GET /server.json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(smuggled)},
  };
  for (const auto& c : cases) {
    std::size_t log_before = log_.Text().size();
    RawTlsClient client;
    ASSERT_TRUE(client.Ready()) << c.name;
    // The request with its body, then one more: two answers on the same connection.
    ASSERT_TRUE(client.Send(c.request + kGetIndex)) << c.name;
    std::string raw = client.ReadUntil("\"1.2.3\"}\n", milliseconds(5000));
    if (std::string(c.name).starts_with("HEAD")) raw += client.ReadAll(milliseconds(300));
    raw += client.ReadAll(milliseconds(300));
    EXPECT_EQ(countAnswers(raw), 2u) << c.name << ":\n" << raw;
    EXPECT_FALSE(client.Closed()) << c.name;
    EXPECT_EQ(log_.Text().substr(log_before), "") << c.name << ": the body was answered as a request";
  }

  // A body larger than is worth reading: answered, then the connection ends; what was sent
  // after it is never answered.
  RawTlsClient big;
  ASSERT_TRUE(big.Ready());
  std::size_t log_before = log_.Text().size();
  ASSERT_TRUE(big.Send("POST /server.json HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + smuggled));
  std::string raw = big.ReadAll(milliseconds(5000));
  EXPECT_TRUE(big.Closed());
  EXPECT_EQ(countAnswers(raw), 1u) << raw;
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  EXPECT_EQ(log_.Text().substr(log_before), "");
}

TEST_F(HostileClients, OnlyRegularFilesAreServed) {
  StartWithLimits(ServerLimits{});
  fs::remove("server.json");
  ASSERT_EQ(mkfifo("server.json", 0644), 0);  // opening it to read would wait for a writer
  fs::remove("plugin_1.2.3.zip");
  fs::create_directory("plugin_1.2.3.zip");
  for (const char* path : {"/server.json", "/plugin_1.2.3.zip"}) {
    Reply reply = fetch(path, {.timeout_seconds = 5});
    EXPECT_EQ(reply.code, CURLE_OK) << path << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "404 page not found\n") << path;
  }
  // A link to a build output is served.
  fs::remove("plugin_1.2.3.zip");
  WriteFileText("build-output.zip", package_);
  fs::create_symlink("build-output.zip", "plugin_1.2.3.zip");
  Reply linked = fetch("/plugin_1.2.3.zip");
  EXPECT_EQ(linked.status, 200);
  EXPECT_TRUE(linked.body == package_);
}

TEST_F(HostileClients, LoggedTargetsCannotSteerTheTerminal) {
  StartWithLimits(ServerLimits{});
  struct Case {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/plugin_1.2.3.zip?\x9b" "2J", "/plugin_1.2.3.zip?\\x9b2J"},           // a lone C1 byte (CSI)
      {"/plugin_1.2.3.zip?\xc2\x9b" "2J", "/plugin_1.2.3.zip?\\u009b2J"},     // the same in UTF-8
      {"/plugin_1.2.3.zip?\xff", "/plugin_1.2.3.zip?\\xff"},                  // not UTF-8
      {"/plugin_1.2.3.zip?caf\xc3\xa9", "/plugin_1.2.3.zip?caf\xc3\xa9"},     // printable UTF-8 stays
      // A long target is cut to its first 200 characters, however long the head may be.
      {"/plugin_1.2.3.zip?" + std::string(60000, 'a'), "/plugin_1.2.3.zip?" + std::string(182, 'a') + "...(cut)"},
      {"/plugin_1.2.3.zip?" + std::string(181, 'a') + "\xff" + std::string(100, 'b'),
       "/plugin_1.2.3.zip?" + std::string(181, 'a') + "\\xff...(cut)"},
  };
  for (const auto& c : cases) {
    std::size_t log_before = log_.Text().size();
    RawTlsClient client;
    ASSERT_TRUE(client.Ready());
    ASSERT_TRUE(client.Send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(5000));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << c.logged;
    EXPECT_EQ(log_.Text().substr(log_before), "Plugin file request: " + c.logged + "\n");
  }
}

TEST_F(HostileClients, RangesCannotInflateAnAnswer) {
  package_ = randomBytes(6000);
  WriteFileText("plugin_1.2.3.zip", package_);
  StartWithLimits(ServerLimits{});
  std::string overlapping = "Range: bytes=0-";
  for (int i = 1; i < 1500; ++i) overlapping += ",0-";
  std::string seventeen = "Range: bytes=0-0";
  for (int i = 1; i < 17; ++i) seventeen += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
  struct Case {
    const char* name;
    std::string header;
    long status;
    std::size_t body_size;
  } cases[] = {
      {"an empty suffix", "Range: bytes=-0", 416, std::string("invalid range: failed to overlap\n").size()},
      {"1,500 overlapping ranges", overlapping, 200, package_.size()},
      {"17 ranges", seventeen, 200, package_.size()},
  };
  for (const auto& c : cases) {
    Reply reply = fetch("/plugin_1.2.3.zip", {.headers = {c.header}});
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_TRUE(reply.body == package_) << c.name;
    } else {
      EXPECT_EQ(reply.Header("content-range"), "bytes */6000") << c.name;
    }
    EXPECT_LE(reply.body.size(), c.body_size) << c.name;
  }
}

// A client that sends requests as fast as it can gets ten lines a second into the log, and a
// count of the rest.
TEST_F(HostileClients, RequestLinesAreLoggedAtTenASecond) {
  StartWithLimits(ServerLimits{});
  constexpr std::size_t kRequests = 100;
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) requests += "HEAD /plugin_1.2.3.zip?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  RawTlsClient client;
  ASSERT_TRUE(client.Ready());
  const std::size_t log_before = log_.Text().size();
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send(requests));
  std::string raw;
  for (auto deadline = start + std::chrono::seconds(10); countAnswers(raw) < kRequests && Clock::now() < deadline;) {
    raw += client.ReadAll(milliseconds(50));
  }
  ASSERT_EQ(countAnswers(raw), kRequests);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 1;
  // The count comes once the second is over, without a further request.
  ASSERT_TRUE(waitUntil([&] { return log_.Text().find("more requests not logged", log_before) != std::string::npos; },
                        milliseconds(5000)))
      << log_.Text();

  std::size_t logged = 0;
  std::size_t left_out = 0;
  std::istringstream lines(log_.Text().substr(log_before));
  static const std::regex kCount("\xe2\x80\xa6 ([0-9]+) more requests? not logged");
  for (std::string line; std::getline(lines, line);) {
    std::smatch count;
    if (line.starts_with("Plugin file request: /plugin_1.2.3.zip?n=")) {
      ++logged;
    } else if (std::regex_match(line, count, kCount)) {
      left_out += std::stoul(count[1]);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(logged + left_out, kRequests);
  EXPECT_LE(logged, 10u * static_cast<std::size_t>(seconds + 1)) << "in " << seconds << " s";
}

// A CURL handle whose connections come from source, an address of the namespace's loopback, and
// are kept open between its requests.
std::unique_ptr<CURL, void (*)(CURL*)> clientAt(const std::string& source) {
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(handle.get(), CURLOPT_INTERFACE, ("host!" + source).c_str());
  return handle;
}

// 300 connections from one address that never even begin TLS: the server keeps 32 of them, and
// another address is still served. The first address gets nothing more, as none of its
// connections is waiting for a next request.
TEST_F(HostileClients, OneClientCannotTakeEveryPlace) {
  StartWithLimits(ServerLimits{});
  ASSERT_TRUE(waitUntil([] { return connectionsHeldByServer() == 0; }, milliseconds(10000)))
      << "the server still holds Start's probe connections";
  std::vector<int> greedy;
  for (int i = 0; i < 300; ++i) {
    int fd = connectTcp();
    ASSERT_GE(fd, 0) << "connection " << i;
    greedy.push_back(fd);
  }
  EXPECT_TRUE(waitUntil([] { return connectionsHeldByServer() == 32; }, milliseconds(10000)))
      << "held: " << connectionsHeldByServer();

  auto other = clientAt("127.0.0.2");
  Reply served = fetch("/server.json", {.handle = other.get(), .timeout_seconds = 5});
  EXPECT_EQ(served.status, 200) << "another client was locked out: " << curl_easy_strerror(served.code);
  EXPECT_NE(fetch("/server.json", {.timeout_seconds = 5}).status, 200) << "the greedy client got a 33rd place";
  for (int fd : greedy) close(fd);
}

// Where a cap is full, the connection that has waited longest for its next request gives its
// place to a new one; connections that have not waited as long stay.
struct CapCase {
  const char* name;
  std::size_t most, most_per_client;
  const char* newcomer;  // the new connections' address
};

void PrintTo(const CapCase& c, std::ostream* out) { *out << c.name; }

class FullCap : public HostileClients, public ::testing::WithParamInterface<CapCase> {};

TEST_P(FullCap, TheLongestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = GetParam().most;
  limits.max_connections_per_client = GetParam().most_per_client;
  StartWithLimits(limits);
  ASSERT_TRUE(waitUntil([] { return connectionsHeldByServer() == 0; }, milliseconds(10000)));

  // Four connections, each answered once and then idle, the first idle longest.
  std::vector<std::unique_ptr<RawTlsClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawTlsClient>());
    ASSERT_TRUE(idle.back()->Ready());
    ASSERT_TRUE(idle.back()->Send(kGetIndex));
    ASSERT_NE(idle.back()->ReadUntil("}\n", milliseconds(5000)).find("200 OK"), std::string::npos);
  }
  auto newcomer = clientAt(GetParam().newcomer);
  EXPECT_EQ(fetch("/server.json", {.handle = newcomer.get(), .timeout_seconds = 5}).status, 200);
  EXPECT_TRUE(closedByServerWithin(idle[0]->Descriptor(), milliseconds(5000))) << "the longest idle one stays";

  // The others stay. Used again, the last one first, it is now the one idle longest.
  auto useAgain = [&](int i) {
    if (i < 0) {
      Reply again = fetch("/server.json", {.handle = newcomer.get(), .timeout_seconds = 5});
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.new_connections, 0) << "the newcomer's connection was closed";
      return;
    }
    ASSERT_TRUE(idle[i]->Send(kGetIndex)) << i;
    EXPECT_NE(idle[i]->ReadUntil("}\n", milliseconds(5000)).find("200 OK"), std::string::npos) << i;
  };
  for (int i : {3, -1, 2, 1}) useAgain(i);
  auto another = clientAt(GetParam().newcomer);
  EXPECT_EQ(fetch("/server.json", {.handle = another.get(), .timeout_seconds = 5}).status, 200);
  EXPECT_TRUE(closedByServerWithin(idle[3]->Descriptor(), milliseconds(5000)));
  for (int i : {1, 2}) EXPECT_FALSE(closedByServerWithin(idle[i]->Descriptor(), milliseconds(10))) << i;
  useAgain(-1);
}

INSTANTIATE_TEST_SUITE_P(HostileClients, FullCap,
                         ::testing::Values(CapCase{"ClientCap", 256, 4, "127.0.0.1"},
                                           CapCase{"TotalCap", 4, 32, "127.0.0.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivane
