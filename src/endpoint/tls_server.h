#pragma once
// The TLS settings of the loopback listener: the one certificate, TLS 1.2 and 1.3, no ALPN.
#include <memory>

#include "common/asio.h"
#include "common/error.h"
#include "endpoint/certificate.h"

namespace vyx {

Result<std::shared_ptr<asio::ssl::context>> makeServerTlsContext(
    const ServerCredential& credential);

// Whether this processor runs AES-GCM in hardware; without it ChaCha20 leads the server's order.
bool hasAesGcmHardware();

}  // namespace vyx
