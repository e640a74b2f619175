/*
 * Runs TLS handshakes in memory between a fresh OpenSSL client and the server context under test,
 * then checks what the two sides agreed on or why the server refused. A test builds a context,
 * describes the client in a ClientOptions and passes both to handshake(), which drives the two
 * ends in turn and returns an Outcome. Callbacks on the client fill part of that Outcome while the
 * handshake runs, through a pointer kept in the SSL object. The certificate is made once and
 * shared by the contexts, but a ticket from one context does not resume on another. Tickets in an
 * Outcome can go into a later handshake.
 */
#include "endpoint/tls_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "endpoint/certificate.h"

using namespace vyx;

namespace {

// A null pointer leaves the matching OpenSSL default in place. The two versions are applied in
// each handshake, where a minVersion of 0 means the lowest one the library supports. The session
// is borrowed, so the Outcome that owns the ticket must outlive the handshake that offers it.
struct ClientOptions {
  int minVersion = 0;
  int maxVersion = TLS1_3_VERSION;
  const char* cipherList = nullptr;    // TLS 1.2 and below
  const char* ciphersuites = nullptr;  // TLS 1.3
  const char* sigalgs = nullptr;
  const char* groups = nullptr;
  SSL_SESSION* session = nullptr;
  bool renegotiate = false;  // after the handshake, the client starts a new one
};

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// After a refused or stalled handshake ok stays false, and the fields that are read from the
// finished connection, such as version and group, keep their defaults. The callbacks may still
// have set alertReceived and clientHellos by then.
struct Outcome {
  bool ok = false;
  std::string serverReason;  // why the server refused, as the handshake log line shows it
  int alertReceived = -1;    // the last alert the client read
  std::string version;
  std::string cipher;
  std::string alpn;
  std::string group;
  bool reused = false;
  int clientHellos = 0;
  int peerSignatureType = 0;
  int peerSignatureDigest = 0;
  std::vector<SessionPtr> tickets;
  bool renegotiationRefused = false;
};

// In TLS 1.3 this runs once per NewSessionTicket message, which arrives after the handshake, so
// the number of tickets equals the number the server sent and the client read.
int keepTicket(SSL* ssl, SSL_SESSION* session) {
  static_cast<Outcome*>(SSL_get_app_data(ssl))->tickets.emplace_back(session);
  return 1;  // the callback owns the session now
}

void noteAlert(const SSL* ssl, int where, int value) {
  // The value holds the alert level in its high byte and the description in its low byte. A fatal
  // handshake_failure is 0x228, and the mask leaves 0x28, that is 40, which is
  // SSL_AD_HANDSHAKE_FAILURE.
  if (where & SSL_CB_READ_ALERT)
    static_cast<Outcome*>(SSL_get_app_data(ssl))->alertReceived = value & 0xff;
}

void countClientHellos(int writing, int, int contentType, const void* data, size_t length, SSL* ssl,
                       void*) {
  // The first byte of a handshake message is its type. Looking at written messages counts what the
  // client sent: 1 for a direct handshake, 2 when the server asked for another key share with a
  // HelloRetryRequest.
  if (writing && contentType == SSL3_RT_HANDSHAKE && length > 0 &&
      static_cast<const unsigned char*>(data)[0] == SSL3_MT_CLIENT_HELLO)
    ++static_cast<Outcome*>(SSL_get_app_data(ssl))->clientHellos;
}

// Made on the first call and kept for the whole run, because the client side in handshake() trusts
// this same certificate. If generation fails, the expectation reports it and an empty credential
// is returned, so the static is still initialised.
const ServerCredential& credential() {
  static const ServerCredential made = [] {
    auto c = generateTLSCert();
    EXPECT_TRUE(c.ok()) << c.error().text;
    return c.ok() ? c.value() : ServerCredential{};
  }();
  return made;
}

// Each call builds a separate context around the shared certificate. It returns null after a
// failure, which is why the tests assert on the result before they take the native handle.
std::shared_ptr<asio::ssl::context> serverContext() {
  auto ctx = makeServerTlsContext(credential());
  EXPECT_TRUE(ctx.ok()) << ctx.error().text;
  return ctx.ok() ? ctx.value() : nullptr;
}

// Runs one handshake between a fresh client and the server context over an in-memory BIO pair,
// then lets the client read what the server sent after the handshake (session tickets).
Outcome handshake(SSL_CTX* serverCtx, const ClientOptions& options) {
  Outcome out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
  SSL_CTX* cctx = clientCtx.get();
  // Level 0 lets the client offer what newer OpenSSL defaults forbid, such as TLS 1.0 and SHA-1
  // signatures. Without it the client would fail by itself and the server's refusal would not be
  // tested.
  SSL_CTX_set_security_level(cctx, 0);
  SSL_CTX_set_min_proto_version(cctx, options.minVersion);
  SSL_CTX_set_max_proto_version(cctx, options.maxVersion);
  if (options.cipherList) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(cctx, options.cipherList), 1);
  }
  if (options.ciphersuites) {
    EXPECT_EQ(SSL_CTX_set_ciphersuites(cctx, options.ciphersuites), 1);
  }
  if (options.sigalgs) {
    EXPECT_EQ(SSL_CTX_set1_sigalgs_list(cctx, options.sigalgs), 1);
  }
  if (options.groups) {
    EXPECT_EQ(SSL_CTX_set1_groups_list(cctx, options.groups), 1);
  }
  // The list is in wire form: a length byte before each name, 2 for "h2" and 8 for "http/1.1", 12
  // bytes in all. The size passed on leaves out the literal's terminating zero, which would
  // otherwise count as an empty name.
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(cctx, alpn, sizeof alpn - 1);
  // The client cache mode is what makes OpenSSL call keepTicket on a client. Without internal
  // storage, the sessions stay out of the context's own cache, so a later resumption depends on
  // the session passed in the options.
  SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(cctx, keepTicket);
  SSL_CTX_set_info_callback(cctx, noteAlert);
  SSL_CTX_set_msg_callback(cctx, countClientHellos);
  // The client trusts exactly the server's certificate and checks it names 127.0.0.1.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), credential().certificate.get());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverCtx), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(cctx), SSL_free);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), "127.0.0.1");
  SSL_set_tlsext_host_name(client.get(), "localhost");
  // Must be set before the handshake starts, since the three callbacks write through this pointer.
  // The Outcome is declared before the SSL objects and so is still there when they are destroyed.
  SSL_set_app_data(client.get(), &out);
  if (options.session) SSL_set_session(client.get(), options.session);
  BIO* serverSide = nullptr;
  BIO* clientSide = nullptr;
  // Size 0 selects the default buffer size. What one side writes the other side reads, and
  // SSL_set_bio hands each half to its SSL object, which frees it.
  BIO_new_bio_pair(&serverSide, 0, &clientSide, 0);
  SSL_set_bio(server.get(), serverSide, serverSide);
  SSL_set_bio(client.get(), clientSide, clientSide);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());

  bool clientDone = false, serverDone = false, failed = false;
  // Advances one side until it finishes or needs the peer. Wanting to read or write is normal
  // progress here; another error ends the exchange for both sides. The server's reason is taken at
  // once, while the SSL object still holds the failed state.
  auto step = [&](SSL* ssl, bool& done) {
    if (done || failed) return;
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      done = true;
      return;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      failed = true;
      if (ssl == server.get()) {
        auto refusal = serverHandshakeRefusal(ssl);
        out.serverReason = refusal ? refusal->reason : "(OpenSSL's own failure)";
      }
    }
  };
  // The sides take turns because neither blocks: each call goes as far as the bytes in the pair
  // allow. The limit of 50 rounds turns a handshake without progress into a failed Outcome instead
  // of an endless loop.
  for (int i = 0; i < 50 && !failed && !(clientDone && serverDone); ++i) {
    step(client.get(), clientDone);
    step(server.get(), serverDone);
  }
  // The client reads the server's alert, if one is waiting.
  if (failed) SSL_do_handshake(client.get());
  // The OpenSSL error queue belongs to the thread, and SSL_get_error looks at it. Entries left
  // here would make a later handshake on the same thread look broken.
  ERR_clear_error();
  if (failed || !clientDone || !serverDone) return out;

  char byte;
  // No application data was sent, so the reads return nothing, but they do process waiting
  // handshake messages. This is how the client receives TLS 1.3 tickets before the Outcome is
  // returned.
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(SSL_read(client.get(), &byte, 1), 0);
    EXPECT_LE(SSL_read(server.get(), &byte, 1), 0);
  }
  ERR_clear_error();

  out.ok = true;
  out.version = SSL_get_version(server.get());
  out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(server.get()));
  // If the server selects no protocol, the length stays 0 and alpn becomes an empty string,
  // although the client offered two.
  const unsigned char* selected = nullptr;
  unsigned int selectedLength = 0;
  SSL_get0_alpn_selected(client.get(), &selected, &selectedLength);
  out.alpn.assign(reinterpret_cast<const char*>(selected), selectedLength);
  out.reused = SSL_session_reused(client.get()) == 1;
  SSL_get_peer_signature_type_nid(client.get(), &out.peerSignatureType);
  SSL_get_peer_signature_nid(client.get(), &out.peerSignatureDigest);
  const char* group = SSL_get0_group_name(server.get());
  out.group = group ? group : "";
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);

  if (options.renegotiate) {
    EXPECT_EQ(SSL_renegotiate(client.get()), 1);
    SSL_do_handshake(client.get());  // sends the new ClientHello
    int r = SSL_read(server.get(), &byte, 1);
    // The result of the read must go to SSL_get_error before another call on the same object. A
    // refusal counts only as a protocol error; a server that merely waited for more bytes would
    // report WANT_READ.
    out.renegotiationRefused = r <= 0 && SSL_get_error(server.get(), r) == SSL_ERROR_SSL;
    SSL_read(client.get(), &byte, 1);  // takes the alert
    ERR_clear_error();
    return out;
  }
  // A client that goes away without close_notify would have its session marked unusable.
  SSL_shutdown(client.get());
  return out;
}

}  // namespace

TEST(TlsServer, Tls13Handshake) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  Outcome o = handshake(ctx->native_handle(), {});
  ASSERT_TRUE(o.ok) << o.serverReason;
  EXPECT_EQ(o.version, "TLSv1.3");
  // The client's default list starts with AES-256; the server's order puts AES-128 first.
  EXPECT_EQ(o.cipher,
            hasAesGcmHardware() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(o.alpn, "");  // "h2" was offered
  EXPECT_EQ(o.group, "X25519MLKEM768");
  EXPECT_EQ(o.clientHellos, 1);
  EXPECT_EQ(o.peerSignatureType, EVP_PKEY_RSA_PSS);
  EXPECT_EQ(o.peerSignatureDigest, NID_sha256);
  ASSERT_EQ(o.tickets.size(), 1u);
  EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(o.tickets[0].get()), 604800u);
  EXPECT_EQ(SSL_SESSION_get_max_early_data(o.tickets[0].get()), 0u);
}

TEST(TlsServer, Tls13GroupChoice) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* groups;  // the client sends a key share for the first only
    const char* want;
    int clientHellos;
  };
  // One hello means the server used the share it was given, two mean it asked for another group.
  // With "ffdhe2048:P-256" the first share is of no use to it, so it requests P-256 and the client
  // sends a second hello.
  const Case cases[] = {
      {"X25519:X25519MLKEM768", "X25519MLKEM768", 2},  // asked for the hybrid share
      {"P-384:X25519", "secp384r1", 1},                // a share beats the server's order
      {"P-521:P-256", "secp521r1", 1},
      {"ffdhe2048:P-256", "secp256r1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    Outcome o = handshake(ctx->native_handle(), {.groups = c.groups});
    ASSERT_TRUE(o.ok) << o.serverReason;
    EXPECT_EQ(o.group, c.want);
    EXPECT_EQ(o.clientHellos, c.clientHellos);
  }
  Outcome none = handshake(ctx->native_handle(), {.groups = "ffdhe2048:ffdhe3072"});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.serverReason, "tls: no key exchanges supported by both client and server");
  EXPECT_EQ(none.alertReceived, SSL_AD_HANDSHAKE_FAILURE);
}

TEST(TlsServer, Tls12CipherChoice) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  bool aes = hasAesGcmHardware();
  struct Case {
    const char* clientList;
    const char* expected;  // nullptr: the handshake fails
  };
  // The rows separate the server's order from the client's. AES-128 wins over an AES-256 listed
  // first, yet a client that puts ChaCha20 first gets it even with AES hardware. The rows with
  // nullptr offer suites the server does not accept, so there is nothing in common.
  const Case cases[] = {
      {nullptr, aes ? "ECDHE-RSA-AES128-GCM-SHA256" : "ECDHE-RSA-CHACHA20-POLY1305"},
      {"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
       aes ? "ECDHE-RSA-AES128-GCM-SHA256" : "ECDHE-RSA-CHACHA20-POLY1305"},
      {"ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
      {"ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"},
      {"AES128-GCM-SHA256", nullptr},
      {"DHE-RSA-AES128-GCM-SHA256:AES256-SHA", nullptr},
      {"ECDHE-RSA-AES128-SHA256:ECDHE-RSA-DES-CBC3-SHA", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientList ? c.clientList : "(default list)");
    Outcome o =
        handshake(ctx->native_handle(), {.maxVersion = TLS1_2_VERSION, .cipherList = c.clientList});
    ASSERT_EQ(o.ok, c.expected != nullptr) << o.serverReason;
    if (!o.ok) {
      EXPECT_EQ(o.alertReceived, SSL_AD_HANDSHAKE_FAILURE);
      // rfind with position 0 can match just at the start, so this tests a prefix; the list of
      // offered suites that follows is not compared.
      EXPECT_EQ(o.serverReason.rfind("tls: no cipher suite supported by both client and server; "
                                     "client offered: [",
                                     0),
                0u)
          << o.serverReason;
      continue;
    }
    EXPECT_EQ(o.version, "TLSv1.2");
    EXPECT_EQ(o.cipher, c.expected);
    EXPECT_EQ(o.alpn, "");
  }
}

TEST(TlsServer, VersionsAndSignatureSchemes) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    ClientOptions options;
    int alert;
    const char* reason;
  };
  // The versions in the reasons are hexadecimal protocol numbers, 302 for TLS 1.1 and 301 for TLS
  // 1.0. In the last row the client also offers TLS 1.3, where PKCS #1 signatures cannot sign the
  // handshake, and the server refuses rather than fall back to TLS 1.2.
  const Case refused[] = {
      {"TLS 1.1",
       {.maxVersion = TLS1_1_VERSION},
       SSL_AD_PROTOCOL_VERSION,
       "tls: client offered only unsupported versions: [302 301]"},
      {"TLS 1.0",
       {.minVersion = TLS1_VERSION, .maxVersion = TLS1_VERSION},
       SSL_AD_PROTOCOL_VERSION,
       "tls: client offered only unsupported versions: [301]"},
      {"SHA-1 only",
       {.maxVersion = TLS1_2_VERSION, .sigalgs = "RSA+SHA1"},
       SSL_AD_HANDSHAKE_FAILURE,
       "tls: peer doesn't support any of the certificate's signature algorithms"},
      {"TLS 1.3 with PKCS #1 only",
       {.sigalgs = "RSA+SHA256"},
       SSL_AD_HANDSHAKE_FAILURE,
       "tls: peer doesn't support any of the certificate's signature algorithms"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Outcome o = handshake(ctx->native_handle(), c.options);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.alertReceived, c.alert);
    EXPECT_EQ(o.serverReason, c.reason);
  }

  Outcome pkcs1 =
      handshake(ctx->native_handle(), {.maxVersion = TLS1_2_VERSION, .sigalgs = "RSA+SHA384"});
  ASSERT_TRUE(pkcs1.ok);
  EXPECT_EQ(pkcs1.peerSignatureType, EVP_PKEY_RSA);
  EXPECT_EQ(pkcs1.peerSignatureDigest, NID_sha384);
  // The client's order decides, also against the server's preference for SHA-256.
  Outcome pss =
      handshake(ctx->native_handle(), {.sigalgs = "rsa_pss_rsae_sha512:rsa_pss_rsae_sha256"});
  ASSERT_TRUE(pss.ok);
  EXPECT_EQ(pss.peerSignatureType, EVP_PKEY_RSA_PSS);
  EXPECT_EQ(pss.peerSignatureDigest, NID_sha512);
}

TEST(TlsServer, TicketResumption) {
  auto ctx = serverContext();
  auto otherRun = serverContext();
  ASSERT_TRUE(ctx && otherRun);
  struct Case {
    int version;
    uint32_t lifetimeHint;
  };
  for (Case c : {Case{TLS1_3_VERSION, 604800}, Case{TLS1_2_VERSION, 0}}) {
    SCOPED_TRACE(c.version);
    Outcome first = handshake(ctx->native_handle(), {.maxVersion = c.version});
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.tickets.size(), 1u);
    EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(first.tickets[0].get()), c.lifetimeHint);
    Outcome resumed = handshake(ctx->native_handle(),
                                {.maxVersion = c.version, .session = first.tickets[0].get()});
    ASSERT_TRUE(resumed.ok);
    EXPECT_TRUE(resumed.reused);
    // Ticket keys live only in the process that issued the ticket.
    Outcome fresh = handshake(otherRun->native_handle(),
                              {.maxVersion = c.version, .session = first.tickets[0].get()});
    ASSERT_TRUE(fresh.ok);
    EXPECT_FALSE(fresh.reused);
  }
}

TEST(TlsServer, Tls13TicketUnderAnotherHashIsPassedOver) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  Outcome sha384 = handshake(ctx->native_handle(), {.ciphersuites = "TLS_AES_256_GCM_SHA384"});
  ASSERT_TRUE(sha384.ok);
  ASSERT_EQ(sha384.tickets.size(), 1u);
  // The server picks a SHA-256 suite now: the ticket is passed over and a full handshake follows.
  Outcome other = handshake(ctx->native_handle(),
                            {.ciphersuites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
                             .session = sha384.tickets[0].get()});
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(other.cipher, "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_FALSE(other.reused);
  EXPECT_EQ(other.tickets.size(), 1u);
  // The ticket passed over above is offered once more, now with the suite it was issued under. It
  // still resumes, so passing it over did not use it up.
  Outcome same = handshake(ctx->native_handle(), {.ciphersuites = "TLS_AES_256_GCM_SHA384",
                                                  .session = sha384.tickets[0].get()});
  ASSERT_TRUE(same.ok);
  EXPECT_TRUE(same.reused);
}

TEST(TlsServer, RenegotiationIsRefused) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  // The ceiling of TLS 1.2 is needed because TLS 1.3 has no renegotiation and the client could not
  // start one.
  Outcome o = handshake(ctx->native_handle(), {.maxVersion = TLS1_2_VERSION, .renegotiate = true});
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.renegotiationRefused);
  EXPECT_EQ(o.alertReceived, SSL_AD_UNEXPECTED_MESSAGE);
}
