#include "endpoint/tls_server.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/openssl_error.h"
#include "endpoint/ticket_keys.h"
#include "endpoint/tls_policy.h"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#elif defined(_MSC_VER) && defined(_M_X64)
#include <intrin.h>
#endif

namespace vyx {
namespace {

// What the context offers before a ClientHello pins a connection to one choice of each. Every
// handshake goes through the ClientHello callback, so these only bound what the callback picks.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kGroups = "X25519MLKEM768:X25519:P-256:P-384:P-521";
constexpr const char* kSignatureAlgorithms =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

constexpr long ticketLifetimeSeconds = 7 * 24 * 60 * 60;
constexpr int maxExaminedTickets = 5;

// OpenSSL's names for the code points the choice may pin.
struct CodeName {
  uint16_t code;
  const char* name;
};

constexpr CodeName suiteNames[] = {
    {tlsid::aes128GcmSha256, "TLS_AES_128_GCM_SHA256"},
    {tlsid::aes256GcmSha384, "TLS_AES_256_GCM_SHA384"},
    {tlsid::chacha20Poly1305Sha256, "TLS_CHACHA20_POLY1305_SHA256"},
    {tlsid::ecdheRsaAes128Gcm, "ECDHE-RSA-AES128-GCM-SHA256"},
    {tlsid::ecdheRsaAes256Gcm, "ECDHE-RSA-AES256-GCM-SHA384"},
    {tlsid::ecdheRsaChacha20, "ECDHE-RSA-CHACHA20-POLY1305"},
    {tlsid::ecdheRsaAes128CbcSha, "ECDHE-RSA-AES128-SHA"},
    {tlsid::ecdheRsaAes256CbcSha, "ECDHE-RSA-AES256-SHA"},
};
constexpr CodeName groupNames[] = {
    {tlsid::x25519Mlkem768, "X25519MLKEM768"},
    {tlsid::x25519, "X25519"},
    {tlsid::secp256r1, "P-256"},
    {tlsid::secp384r1, "P-384"},
    {tlsid::secp521r1, "P-521"},
};
constexpr CodeName schemeNames[] = {
    {tlsid::rsaPssRsaeSha256, "rsa_pss_rsae_sha256"},
    {tlsid::rsaPssRsaeSha384, "rsa_pss_rsae_sha384"},
    {tlsid::rsaPssRsaeSha512, "rsa_pss_rsae_sha512"},
    {tlsid::rsaPkcs1Sha256, "rsa_pkcs1_sha256"},
    {tlsid::rsaPkcs1Sha384, "rsa_pkcs1_sha384"},
    {tlsid::rsaPkcs1Sha512, "rsa_pkcs1_sha512"},
};

const char* nameOf(std::span<const CodeName> names, uint16_t code) {
  for (const CodeName& entry : names)
    if (entry.code == code) return entry.name;
  return nullptr;
}

// ---- Per-connection and per-context state kept with OpenSSL's objects ------------------------

// What one connection's handshake remembers between OpenSSL's callbacks.
struct HandshakeState {
  std::string refusal;  // the reason for the alert the ClientHello callback asked for
  uint8_t alert = 0;
  int ticketsExamined = 0;  // PSK identities (or the TLS 1.2 ticket) looked at for this hello
};

void freeHandshakeState(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<HandshakeState*>(state);
}

int handshakeStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHandshakeState);
  return index;
}

HandshakeState* findHandshakeState(SSL* ssl) {
  return static_cast<HandshakeState*>(SSL_get_ex_data(ssl, handshakeStateIndex()));
}

HandshakeState& handshakeState(SSL* ssl) {
  HandshakeState* state = findHandshakeState(ssl);
  if (!state) {
    state = new HandshakeState;
    SSL_set_ex_data(ssl, handshakeStateIndex(), state);
  }
  return *state;
}

void freeTicketKeys(void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TicketKeySet*>(keys);
}

int ticketKeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTicketKeys);
  return index;
}

TicketKeySet* ticketKeys(SSL* ssl) {
  return static_cast<TicketKeySet*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketKeysIndex()));
}

// ---- ClientHello: the choice, applied -------------------------------------------------------

std::optional<std::span<const uint8_t>> helloExtension(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1) return std::nullopt;
  return std::span<const uint8_t>(data, length);
}

RawClientHello readRawClientHello(SSL* ssl) {
  RawClientHello raw;
  raw.legacyVersion = static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* suites = nullptr;
  size_t suitesLength = SSL_client_hello_get0_ciphers(ssl, &suites);
  raw.cipherSuites = std::span<const uint8_t>(suites, suitesLength);
  raw.supportedVersions = helloExtension(ssl, TLSEXT_TYPE_supported_versions);
  raw.supportedGroups = helloExtension(ssl, TLSEXT_TYPE_supported_groups);
  raw.keyShare = helloExtension(ssl, TLSEXT_TYPE_key_share);
  raw.signatureAlgorithms = helloExtension(ssl, TLSEXT_TYPE_signature_algorithms);
  raw.pointFormats = helloExtension(ssl, TLSEXT_TYPE_ec_point_formats);
  raw.pskKeyExchangeModes = helloExtension(ssl, TLSEXT_TYPE_psk_kex_modes);
  raw.renegotiationInfo = helloExtension(ssl, TLSEXT_TYPE_renegotiate);
  raw.earlyData = helloExtension(ssl, TLSEXT_TYPE_early_data).has_value();
  return raw;
}

// Pins the connection to exactly the chosen suite, group and scheme. The version range stays
// 1.2 to 1.3: OpenSSL then picks the same version, and a TLS 1.2 ServerHello carries the
// downgrade sentinel. A group the client sent no key share for makes OpenSSL ask for one in a
// HelloRetryRequest.
bool applyChoice(SSL* ssl, const TlsChoice& choice) {
  const char* suite = nameOf(suiteNames, choice.cipherSuite);
  const char* group = nameOf(groupNames, choice.group);
  const char* scheme = nameOf(schemeNames, choice.signatureScheme);
  if (!suite || !group || !scheme) return false;
  if (choice.version == tlsid::tls13) {
    if (SSL_set_ciphersuites(ssl, suite) != 1) return false;
    // One ticket, and only to a client that resumes with (EC)DHE.
    SSL_set_num_tickets(ssl, choice.issueTicket ? 1 : 0);
  } else if (SSL_set_cipher_list(ssl, suite) != 1) {
    return false;
  }
  return SSL_set1_groups_list(ssl, group) == 1 && SSL_set1_sigalgs_list(ssl, scheme) == 1;
}

int refuseHello(HandshakeState& state, int* alert, uint8_t code, std::string reason) {
  state.refusal = std::move(reason);
  state.alert = code;
  *alert = code;
  return SSL_CLIENT_HELLO_ERROR;
}

// `aesGcmHardware` points to whether this processor runs AES-GCM in hardware.
int onClientHello(SSL* ssl, int* alert, void* aesGcmHardware) {
  HandshakeState& state = handshakeState(ssl);
  state.refusal.clear();
  state.ticketsExamined = 0;
  // A ClientHello after a finished handshake is a renegotiation attempt: never. OpenSSL sends
  // this alert itself, under the connection's keys.
  if (SSL_get_peer_finished(ssl, nullptr, 0) > 0) {
    *alert = tlsid::unexpectedMessage;
    return SSL_CLIENT_HELLO_ERROR;
  }

  auto offer = readClientHelloOffer(readRawClientHello(ssl));
  if (!offer)
    return refuseHello(state, alert, tlsid::decodeError, alertRefusalReason(tlsid::decodeError));
  TlsDecision decision = chooseTlsParameters(*offer, *static_cast<const bool*>(aesGcmHardware));
  if (auto* refusal = std::get_if<TlsRefusal>(&decision))
    return refuseHello(state, alert, refusal->alert, std::move(refusal->reason));
  if (!applyChoice(ssl, std::get<TlsChoice>(decision))) {
    ERR_clear_error();
    return refuseHello(state, alert, tlsid::internalError,
                       alertRefusalReason(tlsid::internalError));
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// ---- Session tickets -------------------------------------------------------------------------

const EVP_CIPHER* ticketCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

bool setTicketMacKey(EVP_MAC_CTX* mac, const TicketKey& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_MAC_PARAM_KEY, const_cast<uint8_t*>(key.hmacKey.data()), key.hmacKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// New tickets under the newest key; a ticket under any key of the set is opened. Returns 1 when
// the contexts are set up, 0 when the ticket's key is unknown (a full handshake follows), -1 on
// failure.
int onTicketKey(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                EVP_MAC_CTX* mac, int encrypt) {
  TicketKeySet* set = ticketKeys(ssl);
  const EVP_CIPHER* aes = ticketCipher();
  if (!set || !aes) return -1;
  TicketKeySet::Keys keys = set->current();
  if (encrypt) {
    if (keys->empty()) return -1;
    const TicketKey& key = keys->front();
    std::memcpy(keyName, key.name.data(), key.name.size());
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) != 1) return -1;
    if (EVP_EncryptInit_ex(cipher, aes, nullptr, key.aesKey.data(), iv) != 1 ||
        !setTicketMacKey(mac, key))
      return -1;
    // A TLS 1.2 ticket goes out with a lifetime hint of 0. OpenSSL writes the session's timeout
    // as the hint right after this call, and has already sealed the session with its 7 days
    // into the ticket; the server's copy of a TLS 1.2 session is not used again.
    if (SSL_version(ssl) == TLS1_2_VERSION) SSL_SESSION_set_timeout(SSL_get0_session(ssl), 0);
    return 1;
  }
  // Identities past the first five are not looked at (onTicketOpened counts them).
  HandshakeState* state = findHandshakeState(ssl);
  if (state && state->ticketsExamined >= maxExaminedTickets) return 0;
  auto key = std::find_if(keys->begin(), keys->end(), [&](const TicketKey& k) {
    return std::memcmp(k.name.data(), keyName, k.name.size()) == 0;
  });
  if (key == keys->end()) return 0;
  if (EVP_DecryptInit_ex(cipher, aes, nullptr, key->aesKey.data(), iv) != 1) return -1;
  return setTicketMacKey(mac, *key) ? 1 : -1;
}

// Called once for every offered ticket (each TLS 1.3 PSK identity in turn).
SSL_TICKET_RETURN onTicketOpened(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                 SSL_TICKET_STATUS status, void*) {
  HandshakeState* state = findHandshakeState(ssl);
  int index = state ? state->ticketsExamined++ : 0;
  if (index >= maxExaminedTickets) return SSL_TICKET_RETURN_IGNORE_RENEW;
  if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW)
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  // OpenSSL checks the age of TLS 1.2 tickets only.
  std::time_t issued = SSL_SESSION_get_time_ex(session);
  if (std::time(nullptr) - issued > ticketLifetimeSeconds) return SSL_TICKET_RETURN_IGNORE_RENEW;
  // A resumed TLS 1.3 handshake ends with a new ticket like any other, so a client that keeps
  // resuming never falls back to a full handshake.
  return SSL_version(ssl) == TLS1_3_VERSION ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

}  // namespace

bool hasAesGcmHardware() {
#if defined(_MSC_VER) && defined(_M_X64)
  // MSVC and clang-cl (whose runtime lacks the CPU model behind __builtin_cpu_supports).
  int registers[4];  // EAX, EBX, ECX, EDX of leaf 1: ECX bit 25 is AES-NI, bit 1 PCLMULQDQ
  __cpuid(registers, 1);
  return (registers[2] & (1 << 25)) && (registers[2] & (1 << 1));
#elif defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

std::optional<HandshakeRefusal> serverHandshakeRefusal(SSL* ssl) {
  HandshakeState* state = findHandshakeState(ssl);
  if (state && !state->refusal.empty()) return HandshakeRefusal{state->alert, state->refusal};
  unsigned long code = ERR_peek_error();
  if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_BINDER_DOES_NOT_VERIFY)
    return HandshakeRefusal{std::nullopt, "tls: invalid PSK binder"};
  return std::nullopt;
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
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    return openSslError("tls: cannot set cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return openSslError("tls: cannot set key exchange groups");
  }
  if (SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1) {
    return openSslError("tls: cannot set signature algorithms");
  }
  static bool aesGcmHardware = hasAesGcmHardware();
  SSL_CTX_set_client_hello_cb(ctx, onClientHello, &aesGcmHardware);

  // A renegotiating ClientHello must reach the ClientHello callback, which ends the connection
  // with unexpected_message; with renegotiation switched off OpenSSL would only warn and go on.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_NO_DHE_KEX |
                                 SSL_OP_NO_EXTENDED_MASTER_SECRET);
  // Idle connections are the common case (clients keep them open without limit): give the record
  // buffers back while nothing is in flight.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  // Resumption only through stateless tickets, under keys of this process, valid for 7 days.
  // No session cache: no resumption by session ID.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(ctx, ticketLifetimeSeconds);
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_recv_max_early_data(ctx, 0);
  SSL_CTX_set_ex_data(ctx, ticketKeysIndex(), new TicketKeySet());
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, onTicketKey) != 1 ||
      SSL_CTX_set_session_ticket_cb(ctx, nullptr, onTicketOpened, nullptr) != 1) {
    return openSslError("tls: cannot set up session tickets");
  }

  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  if (SSL_CTX_use_certificate(ctx, credential.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, credential.privateKey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return openSslError("tls: cannot use the server certificate");
  }
  return context;
}

}  // namespace vyx
