#include "endpoint/server.h"

#ifndef _WIN32
#include <netdb.h>  // getservbyname; Windows declares it in the Winsock headers
#endif

#include "common/log.h"
#include "common/system.h"
#include "endpoint/connection.h"

namespace vyx {

Result<tcp::acceptor> listenTcp(asio::io_context& io, std::string_view address) {
  std::string text(address);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return makeError("listen tcp: address " + text + ": missing port in address");
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);

  unsigned long port = 0;
  if (portText.empty()) {
    port = 0;
  } else if (portText.find_first_not_of("0123456789") == std::string::npos) {
    port = portText.size() > 5 ? 65536 : std::stoul(portText);
    if (port > 65535) return makeError("listen tcp: address " + portText + ": invalid port");
  } else {
    // Like any socket API, a service name stands for its port.
    const servent* service = ::getservbyname(portText.c_str(), "tcp");
    if (!service) return makeError("listen tcp: lookup tcp/" + portText + ": unknown port");
    port = ntohs(static_cast<uint16_t>(service->s_port));
  }

  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (ec) return makeError("listen tcp: lookup " + host + ": no such host");
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  std::string where = "listen tcp " + ip.to_string() + ":" + std::to_string(port) + ": ";

  tcp::acceptor acceptor(io);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return makeError(where + "socket: " + ec.message());
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let this socket bind a port another one listens on, and a later
  // socket take this one's connections; exclusive use keeps the port to one listener, so a busy
  // port is a listen error.
  using exclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusiveAddressUse(true), ec);
#else
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) return makeError(where + "bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return makeError(where + "listen: " + ec.message());
  return acceptor;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  namespace err = asio::error;
#ifndef _WIN32
  // The whole system out of file descriptors; Winsock has no such error.
  if (ec == boost::system::error_code(ENFILE, boost::system::system_category())) return true;
#endif
  return ec == err::connection_reset || ec == err::connection_aborted || ec == err::interrupted ||
         ec == err::no_descriptors || ec == err::would_block || ec == err::try_again ||
         ec == err::timed_out;
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  milliseconds next = previous.count() == 0 ? milliseconds(5) : previous * 2;
  return std::min(next, milliseconds(1000));
}

awaitable<Error> serveListener(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                               std::shared_ptr<const RequestHandler> handler,
                               std::vector<asio::any_io_executor> loops) {
  auto executor = acceptor.get_executor();
  if (loops.empty()) loops.push_back(executor);
  size_t nextLoop = 0;
  boost::system::error_code ignored;
  auto local = acceptor.local_endpoint(ignored);
  std::string localText = local.address().to_string() + ":" + std::to_string(local.port());
  std::chrono::milliseconds delay{0};
  while (true) {
    // Each connection is its own task; accepting never waits for a handshake. A connection lives
    // on one loop, run by one thread, so its task needs no strand to keep its parts in order.
    const asio::any_io_executor& loop = loops[nextLoop];
    auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(use_awaitable));
    if (!ec) {
      nextLoop = (nextLoop + 1) % loops.size();
      delay = std::chrono::milliseconds(0);
      // Without no-delay, the first answer on a connection waits behind the unacknowledged session
      // tickets until the client's delayed acknowledgement (40 ms on Linux).
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(loop, serveConnection(std::move(socket), tls, handler), asio::detached);
      continue;
    }
    std::string text =
        "accept tcp " + localText + ": " + std::string(acceptCallName) + ": " + ec.message();
    if (!isTemporaryAcceptError(ec)) {
      acceptor.close(ignored);
      co_return makeError(text);
    }
    delay = nextAcceptDelay(delay);
    logLine("http: Accept error: " + text + "; retrying in " + formatDuration(delay));
    asio::steady_timer wait(executor, delay);
    co_await wait.async_wait(asio::as_tuple(use_awaitable));
  }
}

}  // namespace vyx
