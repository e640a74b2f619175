/*
 * Turns what a ClientHello offers into one fixed set of TLS parameters or a refusal carrying an
 * alert and a log text. The raw extension bodies are first parsed into an owned offer, and a
 * malformed body ends the work there with no offer. From the offer the version is settled first,
 * and it selects the TLS 1.3 or the TLS 1.2 path, each with its own checks, tables and alerts. A
 * path stops at its first failing check, so the order of the checks decides which alert and reason
 * a hello with several problems gets. Nothing is remembered between calls: the tables are
 * constants and the result depends on the arguments alone.
 */
#include "endpoint/tls_policy.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vyx {
namespace {

using namespace tlsid;

// Server orders. The ECDSA suites sit before their RSA twins but are never usable: the
// certificate's key is RSA.
constexpr std::array<uint16_t, 3> tls13AesFirst = {aes128GcmSha256, aes256GcmSha384,
                                                   chacha20Poly1305Sha256};
// Must hold the same suites as tls13AesFirst, because isKnownSuite searches just the AES-first
// tables. Equal length also matters: chooseTls13 binds one reference to either table.
constexpr std::array<uint16_t, 3> tls13ChachaFirst = {chacha20Poly1305Sha256, aes128GcmSha256,
                                                      aes256GcmSha384};
// Doubles as the list of known TLS 1.2 suites, which is why the ECDSA entries have an effect: a
// client that leads with one still shows whether it prefers AES-GCM.
constexpr std::array<uint16_t, 10> tls12AesFirst = {
    ecdheEcdsaAes128Gcm,    ecdheRsaAes128Gcm,   ecdheEcdsaAes256Gcm,    ecdheRsaAes256Gcm,
    ecdheEcdsaChacha20,     ecdheRsaChacha20,    ecdheEcdsaAes128CbcSha, ecdheRsaAes128CbcSha,
    ecdheEcdsaAes256CbcSha, ecdheRsaAes256CbcSha};
constexpr std::array<uint16_t, 10> tls12ChachaFirst = {
    ecdheEcdsaChacha20,     ecdheRsaChacha20,    ecdheEcdsaAes128Gcm,    ecdheRsaAes128Gcm,
    ecdheEcdsaAes256Gcm,    ecdheRsaAes256Gcm,   ecdheEcdsaAes128CbcSha, ecdheRsaAes128CbcSha,
    ecdheEcdsaAes256CbcSha, ecdheRsaAes256CbcSha};

// Known to the server but never chosen; they still count when finding the client's first
// known suite.
constexpr std::array<uint16_t, 12> knownUnused = {0x009c /* RSA_WITH_AES_128_GCM_SHA256 */,
                                                  0x009d /* RSA_WITH_AES_256_GCM_SHA384 */,
                                                  0x002f /* RSA_WITH_AES_128_CBC_SHA */,
                                                  0x0035 /* RSA_WITH_AES_256_CBC_SHA */,
                                                  0x003c /* RSA_WITH_AES_128_CBC_SHA256 */,
                                                  0xc027 /* ECDHE_RSA_WITH_AES_128_CBC_SHA256 */,
                                                  0xc023 /* ECDHE_ECDSA_WITH_AES_128_CBC_SHA256 */,
                                                  0xc012 /* ECDHE_RSA_WITH_3DES_EDE_CBC_SHA */,
                                                  0x000a /* RSA_WITH_3DES_EDE_CBC_SHA */,
                                                  0xc011 /* ECDHE_RSA_WITH_RC4_128_SHA */,
                                                  0xc007 /* ECDHE_ECDSA_WITH_RC4_128_SHA */,
                                                  0x0005 /* RSA_WITH_RC4_128_SHA */};

// Describes the client's preference, not what can be chosen, so ECDSA suites belong here. A client
// whose first known suite is 0x009c is not counted as leading with AES-GCM, since that suite is
// absent from this list.
constexpr std::array<uint16_t, 6> aesGcmSuites = {aes128GcmSha256,     aes256GcmSha384,
                                                  ecdheRsaAes128Gcm,   ecdheRsaAes256Gcm,
                                                  ecdheEcdsaAes128Gcm, ecdheEcdsaAes256Gcm};

// Server preference, which chooseTls13 then reorders by the key shares sent.
constexpr std::array<uint16_t, 5> tls13Groups = {x25519Mlkem768, x25519, secp256r1, secp384r1,
                                                 secp521r1};
// Tested for membership only; the order here has no effect. The hybrid group is left out because
// it is defined for TLS 1.3.
constexpr std::array<uint16_t, 4> tls12Groups = {x25519, secp256r1, secp384r1, secp521r1};

// No PKCS#1 v1.5 schemes: TLS 1.3 does not allow them for handshake signatures.
constexpr std::array<uint16_t, 3> tls13Schemes = {rsaPssRsaeSha256, rsaPssRsaeSha384,
                                                  rsaPssRsaeSha512};
constexpr std::array<uint16_t, 6> tls12Schemes = {rsaPssRsaeSha256, rsaPssRsaeSha384,
                                                  rsaPssRsaeSha512, rsaPkcs1Sha256,
                                                  rsaPkcs1Sha384,   rsaPkcs1Sha512};

template <class List, class T>
bool holds(const List& list, T value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Filters the TLS 1.2 orders down to what an RSA key can sign for. A suite added to those tables
// is never picked unless it is listed here too.
bool isRsaSuite(uint16_t suite) {
  return suite == ecdheRsaAes128Gcm || suite == ecdheRsaAes256Gcm || suite == ecdheRsaChacha20 ||
         suite == ecdheRsaAes128CbcSha || suite == ecdheRsaAes256CbcSha;
}

bool isKnownSuite(uint16_t suite) {
  return holds(tls13AesFirst, suite) || holds(tls12AesFirst, suite) || holds(knownUnused, suite);
}

// AES leads only when the hardware runs it and the client itself leads with AES-GCM.
bool aesFirst(const std::vector<uint16_t>& clientSuites, bool aesGcmHardware) {
  if (!aesGcmHardware) return false;
  // The first known suite alone decides, and unknown values such as GREASE are passed over.
  // {0x0a0a, 0x1301, 0x1303} gives true through 0x1301; {0x1303, 0x1301} gives false.
  for (uint16_t suite : clientSuites)
    if (isKnownSuite(suite)) return holds(aesGcmSuites, suite);
  // With no known suite the order is irrelevant: every suite that could be chosen is known, so the
  // caller ends in noCommonSuite.
  return false;
}

// Numbers as a list in lower-case hexadecimal: "[302 301]".
std::string hexList(const std::vector<uint16_t>& values) {
  std::string text = "[";
  // A 16-bit value needs at most four hex digits and the terminator. Leading zeros are not
  // printed, so 0x0005 shows as "5".
  char digits[8];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    std::snprintf(digits, sizeof digits, "%x", values[i]);
    text += digits;
  }
  return text + "]";
}

TlsRefusal refuse(uint8_t alert, std::string reason) {
  return TlsRefusal{alert, std::move(reason)};
}

TlsRefusal noCommonSuite(const ClientHelloOffer& offer) {
  return refuse(handshakeFailure,
                "tls: no cipher suite supported by both client and server; client offered: " +
                    hexList(offer.cipherSuites));
}

// The versions a hello without supported_versions stands for: its legacy version and the older
// TLS versions below it.
std::vector<uint16_t> versionsBelow(uint16_t legacy) {
  std::vector<uint16_t> versions;
  // Newest first: 0x0302 gives [302 301] and 0x0301 gives [301].
  for (uint16_t v : {tls11, tls10})
    if (v <= legacy) versions.push_back(v);
  // For 0x0300 and below neither version fits, so the list is the legacy value itself, as in
  // [300].
  if (versions.empty()) versions.push_back(legacy);
  return versions;
}

// The highest common version, whatever the client's order.
std::variant<uint16_t, TlsRefusal> chooseVersion(const ClientHelloOffer& offer) {
  auto unsupported = [](const std::vector<uint16_t>& offered) {
    return refuse(protocolVersion,
                  "tls: client offered only unsupported versions: " + hexList(offered));
  };
  if (!offer.supportedVersions) {
    // The legacy field cannot negotiate TLS 1.3, so even 0x0304 here results in TLS 1.2.
    if (offer.legacyVersion >= tls12) return tls12;
    return unsupported(versionsBelow(offer.legacyVersion));
  }
  const auto& offered = *offer.supportedVersions;
  // A hello that claims SSL 3.0 or less is not trusted with a version list (OpenSSL refuses it).
  if (offer.legacyVersion > 0x0300) {
    if (holds(offered, tls13)) return tls13;
    if (holds(offered, tls12)) return tls12;
  }
  return unsupported(offered);
}

// Signature scheme: the client's order decides among those allowed for the version.
template <class Allowed>
std::variant<uint16_t, TlsRefusal> chooseScheme(const ClientHelloOffer& offer,
                                                const Allowed& allowed) {
  // Dereferences the optional, so callers must first refuse a hello without signature schemes.
  for (uint16_t scheme : *offer.signatureSchemes)
    if (holds(allowed, scheme)) return scheme;
  return refuse(handshakeFailure,
                "tls: peer doesn't support any of the certificate's signature algorithms");
}

TlsDecision chooseTls13(const ClientHelloOffer& offer, bool aesGcmHardware) {
  // The server context sets its early data limit to 0, so its tickets give a client no permission
  // to send any.
  if (offer.earlyData)
    return refuse(unsupportedExtension, "tls: client sent unexpected early data");

  TlsChoice choice;
  choice.version = tls13;
  const auto& order =
      aesFirst(offer.cipherSuites, aesGcmHardware) ? tls13AesFirst : tls13ChachaFirst;
  for (uint16_t suite : order) {
    if (holds(offer.cipherSuites, suite)) {
      choice.cipherSuite = suite;
      break;
    }
  }
  // Zero is the field's default and no suite in the tables, so it marks that the loop found
  // nothing.
  if (choice.cipherSuite == 0) return noCommonSuite(offer);

  // Common groups in server order, those with a key share first, X25519MLKEM768 before all.
  std::vector<uint16_t> common;
  for (uint16_t group : tls13Groups)
    if (holds(offer.supportedGroups, group)) common.push_back(group);
  if (common.empty())
    return refuse(handshakeFailure, "tls: no key exchanges supported by both client and server");
  // Stability keeps the server order inside both halves. With X25519, P-256 and P-384 in common
  // and a share for P-384 alone, the result is P-384, X25519, P-256, which avoids a retry.
  std::stable_partition(common.begin(), common.end(),
                        [&](uint16_t group) { return holds(offer.keyShareGroups, group); });
  auto hybrid = std::find(common.begin(), common.end(), x25519Mlkem768);
  // Moves the hybrid group to the front and shifts the ones before it back by one, keeping their
  // order. If the client supports it but sent a share for X25519 only, the hybrid still wins and
  // helloRetry becomes true, at the cost of an extra round trip.
  if (hybrid != common.end()) std::rotate(common.begin(), hybrid, hybrid + 1);
  choice.group = common.front();
  choice.helloRetry = !holds(offer.keyShareGroups, choice.group);

  // Must come before chooseScheme, which reads the list unchecked. Because suite and group were
  // settled earlier, a hello that also lacks those gets handshake_failure instead of this alert.
  if (!offer.signatureSchemes)
    return refuse(missingExtension, alertRefusalReason(missingExtension));
  auto scheme = chooseScheme(offer, tls13Schemes);
  if (auto* refusal = std::get_if<TlsRefusal>(&scheme)) return std::move(*refusal);
  choice.signatureScheme = std::get<uint16_t>(scheme);

  // Without the extension pskModes is empty, so no ticket is issued.
  choice.issueTicket = holds(offer.pskModes, pskDheKe);
  return choice;
}

TlsDecision chooseTls12(const ClientHelloOffer& offer, bool aesGcmHardware) {
  // This value marks a client retrying at a lower version. Reaching this path means it did not
  // offer TLS 1.3 acceptably while the server supports it, so the fallback is refused.
  if (holds(offer.cipherSuites, fallbackScsv))
    return refuse(inappropriateFallback, "tls: client using inappropriate protocol fallback");
  // In a first handshake there is no earlier handshake data to quote, so the field has to be
  // empty.
  if (offer.nonEmptyRenegotiationInfo)
    return refuse(handshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  // An absent extension is accepted; a list that was sent must include the uncompressed format.
  if (offer.pointFormats && !holds(*offer.pointFormats, pointUncompressed))
    return refuse(missingExtension, "tls: client offered only incompatible point formats");

  TlsChoice choice;
  choice.version = tls12;
  // The client's order decides the group.
  for (uint16_t group : offer.supportedGroups) {
    // A client listing P-384 before X25519 gets P-384 here, whatever key shares it sent.
    if (holds(tls12Groups, group)) {
      choice.group = group;
      break;
    }
  }
  // Every usable suite is ECDHE with RSA: without a common group there is none.
  if (choice.group != 0) {
    const auto& order =
        aesFirst(offer.cipherSuites, aesGcmHardware) ? tls12AesFirst : tls12ChachaFirst;
    for (uint16_t suite : order) {
      // With AES first and a client offering 0xc02b and 0xc02f, the ECDSA suite 0xc02b is skipped
      // and 0xc02f is chosen.
      if (isRsaSuite(suite) && holds(offer.cipherSuites, suite)) {
        choice.cipherSuite = suite;
        break;
      }
    }
  }
  // Also the way out when no group matched, so that case is reported as a missing common suite.
  if (choice.cipherSuite == 0) return noCommonSuite(offer);

  // The same omission gets missing_extension on the TLS 1.3 path; here the alert is
  // handshake_failure.
  if (!offer.signatureSchemes)
    return refuse(handshakeFailure, "tls: missing signature_algorithms from TLS 1.2 peer");
  auto scheme = chooseScheme(offer, tls12Schemes);
  if (auto* refusal = std::get_if<TlsRefusal>(&scheme)) return std::move(*refusal);
  choice.signatureScheme = std::get<uint16_t>(scheme);
  return choice;
}

// Big-endian reader over one extension body.
class Bytes {
 public:
  // Holds a view, not a copy: the bytes must outlive the reader and the spans it hands out.
  explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  bool u8(uint8_t& out) {
    if (data_.empty()) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool u16(uint16_t& out) {
    if (data_.size() < 2) return false;
    out = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  // Like u8 and u16, a failed read leaves both the position and the output untouched.
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // A vector with a one- or two-byte length in front of it.
  bool prefixed(int lengthBytes, std::span<const uint8_t>& out) {
    uint8_t short_ = 0;
    uint16_t long_ = 0;
    // Any lengthBytes other than 1 means a two-byte length. If the length is read but the body is
    // too short, the length bytes are already consumed, so callers give up on false.
    if (lengthBytes == 1 ? !u8(short_) : !u16(long_)) return false;
    return take(lengthBytes == 1 ? short_ : long_, out);
  }

 private:
  std::span<const uint8_t> data_;
};

// A non-empty list of two-byte values that fills `body`.
bool readU16List(std::span<const uint8_t> body, std::vector<uint16_t>& out) {
  // An odd size would leave half a value and make the loop below read past the end.
  if (body.empty() || body.size() % 2 != 0) return false;
  out.reserve(body.size() / 2);
  for (size_t i = 0; i < body.size(); i += 2)
    out.push_back(static_cast<uint16_t>(body[i] << 8 | body[i + 1]));
  return true;
}

// An extension body that is exactly one length-prefixed, non-empty vector.
bool readWholeVector(std::span<const uint8_t> body, int lengthBytes,
                     std::span<const uint8_t>& vector) {
  Bytes in(body);
  // The middle test rejects bytes after the vector. With a one-byte length, 04 03 04 03 03 yields
  // the four bytes 03 04 03 03, while one more byte at the end makes it fail.
  return in.prefixed(lengthBytes, vector) && in.empty() && !vector.empty();
}

// An extension body that is one length-prefixed, non-empty list of two-byte values.
bool readWholeU16Vector(std::span<const uint8_t> body, int lengthBytes,
                        std::vector<uint16_t>& out) {
  std::span<const uint8_t> vector;
  return readWholeVector(body, lengthBytes, vector) && readU16List(vector, out);
}

}  // namespace

std::string plainAlertRecord(uint8_t alert) {
  // The braces build the string byte by byte, so the zero byte is kept where a C string would end.
  // For handshakeFailure (40) the seven bytes are 15 03 03 00 02 02 28.
  return std::string{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, static_cast<char>(alert)};
}

std::string alertRefusalReason(uint8_t alert) {
  const char* text = nullptr;
  switch (alert) {
    case unexpectedMessage:
      text = "unexpected message";
      break;
    case handshakeFailure:
      text = "handshake failure";
      break;
    case illegalParameter:
      text = "illegal parameter";
      break;
    case decodeError:
      text = "error decoding message";
      break;
    case decryptError:
      text = "error decrypting message";
      break;
    case protocolVersion:
      text = "protocol version not supported";
      break;
    case internalError:
      text = "internal error";
      break;
    case missingExtension:
      text = "missing extension";
      break;
    case unsupportedExtension:
      text = "unsupported extension";
      break;
    // Codes without a text show their number: inappropriateFallback gives "local error: tls:
    // alert(86)".
    default:
      return "local error: tls: alert(" + std::to_string(alert) + ")";
  }
  return std::string("local error: tls: ") + text;
}

std::optional<ClientHelloOffer> readClientHelloOffer(const RawClientHello& raw) {
  ClientHelloOffer offer;
  offer.legacyVersion = raw.legacyVersion;
  offer.earlyData = raw.earlyData;
  // The suites arrive without a length prefix, and an empty list counts as malformed.
  if (!readU16List(raw.cipherSuites, offer.cipherSuites)) return std::nullopt;

  // emplace makes the optional present before parsing, so a sent extension stays distinct from an
  // absent one, which chooseVersion relies on.
  if (raw.supportedVersions &&
      !readWholeU16Vector(*raw.supportedVersions, 1, offer.supportedVersions.emplace()))
    return std::nullopt;
  // Absent groups leave an empty list, which later fails as having no common group rather than as
  // malformed.
  if (raw.supportedGroups && !readWholeU16Vector(*raw.supportedGroups, 2, offer.supportedGroups))
    return std::nullopt;
  if (raw.keyShare) {
    Bytes body(*raw.keyShare);
    std::span<const uint8_t> entries;
    // Unlike the other lists, the entries may be empty: the body 00 00 is valid and means no key
    // share was sent, so TLS 1.3 needs a retry.
    if (!body.prefixed(2, entries) || !body.empty()) return std::nullopt;
    Bytes in(entries);
    while (!in.empty()) {
      uint16_t group = 0;
      std::span<const uint8_t> key;
      // Each entry is a group, a two-byte length and a non-empty key. The key is read just to step
      // over it; 00 1d 00 20 and 32 bytes record group 0x001d.
      if (!in.u16(group) || !in.prefixed(2, key) || key.empty()) return std::nullopt;
      offer.keyShareGroups.push_back(group);
    }
  }
  if (raw.signatureAlgorithms &&
      !readWholeU16Vector(*raw.signatureAlgorithms, 2, offer.signatureSchemes.emplace()))
    return std::nullopt;
  std::span<const uint8_t> vector;
  if (raw.pointFormats) {
    if (!readWholeVector(*raw.pointFormats, 1, vector)) return std::nullopt;
    offer.pointFormats.emplace(vector.begin(), vector.end());
  }
  if (raw.pskKeyExchangeModes) {
    if (!readWholeVector(*raw.pskKeyExchangeModes, 1, vector)) return std::nullopt;
    offer.pskModes.assign(vector.begin(), vector.end());
  }
  if (raw.renegotiationInfo) {
    Bytes body(*raw.renegotiationInfo);
    // readWholeVector would not do here because it rejects an empty vector, and the single byte 00
    // is the normal body in a first handshake.
    if (!body.prefixed(1, vector) || !body.empty()) return std::nullopt;
    offer.nonEmptyRenegotiationInfo = !vector.empty();
  }
  return offer;
}

TlsDecision chooseTlsParameters(const ClientHelloOffer& offer, bool aesGcmHardware) {
  auto version = chooseVersion(offer);
  if (auto* refusal = std::get_if<TlsRefusal>(&version)) return std::move(*refusal);
  // chooseVersion returns TLS 1.3, TLS 1.2 or a refusal, so whatever is not TLS 1.3 at this point
  // is TLS 1.2.
  return std::get<uint16_t>(version) == tls13 ? chooseTls13(offer, aesGcmHardware)
                                              : chooseTls12(offer, aesGcmHardware);
}

}  // namespace vyx
