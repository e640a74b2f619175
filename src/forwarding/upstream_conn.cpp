/*
 * Opens connections to the upstream or a proxy, and wraps them as plain TCP, TLS, or TLS inside
 * TLS. dialTcp turns a host and port into a connected socket, with dialParallel racing address
 * families and dialSerial walking the addresses of one family under a shared deadline. An
 * UpstreamConn then owns that socket; tlsHandshake calls startTls on it, sets up the session and
 * runs the handshake, while verifyChain leaves its findings in a VerifyRecord. Reads go through
 * readSome, which first hands out the result of a read begun while the connection was idle.
 */
#include "forwarding/upstream_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#if defined(_WIN32)
#include <mstcpip.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/idna.h"
#include "common/ip_address.h"
#include "common/system.h"
#include "common/url.h"
#include "forwarding/trusted_roots.h"
#include "forwarding/upstream_client.h"
#include "forwarding/upstream_tls_errors.h"

namespace vyx {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  // With any other scheme and no port in the URL host, canonicalAddr returns text that ends in a
  // bare colon.
  return "";
}

std::string canonicalAddr(std::string_view scheme, std::string_view urlHost) {
  std::string_view host, port;
  splitUrlHost(urlHost, host, port);
  std::string hostText(host);
  // A name that cannot be converted is kept as it was given.
  if (auto ascii = asciiHostName(host)) hostText = std::move(*ascii);
  std::string portText = port.empty() ? defaultPort(scheme) : std::string(port);
  // A colon inside the host marks an IPv6 literal, which needs brackets to keep its port apart:
  // ::1 with https becomes [::1]:443.
  if (hostText.find(':') != std::string::npos) return "[" + hostText + "]:" + portText;
  return hostText + ":" + portText;
}

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The operating system's message the way Go prints it: "connection refused" on POSIX systems; on
// Windows the system's sentence as it is ("No connection could be made because ...").
std::string osMessage(const error_code& ec) {
  std::string text = ec.message();
#ifndef _WIN32
  // Only a lone leading capital is lowered; a text that starts with two capitals, such as an
  // acronym, stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
#endif
  return text;
}

bool isEof(const error_code& ec) {
  // A TLS peer that drops the TCP connection without a close_notify yields stream_truncated, which
  // is treated like an ordinary end of stream.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// The socket may still belong to the loop it was dialed on; executor_ is where
// moveSocketToExecutor will take it.
UpstreamConn::UpstreamConn(ConnKey key, asio::any_io_executor executor, tcp::socket socket)
    : key_(std::move(key)), executor_(std::move(executor)) {
  plain_.emplace(std::move(socket));
}

// Looked up when an error text first needs them: most connections never fail, and dialing stays
// two system calls cheaper.
const std::string& UpstreamConn::addresses() const {
  // Empty means not looked up yet: the arrow makes even a failed lookup non-empty. The text is
  // kept from the first call, so a first call after close() finds no endpoints and keeps just the
  // arrow.
  if (addresses_.empty()) {
    auto& socket = tls_ ? tls_->next_layer() : *plain_;
    error_code ec;
    auto local = socket.local_endpoint(ec);
    std::string localText = ec ? std::string() : endpointText(local);
    auto remote = socket.remote_endpoint(ec);
    std::string remoteText = ec ? std::string() : endpointText(remote);
    addresses_ = localText + "->" + remoteText;
  }
  return addresses_;
}

UpstreamConn::~UpstreamConn() = default;

// Exactly one of plain_ and tls_ holds the socket, because startTls moves it from the first into
// the second.
tcp::socket& UpstreamConn::socket() {
  return tls_ ? tls_->next_layer() : *plain_;
}

void UpstreamConn::moveSocketToExecutor() {
  tcp::socket& current = socket();
  if (closed_ || sameLoop(current.get_executor(), executor_)) return;
  error_code ec;
  // The protocol has to be read before the release, since assign needs it and the released socket
  // can no longer tell it. If either step fails, the socket stays on its present loop.
  const tcp protocol = current.local_endpoint(ec).protocol();
  if (ec) return;
  auto handle = current.release(ec);
  if (ec) return;
  tcp::socket moved(executor_);
  if (moved.assign(protocol, handle, ec); ec) {
    // After the release no object owns the handle, so a failed assign must close it here or it
    // would leak. Setting closed_ keeps close() from touching the emptied socket.
    asio::detail::socket_ops::state_type state = 0;
    error_code ignored;
    asio::detail::socket_ops::close(handle, state, true, ignored);
    closed_ = true;
    return;
  }
  current = std::move(moved);
}

// The first call wraps the TCP socket; a second call, for an https upstream behind an https proxy,
// layers a new session over the first. The returned handle is the innermost session, which the
// caller configures before handshake().
SSL* UpstreamConn::startTls(asio::ssl::context& context) {
  if (tls_) {
    tunnelTls_ = std::make_unique<TunnelTls>(*tls_, context);
    return tunnelTls_->native_handle();
  }
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*plain_), context);
  // An empty plain_ is what steers socket(), readSome and writeAllAtOnce to the TLS side from here
  // on.
  plain_.reset();
  return tls_->native_handle();
}

awaitable<error_code> UpstreamConn::handshake() {
  auto token = asio::as_tuple(use_awaitable);
  // Only the innermost session shakes hands, so the outer one must have finished before startTls
  // is called a second time.
  auto [ec] = tunnelTls_
                  ? co_await tunnelTls_->async_handshake(asio::ssl::stream_base::client, token)
                  : co_await tls_->async_handshake(asio::ssl::stream_base::client, token);
  co_return ec;
}

std::string UpstreamConn::alpnProtocol() const {
  if (!tls_) return {};
  // Inside a tunnel the inner session counts, since it is the one agreed with the upstream and not
  // with the proxy.
  SSL* ssl = tunnelTls_ ? tunnelTls_->native_handle() : tls_->native_handle();
  const unsigned char* name = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &name, &length);
  // The name is not zero-terminated, so its length is needed; a null name means that no protocol
  // was agreed.
  return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

// Records that a read started by the idle watch is still under way. Until finishInheritedRead
// delivers its outcome, readSome waits for it instead of starting a second read on the same
// socket.
void UpstreamConn::inheritWatch() {
  inherited_.state = InheritedRead::State::running;
}

void UpstreamConn::finishInheritedRead(error_code ec, size_t n) {
  if (inherited_.reader) {
    // The handler is taken out and the slot emptied before dispatch, which may run the handler at
    // once; a resumed readSome resets inherited_ itself.
    auto reader = std::move(*inherited_.reader);
    inherited_.reader.reset();
    asio::dispatch(asio::append(std::move(reader), ec, n));
    return;
  }
  // Nobody is waiting yet, so the outcome is stored for the next readSome or stopWatch.
  inherited_ = InheritedRead{InheritedRead::State::done, ec, n, std::nullopt};
}

void UpstreamConn::stopWatch(
    asio::any_completion_handler<void(boost::system::error_code, size_t)> handler) {
  // Nothing is left to cancel, so the handler gets the stored outcome, or operation_aborted with 0
  // bytes when there is none. A stored outcome stays in place for readSome.
  if (!watchPending || inherited_.state == InheritedRead::State::done) {
    bool ended = inherited_.state == InheritedRead::State::done;
    error_code ec = ended ? inherited_.ec : error_code(asio::error::operation_aborted);
    asio::dispatch(asio::append(std::move(handler), ec, ended ? inherited_.n : 0));
    return;
  }
  inherited_.state = InheritedRead::State::running;
  inherited_.reader.emplace(std::move(handler));
  // The cancel makes the pending read complete, and finishInheritedRead then passes its outcome to
  // the handler parked above. Bytes that arrived just before the cancel are still reported.
  error_code ignored;
  socket().cancel(ignored);
}

void UpstreamConn::keepWatchOutcome(error_code ec, size_t n) {
  // An abort without bytes leaves no trace, and the next readSome goes to the socket. Any other
  // outcome, including bytes that beat the cancel, must be kept, or data of the stream would be
  // lost.
  if (ec == asio::error::operation_aborted && n == 0)
    inherited_ = InheritedRead{};
  else
    inherited_ = InheritedRead{InheritedRead::State::done, ec, n, std::nullopt};
}

bool UpstreamConn::closedWhileIdle() const {
  // An end of stream without bytes means that the peer hung up; other errors and early bytes do
  // not count as such.
  return inherited_.state == InheritedRead::State::done && inherited_.n == 0 &&
         isEof(inherited_.ec);
}

// An empty result means that the caller must send the rest itself, starting at `written`; a
// returned code, even a success, is final. TLS connections get the empty result with nothing
// written.
std::optional<error_code> UpstreamConn::writeAllAtOnce(asio::const_buffer bytes, size_t& written) {
  written = 0;
  if (!plain_ || tunnelTls_ || tls_) return std::nullopt;
  error_code ec;
  bool settled = writeWithoutWait(*plain_, bytes, ec, written);
  // Partial progress is counted too, whether or not the write settled.
  bytesWritten += written;
  if (!settled) return std::nullopt;
  return ec;
}

awaitable<std::tuple<error_code, size_t>> UpstreamConn::readSome(asio::mutable_buffer buffer) {
  if (inherited_.state != InheritedRead::State::none) {
    error_code ec = inherited_.ec;
    size_t n = inherited_.n;
    if (inherited_.state == InheritedRead::State::running) {
      auto token = asio::as_tuple(use_awaitable);
      // Parks this coroutine's handler in inherited_.reader; finishInheritedRead resumes it with
      // the outcome of the running read.
      std::tie(ec, n) = co_await asio::async_initiate<decltype(token), void(error_code, size_t)>(
          [this](auto handler) { inherited_.reader.emplace(std::move(handler)); }, token);
    }
    // The outcome is handed out once; the next call reads from the connection again.
    inherited_ = InheritedRead{};
    // The watch read into the start of the read buffer; a caller reading there has its bytes.
    if (buffer.data() == this->buffer.data()) co_return std::tuple(ec, n);
    // For a caller with its own memory, what does not fit stays unread in the read buffer: with
    // 500 bytes read and room for 200, bytes 200 to 499 remain as bufferStart 200 and bufferEnd
    // 500.
    size_t taken = std::min(n, buffer.size());
    std::memcpy(buffer.data(), this->buffer.data(), taken);
    bufferStart = taken;
    bufferEnd = n;
    if (bufferStart == bufferEnd) bufferStart = bufferEnd = 0;
    co_return std::tuple(ec, taken);
  }
  if (tunnelTls_)
    co_return co_await tunnelTls_->async_read_some(buffer, asio::as_tuple(use_awaitable));
  if (tls_) co_return co_await tls_->async_read_some(buffer, asio::as_tuple(use_awaitable));
  error_code ec;
  size_t n = 0;
  // A plain socket is first tried without suspending; the event loop is involved only when that
  // attempt does not settle the read.
  if (!readWithoutWait(*plain_, buffer, lastReadFilled_, ec, n)) {
    // Reset here because the coroutine is about to wait on the event loop.
    detail::movedWithoutYield = 0;
    std::tie(ec, n) = co_await plain_->async_read_some(buffer, asio::as_tuple(use_awaitable));
  }
  // A completely filled buffer suggests that more bytes are already waiting, which the next
  // attempt is told.
  lastReadFilled_ = !ec && n == buffer.size();
  co_return std::tuple(ec, n);
}

// Can be called repeatedly. Operations still pending on the socket end with operation_aborted, and
// no TLS close_notify is sent.
void UpstreamConn::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket().close(ignored);
}

Error UpstreamConn::readError(const error_code& ec) const {
  // Tested first, because otherwise a plain end of stream would be reported as a failed TCP read
  // with addresses.
  if (isEof(ec)) return makeError("EOF");
  if (ec.category() == asio::error::get_ssl_category()) return makeError("tls: " + ec.message());
  return makeError("read tcp " + addresses() + ": read: " + osMessage(ec));
}

Error UpstreamConn::writeError(const error_code& ec) const {
  if (ec.category() == asio::error::get_ssl_category()) return makeError("tls: " + ec.message());
  return makeError("write tcp " + addresses() + ": write: " + osMessage(ec));
}

// n must not exceed the unread bytes, bufferEnd - bufferStart. Once all are used, both marks
// return to 0, so the next read has the whole buffer without a move.
void UpstreamConn::consume(size_t n) {
  bufferStart += n;
  if (bufferStart == bufferEnd) bufferStart = bufferEnd = 0;
}

void UpstreamConn::compact() {
  if (bufferStart == 0) return;
  // The ranges may overlap, hence memmove. With bufferStart 300 and bufferEnd 500, the 200 unread
  // bytes move to the front and the marks become 0 and 200; pointers into the buffer no longer fit
  // afterwards.
  std::memmove(buffer.data(), buffer.data() + bufferStart, bufferEnd - bufferStart);
  bufferEnd -= bufferStart;
  bufferStart = 0;
}

// ---- dialing ----

namespace {

#if defined(_WIN32)
// Windows 10 1709 and later take the times as separate options (in seconds); older versions only
// through the keep-alive control request (in milliseconds), which leaves the count at its default.
void setWindowsKeepAlive(SOCKET handle, DWORD idleSeconds, DWORD intervalSeconds, DWORD count) {
  constexpr int kKeepIdle = 3, kKeepCount = 16, kKeepInterval = 17;  // ws2ipdef.h
  auto set = [&](int option, DWORD value) {
    return ::setsockopt(handle, IPPROTO_TCP, option, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
  };
  // Both times must be accepted, or the older request below sets them together. The probe count is
  // optional and its result is not looked at.
  if (set(kKeepIdle, idleSeconds) && set(kKeepInterval, intervalSeconds)) {
    set(kKeepCount, count);
    return;
  }
  // The leading 1 turns keep-alive on; 30 and 15 seconds become 30000 and 15000 milliseconds.
  tcp_keepalive values{1, idleSeconds * 1000, intervalSeconds * 1000};
  DWORD returned = 0;
  ::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
}
#endif

// Failures are ignored because the connection works without these options. With the values below,
// a silent dead peer is noticed after roughly 30 + 9 * 15 = 165 seconds.
void setSocketOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // First probe after 30 s of silence, then every 15 s, 9 unanswered probes.
#if defined(_WIN32)
  setWindowsKeepAlive(socket.native_handle(), 30, 15, 9);
#elif defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  using asio::detail::socket_option::integer;
  socket.set_option(integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ignored);
  socket.set_option(integer<IPPROTO_TCP, TCP_KEEPINTVL>(15), ignored);
  socket.set_option(integer<IPPROTO_TCP, TCP_KEEPCNT>(9), ignored);
#endif
}

// Whether a connection under way has settled, with its outcome in `ec`.
bool connectSettled(tcp::socket& socket, [[maybe_unused]] const tcp::endpoint& endpoint,
                    error_code& ec) {
#if defined(__linux__)
  // Connecting again answers in one call: success once connected, EALREADY while the handshake
  // runs, or the connection's failure.
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0 ||
      errno == EISCONN) {
    ec = {};
    return true;
  }
  // EINTR interrupts only this call, not the connection attempt, so it counts as still under way.
  if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR) return false;
  ec = error_code(errno, asio::error::get_system_category());
  return true;
#else
  return asio::detail::socket_ops::non_blocking_connect(socket.native_handle(), ec);
#endif
}

// Starts connecting a non-blocking socket. Returns true when the connection settled within the
// call (loopback, a near upstream), with the outcome in `ec`.
bool connectAtOnce(tcp::socket& socket, const tcp::endpoint& endpoint, error_code& ec) {
  asio::detail::socket_ops::connect(socket.native_handle(), endpoint.data(), endpoint.size(), ec);
  if (ec != asio::error::in_progress && ec != asio::error::would_block) return true;
  // A loopback connection is often complete by now although the call reported it as in progress,
  // so asking once more can save a trip through the event loop.
  return connectSettled(socket, endpoint, ec);
}

// Waits for a connection under way to settle, at most `limit`.
awaitable<error_code> awaitConnect(tcp::socket& socket, const tcp::endpoint& endpoint,
                                   Clock::duration limit, bool& timedOut) {
  asio::steady_timer timer(socket.get_executor(), limit);
  while (true) {
    auto outcome =
        co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(use_awaitable)));
    if (outcome.index() == 1) {
      // The flag tells this limit apart from a timeout reported by the system, which carries the
      // same error code.
      timedOut = true;
      co_return asio::error::timed_out;
    }
    auto [waitError] = std::get<0>(outcome);
    if (waitError) co_return waitError;
    // Readiness can be reported before the connection is settled; ask again until it is.
    error_code ec;
    if (connectSettled(socket, endpoint, ec)) co_return ec;
  }
}

// Tries the addresses one after the other; each gets the time left divided by the addresses left,
// but at least `minAttempt` (or what is left).
awaitable<Result<tcp::socket>> dialSerial(std::vector<tcp::endpoint> endpoints,
                                          Clock::time_point deadline, DialLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Error> firstError;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const tcp::endpoint& endpoint = endpoints[i];
    // Only an error needs the address as text.
    auto prefix = [&endpoint] { return "dial tcp " + endpointText(endpoint) + ": "; };
    auto now = Clock::now();
    // Reached when earlier attempts or the name lookup used up the time; an error from an earlier
    // address is still the one reported.
    if (now >= deadline) {
      if (!firstError) firstError = Error{ErrorKind::timeout, prefix() + "i/o timeout"};
      break;
    }
    auto remaining = deadline - now;
    // With 30 s left and three addresses the first gets 10 s; if it is refused after 1 s, the
    // second gets 29 / 2 = 14.5 s. The minimum may raise a share, but never beyond the time left.
    auto share = remaining / static_cast<long>(endpoints.size() - i);
    if (share < limits.minAttempt) share = std::min(limits.minAttempt, remaining);

    // Local to one attempt, so a failed attempt closes its socket before the next address is
    // tried.
    tcp::socket socket(executor);
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      if (!firstError) firstError = makeError(prefix() + "socket: " + osMessage(ec));
      continue;
    }
    // Non-blocking from the start: writes then go out at once when the socket takes them.
    socket.non_blocking(true, ec);
    bool timedOut = false;
    error_code connectError;
    // Only a connection still under way needs the event loop.
    if (!connectAtOnce(socket, endpoint, connectError))
      connectError = co_await awaitConnect(socket, endpoint, share, timedOut);
    if (timedOut) {
      if (!firstError) firstError = Error{ErrorKind::timeout, prefix() + "i/o timeout"};
      continue;
    }
    if (connectError) {
      if (connectError == asio::error::operation_aborted) break;  // the race was decided
      if (!firstError)
        firstError =
            makeError(prefix() + std::string(connectCallName) + ": " + osMessage(connectError));
      continue;
    }
    co_return std::move(socket);
  }
  // No error was recorded, as when the first attempt was cancelled or the list was empty.
  if (!firstError) firstError = makeError("dial tcp: operation was canceled");
  co_return std::move(*firstError);
}

// Two groups race: the fallback starts after a short delay or as soon as the primary fails; the
// first connection wins, and when both fail the primary's error is reported.
struct DialRace {
  explicit DialRace(asio::any_io_executor executor) : wake(executor) {}
  // Serves two purposes: its expiry starts the fallback, and cancelling it tells the waiting
  // coroutine that a result has arrived.
  asio::steady_timer wake;
  // Both results stay empty until their group has finished, so having a value means finished, not
  // connected.
  std::optional<Result<tcp::socket>> primary;
  std::optional<Result<tcp::socket>> fallback;
  asio::cancellation_signal cancelPrimary;
  asio::cancellation_signal cancelFallback;
};

awaitable<Result<tcp::socket>> dialParallel(std::vector<tcp::endpoint> primary,
                                            std::vector<tcp::endpoint> fallback,
                                            Clock::time_point deadline, DialLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  // With a single address family there is nothing to race.
  if (fallback.empty()) co_return co_await dialSerial(std::move(primary), deadline, limits);

  // Shared because a losing dial may finish after this coroutine has returned; its completion
  // handler still needs a place for the result. A socket that connected too late is closed along
  // with the race.
  auto race = std::make_shared<DialRace>(executor);
  asio::co_spawn(
      executor, dialSerial(std::move(primary), deadline, limits),
      asio::bind_cancellation_slot(
          race->cancelPrimary.slot(), [race](std::exception_ptr e, Result<tcp::socket> result) {
            // The result is stored before the wake-up, so that the loop below finds it.
            race->primary =
                e ? Result<tcp::socket>(makeError("dial tcp: internal error")) : std::move(result);
            race->wake.cancel();
          }));
  bool fallbackStarted = false;
  // Moves the fallback addresses out, so it may run only once; fallbackStarted guards that.
  auto startFallback = [&] {
    fallbackStarted = true;
    asio::co_spawn(
        executor, dialSerial(std::move(fallback), deadline, limits),
        asio::bind_cancellation_slot(
            race->cancelFallback.slot(), [race](std::exception_ptr e, Result<tcp::socket> result) {
              race->fallback = e ? Result<tcp::socket>(makeError("dial tcp: internal error"))
                                 : std::move(result);
              race->wake.cancel();
            }));
  };
  race->wake.expires_after(limits.fallbackDelay);
  while (true) {
    if (race->primary && race->primary->ok()) {
      // Only a dial that is still running needs to be cancelled.
      if (fallbackStarted && !race->fallback)
        race->cancelFallback.emit(asio::cancellation_type::terminal);
      co_return std::move(*race->primary);
    }
    if (race->fallback && race->fallback->ok()) {
      if (!race->primary) race->cancelPrimary.emit(asio::cancellation_type::terminal);
      co_return std::move(*race->fallback);
    }
    // A primary that failed early does not make the fallback sit out the delay.
    if (race->primary && !fallbackStarted) startFallback();
    if (race->primary && race->fallback) co_return std::move(*race->primary);
    auto [ec] = co_await race->wake.async_wait(asio::as_tuple(use_awaitable));
    // No error means that the delay really ran out; an aborted wait means that a result came in,
    // which the next round examines.
    if (!ec && !fallbackStarted) startFallback();
    // Both dials are now started, so the timer has no time left to measure and should wake only
    // through cancel().
    if (fallbackStarted) race->wake.expires_at(Clock::time_point::max());
  }
}

}  // namespace

awaitable<Result<tcp::socket>> dialTcp(std::string host, std::string port,
                                       const DialLimits& limits) {
  auto executor = co_await asio::this_coro::executor;
  // One deadline covers the name lookup and all connection attempts together.
  auto deadline = Clock::now() + limits.connect;
  std::vector<tcp::endpoint> endpoints;

  std::optional<asio::ip::address> literal = parseIpAddress(host);
  // Only a valid address in front of the percent sign counts, as in fe80::1%eth0.
  if (size_t zone = host.find('%');
      zone != std::string::npos && parseIpAddress(host.substr(0, zone))) {
    // A link-local address with its zone: the system names the interface.
    error_code parseError;
    auto scoped = asio::ip::make_address_v6(host, parseError);
    if (!parseError) literal = asio::ip::address(scoped);
  }
  long portNumber = 0;
  for (char c : port) {
    // Testing the range before each further digit keeps the number from overflowing: for 99999999
    // the value is 99999 after five digits, and the sixth ends the loop with -1. A last digit that
    // goes too far is caught by the check below.
    if (c < '0' || c > '9' || portNumber > 65535) {
      portNumber = -1;
      break;
    }
    portNumber = portNumber * 10 + (c - '0');
  }
  if (port.empty() || portNumber < 0 || portNumber > 65535) {
    co_return makeError("dial tcp: address " + host + ":" + port + ": invalid port");
  }
  if (literal) {
    // One address, so no second family to race: dialed here without the race's layers.
    endpoints.emplace_back(*literal, static_cast<unsigned short>(portNumber));
    auto result = co_await dialSerial(std::move(endpoints), deadline, limits);
    if (result) setSocketOptions(*result);
    co_return result;
  }
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (resolver.async_resolve(host, port, asio::as_tuple(use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(use_awaitable)));
  std::string prefix = "dial tcp: lookup " + host + ": ";
  if (outcome.index() == 1) co_return Error{ErrorKind::timeout, prefix + "i/o timeout"};
  auto& [ec, results] = std::get<0>(outcome);
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data)
    co_return makeError(prefix + "no such host");
  if (ec) co_return makeError(prefix + osMessage(ec));
  // The resolver's order is kept, since the first entry decides which address family is tried
  // first.
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return makeError(prefix + "no such host");

  co_return co_await dialAddresses(std::move(endpoints), deadline, limits);
}

awaitable<Result<tcp::socket>> dialAddresses(std::vector<tcp::endpoint> endpoints,
                                             Clock::time_point deadline, const DialLimits& limits) {
  if (endpoints.empty()) co_return makeError("dial tcp: no address");
  std::vector<tcp::endpoint> primary, fallback;
  bool firstIsV4 = endpoints.front().address().is_v4();
  // Order within each family is preserved: v6a, v4a, v6b gives primary v6a, v6b and fallback v4a.
  for (auto& endpoint : endpoints)
    (endpoint.address().is_v4() == firstIsV4 ? primary : fallback).push_back(endpoint);
  auto result = co_await dialParallel(std::move(primary), std::move(fallback), deadline, limits);
  if (result) setSocketOptions(*result);
  co_return result;
}

// ---- TLS ----

namespace {

int verifyRecordIndex() {
  // One slot number for the whole process, reserved on first use; it is where a session keeps the
  // pointer to its VerifyRecord.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

CertificateFacts factsOf(X509* cert, const std::string& host) {
  CertificateFacts facts;
  if (!cert) return facts;
  auto toTime = [](const ASN1_TIME* t) -> std::optional<std::time_t> {
    if (!t) return std::nullopt;
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    int days = 0, seconds = 0;
    // The difference to the epoch comes as whole days plus seconds: 1 day and 3600 seconds make
    // 90000.
    bool ok = epoch && ASN1_TIME_diff(&days, &seconds, epoch, t) == 1;
    ASN1_TIME_free(epoch);
    if (!ok) return std::nullopt;
    return static_cast<std::time_t>(days) * 86400 + seconds;
  };
  facts.notBefore = toTime(X509_get0_notBefore(cert));
  facts.notAfter = toTime(X509_get0_notAfter(cert));
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    // Set even when the list holds neither DNS names nor IP addresses, which rules out the common
    // name below.
    facts.hasSanExtension = true;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) {
        const ASN1_IA5STRING* dns = name->d.dNSName;
        facts.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                    static_cast<size_t>(ASN1_STRING_length(dns)));
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        int len = ASN1_STRING_length(ip);
        const unsigned char* data = ASN1_STRING_get0_data(ip);
        // The length alone tells IPv4 from IPv6; entries of other lengths are skipped.
        if (len == 4) {
          asio::ip::address_v4::bytes_type bytes;
          std::memcpy(bytes.data(), data, 4);
          facts.ipAddresses.push_back(asio::ip::address_v4(bytes).to_string());
        } else if (len == 16) {
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), data, 16);
          facts.ipAddresses.push_back(asio::ip::address_v6(bytes).to_string());
        }
      }
    }
    GENERAL_NAMES_free(names);
  }
  // Without subject alternative names OpenSSL's host check looks at the common name alone.
  facts.commonNameMatchesHost =
      !facts.hasSanExtension && X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
  return facts;
}

// Lets verification run to its end so that every problem is known, then reports the one a
// reader would expect first.
int collectVerifyErrors(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* record =
      ssl ? static_cast<VerifyRecord*>(SSL_get_ex_data(ssl, verifyRecordIndex())) : nullptr;
  if (record)
    record->problems.push_back(
        {X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_error_depth(store)});
  // Returning 1 makes OpenSSL carry on past the problem, so its overall verdict can be success for
  // a bad chain. verifyChain must therefore look at the recorded problems as well.
  return 1;
}

int verifyChain(X509_STORE_CTX* store, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* record =
      ssl ? static_cast<VerifyRecord*>(SSL_get_ex_data(ssl, verifyRecordIndex())) : nullptr;
  // Without a record there is nowhere to collect problems, and OpenSSL's ordinary verdict stands.
  if (!record) return X509_verify_cert(store) == 1 ? 1 : 0;
  X509_STORE_CTX_set_verify_cb(store, collectVerifyErrors);
  int ok = X509_verify_cert(store);
  if (ok == 1 && record->problems.empty()) return 1;
  // Verification can fail without reporting through the callback; the context's own error then
  // stands in, so that the list is never empty on failure.
  if (record->problems.empty()) record->problems.push_back({X509_STORE_CTX_get_error(store), 0});
  record->leaf = factsOf(X509_STORE_CTX_get0_cert(store), record->host);
  record->now = std::time(nullptr);
  int code = chooseVerifyProblem(*record).code;
  // Later problems may have overwritten the context's error, so the chosen one is put back before
  // 0 makes the handshake fail.
  X509_STORE_CTX_set_error(store, code);
  return 0;
}

bool isIpAddress(const std::string& host) {
  return parseIpAddress(host).has_value();
}

}  // namespace

std::unique_ptr<asio::ssl::context> makeUpstreamTlsContext() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  useSystemTrustedRoots(*context);
  // Without SSL_VERIFY_PEER a client handshake would go on despite a failed verification. The
  // callback set next replaces OpenSSL's chain check with verifyChain.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr);
  return context;
}

awaitable<Status> tlsHandshake(UpstreamConn& conn, asio::ssl::context& context,
                               const std::string& serverName, const std::vector<std::string>& alpn,
                               const DialLimits& limits) {
  auto executor = co_await asio::this_coro::executor;
  SSL* ssl = conn.startTls(context);
  if (isIpAddress(serverName)) {
    // SNI carries host names only, so an IP address is just checked against the certificate.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    // These are two separate matters: the first tells the server which name is wanted, the second
    // makes verification compare the certificate with it.
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& protocol : alpn) {
      // Each name is preceded by its length in one byte, so h2 and http/1.1 become 2, h2, 8,
      // http/1.1: 12 bytes in all. A name must fit in 255 bytes.
      wire += static_cast<char>(protocol.size());
      wire += protocol;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  // Lives in this coroutine's frame while the session holds a bare pointer to it, so the pointer
  // is cleared as soon as the handshake or the timer is done.
  VerifyRecord record;
  record.host = serverName;
  SSL_set_ex_data(ssl, verifyRecordIndex(), &record);

  asio::steady_timer timer(executor, limits.tlsHandshake);
  auto outcome = co_await (conn.handshake() || timer.async_wait(asio::as_tuple(use_awaitable)));
  SSL_set_ex_data(ssl, verifyRecordIndex(), nullptr);
  if (outcome.index() == 1) {
    conn.close();
    co_return Error{ErrorKind::timeout, std::string(kClientErrorTag) + "TLS handshake timeout"};
  }
  error_code ec = std::get<0>(outcome);
  if (!ec) co_return Status{};
  conn.close();
  // Recorded problems come first, because the handshake's own error would only say that
  // verification failed.
  if (!record.problems.empty())
    co_return makeError("tls: failed to verify certificate: " + chooseVerifyProblem(record).text);
  if (isEof(ec)) co_return makeError("EOF");
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string reason = ec.message();
    co_return makeError("tls: " + reason);
  }
  co_return conn.readError(ec);
}

}  // namespace vyx
