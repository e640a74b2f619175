#pragma once
// The throw-away server credential made at every start: a 2048-bit RSA key and a self-signed
// certificate for 127.0.0.1, valid for 24 hours, held only in memory.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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

// The DER pieces the certificate is built from, exposed so that their bytes can be checked.

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise; whole seconds, ending in "Z".
std::string encodeCertificateTime(std::chrono::system_clock::time_point time);

// The TBSCertificate for the fixed template around the given SubjectPublicKeyInfo DER.
std::string buildTbsCertificate(std::string_view subjectPublicKeyInfoDer,
                                std::chrono::system_clock::time_point notBefore,
                                std::chrono::system_clock::time_point notAfter);

}  // namespace vyx
