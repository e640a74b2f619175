#include "endpoint/tls_stream.h"

#include <openssl/buffer.h>
#include <openssl/err.h>

#include <array>

#include "common/openssl_error.h"
#include "common/socket_io.h"
#include "endpoint/tls_policy.h"
#include "endpoint/tls_server.h"

namespace vyx {
namespace {

// Done before every read and write so that SSL_get_error sees only that call's errors. The queue
// is nearly always empty already, and clearing it walks every slot.
void clearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

constexpr size_t networkChunk = 16 * 1024 + 512;  // one full TLS record

std::string openSslReason() {
  std::string text = takeOpenSslReason();
  if (text.empty()) return {};
  // Alerts the client sent read as the peer's complaint.
  for (const char* prefix : {"sslv3 alert ", "tlsv1 alert ", "tlsv13 alert "}) {
    std::string_view p(prefix);
    if (text.compare(0, p.size(), p) == 0) return "remote error: tls: " + text.substr(p.size());
  }
  return "tls: " + text;
}

std::string socketErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

Status readableStatus(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return Error{ErrorKind::canceled, "read canceled"};
  if (ec) return makeError(socketErrorText(ec));
  return Status{};
}

// A memory BIO whose reads report "try again" when empty, as a socket's would.
BIO* newMemoryBio() {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio) BIO_set_mem_eof_return(bio, -1);
  return bio;
}

}  // namespace

TlsStream::TlsStream(tcp::socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
  ssl_ = SSL_new(context);
  input_ = newMemoryBio();
  output_ = newMemoryBio();
  SSL_set_bio(ssl_, input_, output_);
  SSL_set_accept_state(ssl_);
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
}

Error TlsStream::sslError(int result, std::string_view fallback) {
  int code = SSL_get_error(ssl_, result);
  std::string reason = openSslReason();
  if (!reason.empty()) return makeError(reason);
  if (code == SSL_ERROR_SYSCALL) return makeError("EOF");
  return makeError(std::string(fallback));
}

bool TlsStream::takeQueuedOutput() {
  if (outSent_ < outBuffer_.size()) return true;
  size_t pending = BIO_ctrl_pending(output_);
  if (pending == 0) return false;
  outBuffer_.resize(pending);
  int n = BIO_read(output_, outBuffer_.data(), static_cast<int>(pending));
  outBuffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
  outSent_ = 0;
  return n > 0;
}

Error TlsStream::socketWriteError(const boost::system::error_code& ec) {
  outSent_ = outBuffer_.size();  // what failed to go out is dropped, as the stream is done for
  return makeError("write tcp socket: " + ec.message());
}

bool TlsStream::sendQueuedNow(Status& failure) {
  if (writing_) return false;  // an earlier flush is waiting: these records go out after its own
  if (outSent_ < outBuffer_.size()) return false;  // the same: what is left of one goes first
  // Straight from OpenSSL's output buffer: an idle connection keeps no copy of its last records,
  // and only what the socket does not take is copied, for flushOutput.
  char* queued = nullptr;
  long pending = BIO_get_mem_data(output_, &queued);
  if (pending <= 0) return true;
  boost::system::error_code ec;
  size_t written = 0;
  bool settled =
      writeWithoutWait(socket_, asio::buffer(queued, static_cast<size_t>(pending)), ec, written);
  if (!ec && !settled) {
    outBuffer_.assign(queued + written, static_cast<size_t>(pending) - written);
    outSent_ = 0;
  }
  (void)BIO_reset(output_);
  if (ec) failure = socketWriteError(ec);
  return settled;
}

awaitable<Status> TlsStream::flushOutput(bool socketFull) {
  // One writer at a time on the socket; a second caller waits for the first to finish.
  while (writing_) {
    if (!writeDone_) {
      // Never expires; cancel() wakes every waiter and keeps the expiry for the next wait.
      writeDone_ = std::make_unique<asio::steady_timer>(socket_.get_executor(),
                                                        asio::steady_timer::time_point::max());
    }
    co_await writeDone_->async_wait(asio::as_tuple(use_awaitable));
  }
  writing_ = true;
  Status status;
  while (takeQueuedOutput()) {
    auto bytes = asio::buffer(outBuffer_.data() + outSent_, outBuffer_.size() - outSent_);
    boost::system::error_code ec;
    size_t written = 0;
    if (std::exchange(socketFull, false) || !writeWithoutWait(socket_, bytes, ec, written))
      std::tie(ec, written) = co_await writeRestThroughLoop(socket_, bytes, written);
    outSent_ += written;
    if (ec) {
      status = socketWriteError(ec);
      break;
    }
  }
  writing_ = false;
  if (writeDone_) writeDone_->cancel();
  co_return status;
}

template <typename Token>
auto TlsStream::waitReadable(Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [this](auto handler) {
        // A wait handed over cannot be cancelled on its own: a cancellable read waits for itself
        // and leaves it to be taken back.
        std::shared_ptr<HandedOverWait> handed = handedOver_.lock();
        if (handed && !asio::get_associated_cancellation_slot(handler).is_connected()) {
          handedOver_.reset();
          handed->reader.emplace(std::move(handler));
          return;
        }
        socket_.async_wait(tcp::socket::wait_read, std::move(handler));
      },
      token);
}

bool TlsStream::takeLikelyReadable() {
  // After a read that filled the buffer more is probably waiting, within the stream's allowance;
  // after a wait that saw the socket readable, certainly.
  return (lastReadFilled_ && detail::movedWithoutYield < detail::yieldAllowance) ||
         std::exchange(readable_, false);
}

std::optional<Result<size_t>> TlsStream::readSocketNow() {
  thread_local std::array<char, networkChunk> chunk;
  boost::system::error_code ec;
  size_t n = socket_.read_some(asio::buffer(chunk), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  lastReadFilled_ = !ec && n == chunk.size();
  if (ec == asio::error::eof) return size_t{0};
  if (ec) return makeError(socketErrorText(ec));
  detail::movedWithoutYield += n;
  BIO_write(input_, chunk.data(), static_cast<int>(n));
  return n;
}

awaitable<Result<size_t>> TlsStream::readRecordBytes() {
  // Wait for readability first and read only then, into a per-thread buffer: an idle connection
  // holds no receive buffer of its own while it waits.
  bool tryFirst = takeLikelyReadable();
  while (true) {
    if (!tryFirst) {
      detail::movedWithoutYield = 0;
      auto [waitError] = co_await waitReadable(asio::as_tuple(use_awaitable));
      Status ready = readableStatus(waitError);
      if (!ready) co_return ready.takeError();
    }
    tryFirst = false;
    if (auto got = readSocketNow()) co_return std::move(*got);
  }
}

bool TlsStream::tlsHasInput() const {
  return BIO_ctrl_pending(input_) > 0 || SSL_has_pending(ssl_) == 1 ||
         (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

bool TlsStream::inputReady() const {
  return readEnded_ || readable_ || lastReadFilled_ || SSL_pending(ssl_) > 0 ||
         BIO_ctrl_pending(input_) > 0;
}

awaitable<Status> TlsStream::waitForInput() {
  if (inputReady()) co_return Status{};
  detail::movedWithoutYield = 0;
  auto [ec] = co_await waitReadable(asio::as_tuple(use_awaitable));
  Status ready = readableStatus(ec);
  readable_ = ready.ok();
  co_return ready;
}

namespace {

// Record buffers up to this size stay: a small exchange's records fit.
constexpr size_t spareMemoryKept = 1024;

// A memory BIO keeps the largest size it ever held; an empty one that grew large is replaced.
BIO* emptiedIfLarge(BIO* bio) {
  BUF_MEM* memory = nullptr;
  if (BIO_ctrl_pending(bio) != 0 || BIO_get_mem_ptr(bio, &memory) != 1 || memory == nullptr ||
      memory->max <= spareMemoryKept)
    return nullptr;
  return newMemoryBio();
}

}  // namespace

void TlsStream::releaseSpareMemory() {
  if (writing_ || outSent_ < outBuffer_.size()) return;  // a flush still reads the output
  if (outBuffer_.capacity() > spareMemoryKept) {
    std::string().swap(outBuffer_);
    outSent_ = 0;
  }
  if (BIO* fresh = emptiedIfLarge(output_)) {
    SSL_set0_wbio(ssl_, fresh);  // frees the old one
    output_ = fresh;
  }
  if (BIO* fresh = emptiedIfLarge(input_)) {
    SSL_set0_rbio(ssl_, fresh);
    input_ = fresh;
  }
}

awaitable<Status> TlsStream::handshake(std::string_view firstBytes) {
  if (!firstBytes.empty())
    BIO_write(input_, firstBytes.data(), static_cast<int>(firstBytes.size()));
  while (true) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    std::optional<HandshakeRefusal> refusal;
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
      refusal = serverHandshakeRefusal(ssl_);
      if (refusal) ERR_clear_error();
      if (refusal && refusal->replacementAlert) {
        // What OpenSSL queued for this refused hello is its alert alone: ours goes instead.
        (void)BIO_reset(output_);
        std::string record = plainAlertRecord(*refusal->replacementAlert);
        BIO_write(output_, record.data(), static_cast<int>(record.size()));
      }
    }
    // Alerts and handshake messages are sent whatever the outcome.
    Status flushed = co_await flushOutput();
    if (result == 1) co_return flushed;
    if (code == SSL_ERROR_WANT_READ) {
      if (!flushed) co_return flushed;
      auto got = co_await readRecordBytes();
      if (!got) co_return got.takeError();
      if (*got == 0) co_return makeError("EOF");
      continue;
    }
    // A refusal of the server's own names its reason; other failures take OpenSSL's.
    if (refusal) co_return makeError(std::move(refusal->reason));
    co_return sslError(result, "tls: handshake failed");
  }
}

awaitable<Result<size_t>> TlsStream::readSome(std::span<char> buffer) {
  if (readEnded_) co_return size_t{0};
  while (true) {
    // With nothing to decrypt, SSL_read would only set up its record buffer, find no bytes and
    // release the buffer again: the socket is read first.
    if (!tlsHasInput()) {
      auto more = co_await readRecordBytes();
      if (!more) co_return more.takeError();
      if (*more == 0) {
        readEnded_ = true;
        co_return size_t{0};
      }
    }
    clearErrorQueue();
    size_t got = 0;
    int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
    int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    // TLS 1.3 may answer post-handshake messages (key updates).
    if (BIO_ctrl_pending(output_) > 0 && !writing_) {
      Status flushed = co_await flushOutput();
      if (!flushed) co_return flushed.takeError();
    }
    if (result == 1) co_return got;
    if (code == SSL_ERROR_ZERO_RETURN) {
      readEnded_ = true;
      co_return size_t{0};
    }
    if (code == SSL_ERROR_WANT_READ) {
      auto more = co_await readRecordBytes();
      if (!more) co_return more.takeError();
      if (*more == 0) {
        readEnded_ = true;
        co_return size_t{0};
      }
      continue;
    }
    co_return sslError(result, "tls: read failed");
  }
}

std::optional<Result<size_t>> TlsStream::readAtOnce(std::span<char> buffer) {
  if (readEnded_) return size_t{0};
  // Socket bytes are read only when they are likely there, as readRecordBytes would before its
  // wait; otherwise the read is left to readSome, which then waits without trying first.
  auto readSocket = [this]() -> std::optional<Result<size_t>> {
    if (!takeLikelyReadable()) return std::nullopt;
    auto got = readSocketNow();
    if (got && *got && **got == 0) readEnded_ = true;
    return got;
  };
  if (!tlsHasInput()) {
    auto more = readSocket();
    if (!more || !*more || **more == 0) return more;
  }
  while (true) {
    clearErrorQueue();
    size_t got = 0;
    int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
    if (result == 1) return got;
    int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_ZERO_RETURN) {
      readEnded_ = true;
      return size_t{0};
    }
    if (code != SSL_ERROR_WANT_READ) return sslError(result, "tls: read failed");
    auto more = readSocket();
    if (!more || !*more || **more == 0) return more;
  }
}

bool TlsStream::outputQueued() const {
  return !writing_ && (outSent_ < outBuffer_.size() || BIO_ctrl_pending(output_) > 0);
}

awaitable<Status> TlsStream::flushQueued() {
  return flushOutput();
}

Result<TlsStream::ReadNow> TlsStream::readNow(std::span<char> buffer) {
  if (readEnded_) return ReadNow{};
  while (true) {
    if (tlsHasInput()) {
      clearErrorQueue();
      size_t got = 0;
      int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
      if (result == 1) return ReadNow{got, false};
      int code = SSL_get_error(ssl_, result);
      if (code == SSL_ERROR_ZERO_RETURN) {
        readEnded_ = true;
        return ReadNow{};
      }
      if (code != SSL_ERROR_WANT_READ) return sslError(result, "tls: read failed");
    }
    thread_local std::array<char, networkChunk> chunk;
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return ReadNow{0, true};
    if (ec == asio::error::eof) {
      readEnded_ = true;
      return ReadNow{};
    }
    if (ec) return makeError(socketErrorText(ec));
    BIO_write(input_, chunk.data(), static_cast<int>(n));
  }
}

awaitable<Status> TlsStream::writeAll(std::span<const char> bytes) {
  if (alertSent_) co_return makeError("tls: protocol is shutdown");
  size_t offset = 0;
  while (offset < bytes.size()) {
    // Encrypt in bounded steps so the output buffer stays small for large writes.
    size_t step = std::min<size_t>(bytes.size() - offset, 64 * 1024);
    size_t written = 0;
    clearErrorQueue();
    int result = SSL_write_ex(ssl_, bytes.data() + offset, step, &written);
    if (result != 1) co_return sslError(result, "tls: write failed");
    offset += written;
    // The socket nearly always takes the records at once; only what it does not goes through
    // the loop.
    Status sent;
    if (sendQueuedNow(sent)) {
      if (!sent) co_return sent;
      continue;
    }
    // Either the socket refused the rest, or an earlier flush is still waiting.
    Status flushed = co_await flushOutput(/*socketFull=*/!writing_);
    if (!flushed) co_return flushed;
  }
  co_return Status{};
}

TlsStream::WriteAtOnce TlsStream::writeAtOnce(std::span<const char> bytes) {
  if (alertSent_) return {true, makeError("tls: protocol is shutdown")};
  if (writing_ || bytes.size() > 64 * 1024) return {};
  size_t written = 0;
  clearErrorQueue();
  int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
  if (result != 1) return {true, sslError(result, "tls: write failed")};
  Status sent;
  if (sendQueuedNow(sent)) return {true, std::move(sent)};
  return {true, std::nullopt};
}

awaitable<Status> TlsStream::closeWrite() {
  if (alertSent_) co_return Status{};
  alertSent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queues the closure alert; we do not wait for the peer's
  ERR_clear_error();
  co_return co_await flushOutput();
}

awaitable<void> TlsStream::close() {
  closeNow();
  co_return;
}

void TlsStream::closeNow() {
  // The closure alert is a courtesy: it is sent only when no write is in flight and the socket
  // takes it at once, so a peer that stopped reading can never hold the close up.
  if (socket_.is_open() && !alertSent_ && !writing_ && outSent_ == outBuffer_.size() &&
      SSL_is_init_finished(ssl_)) {
    alertSent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    std::string alert(BIO_ctrl_pending(output_), '\0');
    int n = alert.empty() ? 0 : BIO_read(output_, alert.data(), static_cast<int>(alert.size()));
    if (n > 0) {
      boost::system::error_code ec;
      socket_.non_blocking(true, ec);
      if (!ec) socket_.write_some(asio::buffer(alert.data(), static_cast<size_t>(n)), ec);
    }
  }
  abort();
}

void TlsStream::abort() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

}  // namespace vyx
