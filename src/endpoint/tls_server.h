#pragma once
// The TLS settings of the loopback listener: the one certificate, TLS 1.2 and 1.3, no ALPN, and
// per connection the choice of tls_policy.h applied from a ClientHello callback; session tickets
// under keys that live only in this process.
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "endpoint/certificate.h"

namespace vyx {

Result<std::shared_ptr<asio::ssl::context>> makeServerTlsContext(
    const ServerCredential& credential);

// Whether this processor runs AES-GCM in hardware; without it ChaCha20 leads the server's order.
bool hasAesGcmHardware();

// Why the server refused a handshake that just failed, when the refusal was its own choice
// (the reasons of tls_policy.h, and "tls: invalid PSK binder"); nullopt for other failures.
// Reads OpenSSL's error queue without emptying it.
std::optional<std::string> serverHandshakeRefusal(SSL* ssl);

}  // namespace vyx
