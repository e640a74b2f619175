/*
 * Tests the rotation of session ticket keys, first as plain functions on key lists and then
 * through TicketKeySet. A new key is due once the newest is a day old; it goes to the front, and
 * keys a week old drop out. The set reads time from a clock passed to it, so the tests move time
 * by hand, and it gives out snapshots that later rotations leave alone.
 */
#include "endpoint/ticket_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vyx;
using namespace std::chrono_literals;

namespace {

// Far enough from the epoch that keys made eight days earlier still have a positive time.
const TicketClock::time_point start = TicketClock::time_point() + 1000h;

// The tag fills the name, so tags() can tell keys apart by the first byte alone.
TicketKey keyMadeAt(TicketClock::time_point made, uint8_t tag) {
  TicketKey key;
  key.name.fill(tag);
  key.made = made;
  return key;
}

std::vector<uint8_t> tags(const std::vector<TicketKey>& keys) {
  std::vector<uint8_t> out;
  for (const auto& k : keys) out.push_back(k.name[0]);
  return out;
}

}  // namespace

TEST(TicketKeys, WhenANewKeyIsNeeded) {
  struct Case {
    const char* name;
    std::vector<TicketKey> keys;
    TicketClock::duration later;
    bool want;
  };
  const Case cases[] = {
      {"empty set", {}, 0h, true},
      {"newest key just made", {keyMadeAt(start, 1)}, 0h, false},
      {"newest key a second short of a day", {keyMadeAt(start, 1)}, 24h - 1s, false},
      {"newest key a day old", {keyMadeAt(start, 1)}, 24h, true},
      {"only the newest key counts", {keyMadeAt(start, 2), keyMadeAt(start - 48h, 1)}, 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ticketKeysNeedNewKey(c.keys, start + c.later), c.want);
  }
}

TEST(TicketKeys, NewKeyGoesFirstAndWeekOldKeysAreDropped) {
  // The cut is exact: a key one second short of seven days stays, while one of exactly seven days
  // goes, leaving 4, 3 and 2.
  std::vector<TicketKey> keys = {keyMadeAt(start - 24h, 3), keyMadeAt(start - 7 * 24h + 1s, 2),
                                 keyMadeAt(start - 7 * 24h, 1), keyMadeAt(start - 8 * 24h, 0)};
  auto next = withNewTicketKey(keys, keyMadeAt(start, 4), start);
  EXPECT_EQ(tags(next), (std::vector<uint8_t>{4, 3, 2}));
}

TEST(TicketKeys, SetRotatesWithItsClock) {
  TicketClock::time_point now = start;
  // The clock captures now by reference, so each += below moves the set's time.
  TicketKeySet set([&] { return now; });
  auto first = set.current();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(set.current(), first);  // the same snapshot until a day has passed

  now += 24h;
  auto second = set.current();
  ASSERT_EQ(second->size(), 2u);
  // The former key moves to second place and is kept.
  EXPECT_EQ((*second)[1].name, (*first)[0].name);
  EXPECT_NE((*second)[0].name, (*first)[0].name);
  EXPECT_NE((*second)[0].aesKey, (*first)[0].aesKey);
  EXPECT_NE((*second)[0].aesKey, (*second)[0].hmacKey);
  EXPECT_EQ(first->size(), 1u);  // a snapshot taken before never changes

  // Nobody handshakes for ten days: the next handshake finds only stale keys and drops them.
  now += 10 * 24h;
  EXPECT_EQ(set.current()->size(), 1u);
}

TEST(TicketKeys, ConcurrentFirstUseMakesOneKey) {
  TicketKeySet set([] { return start; });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element and nothing is reallocated under
  // them.
  std::vector<TicketKeySet::Keys> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = set.current();
    });
  }
  // Releases the waiting threads together, to make their first calls to current() overlap.
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& keys : seen) {
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].name, (*seen[0])[0].name);
  }
}
