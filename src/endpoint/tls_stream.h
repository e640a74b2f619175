#pragma once
// Server side of one TLS connection over OpenSSL memory BIOs. Owning the record flow ourselves lets
// the endpoint look at the first bytes before the handshake, send the closure alert without waiting
// for the peer's (half-close), and cancel a pending read without disturbing a concurrent write.
// All operations run on the service's one I/O thread: at most one read and one write at a time.
#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"

namespace vyx {

class TlsStream {
 public:
  TlsStream(tcp::socket socket, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the server handshake. `firstBytes` were already read from the socket. The error text is
  // the reason the handshake log line shows.
  awaitable<Status> handshake(std::string_view firstBytes);

  // Reads decrypted bytes; 0 at the end of the stream (closure alert or TCP end).
  awaitable<Result<size_t>> readSome(std::span<char> buffer);

  // Reads what can be read without waiting: `wouldBlock` when no whole record has arrived yet,
  // else the decrypted bytes (0 at the end of the stream).
  struct ReadNow {
    size_t n = 0;
    bool wouldBlock = false;
  };
  Result<ReadNow> readNow(std::span<char> buffer);

  awaitable<Status> writeAll(std::span<const char> bytes);

  // Sends the closure alert once; the read side stays open.
  awaitable<Status> closeWrite();

  // Sends the closure alert if not yet sent (best effort) and closes the socket.
  awaitable<void> close();
  void closeNow();
  // Closes the socket at once, without the alert.
  void abort();

  tcp::socket& socket() { return socket_; }
  bool isOpen() const { return socket_.is_open(); }

 private:
  awaitable<Status> flushOutput();
  awaitable<Result<size_t>> readRecordBytes();
  Error sslError(int result, std::string_view fallback);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* input_ = nullptr;   // network -> OpenSSL
  BIO* output_ = nullptr;  // OpenSSL -> network
  bool writing_ = false;
  bool alertSent_ = false;
  bool readEnded_ = false;
  bool lastReadFilled_ = false;  // more is probably waiting
  std::unique_ptr<asio::steady_timer> writeDone_;
  std::string outBuffer_;
};

}  // namespace vyx
