#pragma once
// Server side of one TLS connection over OpenSSL memory BIOs. Owning the record flow ourselves lets
// the endpoint look at the first bytes before the handshake, send the closure alert without waiting
// for the peer's (half-close), and cancel a pending read without disturbing a concurrent write.
// All operations run on the connection's event loop: at most one read and one write at a time.
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

  // A read as readSome makes it, when it needs no wait: nullopt when it would have to wait (no
  // bytes are lost then: what was read stays for readSome). Unlike readSome it leaves records
  // OpenSSL queued in answer (a key update) to the caller: see outputQueued.
  std::optional<Result<size_t>> readAtOnce(std::span<char> buffer);
  // Records wait to be sent and no flush is under way: flushQueued sends them.
  bool outputQueued() const;
  awaitable<Status> flushQueued();

  // Returns once a read has something to work on (bytes held here, the end of the stream, or a
  // readable socket), so that the caller needs a buffer only then. Fails as a read's wait would.
  awaitable<Status> waitForInput();
  // Whether a read has something to work on now, without a wait.
  bool inputReady() const;

  // Gives back the record buffers a large exchange left behind, while nothing waits in them.
  void releaseSpareMemory();

  // Reads what can be read without waiting: `wouldBlock` when no whole record has arrived yet,
  // else the decrypted bytes (0 at the end of the stream).
  struct ReadNow {
    size_t n = 0;
    bool wouldBlock = false;
  };
  Result<ReadNow> readNow(std::span<char> buffer);

  awaitable<Status> writeAll(std::span<const char> bytes);
  // writeAll without a coroutine, as far as it goes without a wait. Not `taken`: nothing was done
  // (another flush is under way), and writeAll has to do it all. Taken without an `outcome`: the
  // bytes are encrypted and some of the records wait for the socket; flushQueued sends them.
  struct WriteAtOnce {
    bool taken = false;
    std::optional<Status> outcome;
  };
  WriteAtOnce writeAtOnce(std::span<const char> bytes);

  // Sends the closure alert once; the read side stays open.
  awaitable<Status> closeWrite();

  // Sends the closure alert if not yet sent (best effort) and closes the socket.
  awaitable<void> close();
  void closeNow();
  // Closes the socket at once, without the alert.
  void abort();

  tcp::socket& socket() { return socket_; }
  bool isOpen() const { return socket_.is_open(); }

  // A readiness wait on the socket, begun by someone else and handed over to the next read that has
  // to wait: every wait re-registers the socket with the reactor, so one wait that is still pending
  // when its owner is done with it (the disconnect watch at the end of a request) serves the next
  // request's read too. The wait's own completion holds the only strong reference and passes its
  // result to the read waiting in it; a wait destroyed without completing takes that read with it.
  struct HandedOverWait {
    // Emplaced and moved out, never assigned: Boost 1.81's move assignment of the handler recurses.
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> reader;
    // The wait completed: the read that took it resumes with the result. False if none did.
    bool resumeReader(boost::system::error_code ec) {
      if (!reader) return false;
      auto taken = std::move(*reader);
      reader.reset();
      std::move(taken)(ec);
      return true;
    }
  };
  void handOverReadWait(std::weak_ptr<HandedOverWait> wait) { handedOver_ = std::move(wait); }
  // Takes back a wait handed over that no read has taken yet; true if it is still pending.
  bool takeBackReadWait() { return !std::exchange(handedOver_, {}).expired(); }

 private:
  // With `socketFull` the socket has just refused more: the first bytes wait for it at once.
  awaitable<Status> flushOutput(bool socketFull = false);
  // Sends the queued records as far as the socket takes them now, without the loop. True when
  // nothing is left to send or sending failed (`failure`); false when the rest has to wait in
  // flushOutput.
  bool sendQueuedNow(Status& failure);
  // Makes sure outBuffer_ holds unsent bytes, taking what OpenSSL queued; false when none are left.
  bool takeQueuedOutput();
  Error socketWriteError(const boost::system::error_code& ec);
  awaitable<Result<size_t>> readRecordBytes();
  // Whether the socket is worth reading before a wait; consumes the note of a completed wait.
  bool takeLikelyReadable();
  // One read of the socket into OpenSSL's input: nullopt when it would block, 0 at its end.
  std::optional<Result<size_t>> readSocketNow();
  // Whether OpenSSL has anything to read from: received bytes not yet decrypted, decrypted bytes
  // not yet taken, or a closure it has seen.
  bool tlsHasInput() const;
  template <typename Token>
  auto waitReadable(Token&& token);
  Error sslError(int result, std::string_view fallback);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* input_ = nullptr;   // network -> OpenSSL
  BIO* output_ = nullptr;  // OpenSSL -> network
  bool writing_ = false;
  bool alertSent_ = false;
  bool readEnded_ = false;
  bool lastReadFilled_ = false;  // more is probably waiting
  bool readable_ = false;        // waitForInput saw the socket readable: read before waiting
  std::unique_ptr<asio::steady_timer> writeDone_;
  std::string outBuffer_;  // records taken from OpenSSL; those from outSent_ on are not yet sent
  size_t outSent_ = 0;
  std::weak_ptr<HandedOverWait> handedOver_;
};

}  // namespace vyx
