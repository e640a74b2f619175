#include "endpoint/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/openssl_error.h"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace vyx {
namespace {

// Server order when AES-GCM runs in hardware. The ECDSA suites stay listed beside their RSA twins
// even though the RSA certificate never lets them be chosen.
constexpr const char* kTls13AesFirst =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls13ChachaFirst =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kTls12AesFirst =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kTls12ChachaFirst =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// X25519MLKEM768 would lead this list; OpenSSL 3.0 does not implement it.
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

// Never SHA-1; PKCS #1 v1.5 is only ever used by TLS 1.2, which OpenSSL enforces itself.
constexpr const char* kSignatureAlgorithms =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

constexpr long kTicketLifetimeSeconds = 7 * 24 * 60 * 60;

}  // namespace

bool hasAesGcmHardware() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

Result<std::shared_ptr<asio::ssl::context>> makeServerTlsContext(
    const ServerCredential& credential) {
  if (!credential.certificate || !credential.privateKey) {
    return makeError("tls: no server certificate");
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return openSslError("tls: cannot restrict protocol versions");
  }

  // The server's order decides; a client that puts ChaCha20 first gets it moved to the front, and
  // without AES hardware ChaCha20 leads anyway.
  bool aesFirst = hasAesGcmHardware();
  if (SSL_CTX_set_ciphersuites(ctx, aesFirst ? kTls13AesFirst : kTls13ChachaFirst) != 1 ||
      SSL_CTX_set_cipher_list(ctx, aesFirst ? kTls12AesFirst : kTls12ChachaFirst) != 1) {
    return openSslError("tls: cannot set cipher suites");
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA |
                               SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_clear_options(
      ctx, SSL_OP_NO_TICKET | SSL_OP_ALLOW_CLIENT_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
  // Idle connections are the common case (clients keep them open without limit): give the record
  // buffers back while nothing is in flight.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return openSslError("tls: cannot set key exchange groups");
  }
  if (SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1) {
    return openSslError("tls: cannot set signature algorithms");
  }

  // Resumption only through stateless tickets: one per TLS 1.3 handshake, valid for 7 days.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_timeout(ctx, kTicketLifetimeSeconds);
  SSL_CTX_set_max_early_data(ctx, 0);

  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  if (SSL_CTX_use_certificate(ctx, credential.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, credential.privateKey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return openSslError("tls: cannot use the server certificate");
  }
  return context;
}

}  // namespace vyx
