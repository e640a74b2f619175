/*
 * Tests how a server picks its TLS parameters from a client hello. Most tables start from a
 * browser-like 1.3 or 1.2 offer, change a few fields and pass it through check(), which calls
 * chooseTlsParameters and compares either the full choice or the alert and reason of the refusal.
 * The last test covers the step before that: readClientHelloOffer turns raw extension bodies into
 * the offer those tables build by hand, and gives nothing when a body is malformed.
 */
#include "endpoint/tls_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vyx;
using namespace vyx::tlsid;

namespace {

// A browser-like TLS 1.3 hello: both versions, the three 1.3 suites and ECDHE suites, an X25519
// key share, PSS and PKCS #1 schemes, psk_dhe_ke.
ClientHelloOffer modernHello() {
  ClientHelloOffer offer;
  offer.legacyVersion = tls12;
  // 0x0a0a is an entry the policy does not support. It leads the versions, suites and groups, so
  // every case built on this hello also shows that such entries are skipped.
  offer.supportedVersions = std::vector<uint16_t>{0x0a0a, tls13, tls12};
  offer.cipherSuites = {0x0a0a,
                        aes128GcmSha256,
                        aes256GcmSha384,
                        chacha20Poly1305Sha256,
                        ecdheEcdsaAes128Gcm,
                        ecdheRsaAes128Gcm,
                        ecdheRsaChacha20};
  offer.supportedGroups = {0x0a0a, x25519, secp256r1, secp384r1};
  offer.keyShareGroups = {x25519};
  offer.signatureSchemes = std::vector<uint16_t>{0x0403, rsaPssRsaeSha256, rsaPkcs1Sha256};
  offer.pointFormats = std::vector<uint8_t>{pointUncompressed};
  offer.pskModes = {pskDheKe};
  return offer;
}

// The same client held to TLS 1.2 (no supported_versions, no key shares).
ClientHelloOffer tls12Hello() {
  ClientHelloOffer offer = modernHello();
  // Reset rather than emptied: the optional tells a missing extension from an empty one, and only
  // a missing one makes the policy fall back to legacyVersion.
  offer.supportedVersions.reset();
  offer.cipherSuites = {ecdheEcdsaAes128Gcm, ecdheRsaAes128Gcm, ecdheRsaAes256Gcm, ecdheRsaChacha20,
                        ecdheRsaAes128CbcSha};
  offer.keyShareGroups.clear();
  offer.pskModes.clear();
  return offer;
}

// The last two flags default to false, which lets the TLS 1.2 rows leave them out.
struct Expected {
  uint16_t version = 0, suite = 0, group = 0, scheme = 0;
  // True when the chosen group came without a key share, so the client has to be asked for one.
  bool helloRetry = false;
  bool issueTicket = false;
};

struct Refused {
  uint8_t alert;
  std::string reason;
};

struct Case {
  const char* name;
  std::function<ClientHelloOffer()> hello;
  // Passed in rather than detected, so the results do not depend on the machine that runs the
  // tests.
  bool aesGcmHardware;
  std::variant<Expected, Refused> want;
};

// Runs one row. A failed ASSERT returns only from this helper, so the loop in the calling test
// goes on to the next row.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  TlsDecision got = chooseTlsParameters(c.hello(), c.aesGcmHardware);
  if (const auto* refused = std::get_if<Refused>(&c.want)) {
    ASSERT_TRUE(std::holds_alternative<TlsRefusal>(got)) << "accepted";
    EXPECT_EQ(std::get<TlsRefusal>(got).alert, refused->alert);
    EXPECT_EQ(std::get<TlsRefusal>(got).reason, refused->reason);
    return;
  }
  // The streamed message is evaluated only when the assertion fails, that is, when a refusal is
  // held. Evaluated on success, std::get would throw.
  ASSERT_TRUE(std::holds_alternative<TlsChoice>(got)) << std::get<TlsRefusal>(got).reason;
  const auto& want = std::get<Expected>(c.want);
  const auto& choice = std::get<TlsChoice>(got);
  EXPECT_EQ(choice.version, want.version);
  // Printed in hex on failure because suites, groups and schemes are written that way in the
  // tables.
  EXPECT_EQ(choice.cipherSuite, want.suite) << std::hex << choice.cipherSuite;
  EXPECT_EQ(choice.group, want.group) << std::hex << choice.group;
  EXPECT_EQ(choice.signatureScheme, want.scheme) << std::hex << choice.signatureScheme;
  EXPECT_EQ(choice.helloRetry, want.helloRetry);
  EXPECT_EQ(choice.issueTicket, want.issueTicket);
}

// Wraps a change to modernHello() as a function that builds the offer anew on each call. The
// change is captured by value because the returned function outlives the argument.
template <class F>
std::function<ClientHelloOffer()> modern(F change) {
  return [change] {
    ClientHelloOffer o = modernHello();
    change(o);
    return o;
  };
}

template <class F>
std::function<ClientHelloOffer()> legacy(F change) {
  return [change] {
    ClientHelloOffer o = tls12Hello();
    change(o);
    return o;
  };
}

// For rows that use the base hello as it stands.
auto same = [](ClientHelloOffer&) {};

}  // namespace

TEST(TlsPolicy, Versions) {
  // The highest shared version wins, whatever the client's order. Without the extension, the list
  // is derived from the legacy version: 1.1 stands for [302 301] and 1.0 for [301]. A legacy
  // version of SSL 3.0 is refused even when the list holds 1.3. The fallback signal is refused
  // only where a version below 1.3 would be chosen, since the server could have done better.
  const Case cases[] = {
      {"1.3 and 1.2 give 1.3", modern(same), true,
       Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha256, false, true}},
      {"1.2 listed before 1.3 still gives 1.3", modern([](auto& o) {
         o.supportedVersions = std::vector<uint16_t>{tls12, tls13};
       }),
       true, Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha256, false, true}},
      {"supported_versions with 1.2 only", modern([](auto& o) {
         o.supportedVersions = std::vector<uint16_t>{tls12, tls11};
         o.legacyVersion = tls12;
       }),
       true, Expected{tls12, ecdheRsaAes128Gcm, x25519, rsaPssRsaeSha256}},
      {"legacy version above 1.2 without the extension gives 1.2",
       legacy([](auto& o) { o.legacyVersion = tls13; }), true,
       Expected{tls12, ecdheRsaAes128Gcm, x25519, rsaPssRsaeSha256}},
      {"1.1 and 1.0 in the extension", modern([](auto& o) {
         // Refusals print the client's list in its own order, in hex without prefix or padding,
         // unsupported entries included.
         o.supportedVersions = std::vector<uint16_t>{0x1a1a, tls11, tls10};
       }),
       true,
       Refused{protocolVersion, "tls: client offered only unsupported versions: [1a1a 302 301]"}},
      {"legacy 1.1 hello", legacy([](auto& o) { o.legacyVersion = tls11; }), true,
       Refused{protocolVersion, "tls: client offered only unsupported versions: [302 301]"}},
      {"legacy 1.0 hello", legacy([](auto& o) { o.legacyVersion = tls10; }), true,
       Refused{protocolVersion, "tls: client offered only unsupported versions: [301]"}},
      {"SSL 3.0 hello", legacy([](auto& o) { o.legacyVersion = 0x0300; }), true,
       Refused{protocolVersion, "tls: client offered only unsupported versions: [300]"}},
      {"SSL 3.0 legacy version with a version list",
       modern([](auto& o) { o.legacyVersion = 0x0300; }), true,
       Refused{protocolVersion, "tls: client offered only unsupported versions: [a0a 304 303]"}},
      {"fallback signal on a 1.2 hello",
       legacy([](auto& o) { o.cipherSuites.push_back(fallbackScsv); }), true,
       Refused{inappropriateFallback, "tls: client using inappropriate protocol fallback"}},
      {"fallback signal while offering 1.3 is harmless",
       modern([](auto& o) { o.cipherSuites.push_back(fallbackScsv); }), true,
       Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha256, false, true}},
  };
  for (const auto& c : cases) check(c);
}

TEST(TlsPolicy, CipherSuites) {
  // Two server orders exist, AES-GCM first or ChaCha first. AES goes first only if the hardware
  // flag is set and the first suite the policy knows in the client's list is one of its six
  // AES-GCM suites; otherwise ChaCha does. The order only ranks what the client offers, so a
  // client with AES-256 alone gets it without the hardware too.
  const Case cases[] = {
      {"1.3, AES-GCM first with AES hardware", modern(same), true,
       Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha256, false, true}},
      {"1.3, no AES hardware: ChaCha first", modern(same), false,
       Expected{tls13, chacha20Poly1305Sha256, x25519, rsaPssRsaeSha256, false, true}},
      {"1.3, client leads with ChaCha", modern([](auto& o) {
         o.cipherSuites = {chacha20Poly1305Sha256, aes128GcmSha256};
       }),
       true, Expected{tls13, chacha20Poly1305Sha256, x25519, rsaPssRsaeSha256, false, true}},
      {"1.3, AES-256 only", modern([](auto& o) { o.cipherSuites = {aes256GcmSha384}; }), false,
       Expected{tls13, aes256GcmSha384, x25519, rsaPssRsaeSha256, false, true}},
      {"1.3, a known-but-unused suite first counts as the first known (CBC: ChaCha first)",
       modern([](auto& o) {
         // 0x0a0a is unknown and passed over, but 0x002f is known and is not AES-GCM. It therefore
         // settles the order as ChaCha first, although AES is listed before ChaCha.
         o.cipherSuites = {0x0a0a, 0x002f, aes128GcmSha256, chacha20Poly1305Sha256};
       }),
       true, Expected{tls13, chacha20Poly1305Sha256, x25519, rsaPssRsaeSha256, false, true}},
      {"1.3, RSA-key-exchange AES-GCM first is not one of the six AES-GCM suites: ChaCha first",
       modern([](auto& o) {
         o.cipherSuites = {0x009c, aes128GcmSha256, chacha20Poly1305Sha256};
       }),
       true, Expected{tls13, chacha20Poly1305Sha256, x25519, rsaPssRsaeSha256, false, true}},
      {"1.3, a 1.2 ECDSA AES-GCM suite first: AES first", modern([](auto& o) {
         // The leading suite cannot be used in 1.3, yet it still counts as a sign that the client
         // prefers AES, so AES-256 beats the ChaCha suite listed before it.
         o.cipherSuites = {ecdheEcdsaAes256Gcm, chacha20Poly1305Sha256, aes256GcmSha384};
       }),
       true, Expected{tls13, aes256GcmSha384, x25519, rsaPssRsaeSha256, false, true}},
      {"1.3 without a 1.3 suite", modern([](auto& o) {
         o.cipherSuites = {0x0a0a, ecdheRsaAes128Gcm, 0x00ff};
       }),
       true,
       Refused{handshakeFailure,
               "tls: no cipher suite supported by both client and server; client offered: "
               "[a0a c02f ff]"}},
      {"1.2, ChaCha listed first gives ChaCha on any processor", legacy([](auto& o) {
         o.cipherSuites = {ecdheRsaChacha20, ecdheRsaAes128Gcm};
       }),
       true, Expected{tls12, ecdheRsaChacha20, x25519, rsaPssRsaeSha256}},
      {"1.2, AES-GCM listed first with AES hardware", legacy([](auto& o) {
         // The same list appears again in the next row with the flag off, and only that flips the
         // result to ChaCha.
         o.cipherSuites = {ecdheRsaAes128Gcm, ecdheRsaChacha20};
       }),
       true, Expected{tls12, ecdheRsaAes128Gcm, x25519, rsaPssRsaeSha256}},
      {"1.2, AES-GCM listed first without AES hardware", legacy([](auto& o) {
         o.cipherSuites = {ecdheRsaAes128Gcm, ecdheRsaChacha20};
       }),
       false, Expected{tls12, ecdheRsaChacha20, x25519, rsaPssRsaeSha256}},
      {"1.2, server order among AES suites", legacy([](auto& o) {
         // The client puts AES-256-CBC first, but among AES suites the server's order decides, and
         // there GCM comes before CBC.
         o.cipherSuites = {ecdheRsaAes256CbcSha, ecdheRsaAes256Gcm, ecdheRsaAes128CbcSha};
       }),
       true, Expected{tls12, ecdheRsaAes256Gcm, x25519, rsaPssRsaeSha256}},
      {"1.2, CBC only", legacy([](auto& o) {
         // Between the two CBC suites the server prefers AES-128, again against the client's
         // order.
         o.cipherSuites = {ecdheRsaAes256CbcSha, ecdheRsaAes128CbcSha};
       }),
       true, Expected{tls12, ecdheRsaAes128CbcSha, x25519, rsaPssRsaeSha256}},
      {"1.2, ECDSA suites are never chosen", legacy([](auto& o) {
         o.cipherSuites = {ecdheEcdsaAes128Gcm, ecdheEcdsaChacha20};
       }),
       true,
       Refused{handshakeFailure,
               "tls: no cipher suite supported by both client and server; client offered: "
               "[c02b cca9]"}},
      {"1.2, RSA key exchange only", legacy([](auto& o) { o.cipherSuites = {0x009c}; }), true,
       Refused{handshakeFailure,
               "tls: no cipher suite supported by both client and server; client offered: [9c]"}},
      {"1.2, no group in common leaves no usable suite", legacy([](auto& o) {
         // Neither group can serve a 1.2 handshake, the hybrid one included. An ECDHE suite is no
         // use without a group, so this is reported as having no common suite, not as a missing
         // key exchange, and the message lists the suites offered.
         o.supportedGroups = {0x0100 /* ffdhe2048 */, x25519Mlkem768};
       }),
       true,
       Refused{handshakeFailure,
               "tls: no cipher suite supported by both client and server; client offered: "
               "[c02b c02f c030 cca8 c013]"}},
      {"1.2, no supported_groups at all", legacy([](auto& o) { o.supportedGroups.clear(); }), true,
       Refused{handshakeFailure,
               "tls: no cipher suite supported by both client and server; client offered: "
               "[c02b c02f c030 cca8 c013]"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(TlsPolicy, Groups) {
  const Case cases[] = {
      {"1.3, X25519MLKEM768 listed without a share: asked for in a retry", modern([](auto& o) {
         // X25519MLKEM768 is preferred strongly enough to cost another round trip: it is chosen
         // although x25519 came with a share that could be used at once.
         o.supportedGroups = {x25519Mlkem768, x25519};
       }),
       true, Expected{tls13, aes128GcmSha256, x25519Mlkem768, rsaPssRsaeSha256, true, true}},
      {"1.3, X25519MLKEM768 listed last still wins", modern([](auto& o) {
         o.supportedGroups = {secp256r1, x25519, x25519Mlkem768};
       }),
       true, Expected{tls13, aes128GcmSha256, x25519Mlkem768, rsaPssRsaeSha256, true, true}},
      {"1.3, X25519MLKEM768 with its share", modern([](auto& o) {
         o.supportedGroups = {x25519Mlkem768, x25519};
         o.keyShareGroups = {x25519Mlkem768, x25519};
       }),
       true, Expected{tls13, aes128GcmSha256, x25519Mlkem768, rsaPssRsaeSha256, false, true}},
      {"1.3, a share moves its group ahead of the server order", modern([](auto& o) {
         // By server order x25519 would win, but only secp384r1 has a share, and taking it avoids
         // a retry.
         o.supportedGroups = {x25519, secp384r1};
         o.keyShareGroups = {secp384r1};
       }),
       true, Expected{tls13, aes128GcmSha256, secp384r1, rsaPssRsaeSha256, false, true}},
      {"1.3, server order among groups with shares", modern([](auto& o) {
         // Two groups have shares, so the server's order decides between them and puts secp256r1
         // ahead of secp521r1. x25519 is listed but loses for want of a share.
         o.supportedGroups = {secp521r1, secp256r1, x25519};
         o.keyShareGroups = {secp521r1, secp256r1};
       }),
       true, Expected{tls13, aes128GcmSha256, secp256r1, rsaPssRsaeSha256, false, true}},
      {"1.3, server order when no share fits", modern([](auto& o) {
         o.supportedGroups = {secp384r1, secp256r1};
         // The only share is for a group that was not listed, so it helps nothing. The server's
         // order picks secp256r1 and a retry asks for its share.
         o.keyShareGroups = {0x0100};
       }),
       true, Expected{tls13, aes128GcmSha256, secp256r1, rsaPssRsaeSha256, true, true}},
      {"1.3, a share for a group not listed does not count", modern([](auto& o) {
         o.supportedGroups = {secp256r1, secp384r1};
         // The x25519 share is ignored because supported_groups does not name that group;
         // otherwise server order would have chosen it.
         o.keyShareGroups = {x25519, secp384r1};
       }),
       true, Expected{tls13, aes128GcmSha256, secp384r1, rsaPssRsaeSha256, false, true}},
      {"1.3, no group in common", modern([](auto& o) {
         o.supportedGroups = {0x0100, 0x0101};
       }),
       true,
       Refused{handshakeFailure, "tls: no key exchanges supported by both client and server"}},
      {"1.2, the client's order decides", legacy([](auto& o) {
         // Unlike 1.3, version 1.2 follows the client's order. The hybrid group is skipped as
         // unusable there, and secp384r1 comes next, ahead of x25519.
         o.supportedGroups = {x25519Mlkem768, secp384r1, x25519};
       }),
       true, Expected{tls12, ecdheRsaAes128Gcm, secp384r1, rsaPssRsaeSha256}},
      {"1.2, point formats without uncompressed", legacy([](auto& o) {
         // A list without the uncompressed format is refused in 1.2, while leaving out the whole
         // extension is accepted, as the next row shows.
         o.pointFormats = std::vector<uint8_t>{1, 2};
       }),
       true, Refused{missingExtension, "tls: client offered only incompatible point formats"}},
      {"1.2, no point formats extension", legacy([](auto& o) { o.pointFormats.reset(); }), true,
       Expected{tls12, ecdheRsaAes128Gcm, x25519, rsaPssRsaeSha256}},
      {"1.3 ignores point formats",
       modern([](auto& o) { o.pointFormats = std::vector<uint8_t>{1}; }), true,
       Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha256, false, true}},
  };
  for (const auto& c : cases) check(c);
}

TEST(TlsPolicy, SignatureSchemes) {
  // In both versions the client's order decides among the schemes that version allows. PKCS #1 is
  // allowed in 1.2 but not in 1.3, and SHA-1 in neither. A missing extension is refused in both,
  // but with a different alert and text for each.
  const Case cases[] = {
      {"1.3 skips PKCS #1 and SHA-1, client order", modern([](auto& o) {
         // The first two entries are ruled out in 1.3, which leaves the SHA-384 scheme first,
         // ahead of the SHA-256 one that the base hello gets.
         o.signatureSchemes =
             std::vector<uint16_t>{0x0201, rsaPkcs1Sha512, rsaPssRsaeSha384, rsaPssRsaeSha256};
       }),
       true, Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha384, false, true}},
      {"1.3 with PKCS #1 only", modern([](auto& o) {
         o.signatureSchemes = std::vector<uint16_t>{rsaPkcs1Sha256, rsaPkcs1Sha384};
       }),
       true,
       Refused{handshakeFailure,
               "tls: peer doesn't support any of the certificate's signature algorithms"}},
      {"1.3 without signature_algorithms", modern([](auto& o) { o.signatureSchemes.reset(); }),
       true, Refused{missingExtension, "local error: tls: missing extension"}},
      {"1.2 takes PKCS #1 in the client's order", legacy([](auto& o) {
         // In 1.2 only the SHA-1 entry is skipped, so the PKCS #1 scheme behind it wins over the
         // later PSS one.
         o.signatureSchemes = std::vector<uint16_t>{0x0201, rsaPkcs1Sha384, rsaPssRsaeSha256};
       }),
       true, Expected{tls12, ecdheRsaAes128Gcm, x25519, rsaPkcs1Sha384}},
      {"1.2 with SHA-1 only", legacy([](auto& o) {
         o.signatureSchemes = std::vector<uint16_t>{0x0201, 0x0203};
       }),
       true,
       Refused{handshakeFailure,
               "tls: peer doesn't support any of the certificate's signature algorithms"}},
      {"1.2 without signature_algorithms", legacy([](auto& o) { o.signatureSchemes.reset(); }),
       true, Refused{handshakeFailure, "tls: missing signature_algorithms from TLS 1.2 peer"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(TlsPolicy, TicketsEarlyDataRenegotiation) {
  // A ticket is issued only if the client lists psk_dhe_ke; without it the handshake still
  // succeeds, just with no ticket. Early data is refused when 1.3 is chosen and ignored under 1.2.
  const Case cases[] = {
      {"psk_ke only: no ticket", modern([](auto& o) { o.pskModes = {pskKe}; }), true,
       Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha256, false, false}},
      {"no psk modes: no ticket", modern([](auto& o) { o.pskModes.clear(); }), true,
       Expected{tls13, aes128GcmSha256, x25519, rsaPssRsaeSha256, false, false}},
      {"early data in a 1.3 hello", modern([](auto& o) { o.earlyData = true; }), true,
       Refused{unsupportedExtension, "tls: client sent unexpected early data"}},
      {"early data extension on a 1.2 hello is ignored",
       legacy([](auto& o) { o.earlyData = true; }), true,
       Expected{tls12, ecdheRsaAes128Gcm, x25519, rsaPssRsaeSha256}},
      {"1.2 initial hello with non-empty renegotiation_info",
       legacy([](auto& o) { o.nonEmptyRenegotiationInfo = true; }), true,
       Refused{handshakeFailure, "tls: initial handshake had non-empty renegotiation extension"}},
  };
  for (const auto& c : cases) check(c);
}

namespace {

struct RawCase {
  const char* name;
  std::vector<uint8_t> suites;
  // No value means that the hello lacks the extension, which is different from an extension with
  // an empty body.
  std::optional<std::vector<uint8_t>> versions, groups, keyShare, schemes, points, pskModes,
      renegotiation;
  bool ok;
};

// Keeps a missing extension missing and otherwise returns a span into the caller's vector. Nothing
// is copied, so the vector must outlive the span; the rows of the table do.
std::optional<std::span<const uint8_t>> view(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const uint8_t>(*bytes);
}

}  // namespace

TEST(TlsPolicy, ReadsExtensionBodies) {
  using Bytes = std::vector<uint8_t>;
  // Suites are two bytes each, high byte first, and here have no length in front: this reads as
  // 0x1301 and 0xc02f.
  const Bytes suites = {0x13, 0x01, 0xc0, 0x2f};
  // Versions, point formats and PSK modes start with a one-byte length; groups, key shares and
  // schemes with a two-byte one. The length must match the bytes behind it exactly, so a list that
  // is short or has a byte left over is refused. In the first row the key share length 6 covers a
  // two-byte group, a two-byte key length and two key bytes. An empty share list is fine, but a
  // share with an empty key is not.
  const RawCase cases[] = {
      {"well formed", suites, Bytes{4, 0x03, 0x04, 0x03, 0x03}, Bytes{0, 4, 0x00, 0x1d, 0x11, 0xec},
       Bytes{0, 6, 0x00, 0x1d, 0, 2, 0xaa, 0xbb}, Bytes{0, 2, 0x08, 0x04}, Bytes{1, 0}, Bytes{1, 1},
       Bytes{0}, true},
      {"odd cipher suite bytes", Bytes{0x13, 0x01, 0xc0}, {}, {}, {}, {}, {}, {}, {}, false},
      {"no cipher suites", Bytes{}, {}, {}, {}, {}, {}, {}, {}, false},
      {"versions length past the end", suites, Bytes{6, 0x03, 0x04}, {}, {}, {}, {}, {}, {}, false},
      {"empty version list", suites, Bytes{0}, {}, {}, {}, {}, {}, {}, false},
      {"trailing byte after the groups",
       suites,
       {},
       Bytes{0, 2, 0x00, 0x1d, 7},
       {},
       {},
       {},
       {},
       {},
       false},
      {"key share cut short",
       suites,
       {},
       {},
       Bytes{0, 6, 0x00, 0x1d, 0, 4, 0xaa},
       {},
       {},
       {},
       {},
       false},
      {"empty key share", suites, {}, {}, Bytes{0, 4, 0x00, 0x1d, 0, 0}, {}, {}, {}, {}, false},
      {"no key shares at all is fine", suites, {}, {}, Bytes{0, 0}, {}, {}, {}, {}, true},
      {"odd signature scheme list", suites, {}, {}, {}, Bytes{0, 3, 8, 4, 1}, {}, {}, {}, false},
      {"empty point formats", suites, {}, {}, {}, {}, Bytes{0}, {}, {}, false},
      {"renegotiation_info with data", suites, {}, {}, {}, {}, {}, {}, Bytes{2, 1, 2}, true},
      {"renegotiation_info length wrong", suites, {}, {}, {}, {}, {}, {}, Bytes{3, 1, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClientHello raw;
    raw.legacyVersion = tls12;
    raw.cipherSuites = c.suites;
    raw.supportedVersions = view(c.versions);
    raw.supportedGroups = view(c.groups);
    raw.keyShare = view(c.keyShare);
    raw.signatureAlgorithms = view(c.schemes);
    raw.pointFormats = view(c.points);
    raw.pskKeyExchangeModes = view(c.pskModes);
    raw.renegotiationInfo = view(c.renegotiation);
    auto offer = readClientHelloOffer(raw);
    // Only acceptance is tested here. Renegotiation data is well formed at this stage; refusing it
    // is left to chooseTlsParameters.
    EXPECT_EQ(offer.has_value(), c.ok);
  }

  // What a well-formed hello reads as.
  const Bytes versions = {4, 0x03, 0x04, 0x03, 0x03}, groups = {0, 4, 0x00, 0x1d, 0x11, 0xec},
              shares = {0, 11, 0x00, 0x1d, 0, 2, 0xaa, 0xbb, 0x00, 0x17, 0, 1, 0xcc},
              schemes = {0, 4, 0x08, 0x04, 0x04, 0x01}, points = {2, 1, 0}, modes = {1, 1},
              renegotiation = {0};
  // The raw hello refers to the byte arrays above, which therefore stay in scope until the offer
  // has been read.
  RawClientHello raw;
  raw.legacyVersion = tls12;
  raw.cipherSuites = suites;
  raw.supportedVersions = versions;
  raw.supportedGroups = groups;
  raw.keyShare = shares;
  raw.signatureAlgorithms = schemes;
  raw.pointFormats = points;
  raw.pskKeyExchangeModes = modes;
  raw.renegotiationInfo = renegotiation;
  raw.earlyData = true;
  auto offer = readClientHelloOffer(raw);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->cipherSuites, (std::vector<uint16_t>{0x1301, 0xc02f}));
  EXPECT_EQ(*offer->supportedVersions, (std::vector<uint16_t>{tls13, tls12}));
  // The pairs 00 1d and 11 ec read as x25519 and x25519Mlkem768, in the order sent.
  EXPECT_EQ(offer->supportedGroups, (std::vector<uint16_t>{x25519, x25519Mlkem768}));
  // Only the groups of the shares are kept. Their list is 11 bytes, 6 for the first share and 5
  // for the second, and the one-byte key given for secp256r1 passes because key sizes are not
  // checked at this point.
  EXPECT_EQ(offer->keyShareGroups, (std::vector<uint16_t>{x25519, secp256r1}));
  EXPECT_EQ(*offer->signatureSchemes, (std::vector<uint16_t>{0x0804, 0x0401}));
  EXPECT_EQ(*offer->pointFormats, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(offer->pskModes, (std::vector<uint8_t>{pskDheKe}));
  // The body is a single zero length byte, so the extension is present but empty, which a first
  // handshake may send.
  EXPECT_FALSE(offer->nonEmptyRenegotiationInfo);
  EXPECT_TRUE(offer->earlyData);
}
