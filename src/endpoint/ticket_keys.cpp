/*
 * Keeps the ticket keys fresh on demand: there is no timer, and a call to current() that finds the
 * newest key too old makes the next one. The key list is never edited in place; rotation builds a
 * new vector and swaps the pointer, so snapshots already handed out stay valid.
 */
#include "endpoint/ticket_keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

namespace vyx {

bool ticketKeysNeedNewKey(const std::vector<TicketKey>& keys, TicketClock::time_point now) {
  return keys.empty() || now - keys.front().made >= ticketKeyRotation;
}

std::vector<TicketKey> withNewTicketKey(const std::vector<TicketKey>& keys, TicketKey fresh,
                                        TicketClock::time_point now) {
  std::vector<TicketKey> next;
  next.reserve(keys.size() + 1);
  // The newest key must be in front, as ticketKeysNeedNewKey looks only at the age of the first.
  next.push_back(fresh);
  for (const TicketKey& key : keys)
    if (now - key.made < ticketKeyLifetime) next.push_back(key);
  return next;
}

bool makeTicketKey(TicketClock::time_point now, TicketKey& key) {
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1 ||
      RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1)
    return false;
  // One hash of the key gives both protection keys.
  unsigned char derived[SHA512_DIGEST_LENGTH];
  // The 64-byte digest is split in half: bytes 0-31 for AES, 32-63 for HMAC.
  SHA512(secret, sizeof secret, derived);
  std::copy(derived, derived + 32, key.aesKey.begin());
  std::copy(derived + 32, derived + 64, key.hmacKey.begin());
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(derived, sizeof derived);
  key.made = now;
  return true;
}

TicketKeySet::TicketKeySet(std::function<TicketClock::time_point()> clock)
    : clock_(std::move(clock)), keys_(std::make_shared<const std::vector<TicketKey>>()) {}

TicketKeySet::Keys TicketKeySet::current() {
  TicketClock::time_point now = clock_();
  {
    std::shared_lock lock(mutex_);
    if (!ticketKeysNeedNewKey(*keys_, now)) return keys_;
  }
  // The shared lock is released by now, so the check has to be repeated.
  std::unique_lock lock(mutex_);
  // Another handshake may have rotated the set while this one waited for the lock.
  if (!ticketKeysNeedNewKey(*keys_, now)) return keys_;
  TicketKey fresh;
  // On failure the old keys stay in use, and the next call tries again.
  if (!makeTicketKey(now, fresh)) return keys_;
  keys_ = std::make_shared<const std::vector<TicketKey>>(withNewTicketKey(*keys_, fresh, now));
  return keys_;
}

}  // namespace vyx
