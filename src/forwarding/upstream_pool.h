#pragma once
// Idle HTTP/1.1 connections to the upstream, kept per connection key for reuse, and the exchanges
// waiting for a connection.
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/asio.h"
#include "common/cancel_signal.h"
#include "common/error.h"
#include "forwarding/upstream_conn.h"

namespace vyx {

struct PoolLimits {
  size_t idlePerKey = 2;
  size_t idleTotal = 100;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
};

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // Opens a new connection for the key on the given executor.
  using Dialer = std::function<awaitable<Result<std::shared_ptr<UpstreamConn>>>(
      ConnKey key, asio::any_io_executor executor)>;

  ConnPool(Dialer dialer, PoolLimits limits = {});
  ~ConnPool();

  // The most recently used idle connection of the key, or else whichever comes first: a new one
  // (dialed now) or one another exchange returns. Ends with "context canceled" when `cancel`
  // fires. The connection is then used on the caller's executor only; one that served another
  // loop moves to the caller's.
  awaitable<Result<std::shared_ptr<UpstreamConn>>> get(const ConnKey& key, CancelSignal& cancel);

  // The most recently used idle connection of the key that lives on the caller's loop, claimed,
  // without a coroutine; null when there is none, and get() looks further.
  std::shared_ptr<UpstreamConn> takeIdleHere(const ConnKey& key,
                                             const asio::any_io_executor& executor);

  // Takes a connection back after a complete exchange: to a waiting exchange, or idle.
  void put(std::shared_ptr<UpstreamConn> conn);

  size_t idleCount() const;

  struct Waiter;

 private:
  // The most recently used idle connection of the key, one of the caller's own loop first (or
  // only, with `ownLoopOnly`).
  std::shared_ptr<UpstreamConn> takeIdleLocked(const ConnKey& key,
                                               const asio::any_io_executor& executor,
                                               bool ownLoopOnly = false);
  void removeIdleLocked(const std::shared_ptr<UpstreamConn>& conn);
  // Hands the connection to the oldest exchange waiting for its key; false when none waits.
  bool deliverLocked(const std::shared_ptr<UpstreamConn>& conn);
  // What became of a returned connection: done (handed to a waiting exchange, kept by the HTTP/2
  // side, or already closed), idle, or one too many. Its watch starts, or it closes, outside the
  // lock.
  enum class Returned { done, idle, surplus };
  Returned putLocked(const std::shared_ptr<UpstreamConn>& conn);
  void settleReturned(const std::shared_ptr<UpstreamConn>& conn, Returned outcome,
                      uint64_t generation);
  void startDial(const ConnKey& key, std::shared_ptr<Waiter> waiter,
                 asio::any_io_executor executor);
  void dialFinished(const std::shared_ptr<Waiter>& waiter,
                    Result<std::shared_ptr<UpstreamConn>> result);
  void claim(const std::shared_ptr<UpstreamConn>& conn);
  // Claims a connection whose watch runs on another loop: the watch is stopped there first, then
  // the socket moves to the caller's loop.
  awaitable<void> takeOver(std::shared_ptr<UpstreamConn> conn, asio::any_io_executor from);
  void startWatch(const std::shared_ptr<UpstreamConn>& conn, uint64_t generation);
  void watchEnded(const std::shared_ptr<UpstreamConn>& conn, boost::system::error_code ec,
                  size_t n);
  // One timer for the whole pool, due when the longest idle connection reaches the idle limit.
  void armSweeperLocked(const asio::any_io_executor& executor);
  void sweep();

  Dialer dialer_;
  PoolLimits limits_;
  mutable std::mutex mutex_;
  std::map<ConnKey, std::vector<std::shared_ptr<UpstreamConn>>> idle_;  // most recent last
  std::list<std::shared_ptr<UpstreamConn>> idleOrder_;                  // longest idle first
  std::map<ConnKey, std::deque<std::shared_ptr<Waiter>>> waiters_;
  std::unique_ptr<asio::steady_timer> sweeper_;
  bool sweeperArmed_ = false;
};

// Logs bytes that arrived on an idle connection, unless they are a 408 status line.
void reportUnsolicited(std::string_view bytes, const std::string& errorText);

}  // namespace vyx
