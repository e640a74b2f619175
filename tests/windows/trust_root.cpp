// Adds a certificate to the machine's trusted roots (the ROOT system store) inside a wine
// prefix, as an administrator would with the certificate manager. The certificate comes as its
// DER bytes in hexadecimal, the one argument.
#include <windows.h>

// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>

#include "hex.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_root <certificate DER in hex>\n");
    return 2;
  }
  auto der = bytesFromHex(argv[1]);
  if (!der || der->empty()) {
    std::fprintf(stderr, "trust_root: the certificate is not hexadecimal\n");
    return 2;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_root: cannot open the ROOT store (%lu)\n", GetLastError());
    return 1;
  }
  BOOL added = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der->data()),
      static_cast<DWORD>(der->size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust_root: cannot add the certificate (%lu)\n", error);
    return 1;
  }
  return 0;
}
