// The development server's connection caps: in all and for each client, with the longest idle
// connection making room for a new one.
#include "devserver/connection_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane {
namespace {

TEST(ClientOf, AnIPv4AddressOrAnIPv6Network) {
  struct Case {
    const char* address;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // IPv4 on the dual-stack socket
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientOf(boost::asio::ip::make_address(c.address)), c.client) << c.address;
}

// Connections stand for themselves by their address: any distinct pointers do.
struct Connections {
  int slots[16];
  ConnectionTable::Id operator[](int i) const { return &slots[i]; }
};

TEST(ConnectionTable, AClientsCapGivesTheClientsLongestIdleConnectionsPlace) {
  Connections c;
  ConnectionTable table(/*most=*/10, /*most_per_client=*/3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.Admit(c[i], "a").admitted);
  // None of a's connections waits: a is refused, others are not.
  EXPECT_FALSE(table.Admit(c[3], "a").admitted);
  EXPECT_TRUE(table.Admit(c[4], "b").admitted);
  table.EnterIdle(c[4]);  // b's idle connection is no room for a

  table.EnterIdle(c[2]);
  table.EnterIdle(c[1]);
  table.EnterIdle(c[0]);
  EXPECT_TRUE(table.LeaveIdle(c[0]));  // its next request came: no longer idle
  auto admission = table.Admit(c[5], "a");
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.making_room, c[2]) << "the one idle longest";
  EXPECT_FALSE(table.LeaveIdle(c[2])) << "a connection that made room ends when it wakes";
  EXPECT_EQ(table.CountedFor("a"), 3u);
  EXPECT_EQ(table.Counted(), 4u);
  table.Forget(c[2]);  // it has gone: it counted no more already
  EXPECT_EQ(table.CountedFor("a"), 3u);

  admission = table.Admit(c[6], "a");
  EXPECT_EQ(admission.making_room, c[1]);
  EXPECT_FALSE(table.Admit(c[7], "a").admitted) << "no idle connection of a is left";
  table.Forget(c[0]);
  EXPECT_TRUE(table.Admit(c[7], "a").admitted);
  EXPECT_EQ(table.Counted(), 4u);
}

TEST(ConnectionTable, TheTotalCapGivesTheLongestIdleConnectionOfAnyClientsPlace) {
  Connections c;
  ConnectionTable table(/*most=*/4, /*most_per_client=*/3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.Admit(c[i], "a").admitted);
  EXPECT_TRUE(table.Admit(c[3], "b").admitted);
  EXPECT_FALSE(table.Admit(c[4], "c").admitted) << "full, and no connection waits";

  table.EnterIdle(c[3]);
  table.EnterIdle(c[1]);
  auto admission = table.Admit(c[4], "c");
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.making_room, c[3]);
  EXPECT_EQ(table.CountedFor("b"), 0u);
  EXPECT_EQ(table.Counted(), 4u);
  table.EnterIdle(c[3]);  // a connection that made room does not wait again
  EXPECT_EQ(table.Admit(c[5], "d").making_room, c[1]);
  EXPECT_FALSE(table.Admit(c[6], "d").admitted);
}

// A connection waits from the moment its answer's last bytes went out, which its client saw
// first, whenever it then turns to read the next request.
TEST(ConnectionTable, TheWaitCountsFromTheAnswersEnd) {
  Connections c;
  ConnectionTable table(/*most=*/2, /*most_per_client=*/2);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(table.Admit(c[i], "a").admitted);
  table.AnswerEnds(c[0]);
  table.AnswerEnds(c[1]);
  table.EnterIdle(c[1]);
  EXPECT_EQ(table.Admit(c[2], "a").making_room, c[1]) << "only the one that reads counts as idle";
  table.EnterIdle(c[0]);
  table.AnswerEnds(c[2]);
  table.EnterIdle(c[2]);
  EXPECT_EQ(table.Admit(c[3], "a").making_room, c[0]);
}

}  // namespace
}  // namespace brivane
