#include "endpoint/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <vector>

using namespace vyx;
using namespace std::chrono;

namespace {

struct Element {
  unsigned char tag = 0;
  std::string_view content;
  std::string_view whole;
};

// Splits DER content into its top-level elements; fails the test on malformed input.
std::vector<Element> children(std::string_view der) {
  std::vector<Element> out;
  while (!der.empty()) {
    EXPECT_GE(der.size(), 2u);
    if (der.size() < 2) break;
    size_t length = static_cast<unsigned char>(der[1]);
    size_t header = 2;
    if (length & 0x80) {
      size_t count = length & 0x7F;
      length = 0;
      for (size_t i = 0; i < count; ++i)
        length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
      header += count;
    }
    EXPECT_LE(header + length, der.size());
    if (header + length > der.size()) break;
    out.push_back({static_cast<unsigned char>(der[0]), der.substr(header, length),
                   der.substr(0, header + length)});
    der.remove_prefix(header + length);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

sys_seconds decodeTime(const Element& e) {
  std::string text(e.content);
  EXPECT_EQ(text.back(), 'Z');
  int year;
  size_t pos;
  if (e.tag == 0x17) {
    year = std::stoi(text.substr(0, 2));
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else {
    year = std::stoi(text.substr(0, 4));
    pos = 4;
  }
  auto field = [&](size_t i) { return std::stoi(text.substr(pos + 2 * i, 2)); };
  return sys_days{std::chrono::year{year} / field(0) / field(1)} + hours(field(2)) +
         minutes(field(3)) + seconds(field(4));
}

const ServerCredential& sharedCredential() {
  static const ServerCredential credential = [] {
    auto made = generateTLSCert();
    EXPECT_TRUE(made.ok()) << made.error().text;
    return made.ok() ? made.value() : ServerCredential{};
  }();
  return credential;
}

const char* kName =
    "30 21 31 1F 30 1D 06 03 55 04 0A 13 16 56 79 78 20 53 65 63 75 72 65 20 4C 6F 63 61 6C 20 50 "
    "72 6F 78 79";
const char* kSha256WithRsa = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00";

}  // namespace

TEST(CertificateTime, UtcOrGeneralizedByYear) {
  struct Case {
    sys_time<milliseconds> time;
    unsigned char tag;
    const char* text;
  };
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s, int ms = 0) {
    return sys_time<milliseconds>{sys_days{std::chrono::year{y} / m / d}} + hours(h) +
           minutes(min) + seconds(s) + milliseconds(ms);
  };
  const Case cases[] = {
      {at(1949, 12, 31, 23, 59, 59, 900), 0x18, "19491231235959Z"},
      {at(1950, 1, 1, 0, 0, 0), 0x17, "500101000000Z"},
      {at(2024, 3, 5, 12, 0, 0, 999), 0x17, "240305120000Z"},
      {at(2049, 12, 31, 23, 59, 59, 500), 0x17, "491231235959Z"},
      {at(2050, 1, 1, 0, 0, 0), 0x18, "20500101000000Z"},
      {at(2100, 2, 28, 7, 8, 9), 0x18, "21000228070809Z"},
  };
  for (const auto& c : cases) {
    std::string der = encodeCertificateTime(c.time);
    ASSERT_EQ(der.size(), 2 + std::string_view(c.text).size()) << c.text;
    EXPECT_EQ(static_cast<unsigned char>(der[0]), c.tag) << c.text;
    EXPECT_EQ(static_cast<size_t>(der[1]), der.size() - 2) << c.text;
    EXPECT_EQ(der.substr(2), c.text);
  }
}

TEST(Certificate, DerFollowsTheTemplate) {
  const ServerCredential& cred = sharedCredential();
  ASSERT_FALSE(cred.certificateDer.empty());

  auto top = children(cred.certificateDer);
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(top[0].tag, 0x30);
  EXPECT_EQ(top[0].whole.size(), cred.certificateDer.size());
  auto cert = children(top[0].content);
  ASSERT_EQ(cert.size(), 3u);
  EXPECT_EQ(hex(cert[1].whole), kSha256WithRsa);
  ASSERT_EQ(cert[2].tag, 0x03);
  ASSERT_EQ(cert[2].content.size(), 257u);  // no unused bits, then a 2048-bit signature
  EXPECT_EQ(cert[2].content[0], '\0');

  auto tbs = children(cert[0].content);
  ASSERT_EQ(tbs.size(), 8u);
  EXPECT_EQ(hex(tbs[0].whole), "A0 03 02 01 02");
  EXPECT_EQ(hex(tbs[1].whole), "02 01 01");
  EXPECT_EQ(hex(tbs[2].whole), kSha256WithRsa);
  EXPECT_EQ(hex(tbs[3].whole), kName);
  EXPECT_EQ(tbs[3].whole.size(), 35u);
  EXPECT_EQ(hex(tbs[5].whole), kName);

  auto validity = children(tbs[4].content);
  ASSERT_EQ(validity.size(), 2u);
  auto notBefore = decodeTime(validity[0]);
  auto notAfter = decodeTime(validity[1]);
  auto span = (notAfter - notBefore).count();
  EXPECT_TRUE(span == 86400 || span == 86401) << span;
  EXPECT_LE(abs(duration_cast<seconds>(system_clock::now() - notBefore).count()), 600);

  auto spki = children(tbs[6].content);
  ASSERT_EQ(spki.size(), 2u);
  EXPECT_EQ(hex(spki[0].whole), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");

  ASSERT_EQ(tbs[7].tag, 0xA3);
  auto extensionList = children(tbs[7].content);
  ASSERT_EQ(extensionList.size(), 1u);
  auto extensions = children(extensionList[0].content);
  ASSERT_EQ(extensions.size(), 4u);
  EXPECT_EQ(hex(extensions[0].whole), "30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 05 A0");
  EXPECT_EQ(hex(extensions[1].whole),
            "30 13 06 03 55 1D 25 04 0C 30 0A 06 08 2B 06 01 05 05 07 03 01");
  EXPECT_EQ(hex(extensions[2].whole), "30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00");
  EXPECT_EQ(hex(extensions[3].whole), "30 0F 06 03 55 1D 11 04 08 30 06 87 04 7F 00 00 01");
}

TEST(Certificate, OpenSslAcceptsCertificateAndKey) {
  const ServerCredential& cred = sharedCredential();
  ASSERT_TRUE(cred.certificate && cred.privateKey);
  X509* cert = cred.certificate.get();
  EXPECT_EQ(X509_verify(cert, cred.privateKey.get()), 1);
  EXPECT_EQ(X509_check_private_key(cert, cred.privateKey.get()), 1);
  EXPECT_EQ(X509_get_ext_count(cert), 4);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(cred.privateKey.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(cred.privateKey.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  // i2d of the parsed certificate gives back the very bytes that were signed.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)),
            cred.certificateDer);
  OPENSSL_free(der);
}

TEST(Certificate, PemTextsRoundTrip) {
  const ServerCredential& cred = sharedCredential();
  ASSERT_TRUE(cred.certificatePem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  ASSERT_TRUE(cred.certificatePem.ends_with("-----END CERTIFICATE-----\n"));
  ASSERT_TRUE(cred.privateKeyPem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  ASSERT_TRUE(cred.privateKeyPem.ends_with("-----END RSA PRIVATE KEY-----\n"));

  BIO* bio =
      BIO_new_mem_buf(cred.certificatePem.data(), static_cast<int>(cred.certificatePem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_cmp(cert, cred.certificate.get()), 0);
  X509_free(cert);

  // The key block holds PKCS #1: version 0 and then the nine integers, no algorithm identifier.
  bio = BIO_new_mem_buf(cred.privateKeyPem.data(), static_cast<int>(cred.privateKeyPem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &data, &length), 1);
  BIO_free(bio);
  auto outer =
      children(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(length)));
  ASSERT_EQ(outer.size(), 1u);
  auto fields = children(outer[0].content);
  ASSERT_EQ(fields.size(), 9u);
  for (const auto& f : fields) EXPECT_EQ(f.tag, 0x02);
  EXPECT_EQ(hex(fields[0].whole), "02 01 00");
  EXPECT_EQ(hex(fields[2].whole), "02 03 01 00 01");
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, cred.privateKey.get()), 1);
  EVP_PKEY_free(key);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
}

TEST(Certificate, EachCallMakesANewKey) {
  const ServerCredential& first = sharedCredential();
  auto second = generateTLSCert();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_NE(first.certificateDer, second->certificateDer);
  EXPECT_NE(EVP_PKEY_eq(first.privateKey.get(), second->privateKey.get()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(first.certificate.get()),
                          X509_get_subject_name(second->certificate.get())),
            0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(second->certificate.get())), 1);
}
