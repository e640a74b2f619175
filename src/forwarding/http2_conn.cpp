/*
 * Multiplexes requests to one upstream over a single HTTP/2 connection, with nghttp2 doing the
 * framing and one mutex guarding the session and the stream state. Three loops on a strand read
 * the socket, write what nghttp2 has queued and close the connection after idling. A caller
 * reserves a slot with tryReserve(), then roundTrip() submits the request, starts a task for its
 * body and waits for the final head. Callbacks run inside the read and write loops, store what
 * arrived on the stream and wake its waiters. The response body then reads from that stream, and
 * its reading is what reopens the flow-control window.
 */
#include "forwarding/http2_conn.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include "common/owned_task.h"
#include "forwarding/http2_rules.h"
#include "forwarding/outgoing_request.h"
#include "forwarding/upstream_gzip.h"
#include "http1/status.h"

namespace vyx {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kStreamWindow = 4194304;
// Added to the protocol's initial connection window of 65535 bytes, which gives 1073807359, still
// under the 2^31-1 that a window may reach.
constexpr uint32_t kConnectionWindowIncrement = 1073741824;
constexpr uint32_t kMaxFrameSize = 16384;
constexpr uint32_t kMaxHeaderListSize = 10485760;
constexpr size_t kAssumedStreamLimit = 100;  // until the upstream's SETTINGS say otherwise
// Enough CONTINUATION frames for a header block of the largest size we accept in frames of the
// largest size, twice over; a flood of tiny frames still ends the connection.
constexpr size_t kMaxContinuations = 2 * (kMaxHeaderListSize / kMaxFrameSize);
// Request heads reach us up to the endpoint's head limit, far below this.
constexpr size_t kMaxSendHeaderBlock = 16 * 1024 * 1024;
constexpr size_t kReadBufferSize = 32 * 1024;
// writeLoop() tests this before it takes the next piece from nghttp2, so a batch can end up larger
// by one piece.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kPumpChunk = 16 * 1024;
// pumpBody() reads again while less than this is pending, so up to 65535 + 16384 = 81919 bytes can
// be held for one stream.
constexpr size_t kMaxPendingBody = 64 * 1024;  // request body read ahead of the flow-control window

// Goes together with Http2FailureKind::connUnusable wherever it is used here: the request did not
// go out on this connection.
Error connUnusableError() {
  return makeError("http2: client conn not usable");
}

// The first :status field decides: "103" is interim, while "101" counts as a final head. A block
// without :status is not interim either, so it becomes the final head and is left to
// http2ResponseHead() to judge.
bool isInterimStatus(const std::vector<Http2Field>& block) {
  for (const auto& field : block)
    if (field.name == ":status")
      return field.value.size() == 3 && field.value[0] == '1' && field.value != "101";
  return false;
}

// Drops the front of a buffer that has been read, keeping the copying small.
void dropFront(std::string& buffer, size_t& start, size_t n) {
  start += n;
  if (start == buffer.size()) {
    buffer.clear();
    start = 0;
  } else if (start > 64 * 1024 && start * 2 > buffer.size()) {
    // Moves less than it drops, since the part already read is more than half. With start at
    // 70000, a buffer of 100000 is compacted by moving 30000 bytes, while one of 200000 is left as
    // it is until more has been read.
    buffer.erase(0, start);
    start = 0;
  }
}

}  // namespace

// ---- Wakeup ----

Wakeup::Wakeup(asio::any_io_executor executor)
    : timer_(std::move(executor), Clock::time_point::max()) {}

// Change the shared state first, then call this. The flag remembers a notification that comes
// while nobody waits, and further ones fold into it until wait() takes it. The cancel is posted
// because the timer may be touched only from its own executor, and the captured pointer keeps the
// object alive until then.
void Wakeup::notify() {
  if (pending_.exchange(true)) return;
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

// Can return without news: a cancel posted for a notification that was already taken may end a
// later wait. Callers therefore loop and look at the state again. The timer never expires by
// itself, and as_tuple turns its cancellation into a value instead of an exception.
awaitable<void> Wakeup::wait() {
  if (pending_.exchange(false)) co_return;
  co_await timer_.async_wait(asio::as_tuple(use_awaitable));
  // The notification that ended the wait left the flag set; without clearing it the next wait
  // would return at once for nothing.
  pending_.store(false);
}

// ---- one stream ----

struct Http2Stream {
  // Both wakeups run on the executor of the caller of roundTrip(), not on the connection's strand,
  // since that is where the response reader and the body pump wait.
  explicit Http2Stream(const asio::any_io_executor& executor)
      : responseWake(std::make_shared<Wakeup>(executor)),
        sendWake(std::make_shared<Wakeup>(executor)) {}

  std::shared_ptr<Wakeup> responseWake;  // heads, data, the end, the body pump done
  std::shared_ptr<Wakeup> sendWake;      // HEADERS sent, room for more body, the end

  // ---- guarded by the connection's lock ----
  int32_t id = 0;
  // Set before the stream is submitted and not changed afterwards, which is why responseFor() can
  // read it without the lock.
  bool headRequest = false;

  // The header block being received.
  std::vector<Http2Field> block;
  // Size of the block by the HTTP/2 rule: name, value and 32 more for each field. ":status" with
  // "200" counts 7 + 3 + 32 = 42.
  size_t blockBytes = 0;
  bool blockTooLarge = false;

  // A queue, because one read from the socket may bring several interim heads before the waiter
  // gets to run.
  std::deque<std::vector<Http2Field>> interims;
  // Being set also marks later header blocks as trailers. responseFor() moves the fields out but
  // leaves the optional engaged, so that still holds after the head was handed on.
  std::optional<std::vector<Http2Field>> finalHead;
  bool finalEndedStream = false;
  std::vector<Http2Field> trailers;
  std::string received;  // DATA not yet read by the body, not yet given back to the window
  size_t receivedStart = 0;
  bool discardData = false;  // nobody reads the body: data goes back to the window at once
  bool remoteEnded = false;  // END_STREAM from the upstream

  // The request body.
  bool headersSent = false;
  // Filled by pumpBody() and drained by readRequestBody(); the bytes before sendingStart are
  // already with nghttp2.
  std::string sending;
  size_t sendingStart = 0;
  // The whole body is in `sending`, though perhaps not yet sent. From here on stopSending() leaves
  // the stream alone.
  bool bodyEnded = false;
  bool stopSending = false;

  // How it ended.
  bool closed = false;
  uint32_t closeCode = 0;
  bool resetByPeer = false;
  // Such a stream is marked closed as well, so failureLocked() has to look at this flag before
  // `closed`.
  bool notStarted = false;  // its HEADERS never went out
  bool goAwayUntaken = false;
  bool canceled = false;
  std::optional<Error> error;  // a failure on this side (header list too large, request body)

  size_t receivedSize() const { return received.size() - receivedStart; }
  size_t pendingSend() const { return sending.size() - sendingStart; }
};

// ---- nghttp2 callbacks, all called with the connection's lock held ----

struct Http2Callbacks {
  // The pointer is the raw one given to nghttp2 in start(). It stays valid because the connection
  // owns the session and deletes it in its destructor.
  static Http2Conn& connOf(void* user) { return *static_cast<Http2Conn*>(user); }

  // Gives null for a stream that has been forgotten; frames may still arrive for it, so callers
  // have to check.
  static Http2Stream* streamOf(Http2Conn& conn, int32_t id) {
    auto it = conn.streams_.find(id);
    return it == conn.streams_.end() ? nullptr : it->second.get();
  }

  // Interim heads, the final head and trailers all collect in the same block, so it starts empty
  // for each of them.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Http2Stream* stream = streamOf(connOf(user), frame->hd.stream_id)) {
      stream->block.clear();
      stream->blockBytes = 0;
      stream->blockTooLarge = false;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Stream* stream = streamOf(connOf(user), frame->hd.stream_id);
    if (!stream || stream->blockTooLarge) return 0;
    stream->blockBytes += nameLength + valueLength + 32;
    if (stream->blockBytes > kMaxHeaderListSize) {
      // The rest of the block is still decoded (the compression state needs it) but not kept.
      stream->blockTooLarge = true;
      stream->block.clear();
      return 0;
    }
    stream->block.push_back({std::string(reinterpret_cast<const char*>(name), nameLength),
                             std::string(reinterpret_cast<const char*>(value), valueLength)});
    return 0;
  }

  // For HEADERS, nghttp2 calls this once the whole block has been decoded, continuations included,
  // so `block` is complete here. Where the block belongs depends on what came before: interim
  // heads until a final one is stored, trailers after that.
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Conn& conn = connOf(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Http2Stream* stream = streamOf(conn, frame->hd.stream_id);
        if (!stream) break;
        bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        // Applies to interim heads and trailers as well. The error is stored before the reset so
        // that waiters report it, and not the CANCEL code that the reset leads to.
        if (stream->blockTooLarge) {
          stream->error = makeError("http2: response header list larger than advertised limit");
          conn.resetStreamLocked(*stream, NGHTTP2_CANCEL);
        } else if (!stream->finalHead) {
          if (isInterimStatus(stream->block) && !ended) {
            stream->interims.push_back(std::move(stream->block));
          } else {
            stream->finalHead = std::move(stream->block);
            stream->finalEndedStream = ended;
          }
        } else {
          stream->trailers = std::move(stream->block);
        }
        stream->block.clear();
        if (ended) stream->remoteEnded = true;
        stream->responseWake->notify();
        break;
      }
      case NGHTTP2_DATA:
        // The bytes themselves came through onDataChunk(). This is needed for the end alone, which
        // may arrive on an empty DATA frame that has no chunk.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (Http2Stream* stream = streamOf(conn, frame->hd.stream_id)) {
            stream->remoteEnded = true;
            stream->responseWake->notify();
          }
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (Http2Stream* stream = streamOf(conn, frame->hd.stream_id)) stream->resetByPeer = true;
        break;
      case NGHTTP2_GOAWAY:
        // Recorded before nghttp2 closes the streams above the last stream id, so that
        // onStreamClose() can tell that the upstream did not take them.
        conn.goAway_ = true;
        conn.goAwayLastStream_ = frame->goaway.last_stream_id;
        conn.goAwayCode_ = frame->goaway.error_code;
        conn.goAwayDebug_.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                 frame->goaway.opaque_data_len);
        break;
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) conn.peerSettingsSeen_ = true;
        break;
      case NGHTTP2_PING:
        // The upstream has seen every reset sent before our PING.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && conn.pingInFlight_) {
          // Settles only the resets sent before the PING. Say one reset started the PING and two
          // more followed: the count goes from 3 to 2, and a new PING is sent for those two.
          conn.pingInFlight_ = false;
          conn.unconfirmedResets_ -= conn.resetsAwaitingPing_;
          conn.resetsAwaitingPing_ = 0;
          if (conn.unconfirmedResets_ > 0) conn.confirmResetsLocked();
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t length, void* user) {
    Http2Stream* stream = streamOf(connOf(user), id);
    // Data for a stream nobody reads still used up the connection's window. Without giving it back
    // here, abandoned responses would slowly stall the other streams.
    if (!stream || stream->discardData) {
      nghttp2_session_consume(session, id, length);
      return 0;
    }
    // Not consumed yet: the window stays reduced until Http2Body::read() takes the bytes, which
    // bounds what a slow reader can pile up.
    stream->received.append(reinterpret_cast<const char*>(data), length);
    stream->responseWake->notify();
    return 0;
  }

  // The stream has ended: its waiters hear of it and it no longer counts against the limit.
  static void forget(Http2Conn& conn,
                     std::map<int32_t, std::shared_ptr<Http2Stream>>::iterator it) {
    // The map may hold the last reference, so flags and wakeups come before the erase. Callers
    // must not touch the stream or the iterator afterwards.
    Http2Stream& stream = *it->second;
    stream.closed = true;
    stream.responseWake->notify();
    stream.sendWake->notify();
    conn.streams_.erase(it);
    conn.noteStreamGoneLocked();
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Http2Conn& conn = connOf(user);
    auto it = conn.streams_.find(id);
    // A stream that onFrameNotSend() took out already is not in the map any more and is not
    // counted as gone twice.
    if (it == conn.streams_.end()) return 0;
    Http2Stream& stream = *it->second;
    stream.closeCode = code;
    // With a last stream id of 5, stream 7 was not taken by the upstream, while stream 5 may have
    // been processed. A stream that the upstream reset itself keeps that reset as its reason.
    if (conn.goAway_ && id > conn.goAwayLastStream_ && !stream.resetByPeer)
      stream.goAwayUntaken = true;
    forget(conn, it);
    return 0;
  }

  // Runs once nghttp2 has handed the frame to writeLoop(), which may be before the socket write is
  // done. A request thus counts as possibly sent from this moment, and pumpBody() may begin to
  // read its body.
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Conn& conn = connOf(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (Http2Stream* stream = streamOf(conn, frame->hd.stream_id)) {
        stream->headersSent = true;
        stream->sendWake->notify();
      }
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // The upstream may still count a stream whose reset it has not seen, so usableLocked() keeps
      // its slot taken until a PING confirms it. While one PING is out, further resets just add up
      // and wait for the next.
      ++conn.unconfirmedResets_;
      if (!conn.pingInFlight_) conn.confirmResetsLocked();
    }
    return 0;
  }

  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Conn& conn = connOf(user);
    auto it = conn.streams_.find(frame->hd.stream_id);
    if (it == conn.streams_.end()) return 0;
    it->second->notStarted = true;
    forget(conn, it);
    return 0;
  }

  // Keeps the latest message from nghttp2; endErrorLocked() uses it when the session ends without
  // a GOAWAY.
  static int onError(nghttp2_session*, int, const char* message, size_t length, void* user) {
    connOf(user).sessionError_.assign(message, length);
    return 0;
  }

  // Hands nghttp2 what the body pump has read; nghttp2 asks only as far as the window allows.
  static ssize_t readRequestBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*) {
    // A raw pointer set in roundTrip(); the entry in streams_ keeps the stream alive until nghttp2
    // reports it closed.
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    size_t available = stream->pendingSend();
    if (available == 0) {
      // nghttp2 stops asking for this stream until pumpBody() calls nghttp2_session_resume_data().
      if (!stream->bodyEnded) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(length, available);
    std::memcpy(buffer, stream->sending.data() + stream->sendingStart, n);
    dropFront(stream->sending, stream->sendingStart, n);
    // When the end is known already, it goes out with the last bytes instead of in an extra empty
    // DATA frame.
    if (stream->pendingSend() == 0 && stream->bodyEnded) *flags |= NGHTTP2_DATA_FLAG_EOF;
    // pumpBody() may be waiting for the pending bytes to fall below kMaxPendingBody.
    stream->sendWake->notify();
    return static_cast<ssize_t>(n);
  }
};

// ---- sending the request body ----

// The task that sends a request's body on its stream. The attempt owns it until the final
// response head is in, then the response body, which stops it at its own end and waits for it.
class Http2Upload {
 public:
  // Not called for a request without a body; task_ then stays empty and stop() does nothing.
  void start(std::shared_ptr<Http2Conn> conn, std::shared_ptr<Http2Stream> stream, OwnedTask task) {
    conn_ = std::move(conn);
    stream_ = std::move(stream);
    task_.emplace(std::move(task));
  }

  // Gives up what is not sent yet: the stream is reset with CANCEL unless the whole body has been
  // handed over already, and a pending read of the body is abandoned.
  void stop() {
    if (!task_ || task_->completed()) return;
    // The flag has to be set before the task is cancelled: cancellation only ends a pending wait
    // or read, and pumpBody() would carry on if it then found the stream not stopped.
    conn_->stopSending(*stream_);
    task_->cancel();
  }

  // stop(), then waits until the task has ended; the request's body is no longer read after this.
  awaitable<void> stopAndJoin() {
    stop();
    co_await joinOwnedTask(task_);
  }

 private:
  std::shared_ptr<Http2Conn> conn_;
  std::shared_ptr<Http2Stream> stream_;
  std::optional<OwnedTask> task_;
};

// ---- the response body ----

class Http2Body final : public BodyReader {
 public:
  Http2Body(std::shared_ptr<Http2Conn> conn, std::shared_ptr<Http2Stream> stream,
            TrailerMap trailers, CancelSignal::Subscription subscription, Http2Upload upload)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        trailers_(std::move(trailers)),
        subscription_(std::move(subscription)),
        upload_(std::move(upload)) {}

  // Cannot wait for the upload, it only stops it. Whoever needs the request body to be free
  // afterwards has to use closeAndWait() first.
  ~Http2Body() override { close(); }

  // The order of the checks is the rule here. Cancellation wins over everything; then buffered
  // bytes are delivered before any failure; and a response that ended properly stays a success
  // even if the stream was reset or the connection died afterwards. An empty buffer also returns
  // 0, so 0 means the end only when there was room to read into.
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    if (failed_) co_return *failed_;
    if (ended_ || buffer.empty()) co_return size_t{0};
    while (true) {
      size_t n = 0;
      bool end = false;
      std::optional<Error> error;
      HeaderMap trailers;
      {
        std::lock_guard lock(conn_->mutex_);
        Http2Stream& stream = *stream_;
        if (stream.canceled) {
          error = canceledError();
        } else if (stream.receivedSize() > 0) {
          n = std::min(buffer.size(), stream.receivedSize());
          std::memcpy(buffer.data(), stream.received.data() + stream.receivedStart, n);
          dropFront(stream.received, stream.receivedStart, n);
          // The window opens again as the reader takes the data.
          if (!conn_->dead_) nghttp2_session_consume(conn_->session_, stream.id, n);
        } else if (stream.remoteEnded) {
          end = true;
          for (const auto& [name, value] : stream.trailers) trailers.add(name, value);
        } else if (stream.error) {
          error = *stream.error;
        } else if (stream.closed) {
          error = makeError(http2StreamErrorText(stream.id, stream.closeCode, stream.resetByPeer));
        } else if (conn_->dead_) {
          error = conn_->deadError_;
        }
      }
      if (n > 0) {
        // Consuming may have queued a WINDOW_UPDATE, which would stay there until something else
        // woke the writer.
        conn_->notifyWriter();
        co_return n;
      }
      if (end) {
        // Trailers are in place before the caller sees the end, so they can be read as soon as
        // read() returns 0.
        for (auto& [name, values] : trailers) trailers_->setValues(name, std::move(values));
        ended_ = true;
        subscription_.reset();
        // The answer is complete: a request body still going is not wanted any more.
        co_await upload_.stopAndJoin();
        co_return size_t{0};
      }
      if (error) {
        // Kept so that later reads give the same error and close() has nothing left to do.
        failed_ = *error;
        subscription_.reset();
        co_await upload_.stopAndJoin();
        co_return std::move(*error);
      }
      // Reached with the lock released; holding it across the suspension would block the
      // connection's loops.
      co_await stream_->responseWake->wait();
    }
  }

  // Giving the body up before its end resets the stream and stops the request body's sending,
  // which closeAndWait() then waits for.
  void close() override {
    if (ended_ || failed_) return;
    failed_ = makeError("http: read on closed response body");
    subscription_.reset();
    // This already marks the sending as stopped, so upload_.stop() adds no second reset; it is
    // still needed to break off a pending read of the request body.
    conn_->resetStream(*stream_, NGHTTP2_CANCEL, false);
    upload_.stop();
  }

  awaitable<void> closeAndWait() override {
    close();
    co_await upload_.stopAndJoin();
  }

 private:
  std::shared_ptr<Http2Conn> conn_;
  std::shared_ptr<Http2Stream> stream_;
  TrailerMap trailers_;
  CancelSignal::Subscription subscription_;
  Http2Upload upload_;
  bool ended_ = false;
  std::optional<Error> failed_;
};

// ---- the connection ----

Http2Conn::Http2Conn(std::shared_ptr<UpstreamConn> conn, asio::any_io_executor executor,
                     Http2Limits limits, ClosedHandler onClosed)
    : conn_(std::move(conn)),
      strand_(asio::make_strand(executor)),
      limits_(limits),
      onClosed_(std::move(onClosed)),
      writerWake_(std::make_shared<Wakeup>(strand_)),
      idleTimer_(strand_),
      idleSince_(Clock::now()) {}

Http2Conn::~Http2Conn() {
  if (session_) nghttp2_session_del(session_);
}

// Nothing is written here. The settings and the window update are only queued, and writeLoop()
// sends them in its first batch.
std::shared_ptr<Http2Conn> Http2Conn::start(std::shared_ptr<UpstreamConn> conn,
                                            asio::any_io_executor executor, Http2Limits limits,
                                            ClosedHandler onClosed) {
  std::shared_ptr<Http2Conn> self(
      new Http2Conn(std::move(conn), std::move(executor), limits, std::move(onClosed)));

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          Http2Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Http2Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Http2Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks,
                                                           Http2Callbacks::onFrameNotSend);
  nghttp2_session_callbacks_set_error_callback2(callbacks, Http2Callbacks::onError);

  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows open as the relay reads, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // The same number that usableLocked() assumes, so nghttp2 and this class agree on the limit
  // until SETTINGS arrive.
  nghttp2_option_set_peer_max_concurrent_streams(option, kAssumedStreamLimit);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);

  nghttp2_session_client_new2(&self->session_, callbacks, self.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  // In this order; the header table keeps its default size, so it is not sent.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 stands for the connection as a whole. The window that all streams share has to grow
  // well past one stream's, or a single slow reader could hold up the rest.
  nghttp2_submit_window_update(self->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowIncrement);

  // The handler runs after all three loops have ended, and its copy of `self` keeps the connection
  // alive until then. die() changes nothing if a loop already called it, but covers a loop that
  // ended by an exception. The connection is thus dead before onClosed_ hears of it.
  asio::co_spawn(self->strand_, self->run(), [self](std::exception_ptr) {
    self->die(makeError("http2: client connection lost"));
    if (self->onClosed_) self->onClosed_(self);
  });
  return self;
}

awaitable<void> Http2Conn::run() {
  using namespace asio::experimental::awaitable_operators;
  notifyWriter();
  co_await (readLoop() && writeLoop() && idleLoop());
}

void Http2Conn::notifyWriter() {
  writerWake_->notify();
}

// Only the first error is kept. Each of the three loops is then released from its own wait: the
// reader by the closed socket, the writer by its wakeup, the idle loop by its timer. The timer has
// no lock, so this must be called on the strand, as the loops do, and without mutex_ held, since
// it takes it.
void Http2Conn::die(Error error) {
  {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    dead_ = true;
    deadError_ = std::move(error);
    for (auto& [id, stream] : streams_) {
      stream->responseWake->notify();
      stream->sendWake->notify();
    }
  }
  conn_->close();
  writerWake_->notify();
  idleTimer_.cancel();
}

// The most telling reason wins: the upstream's GOAWAY, then what nghttp2 complained about, then a
// plain loss of the connection.
Error Http2Conn::endErrorLocked() const {
  if (goAway_) return makeError(http2GoAwayText(goAwayLastStream_, goAwayCode_, goAwayDebug_));
  if (!sessionError_.empty()) return makeError("http2: connection error: " + sessionError_);
  return makeError("http2: client connection lost");
}

awaitable<void> Http2Conn::readLoop() {
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  while (true) {
    auto [ec, n] = co_await conn_->readSome(asio::buffer(buffer.get(), kReadBufferSize));
    std::optional<Error> failure;
    {
      std::lock_guard lock(mutex_);
      if (dead_) break;
      if (ec) {
        // A TLS peer that closes without close_notify is treated as a plain end of the stream, and
        // after a GOAWAY the GOAWAY is reported as the cause.
        bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        if (!eof)
          failure = conn_->readError(ec);
        else
          failure = goAway_ ? endErrorLocked() : unexpectedEofError();
      } else {
        // Runs the receive callbacks, which is why the lock is held. They return 0 in every case
        // and so do not pause nghttp2, which then takes all n bytes.
        ssize_t used =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.get()), n);
        if (used < 0)
          failure = makeError("http2: " + std::string(nghttp2_strerror(static_cast<int>(used))));
      }
    }
    if (failure) {
      die(std::move(*failure));
      break;
    }
    // Settings acknowledgements, window updates and resets may be waiting to go out.
    notifyWriter();
  }
}

awaitable<void> Http2Conn::writeLoop() {
  std::string batch;
  batch.reserve(kWriteBatch);
  while (true) {
    batch.clear();
    std::optional<Error> failure;
    {
      std::lock_guard lock(mutex_);
      if (dead_) break;
      while (batch.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          failure = makeError("http2: " + std::string(nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        // Copied because nghttp2's pointer is good only until the next call, and the lock is
        // released before the socket write.
        batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      // After GOAWAY (either way) with every stream done, the session has nothing left to do.
      if (!failure && batch.empty() && !nghttp2_session_want_read(session_) &&
          !nghttp2_session_want_write(session_))
        failure = endErrorLocked();
    }
    if (failure) {
      die(std::move(*failure));
      break;
    }
    if (!batch.empty()) {
      error_code ec = co_await conn_->writeAll(asio::buffer(batch));
      if (ec) {
        die(conn_->writeError(ec));
        break;
      }
      // More may have been queued while the write was under way, so nghttp2 is asked again before
      // waiting.
      continue;
    }
    co_await writerWake_->wait();
  }
}

// The timer is not moved when streams come and go; it fires and looks again. With a timeout of 90
// s and a last stream ending at 30 s, the check at 90 s finds 120 s due and sleeps until then.
awaitable<void> Http2Conn::idleLoop() {
  while (true) {
    Clock::time_point due;
    bool expired = false;
    {
      std::lock_guard lock(mutex_);
      if (dead_) break;
      auto now = Clock::now();
      bool idle = streams_.empty() && reserved_ == 0;
      due = idle ? idleSince_ + limits_.idleTimeout : now + limits_.idleTimeout;
      if (idle && now >= due) {
        // Set under the same lock as the idle check, so tryReserve() cannot hand out a slot
        // between here and die().
        closing_ = true;
        expired = true;
      }
    }
    if (expired) {
      die(makeError("http2: idle connection closed"));
      break;
    }
    idleTimer_.expires_at(due);
    co_await idleTimer_.async_wait(asio::as_tuple(use_awaitable));
  }
}

void Http2Conn::noteStreamGoneLocked() {
  if (streams_.empty() && reserved_ == 0) idleSince_ = Clock::now();
}

void Http2Conn::confirmResetsLocked() {
  if (dead_) return;
  // If the PING cannot be queued, pingInFlight_ stays false and the next reset sent tries again.
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
  pingInFlight_ = true;
  resetsAwaitingPing_ = unconfirmedResets_;
}

// Client stream ids are odd and end at 2147483647. After that one nghttp2's next id would be
// 2147483649, and the connection takes no more requests.
bool Http2Conn::acceptsStreamsLocked() const {
  return !dead_ && !goAway_ && !closing_ &&
         nghttp2_session_get_next_stream_id(session_) <=
             static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

size_t Http2Conn::peerStreamLimitLocked() const {
  if (!peerSettingsSeen_) return kAssumedStreamLimit;
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

// With a limit of 100, 97 open streams, 2 reservations and 1 unconfirmed reset fill the
// connection.
bool Http2Conn::usableLocked() const {
  return acceptsStreamsLocked() &&
         streams_.size() + reserved_ + unconfirmedResets_ < peerStreamLimitLocked();
}

// Only a snapshot: another caller may take the last slot right after. tryReserve() checks and
// takes it in one step.
bool Http2Conn::canTakeNewRequest() const {
  std::lock_guard lock(mutex_);
  return usableLocked();
}

// Each success has to be followed by one roundTrip(), which gives the reservation back. Until then
// it also keeps the connection from being seen as idle.
bool Http2Conn::tryReserve() {
  std::lock_guard lock(mutex_);
  if (!usableLocked()) return false;
  ++reserved_;
  return true;
}

// Only queues the frame, so the writer has to be woken afterwards. The id is 0 until the request
// is submitted, and there is nothing to reset then; the flag is set in any case, so that the pump
// stops even on a dead connection.
void Http2Conn::resetStreamLocked(Http2Stream& stream, uint32_t code) {
  stream.stopSending = true;
  if (!dead_ && !stream.closed && stream.id > 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
}

void Http2Conn::stopSending(Http2Stream& stream) {
  {
    std::lock_guard lock(mutex_);
    // Once the whole body is handed over, or a reset was already asked for, another reset would
    // gain nothing and could cut off a good exchange.
    if (stream.bodyEnded || stream.stopSending) return;
    resetStreamLocked(stream, NGHTTP2_CANCEL);
  }
  notifyWriter();
  stream.sendWake->notify();
}

// `canceled` makes waiters report a cancellation instead of a stream error. Calling this on a
// stream that has closed is harmless: no frame is queued, but its buffered data is still released.
void Http2Conn::resetStream(Http2Stream& stream, uint32_t code, bool canceled) {
  {
    std::lock_guard lock(mutex_);
    if (canceled) stream.canceled = true;
    // What arrived and will never be read goes back to the connection's window.
    stream.discardData = true;
    if (!dead_ && stream.receivedSize() > 0)
      nghttp2_session_consume(session_, stream.id, stream.receivedSize());
    stream.received.clear();
    stream.receivedStart = 0;
    resetStreamLocked(stream, code);
  }
  notifyWriter();
  stream.responseWake->notify();
  stream.sendWake->notify();
}

// Goes from the most specific cause to the least. Our own resets, unsent HEADERS and GOAWAY also
// leave the stream closed, so they are tested before `closed`. A kind is given only where the
// upstream's behaviour is known: REFUSED_STREAM sent by the peer is refusedStream, while the same
// code from our side stays `other`.
std::optional<Http2Attempt> Http2Conn::failureLocked(const Http2Stream& stream) const {
  auto fail = [](Error error, Http2FailureKind kind = Http2FailureKind::other) {
    Http2Attempt attempt;
    attempt.error = std::move(error);
    attempt.kind = kind;
    return attempt;
  };
  if (stream.canceled) return fail(canceledError());
  if (stream.error) return fail(*stream.error);
  if (stream.notStarted) return fail(connUnusableError(), Http2FailureKind::connUnusable);
  if (stream.goAwayUntaken)
    return fail(makeError("http2: server sent GOAWAY before taking the stream"),
                Http2FailureKind::goAwayUntaken);
  if (stream.closed) {
    Http2FailureKind kind = Http2FailureKind::other;
    if (stream.resetByPeer && stream.closeCode == NGHTTP2_REFUSED_STREAM)
      kind = Http2FailureKind::refusedStream;
    else if (stream.resetByPeer && stream.closeCode == NGHTTP2_PROTOCOL_ERROR)
      kind = Http2FailureKind::peerProtocolError;
    return fail(makeError(http2StreamErrorText(stream.id, stream.closeCode, stream.resetByPeer)),
                kind);
  }
  if (dead_) {
    // A request that never reached the wire is as good as new.
    if (!stream.headersSent) return fail(connUnusableError(), Http2FailureKind::connUnusable);
    // For streams still open when the connection died, which onStreamClose() did not get to mark.
    if (goAway_ && stream.id > goAwayLastStream_)
      return fail(makeError("http2: server sent GOAWAY before taking the stream"),
                  Http2FailureKind::goAwayUntaken);
    return fail(deadError_);
  }
  return std::nullopt;
}

awaitable<Http2Attempt> Http2Conn::roundTrip(OutgoingRequest& request, CancelSignal& cancel,
                                             const InterimCallback& onInterim, bool addGzip) {
  auto executor = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  Http2Attempt out;

  // Built before the lock is taken, but a failure is returned only below, after the reservation
  // has been given back.
  auto fields = [&]() -> Result<std::vector<Http2Field>> {
    if (Status allowed = checkHttp2ConnectionFields(request.header); !allowed)
      return allowed.takeError();
    return http2RequestFields(request, addGzip);
  }();
  std::vector<nghttp2_nv> nva;
  size_t listSize = 0;
  if (fields) {
    nva.reserve(fields->size());
    for (auto& field : *fields) {
      // Points into the strings in `fields`, which must stay unchanged until the request is
      // submitted; nghttp2 makes its own copies then.
      nva.push_back({reinterpret_cast<uint8_t*>(field.name.data()),
                     reinterpret_cast<uint8_t*>(field.value.data()), field.name.size(),
                     field.value.size(), NGHTTP2_NV_FLAG_NONE});
      listSize += headerListEntrySize(field.name, field.value);
    }
  }

  bool hasBody = hasRequestBody(request);
  auto stream = std::make_shared<Http2Stream>(executor);
  stream->headRequest = request.method == "HEAD";
  {
    std::lock_guard lock(mutex_);
    // The reservation turns into a stream under one lock, so no other caller can slip into the
    // slot in between.
    --reserved_;
    noteStreamGoneLocked();
    if (!fields) {
      out.error = fields.takeError();
      co_return out;
    }
    if (!acceptsStreamsLocked()) {
      out.error = connUnusableError();
      out.kind = Http2FailureKind::connUnusable;
      co_return out;
    }
    if (listSize >
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE)) {
      out.error = makeError("http2: request header list larger than peer's advertised limit");
      co_return out;
    }
    nghttp2_data_provider provider;
    provider.source.ptr = stream.get();
    provider.read_callback = Http2Callbacks::readRequestBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        hasBody ? &provider : nullptr, nullptr);
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) closing_ = true;
      out.error = connUnusableError();
      out.kind = Http2FailureKind::connUnusable;
      co_return out;
    }
    stream->id = id;
    // Must happen before the lock is released: the writer could otherwise send the HEADERS and
    // find no stream to mark as sent.
    streams_.emplace(id, stream);
  }
  notifyWriter();
  CancelSignal::Subscription subscription =
      cancel.onRaise([self, stream] { self->resetStream(*stream, NGHTTP2_CANCEL, true); });

  Http2Upload upload;
  if (hasBody)
    upload.start(self, stream,
                 startOwnedTask(executor, pumpBody(stream, request.body, request.contentLength)));

  std::optional<Http2Attempt> failure;
  std::exception_ptr thrown;
  try {
    failure = co_await awaitFinalHead(stream, onInterim);
  } catch (...) {
    // A handler cannot contain co_await, so the exception is held until the upload has been joined
    // and is thrown again after that.
    thrown = std::current_exception();
  }
  if (thrown || failure) {
    resetStream(*stream, NGHTTP2_CANCEL, false);
    // The sending reads the request's body: it ends before the request may go.
    co_await upload.stopAndJoin();
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*failure);
  }
  // The head goes back at once; the body goes on being sent meanwhile.
  co_return co_await responseFor(stream, addGzip, std::move(subscription), std::move(upload));
}

// Returns nothing once the final head is there. Interim heads queued before it are passed on
// first, and a final head that has arrived counts even if the stream failed right after it.
awaitable<std::optional<Http2Attempt>> Http2Conn::awaitFinalHead(
    std::shared_ptr<Http2Stream> stream, const InterimCallback& onInterim) {
  while (true) {
    std::optional<std::vector<Http2Field>> interim;
    {
      std::lock_guard lock(mutex_);
      if (!stream->interims.empty()) {
        interim = std::move(stream->interims.front());
        stream->interims.pop_front();
      } else if (stream->finalHead) {
        co_return std::nullopt;
      } else if (auto failure = failureLocked(*stream)) {
        co_return failure;
      }
    }
    if (interim) {
      auto head = http2ResponseHead(*interim, false, false);
      // Called without the lock, as the callback may suspend. An interim head that cannot be
      // parsed is skipped and does not fail the request.
      if (head && onInterim) co_await onInterim(head->status, head->header);
      continue;
    }
    co_await stream->responseWake->wait();
  }
}

awaitable<void> Http2Conn::pumpBody(std::shared_ptr<Http2Stream> stream, BodyReader* body,
                                    int64_t declared) {
  // Stopping goes through cancellation, which only ends a pending read or wait; every step then
  // checks whether the sending was stopped.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  // Reads state shared with the loops, so call it with the lock held.
  auto stopped = [&] { return dead_ || stream->stopSending || stream->closed; };
  // The body stays untouched until the request's HEADERS are on the wire: a stream that never
  // started can still be sent again, body and all.
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopped()) co_return;
      if (stream->headersSent) break;
    }
    co_await stream->sendWake->wait();
  }

  auto chunk = std::make_unique_for_overwrite<char[]>(kPumpChunk);
  int64_t total = 0;
  while (true) {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopped()) co_return;
        if (stream->pendingSend() < kMaxPendingBody) break;
      }
      co_await stream->sendWake->wait();
    }
    // The read may take long, so it runs unlocked, and stopped() is asked again before its result
    // is used.
    auto got = co_await body->read(std::span<char>(chunk.get(), kPumpChunk));
    std::optional<Error> failure;
    size_t take = 0;
    bool ended = false;
    if (!got) {
      failure = got.takeError();
    } else if (*got == 0) {
      ended = true;
      // Only a positive declared length is checked. With 10 declared and 6 read, the stream is
      // reset, so the upstream does not take a short body for a complete one.
      if (declared > 0 && total != declared)
        failure = makeError("http: ContentLength=" + std::to_string(declared) +
                            " with Body length " + std::to_string(total));
    } else {
      take = *got;
      // Bytes beyond the declared length are counted but not sent. With 10 declared, 8 read so far
      // and 5 more now, 2 are taken and the total becomes 13, which fails the check at the end of
      // the body.
      if (declared > 0) take = static_cast<size_t>(std::clamp<int64_t>(declared - total, 0, *got));
      total += static_cast<int64_t>(*got);
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped()) co_return;
      if (failure) {
        stream->error = *failure;
        resetStreamLocked(*stream, NGHTTP2_CANCEL);
      } else {
        stream->sending.append(chunk.get(), take);
        if (ended) stream->bodyEnded = true;
        // Needed for the end too, even with no new bytes: readRequestBody() has to be asked once
        // more to signal it. The result is ignored, since the call also reports an error when the
        // stream was not deferred.
        nghttp2_session_resume_data(session_, stream->id);
      }
    }
    notifyWriter();
    // The failure has to reach whoever waits for the response, either awaitFinalHead() or the
    // response body's read().
    if (failure) stream->responseWake->notify();
    if (failure || ended) co_return;
  }
}

awaitable<Http2Attempt> Http2Conn::responseFor(std::shared_ptr<Http2Stream> stream, bool addedGzip,
                                               CancelSignal::Subscription subscription,
                                               Http2Upload upload) {
  Http2Attempt out;
  std::vector<Http2Field> fields;
  bool endedWithHead;
  {
    std::lock_guard lock(mutex_);
    fields = std::move(*stream->finalHead);
    endedWithHead = stream->finalEndedStream;
  }
  auto head = http2ResponseHead(fields, stream->headRequest, endedWithHead);
  if (!head) {
    resetStream(*stream, NGHTTP2_PROTOCOL_ERROR, false);
    co_await upload.stopAndJoin();
    out.error = head.takeError();
    co_return out;
  }

  UpstreamResponse response;
  response.status = head->status;
  response.reason = std::string(reasonPhrase(head->status));
  response.versionMajor = 2;
  response.versionMinor = 0;
  response.header = std::move(head->header);
  response.contentLength = head->contentLength;
  // Announced trailer names are listed with no values for now; Http2Body::read() fills them in at
  // the end of the body.
  for (const auto& name : head->trailerNames) response.trailers->setValues(name, {});

  if (endedWithHead || stream->headRequest) {
    {
      // Nothing to read: whatever still comes for a HEAD goes straight back to the window.
      std::lock_guard lock(mutex_);
      // Set under the same lock that empties the buffer, so data arriving later goes through the
      // discard path in onDataChunk().
      stream->discardData = true;
      if (!dead_ && stream->receivedSize() > 0)
        nghttp2_session_consume(session_, stream->id, stream->receivedSize());
      stream->received.clear();
      stream->receivedStart = 0;
    }
    // The answer is complete already: a request body still going is not wanted any more.
    co_await upload.stopAndJoin();
    response.body = std::make_unique<EmptyBody>();
    out.response = std::move(response);
    co_return out;
  }

  // From here the body owns the stream, the cancel subscription and the upload, so `stream` must
  // not be used below. Cancelling keeps working until the body ends, fails or is closed.
  auto body = std::make_unique<Http2Body>(shared_from_this(), std::move(stream), response.trailers,
                                          std::move(subscription), std::move(upload));
  attachResponseBody(response, std::move(body), addedGzip);
  out.response = std::move(response);
  co_return out;
}

}  // namespace vyx
