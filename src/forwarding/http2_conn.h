#pragma once
// One HTTP/2 connection to the upstream (RFC 9113, framing and HPACK by nghttp2): many concurrent
// streams, one exchange each. The nghttp2 session, the stream states and the counts are guarded by
// the connection's lock, so exchanges on any thread may use it; one reader task and one writer
// task, both on the connection's own strand, move the bytes.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/cancel_signal.h"
#include "common/error.h"
#include "forwarding/exchange_retry.h"
#include "forwarding/upstream_client.h"
#include "forwarding/upstream_conn.h"

struct nghttp2_session;

namespace vyx {

struct Http2Limits {
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
};

// What one attempt on an HTTP/2 connection came to: a response, or an error with what retrying
// needs to know about it.
struct Http2Attempt {
  std::optional<UpstreamResponse> response;
  Error error;
  Http2FailureKind kind = Http2FailureKind::other;
};

// Wakes one waiting task on its own executor, from any thread. A wake that finds nobody waiting is
// kept for the next wait. The waiter's executor must run one handler at a time (one thread, or a
// strand), and the waiter checks its condition again after every wake.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor executor);
  void notify();
  awaitable<void> wait();

 private:
  asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
};

struct Http2Stream;
class Http2Body;
class Http2Upload;

class Http2Conn : public std::enable_shared_from_this<Http2Conn> {
 public:
  using ClosedHandler = std::function<void(const std::shared_ptr<Http2Conn>&)>;

  // Takes over a connection on which TLS agreed on "h2": queues the preface, the settings and the
  // connection window, and starts the reader, the writer and the idle timer on a strand of
  // `executor`. `onClosed` runs once, after the connection has ended.
  static std::shared_ptr<Http2Conn> start(std::shared_ptr<UpstreamConn> conn,
                                          asio::any_io_executor executor, Http2Limits limits,
                                          ClosedHandler onClosed);
  ~Http2Conn();
  Http2Conn(const Http2Conn&) = delete;
  Http2Conn& operator=(const Http2Conn&) = delete;

  // Whether a new request could start now: the connection is neither ending nor gone away, and its
  // open streams, reserved streams and unconfirmed resets number fewer than the upstream's limit.
  bool canTakeNewRequest() const;
  // The same check, and on success one stream reserved for a request about to start.
  bool tryReserve();

  // Runs a request on a stream reserved before. Informational responses go to `onInterim` as they
  // arrive; the final head comes back as soon as it is in, with a body that streams as it is read.
  // The request body goes on being sent meanwhile: the response body then owns that sending,
  // stops it at its own end, and its closeAndWait() returns once the sending has ended. On every
  // other way out nothing reads the request body any more when this returns.
  awaitable<Http2Attempt> roundTrip(OutgoingRequest& request, CancelSignal& cancel,
                                    const InterimCallback& onInterim, bool addGzip);

 private:
  friend class Http2Body;
  friend class Http2Upload;
  friend struct Http2Callbacks;

  Http2Conn(std::shared_ptr<UpstreamConn> conn, asio::any_io_executor executor, Http2Limits limits,
            ClosedHandler onClosed);

  awaitable<void> run();
  awaitable<void> readLoop();
  awaitable<void> writeLoop();
  awaitable<void> idleLoop();
  // Marks the connection dead with the error every remaining stream reports, and stops its tasks.
  // Runs on the strand.
  void die(Error error);
  void notifyWriter();

  // The error streams report once the session has nothing left to do.
  Error endErrorLocked() const;
  void noteStreamGoneLocked();
  // Sends a PING whose answer shows that the upstream has seen the resets sent so far.
  void confirmResetsLocked();
  bool acceptsStreamsLocked() const;
  bool usableLocked() const;
  size_t peerStreamLimitLocked() const;
  // Resets the stream (RST_STREAM with `code`) unless it has ended already.
  void resetStreamLocked(Http2Stream& stream, uint32_t code);
  void resetStream(Http2Stream& stream, uint32_t code, bool canceled);
  // No more of the request body goes out: the stream is reset with CANCEL unless the whole body has
  // been handed to the session already.
  void stopSending(Http2Stream& stream);
  // The failure a stream that got no final head ended with, if it has ended.
  std::optional<Http2Attempt> failureLocked(const Http2Stream& stream) const;
  awaitable<std::optional<Http2Attempt>> awaitFinalHead(std::shared_ptr<Http2Stream> stream,
                                                        const InterimCallback& onInterim);
  awaitable<void> pumpBody(std::shared_ptr<Http2Stream> stream, BodyReader* body, int64_t declared);
  awaitable<Http2Attempt> responseFor(std::shared_ptr<Http2Stream> stream, bool addedGzip,
                                      CancelSignal::Subscription subscription, Http2Upload upload);

  std::shared_ptr<UpstreamConn> conn_;
  asio::strand<asio::any_io_executor> strand_;
  Http2Limits limits_;
  ClosedHandler onClosed_;
  std::shared_ptr<Wakeup> writerWake_;
  asio::steady_timer idleTimer_;  // on the strand

  // ---- guarded by mutex_ ----
  mutable std::mutex mutex_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;  // started and not closed
  size_t reserved_ = 0;
  size_t unconfirmedResets_ = 0;  // RST_STREAM sent, not yet known to be seen by the upstream
  size_t resetsAwaitingPing_ = 0;
  bool pingInFlight_ = false;
  bool peerSettingsSeen_ = false;
  bool goAway_ = false;
  int32_t goAwayLastStream_ = 0;
  uint32_t goAwayCode_ = 0;
  std::string goAwayDebug_;
  std::string sessionError_;  // nghttp2's account of the last connection error
  bool closing_ = false;      // takes no new streams (idle close, stream numbers used up)
  bool dead_ = false;
  Error deadError_;
  std::chrono::steady_clock::time_point idleSince_;
};

}  // namespace vyx
