/*
 * Keeps the per-client and total counts in step with the table of open connections. Admit gives a
 * newcomer its place and may take one from an idle connection, whose entry then stays, uncounted,
 * until Forget, so that LeaveIdle can still refuse it. Waits are ordered by a growing counter, not
 * by a clock.
 */
#include "devserver/connection_limits.h"

#include <algorithm>

namespace brivane {

std::string ClientOf(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Zeroes the last 8 of the 16 bytes, so that one /64 gives one key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

ConnectionTable::Admission ConnectionTable::Admit(Id id, const std::string& client) {
  Admission admission;
  Id room = nullptr;
  // The client's own cap goes first: a place it frees itself also serves a full total.
  if (CountedFor(client) >= most_per_client_) {
    room = longestIdle(&client);
    if (room == nullptr) return admission;
  } else if (counted_ >= most_) {
    room = longestIdle(nullptr);
    if (room == nullptr) return admission;
  }
  if (room != nullptr) {
    Entry& leaving = entries_.at(room);
    // With a per-client cap of 1, this takes the count from 1 to 0 and erases it; the increment
    // below starts it again at 1.
    release(leaving);
    leaving.making_room = true;
    leaving.idle = false;
  }
  entries_[id] = Entry{client};
  ++per_client_[client];
  ++counted_;
  admission.admitted = true;
  admission.making_room = room;
  return admission;
}

void ConnectionTable::AnswerEnds(Id id) {
  auto entry = entries_.find(id);
  if (entry != entries_.end()) entry->second.waits_since = ++answers_ended_;
}

void ConnectionTable::EnterIdle(Id id) {
  auto entry = entries_.find(id);
  if (entry == entries_.end() || entry->second.making_room) return;
  entry->second.idle = true;
  // A number from AnswerEnds is kept: if A ends as 1 and B as 2, A has waited longer even when B
  // enters idle first.
  if (entry->second.waits_since == 0) entry->second.waits_since = ++answers_ended_;
}

bool ConnectionTable::LeaveIdle(Id id) {
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return false;
  entry->second.idle = false;
  entry->second.waits_since = 0;
  return !entry->second.making_room;
}

void ConnectionTable::Forget(Id id) {
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return;
  // Admit has already released a connection making room; a second release would count it down
  // twice.
  if (!entry->second.making_room) release(entry->second);
  entries_.erase(entry);
}

std::size_t ConnectionTable::CountedFor(const std::string& client) const {
  auto held = per_client_.find(client);
  return held == per_client_.end() ? 0 : held->second;
}

ConnectionTable::Id ConnectionTable::longestIdle(const std::string* client) const {
  Id longest = nullptr;
  std::uint64_t since = 0;
  // At most a few hundred connections, looked through only when a cap is full.
  for (const auto& [id, entry] : entries_) {
    if (!entry.idle || (client != nullptr && entry.client != *client)) continue;
    if (longest == nullptr || entry.waits_since < since) {
      longest = id;
      since = entry.waits_since;
    }
  }
  return longest;
}

void ConnectionTable::release(Entry& entry) {
  --counted_;
  if (--per_client_[entry.client] == 0) per_client_.erase(entry.client);
}

}  // namespace brivane
