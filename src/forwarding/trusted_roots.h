#pragma once
// The roots an upstream's certificate chain must lead to: the ones the operating system trusts.
#include "common/asio.h"

namespace vyx {

// Loads the system's trusted roots into the context's verifier. On Windows: the certificates of
// the ROOT system store (the user's view, which takes in the machine's). Elsewhere: OpenSSL's
// default places (SSL_CERT_FILE and SSL_CERT_DIR apply). A root that cannot be read is left out;
// chains that need it then fail with "certificate signed by unknown authority".
void useSystemTrustedRoots(asio::ssl::context& context);

}  // namespace vyx
