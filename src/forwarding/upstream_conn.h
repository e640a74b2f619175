#pragma once
// One connection to the upstream: TCP, with TLS on top for https, and the dialing that opens it.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/socket_io.h"

namespace vyx {

// Idle connections are kept per key.
struct ConnKey {
  std::string proxy;   // proxy URL, "" for the direct route
  std::string scheme;  // "http" or "https"
  std::string addr;    // host:port of the upstream, default port filled in ("[::1]:443" for IPv6)
  bool http1Only = false;

  bool operator==(const ConnKey&) const = default;
  // The pool's maps need an order, not this one in particular: lengths go before bytes, so that
  // keys that differ are told apart without comparing their text, and equal ones take one memcmp
  // per field.
  std::strong_ordering operator<=>(const ConnKey& other) const {
    if (auto order = http1Only <=> other.http1Only; order != 0) return order;
    if (auto order = compareText(addr, other.addr); order != 0) return order;
    if (auto order = compareText(scheme, other.scheme); order != 0) return order;
    return compareText(proxy, other.proxy);
  }

 private:
  static std::strong_ordering compareText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return std::memcmp(a.data(), b.data(), a.size()) <=> 0;
  }
};

// "80" for http, "443" for https, "1080" for socks5 and socks5h, "" otherwise.
std::string defaultPort(std::string_view scheme);
// The key's address for a URL host ("h", "h:8080", "[::1]", "[::1]:8443"); splitHostPort takes it
// apart again.
std::string canonicalAddr(std::string_view scheme, std::string_view urlHost);

class UpstreamConn : public std::enable_shared_from_this<UpstreamConn> {
 public:
  static constexpr size_t kBufferSize = 4096;

  UpstreamConn(ConnKey key, asio::any_io_executor executor, tcp::socket socket);
  ~UpstreamConn();
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;

  const ConnKey& key() const { return key_; }
  // The executor of the exchange that uses the connection, and of its idle watch. Read and
  // changed under the pool's lock: the connection moves when an exchange elsewhere takes it.
  const asio::any_io_executor& executor() const { return executor_; }
  void moveTo(asio::any_io_executor executor) { executor_ = std::move(executor); }
  // Registers the socket with the event loop of executor(), so that its waits end there rather
  // than on the loop that opened it, with a hop between the two for every one. Only while nothing
  // is pending on the connection; a socket the system cannot move stays where it is.
  void moveSocketToExecutor();
  bool isTls() const { return tls_ != nullptr; }
  tcp::socket& socket();
  // The TLS stream when it runs straight over the socket; null without TLS or inside a tunnel.
  asio::ssl::stream<tcp::socket>* tls() { return tunnelTls_ ? nullptr : tls_.get(); }
  // Starts TLS (before the handshake): over the socket, or inside the TLS connection to an HTTPS
  // proxy when there is one already.
  SSL* startTls(asio::ssl::context& context);
  // The client handshake of the TLS started last.
  awaitable<boost::system::error_code> handshake();
  // The application protocol the last handshake agreed on ("" when none).
  std::string alpnProtocol() const;

  // Starts one read straight from the connection; the handler gets (error_code, size_t).
  template <class Handler>
  void asyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
    if (tunnelTls_)
      tunnelTls_->async_read_some(buffer, std::forward<Handler>(handler));
    else if (tls_)
      tls_->async_read_some(buffer, std::forward<Handler>(handler));
    else
      plain_->async_read_some(buffer, std::forward<Handler>(handler));
  }

  // Reads some bytes straight from the connection (not through the read buffer).
  awaitable<std::tuple<boost::system::error_code, size_t>> readSome(asio::mutable_buffer buffer);
  // Writes everything or fails; counts the bytes that went out. A signal on `stop` abandons the
  // write with operation_aborted.
  template <class Buffers>
  awaitable<boost::system::error_code> writeAll(const Buffers& buffers,
                                                asio::cancellation_slot stop = {});
  // writeAll as far as a plain connection's socket takes the bytes now, without a coroutine: the
  // outcome, or nullopt when the rest (from `written` on) has to go through writeAll.
  std::optional<boost::system::error_code> writeAllAtOnce(asio::const_buffer bytes,
                                                          size_t& written);

  // Ends the connection at once; pending operations finish with an error.
  void close();
  bool closed() const { return closed_; }

  // "read tcp 127.0.0.1:50000->127.0.0.1:80: read: connection reset by peer", or "EOF".
  Error readError(const boost::system::error_code& ec) const;
  Error writeError(const boost::system::error_code& ec) const;

  // The read buffer: bytes read from the connection and not yet used.
  std::array<char, kBufferSize> buffer;  // read only from bufferStart to bufferEnd
  size_t bufferStart = 0;
  size_t bufferEnd = 0;
  std::string_view buffered() const {
    return {buffer.data() + bufferStart, bufferEnd - bufferStart};
  }
  void consume(size_t n);
  // Moves unread bytes to the front.
  void compact();

  uint64_t bytesWritten = 0;
  bool reused = false;  // it carried an exchange before the current one
  // TLS agreed on "h2": the connection belongs to the HTTP/2 side and is never pooled here.
  bool http2 = false;

  // To an "http" upstream through an HTTP proxy: requests go in absolute form, with the proxy's
  // credentials when it has any.
  bool absoluteForm = false;
  std::string proxyAuthorization;

  // ---- pool bookkeeping, guarded by the pool's lock ----
  enum class PoolState { active, idle, closed };
  PoolState poolState = PoolState::active;
  std::chrono::steady_clock::time_point idleSince;
  uint64_t idleGeneration = 0;
  std::list<std::shared_ptr<UpstreamConn>>::iterator lruPosition;

  // ---- idle watch, used only on executor() ----
  // While the connection is idle one read waits on it, into the start of the read buffer: bytes
  // or a close from the upstream then end the connection. An exchange that takes the connection
  // inherits that read as its first one instead of stopping it and starting another.
  bool watchPending = false;
  void inheritWatch();
  // The watch's read completed after an exchange took the connection.
  void finishInheritedRead(boost::system::error_code ec, size_t n);
  // The inherited read has already seen the upstream close the connection, before it was used.
  bool closedWhileIdle() const;
  // On executor(), for an exchange elsewhere that takes the connection: ends the watch's read
  // early and hands the handler what it came to (operation_aborted when it was stopped, or what
  // arrived first). The exchange then passes that to keepWatchOutcome on its own executor.
  void stopWatch(asio::any_completion_handler<void(boost::system::error_code, size_t)> handler);
  void keepWatchOutcome(boost::system::error_code ec, size_t n);

 private:
  struct InheritedRead {
    enum class State { none, running, done } state = State::none;
    boost::system::error_code ec;
    size_t n = 0;
    std::optional<asio::any_completion_handler<void(boost::system::error_code, size_t)>> reader;
  };
  InheritedRead inherited_;

  ConnKey key_;
  asio::any_io_executor executor_;
  std::optional<tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  // TLS to an https upstream inside the TLS connection to an HTTPS proxy (tls_).
  using TunnelTls = asio::ssl::stream<asio::ssl::stream<tcp::socket>&>;
  std::unique_ptr<TunnelTls> tunnelTls_;
  // "local->remote", for error texts.
  const std::string& addresses() const;
  mutable std::string addresses_;
  bool closed_ = false;
  bool lastReadFilled_ = false;  // more is probably waiting
};

template <class Buffers>
awaitable<boost::system::error_code> UpstreamConn::writeAll(const Buffers& buffers,
                                                            asio::cancellation_slot stop) {
  boost::system::error_code ec;
  size_t n = 0;
  auto token = asio::bind_cancellation_slot(stop, asio::as_tuple(use_awaitable));
  if (tunnelTls_)
    std::tie(ec, n) = co_await asio::async_write(*tunnelTls_, buffers, token);
  else if (tls_)
    std::tie(ec, n) = co_await asio::async_write(*tls_, buffers, token);
  else if (!writeWithoutWait(*plain_, buffers, ec, n))
    std::tie(ec, n) = co_await writeRestThroughLoop(*plain_, buffers, n, stop);
  bytesWritten += n;
  co_return ec;
}

// Settings of the dial that opens upstream connections.
struct DialLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
  std::chrono::steady_clock::duration fallbackDelay = std::chrono::milliseconds(300);
  std::chrono::steady_clock::duration minAttempt = std::chrono::seconds(2);
  std::chrono::steady_clock::duration tlsHandshake = std::chrono::seconds(10);
  // Writing CONNECT to a proxy and reading its answer.
  std::chrono::steady_clock::duration proxyConnect = std::chrono::seconds(60);
};

// Resolves host and connects within the limit (the first address family first, the other
// starting a little later), then sets no-delay and keep-alive. Runs on `executor`.
// Errors read "dial tcp 127.0.0.1:9: connect: connection refused",
// "dial tcp: lookup nowhere.invalid: no such host" or "dial tcp 10.1.2.3:80: i/o timeout".
awaitable<Result<tcp::socket>> dialTcp(std::string host, std::string port,
                                       const DialLimits& limits);

// The connection attempts of a dial, for addresses already resolved: those of the first address's
// family first, the others from `fallbackDelay` later (or once the first group failed); the first
// connection wins. Returns the first group's error when all fail.
awaitable<Result<tcp::socket>> dialAddresses(std::vector<tcp::endpoint> endpoints,
                                             std::chrono::steady_clock::time_point deadline,
                                             const DialLimits& limits);

// Client TLS settings for upstream connections: TLS 1.2 and 1.3, the system's trusted roots
// (useSystemTrustedRoots), certificate errors reported as x509 texts.
std::unique_ptr<asio::ssl::context> makeUpstreamTlsContext();

// Runs the TLS handshake on the connection. `alpn` is the list of protocols to offer (empty: no
// ALPN). Errors: "tls: failed to verify certificate: x509: ..." and the tagged handshake timeout.
awaitable<Status> tlsHandshake(UpstreamConn& conn, asio::ssl::context& context,
                               const std::string& serverName, const std::vector<std::string>& alpn,
                               const DialLimits& limits);

}  // namespace vyx
