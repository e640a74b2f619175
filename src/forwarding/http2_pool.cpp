/*
 * Keeps the live HTTP/2 connections of each route and runs requests on them, repeating an attempt
 * when its kind of failure allows that. A connection enters through adopt, is picked by reserve,
 * which claims a stream on it in the same step, and leaves when its closed handler calls remove.
 * roundTrip loops over waiting, reserving and one attempt until it has a response, a final error
 * or no connection to use. One mutex guards the map, and it is not held while an attempt or a wait
 * is pending.
 */
#include "forwarding/http2_pool.h"

#include <algorithm>
#include <random>

#include "forwarding/exchange_retry.h"
#include "forwarding/http2_rules.h"
#include "forwarding/outgoing_request.h"

namespace vyx {

namespace {

// A generator per thread needs no lock. The result lies in [0, 1).
double retryJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Waits before the next attempt; false when the request was cancelled meanwhile.
awaitable<bool> waitBeforeRetry(std::chrono::seconds wait, CancelSignal& cancel) {
  // A zero wait skips the timer but still reports a cancellation.
  if (wait.count() == 0) co_return !cancel.raised();
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Declared after the timer it refers to, so it is destroyed before the timer is.
  auto subscription = cancel.onRaise([&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
  // The timer's own error is ignored: the signal alone tells an early wake from a full wait.
  co_return !cancel.raised();
}

}  // namespace

Http2ConnMap::Http2ConnMap(Http2Limits limits) : limits_(limits) {}

Http2ConnMap::~Http2ConnMap() = default;

void Http2ConnMap::adopt(std::shared_ptr<UpstreamConn> conn,
                         const asio::any_io_executor& executor) {
  // Copied first, because conn is moved into start() and the key is needed again for the
  // insertion.
  ConnKey route = conn->key();
  {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(route);
    // Only a connection with room makes the new one superfluous; when all are at their stream
    // limit, the route gains a further connection.
    if (it != conns_.end() &&
        std::any_of(it->second.begin(), it->second.end(),
                    [](const auto& existing) { return existing->canTakeNewRequest(); })) {
      conn->close();
      return;
    }
  }
  // The map owns its connections and they own this handler, so a strong pointer here would form a
  // cycle.
  std::weak_ptr<Http2ConnMap> weak = weak_from_this();
  auto started = Http2Conn::start(std::move(conn), executor, limits_,
                                  [weak](const std::shared_ptr<Http2Conn>& ended) {
                                    if (auto self = weak.lock()) self->remove(ended);
                                  });
  std::lock_guard lock(mutex_);
  conns_[route].push_back(std::move(started));
}

std::shared_ptr<Http2Conn> Http2ConnMap::reserve(const ConnKey& route) {
  std::lock_guard lock(mutex_);
  auto it = conns_.find(route);
  if (it == conns_.end()) return nullptr;
  // Checking and claiming are one call, so two requests cannot both take the last free stream.
  for (const auto& conn : it->second)
    if (conn->tryReserve()) return conn;
  return nullptr;
}

size_t Http2ConnMap::connectionCount(const ConnKey& route) const {
  std::lock_guard lock(mutex_);
  auto it = conns_.find(route);
  return it == conns_.end() ? 0 : it->second.size();
}

// Takes mutex_ itself, so it must not be called with that lock held.
void Http2ConnMap::remove(const std::shared_ptr<Http2Conn>& conn) {
  std::lock_guard lock(mutex_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    auto& list = it->second;
    auto found = std::find(list.begin(), list.end(), conn);
    if (found == list.end()) continue;
    list.erase(found);
    // Erasing the entry invalidates the loop's iterator, which is why the function returns at
    // once.
    if (list.empty()) conns_.erase(it);
    return;
  }
}

awaitable<Http2Outcome> Http2ConnMap::roundTrip(const ConnKey& route, OutgoingRequest& request,
                                                CancelSignal& cancel,
                                                const InterimCallback& onInterim) {
  Http2Outcome outcome;
  bool addGzip = shouldRequestGzipOverHttp2(request);
  bool hasBody = hasRequestBody(request);
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      bool waited = co_await waitBeforeRetry(http2RetryWait(attempt - 1, retryJitter()), cancel);
      if (!waited) {
        outcome.result = canceledError();
        co_return outcome;
      }
    }
    std::shared_ptr<Http2Conn> conn = reserve(route);
    if (!conn) {
      outcome.noConnection = true;
      co_return outcome;
    }
    Http2Attempt tried = co_await conn->roundTrip(request, cancel, onInterim, addGzip);
    if (tried.response) {
      outcome.result = std::move(*tried.response);
      co_return outcome;
    }
    // A cancellation outranks whatever error the attempt ended with and rules out a repeat.
    if (cancel.raised()) {
      outcome.result = canceledError();
      co_return outcome;
    }
    bool retryable = tried.kind != Http2FailureKind::other;
    // With a limit of 8, attempt 6 may still continue, and attempt 7 is the last.
    if (attempt + 1 < kMaxHttp2Attempts && http2ShouldRetry(tried.kind, hasBody)) continue;
    if (retryable && hasBody && tried.kind != Http2FailureKind::connUnusable) {
      outcome.result = makeError("http2: cannot retry err [" + tried.error.text +
                                 "] after the request body was written");
    } else {
      outcome.result = std::move(tried.error);
    }
    co_return outcome;
  }
}

}  // namespace vyx
