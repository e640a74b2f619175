#pragma once
// The loopback listener and its accept loop.
#include <memory>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/http.h"

namespace vyx {

// Opens a TCP listener on "host:port" (IPv4). The error text names the address and the reason:
// "listen tcp 127.0.0.1:8443: bind: address already in use".
Result<tcp::acceptor> listenTcp(asio::io_context& io, std::string_view address);

// Accepts connections and serves each as its own task until accepting fails in a way that is
// not temporary; returns that failure. Connections go to the event loops in turn (by default the
// acceptor's own); each stays on the loop it was given.
awaitable<Error> serveListener(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                               std::shared_ptr<const RequestHandler> handler,
                               std::vector<asio::any_io_executor> loops = {});

// Whether an accept failure is passing (the loop backs off and retries).
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The back-off after the previous one: 5ms, doubling, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace vyx
