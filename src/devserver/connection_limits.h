#pragma once
// How many connections the development server keeps: in all, and from one client, so that one
// client cannot take every place. Where a cap is full, a connection that only waits for its
// next request makes room for the new one, the one that has waited longest first: a client
// that holds idle connections open gives them up before anyone is turned away.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace brivane {

// The client a connection comes from, as the caps count it: its IPv4 address (also when it
// reaches an IPv6 socket mapped), or the /64 network of its IPv6 address, as one host is
// usually given a whole /64 to pick addresses from.
std::string ClientOf(const boost::asio::ip::address& address);

// The server's open connections, their clients, and which of them wait idle for a next request.
// Not locked: the server's lock guards it.
class ConnectionTable {
 public:
  using Id = const void*;

  ConnectionTable(std::size_t most, std::size_t most_per_client) : most_(most), most_per_client_(most_per_client) {}

  struct Admission {
    bool admitted = false;
    // An idle connection that gave its place to this one: the server closes it. It counts no
    // more from now on, and LeaveIdle tells it to close should it wake first.
    Id making_room = nullptr;
  };
  // Takes a new connection from client when there is room: under the client's cap and under the
  // total one. Where a cap is full, the longest idle connection within it (the client's own, or
  // any) makes room; where none is idle, the new connection is refused.
  Admission Admit(Id id, const std::string& client);

  // The last bytes of the connection's answer go out now: how long it has waited for its next
  // request counts from here.
  void AnswerEnds(Id id);
  // The connection now waits for its next request, since it finished an answer.
  void EnterIdle(Id id);
  // The connection's next request has begun: false when it was told to make room meanwhile,
  // and must close rather than answer.
  bool LeaveIdle(Id id);
  // The connection has ended.
  void Forget(Id id);

  // Connections that hold a place: open, and not making room.
  std::size_t Counted() const { return counted_; }
  std::size_t CountedFor(const std::string& client) const;

 private:
  struct Entry {
    std::string client;
    std::uint64_t waits_since = 0;  // the order in which its last answer ended; 0 while it answers
    bool idle = false;
    bool making_room = false;
  };

  // The connection that has been idle longest, of client or (nullptr) of any; none when no
  // connection is idle.
  Id longestIdle(const std::string* client) const;
  void release(Entry& entry);

  std::size_t most_;
  std::size_t most_per_client_;
  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::string, std::size_t> per_client_;  // places held, by client
  std::size_t counted_ = 0;
  std::uint64_t answers_ended_ = 0;
};

}  // namespace brivane
