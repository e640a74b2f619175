#pragma once
// One accepted client connection: the TLS handshake, then requests read one after another and
// handed to the request handler, until the connection closes or a handler takes it over.
#include <memory>

#include "common/asio.h"
#include "common/http.h"

namespace vyx {

awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                std::shared_ptr<const RequestHandler> handler);

}  // namespace vyx
