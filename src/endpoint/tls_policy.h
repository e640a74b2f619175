#pragma once
// What the listener agrees to on one connection, decided from what the ClientHello offers: the
// protocol version, one cipher suite, one key-exchange group and one signature scheme, or a
// refusal with its alert and reason. No I/O and no OpenSSL: tls_server.cpp reads the hello,
// calls these and pins the connection to the result.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vyx {

// Code points from the TLS registries that the choice works with.
namespace tlsid {
inline constexpr uint16_t tls10 = 0x0301, tls11 = 0x0302, tls12 = 0x0303, tls13 = 0x0304;

inline constexpr uint16_t aes128GcmSha256 = 0x1301, aes256GcmSha384 = 0x1302,
                          chacha20Poly1305Sha256 = 0x1303;
inline constexpr uint16_t ecdheRsaAes128Gcm = 0xc02f, ecdheRsaAes256Gcm = 0xc030,
                          ecdheRsaChacha20 = 0xcca8, ecdheRsaAes128CbcSha = 0xc013,
                          ecdheRsaAes256CbcSha = 0xc014;
inline constexpr uint16_t ecdheEcdsaAes128Gcm = 0xc02b, ecdheEcdsaAes256Gcm = 0xc02c,
                          ecdheEcdsaChacha20 = 0xcca9, ecdheEcdsaAes128CbcSha = 0xc009,
                          ecdheEcdsaAes256CbcSha = 0xc00a;
inline constexpr uint16_t fallbackScsv = 0x5600;

inline constexpr uint16_t x25519Mlkem768 = 0x11ec, x25519 = 0x001d, secp256r1 = 0x0017,
                          secp384r1 = 0x0018, secp521r1 = 0x0019;

inline constexpr uint16_t rsaPssRsaeSha256 = 0x0804, rsaPssRsaeSha384 = 0x0805,
                          rsaPssRsaeSha512 = 0x0806, rsaPkcs1Sha256 = 0x0401,
                          rsaPkcs1Sha384 = 0x0501, rsaPkcs1Sha512 = 0x0601;

inline constexpr uint8_t pointUncompressed = 0;
inline constexpr uint8_t pskKe = 0, pskDheKe = 1;

// Alert descriptions.
inline constexpr uint8_t unexpectedMessage = 10, handshakeFailure = 40, illegalParameter = 47,
                         decodeError = 50, decryptError = 51, protocolVersion = 70,
                         inappropriateFallback = 86, internalError = 80, missingExtension = 109,
                         unsupportedExtension = 110;
}  // namespace tlsid

// The parts of a ClientHello the choice looks at, as OpenSSL hands them over: the cipher suite
// bytes and the bodies of the extensions the client sent.
struct RawClientHello {
  uint16_t legacyVersion = 0;
  std::span<const uint8_t> cipherSuites;
  std::optional<std::span<const uint8_t>> supportedVersions;
  std::optional<std::span<const uint8_t>> supportedGroups;
  std::optional<std::span<const uint8_t>> keyShare;
  std::optional<std::span<const uint8_t>> signatureAlgorithms;
  std::optional<std::span<const uint8_t>> pointFormats;
  std::optional<std::span<const uint8_t>> pskKeyExchangeModes;
  std::optional<std::span<const uint8_t>> renegotiationInfo;
  bool earlyData = false;
};

// What the client offers, in its own order.
struct ClientHelloOffer {
  uint16_t legacyVersion = 0;
  std::optional<std::vector<uint16_t>> supportedVersions;  // present when the extension was sent
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> supportedGroups;
  std::vector<uint16_t> keyShareGroups;  // groups the client sent a key share for
  std::optional<std::vector<uint16_t>> signatureSchemes;
  std::optional<std::vector<uint8_t>> pointFormats;
  std::vector<uint8_t> pskModes;
  bool earlyData = false;
  bool nonEmptyRenegotiationInfo = false;
};

// Reads the extension bodies; nullopt when one of them is malformed.
std::optional<ClientHelloOffer> readClientHelloOffer(const RawClientHello& raw);

struct TlsChoice {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  uint16_t group = 0;
  uint16_t signatureScheme = 0;
  bool helloRetry = false;   // TLS 1.3: the client sent no key share for the group
  bool issueTicket = false;  // TLS 1.3: the client accepts resumption with (EC)DHE
};

struct TlsRefusal {
  uint8_t alert = tlsid::handshakeFailure;
  std::string reason;  // the handshake-error log line shows it
};

using TlsDecision = std::variant<TlsChoice, TlsRefusal>;

// The server's choice for this hello. `aesGcmHardware` tells whether this processor runs
// AES-GCM in hardware (one of the two conditions for putting AES before ChaCha20).
TlsDecision chooseTlsParameters(const ClientHelloOffer& offer, bool aesGcmHardware);

// A fatal alert as a plaintext record, as it ends a handshake refused before the ServerHello.
std::string plainAlertRecord(uint8_t alert);

// The reason for a refusal that names only its alert ("local error: tls: missing extension").
std::string alertRefusalReason(uint8_t alert);

}  // namespace vyx
