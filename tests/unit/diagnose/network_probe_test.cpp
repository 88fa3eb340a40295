// The report's network probe against a loopback HTTPS server: a package server is trusted by
// the SHA-1 of its certificate alone, as vCenter trusts it, and only the first bytes are read.
#include <gtest/gtest.h>

#include "diagnose/gather.h"
#include "soap_test_server.h"
#include "tls/trust_store.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using vimtest::Certs;
using vimtest::SoapTestServer;

TEST(NetworkProbe, TrustsAPackageServerByItsThumbprintAndReadsTheFirstBytesOnly) {
  SoapTestServer server;
  // A store that does not hold the server's CA: the thumbprint is the only trust.
  auto trust = TrustStore::Load(Certs().other_ca.string());
  ASSERT_TRUE(trust) << trust.error().message;
  auto probe = NewNetworkProbe(*trust, 5000ms);
  Context ctx;

  auto presented = probe->Certificate(server.Address());
  ASSERT_TRUE(presented) << presented.error().message;
  EXPECT_FALSE(presented->verified);
  EXPECT_EQ(presented->subject, "CN=127.0.0.1");

  // An 8 MiB answer: the range asks for the first bytes, and no more is kept whatever comes (the
  // simulator's package servers, which ignore ranges, show that end to end).
  const std::string big = server.Url("/files/big?bytes=" + std::to_string(8 << 20) + "&declared=1");
  auto answer = probe->FetchStart(ctx, big, presented->sha1);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->body.size(), kPackageProbeBytes);
  EXPECT_EQ(server.Last().Header("Range"), "bytes=0-" + std::to_string(kPackageProbeBytes - 1));
  EXPECT_EQ(server.Last().Header("User-Agent"), "vcenter-brivane");

  // Another thumbprint: refused during the handshake, before any request.
  const auto requests = server.Requests().size();
  std::string other = presented->sha1;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto refused = probe->FetchStart(ctx, server.Url("/files/index"), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::UntrustedCertificate);
  EXPECT_NE(refused.error().message.find("is not the pinned " + other), std::string::npos)
      << refused.error().message;
  // Trusted by thumbprint alone: no CA file can help, so none is suggested.
  EXPECT_EQ(refused.error().message.find("caFile"), std::string::npos) << refused.error().message;
  EXPECT_EQ(server.Requests().size(), requests);

  // No thumbprint: the trust store decides, and it does not hold the server's CA.
  auto unverified = probe->FetchStart(ctx, server.Url("/files/index"), "");
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().kind, ErrorKind::UntrustedCertificate);
  auto trusting = TrustStore::Load(Certs().ca.string());
  ASSERT_TRUE(trusting);
  auto verified = NewNetworkProbe(*trusting, 5000ms)->FetchStart(ctx, server.Url("/files/index"), "");
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->status, 206);

  // No listener: an error, not an answer.
  EXPECT_FALSE(probe->Certificate("127.0.0.1:1"));
}

}  // namespace
}  // namespace brivane
