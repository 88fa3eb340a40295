// Winsock dialling and the interface list, on loopback only.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "devserver/host_addresses.h"
#include "system/dial.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at a port the system picks; closed when dropped.
class Listener {
 public:
  Listener() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        listen(socket_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << WSAGetLastError();
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  SOCKET Accept() { return accept(socket_, nullptr, nullptr); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

TEST(DialTcp, ConnectsOnLoopbackAndWaitsForData) {
  Listener listener;
  auto connection = DialTcp(listener.Address(), 5s);
  ASSERT_TRUE(connection) << connection.error().message;
  SOCKET peer = listener.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSocket(connection->fd(), SocketReady::ToRead, start + 200ms), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(WaitForSocket(connection->fd(), SocketReady::ToWrite, start + 5s), 0);
  ASSERT_EQ(send(peer, "x", 1, 0), 1);
  EXPECT_EQ(WaitForSocket(connection->fd(), SocketReady::ToRead, std::chrono::steady_clock::now() + 5s), 0);
  closesocket(peer);
}

TEST(DialTcp, ARefusedPortFailsAtOnceWithPosixsText) {
  Listener listener;
  const std::string address = listener.Address();
  listener.Close();  // nothing listens there now
  auto start = std::chrono::steady_clock::now();
  auto connection = DialTcp(address, 10s);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message, "dial tcp " + address + ": connect: connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a refusal must not wait out the limit";
}

TEST(IsIpAddressLiteral, TellsAddressesFromNames) {
  struct Case {
    const char* host;
    bool literal;
  } cases[] = {
      {"127.0.0.1", true}, {"::1", true}, {"fe80::1", true}, {"vc.example", false}, {"256.1.1.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsIpAddressLiteral(c.host), c.literal) << c.host;
}

TEST(InterfaceAddresses, ListLoopbackWithItsMask) {
  auto addresses = InterfaceAddresses();
  ASSERT_TRUE(addresses) << addresses.error().message;
  bool loopback = false;
  for (const auto& address : *addresses) {
    EXPECT_TRUE(address.ip.size() == 4 || address.ip.size() == 16);
    if (address.ip == std::vector<std::uint8_t>{127, 0, 0, 1}) loopback = address.has_netmask;
  }
  EXPECT_TRUE(loopback) << "127.0.0.1 with its mask among " << addresses->size() << " addresses";
}

}  // namespace
}  // namespace brivane
