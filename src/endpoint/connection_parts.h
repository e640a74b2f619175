#pragma once
// The pieces one client connection is made of. Everything here runs on the service's one I/O
// thread.
#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "common/asio.h"
#include "common/http.h"
#include "endpoint/buffer_pool.h"
#include "endpoint/chunked.h"
#include "endpoint/request_head.h"
#include "endpoint/tls_stream.h"

namespace vyx {

inline constexpr size_t connectionBufferSize = 4096;
inline constexpr size_t responseBufferSize = 2048;
inline constexpr int64_t maxPostHandlerReadBytes = 256 << 10;  // 262,144

// The connection's buffered reader and writer around the TLS stream, the disconnect watch, and
// what it remembers between requests.
class Connection {
 public:
  Connection(std::shared_ptr<TlsStream> tls, std::string remoteAddr, std::string localAddr);
  ~Connection();

  // Read side. Bytes already buffered come first.
  std::string_view buffered() const { return {readBuf_.get() + readStart_, readEnd_ - readStart_}; }
  void consume(size_t n) { readStart_ += n; }
  // Reads more bytes into the buffer (at most `limit`); 0 at the end of the stream.
  awaitable<Result<size_t>> fill(size_t limit = SIZE_MAX);
  // Reads into `out`: buffered bytes first, large reads straight from the stream.
  awaitable<Result<size_t>> readSome(std::span<char> out);

  // Write side: through the 4,096-byte buffer. The first failure is kept, raises the running
  // request's cancellation and makes every later write fail.
  awaitable<Status> write(std::span<const char> bytes);
  awaitable<Status> writeText(std::string_view bytes) {
    return write(std::span<const char>(bytes));
  }
  awaitable<Status> flush();
  const std::optional<Error>& writeError() const { return writeError_; }

  // The disconnect watch: reads ahead at most one byte while a handler runs.
  void startWatch();
  void stopWatch();

  // Closing: plain (closure alert, close) or the half-close sequence (alert, 500 ms, close).
  awaitable<void> closePlain();
  awaitable<void> closeHalfThenWait();

  std::shared_ptr<TlsStream> tls;
  const std::string remoteAddr;
  const std::string localAddr;
  CancelSignal* runningRequestCancel = nullptr;
  bool takenOver = false;
  bool handlerRunning = false;  // the watch may only run while a handler does
  std::string previousMethod;

 private:
  // Waits for the socket to become readable; then watchReady looks at what came.
  void armWatch();
  void watchReady(boost::system::error_code ec);
  void compactReadBuffer();

  BufferPool<connectionBufferSize + 1>::Buffer readBuf_;  // one spare byte for the watch's byte
  size_t readStart_ = 0;
  size_t readEnd_ = 0;
  BufferPool<connectionBufferSize>::Buffer writeBuf_;
  size_t writeLen_ = 0;
  std::optional<Error> writeError_;

  bool watchRunning_ = false;
  asio::cancellation_signal watchCancel_;
  // Outlives the connection: a wait that was stopped may still complete after the connection
  // ended, and then finds `conn` cleared or a newer generation.
  struct WatchGate {
    Connection* conn = nullptr;
    uint64_t generation = 0;
  };
  std::shared_ptr<WatchGate> watchGate_;
  char watchByte_ = 0;
};

class ResponseState;

// The body of one request as the handler reads it: framing removed, the automatic
// 100 Continue on the first read, the watch started at its end.
class RequestBody final : public BodyReader {
 public:
  RequestBody(Connection& conn, int64_t contentLength, bool chunked, bool expectContinue);

  awaitable<Result<size_t>> read(std::span<char> buffer) override;
  void close() override { closed_ = true; }

  void attach(ResponseState* response) { response_ = response; }
  bool sawEof() const { return sawEof_; }
  bool closed() const { return closed_; }
  bool expectsContinue() const { return expectContinue_; }
  // The client is still waiting for 100 Continue before it sends the body.
  bool clientHoldsBody() const { return expectContinue_ && !continueSent_ && !sawEof_; }
  // Remaining declared bytes, -1 when unknown (chunked).
  int64_t knownRemaining() const { return chunked_ ? -1 : remaining_; }

  // Reads and drops up to `limit` bytes. Returns the bytes dropped, or an error; reaching the end
  // is reported through sawEof().
  awaitable<Result<int64_t>> discard(int64_t limit);

 private:
  awaitable<Result<size_t>> readFraming(std::span<char> buffer);

  Connection& conn_;
  ResponseState* response_ = nullptr;
  int64_t remaining_;
  bool chunked_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool sawEof_ = false;
  bool closed_ = false;
  ChunkedDecoder decoder_;
};

// The response writer of one request, and the framing of what it writes.
class ResponseState final : public ResponseWriter {
 public:
  ResponseState(Connection& conn, const RequestHead& head, Request& request, RequestBody& body,
                bool presetClose);

  HeaderMap& header() override { return handlerHeader_; }
  awaitable<void> writeStatus(int code, std::source_location where) override;
  awaitable<Result<size_t>> write(std::span<const char> bytes) override;
  awaitable<Status> flush() override;
  awaitable<Result<TakenOverConnection>> takeOver() override;

  // After the handler returns (unless it took the connection over).
  awaitable<void> finish();
  bool shouldReuseConnection() const;
  bool needsHalfClose() const { return requestTooLarge_ || bodyClosedEarly_; }
  // The body went over a limit the endpoint itself set (OPTIONS *).
  void markRequestTooLarge();

  bool canWriteContinue() const { return canWriteContinue_ && !conn_.takenOver; }
  void continueWritten() { canWriteContinue_ = false; }

 private:
  awaitable<Status> bufferedWrite(std::span<const char> bytes);
  awaitable<Status> flushResponseBuffer();
  awaitable<Status> chunkWrite(std::span<const char> bytes);
  awaitable<Status> sendHead(std::span<const char> firstBlock);
  awaitable<void> drainBeforeHead(bool& closeAfterReply);
  awaitable<void> closeBody();

  Connection& conn_;
  const RequestHead& head_;
  Request& request_;
  RequestBody& body_;
  bool isHead_;

  HeaderMap handlerHeader_;
  HeaderMap frozenHeader_;  // the map as it stood at the final status
  bool wroteStatus_ = false;
  int status_ = 0;
  bool headSent_ = false;
  bool chunking_ = false;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  bool handlerDone_ = false;
  bool closeAfterReply_ = false;
  bool requestTooLarge_ = false;
  bool bodyClosedEarly_ = false;
  bool canWriteContinue_ = true;
  std::optional<Error> responseError_;
  std::vector<std::string> declaredTrailers_;

  BufferPool<responseBufferSize>::Buffer responseBuf_;
  size_t responseLen_ = 0;
};

}  // namespace vyx
