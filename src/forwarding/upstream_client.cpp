#include "forwarding/upstream_client.h"

#include <atomic>
#include <optional>

#include "common/url.h"
#include "endpoint/chunked.h"
#include "forwarding/exchange_retry.h"
#include "forwarding/http2_pool.h"
#include "forwarding/upstream_conn.h"
#include "forwarding/upstream_gzip.h"
#include "forwarding/upstream_http1.h"
#include "forwarding/upstream_pool.h"

namespace vyx {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kProbeWait = std::chrono::milliseconds(200);
constexpr auto kContinueWait = std::chrono::seconds(1);
constexpr size_t kBodyCopyBuffer = 32 * 1024;

// One exchange on one HTTP/1.1 connection. The request writer, the response reader and later the
// response body share it; all of them run on the executor of the exchange's caller.
struct Attempt {
  Attempt(std::shared_ptr<UpstreamConn> c, asio::any_io_executor executor)
      : conn(std::move(c)), writerDone(executor), gate(executor) {
    writerDone.expires_at(Clock::time_point::max());
    gate.expires_at(Clock::time_point::max());
  }

  std::shared_ptr<UpstreamConn> conn;
  bool canceled = false;
  bool headReceived = false;  // the final response head is in

  // The body writer.
  bool writerRunning = false;
  bool stopWriter = false;
  asio::cancellation_signal stopWrites;  // abandons a write the upstream no longer reads
  std::optional<Error> writerError;
  asio::steady_timer writerDone;

  // Expect: 100-continue holds the body back until one of these decides.
  enum class Continue { none, waiting, send, drop };
  Continue continueState = Continue::none;
  asio::steady_timer gate;

  void releaseBody(bool send) {
    if (continueState != Continue::waiting) return;
    continueState = send ? Continue::send : Continue::drop;
    gate.cancel();
  }

  awaitable<void> waitWriter() {
    while (writerRunning) co_await writerDone.async_wait(asio::as_tuple(use_awaitable));
  }
};

// Reading ahead at most one byte of a body of unknown length.
struct Probe {
  explicit Probe(asio::any_io_executor executor) : event(executor) {
    event.expires_at(Clock::time_point::max());
  }
  bool done = false;
  Result<size_t> result{size_t{0}};
  char byte = 0;
  asio::steady_timer event;

  awaitable<void> wait() {
    while (!done) {
      event.expires_at(Clock::time_point::max());
      co_await event.async_wait(asio::as_tuple(use_awaitable));
    }
  }
};

// Coroutines are spawned from plain functions, not from capturing lambdas: GCC 12 destroys the
// captures of a lambda coroutine handed to co_spawn twice.
awaitable<void> readProbe(std::shared_ptr<Probe> probe, BodyReader* body) {
  probe->result = co_await body->read(std::span<char>(&probe->byte, 1));
  probe->done = true;
  probe->event.cancel();
}

struct AttemptFailure {
  Error error;
  bool nothingWritten = false;    // no byte of this request reached the connection
  bool beforeResponse = false;    // the read failed before any byte of a response
  bool serverClosedIdle = false;  // the upstream closed the connection before it was used
};

struct AttemptOutcome {
  std::optional<UpstreamResponse> response;
  AttemptFailure failure;
};

// The body of a final response, read straight from the connection.
class Http1Body final : public BodyReader {
 public:
  Http1Body(std::shared_ptr<Attempt> attempt, std::shared_ptr<ConnPool> pool, ResponseBodyKind kind,
            int64_t length, bool closeAfter, TrailerMap trailers,
            CancelSignal::Subscription subscription)
      : attempt_(std::move(attempt)),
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
    if (attempt_->canceled) co_return fail(canceledError());
    if (buffer.empty()) co_return size_t{0};
    UpstreamConn& conn = *attempt_->conn;
    switch (kind_) {
      case ResponseBodyKind::length: {
        if (remaining_ == 0) {
          finish();
          co_return size_t{0};
        }
        size_t want =
            static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buffer.size())));
        size_t n = 0;
        if (!conn.buffered().empty()) {
          n = std::min(want, conn.buffered().size());
          std::memcpy(buffer.data(), conn.buffered().data(), n);
          conn.consume(n);
        } else {
          auto [ec, got] = co_await conn.readSome(asio::buffer(buffer.data(), want));
          if (attempt_->canceled) co_return fail(canceledError());
          if (ec)
            co_return fail(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                               ? unexpectedEofError()
                               : conn.readError(ec));
          n = got;
        }
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ == 0) finish();
        co_return n;
      }
      case ResponseBodyKind::untilClose: {
        if (!conn.buffered().empty()) {
          size_t n = std::min(buffer.size(), conn.buffered().size());
          std::memcpy(buffer.data(), conn.buffered().data(), n);
          conn.consume(n);
          co_return n;
        }
        auto [ec, got] = co_await conn.readSome(asio::buffer(buffer.data(), buffer.size()));
        if (attempt_->canceled) co_return fail(canceledError());
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
          finish();
          co_return size_t{0};
        }
        if (ec) co_return fail(conn.readError(ec));
        co_return got;
      }
      case ResponseBodyKind::chunked: {
        while (true) {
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
                finish();
                co_return size_t{0};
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
          if (attempt_->canceled) co_return fail(canceledError());
          if (ec)
            co_return fail(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                               ? unexpectedEofError()
                               : conn.readError(ec));
          conn.bufferEnd += got;
        }
      }
      case ResponseBodyKind::none:
        break;
    }
    finish();
    co_return size_t{0};
  }

  void close() override {
    if (ended_ || failed_) return;
    failed_ = makeError("http: read on closed response body");
    subscription_.reset();
    attempt_->conn->close();
  }

 private:
  // The body is complete: the connection goes back to the pool unless it must close.
  void finish() {
    ended_ = true;
    subscription_.reset();
    auto conn = attempt_->conn;
    if (closeAfter_ || kind_ == ResponseBodyKind::untilClose || conn->closed())
      conn->close();
    else
      pool_->put(std::move(conn));
  }

  Error fail(Error error) {
    failed_ = error;
    subscription_.reset();
    attempt_->conn->close();
    return error;
  }

  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<ConnPool> pool_;
  ResponseBodyKind kind_;
  int64_t remaining_;
  bool closeAfter_;
  TrailerMap trailers_;
  CancelSignal::Subscription subscription_;
  ChunkedDecoder decoder_;
  bool ended_ = false;
  std::optional<Error> failed_;
};

// After status 101 the connection itself, both ways; it never returns to the pool.
class SwitchedStream final : public DuplexStream {
 public:
  SwitchedStream(std::shared_ptr<Attempt> attempt, CancelSignal::Subscription subscription)
      : attempt_(std::move(attempt)), subscription_(std::move(subscription)) {}
  ~SwitchedStream() override { attempt_->conn->close(); }

  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    UpstreamConn& conn = *attempt_->conn;
    if (attempt_->canceled) co_return canceledError();
    if (!conn.buffered().empty()) {
      size_t n = std::min(buffer.size(), conn.buffered().size());
      std::memcpy(buffer.data(), conn.buffered().data(), n);
      conn.consume(n);
      co_return n;
    }
    if (conn.closed()) co_return makeError("use of closed network connection");
    auto [ec, n] = co_await conn.readSome(asio::buffer(buffer.data(), buffer.size()));
    if (attempt_->canceled) co_return canceledError();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return conn.readError(ec);
    co_return n;
  }

  awaitable<Status> writeAll(std::span<const char> bytes) override {
    UpstreamConn& conn = *attempt_->conn;
    if (attempt_->canceled) co_return canceledError();
    auto ec = co_await conn.writeAll(asio::buffer(bytes.data(), bytes.size()));
    if (attempt_->canceled) co_return canceledError();
    if (ec) co_return conn.writeError(ec);
    co_return Status{};
  }

  // TLS has no half-close this side can send without a full shutdown exchange.
  bool canCloseWrite() const override { return !attempt_->conn->isTls(); }

  awaitable<Status> closeWrite() override {
    error_code ec;
    attempt_->conn->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return makeError("shutdown: " + ec.message());
    co_return Status{};
  }

  void close() override { attempt_->conn->close(); }

 private:
  std::shared_ptr<Attempt> attempt_;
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

Error writeFailureText(const UpstreamConn& conn, const error_code& ec, bool nothingWritten) {
  Error cause = conn.writeError(ec);
  if (nothingWritten) return cause;
  return taggedError("HTTP/1.x transport connection broken: " + cause.text);
}

}  // namespace

struct UpstreamClient::Impl {
  Impl() : tls(makeUpstreamTlsContext()) {
    pool = std::make_shared<ConnPool>([this](ConnKey key, asio::any_io_executor executor) {
      return dial(std::move(key), executor);
    });
  }

  std::unique_ptr<asio::ssl::context> tls;
  std::shared_ptr<ConnPool> pool;
  std::shared_ptr<Http2ConnMap> http2 = std::make_shared<Http2ConnMap>();
  DialLimits limits;
  std::atomic<bool> http2Enabled{false};

  // Application protocols offered to an https upstream: HTTP/2 first once it is enabled, nothing
  // for a connection that must stay HTTP/1.1 (a WebSocket upgrade).
  std::vector<std::string> alpnFor(const ConnKey& key) const {
    if (key.http1Only) return {};
    if (http2Enabled.load()) return {"h2", "http/1.1"};
    return {"http/1.1"};
  }

  // The route of the request as the key of its connections. Direct for now; a proxy from the
  // environment goes into the key's proxy field and changes how dial() connects.
  Result<ConnKey> chooseRoute(const OutgoingRequest& request) const {
    return ConnKey{"", request.scheme, canonicalAddr(request.scheme, request.host),
                   requiresHttp1(request.header)};
  }

  awaitable<Result<std::shared_ptr<UpstreamConn>>> dial(ConnKey key,
                                                        asio::any_io_executor executor) {
    std::string host, port;
    splitAddr(key.addr, host, port);
    auto socket = co_await dialTcp(host, port, limits);
    if (!socket) co_return socket.takeError();
    auto conn = std::make_shared<UpstreamConn>(key, executor, std::move(*socket));
    if (key.scheme == "https") {
      auto status = co_await tlsHandshake(*conn, *tls, host, alpnFor(key), limits);
      if (!status) co_return status.takeError();
      if (conn->negotiatedProtocol() == "h2") {
        conn->http2 = true;
        http2->adopt(key.addr, conn, executor);
      }
    }
    co_return conn;
  }

  awaitable<AttemptOutcome> roundTrip(std::shared_ptr<UpstreamConn> conn, OutgoingRequest& request,
                                      const HeaderMap& extra, bool addedGzip, CancelSignal& cancel,
                                      const InterimCallback& onInterim);
  awaitable<void> writeBody(std::shared_ptr<Attempt> attempt, OutgoingRequest& request,
                            RequestFraming framing, std::shared_ptr<Probe> probe);
};

UpstreamClient::UpstreamClient() : impl_(std::make_unique<Impl>()) {}
UpstreamClient::~UpstreamClient() = default;

namespace {

// Puts a tracking stand-in for the request's body for the length of an exchange.
class TrackBodyReads {
 public:
  explicit TrackBodyReads(OutgoingRequest& request)
      : request_(request), original_(request.body), tracking_(request.body) {
    if (original_) request_.body = &tracking_;
  }
  ~TrackBodyReads() { request_.body = original_; }
  TrackBodyReads(const TrackBodyReads&) = delete;
  TrackBodyReads& operator=(const TrackBodyReads&) = delete;
  bool didRead() const { return original_ && tracking_.didRead(); }

 private:
  OutgoingRequest& request_;
  BodyReader* original_;
  ReadTrackingBody tracking_;
};

}  // namespace

awaitable<Result<UpstreamResponse>> UpstreamClient::exchange(OutgoingRequest& request,
                                                             CancelSignal& cancel,
                                                             InterimCallback onInterim) {
  if (auto checked = checkOutgoingRequest(request); !checked) co_return checked.takeError();
  impl_->http2Enabled.store(true);
  TrackBodyReads tracked(request);
  auto requestFacts = [&] {
    return RetryRequestFacts{hasRequestBody(request), isReplayable(request), tracked.didRead()};
  };

  // An HTTP/2 connection to the upstream that can take the request carries it. Connections are
  // found by the address their key was dialed with.
  bool http2Allowed = request.scheme == "https" && !requiresHttp1(request.header);
  if (http2Allowed) {
    std::string addr = canonicalAddr(request.scheme, request.host);
    auto outcome = co_await impl_->http2->roundTrip(addr, request, cancel, onInterim);
    if (!outcome.noConnection) co_return std::move(outcome.result);
  }

  HeaderMap extra;
  bool addedGzip = shouldRequestGzip(request);
  if (addedGzip) extra.set("Accept-Encoding", "gzip");

  while (true) {
    if (cancel.raised()) co_return canceledError();
    auto key = impl_->chooseRoute(request);
    if (!key) co_return key.takeError();
    auto conn = co_await impl_->pool->get(*key, cancel);
    if (!conn) co_return conn.takeError();
    if ((*conn)->http2) {
      // The new connection went to the HTTP/2 side; the request follows it there. When it cannot
      // take the request after all, another connection is opened.
      conn->reset();
      auto outcome = co_await impl_->http2->roundTrip(key->addr, request, cancel, onInterim);
      if (!outcome.noConnection) co_return std::move(outcome.result);
      if (RetryRequestFacts facts = requestFacts(); facts.hasBody && facts.bodyRead)
        co_return cannotRewindError();
      continue;
    }
    bool wasReused = (*conn)->reused;
    auto outcome =
        co_await impl_->roundTrip(std::move(*conn), request, extra, addedGzip, cancel, onInterim);
    if (outcome.response) co_return std::move(*outcome.response);
    const AttemptFailure& failure = outcome.failure;
    if (cancel.raised()) co_return canceledError();
    // A reused connection may have been closed by the upstream while idle: send again on another,
    // when nothing can have been half-done.
    Http1Failure facts{wasReused, failure.nothingWritten, failure.beforeResponse,
                       failure.serverClosedIdle};
    switch (decideHttp1Retry(facts, requestFacts())) {
      case RetryDecision::repeat:
        continue;
      case RetryDecision::cannotRewind:
        co_return cannotRewindError();
      case RetryDecision::fail:
        co_return failure.error;
    }
  }
}

awaitable<AttemptOutcome> UpstreamClient::Impl::roundTrip(std::shared_ptr<UpstreamConn> conn,
                                                          OutgoingRequest& request,
                                                          const HeaderMap& extra, bool addedGzip,
                                                          CancelSignal& cancel,
                                                          const InterimCallback& onInterim) {
  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(conn, executor);
  auto subscription = cancel.onRaise([attempt] {
    attempt->canceled = true;
    attempt->conn->close();
  });
  AttemptOutcome outcome;
  auto failWith = [&](Error error) -> AttemptOutcome {
    conn->close();
    AttemptOutcome out;
    out.failure.error = attempt->canceled ? canceledError() : std::move(error);
    return out;
  };

  // Body framing, reading ahead a byte where the method makes an empty body likely.
  std::shared_ptr<Probe> probe;
  ProbeOutcome probed = ProbeOutcome::notRun;
  if (needsBodyProbe(request)) {
    probe = std::make_shared<Probe>(executor);
    asio::co_spawn(executor, readProbe(probe, request.body), asio::detached);
    probe->event.expires_after(kProbeWait);
    co_await probe->event.async_wait(asio::as_tuple(use_awaitable));
    if (!probe->done)
      probed = ProbeOutcome::timedOut;
    else if (probe->result && *probe->result == 0)
      probed = ProbeOutcome::empty;
    else
      probed = ProbeOutcome::data;
  }
  RequestFraming framing = decideRequestFraming(request, probed);

  std::string head = composeRequestHead(request, framing, extra);
  uint64_t startWritten = conn->bytesWritten;
  if (attempt->canceled) {
    if (probe) co_await probe->wait();
    co_return failWith(canceledError());
  }
  if (conn->reused && conn->closedWhileIdle()) {
    if (probe) co_await probe->wait();
    auto out = failWith(makeError("http: server closed idle connection"));
    out.failure.serverClosedIdle = true;
    co_return out;
  }
  auto writeError = co_await conn->writeAll(asio::buffer(head));
  if (writeError) {
    if (probe) co_await probe->wait();
    bool nothingWritten = conn->bytesWritten == startWritten;
    auto out = failWith(writeFailureText(*conn, writeError, nothingWritten));
    out.failure.nothingWritten = nothingWritten && !attempt->canceled;
    co_return out;
  }

  if (framing.body != BodyFraming::none) {
    attempt->writerRunning = true;
    if (expectsContinue(request)) attempt->continueState = Attempt::Continue::waiting;
    asio::co_spawn(executor, writeBody(attempt, request, framing, probe), asio::detached);
  } else if (probe) {
    co_await probe->wait();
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
          readFailure = reader.error();
          break;
        }
      }
      conn->compact();
      auto [ec, n] = co_await conn->readSome(asio::buffer(conn->buffer.data() + conn->bufferEnd,
                                                          conn->buffer.size() - conn->bufferEnd));
      if (ec) {
        bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        readFailure = eof ? reader.endOfInput() : conn->readError(ec);
        break;
      }
      sawResponseBytes = true;
      conn->bufferEnd += n;
    }
    if (!complete) break;
    int status = reader.head().status;
    if (status >= 100 && status <= 199 && status != 101) {
      if (status == 100) attempt->releaseBody(true);
      if (onInterim) {
        std::exception_ptr thrown;
        try {
          co_await onInterim(status, reader.head().header);
        } catch (...) {
          thrown = std::current_exception();
        }
        if (thrown) {
          // The body writer still reads the request: it must be done before the request goes.
          conn->close();
          attempt->releaseBody(false);
          co_await attempt->waitWriter();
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
    std::optional<Error> writeFailedFirst = attempt->writerError;
    conn->close();
    attempt->releaseBody(false);
    co_await attempt->waitWriter();
    if (attempt->canceled) co_return failWith(canceledError());
    if (writeFailedFirst) co_return failWith(std::move(*writeFailedFirst));
    auto out = failWith(std::move(*readFailure));
    out.failure.beforeResponse = !sawResponseBytes;
    co_return out;
  }

  attempt->headReceived = true;
  ParsedResponseHead& parsed = reader.head();
  auto framed =
      frameResponse(request.method.empty() ? "GET" : request.method, request.close, parsed);
  if (!framed) {
    conn->close();
    attempt->releaseBody(false);
    co_await attempt->waitWriter();
    co_return failWith(framed.takeError());
  }
  bool closeAfter = framed->close;
  bool switched = parsed.status == 101;
  // A final answer that came before the body was sent: the body still goes out when the
  // connection stays open, and is dropped when it closes anyway.
  attempt->releaseBody(!closeAfter && !switched);
  if (attempt->writerRunning && (closeAfter || switched)) {
    attempt->stopWriter = true;
    attempt->stopWrites.emit(asio::cancellation_type::terminal);
  }
  co_await attempt->waitWriter();
  if (attempt->canceled) co_return failWith(canceledError());
  if (attempt->writerError) closeAfter = true;

  UpstreamResponse response;
  response.status = parsed.status;
  response.reason = std::move(parsed.reason);
  response.versionMajor = parsed.versionMajor;
  response.versionMinor = parsed.versionMinor;
  response.header = std::move(parsed.header);
  response.contentLength = framed->contentLength;
  for (const auto& name : framed->trailerNames) response.trailers->setValues(name, {});

  if (switched) {
    auto stream = std::make_unique<SwitchedStream>(attempt, std::move(subscription));
    response.body = std::make_unique<SwitchedBody>(stream.get());
    response.switched = std::move(stream);
    outcome.response = std::move(response);
    co_return outcome;
  }

  if (framed->kind == ResponseBodyKind::none) {
    subscription.reset();
    if (closeAfter)
      conn->close();
    else
      pool->put(conn);
    response.body = std::make_unique<EmptyBody>();
    outcome.response = std::move(response);
    co_return outcome;
  }

  auto body = std::make_unique<Http1Body>(attempt, pool, framed->kind, framed->length, closeAfter,
                                          response.trailers, std::move(subscription));
  attachResponseBody(response, std::move(body), addedGzip);
  outcome.response = std::move(response);
  co_return outcome;
}

awaitable<void> UpstreamClient::Impl::writeBody(std::shared_ptr<Attempt> attempt,
                                                OutgoingRequest& request, RequestFraming framing,
                                                std::shared_ptr<Probe> probe) {
  UpstreamConn& conn = *attempt->conn;
  auto finish = [&](std::optional<Error> error) {
    if (error && !attempt->writerError) {
      attempt->writerError = std::move(error);
      // Until the answer is in, a broken request leaves nothing worth reading.
      if (!attempt->headReceived) conn.close();
    }
    attempt->writerRunning = false;
    attempt->writerDone.cancel();
  };

  if (attempt->continueState == Attempt::Continue::waiting) {
    attempt->gate.expires_after(kContinueWait);
    co_await attempt->gate.async_wait(asio::as_tuple(use_awaitable));
    if (attempt->continueState == Attempt::Continue::waiting)
      attempt->continueState = Attempt::Continue::send;
  }
  bool dropped = attempt->continueState == Attempt::Continue::drop || conn.closed();

  std::unique_ptr<char[]> buffer(new char[kBodyCopyBuffer]);
  int64_t copied = 0;
  int64_t sent = 0;
  bool pendingProbeByte = false;
  if (probe) {
    co_await probe->wait();
    if (!probe->result) {
      if (!dropped) {
        finish(probe->result.takeError());
        co_return;
      }
    } else {
      pendingProbeByte = *probe->result == 1;
    }
  }
  if (dropped) {
    finish(std::nullopt);
    co_return;
  }

  auto send = [&](const char* data, size_t n) -> awaitable<std::optional<Error>> {
    error_code ec;
    switch (framing.body) {
      case BodyFraming::chunked: {
        std::string header = chunkHeader(n);  // the size line; data and CRLF follow
        std::array<asio::const_buffer, 3> parts{asio::buffer(header), asio::buffer(data, n),
                                                asio::buffer("\r\n", 2)};
        ec = co_await conn.writeAll(parts, attempt->stopWrites.slot());
        break;
      }
      case BodyFraming::contentLength: {
        int64_t room = framing.contentLength - sent;
        size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n)));
        if (take > 0)
          ec = co_await conn.writeAll(asio::buffer(data, take), attempt->stopWrites.slot());
        sent += static_cast<int64_t>(take);
        break;
      }
      default:
        ec = co_await conn.writeAll(asio::buffer(data, n), attempt->stopWrites.slot());
        break;
    }
    if (!ec) co_return std::nullopt;
    co_return writeFailureText(conn, ec, false);
  };

  if (pendingProbeByte) {
    ++copied;
    if (auto error = co_await send(&probe->byte, 1)) {
      finish(std::move(error));
      co_return;
    }
  }
  while (!attempt->stopWriter && !attempt->canceled) {
    auto n = co_await request.body->read(std::span<char>(buffer.get(), kBodyCopyBuffer));
    if (attempt->canceled) break;
    if (!n) {
      finish(n.takeError());
      co_return;
    }
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
    if (attempt->stopWriter) break;
    if (auto error = co_await send(buffer.get(), *n)) {
      finish(std::move(error));
      co_return;
    }
  }
  if (attempt->canceled) {
    finish(canceledError());
    co_return;
  }
  if (attempt->stopWriter) {
    finish(makeError("request body not sent: the connection closes"));
    co_return;
  }
  if (framing.body == BodyFraming::chunked) {
    auto ec = co_await conn.writeAll(asio::buffer("0\r\n\r\n", 5));
    if (ec) {
      finish(writeFailureText(conn, ec, false));
      co_return;
    }
  }
  if (framing.body == BodyFraming::contentLength && copied != framing.contentLength) {
    finish(makeError("http: ContentLength=" + std::to_string(framing.contentLength) +
                     " with Body length " + std::to_string(copied)));
    co_return;
  }
  finish(std::nullopt);
}

}  // namespace vyx
