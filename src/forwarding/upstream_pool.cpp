#include "forwarding/upstream_pool.h"

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "http1/response_head.h"

namespace vyx {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct ConnPool::Waiter {
  Waiter(ConnKey k, asio::any_io_executor executor) : key(std::move(k)), event(executor) {
    event.expires_at(Clock::time_point::max());
  }
  ConnKey key;
  asio::steady_timer event;  // on the waiting exchange's executor
  // Guarded by the pool's lock.
  bool done = false;
  bool canceled = false;
  std::shared_ptr<UpstreamConn> conn;
  std::optional<Error> error;
};

namespace {

// Wakes the waiting exchange on its own executor.
void wake(const std::shared_ptr<ConnPool::Waiter>& waiter);

// Closes an idle connection where its watch runs. Called under the pool's lock.
void closeLater(const std::shared_ptr<UpstreamConn>& conn) {
  asio::post(conn->executor(), [conn] { conn->close(); });
}

}  // namespace

void reportUnsolicited(std::string_view bytes, const std::string& errorText) {
  if (is408Message(bytes)) return;
  logLine("Unsolicited response received on idle HTTP channel starting with " + quote(bytes) +
          "; err=" + errorText);
}

ConnPool::ConnPool(Dialer dialer, PoolLimits limits)
    : dialer_(std::move(dialer)), limits_(limits) {}

ConnPool::~ConnPool() = default;

size_t ConnPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idleOrder_.size();
}

namespace {
// An emptied entry stays for the key's next exchange: making it again would cost allocations (the
// key's texts, the node, the list) under the lock every loop shares. Empty ones are dropped only
// once more keys than a service ever routes to have been seen.
constexpr size_t keptEmptyKeys = 16;

template <typename Map>
void dropIfEmpty(Map& map, typename Map::iterator it) {
  if (it->second.empty() && map.size() > keptEmptyKeys) map.erase(it);
}

void wake(const std::shared_ptr<ConnPool::Waiter>& waiter) {
  asio::post(waiter->event.get_executor(), [waiter] { waiter->event.cancel(); });
}
}  // namespace

awaitable<Result<std::shared_ptr<UpstreamConn>>> ConnPool::get(const ConnKey& key,
                                                               CancelSignal& cancel) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    if (cancel.raised()) co_return canceledError();
    std::shared_ptr<UpstreamConn> conn;
    std::optional<asio::any_io_executor> movedFrom;
    std::shared_ptr<Waiter> waiter;
    auto takeLocked = [&] {
      conn = takeIdleLocked(key, executor);
      if (conn && !sameLoop(conn->executor(), executor)) {
        movedFrom = conn->executor();
        conn->moveTo(executor);
      }
    };
    {
      std::lock_guard lock(mutex_);
      takeLocked();
    }
    if (!conn) {
      // Made outside the lock, which every loop's exchanges share; a connection returned
      // meanwhile still goes first.
      auto candidate = std::make_shared<Waiter>(key, executor);
      std::lock_guard lock(mutex_);
      takeLocked();
      if (!conn) {
        waiter = std::move(candidate);
        waiters_[key].push_back(waiter);
      }
    }
    if (conn) {
      if (movedFrom)
        co_await takeOver(conn, std::move(*movedFrom));
      else
        claim(conn);
      if (conn->closed()) continue;
      co_return conn;
    }

    startDial(key, waiter, executor);
    {
      auto self = shared_from_this();
      auto subscription = cancel.onRaise([self, waiter] {
        {
          std::lock_guard lock(self->mutex_);
          if (!waiter->done) {
            waiter->done = true;
            waiter->canceled = true;
            auto it = self->waiters_.find(waiter->key);
            if (it != self->waiters_.end()) {
              auto& queue = it->second;
              queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
              dropIfEmpty(self->waiters_, it);
            }
          }
        }
        waiter->event.cancel();
      });
      while (true) {
        {
          std::lock_guard lock(mutex_);
          if (waiter->done) break;
        }
        co_await waiter->event.async_wait(asio::as_tuple(use_awaitable));
      }
    }
    std::shared_ptr<UpstreamConn> got;
    std::optional<Error> error;
    bool canceled = false;
    {
      std::lock_guard lock(mutex_);
      got = std::move(waiter->conn);
      error = std::move(waiter->error);
      canceled = waiter->canceled;
    }
    if (canceled) co_return canceledError();
    if (got) {
      got->moveSocketToExecutor();  // handed over by an exchange on another loop
      if (got->closed()) continue;
      if (cancel.raised()) {
        put(std::move(got));
        co_return canceledError();
      }
      co_return got;
    }
    co_return error ? std::move(*error) : makeError("no connection");
  }
}

std::shared_ptr<UpstreamConn> ConnPool::takeIdleHere(const ConnKey& key,
                                                     const asio::any_io_executor& executor) {
  while (true) {
    std::shared_ptr<UpstreamConn> conn;
    {
      std::lock_guard lock(mutex_);
      conn = takeIdleLocked(key, executor, /*ownLoopOnly=*/true);
    }
    if (!conn) return nullptr;
    claim(conn);
    if (!conn->closed()) return conn;
  }
}

std::shared_ptr<UpstreamConn> ConnPool::takeIdleLocked(const ConnKey& key,
                                                       const asio::any_io_executor& executor,
                                                       bool ownLoopOnly) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  // The longest idle are at the front; those past the limit are closed rather than used.
  auto now = Clock::now();
  while (!list.empty() && now - list.front()->idleSince > limits_.idleTimeout) {
    auto expired = std::move(list.front());
    list.erase(list.begin());
    idleOrder_.erase(expired->lruPosition);
    expired->poolState = UpstreamConn::PoolState::closed;
    closeLater(expired);
  }
  std::shared_ptr<UpstreamConn> found;
  if (!list.empty()) {
    // Moving a connection to another loop costs a hop there and back.
    auto pick = std::find_if(list.rbegin(), list.rend(), [&](const auto& conn) {
      return sameLoop(conn->executor(), executor);
    });
    if (pick == list.rend() && !ownLoopOnly) pick = list.rbegin();
    if (pick != list.rend()) {
      found = std::move(*pick);
      list.erase(std::next(pick).base());
      idleOrder_.erase(found->lruPosition);
      found->poolState = UpstreamConn::PoolState::active;
    }
  }
  dropIfEmpty(idle_, it);
  return found;
}

void ConnPool::removeIdleLocked(const std::shared_ptr<UpstreamConn>& conn) {
  auto it = idle_.find(conn->key());
  if (it != idle_.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), conn), list.end());
    dropIfEmpty(idle_, it);
  }
  idleOrder_.erase(conn->lruPosition);
}

bool ConnPool::deliverLocked(const std::shared_ptr<UpstreamConn>& conn) {
  auto it = waiters_.find(conn->key());
  if (it == waiters_.end()) return false;
  auto& queue = it->second;
  bool delivered = false;
  while (!queue.empty() && !delivered) {
    auto waiter = std::move(queue.front());
    queue.pop_front();
    if (waiter->done) continue;
    waiter->done = true;
    waiter->conn = conn;
    conn->poolState = UpstreamConn::PoolState::active;
    conn->moveTo(waiter->event.get_executor());  // it has no watch: nothing runs where it was
    wake(waiter);
    delivered = true;
  }
  dropIfEmpty(waiters_, it);
  return delivered;
}

void ConnPool::put(std::shared_ptr<UpstreamConn> conn) {
  Returned outcome;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    outcome = putLocked(conn);
    generation = conn->idleGeneration;
  }
  settleReturned(conn, outcome, generation);
}

void ConnPool::settleReturned(const std::shared_ptr<UpstreamConn>& conn, Returned outcome,
                              uint64_t generation) {
  if (outcome == Returned::idle) startWatch(conn, generation);
  // Nobody else can reach a surplus connection any more, so it is closed from here.
  if (outcome == Returned::surplus) conn->close();
}

ConnPool::Returned ConnPool::putLocked(const std::shared_ptr<UpstreamConn>& conn) {
  conn->reused = true;
  if (conn->closed()) return Returned::done;
  if (deliverLocked(conn)) return Returned::done;
  if (conn->http2) return Returned::done;  // the HTTP/2 side owns it
  auto& list = idle_[conn->key()];
  if (list.size() >= limits_.idlePerKey) {
    conn->poolState = UpstreamConn::PoolState::closed;
    return Returned::surplus;
  }
  conn->poolState = UpstreamConn::PoolState::idle;
  conn->idleSince = Clock::now();
  ++conn->idleGeneration;
  list.push_back(conn);
  idleOrder_.push_back(conn);
  conn->lruPosition = std::prev(idleOrder_.end());
  if (idleOrder_.size() > limits_.idleTotal) {
    auto oldest = idleOrder_.front();
    removeIdleLocked(oldest);
    oldest->poolState = UpstreamConn::PoolState::closed;
    closeLater(oldest);
  }
  armSweeperLocked(conn->executor());
  return Returned::idle;
}

void ConnPool::armSweeperLocked(const asio::any_io_executor& executor) {
  if (sweeperArmed_ || idleOrder_.empty()) return;
  if (!sweeper_) sweeper_ = std::make_unique<asio::steady_timer>(executor);
  sweeperArmed_ = true;
  sweeper_->expires_at(idleOrder_.front()->idleSince + limits_.idleTimeout);
  sweeper_->async_wait([self = shared_from_this()](error_code) { self->sweep(); });
}

void ConnPool::sweep() {
  {
    std::lock_guard lock(mutex_);
    sweeperArmed_ = false;
    auto now = Clock::now();
    while (!idleOrder_.empty() && now - idleOrder_.front()->idleSince >= limits_.idleTimeout) {
      auto oldest = idleOrder_.front();
      removeIdleLocked(oldest);
      oldest->poolState = UpstreamConn::PoolState::closed;
      closeLater(oldest);
    }
    // Connections taken meanwhile left newer ones at the front: wait for the next one due.
    armSweeperLocked(sweeper_->get_executor());
  }
}

void ConnPool::startDial(const ConnKey& key, std::shared_ptr<Waiter> waiter,
                         asio::any_io_executor executor) {
  asio::co_spawn(executor, dialer_(key, executor),
                 [self = shared_from_this(), waiter](std::exception_ptr e,
                                                     Result<std::shared_ptr<UpstreamConn>> result) {
                   if (e) result = makeError("dial tcp: internal error");
                   self->dialFinished(waiter, std::move(result));
                 });
}

void ConnPool::dialFinished(const std::shared_ptr<Waiter>& waiter,
                            Result<std::shared_ptr<UpstreamConn>> result) {
  std::shared_ptr<UpstreamConn> returned;
  Returned outcome = Returned::done;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!waiter->done) {
      waiter->done = true;
      auto it = waiters_.find(waiter->key);
      if (it != waiters_.end()) {
        auto& queue = it->second;
        queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
        dropIfEmpty(waiters_, it);
      }
      if (result)
        waiter->conn = std::move(*result);
      else
        waiter->error = result.takeError();
      wake(waiter);
      return;
    }
    // The exchange got another connection first (or gave up): keep this one for later.
    if (!result) return;
    returned = std::move(*result);
    outcome = putLocked(returned);
    generation = returned->idleGeneration;
  }
  if (returned) settleReturned(returned, outcome, generation);
}

// Takes a connection out of the pool for an exchange, which inherits its idle watch's read.
void ConnPool::claim(const std::shared_ptr<UpstreamConn>& conn) {
  if (!conn->closed() && conn->watchPending) conn->inheritWatch();
}

awaitable<void> ConnPool::takeOver(std::shared_ptr<UpstreamConn> conn, asio::any_io_executor from) {
  auto token = asio::as_tuple(use_awaitable);
  auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, size_t)>(
      [&conn, &from](auto handler) {
        asio::post(from, [conn, handler = std::move(handler)]() mutable {
          conn->stopWatch(std::move(handler));
        });
      },
      token);
  conn->keepWatchOutcome(ec, n);
  conn->moveSocketToExecutor();
}

void ConnPool::startWatch(const std::shared_ptr<UpstreamConn>& conn, uint64_t generation) {
  conn->watchPending = false;
  asio::any_io_executor home;
  {
    std::lock_guard lock(mutex_);
    if (conn->poolState != UpstreamConn::PoolState::idle || conn->idleGeneration != generation)
      return;
    home = conn->executor();
  }
  conn->watchPending = true;
  if (!conn->buffered().empty()) {
    // The upstream sent more than the response it owed.
    conn->compact();
    watchEnded(conn, error_code(), conn->buffered().size());
    return;
  }
  conn->bufferStart = conn->bufferEnd = 0;
  auto self = shared_from_this();
  auto handler = [self, conn](error_code ec, size_t n) { self->watchEnded(conn, ec, n); };
  // Bound to where the connection lives now, not to the loop its socket was opened on.
  conn->asyncReadSome(asio::buffer(conn->buffer), asio::bind_executor(home, std::move(handler)));
}

void ConnPool::watchEnded(const std::shared_ptr<UpstreamConn>& conn, error_code ec, size_t n) {
  conn->watchPending = false;
  bool wasIdle = false;
  {
    std::lock_guard lock(mutex_);
    if (conn->poolState == UpstreamConn::PoolState::idle) {
      wasIdle = true;
      removeIdleLocked(conn);
      conn->poolState = UpstreamConn::PoolState::closed;
    }
  }
  if (!wasIdle) {
    conn->finishInheritedRead(ec, n);
    return;
  }
  // Bytes nobody asked for are logged; a plain close by the upstream is not.
  conn->bufferEnd = n;
  if (n > 0) reportUnsolicited(conn->buffered(), "<nil>");
  conn->close();
}

}  // namespace vyx
