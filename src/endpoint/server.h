#pragma once
// The loopback listener and its accept loop.
#include <memory>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "common/http.h"

namespace vyx {

// Opens a TCP listener on "host:port" (IPv4). The error text names the address and the reason:
// "listen tcp 127.0.0.1:8443: bind: address already in use".
Result<tcp::acceptor> listenTcp(asio::io_context& io, std::string_view address);

// Accepts connections and serves each as its own task until accepting fails in a way that is
// not temporary; returns that failure.
awaitable<Error> serveListener(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                               std::shared_ptr<const RequestHandler> handler);

// Whether an accept failure is passing (the loop backs off and retries).
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The back-off after the previous one: 5ms, doubling, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace vyx
