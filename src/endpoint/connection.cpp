#include "endpoint/connection.h"

#include <boost/stacktrace.hpp>
#include <cstring>
#include <sstream>

#include "common/log.h"
#include "endpoint/connection_parts.h"
#include "endpoint/response_head.h"

namespace vyx {
namespace {

constexpr size_t headReadAllowance = (1 << 20) + 4096;  // 1,052,672
constexpr auto halfCloseWait = std::chrono::milliseconds(500);
constexpr std::string_view plainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

std::string endpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool looksLikeHttp(std::string_view header) {
  for (std::string_view prefix : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"})
    if (header == prefix) return true;
  return false;
}

// The first bytes of a connection decide whether a TLS handshake can follow at all.
struct FirstRecordCheck {
  std::string bytes;
  std::string failure;  // empty when the handshake may go on
  bool plainHttp = false;
};

awaitable<FirstRecordCheck> readFirstRecordHeader(tcp::socket& socket) {
  FirstRecordCheck check;
  // Take whatever has arrived, not just the five header bytes: a plain HTTP request is then read
  // whole before the answer, and the close that follows does not reset the connection.
  char chunk[4096];
  while (check.bytes.size() < 5) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (ec) {
      check.failure =
          ec == asio::error::eof ? (check.bytes.empty() ? "EOF" : "unexpected EOF") : ec.message();
      co_return check;
    }
    check.bytes.append(chunk, n);
  }
  unsigned char type = static_cast<unsigned char>(check.bytes[0]);
  unsigned version = (static_cast<unsigned char>(check.bytes[1]) << 8) |
                     static_cast<unsigned char>(check.bytes[2]);
  if ((type != 0x16 && type != 0x15) || version >= 0x1000) {
    check.plainHttp = looksLikeHttp(std::string_view(check.bytes).substr(0, 5));
    check.failure = check.plainHttp ? "client sent an HTTP request to an HTTPS server"
                                    : "tls: first record does not look like a TLS handshake";
  }
  co_return check;
}

// HTTP/1.0 closes unless it asks for keep-alive; any version closes on "close".
bool requestAsksToClose(const RequestHead& head) {
  bool hasClose = head.header.hasToken("Connection", "close");
  if (head.versionMajor == 1 && head.versionMinor == 0)
    return hasClose || !head.header.hasToken("Connection", "keep-alive");
  return hasClose;
}

std::string describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string stackDump() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  std::string text = out.str();
  if (text.size() > 65536) text.resize(65536);
  return text;
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<TlsStream> stream, std::string remote, std::string local)
    : tls(std::move(stream)),
      remoteAddr(std::move(remote)),
      localAddr(std::move(local)),
      readBuf_(BufferPool<connectionBufferSize + 1>::instance().take()),
      writeBuf_(BufferPool<connectionBufferSize>::instance().take()),
      watchGate_(std::make_shared<WatchGate>(WatchGate{this, 0})) {}

Connection::~Connection() {
  watchGate_->conn = nullptr;
}

void Connection::compactReadBuffer() {
  if (readStart_ == readEnd_) {
    readStart_ = readEnd_ = 0;
  } else if (readStart_ > 0) {
    std::memmove(readBuf_.get(), readBuf_.get() + readStart_, readEnd_ - readStart_);
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
}

awaitable<Result<size_t>> Connection::fill(size_t limit) {
  compactReadBuffer();
  size_t room = connectionBufferSize - readEnd_;
  if (room == 0) co_return makeError("http: read buffer full");
  room = std::min(room, limit);
  auto got = co_await tls->readSome(std::span<char>(readBuf_.get() + readEnd_, room));
  if (got) readEnd_ += *got;
  co_return got;
}

awaitable<Result<size_t>> Connection::readSome(std::span<char> out) {
  if (out.empty()) co_return size_t{0};
  if (readStart_ < readEnd_) {
    size_t n = std::min(out.size(), readEnd_ - readStart_);
    std::memcpy(out.data(), readBuf_.get() + readStart_, n);
    readStart_ += n;
    co_return n;
  }
  if (out.size() >= connectionBufferSize) co_return co_await tls->readSome(out);
  auto got = co_await fill();
  if (!got || *got == 0) co_return got;
  co_return co_await readSome(out);
}

awaitable<Status> Connection::write(std::span<const char> bytes) {
  if (writeError_) co_return *writeError_;
  while (bytes.size() > connectionBufferSize - writeLen_) {
    if (writeLen_ == 0) {
      // Nothing buffered: a large write goes straight out.
      Status sent = co_await tls->writeAll(bytes);
      if (!sent) {
        writeError_ = sent.error();
        if (runningRequestCancel) runningRequestCancel->raise();
      }
      co_return sent;
    }
    size_t n = connectionBufferSize - writeLen_;
    std::memcpy(writeBuf_.get() + writeLen_, bytes.data(), n);
    writeLen_ += n;
    bytes = bytes.subspan(n);
    Status flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  std::memcpy(writeBuf_.get() + writeLen_, bytes.data(), bytes.size());
  writeLen_ += bytes.size();
  co_return Status{};
}

awaitable<Status> Connection::flush() {
  if (writeError_) co_return *writeError_;
  if (writeLen_ == 0) co_return Status{};
  Status sent = co_await tls->writeAll(std::span<const char>(writeBuf_.get(), writeLen_));
  writeLen_ = 0;
  if (!sent) {
    writeError_ = sent.error();
    if (runningRequestCancel) runningRequestCancel->raise();
  }
  co_return sent;
}

void Connection::startWatch() {
  if (watchRunning_ || takenOver || !handlerRunning) return;
  watchRunning_ = true;
  armWatch();
}

void Connection::armWatch() {
  // A plain wait on the socket, no coroutine: the watch costs one readiness wait per request.
  tls->socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(
          watchCancel_.slot(),
          [gate = watchGate_, generation = watchGate_->generation](boost::system::error_code ec) {
            if (gate->conn != nullptr && gate->generation == generation) gate->conn->watchReady(ec);
          }));
}

void Connection::watchReady(boost::system::error_code ec) {
  if (!watchRunning_) return;
  // A socket closed under the watch ends it quietly; a failure, the end of the stream or a closure
  // alert means the client went away.
  bool clientGone = ec != asio::error::operation_aborted;
  if (!ec) {
    auto got = tls->readNow(std::span<char>(&watchByte_, 1));
    if (got && got->wouldBlock) {
      armWatch();  // part of a record: wait for the rest
      return;
    }
    if (got && got->n == 1) {
      // Held for the next request.
      compactReadBuffer();
      readBuf_[readEnd_++] = watchByte_;
      clientGone = false;
    }
  }
  watchRunning_ = false;
  if (clientGone && runningRequestCancel) runningRequestCancel->raise();
}

void Connection::stopWatch() {
  if (!watchRunning_) return;
  watchRunning_ = false;
  ++watchGate_->generation;
  watchCancel_.emit(asio::cancellation_type::terminal);
}

awaitable<void> Connection::closePlain() {
  (void)co_await flush();
  co_await tls->close();
}

awaitable<void> Connection::closeHalfThenWait() {
  (void)co_await flush();
  (void)co_await tls->closeWrite();
  asio::steady_timer wait(tls->socket().get_executor(), halfCloseWait);
  co_await wait.async_wait(asio::as_tuple(use_awaitable));
  tls->abort();
}

// ---- Serving ---------------------------------------------------------------------------------

namespace {

enum class ReadOutcome { request, closeSilently, answered };

// Reads one request head. On a bad head the endpoint's own answer is written and the connection
// closed here.
awaitable<ReadOutcome> readRequestHead(Connection& conn, RequestHeadReader& reader) {
  size_t allowance = headReadAllowance;
  while (true) {
    if (!conn.buffered().empty()) {
      auto step = reader.feed(conn.buffered());
      conn.consume(step.used);
      if (step.status == HeadStatus::complete) co_return ReadOutcome::request;
      if (step.status == HeadStatus::failed) {
        std::string answer = ownAnswerFor(reader.error());
        (void)co_await conn.tls->writeAll(answer);
        co_await conn.closePlain();
        co_return ReadOutcome::answered;
      }
    }
    if (allowance == 0) {
      std::string answer = requestHeaderFieldsTooLargeAnswer();
      (void)co_await conn.tls->writeAll(answer);
      co_await conn.closeHalfThenWait();
      co_return ReadOutcome::answered;
    }
    auto got = co_await conn.fill(allowance);
    if (!got) co_return ReadOutcome::closeSilently;  // a failed read gets no answer
    if (*got == 0) {
      if (!reader.started()) co_return ReadOutcome::closeSilently;
      std::string answer = ownAnswerFor(reader.endOfInput());
      (void)co_await conn.tls->writeAll(answer);
      co_await conn.closePlain();
      co_return ReadOutcome::answered;
    }
    allowance -= *got;
  }
}

// OPTIONS * is answered by the endpoint itself.
awaitable<void> answerServerWideOptions(ResponseState& writer, Request& request) {
  writer.header().set("Content-Length", "0");
  if (request.contentLength == 0) co_return;
  constexpr size_t limit = 4096;
  char scratch[limit + 1];
  size_t total = 0;
  while (true) {
    auto got = co_await request.body->read(std::span<char>(scratch, sizeof scratch));
    if (!got || *got == 0) break;
    total += *got;
    if (total > limit) {
      writer.markRequestTooLarge();
      break;
    }
  }
}

enum class AfterRequest { reuse, close, leave };

awaitable<AfterRequest> serveOneRequest(Connection& conn, RequestHeadReader& reader,
                                        const RequestHandler& handler) {
  RequestHead& head = reader.head();
  CancelSignal cancel;

  std::string expect = head.header.get("Expect");
  bool expectContinue = false;
  bool expectationFailed = false;
  if (!expect.empty()) {
    if (listHasToken(expect, "100-continue")) {
      expectContinue = (head.versionMajor > 1 || head.versionMinor >= 1) && head.contentLength != 0;
    } else {
      expectationFailed = true;
    }
    head.header.del("Expect");
  }

  RequestBody body(conn, head.contentLength, head.chunked, expectContinue);
  Request request;
  request.method = head.method;
  request.target = head.target;
  request.versionMajor = head.versionMajor;
  request.versionMinor = head.versionMinor;
  request.header = head.header;
  request.host = head.host;
  request.remoteAddr = conn.remoteAddr;
  request.localAddr = conn.localAddr;
  request.contentLength = head.contentLength;
  request.chunked = head.chunked;
  request.closeAfterReply = requestAsksToClose(head);
  request.body = &body;
  request.cancel = &cancel;

  ResponseState writer(conn, head, request, body, head.http2Preface);
  body.attach(&writer);
  conn.previousMethod = head.method;
  conn.runningRequestCancel = &cancel;

  std::exception_ptr failure;
  bool aborted = false;
  if (expectationFailed) {
    writer.header().set("Connection", "close");
    co_await writer.writeStatus(417, std::source_location::current());
  } else {
    conn.handlerRunning = true;
    if (body.sawEof()) conn.startWatch();
    try {
      if (head.method == "OPTIONS" && head.target == "*")
        co_await answerServerWideOptions(writer, request);
      else
        co_await handler(writer, request);
    } catch (const AbortRequest&) {
      aborted = true;
    } catch (...) {
      failure = std::current_exception();
    }
    conn.handlerRunning = false;
  }
  cancel.raise();

  if (failure || aborted) {
    if (failure) {
      logLine("http: panic serving " + conn.remoteAddr + ": " + describeFailure(failure) + "\n" +
              stackDump());
    }
    conn.runningRequestCancel = nullptr;
    if (conn.takenOver) co_return AfterRequest::leave;
    conn.stopWatch();
    body.close();
    co_await conn.closePlain();
    co_return AfterRequest::leave;
  }
  if (conn.takenOver) {
    conn.runningRequestCancel = nullptr;
    co_return AfterRequest::leave;
  }

  co_await writer.finish();
  conn.runningRequestCancel = nullptr;
  if (writer.shouldReuseConnection()) co_return AfterRequest::reuse;
  if (writer.needsHalfClose())
    co_await conn.closeHalfThenWait();
  else
    co_await conn.closePlain();
  co_return AfterRequest::close;
}

}  // namespace

awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tlsContext,
                                std::shared_ptr<const RequestHandler> handler) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string remoteAddr = ec ? std::string() : endpointText(remote);
  auto local = socket.local_endpoint(ec);
  std::string localAddr = ec ? std::string() : endpointText(local);

  FirstRecordCheck first = co_await readFirstRecordHeader(socket);
  if (!first.failure.empty()) {
    if (first.plainHttp) {
      co_await asio::async_write(socket, asio::buffer(plainHttpAnswer),
                                 asio::as_tuple(use_awaitable));
    }
    socket.close(ec);
    logLine("http: TLS handshake error from " + remoteAddr + ": " + first.failure);
    co_return;
  }

  auto tls = std::make_shared<TlsStream>(std::move(socket), tlsContext->native_handle());
  Status shaken = co_await tls->handshake(first.bytes);
  if (!shaken) {
    tls->abort();
    logLine("http: TLS handshake error from " + remoteAddr + ": " + shaken.error().text);
    co_return;
  }

  Connection conn(tls, remoteAddr, localAddr);
  while (true) {
    RequestHeadReader reader(conn.previousMethod == "POST");
    ReadOutcome outcome = co_await readRequestHead(conn, reader);
    if (outcome == ReadOutcome::closeSilently) {
      co_await conn.closePlain();
      co_return;
    }
    if (outcome == ReadOutcome::answered) co_return;
    bool preface = reader.head().http2Preface;
    AfterRequest next = co_await serveOneRequest(conn, reader, *handler);
    if (next != AfterRequest::reuse) co_return;
    if (preface) {
      co_await conn.closePlain();
      co_return;
    }
  }
}

}  // namespace vyx
