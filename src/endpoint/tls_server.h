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

// A handshake the server refused itself: the alert it ends with and the reason the handshake
// log line shows.
struct HandshakeRefusal {
  // When set, the alert to send in place of the one OpenSSL queued: OpenSSL words some alerts
  // for the version in force (missing_extension becomes handshake_failure before TLS 1.3 is
  // settled), while the refusal's own alert is the one to send. These refusals all come before
  // the ServerHello, so the alert goes out as a plaintext record.
  std::optional<uint8_t> replacementAlert;
  std::string reason;
};

// Why the handshake that just failed on `ssl` was refused, when the refusal was the server's
// own choice (the reasons of tls_policy.h, and "tls: invalid PSK binder"); nullopt for other
// failures. Reads OpenSSL's error queue without emptying it.
std::optional<HandshakeRefusal> serverHandshakeRefusal(SSL* ssl);

}  // namespace vyx
