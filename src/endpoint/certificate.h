#pragma once
// The throw-away server credential made at every start: a 2048-bit RSA key and a self-signed
// certificate for 127.0.0.1, valid for 24 hours, held only in memory.
#include <chrono>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace vyx {

struct ServerCredential {
  std::string certificateDer;
  std::string certificatePem;  // "CERTIFICATE"
  std::string privateKeyPem;   // "RSA PRIVATE KEY" (PKCS #1)
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> privateKey;
};

Result<ServerCredential> generateTLSCert();

}  // namespace vyx
