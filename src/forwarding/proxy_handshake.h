#pragma once
// The handshakes that open a route to the upstream through a proxy: HTTP CONNECT and SOCKS5
// (RFC 1928, user name and password by RFC 1929). The wire formats are plain functions over bytes;
// openProxyRoute runs them on a connection.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "common/url.h"
#include "forwarding/upstream_conn.h"
#include "http1/response_head.h"

namespace vyx {

// ---- HTTP CONNECT ----

// "CONNECT host:port HTTP/1.1" with the same Host, and Proxy-Authorization when not empty.
std::string composeConnectRequest(std::string_view targetAddr, std::string_view proxyAuthorization);

// Reads the proxy's answer to CONNECT as it arrives.
class ConnectAnswerReader {
 public:
  // Feed bytes that follow those fed before; `used` tells how many belong to the answer's head.
  ResponseHeadReader::Step feed(std::string_view bytes);
  // After a complete head: fine for status 200, else the proxy's reason phrase as the error
  // ("unknown status code" when the status line has none).
  Status outcome() const;
  // After a failed feed, or at end of input before the head was complete.
  Error error() const;
  Error endOfInput() const { return reader_.endOfInput(); }

 private:
  ResponseHeadReader reader_;
  std::string statusLine_;
  bool statusLineDone_ = false;
};

// ---- SOCKS5 ----

namespace socks5 {

inline constexpr uint8_t kNoAuthentication = 0x00;
inline constexpr uint8_t kUserPassword = 0x02;

// Version and methods: no authentication, and user name with password when `offerPassword`.
std::string greeting(bool offerPassword);

// Bytes in, what follows: more bytes wanted (`need`: the total the message takes, as far as known),
// a complete message, or a failure with its cause.
struct Step {
  enum class State { needMore, done, failed };
  State state = State::needMore;
  size_t need = 0;
  std::string cause;
};

// The proxy's method choice; `method` receives it. Fails for a method that was not offered.
Step readMethodChoice(std::string_view bytes, bool offeredPassword, uint8_t& method);

// RFC 1929 sub-negotiation request; fails when the user name or password is longer than 255 bytes.
Result<std::string> passwordRequest(std::string_view user, std::string_view password);
Step readPasswordReply(std::string_view bytes);

// CONNECT to an IP address (sent as an address) or a host name (sent as a name, the proxy resolves
// it). `host` without brackets.
Result<std::string> connectRequest(std::string_view host, std::string_view port);
Step readConnectReply(std::string_view bytes);

}  // namespace socks5

// ---- on a connection ----

// Turns a new connection to the proxy into a route to the key's upstream: the TLS handshake with
// an "https" proxy, then CONNECT (an HTTP proxy and an "https" upstream) or the SOCKS5 exchange.
// An "http" upstream through an HTTP proxy needs no handshake: the connection is marked to send
// absolute-form requests with the proxy's credentials. Closes the connection on failure.
awaitable<Status> openProxyRoute(UpstreamConn& conn, const Url& proxy, asio::ssl::context& tls,
                                 const DialLimits& limits);

}  // namespace vyx
