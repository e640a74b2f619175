// The upstream client against real servers on loopback: plain sockets and OpenSSL in threads.
#include "forwarding/upstream_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/asio.h"
#include "common/url.h"
#include "forwarding/proxy_handshake.h"
#include "forwarding/upstream_conn.h"
#include "forwarding/upstream_pool.h"
#include "loopback_socket.h"

using namespace vyx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the loopback server side ----

// One accepted connection, plain or TLS, with blocking reads and writes.
struct Wire {
  // Borrowed: the struct has no destructor and does not close the descriptor.
  int fd = -1;
  // Null means a plain connection. A handler may set it in the middle of a connection, and reads
  // and writes from then on go through TLS.
  SSL* ssl = nullptr;
  // Bytes already taken from the connection that no caller has consumed. The reading methods use
  // these first, so bytes that arrived together with a head are not lost to the next read.
  std::string pending;

  ssize_t readSome(char* buffer, size_t n) {
    if (!pending.empty()) {
      size_t k = std::min(n, pending.size());
      std::memcpy(buffer, pending.data(), k);
      pending.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    return readRaw(buffer, n);
  }

  // End of input and read errors both become 0, so callers cannot tell an orderly close from a
  // reset. It bypasses pending, which suits fill(); other callers would get bytes out of order.
  ssize_t readRaw(char* buffer, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buffer, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r = ::recv(fd, buffer, n, 0);
    return r > 0 ? r : 0;
  }

  // A send may take part of the data, so the loop drops what was taken and goes on. MSG_NOSIGNAL
  // covers the plain case; OpenSSL writes without it, which is why the fixture ignores SIGPIPE.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t r = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                      : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

  bool fill() {
    char buffer[16384];
    ssize_t n = readRaw(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // The request or response head up to the empty line; nothing at end of input.
  std::optional<std::string> readHead() {
    while (true) {
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The four bytes of the empty line belong to the head. Whatever follows, such as the start
        // of a body, stays in pending for the next read.
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        return head;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Returns fewer bytes if the input ends early. With n at 7 and a peer that sends "pay" and
  // closes, the result is "pay", so a test can compare it with the full text.
  std::string readExactly(size_t n) {
    while (pending.size() < n)
      if (!fill()) break;
    std::string out = pending.substr(0, n);
    pending.erase(0, std::min(n, pending.size()));
    return out;
  }

  // A blank line and end of input both give an empty string. The line ending is consumed but not
  // returned.
  std::string readLine() {
    while (pending.find("\r\n") == std::string::npos)
      if (!fill()) return {};
    size_t end = pending.find("\r\n");
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 2);
    return line;
  }

  // The decoded body; `checksum` receives a running sum when the body is not kept.
  std::string readChunked(bool keep = true, uint64_t* total = nullptr) {
    std::string body;
    while (true) {
      std::string line = readLine();
      size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        while (!readLine().empty()) {
        }
        return body;
      }
      std::string data = readExactly(size);
      if (total) *total += data.size();
      if (keep) body += data;
      readExactly(2);
    }
  }

  // Whether the peer closed within the time.
  bool closedWithin(std::chrono::milliseconds wait) {
    // A closed connection polls as readable, just as one with data does, so a one-byte read tells
    // them apart: 0 is the close. If a byte comes instead, it is consumed and the answer is false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return readSome(&c, 1) == 0;
  }
};

// The match is exact in case and needs one space after the colon. Starting the needle with a line
// break keeps "X-Content-Length" from matching "Content-Length" and skips the first line. A
// missing field gives an empty string.
std::string headerValue(const std::string& head, const std::string& name) {
  std::string needle = "\r\n" + name + ": ";
  size_t at = head.find(needle);
  if (at == std::string::npos) return {};
  size_t start = at + needle.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Accepts connections on loopback and runs the handler for each in a thread of its own, after the
// TLS handshake if a context was given. When a handler returns, its connection is shut down. The
// destructor ends the handlers that are still running, so whatever a handler refers to must be
// declared before the server.
class TestServer {
 public:
  using Handler = std::function<void(Wire&, int index)>;

  // The TLS context is borrowed and is used from the connection threads, so it must stay valid
  // until they have been joined. Null means plain TCP.
  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    sockaddr_in addr;
    listenFd_ = bindLoopback(addr, /*reuseAddress=*/true);
    ::listen(listenFd_, 64);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread at once uses the listening socket, the mutex and the
    // vectors, all of which are initialised by the time the constructor body runs.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    // The shutdown above makes the blocked accept fail and ends the loop. Joining that thread
    // first means no connection can be added while the ones in the lists are being ended.
    acceptThread_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes handlers that block in a read or write. The lock is released before the joins, since
      // each connection thread takes the same mutex as its last step and would otherwise never
      // finish.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      // Counted before the TLS handshake, so accepted() includes connections whose handshake
      // fails. The certificate tests depend on that when they expect exactly one connection.
      int index = accepted_++;
      // Held until the thread is in the list, so that the descriptor and its thread are recorded
      // together.
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, index] {
        Wire wire;
        wire.fd = fd;
        if (tls_) {
          wire.ssl = SSL_new(tls_);
          SSL_set_fd(wire.ssl, fd);
          // A failed handshake skips the handler. SSL_free does not close the descriptor, because
          // SSL_set_fd attaches it without handing over ownership, so the shutdown below still
          // works on it.
          if (SSL_accept(wire.ssl) == 1) handler_(wire, index);
          SSL_free(wire.ssl);
        } else {
          handler_(wire, index);
        }
        // The shutdown tells the client that the connection has ended. The descriptor is not
        // closed here: its number could pass to a new socket while the destructor still finds it
        // in fds_ and shuts it down.
        std::lock_guard done(mutex_);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Answers every request on the connection with the same small response until the client leaves.
TestServer::Handler keepAnswering(std::string response, std::vector<std::string>* heads = nullptr,
                                  std::mutex* headsMutex = nullptr) {
  // The response is copied into the handler, but the list and its mutex are borrowed and must
  // outlive the server; giving a list requires a mutex too. Just heads are read, so this fits
  // requests without a body, whose bytes would be taken for the next head.
  return [response, heads, headsMutex](Wire& wire, int) {
    while (auto head = wire.readHead()) {
      if (heads) {
        std::lock_guard lock(*headsMutex);
        // Recorded before the answer is written, so a test that has received the response finds
        // the head in the list.
        heads->push_back(*head);
      }
      if (!wire.write(response)) return;
    }
  };
}

// ---- certificates ----

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both handles are freed here, so the struct is kept in a unique_ptr and passed by reference; a
  // copy would free them a second time.
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

std::unique_ptr<KeyAndCert> makeCert(const std::string& cn, const std::string& san,
                                     const KeyAndCert* issuer, long notBefore, long notAfter,
                                     bool ca) {
  auto out = std::make_unique<KeyAndCert>();
  out->key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, the one that allows
  // extensions.
  X509_set_version(cert, 2);
  // Shared by all calls, so certificates made in one run have different serial numbers, starting
  // at 1001. Two from the same issuer can then be told apart.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, out->key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Has to follow the filling of the subject name: a self-signed certificate copies that name as
  // its issuer, and before the entry was added it would copy an empty one.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  addExt(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) addExt(NID_subject_alt_name, san.c_str());
  // The signature covers everything set above, including the extensions, so it must come last.
  X509_sign(cert, issuer ? issuer->key : out->key, EVP_sha256());
  out->cert = cert;
  return out;
}

// The caller frees the context, which holds its own references to the certificate and key. No
// chain is added, so a client can verify the leaf just when it already trusts the issuer.
SSL_CTX* serverContext(const KeyAndCert& leaf) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf.cert);
  SSL_CTX_use_PrivateKey(ctx, leaf.key);
  return ctx;
}

// The returned path goes into SSL_CERT_FILE, which makes this certificate the trusted root of a
// client created afterwards. The tests use different file names.
std::string writePem(const X509* cert, const std::string& name) {
  std::string path = ::testing::TempDir() + name;
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, const_cast<X509*>(cert));
  std::fclose(f);
  return path;
}

// ---- the client side ----

OutgoingRequest makeRequest(const std::string& host, std::string method = "GET",
                            std::string path = "/rpc") {
  OutgoingRequest r;
  r.method = std::move(method);
  r.scheme = "http";
  r.host = host;
  r.hostHeader = host;
  r.path = std::move(path);
  // An empty value keeps the User-Agent line out of the request, as the tests that compare
  // complete heads expect.
  r.header.set("User-Agent", "");
  return r;
}

// Reads to the end of the body, which is a read of 0 bytes. An error replaces the text read so
// far. A small chunk forces many short reads, which puts read boundaries inside the upstream's own
// chunks.
awaitable<Result<std::string>> readAll(BodyReader& body, size_t chunk = 16384) {
  std::string out;
  std::vector<char> buffer(chunk);
  while (true) {
    auto n = co_await body.read(buffer);
    if (!n) co_return n.takeError();
    if (*n == 0) co_return out;
    out.append(buffer.data(), *n);
  }
}

// A body handed over in pieces, of known or unknown length.
class PiecesBody final : public BodyReader {
 public:
  // Pieces must not be empty, because a read that returns 0 means the end of the body.
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    if (next_ == pieces_.size()) co_return size_t{0};
    std::string& piece = pieces_[next_];
    // A read never joins two pieces, and a small buffer splits one. "payload" read with 4 bytes of
    // space gives "payl", then "oad", then 0.
    size_t n = std::min(buffer.size(), piece.size() - offset_);
    std::memcpy(buffer.data(), piece.data() + offset_, n);
    offset_ += n;
    if (offset_ == piece.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0, offset_ = 0;
};

// A long body generated on the fly.
class PatternBody final : public BodyReader {
 public:
  explicit PatternBody(uint64_t size) : left_(size) {}
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    // The minimum is taken in 64 bits, so sizes beyond 32 bits are not cut. Once left_ is 0 the
    // read returns 0, the end of the body.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buffer.size()));
    // Each byte depends on its position alone: position 0 is 'a', 25 is 'z' and 26 is 'a' again. A
    // receiver can check the content however the stream was split on the way.
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (position_ + i) % 26);
    position_ += n;
    left_ -= n;
    co_return n;
  }

 private:
  uint64_t left_;
  uint64_t position_ = 0;
};

// A client body that gives its first bytes and then nothing more: a read waits until it is
// cancelled, or until the client gives up.
class StallingBody final : public BodyReader {
 public:
  // The first bytes are handed out at once, possibly over several reads. The time counts from the
  // start of each read that finds none left.
  StallingBody(std::string first, std::chrono::milliseconds giveUpAfter)
      : first_(std::move(first)), giveUpAfter_(giveUpAfter) {}

  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    if (!first_.empty()) {
      size_t n = std::min(buffer.size(), first_.size());
      std::memcpy(buffer.data(), first_.data(), n);
      first_.erase(0, n);
      co_return n;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, giveUpAfter_);
    auto [ec] = co_await wait.async_wait(asio::as_tuple(use_awaitable));
    // The timer reports an error when the wait is cancelled. That path leaves gaveUp false, which
    // is how a test tells a cancelled read from one that waited the whole time.
    if (ec) co_return Error{ErrorKind::canceled, "read canceled"};
    gaveUp = true;
    co_return makeError("the client gave up");
  }
  void close() override { closed = true; }

  bool gaveUp = false;
  bool closed = false;

 private:
  std::string first_;
  std::chrono::milliseconds giveUpAfter_;
};

// Holds the client under test and an event loop that runs in a thread of its own. A test body
// stays on the main thread and passes coroutines to run(), which waits for their result, while the
// loopback servers work in threads of theirs.
class UpstreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // the OpenSSL test server writes with plain write()
    client = std::make_unique<UpstreamClient>();
    // Keeps ioc.run() from returning while there is nothing to do, which is the state between two
    // scenarios.
    work.emplace(ioc.get_executor());
    // One thread runs every exchange, as in the service.
    threads.emplace_back([this] { ioc.run(); });
  }
  void TearDown() override {
    // The order matters: the loop is stopped and its thread joined before the client goes, so no
    // handler on that thread can still be using the client when it is destroyed.
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    client.reset();
  }

  // Runs the scenario as a task of the I/O thread, like a client connection of the service.
  template <class F>
  auto run(F scenario) {
    // Blocks the calling thread, so it must not be called on the I/O thread, which would wait for
    // itself. The scenario is a parameter and lives until get() returns; the coroutine needs that,
    // because it reaches its captures through the lambda object.
    return asio::co_spawn(ioc, scenario(), asio::use_future).get();
  }

  // The request and the cancel signal are taken by reference and must outlive the exchange.
  awaitable<Result<UpstreamResponse>> exchange(OutgoingRequest& request, CancelSignal& cancel,
                                               InterimCallback onInterim = {}) {
    co_return co_await client->exchange(request, cancel, std::move(onInterim));
  }

  // The text of a failed exchange.
  std::string failure(OutgoingRequest request) {
    // A successful exchange gives "status 200" and the like, so a test that expected an error
    // shows what came instead. The body of such a response is not read.
    return run([&]() -> awaitable<std::string> {
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      co_return response ? "status " + std::to_string(response->status) : response.error().text;
    });
  }

  // Declared first and so destroyed last: the timers and sockets of the members below need their
  // loop to exist while they are being released.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::unique_ptr<UpstreamClient> client;
};

}  // namespace

// Compares the whole head, which fixes the order of the lines as well as their content. The space
// in the path becomes %20, and the client adds Accept-Encoding itself.
TEST_F(UpstreamClientTest, GetWithLengthSendsTheExpectedHead) {
  std::vector<std::string> heads;
  std::mutex headsMutex;
  TestServer server(
      keepAnswering("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-A: 1\r\n"
                    "Pragma: no-cache\r\n\r\nhello world",
                    &heads, &headsMutex));
  auto [status, header, contentLength, body] =
      run([&]() -> awaitable<std::tuple<int, HeaderMap, int64_t, std::string>> {
        OutgoingRequest request = makeRequest(server.host(), "GET", "/a b");
        request.rawQuery = "x=1";
        request.header.set("X-Asset-Tag", "t");
        CancelSignal cancel;
        auto response = co_await exchange(request, cancel);
        if (!response) co_return std::tuple{0, HeaderMap{}, int64_t{0}, response.error().text};
        auto text = co_await readAll(*response->body);
        co_return std::tuple{response->status, response->header, response->contentLength,
                             text ? *text : text.error().text};
      });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(contentLength, 11);
  EXPECT_EQ(header.get("X-A"), "1");
  EXPECT_EQ(header.get("Cache-Control"), "no-cache");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], "GET /a%20b?x=1 HTTP/1.1\r\nHost: " + server.host() +
                          "\r\nX-Asset-Tag: t\r\nAccept-Encoding: gzip\r\n\r\n");
}

// Trailers show up in two steps. Before the body is read, the map holds the announced name with no
// values; after the end of the body it holds the received fields, including X-Late, which was not
// announced.
TEST_F(UpstreamClientTest, ChunkedResponseWithTrailers) {
  TestServer server(
      keepAnswering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                    "5\r\nhello\r\n7\r\n, world\r\n0\r\nX-Sum: abc\r\nX-Late: 1\r\n\r\n"));
  auto [announced, body, trailers] =
      run([&]() -> awaitable<std::tuple<HeaderMap, std::string, HeaderMap>> {
        OutgoingRequest request = makeRequest(server.host());
        CancelSignal cancel;
        auto response = co_await exchange(request, cancel);
        if (!response) co_return std::tuple{HeaderMap{}, response.error().text, HeaderMap{}};
        // A copy, because the same map is filled in while the body is read.
        HeaderMap before = *response->trailers;
        auto text = co_await readAll(*response->body, 3);
        co_return std::tuple{before, text ? *text : text.error().text, *response->trailers};
      });
  EXPECT_EQ(body, "hello, world");
  ASSERT_TRUE(announced.has("X-Sum"));
  EXPECT_TRUE(announced.values("X-Sum")->empty());
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(trailers.get("X-Sum"), "abc");
  EXPECT_EQ(trailers.get("X-Late"), "1");
}

TEST_F(UpstreamClientTest, KeepAliveReusesOneConnectionAndKeepsTwoIdle) {
  std::atomic<int> closedByClient{0};
  TestServer server([&](Wire& wire, int) {
    while (auto head = wire.readHead()) {
      std::this_thread::sleep_for(50ms);  // keeps concurrent exchanges on separate connections
      if (!wire.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
    // Reached when readHead finds the end of the connection, so it counts connections the client
    // closed and not those where a write failed.
    ++closedByClient;
  });
  std::string outcome = run([&]() -> awaitable<std::string> {
    for (int i = 0; i < 2; ++i) {
      OutgoingRequest request = makeRequest(server.host());
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      if (!response) co_return response.error().text;
      auto text = co_await readAll(*response->body);
      if (!text || *text != "ok") co_return "bad body";
    }
    co_return "done";
  });
  EXPECT_EQ(outcome, "done");
  EXPECT_EQ(server.accepted(), 1);

  // Three at once need three connections; only two of them stay idle afterwards.
  outcome = run([&]() -> awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto one = [&]() -> awaitable<std::string> {
      OutgoingRequest request = makeRequest(server.host());
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      if (!response) co_return response.error().text;
      auto text = co_await readAll(*response->body);
      co_return text ? *text : text.error().text;
    };
    using namespace asio::experimental::awaitable_operators;
    // Each exchange is spawned as its own task, and the operator waits for all three. They overlap
    // because the upstream holds each answer back for 50 ms.
    auto [a, b, c] = co_await (asio::co_spawn(executor, one(), use_awaitable) &&
                               asio::co_spawn(executor, one(), use_awaitable) &&
                               asio::co_spawn(executor, one(), use_awaitable));
    co_return a + b + c;
  });
  EXPECT_EQ(outcome, "okokok");
  // One connection was left idle by the first part and is reused; the other two exchanges dial,
  // which makes 1 + 2 = 3.
  EXPECT_EQ(server.accepted(), 3);
  for (int i = 0; i < 100 && closedByClient < 1; ++i) std::this_thread::sleep_for(10ms);
  // The loop above ends at the first close. This extra time would let a second, unwanted close
  // show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closedByClient, 1);
}

// The port has no listener, so the dial is refused at once. The bad scheme and the empty host
// produce their own messages rather than a dial error.
TEST_F(UpstreamClientTest, ConnectionErrors) {
  int freePort = unusedLoopbackPort();
  std::string port = std::to_string(freePort);
  EXPECT_EQ(failure(makeRequest("127.0.0.1:" + port)),
            "dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  OutgoingRequest badScheme = makeRequest("127.0.0.1:" + port);
  badScheme.scheme = "127.0.0.1";
  EXPECT_EQ(failure(badScheme), "unsupported protocol scheme \"127.0.0.1\"");
  EXPECT_EQ(failure(makeRequest("")), "http: no Host in request URL");
}

// Raises the signal once while the exchange waits for the head and once in the middle of a body.
// In both cases the upstream must see its connection closed, not merely the caller get an error.
TEST_F(UpstreamClientTest, CancellationClosesTheConnection) {
  std::atomic<bool> sawClose{false};
  TestServer server([&](Wire& wire, int index) {
    if (!wire.readHead()) return;
    // The second connection gets 7 of the 100 announced bytes, so the client is left waiting for
    // the rest when the signal comes.
    if (index == 1) wire.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    sawClose = wire.closedWithin(5s);
  });
  // Refers to the caller's signal, which therefore has to live for the 100 ms. Here it does,
  // because the scenario is still waiting on the exchange or the body at that time.
  auto raiseLater = [](CancelSignal& cancel) -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(use_awaitable);
    cancel.raise();
  };
  // Waiting for the response head.
  std::string text = run([&]() -> awaitable<std::string> {
    OutgoingRequest request = makeRequest(server.host());
    CancelSignal cancel;
    asio::co_spawn(co_await asio::this_coro::executor, raiseLater(cancel), asio::detached);
    auto response = co_await exchange(request, cancel);
    co_return response ? "answered" : response.error().text;
  });
  EXPECT_EQ(text, "context canceled");
  for (int i = 0; i < 100 && !sawClose; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sawClose);

  // Reading the body.
  sawClose = false;
  text = run([&]() -> awaitable<std::string> {
    OutgoingRequest request = makeRequest(server.host());
    CancelSignal cancel;
    auto response = co_await exchange(request, cancel);
    if (!response) co_return response.error().text;
    asio::co_spawn(co_await asio::this_coro::executor, raiseLater(cancel), asio::detached);
    auto body = co_await readAll(*response->body);
    // The error stays: another read, even with an empty buffer, reports the cancellation again
    // rather than the end of the body.
    auto again = co_await response->body->read(std::span<char>());
    co_return (body ? *body : body.error().text) + "|" + (again ? "ok" : again.error().text);
  });
  EXPECT_EQ(text, "context canceled|context canceled");
  for (int i = 0; i < 100 && !sawClose; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sawClose);
}

// The two methods differ in what the client may do when a reused connection ends without an
// answer. The GET goes out again on a new connection, while the POST with a body fails.
TEST_F(UpstreamClientTest, ResendsOnAReusedConnectionTheUpstreamDropped) {
  // First connection: answers once, then drops the second request unanswered.
  auto handler = [](Wire& wire, int index) {
    int served = 0;
    while (auto head = wire.readHead()) {
      std::string length = headerValue(*head, "Content-Length");
      // The body has to be consumed, or its bytes would be read as the start of the next head.
      if (!length.empty()) wire.readExactly(std::stoul(length));
      // Returning makes the server shut the connection down. This happens on the first connection
      // only, so a repeated request is answered on the second.
      if (index == 0 && served == 1) return;
      ++served;
      if (!wire.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  };
  auto twoExchanges = [&](TestServer& server, std::string secondMethod) {
    return run([&]() -> awaitable<std::string> {
      std::string out;
      for (int i = 0; i < 2; ++i) {
        OutgoingRequest request = makeRequest(server.host(), i == 0 ? "GET" : secondMethod);
        PiecesBody body({"payload"});
        if (i == 1 && secondMethod == "POST") {
          request.body = &body;
          request.contentLength = 7;
        }
        CancelSignal cancel;
        auto response = co_await exchange(request, cancel);
        if (!response) {
          // An error is added without a comma, so "ok,EOF" means the first exchange succeeded and
          // the second failed.
          out += response.error().text;
          continue;
        }
        auto text = co_await readAll(*response->body);
        out += text ? *text : text.error().text;
        out += ",";
      }
      co_return out;
    });
  };
  {
    TestServer server(handler);
    EXPECT_EQ(twoExchanges(server, "GET"), "ok,ok,");
    EXPECT_EQ(server.accepted(), 2);
  }
  {
    TestServer server(handler);
    EXPECT_EQ(twoExchanges(server, "POST"), "ok,EOF");
    // Still one connection: the failed POST did not cause another dial.
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST_F(UpstreamClientTest, UpstreamClosedTheIdleConnectionBeforeTheRequestWent) {
  // The second exchange takes the idle connection, then waits up to 200 ms for a first byte of its
  // body; the upstream closes the connection meanwhile. A request with a body is not sent again.
  TestServer server([](Wire& wire, int index) {
    if (!wire.readHead()) return;
    wire.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The connection stays open long enough to be idle and taken by the second exchange, then
    // closes at about 100 ms. That falls within the 200 ms during which the client waits for the
    // body.
    if (index == 0) std::this_thread::sleep_for(100ms);
  });
  class SlowBody final : public BodyReader {
   public:
    awaitable<Result<size_t>> read(std::span<char> buffer) override {
      // Longer than the client's wait for a first byte, so the body has given nothing when the
      // upstream closes. The pause applies to each read, including the one that reports the end.
      asio::steady_timer pause(co_await asio::this_coro::executor, 400ms);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      if (done_ || buffer.empty()) co_return size_t{0};
      done_ = true;
      buffer[0] = 'x';
      co_return size_t{1};
    }

   private:
    bool done_ = false;
  };
  std::string out = run([&]() -> awaitable<std::string> {
    OutgoingRequest first = makeRequest(server.host());
    CancelSignal cancel;
    auto response = co_await exchange(first, cancel);
    if (!response) co_return response.error().text;
    auto text = co_await readAll(*response->body);
    OutgoingRequest second = makeRequest(server.host());
    SlowBody body;
    second.body = &body;
    // A length of -1 means unknown, so the client cannot tell from the length whether there is a
    // body at all.
    second.contentLength = -1;
    auto again = co_await exchange(second, cancel);
    co_return (text ? *text : text.error().text) + "|" +
        (again ? std::to_string(again->status) : again.error().text);
  });
  EXPECT_EQ(out, "ok|http: server closed idle connection");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(UpstreamClientTest, IdleConnectionsWatchedForCloseAndStrayBytes) {
  // The upstream closes the idle connection: dropped without a word, the next exchange dials.
  // Stray bytes: the connection is closed and logged, except for a 408 status line.
  struct Case {
    const char* after;  // what the upstream does to the idle connection
    bool logged;
  };
  for (const Case& c : {Case{"", false}, Case{"HTTP/1.1 408 Request Timeout\r\n\r\n", false},
                        Case{"junk\x01", true}}) {
    std::string after = c.after;
    TestServer server([after](Wire& wire, int) {
      if (!wire.readHead()) return;
      wire.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      // Gives the client time to read the answer and put the connection back, so what follows hits
      // an idle connection and not a response still being read.
      std::this_thread::sleep_for(50ms);
      if (!after.empty()) {
        wire.write(after);
        // Keeps the handler, and with it the connection, alive until the client closes it.
        // Returning at once would close from this side and blur which end acted.
        wire.closedWithin(2s);
      }
    });
    testing::internal::CaptureStderr();
    std::string out = run([&]() -> awaitable<std::string> {
      std::string text;
      for (int i = 0; i < 2; ++i) {
        OutgoingRequest request = makeRequest(server.host());
        CancelSignal cancel;
        auto response = co_await exchange(request, cancel);
        if (!response) co_return response.error().text;
        auto body = co_await readAll(*response->body);
        text += body ? *body : body.error().text;
        // Longer than the upstream's 50 ms, so the close or the stray bytes have been dealt with
        // before the next exchange looks for an idle connection.
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        co_await timer.async_wait(use_awaitable);
      }
      co_return text;
    });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "okok") << c.after;
    // Two exchanges and two connections: in each case the first connection was not used again.
    EXPECT_EQ(server.accepted(), 2) << c.after;
    if (c.logged) {
      // The byte 0x01 appears in the log as the four characters \x01, which the doubled backslash
      // in the literal stands for.
      EXPECT_NE(log.find("Unsolicited response received on idle HTTP channel starting with "
                         "\"junk\\x01\"; err=<nil>"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "") << c.after;
    }
  }
}

TEST_F(UpstreamClientTest, InterimResponsesAndContinue) {
  // 103 then the final answer; a PUT expecting 100-continue sends its body after the 100.
  TestServer server([](Wire& wire, int) {
    while (auto head = wire.readHead()) {
      if (head->find("Expect: 100-continue") != std::string::npos) {
        wire.write("HTTP/1.1 100 Continue\r\n\r\n");
        // The body is read after the 100 has been written, so a client that waits for permission
        // can go on. Echoing it back shows that it arrived complete.
        std::string body = wire.readExactly(std::stoul(headerValue(*head, "Content-Length")));
        wire.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
      } else {
        wire.write(
            "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    }
  });
  std::string out = run([&]() -> awaitable<std::string> {
    std::string log;
    // Adds the status and the Link field of each interim response. The 100 has no Link, so its
    // entry is just "100:;".
    InterimCallback onInterim = [&](int status, const HeaderMap& header) -> awaitable<void> {
      log += std::to_string(status) + ":" + header.get("Link") + ";";
      co_return;
    };
    OutgoingRequest get = makeRequest(server.host());
    CancelSignal cancel;
    auto first = co_await exchange(get, cancel, onInterim);
    if (!first) co_return first.error().text;
    auto text = co_await readAll(*first->body);
    log += text ? *text : text.error().text;

    OutgoingRequest put = makeRequest(server.host(), "PUT");
    PiecesBody body({"some ", "data"});
    put.body = &body;
    put.contentLength = 9;
    put.header.set("Expect", "100-continue");
    auto second = co_await exchange(put, cancel, onInterim);
    if (!second) co_return second.error().text;
    text = co_await readAll(*second->body);
    log += "|" + (text ? *text : text.error().text);
    co_return log;
  });
  // The 103 gives "103:</s.css>;" and the body gives "ok"; then the PUT adds "100:;" and, after
  // the bar, the echoed body of 5 + 4 = 9 bytes.
  EXPECT_EQ(out, "103:</s.css>;ok100:;|some data");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(UpstreamClientTest, ContinueHoldEndsWithTheWaitOrAFinalAnswer) {
  // A PUT expecting 100-continue: the body waits for the upstream, at most a second; a final answer
  // that keeps the connection releases it, one that closes the connection drops it.
  struct Case {
    const char* name;
    const char* answerFirst;  // sent right after the head, before any body
    const char* want;         // the client's status and what the upstream then received
  };
  const Case cases[] = {
      {"no word from the upstream", "", "200|held,payload"},
      // The answer's body follows the upload: the exchange stops sending the request once the
      // response has ended, so an answer complete at once would leave nothing to observe.
      {"final answer, connection kept",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\n", "417|payload"},
      {"final answer, connection closes",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "401|"},
  };
  for (const auto& c : cases) {
    std::string answerFirst = c.answerFirst;
    std::string received;
    std::mutex receivedMutex;
    TestServer server([&](Wire& wire, int) {
      if (!wire.readHead()) return;
      std::string got;
      if (answerFirst.empty()) {
        pollfd quiet{wire.fd, POLLIN, 0};
        // Silence for 400 ms shows that the body is being held back. Checking pending first is
        // needed because bytes that came with the head have left the socket, and poll would not
        // report them.
        if (wire.pending.empty() && ::poll(&quiet, 1, 400) == 0) got = "held,";
        // Waits until the client's own time limit releases the body, since this upstream has sent
        // no interim response.
        got += wire.readExactly(7);
        wire.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      } else {
        wire.write(answerFirst);
        char buffer[64];
        ssize_t n;
        if (answerFirst.find("close") != std::string::npos) {
          while ((n = wire.readSome(buffer, sizeof buffer)) > 0) got.append(buffer, n);
        } else {
          // The answer announced 2 bytes but none have been sent yet, so the response is still
          // open while the upload arrives. The "no" after it completes the body.
          got = wire.readExactly(7);
          wire.write("no");
        }
      }
      std::lock_guard lock(receivedMutex);
      received = got;
    });
    std::string status = run([&]() -> awaitable<std::string> {
      OutgoingRequest put = makeRequest(server.host(), "PUT");
      PiecesBody body({"pay", "load"});
      put.body = &body;
      put.contentLength = 7;
      put.header.set("Expect", "100-continue");
      CancelSignal cancel;
      auto response = co_await exchange(put, cancel);
      if (!response) co_return response.error().text;
      auto text = co_await readAll(*response->body);
      co_return std::to_string(response->status);
    });
    // Waits for the handler to publish what it received. The 401 row never yields text, so the
    // loop also ends after about half a second; the rows with a body end as soon as it is there.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(receivedMutex);
        if (!received.empty() || i > 50) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(receivedMutex);
    EXPECT_EQ(status + "|" + received, c.want) << c.name;
  }
}

TEST_F(UpstreamClientTest, EarlyFinalAnswerThatClosesDropsTheRestOfTheBody) {
  // The upstream refuses a large upload at once and closes after its answer; whether it drains
  // the rest or stops reading, the answer comes through without the whole body being sent.
  for (bool drains : {true, false}) {
    std::atomic<size_t> received{0};
    std::atomic<bool> answered{false};
    TestServer server([&](Wire& wire, int) {
      if (!wire.readHead()) return;
      // The client goes on sending into a socket nobody reads. Once the buffers are full its write
      // blocks, and the answer must come through even then.
      if (!drains) std::this_thread::sleep_for(300ms);  // the client's writes back up meanwhile
      wire.write(
          "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbig");
      char buffer[65536];
      ssize_t n;
      if (drains) {
        while ((n = wire.readSome(buffer, sizeof buffer)) > 0) received += static_cast<size_t>(n);
      } else {
        // Holds the connection open without reading until the client has the complete answer, for
        // about 10 seconds at most. Returning earlier would end the connection and unblock the
        // client's write.
        for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(10ms);
      }
    });
    std::string out = run([&]() -> awaitable<std::string> {
      OutgoingRequest request = makeRequest(server.host(), "POST");
      // One GiB, produced as it is read, so it takes no memory. It is far more than socket buffers
      // hold, and the client cannot have sent it all before the answer arrives.
      PatternBody body(uint64_t{1} << 30);
      request.body = &body;
      request.contentLength = int64_t{1} << 30;
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      if (!response) co_return response.error().text;
      auto text = co_await readAll(*response->body);
      // Set after the body has been read, which releases the handler that does not drain.
      answered = true;
      co_return std::to_string(response->status) + " " + (text ? *text : text.error().text);
    });
    EXPECT_EQ(out, "413 big") << drains;
    // Has weight in the draining round; in the other one the handler reads nothing and the count
    // stays 0.
    EXPECT_LT(received.load(), size_t{1} << 30);
  }
}

TEST_F(UpstreamClientTest, EarlyAnswerComesBackWhileTheBodyStalls) {
  // The client declared 100,000 bytes and sent 10; the upstream answers after those. The answer
  // must come back before the client gives up, whether the connection stays open or not; what is
  // left of the request is then given up and the connection is not used again.
  for (bool upstreamCloses : {false, true}) {
    std::atomic<bool> sawEnd{false};
    std::string received;
    TestServer server([&](Wire& wire, int) {
      if (!wire.readHead()) return;
      // A plain string, written before the atomic sawEnd. The test looks at it after it has seen
      // sawEnd set, so the two threads do not touch it at once.
      received = wire.readExactly(10);
      wire.write(std::string("HTTP/1.1 413 Payload Too Large\r\n") +
                 (upstreamCloses ? "Connection: close\r\n" : "") + "Content-Length: 3\r\n\r\nbig");
      char c;
      sawEnd = wire.readSome(&c, 1) == 0;
    });
    // Declared outside the scenario, because its flags are checked after the coroutine has ended.
    StallingBody body("0123456789", 5s);
    std::string out = run([&]() -> awaitable<std::string> {
      OutgoingRequest request = makeRequest(server.host(), "POST");
      request.body = &body;
      request.contentLength = 100000;
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      if (!response) co_return response.error().text;
      // Noted as soon as the head is there, before the body is read. If the exchange had waited
      // for the stalled upload, the 5 seconds would have passed and the text would say "late".
      std::string answer = std::to_string(response->status) + (body.gaveUp ? " late" : " in time");
      auto text = co_await readAll(*response->body);
      // Comes before the scenario ends, so that the flags checked below show the final state: the
      // request body closed and its waiting read cancelled rather than timed out.
      co_await response->body->closeAndWait();
      co_return answer + " " + (text ? *text : text.error().text);
    });
    EXPECT_EQ(out, "413 in time big") << upstreamCloses;
    EXPECT_FALSE(body.gaveUp) << upstreamCloses;
    EXPECT_TRUE(body.closed) << upstreamCloses;
    // The connection is closed, not kept for another request.
    for (int i = 0; i < 500 && !sawEnd; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sawEnd) << upstreamCloses;
    EXPECT_EQ(received, "0123456789") << upstreamCloses;
  }
}

TEST_F(UpstreamClientTest, ConnectionBrokenWhileSendingTheBody) {
  // The upstream takes the head, lets the client's writes back up, then resets the connection.
  TestServer server([](Wire& wire, int) {
    if (!wire.readHead()) return;
    std::this_thread::sleep_for(300ms);
    // Lingering switched on with a time of 0 makes closing the socket send a reset instead of an
    // orderly end.
    linger reset{1, 0};
    ::setsockopt(wire.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Closes the connection (a reset, with the zero linger time) while the descriptor number
    // stays valid for the server's own bookkeeping.
    int placeholder = ::socket(AF_INET, SOCK_STREAM, 0);
    ::dup2(placeholder, wire.fd);
    ::close(placeholder);
  });
  std::string text = run([&]() -> awaitable<std::string> {
    OutgoingRequest request = makeRequest(server.host(), "POST");
    // 256 MiB, enough to fill the buffers on both sides during the 300 ms in which the upstream
    // does not read.
    PatternBody body(uint64_t{256} << 20);
    request.body = &body;
    request.contentLength = int64_t{256} << 20;
    CancelSignal cancel;
    auto response = co_await exchange(request, cancel);
    co_return response ? "answered" : response.error().text;
  });
  // The failed write usually reports first; the reader may also see the reset first, as in any
  // client where both directions run at once.
  bool brokenWrite =
      text.rfind("net/http: HTTP/1.x transport connection broken: write tcp 127.0.0.1:", 0) == 0;
  // The two other accepted outcomes: the reader found the end of the connection, or its read
  // failed, before the write error was reported.
  bool readFirst = text == "EOF" || text.rfind("read tcp 127.0.0.1:", 0) == 0;
  EXPECT_TRUE(brokenWrite || readFirst) << text;
}

TEST_F(UpstreamClientTest, StreamsLargeBodiesBothWays) {
  // Uploads 64 MiB chunked (unknown length) and downloads 64 MiB by length, checking every byte.
  constexpr uint64_t kSize = uint64_t{64} << 20;
  std::atomic<uint64_t> uploaded{0};
  std::atomic<bool> uploadIntact{true};
  TestServer server([&](Wire& wire, int) {
    auto head = wire.readHead();
    // The request gives no length, so it must arrive chunked. Otherwise the handler returns
    // without an answer and the exchange fails.
    if (!head || headerValue(*head, "Transfer-Encoding") != "chunked") return;
    uint64_t position = 0;
    while (true) {
      std::string line = wire.readLine();
      // Chunk sizes are hexadecimal. A chunk of 0 ends the body, and the blank line after it is
      // read too.
      size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        wire.readLine();
        break;
      }
      std::string data = wire.readExactly(size);
      for (char c : data)
        if (c != static_cast<char>('a' + position++ % 26)) uploadIntact = false;
      // The line break after the chunk's data is not part of the body; left in place, it would be
      // read as the next size line.
      wire.readExactly(2);
    }
    // Stored before the response goes out, so the value is there by the time the client has its
    // answer.
    uploaded = position;
    wire.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    std::string block(1 << 16, '\0');
    // Blocks of 65536 bytes divide 64 MiB exactly into 1024, so the total matches the announced
    // length without a shorter last block.
    for (uint64_t sent = 0; sent < kSize; sent += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (sent + i) % 26);
      if (!wire.write(block)) return;
    }
  });
  std::string out = run([&]() -> awaitable<std::string> {
    OutgoingRequest request = makeRequest(server.host(), "POST");
    PatternBody body(kSize);
    request.body = &body;
    request.contentLength = -1;
    CancelSignal cancel;
    auto response = co_await exchange(request, cancel);
    if (!response) co_return response.error().text;
    std::vector<char> buffer(32768);
    uint64_t position = 0;
    while (true) {
      auto n = co_await response->body->read(buffer);
      if (!n) co_return n.error().text;
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i)
        if (buffer[i] != static_cast<char>('a' + (position + i) % 26)) co_return "corrupt download";
      // Added after the loop over the buffer, since the check above computes positions from where
      // this read began.
      position += *n;
    }
    co_return "got " + std::to_string(position);
  });
  EXPECT_EQ(out, "got " + std::to_string(kSize));
  EXPECT_EQ(uploaded.load(), kSize);
  EXPECT_TRUE(uploadIntact);
}

// The body turns out to be empty at its first read, so the client can leave out both framing
// headers although the length was given as unknown.
TEST_F(UpstreamClientTest, EmptyBodyOfUnknownLengthOnGetGoesWithoutFraming) {
  std::vector<std::string> heads;
  std::mutex headsMutex;
  TestServer server(keepAnswering("HTTP/1.1 204 No Content\r\n\r\n", &heads, &headsMutex));
  std::string out = run([&]() -> awaitable<std::string> {
    OutgoingRequest request = makeRequest(server.host());
    PiecesBody body({});
    request.body = &body;
    request.contentLength = -1;
    CancelSignal cancel;
    auto response = co_await exchange(request, cancel);
    co_return response ? std::to_string(response->status) : response.error().text;
  });
  EXPECT_EQ(out, "204");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(heads[0].find("Content-Length"), std::string::npos);
}

TEST_F(UpstreamClientTest, GzipDecodedOnlyWhenTheClientAskedForIt) {
  std::string plain(5000, 'z');
  std::string packed;
  {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the largest possible result, so a single call with Z_FINISH completes the stream.
    // The string is cut to the real size afterwards.
    packed.resize(deflateBound(&z, plain.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(static_cast<size_t>(z.total_out));
    deflateEnd(&z);
  }
  TestServer server(keepAnswering("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                  std::to_string(packed.size()) + "\r\n\r\n" + packed));
  auto fetch = [&](bool ownAcceptEncoding) {
    return run([&]() -> awaitable<std::tuple<std::string, int64_t, std::string>> {
      OutgoingRequest request = makeRequest(server.host());
      // With this header the caller says it handles gzip itself, and the response must pass
      // through unchanged. Without it the client adds the header on its own and undoes the
      // compression.
      if (ownAcceptEncoding) request.header.set("Accept-Encoding", "gzip");
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      if (!response) co_return std::tuple{response.error().text, int64_t{0}, std::string()};
      auto text = co_await readAll(*response->body);
      co_return std::tuple{text ? *text : text.error().text, response->contentLength,
                           response->header.get("Content-Encoding")};
    });
  };
  auto [decoded, decodedLength, decodedEncoding] = fetch(false);
  EXPECT_EQ(decoded, plain);
  // The announced length was that of the packed bytes. After decoding it no longer applies, so it
  // is reported as unknown and Content-Encoding is removed.
  EXPECT_EQ(decodedLength, -1);
  EXPECT_EQ(decodedEncoding, "");
  auto [raw, rawLength, rawEncoding] = fetch(true);
  EXPECT_EQ(raw, packed);
  EXPECT_EQ(rawLength, static_cast<int64_t>(packed.size()));
  EXPECT_EQ(rawEncoding, "gzip");
}

// After a 101 the connection is a plain two-way stream. The upstream's "hi " directly follows the
// head and may arrive in the same read, so the test also checks that bytes read beyond the head
// reach the body.
TEST_F(UpstreamClientTest, SwitchingProtocolsHandsOverTheConnection) {
  TestServer server([](Wire& wire, int) {
    if (!wire.readHead()) return;
    wire.write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhi ");
    char buffer[256];
    ssize_t n;
    while ((n = wire.readSome(buffer, sizeof buffer)) > 0) wire.write(std::string_view(buffer, n));
  });
  std::string out = run([&]() -> awaitable<std::string> {
    OutgoingRequest request = makeRequest(server.host());
    request.header.set("Connection", "Upgrade");
    request.header.set("Upgrade", "echo");
    CancelSignal cancel;
    auto response = co_await exchange(request, cancel);
    if (!response) co_return response.error().text;
    if (response->status != 101 || !response->switched) co_return "not switched";
    DuplexStream& stream = *response->switched;
    auto wrote = co_await stream.writeAll(std::string_view("ping"));
    if (!wrote) co_return wrote.error().text;
    if (!stream.canCloseWrite()) co_return "no half-close";
    // Ends just the sending direction. The upstream echoes "ping", sees the end of input and
    // returns, which closes its side and lets the read below finish.
    auto closed = co_await stream.closeWrite();
    if (!closed) co_return closed.error().text;
    auto rest = co_await readAll(*response->body);
    co_return rest ? *rest : rest.error().text;
  });
  EXPECT_EQ(out, "hi ping");
}

TEST_F(UpstreamClientTest, ResponseHeadOverTheLimit) {
  TestServer server([](Wire& wire, int) {
    if (!wire.readHead()) return;
    std::string big = "HTTP/1.1 200 OK\r\n";
    // Each line has 10 + 1000 + 2 = 1012 bytes. The loop repeats it until the head is at least
    // 5000 bytes over the limit of 10485760.
    std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (big.size() < 10485760 + 5000) big += field;
    wire.write(big + "\r\n");
  });
  EXPECT_EQ(failure(makeRequest(server.host())),
            "net/http: server response headers exceeded 10485760 bytes; aborted");
}

TEST_F(UpstreamClientTest, MalformedStatusLine) {
  struct Case {
    const char* answer;
    const char* failure;
  };
  const Case cases[] = {
      {"HTTP/1.1 OK\r\n\r\n", "malformed HTTP status code \"OK\""},
      // No status below 100 exists; one that passed would reach the client's response writer.
      {"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", "malformed HTTP status code \"099\""},
  };
  for (const auto& c : cases) {
    TestServer server(keepAnswering(c.answer));
    EXPECT_EQ(failure(makeRequest(server.host())), c.failure);
  }
}

TEST_F(UpstreamClientTest, HttpsVerifiesAgainstTheTrustedRoots) {
  auto ca = makeCert("Test Root", "", nullptr, -3600, 86400, true);
  // This root is not written to the trusted file, so the leaf it signs has the right names but an
  // unknown issuer.
  auto otherCa = makeCert("Other Root", "", nullptr, -3600, 86400, true);
  auto good = makeCert("upstream", "DNS:localhost,IP:127.0.0.1", ca.get(), -3600, 86400, false);
  auto untrusted =
      makeCert("upstream", "DNS:localhost,IP:127.0.0.1", otherCa.get(), -3600, 86400, false);
  auto wrongName = makeCert("upstream", "DNS:elsewhere.example", ca.get(), -3600, 86400, false);
  auto expired = makeCert("upstream", "DNS:localhost,IP:127.0.0.1", ca.get(), -7200, -3600, false);
  ::setenv("SSL_CERT_FILE", writePem(ca->cert, "upstream_test_ca.pem").c_str(), 1);
  client = std::make_unique<UpstreamClient>();  // reads the trusted roots now

  // Runs two exchanges against a server with the given leaf, reached by the given name, and
  // returns the body or the error. The number of connections is added if it is not 1, so a missing
  // reuse makes the comparison fail.
  auto fetch = [&](const KeyAndCert& leaf, const std::string& hostName) {
    SSL_CTX* ctx = serverContext(leaf);
    std::string result;
    {
      TestServer server(keepAnswering("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"), ctx);
      OutgoingRequest request = makeRequest(hostName + ":" + std::to_string(server.port()));
      request.scheme = "https";
      // Twice: the second exchange reuses the idle TLS connection.
      result = run([&]() -> awaitable<std::string> {
        std::string out;
        for (int i = 0; i < 2; ++i) {
          CancelSignal cancel;
          auto response = co_await exchange(request, cancel);
          if (!response) co_return response.error().text;
          auto text = co_await readAll(*response->body);
          if (!text) co_return text.error().text;
          if (i == 0)
            out = *text;
          else if (*text != out)
            co_return "second answer differs: " + *text;
          // Leaves the loop a moment to put the connection back among the idle ones before the
          // next exchange asks for one.
          asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
          co_await pause.async_wait(use_awaitable);
        }
        co_return out;
      });
      if (server.accepted() != 1)
        result += " (connections: " + std::to_string(server.accepted()) + ")";
    }
    // Freed after the inner block, where the server's destructor has joined the threads that use
    // the context.
    SSL_CTX_free(ctx);
    return result;
  };
  EXPECT_EQ(fetch(*good, "127.0.0.1"), "secure");
  EXPECT_EQ(fetch(*good, "localhost"), "secure");
  EXPECT_EQ(fetch(*untrusted, "127.0.0.1"),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  EXPECT_EQ(fetch(*wrongName, "localhost"),
            "tls: failed to verify certificate: x509: certificate is valid for elsewhere.example, "
            "not localhost");
  // The same certificate gives another message when the host is an address: it lists a DNS name
  // but no IP address to compare with.
  EXPECT_EQ(fetch(*wrongName, "127.0.0.1"),
            "tls: failed to verify certificate: x509: cannot validate certificate for 127.0.0.1 "
            "because it doesn't contain any IP SANs");
  // The message goes on with the current time, which differs from run to run, so the test compares
  // the beginning.
  std::string expiredText = fetch(*expired, "127.0.0.1");
  EXPECT_EQ(expiredText.rfind("tls: failed to verify certificate: x509: certificate has expired or "
                              "is not yet valid: current time ",
                              0),
            0u)
      << expiredText;
}

TEST_F(UpstreamClientTest, DialAndHandshakeTimeLimits) {
  // A listener whose accept queue is full drops further SYNs: the connect attempt times out.
  sockaddr_in addr;
  int full = bindLoopback(addr);
  ::listen(full, 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  std::vector<int> fillers;
  // The sockets do not block, so the connects that cannot complete return at once. They take up
  // the places in the queue and stay open until the dial has been measured.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  // One set of limits serves both halves: the first runs into the connect limit, the second
  // connects normally and runs into the limit for the TLS handshake.
  DialLimits quick;
  quick.connect = 300ms;
  quick.tlsHandshake = 300ms;
  std::string dialed = run([&]() -> awaitable<std::string> {
    auto socket = co_await dialTcp("127.0.0.1", port, quick);
    co_return socket ? "connected" : socket.error().text;
  });
  EXPECT_EQ(dialed, "dial tcp 127.0.0.1:" + port + ": i/o timeout");
  for (int fd : fillers) ::close(fd);
  ::close(full);

  // A server that takes the connection and never answers the TLS hello.
  TestServer silent([](Wire& wire, int) {
    // Takes in the client's hello and waits for the connection to end, so the client sees an open
    // connection that says nothing.
    char buffer[1024];
    while (wire.readSome(buffer, sizeof buffer) > 0) {
    }
  });
  auto tls = makeUpstreamTlsContext();
  std::string handshake = run([&]() -> awaitable<std::string> {
    auto socket = co_await dialTcp("127.0.0.1", std::to_string(silent.port()), quick);
    if (!socket) co_return socket.error().text;
    auto executor = co_await asio::this_coro::executor;
    UpstreamConn conn(ConnKey{"", "https", silent.host(), false}, executor, std::move(*socket));
    std::vector<std::string> alpn{"http/1.1"};
    auto status = co_await tlsHandshake(conn, *tls, "127.0.0.1", alpn, quick);
    co_return status ? "handshake done" : status.error().text;
  });
  EXPECT_EQ(handshake, "net/http: TLS handshake timeout");
}

namespace {

// The dial function the pool tests use: TCP alone, without TLS or a proxy. It splits the key's
// address into host and port and wraps the socket in a connection on the given executor.
awaitable<Result<std::shared_ptr<UpstreamConn>>> plainDial(ConnKey key,
                                                           asio::any_io_executor strand) {
  std::string_view hostPart, portPart;
  splitHostPort(key.addr, hostPart, portPart);
  // The views point into key.addr. The copies live in the coroutine's frame and stay valid while
  // the dial is waiting.
  std::string host(hostPart), port(portPart);
  DialLimits limits;
  auto socket = co_await dialTcp(host, port, limits);
  if (!socket) co_return socket.takeError();
  co_return std::make_shared<UpstreamConn>(key, strand, std::move(*socket));
}

}  // namespace

TEST_F(UpstreamClientTest, PoolIdleTimeLimitAndTotalLimit) {
  // Short limits: idle connections close after 150 ms; one idle connection in all.
  std::atomic<int> closed{0};
  // Keeps a connection open without answering and counts it once the client closes it, which makes
  // the pool's decisions visible from the other end.
  auto holdUntilClosed = [&](Wire& wire, int) {
    char buffer[256];
    while (wire.readSome(buffer, sizeof buffer) > 0) {
    }
    ++closed;
  };
  TestServer first(holdUntilClosed), second(holdUntilClosed);
  PoolLimits limits;
  limits.idleTimeout = 150ms;
  limits.idleTotal = 1;
  auto pool = std::make_shared<ConnPool>(
      [](ConnKey key, asio::any_io_executor strand) { return plainDial(std::move(key), strand); },
      limits);
  // Each call borrows one connection and returns it, which leaves it idle. The two servers have
  // different addresses and so different keys, and the connection of one cannot serve the other.
  auto getAndPut = [&](const TestServer& server) {
    return run([&]() -> awaitable<std::string> {
      CancelSignal cancel;
      // Named, not a braced temporary: GCC 12 destroys those twice inside a co_await.
      ConnKey key{"", "http", server.host(), false};
      auto conn = co_await pool->get(key, cancel);
      if (!conn) co_return conn.error().text;
      pool->put(std::move(*conn));
      co_return "ok";
    });
  };
  ASSERT_EQ(getAndPut(first), "ok");
  EXPECT_EQ(pool->idleCount(), 1u);
  ASSERT_EQ(getAndPut(second), "ok");  // the first, idle longest, makes room
  for (int i = 0; i < 100 && closed < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed, 1);
  // One close and one idle connection: the total limit pushed the first out, while the second is
  // still within its 150 ms.
  EXPECT_EQ(pool->idleCount(), 1u);
  for (int i = 0; i < 100 && closed < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed, 2);  // the idle time ran out
  EXPECT_EQ(pool->idleCount(), 0u);
  // Two calls and two dials: neither the eviction nor the time limit caused another one.
  EXPECT_EQ(first.accepted() + second.accepted(), 2);
}

// ---- routes through proxies, dialing, waiting for a connection ----

namespace {

// The whole set is cleared before and after use, because a variable from the surrounding
// environment would change the routes. REQUEST_METHOD is among them as it marks a CGI process.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
                                           "https_proxy",   "NO_PROXY",   "no_proxy",
                                           "REQUEST_METHOD"};

// A client that reads exactly these proxy variables at its first exchange.
class ProxyRouteTest : public UpstreamClientTest {
 protected:
  // The client is made anew so that variables read by an earlier one do not carry over. Calling it
  // again in the same test switches the route.
  void useEnvironment(const std::map<std::string, std::string>& variables) {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    client = std::make_unique<UpstreamClient>();
  }
  void TearDown() override {
    // The base class goes first, so the I/O thread has ended before the environment of the process
    // changes.
    UpstreamClientTest::TearDown();
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }
  // The body of a successful exchange, or the error.
  std::string bodyOf(OutgoingRequest& request) {
    return run([&]() -> awaitable<std::string> {
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      if (!response) co_return response.error().text;
      auto text = co_await readAll(*response->body);
      co_return text ? *text : text.error().text;
    });
  }
};

// A listener whose accept queue is full: connection attempts to it get no answer.
struct Unanswered {
  explicit Unanswered(bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Large enough for both address families. It is zeroed, so the port is 0 and the system
    // chooses one; getsockname then fills in the number that the connects and the endpoint use.
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    ::listen(fd, 0);
    // The queue has length 0, yet the system may still take a connection or so. Four attempts use
    // up what room there is, and later ones then stay without an answer.
    for (int i = 0; i < 4; ++i) {
      int filler = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&storage), length);
      fillers.push_back(filler);
    }
    // Gives the attempts time to settle in the queue before a test starts to measure.
    std::this_thread::sleep_for(100ms);
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      endpoint = tcp::endpoint(asio::ip::address_v6::loopback(), ntohs(a->sin6_port));
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(a->sin_port));
    }
  }
  ~Unanswered() {
    // The fillers are held until here because closing them earlier could free places in the queue.
    for (int filler : fillers) ::close(filler);
    ::close(fd);
  }
  int fd;
  std::vector<int> fillers;
  tcp::endpoint endpoint;
};

}  // namespace

TEST_F(UpstreamClientTest, DialAddressesRaceAndShareTheTime) {
  TestServer reachable(keepAnswering("HTTP/1.1 204 No Content\r\n\r\n"));
  tcp::endpoint open(asio::ip::address_v4::loopback(),
                     static_cast<unsigned short>(reachable.port()));
  // One IPv6 listener for the race between families, and two IPv4 ones for the attempts that share
  // the time in sequence.
  Unanswered silentV6(true), silentV4b(false), silentV4c(false);

  // "connected to <address> after <ms>" or the error, and the time it took.
  auto dial = [&](std::vector<tcp::endpoint> endpoints, DialLimits limits) {
    return run([&]() -> awaitable<std::pair<std::string, Clock::duration>> {
      auto start = Clock::now();
      // The limit is passed as a point in time, so that the attempts share one deadline and do not
      // each start a new one.
      auto socket = co_await dialAddresses(endpoints, start + limits.connect, limits);
      auto took = Clock::now() - start;
      if (!socket) co_return std::pair{socket.error().text, took};
      boost::system::error_code ec;
      auto remote = socket->remote_endpoint(ec);
      co_return std::pair{"connected to " + remote.address().to_string(), took};
    });
  };

  // The first family's address never answers: the other family starts after the delay and wins,
  // long before the first attempt's time runs out.
  DialLimits limits;
  auto [raced, racedTook] = dial({silentV6.endpoint, open}, limits);
  EXPECT_EQ(raced, "connected to 127.0.0.1");
  // The lower bound shows that the second family did wait for its delay, and the upper bound that
  // it did not wait for the first attempt to fail.
  EXPECT_GE(racedTook, limits.fallbackDelay);
  EXPECT_LT(racedTook, 5s);

  // One family: one address after the other, each with its share of the time left, but no less
  // than the smallest share.
  DialLimits shared;
  // The first attempt gets 1200/3 = 400 ms and the second (1200 - 400)/2 = 400 ms, both above the
  // minimum of 200. That leaves 400 ms for the address that answers.
  shared.connect = 1200ms;
  shared.minAttempt = 200ms;
  auto [serial, serialTook] = dial({silentV4b.endpoint, silentV4c.endpoint, open}, shared);
  EXPECT_EQ(serial, "connected to 127.0.0.1");
  EXPECT_GE(serialTook, 800ms);  // 1200/3, then 800/2

  // The equal share of 400 ms is raised to 600, and the second attempt's 300 is raised to 600 too.
  // Together they take the 1200 ms.
  shared.minAttempt = 600ms;  // two attempts use all the time: the third never starts
  auto [starved, starvedTook] = dial({silentV4b.endpoint, silentV4c.endpoint, open}, shared);
  // The error names the first address, not the one tried last.
  EXPECT_EQ(starved, "dial tcp " + std::string("127.0.0.1:") +
                         std::to_string(silentV4b.endpoint.port()) + ": i/o timeout");
  EXPECT_GE(starvedTook, 1200ms);
}

TEST_F(UpstreamClientTest, PoolHandsAReturnedConnectionToAWaitingExchange) {
  // The waiting exchange runs on the loop of the one that returns the connection, or on another
  // loop, where the connection then moves and carries bytes.
  asio::io_context otherLoop;
  auto otherWork = asio::make_work_guard(otherLoop);
  std::thread otherThread([&] { otherLoop.run(); });
  for (bool waiterElsewhere : {false, true}) {
    std::atomic<size_t> received{0};
    TestServer server([&received](Wire& wire, int) {
      char buffer[256];
      while (ssize_t n = wire.readSome(buffer, sizeof buffer)) received += static_cast<size_t>(n);
    });
    // The first dial is quick, later ones take a second.
    std::atomic<int> dials{0};
    auto pool = std::make_shared<ConnPool>([&dials](ConnKey key, asio::any_io_executor executor)
                                               -> awaitable<Result<std::shared_ptr<UpstreamConn>>> {
      // The dial in the first get() has to be quick, but the one in the second must be slow enough
      // for the returned connection to arrive before it.
      if (dials++ > 0) {
        asio::steady_timer slow(executor, 1s);
        co_await slow.async_wait(asio::as_tuple(use_awaitable));
      }
      co_return co_await plainDial(std::move(key), executor);
    });
    ConnKey key{"", "http", server.host(), false};
    std::shared_ptr<UpstreamConn> held;
    std::string outcome = run([&]() -> awaitable<std::string> {
      CancelSignal cancel;
      auto first = co_await pool->get(key, cancel);
      if (!first) co_return first.error().text;
      // Kept out of the pool, so the next get() finds nothing idle and has to start a dial and
      // wait.
      held = *first;
      co_return "ok";
    });
    ASSERT_EQ(outcome, "ok");
    auto wait = [&]() -> awaitable<std::string> {
      auto executor = co_await asio::this_coro::executor;
      CancelSignal cancel;
      auto start = Clock::now();
      auto second = co_await pool->get(key, cancel);
      auto took = Clock::now() - start;
      if (!second) co_return second.error().text;
      if (*second != held) co_return "a different connection";
      // The connection comes back after about 50 ms and the dial needs a second. A limit of 700 ms
      // separates the two with room on both sides.
      if (took > 700ms) co_return "waited for the dial";
      // Sends bytes from the waiter's own loop, so a connection that still depended on its former
      // loop would be noticed here or in the upstream's count.
      if (auto ec = co_await held->writeAll(asio::buffer("hello", 5))) co_return ec.message();
      // The dial still finishes; its connection is kept for later.
      asio::steady_timer after(executor, 1500ms);
      co_await after.async_wait(asio::as_tuple(use_awaitable));
      // One idle connection is the late dial's; the one handed over is still held by the test and
      // not counted.
      co_return "idle " + std::to_string(pool->idleCount());
    };
    auto waiting = waiterElsewhere ? asio::co_spawn(otherLoop, wait(), asio::use_future)
                                   : asio::co_spawn(ioc, wait(), asio::use_future);
    // Runs on the fixture's loop while the waiter is pending, so the connection is returned from
    // there in both rounds.
    run([&]() -> awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      pool->put(held);
    });
    EXPECT_EQ(waiting.get(), "idle 1") << waiterElsewhere;
    EXPECT_EQ(dials, 2);
    EXPECT_EQ(server.accepted(), 2);
    for (int i = 0; i < 100 && received < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(received, 5u);
    held.reset();
    pool.reset();
  }
  otherLoop.stop();  // the pool's idle timer may be due there only later
  otherThread.join();
}

TEST_F(UpstreamClientTest, AnIdleConnectionMovesToTheLoopThatTakesIt) {
  // The service runs an event loop per core: an idle connection whose watch runs on one loop is
  // taken by an exchange on another. It keeps serving, over TLS too, and its watch follows it.
  asio::io_context otherLoop;
  auto otherWork = asio::make_work_guard(otherLoop);
  std::thread otherThread([&] { otherLoop.run(); });
  auto ca = makeCert("Test Root", "", nullptr, -3600, 86400, true);
  auto leaf = makeCert("upstream", "IP:127.0.0.1", ca.get(), -3600, 86400, false);
  ::setenv("SSL_CERT_FILE", writePem(ca->cert, "move_test_ca.pem").c_str(), 1);
  client = std::make_unique<UpstreamClient>();
  SSL_CTX* tls = serverContext(*leaf);

  // Loop of each exchange: ours (A) or the other (B). After the last one the upstream sends
  // bytes nobody asked for, which only a watch on the idle connection sees.
  const std::string loops = "ABBAB";
  for (bool https : {false, true}) {
    std::atomic<int> served{0};
    TestServer server(
        [&](Wire& wire, int) {
          while (wire.readHead()) {
            if (!wire.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
            // Counts the answers on the server. After the fifth, the 50 ms pause lets the client
            // put the connection back before the stray bytes arrive.
            if (++served == static_cast<int>(loops.size())) {
              std::this_thread::sleep_for(50ms);
              wire.write("junk\x01");
            }
          }
        },
        https ? tls : nullptr);
    OutgoingRequest request = makeRequest(server.host());
    if (https) request.scheme = "https";
    auto once = [&]() -> awaitable<std::string> {
      CancelSignal cancel;
      auto response = co_await exchange(request, cancel);
      if (!response) co_return response.error().text;
      auto text = co_await readAll(*response->body);
      co_return text ? *text : text.error().text;
    };
    testing::internal::CaptureStderr();
    std::string out;
    // Each exchange is waited for before the next starts, so the connection is idle at each change
    // of loop and a single one is enough.
    for (char loop : loops) {
      if (loop == 'A')
        out += asio::co_spawn(ioc, once(), asio::use_future).get();
      else
        out += asio::co_spawn(otherLoop, once(), asio::use_future).get();
    }
    // Longer than the upstream's 50 ms, so the message is in the captured output before the
    // capture ends.
    std::this_thread::sleep_for(300ms);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "okokokokok") << (https ? "https" : "http");
    EXPECT_EQ(server.accepted(), 1) << (https ? "https" : "http");
    EXPECT_NE(log.find("Unsolicited response received on idle HTTP channel starting with "
                       "\"junk\\x01\"; err=<nil>"),
              std::string::npos)
        << log;
  }
  otherLoop.stop();  // the pool's idle timer may be due there only later
  otherThread.join();
  client.reset();  // its connections belong to the other loop too
  SSL_CTX_free(tls);
}

TEST_F(ProxyRouteTest, HttpUpstreamThroughAnHttpProxy) {
  std::vector<std::string> heads;
  std::mutex headsMutex;
  TestServer proxy(
      keepAnswering("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied", &heads, &headsMutex));
  // The user name and password in the proxy's URL are expected back as a Basic Proxy-Authorization
  // header, in base64.
  useEnvironment({{"HTTP_PROXY", "http://user:secret@" + proxy.host()}});
  // The upstream's name is never looked up here: only the proxy knows it.
  OutgoingRequest request = makeRequest("upstream.example:8080", "GET", "/rpc");
  request.rawQuery = "x=1";
  EXPECT_EQ(bodyOf(request), "proxied");
  ASSERT_EQ(heads.size(), 1u);
  // Through an HTTP proxy the request line carries the whole URL, and Host names the upstream
  // rather than the proxy.
  EXPECT_EQ(heads[0],
            "GET http://upstream.example:8080/rpc?x=1 HTTP/1.1\r\nHost: upstream.example:8080\r\n"
            "Accept-Encoding: gzip\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");

  // A name outside ASCII goes in its ASCII form, in the target and in Host.
  OutgoingRequest international = makeRequest("bücher.example");
  EXPECT_EQ(bodyOf(international), "proxied");
  ASSERT_EQ(heads.size(), 2u);
  // Cuts the head before Accept-Encoding, so the comparison covers the request line and Host.
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\nAccept")),
            "GET http://xn--bcher-kva.example/rpc HTTP/1.1\r\nHost: xn--bcher-kva.example");

  // A Host value that is not one fails through a proxy (and is sent empty on a direct route),
  // also on the route the request before took.
  OutgoingRequest sameRoute = makeRequest("bücher.example");
  sameRoute.hostHeader = "bad host";
  EXPECT_EQ(failure(sameRoute), "http: invalid Host header");
  OutgoingRequest badHost = makeRequest("upstream.example");
  badHost.hostHeader = "bad host";
  EXPECT_EQ(failure(badHost), "http: invalid Host header");

  // NO_PROXY exempts the name: the route is direct, and the name is looked up here.
  useEnvironment({{"HTTP_PROXY", proxy.host()}, {"NO_PROXY", ".invalid"}});
  // The lookup error shows that the client resolved the name itself, since with a proxy it would
  // have been passed on unresolved. Names under .invalid are reserved and do not resolve.
  EXPECT_EQ(failure(makeRequest("upstream.invalid:8080")),
            "dial tcp: lookup upstream.invalid: no such host");

  // CGI: refused, NO_PROXY notwithstanding.
  useEnvironment(
      {{"HTTP_PROXY", proxy.host()}, {"NO_PROXY", ".invalid"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(failure(makeRequest("upstream.invalid:8080")),
            "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org");
  // Still the two heads from the beginning: none of the refused or direct requests reached the
  // proxy.
  EXPECT_EQ(heads.size(), 2u);
}

TEST_F(ProxyRouteTest, FailuresReachingAProxy) {
  int freePort = unusedLoopbackPort();
  std::string closed = "127.0.0.1:" + std::to_string(freePort);
  // Two kinds of proxy at the same closed port. Both failures must carry the "proxyconnect"
  // prefix, which tells them from a failure to reach the upstream.
  useEnvironment({{"HTTP_PROXY", "http://" + closed}, {"HTTPS_PROXY", "socks5://" + closed}});
  EXPECT_EQ(failure(makeRequest("upstream.example")),
            "proxyconnect tcp: dial tcp " + closed + ": connect: connection refused");
  OutgoingRequest secure = makeRequest("upstream.example");
  secure.scheme = "https";
  EXPECT_EQ(failure(secure),
            "proxyconnect tcp: dial tcp " + closed + ": connect: connection refused");

  // An HTTPS proxy's certificate is checked against the proxy's name.
  auto ca = makeCert("Test Root", "", nullptr, -3600, 86400, true);
  auto proxyCert = makeCert("proxy", "DNS:localhost", ca.get(), -3600, 86400, false);
  ::setenv("SSL_CERT_FILE", writePem(ca->cert, "proxy_test_ca.pem").c_str(), 1);
  SSL_CTX* ctx = serverContext(*proxyCert);
  {
    TestServer tlsProxy(keepAnswering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), ctx);
    std::string port = std::to_string(tlsProxy.port());
    useEnvironment({{"HTTP_PROXY", "https://127.0.0.1:" + port}});
    EXPECT_EQ(failure(makeRequest("upstream.example")),
              "proxyconnect tcp: tls: failed to verify certificate: x509: cannot validate "
              "certificate for 127.0.0.1 because it doesn't contain any IP SANs");
    useEnvironment({{"HTTP_PROXY", "https://localhost:" + port}});
    // With the name the certificate holds, the request goes through. The upstream itself is plain
    // HTTP here, so the proxy's answer counts as the response.
    EXPECT_EQ(failure(makeRequest("upstream.example")), "status 200");
  }
  // The server that uses the context is gone by now; the block above ends its threads first.
  SSL_CTX_free(ctx);
}

TEST_F(ProxyRouteTest, HttpsUpstreamThroughConnect) {
  auto ca = makeCert("Test Root", "", nullptr, -3600, 86400, true);
  auto upstreamCert = makeCert("upstream", "DNS:upstream.example", ca.get(), -3600, 86400, false);
  ::setenv("SSL_CERT_FILE", writePem(ca->cert, "connect_test_ca.pem").c_str(), 1);
  SSL_CTX* ctx = serverContext(*upstreamCert);
  std::vector<std::string> connects;
  std::mutex connectsMutex;
  // The proxy refuses the first CONNECT, then tunnels to an upstream that is the test itself.
  TestServer proxy([&](Wire& wire, int index) {
    auto head = wire.readHead();
    if (!head) return;
    {
      std::lock_guard lock(connectsMutex);
      connects.push_back(*head);
    }
    // The first connection gets a refusal and is closed, so the second request has to open a new
    // one, which arrives with index 1.
    if (index == 0) {
      wire.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    wire.write("HTTP/1.1 200 Connection established\r\n\r\n");
    // The socket now carries the upstream's TLS. With ssl set, the same Wire reads and writes
    // through it, and keepAnswering works unchanged. The client waits for the 200 before its
    // hello, so no TLS bytes are left in pending.
    wire.ssl = SSL_new(ctx);
    SSL_set_fd(wire.ssl, wire.fd);
    if (SSL_accept(wire.ssl) == 1)
      keepAnswering("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ntunnelled")(wire, index);
    // Freed here because the server was created without a TLS context and does not look at
    // wire.ssl in that case.
    SSL_free(wire.ssl);
  });
  useEnvironment({{"HTTPS_PROXY", "http://u:p@" + proxy.host()}});
  OutgoingRequest request = makeRequest("upstream.example");
  request.scheme = "https";
  // The error text is the reason phrase of the proxy's status line.
  EXPECT_EQ(failure(request), "Proxy Authentication Required");
  EXPECT_EQ(bodyOf(request), "tunnelled");
  ASSERT_EQ(connects.size(), 2u);
  // The default port 443 is written out in the target although the request did not name one. The
  // credentials go to the proxy in the CONNECT request.
  EXPECT_EQ(connects[1],
            "CONNECT upstream.example:443 HTTP/1.1\r\nHost: upstream.example:443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  SSL_CTX_free(ctx);
}

TEST_F(UpstreamClientTest, ProxyThatNeverAnswersConnect) {
  TestServer silent([](Wire& wire, int) {
    char buffer[1024];
    while (wire.readSome(buffer, sizeof buffer) > 0) {
    }
  });
  auto proxy = parseUrl("http://" + silent.host());
  ASSERT_TRUE(proxy);
  auto tls = makeUpstreamTlsContext();
  DialLimits quick;
  // Shortens the wait for the proxy's answer alone; the dial keeps its default limit and succeeds.
  quick.proxyConnect = 200ms;
  std::string text = run([&]() -> awaitable<std::string> {
    auto socket = co_await dialTcp("127.0.0.1", std::to_string(silent.port()), quick);
    if (!socket) co_return socket.error().text;
    auto executor = co_await asio::this_coro::executor;
    UpstreamConn conn(ConnKey{urlString(*proxy), "https", "upstream.example:443", false}, executor,
                      std::move(*socket));
    auto status = co_await openProxyRoute(conn, *proxy, *tls, quick);
    if (status) co_return "routed";
    // The suffix shows that the timeout also closed the connection, so a late answer from the
    // proxy cannot be taken for something else.
    co_return status.error().text + (conn.closed() ? " (closed)" : "");
  });
  EXPECT_EQ(text, "timeout waiting for the proxy's answer to CONNECT (closed)");
}
