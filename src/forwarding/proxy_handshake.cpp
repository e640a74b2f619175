/*
 * Negotiates with a proxy on a connection that is already open, so that it can then carry requests
 * for the upstream. openProxyRoute chooses the path: a SOCKS5 dialogue, or, after TLS if the proxy
 * is an https one, either a mark for absolute-form requests or a CONNECT exchange under a time
 * limit. The message composers and readers work on bytes alone, and the coroutines below them do
 * the I/O. Messages must be consumed exactly, because what follows the proxy's last answer belongs
 * to the next protocol.
 */
#include "forwarding/proxy_handshake.h"

#include <array>

#include "common/ip_address.h"
#include "forwarding/proxy_settings.h"
#include "forwarding/upstream_client.h"

namespace vyx {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// ---- HTTP CONNECT ----

std::string composeConnectRequest(std::string_view targetAddr,
                                  std::string_view proxyAuthorization) {
  std::string out = "CONNECT ";
  out += targetAddr;
  out += " HTTP/1.1\r\nHost: ";
  out += targetAddr;
  out += "\r\n";
  if (!proxyAuthorization.empty()) {
    out += "Proxy-Authorization: ";
    out += proxyAuthorization;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

ResponseHeadReader::Step ConnectAnswerReader::feed(std::string_view bytes) {
  // The status line is kept as sent: whether a reason phrase follows the code at all decides the
  // error text, which the parsed head does not tell.
  if (!statusLineDone_) {
    size_t end = bytes.find('\n');
    // Without a newline, end is npos and the whole chunk is taken, so a status line split over
    // several calls is put together piece by piece.
    statusLine_.append(bytes.substr(0, end));
    if (end != std::string_view::npos) statusLineDone_ = true;
    // Bounds only this copy; the reader below still gets every byte and applies its own limit.
    if (statusLine_.size() > kMaxResponseHeadBytes) statusLine_.resize(kMaxResponseHeadBytes);
  }
  return reader_.feed(bytes);
}

Error ConnectAnswerReader::error() const {
  // Only the error for exceeding the limit is rebuilt as a tagged one; others pass unchanged.
  return reader_.exceededLimit() ? taggedError(reader_.error().text) : reader_.error();
}

Status ConnectAnswerReader::outcome() const {
  // Any other status is a refusal, other 2xx codes included.
  if (reader_.head().status == 200) return Status{};
  std::string_view line = statusLine_;
  // The newline was never stored, but a carriage return before it was.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // What follows the protocol, leading spaces skipped, is "code reason".
  size_t space = line.find(' ');
  // "HTTP/1.1 407 Auth Required" leaves "407 Auth Required" here and "Auth Required" as the
  // reason. "HTTP/1.1 407" has no space after the code and ends as "unknown status code".
  std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  size_t afterCode = status.find(' ');
  std::string_view reason = afterCode == std::string_view::npos ? "" : status.substr(afterCode + 1);
  if (reason.empty()) return makeError("unknown status code");
  return makeError(std::string(reason));
}

// ---- SOCKS5 ----

namespace socks5 {

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kPasswordVersion = 0x01;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAddressV4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressV6 = 0x04;

// The cast matters where char is signed: 0xff would otherwise read as -1 and match no constant.
// The caller has to check the size first.
uint8_t byteAt(std::string_view bytes, size_t i) {
  return static_cast<uint8_t>(bytes[i]);
}

// The total is counted from the start of the message, not from the bytes already there.
Step needMore(size_t total) {
  return Step{Step::State::needMore, total, {}};
}
Step done(size_t total) {
  return Step{Step::State::done, total, {}};
}
Step failed(std::string cause) {
  return Step{Step::State::failed, 0, std::move(cause)};
}

std::string replyText(uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

}  // namespace

// Version, number of methods, then the methods themselves; the count has to match what follows.
std::string greeting(bool offerPassword) {
  std::string out{static_cast<char>(kVersion)};
  if (offerPassword) {
    out += static_cast<char>(2);
    out += static_cast<char>(kNoAuthentication);
    out += static_cast<char>(kUserPassword);
  } else {
    out += static_cast<char>(1);
    out += static_cast<char>(kNoAuthentication);
  }
  return out;
}

Step readMethodChoice(std::string_view bytes, bool offeredPassword, uint8_t& method) {
  if (bytes.size() < 2) return needMore(2);
  if (byteAt(bytes, 0) != kVersion)
    return failed("unexpected protocol version " + std::to_string(byteAt(bytes, 0)));
  method = byteAt(bytes, 1);
  if (method == kNoAcceptableMethod) return failed("no acceptable authentication methods");
  // The password method is accepted only if the greeting offered it, so a proxy cannot pick it
  // when there are no credentials to send.
  if (method != kNoAuthentication && !(offeredPassword && method == kUserPassword))
    return failed("unsupported authentication method " + std::to_string(method));
  return done(2);
}

Result<std::string> passwordRequest(std::string_view user, std::string_view password) {
  // Each length travels in a single byte, where 256 would wrap to 0.
  if (user.size() > 255 || password.size() > 255)
    return makeError("user name or password longer than 255 bytes");
  std::string out{static_cast<char>(kPasswordVersion), static_cast<char>(user.size())};
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

Step readPasswordReply(std::string_view bytes) {
  if (bytes.size() < 2) return needMore(2);
  // This sub-negotiation has a version number of its own, 1 and not the 5 of the other messages.
  if (byteAt(bytes, 0) != kPasswordVersion) return failed("invalid username/password version");
  if (byteAt(bytes, 1) != 0) return failed("username/password authentication failed");
  return done(2);
}

Result<std::string> connectRequest(std::string_view host, std::string_view port) {
  long number = -1;
  // Digits only, and at most five of them, so stol can neither throw nor overflow. Anything else
  // keeps the -1 and is refused below; "99999" gets through here but fails the range check.
  if (!port.empty() && port.size() <= 5 &&
      port.find_first_not_of("0123456789") == std::string_view::npos)
    number = std::stol(std::string(port));
  if (number < 0 || number > 65535) return makeError("invalid port " + std::string(port));

  std::string out{static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0};
  // A literal address is sent in binary. Any other host goes as a name, which leaves resolving it
  // to the proxy.
  if (auto ip = parseIpAddress(host)) {
    if (ip->is_v4()) {
      out += static_cast<char>(kAddressV4);
      auto bytes = ip->to_v4().to_bytes();
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      out += static_cast<char>(kAddressV6);
      auto bytes = ip->to_v6().to_bytes();
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  } else {
    if (host.empty() || host.size() > 255) return makeError("host name length not 1 to 255");
    out += static_cast<char>(kAddressName);
    out += static_cast<char>(host.size());
    out += host;
  }
  // The port goes high byte first: 443 becomes 0x01 0xbb.
  out += static_cast<char>(number >> 8);
  out += static_cast<char>(number & 0xff);
  return out;
}

Step readConnectReply(std::string_view bytes) {
  // VER REP RSV ATYP, then the bound address and port.
  if (bytes.size() < 4) return needMore(4);
  if (byteAt(bytes, 0) != kVersion)
    return failed("unexpected protocol version " + std::to_string(byteAt(bytes, 0)));
  // A refusal is reported from the first four bytes, without waiting for the address behind them.
  if (byteAt(bytes, 1) != 0) return failed(replyText(byteAt(bytes, 1)));
  if (byteAt(bytes, 2) != 0) return failed("non-zero reserved field");
  size_t total = 0;
  switch (byteAt(bytes, 3)) {
    case kAddressV4:
      total = 4 + 4 + 2;
      break;
    case kAddressV6:
      total = 4 + 16 + 2;
      break;
    case kAddressName:
      // The fifth byte holds the name's length, so it must be there before the total can be worked
      // out.
      if (bytes.size() < 5) return needMore(5);
      // A name of 11 bytes makes 18 in total; the largest possible message is 5 + 255 + 2 = 262
      // bytes.
      total = 5 + byteAt(bytes, 4) + 2;
      break;
    default:
      return failed("unknown address type " + std::to_string(byteAt(bytes, 3)));
  }
  if (bytes.size() < total) return needMore(total);
  return done(total);
}

}  // namespace socks5

// ---- on a connection ----

namespace {

std::string withProxyconnect(std::string text) {
  return "proxyconnect tcp: " + std::move(text);
}

std::string remoteText(UpstreamConn& conn) {
  error_code ec;
  auto remote = conn.socket().remote_endpoint(ec);
  // The address only serves error texts, so failing to get it yields an empty string and not an
  // error.
  if (ec) return {};
  std::string host = remote.address().to_string();
  if (remote.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(remote.port());
}

// Reads one SOCKS message: exactly the bytes it takes, since what follows belongs to the
// upstream. `cause` receives the reason of a failure.
template <class Parse>
awaitable<bool> readSocksMessage(UpstreamConn& conn, Parse parse, std::string& cause) {
  // Has to hold the longest message a parser can ask for; the longest SOCKS reply is 262 bytes.
  std::array<char, 512> message;
  size_t have = 0;
  while (true) {
    // The first call sees no bytes at all, and its needMore answer sets the size of the first
    // read.
    socks5::Step step = parse(std::string_view(message.data(), have));
    if (step.state == socks5::Step::State::done) co_return true;
    if (step.state == socks5::Step::State::failed) {
      cause = std::move(step.cause);
      co_return false;
    }
    // Asks for no more than the message still lacks. A short read just goes round again, and for a
    // connect reply the need grows from 4 to the full length once the address type is known.
    auto [ec, n] = co_await conn.readSome(asio::buffer(message.data() + have, step.need - have));
    if (ec) {
      bool eof = ec == asio::error::eof;
      // An end before the first byte is told apart from one in the middle of a message.
      cause = eof ? (have == 0 ? "EOF" : "unexpected EOF") : conn.readError(ec).text;
      co_return false;
    }
    have += n;
  }
}

awaitable<Status> socksConnect(UpstreamConn& conn, const Url& proxy) {
  std::string_view host, port;
  splitHostPort(conn.key().addr, host, port);
  // Built while the socket is open, since fail() closes the connection before it uses the text.
  std::string prefix = "socks connect tcp " + remoteText(conn) + "->" + conn.key().addr + ": ";
  auto fail = [&](std::string cause) -> Status {
    conn.close();
    return makeError(prefix + cause);
  };

  std::string cause;
  bool offerPassword = proxy.hasUser;
  std::string greeting = socks5::greeting(offerPassword);
  if (error_code ec = co_await conn.writeAll(asio::buffer(greeting)))
    co_return fail(conn.writeError(ec).text);
  uint8_t method = 0;
  // Captures method by reference: the proxy's choice is stored there and decides whether the
  // password step runs.
  auto choice = [&](std::string_view bytes) {
    return socks5::readMethodChoice(bytes, offerPassword, method);
  };
  if (!co_await readSocksMessage(conn, choice, cause)) co_return fail(cause);

  if (method == socks5::kUserPassword) {
    auto request = socks5::passwordRequest(proxy.username, proxy.password);
    if (!request) co_return fail(request.error().text);
    if (error_code ec = co_await conn.writeAll(asio::buffer(*request)))
      co_return fail(conn.writeError(ec).text);
    // The password must be accepted before the connect request goes out.
    if (!co_await readSocksMessage(conn, socks5::readPasswordReply, cause)) co_return fail(cause);
  }

  auto request = socks5::connectRequest(host, port);
  if (!request) co_return fail(request.error().text);
  if (error_code ec = co_await conn.writeAll(asio::buffer(*request)))
    co_return fail(conn.writeError(ec).text);
  // The bound address in the reply is not used, but it has to be read to its end so that it does
  // not mix with the upstream's bytes.
  if (!co_await readSocksMessage(conn, socks5::readConnectReply, cause)) co_return fail(cause);
  co_return Status{};
}

// Takes the request by value so that the coroutine owns the bytes for as long as the write is
// pending.
awaitable<Status> connectExchange(UpstreamConn& conn, std::string request) {
  error_code ec = co_await conn.writeAll(asio::buffer(request));
  if (ec) co_return conn.writeError(ec);
  ConnectAnswerReader reader;
  while (true) {
    if (!conn.buffered().empty()) {
      auto step = reader.feed(conn.buffered());
      // Only what the reader used is removed. Bytes after the head stay buffered and are caught by
      // the check at the end.
      conn.consume(step.used);
      if (step.state == ResponseHeadReader::State::failed) co_return reader.error();
      if (step.state == ResponseHeadReader::State::complete) break;
    }
    conn.compact();
    auto [readError, n] = co_await conn.readSome(
        asio::buffer(conn.buffer.data() + conn.bufferEnd, conn.buffer.size() - conn.bufferEnd));
    if (readError) {
      // A TLS stream cut off without a proper close is treated like a plain end of input, and the
      // reader supplies the error for it.
      bool eof = readError == asio::error::eof || readError == asio::ssl::error::stream_truncated;
      co_return eof ? reader.endOfInput() : conn.readError(readError);
    }
    conn.bufferEnd += n;
  }
  if (auto status = reader.outcome(); !status) co_return status;
  // The upstream speaks only after the TLS hello that comes next; anything here is not from it.
  if (!conn.buffered().empty()) co_return makeError("proxy sent data after its CONNECT answer");
  co_return Status{};
}

}  // namespace

awaitable<Status> openProxyRoute(UpstreamConn& conn, const Url& proxy, asio::ssl::context& tls,
                                 const DialLimits& limits) {
  ProxyKind kind = proxyKindOf(proxy);
  // SOCKS5 ends here, with neither the TLS step nor CONNECT.
  if (kind == ProxyKind::socks5) co_return co_await socksConnect(conn, proxy);

  if (kind == ProxyKind::https) {
    std::string addr = proxyAddr(proxy);
    std::string_view hostPart, portPart;
    splitHostPort(addr, hostPart, portPart);
    std::string host(hostPart);
    // The proxy speaks HTTP/1.1 to this client whatever the upstream offers.
    std::vector<std::string> alpn{"http/1.1"};
    // The handshake gets the host without its port.
    auto status = co_await tlsHandshake(conn, tls, host, alpn, limits);
    if (!status) {
      Error error = status.takeError();
      error.text = withProxyconnect(std::move(error.text));
      co_return error;
    }
  }

  // Nothing is exchanged with the proxy in this case. The credentials are stored on the
  // connection, whereas in the CONNECT case they go into the CONNECT request.
  if (sendsAbsoluteForm(proxy, conn.key().scheme)) {
    conn.absoluteForm = true;
    conn.proxyAuthorization = proxyAuthorization(proxy);
    co_return Status{};
  }

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limits.proxyConnect);
  // The first to finish cancels the other. A refusal by the proxy is a returned Status and not an
  // exception, so it too ends the race, and as_tuple keeps a cancelled timer from throwing.
  auto outcome = co_await (
      connectExchange(conn, composeConnectRequest(conn.key().addr, proxyAuthorization(proxy))) ||
      timer.async_wait(asio::as_tuple(use_awaitable)));
  // Index 1 is the timer, so the exchange was abandoned midway and the connection cannot be used
  // any further.
  if (outcome.index() == 1) {
    conn.close();
    co_return Error{ErrorKind::timeout, "timeout waiting for the proxy's answer to CONNECT"};
  }
  Status status = std::move(std::get<0>(outcome));
  if (!status) conn.close();
  co_return status;
}

}  // namespace vyx
