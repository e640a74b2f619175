/*
 * Writes one response and settles whether its connection can serve another request. Small writes
 * gather in responseBuf_; chunkWrite takes what leaves it, sends the head first and frames the
 * bytes for the connection. The head is held back until then, so a handler that finishes early can
 * get an automatic Content-Length. Methods ending in AtOnce do the same work without suspending
 * and return nullopt when a coroutine has to take over. finish ends the response and settles the
 * request body, after which shouldReuseConnection gives the verdict. takeOver instead hands the
 * stream to the handler.
 */
#include "endpoint/response_writer.h"

#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "endpoint/response_framing.h"
#include "http1/status.h"

namespace vyx {
namespace {

const Error bodyNotAllowed =
    makeError("http: request method or response status code does not allow body");
const Error contentLengthExceeded = makeError("http: wrote more than the declared Content-Length");
const Error connectionTakenOver = makeError("http: connection has been hijacked");

// The connection after a takeover: already-read client bytes first, writes buffered in 4,096
// bytes until flushed.
class TakenOverStream final : public DuplexStream {
 public:
  TakenOverStream(std::shared_ptr<TlsStream> tls, std::string alreadyRead)
      : tls_(std::move(tls)), pending_(std::move(alreadyRead)) {}

  // Bytes not flushed by then are dropped, because close does not flush.
  ~TakenOverStream() override { close(); }

  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    if (closed_) co_return makeError("use of closed network connection");
    if (!pending_.empty()) {
      size_t n = std::min(buffer.size(), pending_.size());
      std::memcpy(buffer.data(), pending_.data(), n);
      pending_.erase(0, n);
      co_return n;
    }
    co_return co_await tls_->readSome(buffer);
  }

  awaitable<Status> writeAll(std::span<const char> bytes) override {
    if (closed_) co_return makeError("use of closed network connection");
    // With 4,000 bytes waiting, 200 more would exceed 4,096: the 4,000 go out first and the 200
    // are kept. A piece of 4,096 or more then skips the buffer, still in order because the flush
    // came first.
    if (buffer_.size() + bytes.size() > connectionBufferSize) {
      Status flushed = co_await flush();
      if (!flushed) co_return flushed;
      if (bytes.size() >= connectionBufferSize) co_return co_await tls_->writeAll(bytes);
    }
    buffer_.append(bytes.data(), bytes.size());
    co_return Status{};
  }

  awaitable<Status> flush() override {
    if (buffer_.empty()) co_return Status{};
    // Taken out before the write suspends, so bytes added meanwhile go to a fresh buffer and bytes
    // of a failed write are not sent again.
    std::string out;
    out.swap(buffer_);
    co_return co_await tls_->writeAll(out);
  }

  awaitable<Status> closeWrite() override {
    Status flushed = co_await flush();
    if (!flushed) co_return flushed;
    co_return co_await tls_->closeWrite();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    tls_->closeNow();
  }

 private:
  std::shared_ptr<TlsStream> tls_;
  std::string pending_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace

Http1ResponseWriter::Http1ResponseWriter(ClientConnection& conn, const RequestHead& head,
                                         Request& request, RequestBody& body, bool presetClose)
    : conn_(conn),
      head_(head),
      request_(request),
      body_(body),
      isHead_(head.method == "HEAD"),
      closeAfterReply_(presetClose),
      responseBuf_(BufferPool<responseBufferSize>::instance().take()) {}

awaitable<void> Http1ResponseWriter::writeStatus(int code, std::source_location where) {
  if (conn_.takenOver()) {
    logLine("http: response.WriteHeader on hijacked connection from " + conn_.remoteAddr() + " (" +
            where.file_name() + ":" + std::to_string(where.line()) + " " + where.function_name() +
            ")");
    co_return;
  }
  // Only the first final status counts; later calls do nothing. Interim ones do not set
  // wroteStatus_ and may be repeated before it.
  if (wroteStatus_) co_return;
  if (code < 100 || code > 999)
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  if (code >= 100 && code <= 199 && code != 101) {
    // The handler has answered the expectation itself, so RequestBody must not send a second 100.
    if (code == 100) canWriteContinue_ = false;
    std::string interim = interimHead(request_.atLeast(1, 1), code, handlerHeader_);
    (void)co_await conn_.write(interim, true);
    co_return;
  }
  wroteStatus_ = true;
  status_ = code;
  canWriteContinue_ = false;
  std::string length = handlerHeader_.get("Content-Length");
  if (!length.empty()) {
    long long value = -1;
    // The digit test refuses forms such as "+5" or "12x". A refused value is removed from the map,
    // and the response is then framed as if no length were set.
    bool digits = length.find_first_not_of("0123456789") == std::string::npos;
    if (digits && parseInt64(length, value) && value >= 0)
      declaredLength_ = value;
    else
      handlerHeader_.del("Content-Length");
  }
  headReadsHandlerHeader_ = true;
}

// Asking for the map after the final status may mean changes, such as trailer values, that must
// not show up in a head not sent yet. The first such call copies the fields to frozenHeader_ for
// the head; a handler that does not ask again costs no copy.
HeaderMap& Http1ResponseWriter::header() {
  if (headReadsHandlerHeader_) {
    headReadsHandlerHeader_ = false;
    if (!headSent_) frozenHeader_ = handlerHeader_;
  }
  return handlerHeader_;
}

awaitable<Result<size_t>> Http1ResponseWriter::write(std::span<const char> bytes) {
  if (conn_.takenOver()) co_return connectionTakenOver;
  canWriteContinue_ = false;
  if (!wroteStatus_) co_await writeStatus(200, std::source_location::current());
  if (bytes.empty()) co_return size_t{0};
  if (!bodyAllowedForStatus(status_)) co_return bodyNotAllowed;
  // Counted before the check, so a refused write spoils the total: with 5 declared, 3 written and
  // 4 more offered, the 4 are refused, written_ is 7, and shouldReuseConnection sees the mismatch.
  written_ += static_cast<int64_t>(bytes.size());
  if (declaredLength_ != -1 && written_ > declaredLength_) co_return contentLengthExceeded;
  if (!responseError_ && bytes.size() <= responseBufferSize - responseLen_) {
    // Fits in the response buffer: no coroutine for the usual small write.
    std::memcpy(responseBuf_.get() + responseLen_, bytes.data(), bytes.size());
    responseLen_ += bytes.size();
    co_return bytes.size();
  }
  Status stored = co_await bufferedWrite(bytes);
  if (!stored) co_return stored.takeError();
  co_return bytes.size();
}

std::optional<Result<size_t>> Http1ResponseWriter::writeAtOnce(std::span<const char> bytes) {
  if (conn_.takenOver() || !wroteStatus_) return std::nullopt;
  canWriteContinue_ = false;
  if (bytes.empty()) return size_t{0};
  if (!bodyAllowedForStatus(status_)) return bodyNotAllowed;
  // Has to come before written_ grows, so that write can take the same bytes after nullopt without
  // counting them twice.
  if (responseError_ || bytes.size() > responseBufferSize - responseLen_) return std::nullopt;
  written_ += static_cast<int64_t>(bytes.size());
  if (declaredLength_ != -1 && written_ > declaredLength_) return contentLengthExceeded;
  std::memcpy(responseBuf_.get() + responseLen_, bytes.data(), bytes.size());
  responseLen_ += bytes.size();
  return bytes.size();
}

awaitable<Status> Http1ResponseWriter::flush() {
  if (conn_.takenOver()) co_return connectionTakenOver;
  if (!wroteStatus_) co_await writeStatus(200, std::source_location::current());
  Status flushed = co_await flushResponseBuffer();
  if (!flushed) co_return flushed;
  if (!headSent_) {
    flushed = co_await sendHead({});
    if (!flushed) co_return flushed;
  }
  co_return co_await conn_.flush();
}

// The 2,048-byte response buffer in front of the framing: a write larger than what is free goes
// out in pieces, and one larger than the whole buffer skips it when it is empty.
awaitable<Status> Http1ResponseWriter::bufferedWrite(std::span<const char> bytes) {
  if (responseError_) co_return *responseError_;
  // With 2,000 of 2,048 bytes used, a write of 100 puts 48 in, flushes, and keeps the other 52. A
  // write of 2,048 bytes into an empty buffer still fits and is kept.
  while (bytes.size() > responseBufferSize - responseLen_) {
    if (responseLen_ == 0) {
      Status sent = co_await chunkWrite(bytes);
      if (!sent) responseError_ = sent.error();
      co_return sent;
    }
    size_t n = responseBufferSize - responseLen_;
    std::memcpy(responseBuf_.get() + responseLen_, bytes.data(), n);
    responseLen_ += n;
    bytes = bytes.subspan(n);
    Status flushed = co_await flushResponseBuffer();
    if (!flushed) co_return flushed;
  }
  std::memcpy(responseBuf_.get() + responseLen_, bytes.data(), bytes.size());
  responseLen_ += bytes.size();
  co_return Status{};
}

awaitable<Status> Http1ResponseWriter::flushResponseBuffer() {
  if (responseError_) co_return *responseError_;
  if (responseLen_ == 0) co_return Status{};
  Status sent = co_await chunkWrite(std::span<const char>(responseBuf_.get(), responseLen_));
  // Emptied even on failure; the error kept in responseError_ makes later buffered writes fail.
  responseLen_ = 0;
  if (!sent) responseError_ = sent.error();
  co_return sent;
}

std::optional<Status> Http1ResponseWriter::flushResponseBufferAtOnce() {
  if (responseError_) return *responseError_;
  if (responseLen_ == 0) return Status{};
  std::optional<Status> sent =
      chunkWriteAtOnce(std::span<const char>(responseBuf_.get(), responseLen_));
  // The buffer stays as it was, so flushResponseBuffer can send the same bytes.
  if (!sent) return std::nullopt;
  responseLen_ = 0;
  if (!*sent) responseError_ = sent->error();
  return sent;
}

awaitable<Status> Http1ResponseWriter::chunkWrite(std::span<const char> bytes) {
  if (!headSent_) {
    Status sent = co_await sendHead(bytes);
    if (!sent) co_return sent;
  } else if (!unsentHead_.empty()) {
    // A head that chunkWriteAtOnce composed but could not store goes out before the body bytes.
    std::string head = std::exchange(unsentHead_, {});
    Status sent = co_await conn_.write(head);
    if (!sent) co_return sent;
  }
  if (isHead_) co_return Status{};  // HEAD bodies are dropped
  std::string_view data(bytes.data(), bytes.size());
  if (!chunking_) co_return co_await conn_.write(data);
  // A chunk of size 0 would tell the client that the body is over.
  if (bytes.empty()) co_return Status{};
  std::string size = chunkHeader(bytes.size());
  ClientConnection::Pieces chunk{{size, data, "\r\n"}, 3};
  Status sent = co_await conn_.write(chunk);
  if (!sent) conn_.abort();  // a broken chunk stream must not be continued
  co_return sent;
}

// nullopt means the bytes were not taken and chunkWrite has to be called with them. It can pick up
// at three points: before the head, with a composed head waiting in unsentHead_, or with the head
// stored and the bytes not. This relies on bufferAtOnce taking everything or nothing.
std::optional<Status> Http1ResponseWriter::chunkWriteAtOnce(std::span<const char> bytes) {
  if (!headSent_) {
    ResponseHeadInput input = headInput(bytes);
    if (drainsBeforeHead(input)) return std::nullopt;
    headSent_ = true;
    std::string head = composeHead(input);
    std::optional<Status> stored = conn_.bufferAtOnce(head);
    if (!stored) {
      unsentHead_ = std::move(head);
      return std::nullopt;
    }
    if (!*stored) return stored;
  } else if (!unsentHead_.empty()) {
    return std::nullopt;
  }
  if (isHead_) return Status{};
  std::string_view data(bytes.data(), bytes.size());
  if (!chunking_) return conn_.bufferAtOnce(data);
  if (bytes.empty()) return Status{};
  std::string size = chunkHeader(bytes.size());
  std::optional<Status> sent =
      conn_.bufferAtOnce(ClientConnection::Pieces{{size, data, "\r\n"}, 3});
  if (sent && !*sent) conn_.abort();
  return sent;
}

// Reads and drops what the handler left of the request body, so the connection can be reused;
// decides closing when that is not possible.
awaitable<void> Http1ResponseWriter::drainBeforeHead(bool& closeAfterReply) {
  if (body_.expectsContinue()) co_return;  // only reached with the body read to its end
  if (body_.closed()) {
    if (!body_.sawEof()) closeAfterReply = true;
    co_return;
  }
  // The handler is still reading the body; what is left of it is settled when the response ends.
  if (fullDuplex_) co_return;
  int64_t remaining = body_.knownRemaining();
  // Chunked bodies report -1, pass this test and are measured by reading.
  if (remaining >= maxPostHandlerReadBytes) {
    requestTooLarge_ = true;
    co_return;
  }
  // One byte over the limit, so a chunked body of exactly maxPostHandlerReadBytes is read on to
  // its final chunk and does not count as too large.
  auto dropped = co_await body_.discard(maxPostHandlerReadBytes + 1);
  if (!dropped) {
    closeAfterReply = true;
  } else if (!body_.sawEof()) {
    requestTooLarge_ = true;
  }
}

ResponseHeadInput Http1ResponseWriter::headInput(std::span<const char> firstBlock) const {
  ResponseHeadInput input;
  input.request.method = head_.method;
  input.request.versionMajor = head_.versionMajor;
  input.request.versionMinor = head_.versionMinor;
  input.request.wantsClose = request_.closeAfterReply;
  input.request.wantsHttp10KeepAlive = head_.wantsHttp10KeepAlive;
  input.request.expectContinueUnread = body_.expectsContinue() && !body_.sawEof();
  input.header = headReadsHandlerHeader_ ? &handlerHeader_ : &frozenHeader_;
  input.status = status_;
  input.declaredLength = declaredLength_;
  input.handlerDone = handlerDone_;
  input.firstBlock = std::string_view(firstBlock.data(), firstBlock.size());
  input.closeAfterReply = closeAfterReply_;
  input.requestTooLarge = requestTooLarge_;
  input.now = std::chrono::system_clock::now();
  return input;
}

// True means the head may have to wait for the client's body, which is why chunkWriteAtOnce gives
// up then. A connection that closes anyway is not worth draining.
bool Http1ResponseWriter::drainsBeforeHead(const ResponseHeadInput& input) const {
  // Most requests have no body left to drain, and they skip the closing rules here.
  return request_.contentLength != 0 && !requestTooLarge_ && !closesBeforeDrain(input);
}

std::string Http1ResponseWriter::composeHead(const ResponseHeadInput& input) {
  ResponseHead composed = composeResponseHead(input);
  chunking_ = composed.chunked;
  closeAfterReply_ = composed.closeAfterReply;
  // An automatic length counts as declared from here on, so shouldReuseConnection compares it with
  // written_ too.
  if (declaredLength_ == -1) declaredLength_ = composed.contentLength;
  declaredTrailers_ = std::move(composed.declaredTrailers);
  return std::move(composed.bytes);
}

awaitable<Status> Http1ResponseWriter::sendHead(std::span<const char> firstBlock) {
  headSent_ = true;
  ResponseHeadInput input = headInput(firstBlock);
  if (drainsBeforeHead(input)) {
    bool close = false;
    co_await drainBeforeHead(close);
    // input was filled in before the drain, so what the drain found has to be carried over by
    // hand.
    input.closeAfterReply = input.closeAfterReply || close;
    input.requestTooLarge = requestTooLarge_;
  }
  std::string head = composeHead(input);
  if (auto stored = conn_.bufferAtOnce(head)) co_return *stored;
  co_return co_await conn_.write(head);
}

void Http1ResponseWriter::markRequestTooLarge() {
  closeAfterReply_ = true;
  requestTooLarge_ = true;
  if (!wroteStatus_) handlerHeader_.set("Connection", "close");
}

awaitable<Result<TakenOverConnection>> Http1ResponseWriter::takeOver() {
  if (conn_.takenOver()) co_return connectionTakenOver;
  // Without a final status no head is sent, and the handler writes its whole response on the
  // stream.
  if (wroteStatus_) {
    // The head goes out; body bytes still in the response buffer are dropped.
    responseLen_ = 0;
    if (!headSent_) (void)co_await sendHead({});
    (void)co_await conn_.flush();
  }
  ClientConnection::TakenOver connection = conn_.takeOver();
  TakenOverConnection taken;
  taken.stream =
      std::make_unique<TakenOverStream>(connection.tls, std::move(connection.alreadyRead));
  co_return taken;
}

awaitable<void> Http1ResponseWriter::closeBody() {
  if (body_.sawEof()) {
    body_.close();
    co_return;
  }
  // The handler gave the body up before its end (after the head went out, or the head would have
  // said so): the rest is not read, and the connection cannot carry another request.
  if (body_.closed()) {
    closeAfterReply_ = true;
    co_return;
  }
  // A request that asked to close gets no draining; the connection ends anyway. Nor does one
  // whose client still waits for 100 Continue: that body never comes, and waiting for it would
  // hold the connection open forever.
  if (request_.closeAfterReply || body_.clientHoldsBody()) {
    // If the client is still waiting, closing was already settled when the head was composed:
    // expectContinueUnread was true then.
    body_.close();
    co_return;
  }
  int64_t remaining = body_.knownRemaining();
  if (remaining > maxPostHandlerReadBytes) {
    bodyClosedEarly_ = true;
  } else {
    auto dropped = co_await body_.discard(maxPostHandlerReadBytes);
    // Using up the whole limit counts as closed early, without asking whether the end was reached.
    if (dropped && *dropped == maxPostHandlerReadBytes) bodyClosedEarly_ = true;
    if (!dropped) bodyClosedEarly_ = true;
  }
  body_.close();
}

awaitable<void> Http1ResponseWriter::finish() {
  // Set before anything is flushed, since composing the head with handlerDone is what allows the
  // automatic Content-Length.
  handlerDone_ = true;
  if (!wroteStatus_) co_await writeStatus(200, std::source_location::current());
  // A small response usually goes into the connection's buffer without a coroutine.
  if (responseLen_ != 0 && !flushResponseBufferAtOnce()) (void)co_await flushResponseBuffer();
  // A response without body bytes gets its head here, for a plain 200 with Content-Length: 0. If
  // the composed head does not fit, chunkWrite sends it from unsentHead_.
  if (!headSent_ && !chunkWriteAtOnce({})) (void)co_await chunkWrite({});
  if (chunking_) {
    // Trailers: the names Trailer announced at the final status, and "Trailer:"-prefixed names.
    HeaderMap trailers;
    // Values come from the handler's live map and not the frozen one, so they can be set after the
    // head has gone out.
    for (const auto& name : declaredTrailers_) {
      if (const auto* values = handlerHeader_.values(name))
        for (const auto& v : *values) trailers.add(name, v);
    }
    for (const auto& [name, values] : handlerHeader_) {
      // 8 is the length of "Trailer:", so "Trailer:X-Sum" is sent as X-Sum.
      if (name.rfind("Trailer:", 0) == 0)
        for (const auto& v : values) trailers.add(name.substr(8), v);
    }
    std::string last = lastChunk(trailers);
    if (!conn_.bufferAtOnce(last)) (void)co_await conn_.write(last);
  }
  // Flushed before closeBody, which may wait for the client to send the rest of its body.
  if (!conn_.flushAtOnce()) (void)co_await conn_.flush();
  conn_.endWatch();
  if (body_.sawEof())
    body_.close();  // what closeBody does for a body read to its end, without its coroutine
  else
    co_await closeBody();
}

bool Http1ResponseWriter::shouldReuseConnection() const {
  if (closeAfterReply_) return false;
  // With 10 declared and 4 written the client would take the next response's first 6 bytes as
  // body. HEAD and bodiless statuses may state a length without sending a body, so they are
  // exempt.
  if (!isHead_ && declaredLength_ != -1 && bodyAllowedForStatus(status_) &&
      declaredLength_ != written_)
    return false;
  if (conn_.writeError()) return false;
  if (bodyClosedEarly_) return false;
  return true;
}

}  // namespace vyx
