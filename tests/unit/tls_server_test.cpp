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

struct ClientOptions {
  int minVersion = 0;
  int maxVersion = TLS1_3_VERSION;
  const char* cipherList = nullptr;    // TLS 1.2 and below
  const char* ciphersuites = nullptr;  // TLS 1.3
  const char* sigalgs = nullptr;
  SSL_SESSION* session = nullptr;
};

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

struct Outcome {
  bool ok = false;
  std::string version;
  std::string cipher;
  std::string alpn;
  bool reused = false;
  int peerSignatureType = 0;
  int peerSignatureDigest = 0;
  int group = 0;
  std::vector<SessionPtr> tickets;
};

int keepTicket(SSL* ssl, SSL_SESSION* session) {
  static_cast<Outcome*>(SSL_get_app_data(ssl))->tickets.emplace_back(session);
  return 1;  // the callback owns the session now
}

const ServerCredential& credential() {
  static const ServerCredential made = [] {
    auto c = generateTLSCert();
    EXPECT_TRUE(c.ok()) << c.error().text;
    return c.ok() ? c.value() : ServerCredential{};
  }();
  return made;
}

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
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(cctx, alpn, sizeof alpn - 1);
  SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(cctx, keepTicket);
  // The client trusts exactly the server's certificate and checks it names 127.0.0.1.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), credential().certificate.get());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverCtx), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(cctx), SSL_free);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), "127.0.0.1");
  SSL_set_tlsext_host_name(client.get(), "localhost");
  SSL_set_app_data(client.get(), &out);
  if (options.session) SSL_set_session(client.get(), options.session);
  BIO* serverSide = nullptr;
  BIO* clientSide = nullptr;
  BIO_new_bio_pair(&serverSide, 0, &clientSide, 0);
  SSL_set_bio(server.get(), serverSide, serverSide);
  SSL_set_bio(client.get(), clientSide, clientSide);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());

  bool clientDone = false, serverDone = false, failed = false;
  auto step = [&](SSL* ssl, bool& done) {
    if (done || failed) return;
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      done = true;
      return;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
  };
  for (int i = 0; i < 50 && !failed && !(clientDone && serverDone); ++i) {
    step(client.get(), clientDone);
    step(server.get(), serverDone);
  }
  ERR_clear_error();
  if (failed || !clientDone || !serverDone) return out;

  char byte;
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(SSL_read(client.get(), &byte, 1), 0);
    EXPECT_LE(SSL_read(server.get(), &byte, 1), 0);
  }
  ERR_clear_error();

  out.ok = true;
  out.version = SSL_get_version(server.get());
  out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(server.get()));
  const unsigned char* selected = nullptr;
  unsigned int selectedLength = 0;
  SSL_get0_alpn_selected(client.get(), &selected, &selectedLength);
  out.alpn.assign(reinterpret_cast<const char*>(selected), selectedLength);
  out.reused = SSL_session_reused(client.get()) == 1;
  SSL_get_peer_signature_type_nid(client.get(), &out.peerSignatureType);
  SSL_get_peer_signature_nid(client.get(), &out.peerSignatureDigest);
  out.group = SSL_get_negotiated_group(server.get());
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
  // A client that goes away without close_notify would have its session marked unusable.
  SSL_shutdown(client.get());
  return out;
}

}  // namespace

TEST(TlsServer, Tls13Handshake) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  Outcome o = handshake(ctx->native_handle(), {});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.version, "TLSv1.3");
  // The client's default list starts with AES-256; the server's order puts AES-128 first.
  EXPECT_EQ(o.cipher,
            hasAesGcmHardware() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(o.alpn, "");  // "h2" was offered
  EXPECT_EQ(o.group, NID_X25519);
  EXPECT_EQ(o.peerSignatureType, EVP_PKEY_RSA_PSS);
  EXPECT_EQ(o.peerSignatureDigest, NID_sha256);
  ASSERT_EQ(o.tickets.size(), 1u);
  EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(o.tickets[0].get()), 604800u);
  EXPECT_EQ(SSL_SESSION_get_max_early_data(o.tickets[0].get()), 0u);
}

TEST(TlsServer, Tls12CipherChoice) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  bool aes = hasAesGcmHardware();
  struct Case {
    const char* clientList;
    const char* expected;  // nullptr: the handshake fails
  };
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
    ASSERT_EQ(o.ok, c.expected != nullptr);
    if (!o.ok) continue;
    EXPECT_EQ(o.version, "TLSv1.2");
    EXPECT_EQ(o.cipher, c.expected);
    EXPECT_EQ(o.alpn, "");
  }
}

TEST(TlsServer, VersionsAndSignatureSchemes) {
  auto ctx = serverContext();
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(handshake(ctx->native_handle(), {.maxVersion = TLS1_1_VERSION}).ok);
  EXPECT_FALSE(
      handshake(ctx->native_handle(), {.minVersion = TLS1_VERSION, .maxVersion = TLS1_VERSION}).ok);
  // SHA-1 is never used to sign.
  EXPECT_FALSE(
      handshake(ctx->native_handle(), {.maxVersion = TLS1_2_VERSION, .sigalgs = "RSA+SHA1"}).ok);
  Outcome pkcs1 =
      handshake(ctx->native_handle(), {.maxVersion = TLS1_2_VERSION, .sigalgs = "RSA+SHA384"});
  ASSERT_TRUE(pkcs1.ok);
  EXPECT_EQ(pkcs1.peerSignatureType, EVP_PKEY_RSA);
  EXPECT_EQ(pkcs1.peerSignatureDigest, NID_sha384);
  // TLS 1.3 never signs with PKCS #1 v1.5.
  EXPECT_FALSE(handshake(ctx->native_handle(), {.sigalgs = "RSA+SHA256"}).ok);
}

TEST(TlsServer, TicketResumption) {
  auto ctx = serverContext();
  auto otherRun = serverContext();
  ASSERT_TRUE(ctx && otherRun);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    Outcome first = handshake(ctx->native_handle(), {.maxVersion = version});
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.tickets.size(), 1u);
    Outcome resumed =
        handshake(ctx->native_handle(), {.maxVersion = version, .session = first.tickets[0].get()});
    ASSERT_TRUE(resumed.ok);
    EXPECT_TRUE(resumed.reused);
    // Ticket keys live only in the process that issued the ticket.
    Outcome fresh = handshake(otherRun->native_handle(),
                              {.maxVersion = version, .session = first.tickets[0].get()});
    ASSERT_TRUE(fresh.ok);
    EXPECT_FALSE(fresh.reused);
  }
}
