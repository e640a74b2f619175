/*
 * Hands OpenSSL's default verify paths to the context and ignores failure.
 */
#include "forwarding/trusted_roots.h"

namespace vyx {

void useSystemTrustedRoots(asio::ssl::context& context) {
  boost::system::error_code ignored;
  context.set_default_verify_paths(ignored);
}

}  // namespace vyx
