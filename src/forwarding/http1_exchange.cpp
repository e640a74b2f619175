#include "forwarding/http1_exchange.h"

#include <array>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cstring>

#include "common/buffer_pool.h"
#include "common/owned_task.h"
#include "forwarding/outgoing_request.h"
#include "forwarding/upstream_gzip.h"
#include "http1/body_framing.h"
#include "http1/chunked.h"
#include "http1/request_head.h"
#include "http1/response_head.h"

// GCC 12 takes Asio's coroutine frame allocator (aligned_alloc released with free) for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vyx {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kProbeWait = std::chrono::milliseconds(200);
constexpr auto kContinueWait = std::chrono::seconds(1);
constexpr size_t kBodyCopyBuffer = 32 * 1024;

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error writeFailureText(const UpstreamConn& conn, const error_code& ec, bool nothingWritten) {
  Error cause = conn.writeError(ec);
  if (nothingWritten) return cause;
  return taggedError("HTTP/1.x transport connection broken: " + cause.text);
}

// What the parts of one exchange share: the exchange itself, the task that sends the request body,
// and the response body once the head is handed out. All of them run on the executor of the
// exchange's caller.
class Exchange {
 public:
  explicit Exchange(std::shared_ptr<UpstreamConn> c) : conn(std::move(c)) {}

  std::shared_ptr<UpstreamConn> conn;
  bool canceled = false;      // the request's cancellation fired
  bool headReceived = false;  // the final response head is in
  bool bodyRead = false;      // a read of the request body was started: it cannot be sent again

  // ---- sending the body ----
  BodyReader* requestBody = nullptr;
  RequestFraming framing;
  std::optional<char> probedByte;   // read ahead to decide the framing, not yet sent
  std::optional<Error> probeError;  // the read ahead failed
  std::optional<Error> sendError;   // the first failure of the sending
  bool stopRequested = false;

  // Expect: 100-continue holds the body back until an interim 100, a final answer or a second.
  enum class Continue { none, waiting, send, drop };
  Continue continueState = Continue::none;
  std::optional<asio::experimental::channel<void(error_code)>> continueDecided;

  void holdBody(asio::any_io_executor executor) {
    continueState = Continue::waiting;
    continueDecided.emplace(executor, 1);
  }
  void releaseBody(bool send) {
    if (continueState != Continue::waiting) return;
    continueState = send ? Continue::send : Continue::drop;
    continueDecided->try_send(error_code{});
  }

  void startSending(asio::any_io_executor executor, std::shared_ptr<Exchange> self);
  bool sending() const { return sender_ && !senderDone_; }
  // Asks the sending to stop: a pending read of the request body or write of it is abandoned.
  void stopSending() {
    if (!sending()) return;
    stopRequested = true;
    sender_->cancel();
  }
  // Whether a sending task was started and not yet joined: without one, stopping and joining has
  // nothing to do, and callers skip it (and its coroutine frames).
  bool hasSendingTask() const { return sender_.has_value(); }
  // Stops the sending and waits until it has ended. Not a coroutine itself: the wait is the join's.
  awaitable<void> stopAndJoinSending() {
    stopSending();
    return joinOwnedTask(sender_);
  }
  void sendingEnded(std::optional<Error> error) {
    if (error && !sendError) {
      sendError = std::move(error);
      // Until the answer is in, a broken request leaves nothing worth reading.
      if (!headReceived) conn->close();
    }
    // What was not sent is given up; the endpoint then knows the body was not read to its end.
    if (requestBody) requestBody->close();
    senderDone_ = true;
  }

 private:
  std::optional<OwnedTask> sender_;
  bool senderDone_ = false;
};

// Sends the request body on the connection, framed as decided.
awaitable<void> sendBody(std::shared_ptr<Exchange> exchange) {
  // Stopping goes through cancellation; every step checks for it and ends cleanly, without throws.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  UpstreamConn& conn = *exchange->conn;

  if (exchange->continueState == Exchange::Continue::waiting) {
    asio::steady_timer timer(executor, kContinueWait);
    co_await (exchange->continueDecided->async_receive(asio::as_tuple(use_awaitable)) ||
              timer.async_wait(asio::as_tuple(use_awaitable)));
    if (exchange->continueState == Exchange::Continue::waiting)
      exchange->continueState = Exchange::Continue::send;
  }
  if (exchange->continueState == Exchange::Continue::drop || exchange->stopRequested ||
      conn.closed()) {
    exchange->sendingEnded(std::nullopt);
    co_return;
  }
  if (exchange->probeError) {
    exchange->sendingEnded(exchange->probeError);
    co_return;
  }

  // Writes of the body can be abandoned too (an upstream that stopped reading).
  asio::cancellation_slot stop = (co_await asio::this_coro::cancellation_state).slot();
  const RequestFraming& framing = exchange->framing;
  int64_t copied = 0;
  int64_t sent = 0;
  auto send = [&](const char* data, size_t n) -> awaitable<std::optional<Error>> {
    error_code ec;
    switch (framing.body) {
      case BodyFraming::chunked: {
        std::string header = chunkHeader(n);  // the size line; data and CRLF follow
        std::array<asio::const_buffer, 3> parts{asio::buffer(header), asio::buffer(data, n),
                                                asio::buffer("\r\n", 2)};
        ec = co_await conn.writeAll(parts, stop);
        break;
      }
      case BodyFraming::contentLength: {
        int64_t room = framing.contentLength - sent;
        size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n)));
        if (take > 0) ec = co_await conn.writeAll(asio::buffer(data, take), stop);
        sent += static_cast<int64_t>(take);
        break;
      }
      default:
        ec = co_await conn.writeAll(asio::buffer(data, n), stop);
        break;
    }
    if (!ec) co_return std::nullopt;
    co_return writeFailureText(conn, ec, false);
  };

  if (exchange->probedByte) {
    char byte = *exchange->probedByte;
    ++copied;
    if (auto error = co_await send(&byte, 1)) {
      exchange->sendingEnded(std::move(error));
      co_return;
    }
  }
  auto buffer = BufferPool<kBodyCopyBuffer>::instance().take();
  while (!exchange->stopRequested && !exchange->canceled) {
    exchange->bodyRead = true;
    auto n = co_await exchange->requestBody->read(std::span<char>(buffer.get(), kBodyCopyBuffer));
    if (exchange->stopRequested || exchange->canceled) break;
    if (!n) {
      exchange->sendingEnded(n.takeError());
      co_return;
    }
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
    if (auto error = co_await send(buffer.get(), *n)) {
      exchange->sendingEnded(std::move(error));
      co_return;
    }
  }
  if (exchange->canceled) {
    exchange->sendingEnded(canceledError());
    co_return;
  }
  if (exchange->stopRequested) {
    exchange->sendingEnded(makeError("request body not sent: the connection closes"));
    co_return;
  }
  if (framing.body == BodyFraming::chunked) {
    if (error_code ec = co_await conn.writeAll(asio::buffer("0\r\n\r\n", 5), stop)) {
      exchange->sendingEnded(writeFailureText(conn, ec, false));
      co_return;
    }
  }
  if (framing.body == BodyFraming::contentLength && copied != framing.contentLength) {
    exchange->sendingEnded(
        makeError("http: ContentLength=" + std::to_string(framing.contentLength) +
                  " with Body length " + std::to_string(copied)));
    co_return;
  }
  exchange->sendingEnded(std::nullopt);
}

void Exchange::startSending(asio::any_io_executor executor, std::shared_ptr<Exchange> self) {
  sender_.emplace(startOwnedTask(std::move(executor), sendBody(std::move(self))));
}

// The read ahead of one body byte; it takes nothing from the body when it is cancelled.
awaitable<Result<size_t>> readOneByte(BodyReader* body, char* byte) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await body->read(std::span<char>(byte, 1));
}

// Reads ahead at most one byte of a body of unknown length, waiting at most 200 ms, to tell an
// empty body from one that has something in it.
awaitable<ProbeOutcome> probeBody(Exchange& exchange, BodyReader* body) {
  auto executor = co_await asio::this_coro::executor;
  char byte = 0;
  exchange.bodyRead = true;
  asio::steady_timer timer(executor, kProbeWait);
  // Both outcomes are looked at: a read that completed just as the wait ran out has its byte.
  auto [order, thrown, got, waited] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, readOneByte(body, &byte), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  (void)waited;
  if (thrown) std::rethrow_exception(thrown);
  bool readFirst = order[0] == 0;
  if (!got) {
    if (!readFirst && got.error().kind == ErrorKind::canceled) co_return ProbeOutcome::timedOut;
    exchange.probeError = got.error();
    co_return ProbeOutcome::data;
  }
  if (*got == 1) exchange.probedByte = byte;
  if (!readFirst) co_return ProbeOutcome::timedOut;
  co_return *got == 0 ? ProbeOutcome::empty : ProbeOutcome::data;
}

// The body of a final response, read straight from the connection.
class Http1Body final : public BodyReader {
 public:
  Http1Body(std::shared_ptr<Exchange> exchange, std::shared_ptr<ConnPool> pool,
            ResponseBodyKind kind, int64_t length, bool closeAfter, TrailerMap trailers,
            CancelSignal::Subscription subscription)
      : exchange_(std::move(exchange)),
        pool_(std::move(pool)),
        kind_(kind),
        remaining_(length),
        closeAfter_(closeAfter),
        trailers_(std::move(trailers)),
        subscription_(std::move(subscription)) {}

  ~Http1Body() override { close(); }

  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    if (failed_) co_return *failed_;
    if (ended_) co_return size_t{0};
    if (exchange_->canceled) co_return fail(canceledError());
    if (buffer.empty()) co_return size_t{0};
    UpstreamConn& conn = *exchange_->conn;
    size_t delivered = 0;  // the bytes of the read that completes a body of known length
    switch (kind_) {
      case ResponseBodyKind::length: {
        if (remaining_ == 0) break;
        size_t want =
            static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buffer.size())));
        size_t n = 0;
        if (!conn.buffered().empty()) {
          n = std::min(want, conn.buffered().size());
          std::memcpy(buffer.data(), conn.buffered().data(), n);
          conn.consume(n);
        } else {
          auto [ec, got] = co_await conn.readSome(asio::buffer(buffer.data(), want));
          if (exchange_->canceled) co_return fail(canceledError());
          if (ec) co_return fail(isEndOfStream(ec) ? unexpectedEofError() : conn.readError(ec));
          n = got;
        }
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ > 0) co_return n;
        delivered = n;
        break;
      }
      case ResponseBodyKind::untilClose: {
        if (!conn.buffered().empty()) {
          size_t n = std::min(buffer.size(), conn.buffered().size());
          std::memcpy(buffer.data(), conn.buffered().data(), n);
          conn.consume(n);
          co_return n;
        }
        auto [ec, got] = co_await conn.readSome(asio::buffer(buffer.data(), buffer.size()));
        if (exchange_->canceled) co_return fail(canceledError());
        if (isEndOfStream(ec)) break;
        if (ec) co_return fail(conn.readError(ec));
        co_return got;
      }
      case ResponseBodyKind::chunked: {
        bool lastChunkRead = false;
        while (!lastChunkRead) {
          if (!conn.buffered().empty()) {
            auto step = decoder_.decode(conn.buffered(), buffer.size());
            switch (step.state) {
              case ChunkedDecoder::State::data: {
                size_t n = step.data.size();
                std::memcpy(buffer.data(), step.data.data(), n);
                conn.consume(step.consumed);
                co_return n;
              }
              case ChunkedDecoder::State::done:
                conn.consume(step.consumed);
                for (const auto& [name, values] : decoder_.trailers())
                  trailers_->setValues(name, values);
                lastChunkRead = true;
                continue;
              case ChunkedDecoder::State::failed:
                co_return fail(makeError(decoder_.errorText()));
              case ChunkedDecoder::State::needMore:
                conn.consume(step.consumed);
                break;
            }
          }
          conn.compact();
          auto [ec, got] = co_await conn.readSome(asio::buffer(
              conn.buffer.data() + conn.bufferEnd, conn.buffer.size() - conn.bufferEnd));
          if (exchange_->canceled) co_return fail(canceledError());
          if (ec) co_return fail(isEndOfStream(ec) ? unexpectedEofError() : conn.readError(ec));
          conn.bufferEnd += got;
        }
        break;
      }
      case ResponseBodyKind::none:
        break;
    }
    // The body is complete: every case that reaches its end comes here.
    if (endBody()) co_await exchange_->stopAndJoinSending();
    releaseConnection();
    co_return delivered;
  }

  std::optional<Result<size_t>> readAtOnce(std::span<char> buffer) override {
    if (failed_) return *failed_;
    if (ended_) return size_t{0};
    if (exchange_->canceled) return fail(canceledError());
    if (buffer.empty()) return size_t{0};
    // The end of the body may have to wait for the rest of the request to stop.
    if (exchange_->hasSendingTask()) return std::nullopt;
    UpstreamConn& conn = *exchange_->conn;
    switch (kind_) {
      case ResponseBodyKind::length: {
        if (remaining_ == 0) return endNow(0);
        if (conn.buffered().empty()) return std::nullopt;
        size_t n =
            std::min({static_cast<size_t>(remaining_), buffer.size(), conn.buffered().size()});
        std::memcpy(buffer.data(), conn.buffered().data(), n);
        conn.consume(n);
        remaining_ -= static_cast<int64_t>(n);
        return remaining_ > 0 ? Result<size_t>(n) : endNow(n);
      }
      case ResponseBodyKind::untilClose: {
        if (conn.buffered().empty()) return std::nullopt;
        size_t n = std::min(buffer.size(), conn.buffered().size());
        std::memcpy(buffer.data(), conn.buffered().data(), n);
        conn.consume(n);
        return n;
      }
      case ResponseBodyKind::chunked:
        while (!conn.buffered().empty()) {
          auto step = decoder_.decode(conn.buffered(), buffer.size());
          // The data points into the connection's buffer: copied before it is consumed.
          if (step.state == ChunkedDecoder::State::data)
            std::memcpy(buffer.data(), step.data.data(), step.data.size());
          conn.consume(step.consumed);
          switch (step.state) {
            case ChunkedDecoder::State::data:
              return step.data.size();
            case ChunkedDecoder::State::done:
              for (const auto& [name, values] : decoder_.trailers())
                trailers_->setValues(name, values);
              return endNow(0);
            case ChunkedDecoder::State::failed:
              return fail(makeError(decoder_.errorText()));
            case ChunkedDecoder::State::needMore:
              return std::nullopt;
          }
        }
        return std::nullopt;
      case ResponseBodyKind::none:
        return endNow(0);
    }
    return std::nullopt;
  }

  void close() override {
    if (ended_ || failed_) return;
    failed_ = makeError("http: read on closed response body");
    subscription_.reset();
    exchange_->conn->close();
    exchange_->stopSending();
  }

  awaitable<void> closeAndWait() override {
    close();
    if (exchange_->hasSendingTask()) co_await exchange_->stopAndJoinSending();
  }

  bool closeWithoutWaiting() override {
    close();
    return !exchange_->hasSendingTask();
  }

 private:
  // The body is complete. A request still being sent is cut short, and its connection cannot
  // carry another exchange. True when that sending must be stopped and joined before
  // releaseConnection: plain functions, so that the common end costs no coroutine.
  bool endBody() {
    ended_ = true;
    subscription_.reset();
    requestCut_ = exchange_->sending();
    return exchange_->hasSendingTask();
  }

  // The body is complete and no sending has to be joined first.
  size_t endNow(size_t delivered) {
    endBody();
    releaseConnection();
    return delivered;
  }

  // The connection goes back to the pool unless it must close.
  void releaseConnection() {
    auto conn = exchange_->conn;
    if (closeAfter_ || requestCut_ || exchange_->sendError ||
        kind_ == ResponseBodyKind::untilClose || conn->closed())
      conn->close();
    else
      pool_->put(std::move(conn));
  }

  // The sending, if it still runs, is stopped here and waited for in closeAndWait().
  Error fail(Error error) {
    failed_ = error;
    subscription_.reset();
    exchange_->conn->close();
    exchange_->stopSending();
    return error;
  }

  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<ConnPool> pool_;
  ResponseBodyKind kind_;
  int64_t remaining_;
  bool closeAfter_;
  TrailerMap trailers_;
  CancelSignal::Subscription subscription_;
  ChunkedDecoder decoder_;
  bool ended_ = false;
  bool requestCut_ = false;
  std::optional<Error> failed_;
};

// After status 101 the connection itself, both ways; it never returns to the pool.
class SwitchedStream final : public DuplexStream {
 public:
  SwitchedStream(std::shared_ptr<Exchange> exchange, CancelSignal::Subscription subscription)
      : exchange_(std::move(exchange)), subscription_(std::move(subscription)) {}
  ~SwitchedStream() override { exchange_->conn->close(); }

  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    UpstreamConn& conn = *exchange_->conn;
    if (exchange_->canceled) co_return canceledError();
    if (!conn.buffered().empty()) {
      size_t n = std::min(buffer.size(), conn.buffered().size());
      std::memcpy(buffer.data(), conn.buffered().data(), n);
      conn.consume(n);
      co_return n;
    }
    if (conn.closed()) co_return makeError("use of closed network connection");
    auto [ec, n] = co_await conn.readSome(asio::buffer(buffer.data(), buffer.size()));
    if (exchange_->canceled) co_return canceledError();
    if (isEndOfStream(ec)) co_return size_t{0};
    if (ec) co_return conn.readError(ec);
    co_return n;
  }

  awaitable<Status> writeAll(std::span<const char> bytes) override {
    UpstreamConn& conn = *exchange_->conn;
    if (exchange_->canceled) co_return canceledError();
    auto ec = co_await conn.writeAll(asio::buffer(bytes.data(), bytes.size()));
    if (exchange_->canceled) co_return canceledError();
    if (ec) co_return conn.writeError(ec);
    co_return Status{};
  }

  // TLS has no half-close this side can send without a full shutdown exchange.
  bool canCloseWrite() const override { return !exchange_->conn->isTls(); }

  awaitable<Status> closeWrite() override {
    error_code ec;
    exchange_->conn->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return makeError("shutdown: " + ec.message());
    co_return Status{};
  }

  void close() override { exchange_->conn->close(); }

 private:
  std::shared_ptr<Exchange> exchange_;
  CancelSignal::Subscription subscription_;
};

// UpstreamResponse::body for status 101: the same stream as `switched`, without owning it.
class SwitchedBody final : public BodyReader {
 public:
  explicit SwitchedBody(DuplexStream* stream) : stream_(stream) {}
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    co_return co_await stream_->read(buffer);
  }
  void close() override { stream_->close(); }

 private:
  DuplexStream* stream_;
};

}  // namespace

std::string requestHeadFor(const OutgoingRequest& request, const RequestFraming& framing,
                           const HeaderMap& extra, bool absoluteForm) {
  std::string target = requestTarget(request, absoluteForm);
  OutgoingHead head;
  head.method = methodOf(request);
  head.target = target;
  head.host = request.hostHeader.empty() ? request.host : request.hostHeader;
  head.header = &request.header;
  head.extra = &extra;
  head.close = request.close;
  head.framing = framing;
  return writeRequestHead(head);
}

awaitable<Http1Outcome> runHttp1Exchange(std::shared_ptr<UpstreamConn> conn,
                                         std::shared_ptr<ConnPool> pool, OutgoingRequest& request,
                                         const HeaderMap& extra, bool addedGzip,
                                         CancelSignal& cancel, const InterimCallback& onInterim) {
  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(conn);
  auto subscription = cancel.onRaise([exchange] {
    exchange->canceled = true;
    exchange->conn->close();
  });
  auto failWith = [&](Error error) -> Http1Outcome {
    conn->close();
    Http1Outcome out;
    out.failure.error = exchange->canceled ? canceledError() : std::move(error);
    out.failure.bodyRead = exchange->bodyRead;
    return out;
  };

  // Body framing, reading ahead a byte where the method makes an empty body likely.
  int64_t bodyLength = bodyLengthOf(request);
  std::string_view method = methodOf(request);
  ProbeOutcome probed = ProbeOutcome::notRun;
  if (needsBodyProbe(method, bodyLength)) probed = co_await probeBody(*exchange, request.body);
  RequestFraming framing = decideRequestFraming(method, bodyLength, probed);

  // Through an HTTP proxy to an http upstream: the absolute form, and the proxy's credentials.
  std::optional<HeaderMap> withProxyFields;
  if (!conn->proxyAuthorization.empty()) {
    withProxyFields.emplace(extra);
    withProxyFields->set("Proxy-Authorization", conn->proxyAuthorization);
  }
  std::string head = requestHeadFor(request, framing, withProxyFields ? *withProxyFields : extra,
                                    conn->absoluteForm);

  if (exchange->canceled) co_return failWith(canceledError());
  // The upstream closed the connection while it lay idle: the request cannot go on it.
  if (conn->reused && conn->closedWhileIdle()) {
    auto out = failWith(makeError("http: server closed idle connection"));
    out.failure.serverClosedIdle = true;
    co_return out;
  }
  uint64_t startWritten = conn->bytesWritten;
  size_t headSent = 0;
  std::optional<error_code> headWritten = conn->writeAllAtOnce(asio::buffer(head), headSent);
  if (!headWritten) headWritten = co_await conn->writeAll(asio::buffer(head) + headSent);
  if (error_code writeError = *headWritten) {
    bool nothingWritten = conn->bytesWritten == startWritten;
    auto out = failWith(writeFailureText(*conn, writeError, nothingWritten));
    out.failure.nothingWritten = nothingWritten && !exchange->canceled;
    co_return out;
  }

  if (framing.body != BodyFraming::none) {
    exchange->requestBody = request.body;
    exchange->framing = framing;
    if (expectsContinue(request)) exchange->holdBody(executor);
    exchange->startSending(executor, exchange);
  }

  // Responses: interim ones go to the callback until the final one (or 101) arrives.
  ResponseHeadReader reader;
  bool sawResponseBytes = false;
  std::optional<Error> readFailure;
  while (true) {
    bool complete = false;
    while (!readFailure) {
      if (!conn->buffered().empty()) {
        auto step = reader.feed(conn->buffered());
        conn->consume(step.used);
        if (step.state == ResponseHeadReader::State::complete) {
          complete = true;
          break;
        }
        if (step.state == ResponseHeadReader::State::failed) {
          readFailure = reader.exceededLimit() ? taggedError(reader.error().text) : reader.error();
          break;
        }
      }
      conn->compact();
      auto [ec, n] = co_await conn->readSome(asio::buffer(conn->buffer.data() + conn->bufferEnd,
                                                          conn->buffer.size() - conn->bufferEnd));
      if (ec) {
        readFailure = isEndOfStream(ec) ? reader.endOfInput() : conn->readError(ec);
        break;
      }
      sawResponseBytes = true;
      conn->bufferEnd += n;
    }
    if (!complete) break;
    int status = reader.head().status;
    if (status >= 100 && status <= 199 && status != 101) {
      if (status == 100) exchange->releaseBody(true);
      if (onInterim) {
        std::exception_ptr thrown;
        try {
          co_await onInterim(status, reader.head().header);
        } catch (...) {
          thrown = std::current_exception();
        }
        if (thrown) {
          // The body is still read for the request: the sending must end before the request goes.
          conn->close();
          exchange->releaseBody(false);
          if (exchange->hasSendingTask()) co_await exchange->stopAndJoinSending();
          std::rethrow_exception(thrown);
        }
      }
      reader.reset();
      continue;
    }
    break;
  }

  if (readFailure) {
    // A failed write closes the connection under the reader; then the write error says why. A
    // write error that comes after this close is only its echo.
    std::optional<Error> sendFailedFirst = exchange->sendError;
    conn->close();
    exchange->releaseBody(false);
    if (exchange->hasSendingTask()) co_await exchange->stopAndJoinSending();
    if (exchange->canceled) co_return failWith(canceledError());
    if (sendFailedFirst) co_return failWith(std::move(*sendFailedFirst));
    auto out = failWith(std::move(*readFailure));
    out.failure.beforeResponse = !sawResponseBytes;
    co_return out;
  }

  exchange->headReceived = true;
  ParsedResponseHead& parsed = reader.head();
  auto framed = frameResponse(method, request.close, parsed);
  if (!framed) {
    conn->close();
    exchange->releaseBody(false);
    if (exchange->hasSendingTask()) co_await exchange->stopAndJoinSending();
    co_return failWith(framed.takeError());
  }
  bool closeAfter = framed->close;
  bool switched = parsed.status == 101;
  // A final answer that came before the body was sent: the body still goes out when the
  // connection stays open, and is dropped when it closes anyway.
  exchange->releaseBody(!closeAfter && !switched);
  if ((closeAfter || switched) && exchange->hasSendingTask())
    co_await exchange->stopAndJoinSending();
  if (exchange->canceled) co_return failWith(canceledError());
  if (exchange->sendError) closeAfter = true;

  UpstreamResponse response;
  response.status = parsed.status;
  response.reason = std::move(parsed.reason);
  response.versionMajor = parsed.versionMajor;
  response.versionMinor = parsed.versionMinor;
  response.header = std::move(parsed.header);
  response.contentLength = framed->contentLength;
  for (const auto& name : framed->trailerNames) response.trailers->setValues(name, {});

  Http1Outcome outcome;
  if (switched) {
    auto stream = std::make_unique<SwitchedStream>(exchange, std::move(subscription));
    response.body = std::make_unique<SwitchedBody>(stream.get());
    response.switched = std::move(stream);
    outcome.response = std::move(response);
    co_return outcome;
  }

  if (framed->kind == ResponseBodyKind::none && !exchange->sending()) {
    subscription.reset();
    if (closeAfter)
      conn->close();
    else
      pool->put(conn);
    response.body = std::make_unique<EmptyBody>();
    outcome.response = std::move(response);
    co_return outcome;
  }

  auto body = std::make_unique<Http1Body>(exchange, pool, framed->kind, framed->length, closeAfter,
                                          response.trailers, std::move(subscription));
  attachResponseBody(response, std::move(body),
                     addedGzip && framed->kind != ResponseBodyKind::none);
  outcome.response = std::move(response);
  co_return outcome;
}

}  // namespace vyx
