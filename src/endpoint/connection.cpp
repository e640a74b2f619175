#include "endpoint/connection.h"

#include <boost/stacktrace.hpp>
#include <cstring>
#include <sstream>

#include "common/log.h"
#include "endpoint/client_connection.h"
#include "endpoint/request_body.h"
#include "endpoint/response_writer.h"
#include "http1/request_head.h"

namespace vyx {
namespace {

constexpr size_t headReadAllowance = (1 << 20) + 4096;  // 1,052,672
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

// ---- Serving ---------------------------------------------------------------------------------

namespace {

enum class ReadOutcome { request, closeSilently, answered };

// Feeds the reader what the connection has buffered.
HeadStatus feedBuffered(ClientConnection& conn, RequestHeadReader& reader) {
  if (conn.buffered().empty()) return HeadStatus::needMore;
  auto step = reader.feed(conn.buffered());
  conn.consume(step.used);
  return step.status;
}

// Where the reading of a request head stands.
struct HeadProgress {
  size_t allowance = headReadAllowance;  // bytes still allowed
  HeadStatus status = HeadStatus::needMore;
};

// Reads the rest of one request head. On a bad head the endpoint's own answer is written and the
// connection closed here.
awaitable<ReadOutcome> readRequestHead(ClientConnection& conn, RequestHeadReader& reader,
                                       HeadProgress progress) {
  // Records the TLS layer queued in answer to what was read go out first.
  if (conn.tlsAnswersQueued() && !co_await conn.sendTlsAnswers())
    co_return ReadOutcome::closeSilently;
  while (true) {
    if (progress.status == HeadStatus::complete) co_return ReadOutcome::request;
    if (progress.status == HeadStatus::failed) {
      std::string answer = ownAnswerFor(reader.error());
      (void)co_await conn.writeUnbuffered(answer);
      co_await conn.closePlain();
      co_return ReadOutcome::answered;
    }
    if (progress.allowance == 0) {
      std::string answer = requestHeaderFieldsTooLargeAnswer();
      (void)co_await conn.writeUnbuffered(answer);
      co_await conn.closeHalfThenWait();
      co_return ReadOutcome::answered;
    }
    auto got = co_await conn.fill(progress.allowance);
    if (!got) co_return ReadOutcome::closeSilently;  // a failed read gets no answer
    if (*got == 0) {
      if (!reader.started()) co_return ReadOutcome::closeSilently;
      std::string answer = ownAnswerFor(reader.endOfInput());
      (void)co_await conn.writeUnbuffered(answer);
      co_await conn.closePlain();
      co_return ReadOutcome::answered;
    }
    progress.allowance -= *got;
    progress.status = feedBuffered(conn, reader);
  }
}

// The start of readRequestHead without a coroutine: the outcome when the head is whole after at
// most one read that needs no wait, as nearly every head is; nullopt when readRequestHead has to
// go on from `progress`.
std::optional<ReadOutcome> readRequestHeadAtOnce(ClientConnection& conn, RequestHeadReader& reader,
                                                 HeadProgress& progress) {
  progress.status = feedBuffered(conn, reader);
  if (progress.status == HeadStatus::needMore) {
    std::optional<Result<size_t>> got = conn.fillAtOnce(progress.allowance);
    if (got && !*got) return ReadOutcome::closeSilently;  // a failed read gets no answer
    if (got && **got > 0) {
      progress.allowance -= **got;
      progress.status = feedBuffered(conn, reader);
    }
    // The end of the stream is readRequestHead's to answer: its read finds the end again.
  }
  if (progress.status == HeadStatus::complete && !conn.tlsAnswersQueued())
    return ReadOutcome::request;
  return std::nullopt;
}

// OPTIONS * is answered by the endpoint itself.
awaitable<void> answerServerWideOptions(Http1ResponseWriter& writer, Request& request) {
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

awaitable<AfterRequest> serveOneRequest(ClientConnection& conn, RequestHeadReader& reader,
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
  request.closeAfterReply = requestAsksToClose(head);
  // The head's map, target and host are not looked at again: the request takes them over. The
  // writer keeps reading the head's method, version and keep-alive wish.
  request.method = head.method;
  request.target = std::move(head.target);
  request.versionMajor = head.versionMajor;
  request.versionMinor = head.versionMinor;
  request.header = std::move(head.header);
  request.host = std::move(head.host);
  request.remoteAddr = conn.remoteAddr();
  request.localAddr = conn.localAddr();
  request.clientSocket = conn.clientSocket();
  request.contentLength = head.contentLength;
  request.chunked = head.chunked;
  request.body = &body;
  request.cancel = &cancel;

  Http1ResponseWriter writer(conn, head, request, body, head.http2Preface);
  body.attach(&writer);
  conn.setRunningRequest(&cancel);

  std::exception_ptr failure;
  bool aborted = false;
  if (expectationFailed) {
    writer.header().set("Connection", "close");
    co_await writer.writeStatus(417, std::source_location::current());
  } else {
    conn.setHandlerRunning(true);
    if (body.sawEof()) conn.startWatch();
    try {
      if (request.method == "OPTIONS" && request.target == "*")
        co_await answerServerWideOptions(writer, request);
      else
        co_await handler(writer, request);
    } catch (const AbortRequest&) {
      aborted = true;
    } catch (...) {
      failure = std::current_exception();
    }
    conn.setHandlerRunning(false);
  }
  cancel.raise();

  if (failure || aborted) {
    if (failure) {
      logLine("http: panic serving " + conn.remoteAddr() + ": " + describeFailure(failure) + "\n" +
              stackDump());
    }
    conn.setRunningRequest(nullptr);
    if (conn.takenOver()) co_return AfterRequest::leave;
    conn.stopWatch();
    body.close();
    co_await conn.closePlain();
    co_return AfterRequest::leave;
  }
  if (conn.takenOver()) {
    conn.setRunningRequest(nullptr);
    co_return AfterRequest::leave;
  }

  co_await writer.finish();
  conn.setRunningRequest(nullptr);
  if (writer.shouldReuseConnection()) co_return AfterRequest::reuse;
  if (writer.needsHalfClose())
    co_await conn.closeHalfThenWait();
  else
    co_await conn.closePlain();
  co_return AfterRequest::close;
}

// The TLS handshake, after a look at the connection's first bytes: the stream, or nullptr when the
// connection has ended. A coroutine of its own, so that what the handshake needed is released
// when it is done.
awaitable<std::shared_ptr<TlsStream>> acceptTls(tcp::socket socket, SSL_CTX* context,
                                                const std::string& remoteAddr) {
  FirstRecordCheck first = co_await readFirstRecordHeader(socket);
  if (!first.failure.empty()) {
    if (first.plainHttp) {
      co_await asio::async_write(socket, asio::buffer(plainHttpAnswer),
                                 asio::as_tuple(use_awaitable));
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    logLine("http: TLS handshake error from " + remoteAddr + ": " + first.failure);
    co_return nullptr;
  }

  auto tls = std::make_shared<TlsStream>(std::move(socket), context);
  Status shaken = co_await tls->handshake(first.bytes);
  if (!shaken) {
    tls->abort();
    logLine("http: TLS handshake error from " + remoteAddr + ": " + shaken.error().text);
    co_return nullptr;
  }
  co_return tls;
}

// One request: its head read, then served. A coroutine of its own, so that a connection waiting
// for its next request holds no request state. Gives whether the connection stays open for more.
awaitable<bool> serveNextRequest(ClientConnection& conn, bool& previousWasPost,
                                 const RequestHandler& handler) {
  RequestHeadReader reader(previousWasPost);
  HeadProgress progress;
  std::optional<ReadOutcome> outcome = readRequestHeadAtOnce(conn, reader, progress);
  if (!outcome) outcome = co_await readRequestHead(conn, reader, progress);
  if (*outcome == ReadOutcome::closeSilently) {
    co_await conn.closePlain();
    co_return false;
  }
  if (*outcome == ReadOutcome::answered) co_return false;
  bool preface = reader.head().http2Preface;
  previousWasPost = reader.head().method == "POST";
  AfterRequest next = co_await serveOneRequest(conn, reader, handler);
  if (next != AfterRequest::reuse) co_return false;
  if (preface) {
    co_await conn.closePlain();
    co_return false;
  }
  co_return true;
}

}  // namespace

awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tlsContext,
                                std::shared_ptr<const RequestHandler> handler) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string remoteAddr = ec ? std::string() : endpointText(remote);
  auto local = socket.local_endpoint(ec);
  std::string localAddr = ec ? std::string() : endpointText(local);

  std::shared_ptr<TlsStream> tls =
      co_await acceptTls(std::move(socket), tlsContext->native_handle(), remoteAddr);
  if (!tls) co_return;

  ClientConnection conn(std::move(tls), remoteAddr, localAddr);
  bool previousWasPost = false;
  while (true) {
    if (conn.buffered().empty()) {
      Status ready = co_await conn.waitForMore();
      if (!ready) {  // a failed read gets no answer
        co_await conn.closePlain();
        co_return;
      }
    }
    if (!co_await serveNextRequest(conn, previousWasPost, *handler)) co_return;
  }
}

}  // namespace vyx
