#include <windows.h>

// After windows.h, which they need.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <wincrypt.h>

#include "forwarding/trusted_roots.h"

namespace vyx {

void useSystemTrustedRoots(asio::ssl::context& context) {
  // OpenSSL's default places would be paths compiled into the program; Windows keeps its trusted
  // roots in the certificate store.
  X509_STORE* verifier = SSL_CTX_get_cert_store(context.native_handle());
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  const CERT_CONTEXT* entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(store, entry)) != nullptr) {
    if ((entry->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = entry->pbCertEncoded;
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (certificate == nullptr) continue;  // a form OpenSSL cannot read
    // A certificate already present (the same root listed twice) is not an error worth keeping.
    X509_STORE_add_cert(verifier, certificate);
    X509_free(certificate);
  }
  CertCloseStore(store, 0);
  // Entries that were skipped left their reasons on this thread's OpenSSL error queue, where a
  // later TLS call would take them for its own.
  ERR_clear_error();
}

}  // namespace vyx
