#include "endpoint/client_connection.h"

#include <cassert>
#include <cstring>

namespace vyx {
namespace {
constexpr auto halfCloseWait = std::chrono::milliseconds(500);
}  // namespace

ClientConnection::ClientConnection(std::shared_ptr<TlsStream> tls, std::string remoteAddr,
                                   std::string localAddr)
    : tls_(std::move(tls)),
      remoteAddr_(std::move(remoteAddr)),
      localAddr_(std::move(localAddr)),
      watchGate_(std::make_shared<WatchGate>(WatchGate{this, 0})) {}

ClientConnection::~ClientConnection() {
  watchGate_->conn = nullptr;
}

void ClientConnection::setRunningRequest(CancelSignal* cancel) {
  // A request read from bytes already buffered left the wait handed over untaken: it is cancelled
  // now, as a stopped watch's is, before the request may start a watch of its own.
  if (cancel != nullptr) takeBackWatchWait();
  runningRequestCancel_ = cancel;
}

// ---- reading ----

void ClientConnection::compactReadBuffer() {
  if (readStart_ == readEnd_) {
    readStart_ = readEnd_ = 0;
  } else if (readStart_ > 0) {
    std::memmove(readBuf_.get(), readBuf_.get() + readStart_, readEnd_ - readStart_);
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
}

// Not a coroutine itself: the wait is the stream's, and no frame of this one stays alive with it.
awaitable<Status> ClientConnection::waitForMore() {
  compactReadBuffer();
  assert(readEnd_ == 0 && "waiting with bytes buffered");
  if (readEnd_ == 0) readBuf_.reset();
  tls_->releaseSpareMemory();
  return tls_->waitForInput();
}

awaitable<Result<size_t>> ClientConnection::fill(size_t limit) {
  compactReadBuffer();
  if (readEnd_ == 0 && !tls_->inputReady()) {
    Status ready = co_await waitForMore();
    if (!ready) co_return ready.takeError();
  }
  std::span<char> into = readSpace(limit);
  if (into.empty()) co_return makeError("http: read buffer full");
  // The bytes are nearly always there already (the wait above saw them): no coroutine then.
  std::optional<Result<size_t>> got = tls_->readAtOnce(into);
  if (!got) {
    got = co_await tls_->readSome(into);
  } else if (tls_->outputQueued()) {
    Status flushed = co_await tls_->flushQueued();
    if (!flushed) co_return flushed.takeError();
  }
  if (*got) readEnd_ += **got;
  co_return std::move(*got);
}

std::span<char> ClientConnection::readSpace(size_t limit) {
  if (!readBuf_) readBuf_ = BufferPool<connectionBufferSize + 1>::instance().take();
  return {readBuf_.get() + readEnd_, std::min(connectionBufferSize - readEnd_, limit)};
}

std::optional<Result<size_t>> ClientConnection::fillAtOnce(size_t limit) {
  compactReadBuffer();
  if (readEnd_ == 0 && !tls_->inputReady()) return std::nullopt;
  std::span<char> into = readSpace(limit);
  if (into.empty()) return std::nullopt;
  std::optional<Result<size_t>> got = tls_->readAtOnce(into);
  if (got && *got) readEnd_ += **got;
  return got;
}

awaitable<Result<size_t>> ClientConnection::readSome(std::span<char> out) {
  if (out.empty()) co_return size_t{0};
  if (readStart_ < readEnd_) {
    size_t n = std::min(out.size(), readEnd_ - readStart_);
    std::memcpy(out.data(), readBuf_.get() + readStart_, n);
    readStart_ += n;
    co_return n;
  }
  if (out.size() >= connectionBufferSize) co_return co_await tls_->readSome(out);
  auto got = co_await fill();
  if (!got || *got == 0) co_return got;
  co_return co_await readSome(out);
}

// ---- writing ----

// Gives the turn up on every way out of a write.
class ClientConnection::WriteTurn {
 public:
  explicit WriteTurn(ClientConnection& conn) : conn_(conn) {}
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn() { conn_.giveUpWriteTurn(); }

 private:
  ClientConnection& conn_;
};

awaitable<void> ClientConnection::waitForWriteTurn() {
  // Waiting for the turn is not cancellable: a write, once asked for, goes out whole or fails.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable);
  return asio::async_initiate<decltype(token), void()>(
      [this](auto handler) { writersWaiting_.emplace_back(std::move(handler)); }, token);
}

void ClientConnection::giveUpWriteTurn() {
  if (writersWaiting_.empty()) {
    writing_ = false;
    return;
  }
  // The turn passes straight to the next writer in line.
  auto next = std::move(writersWaiting_.front());
  writersWaiting_.pop_front();
  auto executor = tls_->socket().get_executor();
  asio::post(executor, std::move(next));
}

void ClientConnection::noteWriteFailure(const Error& error) {
  if (!writeError_) writeError_ = error;
  if (runningRequestCancel_) runningRequestCancel_->raise();
}

awaitable<Status> ClientConnection::sendDirect(std::string_view bytes) {
  Status sent = co_await tls_->writeAll(std::span<const char>(bytes.data(), bytes.size()));
  if (!sent) noteWriteFailure(sent.error());
  co_return sent;
}

awaitable<Status> ClientConnection::sendBuffer() {
  if (writeLen_ == 0) {
    // A flush begun at once may have left records for the socket.
    if (!tls_->outputQueued()) co_return Status{};
    Status sent = co_await tls_->flushQueued();
    if (!sent) noteWriteFailure(sent.error());
    co_return sent;
  }
  Status sent = co_await tls_->writeAll(std::span<const char>(writeBuf_.get(), writeLen_));
  if (!sent) noteWriteFailure(sent.error());
  writeLen_ = 0;
  writeBuf_.reset();  // taken again by the next write that has to wait in the buffer
  co_return sent;
}

char* ClientConnection::writeSpace() {
  if (!writeBuf_) writeBuf_ = BufferPool<connectionBufferSize>::instance().take();
  return writeBuf_.get() + writeLen_;
}

bool ClientConnection::bufferIfRoom(std::string_view bytes) {
  if (bytes.size() > connectionBufferSize - writeLen_) return false;
  if (!bytes.empty()) std::memcpy(writeSpace(), bytes.data(), bytes.size());
  writeLen_ += bytes.size();
  return true;
}

awaitable<Status> ClientConnection::bufferBytes(std::string_view bytes) {
  while (bytes.size() > connectionBufferSize - writeLen_) {
    // Nothing buffered: a large write goes straight out.
    if (writeLen_ == 0) co_return co_await sendDirect(bytes);
    size_t n = connectionBufferSize - writeLen_;
    std::memcpy(writeSpace(), bytes.data(), n);
    writeLen_ += n;
    bytes.remove_prefix(n);
    Status sent = co_await sendBuffer();
    if (!sent) co_return sent;
  }
  if (!bytes.empty()) std::memcpy(writeSpace(), bytes.data(), bytes.size());
  writeLen_ += bytes.size();
  co_return Status{};
}

awaitable<Status> ClientConnection::write(Pieces pieces, bool flush) {
  // A turn given up is handed straight to the next writer in line, with writing_ still set.
  if (writing_)
    co_await waitForWriteTurn();
  else
    writing_ = true;
  WriteTurn turn(*this);
  if (writeError_) co_return *writeError_;
  for (size_t i = 0; i < pieces.count; ++i) {
    if (bufferIfRoom(pieces.parts[i])) continue;  // the usual case, without a coroutine
    Status stored = co_await bufferBytes(pieces.parts[i]);
    if (!stored) co_return stored;
  }
  if (!flush) co_return Status{};
  co_return co_await sendBuffer();
}

std::optional<Status> ClientConnection::bufferAtOnce(Pieces pieces) {
  // Without the turn taken nobody waits for it either: the write cannot overtake another.
  if (writing_) return std::nullopt;
  if (writeError_) return *writeError_;
  size_t total = 0;
  for (size_t i = 0; i < pieces.count; ++i) total += pieces.parts[i].size();
  if (total > connectionBufferSize - writeLen_) return std::nullopt;
  for (size_t i = 0; i < pieces.count; ++i) bufferIfRoom(pieces.parts[i]);
  return Status{};
}

std::optional<Status> ClientConnection::flushAtOnce() {
  if (writing_) return std::nullopt;
  if (writeError_) return *writeError_;
  if (writeLen_ == 0) return Status{};
  TlsStream::WriteAtOnce sent =
      tls_->writeAtOnce(std::span<const char>(writeBuf_.get(), writeLen_));
  if (!sent.taken) return std::nullopt;
  writeLen_ = 0;
  writeBuf_.reset();
  if (sent.outcome && !*sent.outcome) noteWriteFailure(sent.outcome->error());
  return std::move(sent.outcome);
}

awaitable<Status> ClientConnection::writeUnbuffered(std::string_view bytes) {
  if (writing_)
    co_await waitForWriteTurn();
  else
    writing_ = true;
  WriteTurn turn(*this);
  co_return co_await tls_->writeAll(std::span<const char>(bytes.data(), bytes.size()));
}

// ---- the disconnect watch ----

void ClientConnection::startWatch() {
  if (watchRunning_ || takenOver_ || !handlerRunning_) return;
  watchRunning_ = true;
  armWatch();
}

void ClientConnection::armWatch() {
  // A plain wait on the socket, no coroutine: the watch costs one readiness wait per request, and
  // that wait serves the next request's read when nothing arrived while the handler ran.
  auto wait = std::make_shared<TlsStream::HandedOverWait>();
  watchWait_ = wait;
  tls_->socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(watchCancel_.slot(),
                                   [gate = watchGate_, generation = watchGate_->generation,
                                    wait = std::move(wait)](boost::system::error_code ec) {
                                     if (wait->resumeReader(ec)) return;
                                     if (gate->conn != nullptr && gate->generation == generation)
                                       gate->conn->watchReady(ec);
                                   }));
}

void ClientConnection::watchReady(boost::system::error_code ec) {
  if (!watchRunning_) return;
  // A socket closed under the watch ends it quietly; a failure, the end of the stream or a closure
  // alert means the client went away.
  bool clientGone = ec != asio::error::operation_aborted;
  if (!ec) {
    auto got = tls_->readNow(std::span<char>(&watchByte_, 1));
    if (got && got->wouldBlock) {
      armWatch();  // part of a record: wait for the rest
      return;
    }
    if (got && got->n == 1) {
      // Held for the next request.
      compactReadBuffer();
      if (!readBuf_) readBuf_ = BufferPool<connectionBufferSize + 1>::instance().take();
      readBuf_[readEnd_++] = watchByte_;
      clientGone = false;
    }
  }
  watchRunning_ = false;
  if (clientGone && runningRequestCancel_) runningRequestCancel_->raise();
}

void ClientConnection::stopWatch() {
  if (!watchRunning_) return;
  watchRunning_ = false;
  ++watchGate_->generation;
  watchCancel_.emit(asio::cancellation_type::terminal);
}

void ClientConnection::endWatch() {
  if (!watchRunning_) return;
  watchRunning_ = false;
  ++watchGate_->generation;  // its completion is no longer the watch's
  tls_->handOverReadWait(watchWait_);
}

void ClientConnection::takeBackWatchWait() {
  // Still handed over means no read took it and it has not completed: no one will use it.
  if (tls_->takeBackReadWait()) watchCancel_.emit(asio::cancellation_type::terminal);
}

// ---- takeover and closing ----

ClientConnection::TakenOver ClientConnection::takeOver() {
  stopWatch();
  takenOver_ = true;
  TakenOver taken{tls_, std::string(buffered())};
  consume(taken.alreadyRead.size());
  return taken;
}

awaitable<void> ClientConnection::closePlain() {
  (void)co_await flush();
  co_await tls_->close();
}

awaitable<void> ClientConnection::closeHalfThenWait() {
  (void)co_await flush();
  (void)co_await tls_->closeWrite();
  asio::steady_timer wait(tls_->socket().get_executor(), halfCloseWait);
  co_await wait.async_wait(asio::as_tuple(use_awaitable));
  tls_->abort();
}

void ClientConnection::abort() {
  tls_->abort();
}

}  // namespace vyx
