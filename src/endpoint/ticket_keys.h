#pragma once
// The session-ticket keys of the listener: random 32-byte keys, newest first, held only in
// memory, so tickets of an earlier run are never accepted. Shared by every connection (and by
// every I/O thread): readers take a snapshot under a shared lock, rotation takes the exclusive one.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/shared_mutex.h"

namespace vyx {

using TicketClock = std::chrono::steady_clock;

struct TicketKey {
  std::array<uint8_t, 16> name{};     // written in front of every ticket made under the key
  std::array<uint8_t, 32> aesKey{};   // AES-256-CBC, derived from the 32-byte key
  std::array<uint8_t, 32> hmacKey{};  // HMAC-SHA256, derived from the 32-byte key
  TicketClock::time_point made;
};

inline constexpr auto ticketKeyRotation = std::chrono::hours(24);
inline constexpr auto ticketKeyLifetime = std::chrono::hours(7 * 24);

// Whether a handshake at `now` needs a new key first: none yet, or the newest is 24 hours old.
bool ticketKeysNeedNewKey(const std::vector<TicketKey>& keys, TicketClock::time_point now);

// The set after `fresh` was made at `now`: the new key first, keys 7 days old or older dropped.
std::vector<TicketKey> withNewTicketKey(const std::vector<TicketKey>& keys, TicketKey fresh,
                                        TicketClock::time_point now);

// A key made from 32 random bytes; false when the random source fails.
bool makeTicketKey(TicketClock::time_point now, TicketKey& key);

class TicketKeySet {
 public:
  using Keys = std::shared_ptr<const std::vector<TicketKey>>;
  explicit TicketKeySet(std::function<TicketClock::time_point()> clock = TicketClock::now);

  // The keys, first brought up to date; empty only when no key could be made.
  Keys current();

 private:
  std::function<TicketClock::time_point()> clock_;
  SharedMutex mutex_;
  Keys keys_;
};

}  // namespace vyx
