/*
 * Builds a self-signed RSA server certificate by writing its DER by hand and leaves key
 * generation, signing and parsing to OpenSSL. Small encoders nest strings from the inside out, so
 * each outer length is computed from content that is already finished. Control runs from a fresh
 * key through its public key encoding and the to-be-signed bytes to the signature, the assembled
 * certificate and the PEM texts. Each step returns a Result, and the first failure ends the run
 * with no partial credential. No mutable state is shared between calls.
 */
#include "endpoint/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "common/openssl_error.h"

namespace vyx {
namespace {

using namespace std::chrono;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
// For buffers that the i2d functions allocate themselves; they come from OpenSSL's allocator and
// must go back to it, not to delete.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// --- DER -------------------------------------------------------------------------------------

std::string derLength(size_t n) {
  std::string out;
  // Below 128 the length is its own single byte. Larger values take the long form, as DER demands
  // the shortest encoding.
  if (n < 0x80) {
    out += static_cast<char>(n);
    return out;
  }
  std::string digits;
  // Prepending the low byte each round leaves the digits big-endian without leading zeros. The
  // first byte then carries 0x80 plus their count: 300 is 0x012C, so the result is 82 01 2C.
  for (; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xFF));
  out += static_cast<char>(0x80 | digits.size());
  return out + digits;
}

// Content is taken as finished bytes and never escaped or checked. A string literal passed here
// ends at its first NUL, so content holding zero bytes must come as a std::string or a sized view.
std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += derLength(content.size());
  out += content;
  return out;
}

std::string sequence(std::string_view content) {
  return tlv(0x30, content);
}

std::string hexBytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// Object identifiers as their encoded contents.
const std::string oidSha256WithRsa =
    hexBytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B});
const std::string oidRsaEncryption =
    hexBytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
const std::string oidOrganizationName = hexBytes({0x55, 0x04, 0x0A});
const std::string oidKeyUsage = hexBytes({0x55, 0x1D, 0x0F});
const std::string oidExtKeyUsage = hexBytes({0x55, 0x1D, 0x25});
const std::string oidBasicConstraints = hexBytes({0x55, 0x1D, 0x13});
const std::string oidSubjectAltName = hexBytes({0x55, 0x1D, 0x11});
const std::string oidServerAuth = hexBytes({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});

constexpr std::string_view organization = "Vyx Secure Local Proxy";

// The parameters are an explicit NULL (05 00), not left out. The same bytes serve as the signature
// algorithm inside and outside the signed part, which must match, and as the prefix expected in
// the public key.
std::string algorithm(const std::string& oid) {
  return sequence(tlv(0x06, oid) + tlv(0x05, ""));
}

// Used for both issuer and subject; their equality is what marks the certificate as self-issued.
// Tag 0x13 is PrintableString, so the organization text must stay within that type's letters,
// digits, space and few punctuation marks.
std::string name() {
  return sequence(tlv(0x31, sequence(tlv(0x06, oidOrganizationName) + tlv(0x13, organization))));
}

// An Extension; the critical flag is written only when set, FALSE being the DEFAULT.
std::string extension(const std::string& oid, bool critical, std::string_view value) {
  std::string content = tlv(0x06, oid);
  if (critical) content += tlv(0x01, "\xFF");
  content += tlv(0x04, value);
  return sequence(content);
}

std::string extensions() {
  // A BIT STRING starts with its count of unused bits. Bits are numbered from the top, so 0xA0
  // sets bits 0 and 2 and leaves the low five unused, hence 0x05.
  std::string keyUsage = tlv(0x03, hexBytes({0x05, 0xA0}));  // digitalSignature, keyEncipherment
  std::string extKeyUsage = sequence(tlv(0x06, oidServerAuth));
  // An empty sequence means "not a CA": the cA flag defaults to FALSE, and DER leaves defaults
  // out.
  std::string basicConstraints = sequence("");
  // Tag 0x87 is the iPAddress choice, which holds the four raw address octets rather than dotted
  // text.
  std::string subjectAltName = sequence(tlv(0x87, hexBytes({127, 0, 0, 1})));
  return extension(oidKeyUsage, true, keyUsage) + extension(oidExtKeyUsage, false, extKeyUsage) +
         extension(oidBasicConstraints, true, basicConstraints) +
         extension(oidSubjectAltName, false, subjectAltName);
}

// Reads one TLV header; false when the bytes are not a well-formed definite-length element.
bool readElement(std::string_view der, unsigned char& tag, std::string_view& content,
                 std::string_view& rest) {
  if (der.size() < 2) return false;
  tag = static_cast<unsigned char>(der[0]);
  size_t length = static_cast<unsigned char>(der[1]);
  size_t header = 2;
  if (length & 0x80) {
    size_t count = length & 0x7F;
    // A count of zero would be the indefinite form, which DER forbids. At most four length bytes
    // are accepted, so the value stays within 32 bits.
    if (count == 0 || count > 4 || der.size() < 2 + count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    header += count;
  }
  // The header is already known to fit, so the subtraction cannot wrap, whereas adding header and
  // length could where size_t has 32 bits.
  if (der.size() - header < length) return false;
  content = der.substr(header, length);
  rest = der.substr(header + length);
  return true;
}

// --- PEM -------------------------------------------------------------------------------------

Result<std::string> pemEncode(const char* type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", bytes(der), static_cast<long>(der.size())) <= 0)
    return openSslError("pem: cannot encode");
  BUF_MEM* text = nullptr;
  BIO_get_mem_ptr(bio.get(), &text);
  // The memory block still belongs to the BIO, so the text is copied out before the BIO is freed
  // on return.
  return std::string(text->data, text->length);
}

// --- Steps -----------------------------------------------------------------------------------

Result<PkeyPtr> generateKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BnPtr exponent(BN_new());
  // The context must be initialised for key generation before the size and exponent can be set.
  // The set1 call copies the exponent, so BnPtr remains its owner.
  if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
    return openSslError("rsa key generation setup failed");
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return openSslError("rsa key generation failed");
  return PkeyPtr(key);
}

Result<std::string> subjectPublicKeyInfo(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  // Given a null output pointer, OpenSSL allocates the buffer and the caller must free it.
  int length = i2d_PUBKEY(key, &raw);
  if (length <= 0) return openSslError("x509: cannot marshal public key");
  std::unique_ptr<unsigned char, OpensslFree> owned(raw);
  std::string der(reinterpret_cast<char*>(raw), static_cast<size_t>(length));
  // The key must come out as rsaEncryption with NULL parameters.
  unsigned char tag = 0;
  std::string_view content, rest;
  if (!readElement(der, tag, content, rest) || tag != 0x30 || !rest.empty() ||
      !content.starts_with(algorithm(oidRsaEncryption))) {
    return makeError("x509: unexpected public key encoding");
  }
  return der;
}

Result<std::string> sign(EVP_PKEY* key, std::string_view data) {
  MdCtxPtr md(EVP_MD_CTX_new());
  // Set by the init call below and owned by the digest context, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return openSslError("x509: signing setup failed");
  }
  size_t length = 0;
  // The first call only asks for the largest signature size; the second signs and stores the
  // actual length, to which the string is then cut.
  if (EVP_DigestSign(md.get(), nullptr, &length, bytes(data), data.size()) != 1) {
    return openSslError("x509: signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(data), data.size()) != 1) {
    return openSslError("x509: signing failed");
  }
  signature.resize(length);
  return signature;
}

Result<std::string> pkcs1PrivateKey(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  int length = i2d_PrivateKey(key, &raw);  // the type-specific form: PKCS #1 for RSA
  if (length <= 0) return openSslError("x509: cannot marshal private key");
  std::unique_ptr<unsigned char, OpensslFree> owned(raw);
  return std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(length));
}

// The credential from the pieces just made: the certificate parsed once for OpenSSL, its
// signature checked with its own public key, and both PEM texts.
Result<ServerCredential> makeCredential(std::string certificateDer, PkeyPtr key,
                                        std::string_view keyDer) {
  // d2i_X509 advances the pointer it is given, so it gets this local one. The DER string is still
  // needed for the PEM text and the credential.
  const unsigned char* p = bytes(certificateDer);
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
  if (!certificate) return openSslError("x509: malformed certificate");
  if (X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())) != 1)
    return openSslError("x509: signature over certificate returned by signer is invalid");

  auto certificatePem = pemEncode("CERTIFICATE", certificateDer);
  if (!certificatePem) return certificatePem.takeError();
  auto keyPem = pemEncode("RSA PRIVATE KEY", keyDer);
  if (!keyPem) return keyPem.takeError();

  ServerCredential credential;
  credential.certificateDer = std::move(certificateDer);
  credential.certificatePem = std::move(*certificatePem);
  credential.privateKeyPem = std::move(*keyPem);
  // The shared pointers need OpenSSL's own free functions as deleters, as plain delete would be
  // wrong for these types.
  credential.certificate = std::shared_ptr<X509>(certificate.release(), X509_free);
  credential.privateKey = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return credential;
}

}  // namespace

std::string encodeCertificateTime(system_clock::time_point time) {
  // Rounds down rather than toward zero, so times before 1970 also split into a valid day and a
  // non-negative clock time.
  auto whole = floor<seconds>(time);
  auto day = floor<days>(whole);
  year_month_day date{day};
  hh_mm_ss clock{whole - day};
  int year = static_cast<int>(date.year());
  char text[32];
  // UTCTime has only two year digits, read as 1950 to 2049. 7 March 2025, 04:05:09.9 becomes
  // "250307040509Z" under tag 0x17, while a date in 2050 is written with "2050" under tag 0x18.
  bool utcTime = year >= 1950 && year <= 2049;
  std::snprintf(
      text, sizeof text, utcTime ? "%02d%02u%02u%02d%02d%02dZ" : "%04d%02u%02u%02d%02d%02dZ",
      utcTime ? year % 100 : year, static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return tlv(utcTime ? 0x17 : 0x18, text);
}

std::string buildTbsCertificate(std::string_view subjectPublicKeyInfoDer,
                                system_clock::time_point notBefore,
                                system_clock::time_point notAfter) {
  std::string content;
  // The field order is fixed by the X.509 structure. Tag 0xA0 is an explicit wrapper around the
  // INTEGER, and versions count from zero, so 2 stands for v3.
  content += tlv(0xA0, tlv(0x02, "\x02"));  // version v3
  content += tlv(0x02, "\x01");             // serialNumber
  content += algorithm(oidSha256WithRsa);
  content += name();  // issuer
  content += sequence(encodeCertificateTime(notBefore) + encodeCertificateTime(notAfter));
  content += name();  // subject
  // Already a complete SEQUENCE, so it is appended without another header.
  content += subjectPublicKeyInfoDer;
  content += tlv(0xA3, sequence(extensions()));
  return sequence(content);
}

Result<ServerCredential> generateTLSCert() {
  auto key = generateKey();
  if (!key) return key.takeError();

  auto notBefore = system_clock::now();
  auto notAfter = system_clock::now() + hours(24);

  auto spki = subjectPublicKeyInfo(key->get());
  if (!spki) return spki.takeError();
  std::string tbs = buildTbsCertificate(spki.value(), notBefore, notAfter);
  auto signature = sign(key->get(), tbs);
  if (!signature) return signature.takeError();
  // The signature covers exactly the bytes of tbs, so the same string must be embedded unchanged.
  // The leading zero byte is the BIT STRING's unused-bit count; the 256-byte signature of a
  // 2048-bit key thus gives 257 content bytes, headed 03 82 01 01.
  std::string certificateDer =
      sequence(tbs + algorithm(oidSha256WithRsa) + tlv(0x03, '\0' + signature.value()));

  // Must come before the key is moved into the credential below.
  auto keyDer = pkcs1PrivateKey(key->get());
  if (!keyDer) return keyDer.takeError();
  return makeCredential(std::move(certificateDer), std::move(*key), *keyDer);
}

}  // namespace vyx
