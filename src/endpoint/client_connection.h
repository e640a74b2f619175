#pragma once
// One client connection after its TLS handshake: a buffered reader and writer on the TLS stream,
// the disconnect watch, and the two ways of closing. Everything here runs on the connection's event
// loop, one thread. Several tasks of one request may write to it (the response writer, the
// automatic 100 Continue while the request body is read); they take turns, so that each write goes
// out whole and in order, and no write starts while another is suspended.
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/buffer_pool.h"
#include "common/cancel_signal.h"
#include "common/error.h"
#include "endpoint/tls_stream.h"

namespace vyx {

inline constexpr size_t connectionBufferSize = 4096;

class ClientConnection {
 public:
  ClientConnection(std::shared_ptr<TlsStream> tls, std::string remoteAddr, std::string localAddr);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  const std::string& remoteAddr() const { return remoteAddr_; }  // "127.0.0.1:54321"
  const std::string& localAddr() const { return localAddr_; }
  // The peer check's note of the client's socket, kept for the connection's life.
  uint64_t* clientSocket() { return &clientSocket_; }

  // ---- reading: bytes already buffered come first ----
  std::string_view buffered() const { return {readBuf_.get() + readStart_, readEnd_ - readStart_}; }
  void consume(size_t n) { readStart_ += n; }
  // Reads more bytes into the buffer (at most `limit`); 0 at the end of the stream.
  awaitable<Result<size_t>> fill(size_t limit = SIZE_MAX);
  // fill() done at once when the bytes are there; nullopt, with nothing read, when it would wait.
  // Records the TLS layer queued in answer to what it read wait for sendTlsAnswers().
  std::optional<Result<size_t>> fillAtOnce(size_t limit);
  bool tlsAnswersQueued() const { return tls_->outputQueued(); }
  awaitable<Status> sendTlsAnswers() { return tls_->flushQueued(); }
  // With nothing buffered: waits until the client sends more (or closes), holding no read buffer
  // and no spare TLS memory meanwhile.
  awaitable<Status> waitForMore();
  // Reads into `out`: buffered bytes first, large reads straight from the stream.
  awaitable<Result<size_t>> readSome(std::span<char> out);

  // ---- writing, through the 4,096-byte buffer, one writer at a time ----
  // Up to three pieces that go out as one write (a chunk: size line, data, CRLF).
  struct Pieces {
    std::array<std::string_view, 3> parts{};
    size_t count = 0;
  };
  // The pieces go into the buffer one after the other, with nothing else between them; a full
  // buffer is sent on the way. With `flush`, everything buffered is sent before the call returns.
  // The first failure is kept, raises the running request's cancellation and fails every later
  // write.
  awaitable<Status> write(Pieces pieces, bool flush = false);
  awaitable<Status> write(std::string_view bytes, bool flush = false) {
    return write(Pieces{{bytes}, 1}, flush);
  }
  awaitable<Status> flush() { return write(Pieces{}, true); }
  // The usual write, done at once without a coroutine when the pieces fit in the buffer and no
  // other writer has the turn (as write() without flush would do it); nullopt, with nothing
  // written, when it has to go through write().
  std::optional<Status> bufferAtOnce(Pieces pieces);
  std::optional<Status> bufferAtOnce(std::string_view bytes) {
    return bufferAtOnce(Pieces{{bytes}, 1});
  }
  // flush() done at once when nothing has to wait; nullopt when something has to, and flush()
  // then does the rest.
  std::optional<Status> flushAtOnce();
  // Straight onto the connection, not through the buffer: the endpoint's own error answers.
  awaitable<Status> writeUnbuffered(std::string_view bytes);
  const std::optional<Error>& writeError() const { return writeError_; }

  // ---- the request being served ----
  // Its cancellation, raised by a failed write and by the watch; null between requests.
  void setRunningRequest(CancelSignal* cancel);
  // The watch may only run while a handler does.
  void setHandlerRunning(bool running) { handlerRunning_ = running; }

  // The disconnect watch: reads ahead at most one byte while a handler runs. Stopping cancels its
  // wait; ending it at the close of a request hands a wait still pending to the next read instead.
  void startWatch();
  void stopWatch();
  void endWatch();

  // Ends the endpoint's use of the connection: the watch stops, and the caller gets the stream and
  // the client bytes already read.
  struct TakenOver {
    std::shared_ptr<TlsStream> tls;
    std::string alreadyRead;
  };
  TakenOver takeOver();
  bool takenOver() const { return takenOver_; }

  // Closing: plain (closure alert, close), the half-close sequence (alert, 500 ms, close), or at
  // once without the alert (a response that cannot be completed).
  awaitable<void> closePlain();
  awaitable<void> closeHalfThenWait();
  void abort();

 private:
  // Turns of the writers: the first takes the turn at once, later ones wait in order.
  awaitable<void> waitForWriteTurn();
  void giveUpWriteTurn();
  class WriteTurn;
  // Called only by the writer whose turn it is.
  awaitable<Status> bufferBytes(std::string_view bytes);
  // Copies the bytes into the buffer when they fit in what is free; false, with nothing copied,
  // when they do not.
  bool bufferIfRoom(std::string_view bytes);
  // Where the next buffered byte goes; takes a buffer when the connection holds none.
  char* writeSpace();
  awaitable<Status> sendBuffer();
  awaitable<Status> sendDirect(std::string_view bytes);
  void noteWriteFailure(const Error& error);

  // Waits for the socket to become readable; then watchReady looks at what came.
  void armWatch();
  void watchReady(boost::system::error_code ec);
  void takeBackWatchWait();
  void compactReadBuffer();
  // Where the next read goes: after what is buffered, at most `limit` bytes; empty when the buffer
  // is full.
  std::span<char> readSpace(size_t limit);

  std::shared_ptr<TlsStream> tls_;
  const std::string remoteAddr_;
  const std::string localAddr_;
  uint64_t clientSocket_ = 0;
  CancelSignal* runningRequestCancel_ = nullptr;
  bool handlerRunning_ = false;
  bool takenOver_ = false;

  // Both buffers are held only while bytes wait in them.
  BufferPool<connectionBufferSize + 1>::Buffer readBuf_;  // one spare byte for the watch's byte
  size_t readStart_ = 0;
  size_t readEnd_ = 0;
  BufferPool<connectionBufferSize>::Buffer writeBuf_;
  size_t writeLen_ = 0;
  std::optional<Error> writeError_;
  bool writing_ = false;
  // A list: no memory while nobody waits, which is nearly always.
  std::list<asio::any_completion_handler<void()>> writersWaiting_;

  bool watchRunning_ = false;
  asio::cancellation_signal watchCancel_;
  // Outlives the connection: a wait that was stopped may still complete after the connection
  // ended, and then finds `conn` cleared or a newer generation.
  struct WatchGate {
    ClientConnection* conn = nullptr;
    uint64_t generation = 0;
  };
  std::shared_ptr<WatchGate> watchGate_;
  // The pending wait, owned by its completion; handed over to the next read by endWatch.
  std::weak_ptr<TlsStream::HandedOverWait> watchWait_;
  char watchByte_ = 0;
};

}  // namespace vyx
