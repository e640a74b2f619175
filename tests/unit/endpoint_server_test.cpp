// The endpoint with handlers of the test's own, over real TLS connections on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "endpoint/certificate.h"
#include "endpoint/server.h"
#include "endpoint/tls_server.h"

using namespace vyx;

namespace {

// The server side runs on runner_, which drives io_, while the test body and its blocking client
// calls stay on the test's thread. Handlers therefore run on another thread than the test, and
// whatever the two share needs an atomic or a lock.
class EndpointFixture : public ::testing::Test {
 protected:
  // Must come first in a test, since it sets port_, which connectTls() uses. The ASSERT macros
  // leave the function with a plain return, so it has to return void.
  void start(RequestHandler handler) {
    auto credential = generateTLSCert();
    ASSERT_TRUE(credential.ok());
    auto tls = makeServerTlsContext(*credential);
    ASSERT_TRUE(tls.ok());
    // Port 0 lets the system pick a free port; the number it chose is read back from the acceptor
    // below.
    auto listener = listenTcp(io_, "127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    acceptor_ = std::make_unique<tcp::acceptor>(std::move(listener).value());
    port_ = acceptor_->local_endpoint().port();
    // Queued before the thread starts, because io_context::run() returns at once when there is no
    // work.
    asio::co_spawn(
        io_,
        serveListener(*acceptor_, *tls, std::make_shared<const RequestHandler>(std::move(handler))),
        asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }

  // The accept loop keeps io_ busy, so only stop() makes run() return. The join has to come before
  // the members go away, as the thread still uses io_ and acceptor_. When start() gave up early
  // there is no thread, hence the joinable() check.
  void TearDown() override {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  // Sends one request on a new TLS connection; returns everything read until the server closes
  // or `expectBytes` arrived.
  struct TlsClient {
    // The client has no trust anchor for the certificate that start() generates, so verification
    // is switched off. A function is used because the member initializer below needs a context
    // that is already configured.
    static asio::ssl::context makeContext() {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      return ctx;
    }
    // The order of these three matters: the stream is built from io and ctx, so both must be
    // constructed before it and destroyed after it.
    asio::io_context io;
    asio::ssl::context ctx = makeContext();
    asio::ssl::stream<tcp::socket> stream{io, ctx};
  };

  // A TLS connection to the endpoint, handshake done.
  std::unique_ptr<TlsClient> connectTls() {
    // An io_context can be neither copied nor moved, so the client lives on the heap and is passed
    // around by pointer.
    auto client = std::make_unique<TlsClient>();
    client->stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    client->stream.handshake(asio::ssl::stream_base::client);
    return client;
  }

  // With the default limit the loop ends only when a read fails. The request must then ask for
  // "Connection: close", or the handler must bring the connection down; on a connection kept alive
  // this would block.
  std::string roundTrip(const std::string& request, size_t expectBytes = SIZE_MAX) {
    auto client = connectTls();
    auto& stream = client->stream;
    asio::write(stream, asio::buffer(request));
    std::string answer;
    char buf[4096];
    boost::system::error_code ec;
    while (answer.size() < expectBytes) {
      size_t n = stream.read_some(asio::buffer(buf), ec);
      // A clean close and a broken connection end the loop alike; the caller sees only the bytes
      // that came before.
      if (ec) break;
      answer.append(buf, n);
    }
    return answer;
  }

  // Declared before acceptor_ so that it is destroyed after it: an acceptor must not outlive its
  // io_context.
  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread runner_;
  unsigned short port_ = 0;
};

TEST_F(EndpointFixture, HandlerFailureClosesOnlyItsConnectionAndIsLogged) {
  // Incremented on the server's thread. Its old value picks the behaviour: the first request
  // throws, later ones are answered.
  std::atomic<int> calls = 0;
  start([&calls](ResponseWriter& writer, Request&) -> awaitable<void> {
    if (calls++ == 0) throw std::runtime_error("handler blew up");
    writer.header().set("Content-Type", "text/plain");
    co_await writer.writeStatus(204, std::source_location::current());
  });
  // Capture ends as soon as the client sees the close, so the test relies on the log line being
  // written before the connection goes down.
  testing::internal::CaptureStderr();
  std::string first = roundTrip("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "");  // closed without an answer
  // The client's port differs from run to run, so the match stops at the colon before it.
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": handler blew up\n"), std::string::npos) << log;

  // A second connection shows that the listener outlived the exception. This request asks for the
  // close itself, since nothing fails this time and roundTrip() waits for the end of the stream.
  std::string second = roundTrip("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // rfind with position 0 can match only at the very start, so the result 0 means "starts with".
  EXPECT_EQ(second.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << second;
}

TEST_F(EndpointFixture, AbortSignalClosesWithoutLogging) {
  start([](ResponseWriter& writer, Request&) -> awaitable<void> {
    (void)co_await writer.write(std::span<const char>("partial", 7));
    // Thrown after seven bytes were written; without that write, an empty answer would say nothing
    // about output already buffered.
    throw AbortRequest{};
  });
  testing::internal::CaptureStderr();
  std::string answer = roundTrip("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(answer, "");  // the response buffer is dropped with the connection
}

TEST_F(EndpointFixture, ChunkedRequestBodyStreamsToTheHandler) {
  start([](ResponseWriter& writer, Request& request) -> awaitable<void> {
    std::string body;
    // Smaller than both chunks sent below (5 and 6 bytes), so the handler must get the body over
    // several reads that do not line up with the chunks.
    char buf[3];
    while (true) {
      auto got = co_await request.body->read(buf);
      // An error ends the loop just as the end of the body does; a body cut short then shows up as
      // a wrong length in the checks.
      if (!got || *got == 0) break;
      body.append(buf, *got);
    }
    writer.header().set("Content-Type", "text/plain");
    (void)co_await writer.write(std::span<const char>(body.data(), body.size()));
  });
  std::string answer = roundTrip(
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  // 5 + 6 = 11. The handler sets no length, so the server has to work it out from the finished
  // body.
  EXPECT_NE(answer.find("\r\nContent-Length: 11\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello world")) << answer;
}

TEST_F(EndpointFixture, FieldsSetAfterTheStatusReachOnlyTheTrailers) {
  start([](ResponseWriter& writer, Request&) -> awaitable<void> {
    writer.header().set("Trailer", "X-Sum");
    writer.header().set("X-Kept", "early");
    // The head's fields are fixed here. Of the three changes that follow, only X-Sum may still be
    // sent, because "Trailer" announced it beforehand.
    co_await writer.writeStatus(200, std::source_location::current());
    writer.header().set("X-Late", "late");
    writer.header().set("X-Kept", "changed");
    writer.header().set("X-Sum", "42");
    (void)co_await writer.write(std::span<const char>("body", 4));
  });
  std::string answer = roundTrip("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // The + 2 keeps the line break of the last field, so a search for a field between two line
  // breaks also finds the last one.
  std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nX-Kept: early\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("late"), std::string::npos) << head;
  EXPECT_EQ(head.find("changed"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  // Matching through to the end also proves that neither X-Late nor the changed X-Kept slipped in
  // beside X-Sum after the final chunk.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n4\r\nbody\r\n0\r\nX-Sum: 42\r\n\r\n")) << answer;
}

TEST_F(EndpointFixture, LargeBodiesAreChunkedAtBufferFlushes) {
  start([](ResponseWriter& writer, Request&) -> awaitable<void> {
    writer.header().set("Content-Type", "application/octet-stream");
    std::string block(5000, 'x');
    (void)co_await writer.write(std::span<const char>(block.data(), block.size()));
    (void)co_await writer.write(std::span<const char>(block.data(), 10));
  });
  std::string answer = roundTrip("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // 5000 bytes bypass the empty 2,048-byte buffer as one chunk; the 10 follow at the end.
  EXPECT_NE(answer.find("\r\n\r\n1388\r\n"), std::string::npos) << answer.substr(0, 300);
  // Chunk sizes are hexadecimal: 1388 is 5000 and a is 10.
  EXPECT_TRUE(answer.ends_with("\r\na\r\nxxxxxxxxxx\r\n0\r\n\r\n"))
      << answer.substr(answer.size() - 40);
}

TEST_F(EndpointFixture, HeadsLargerThanWhatTheConnectionBufferHoldsGoOutWholeAndInOrder) {
  // The head and a small body normally go into the 4,096-byte connection buffer together; here the
  // body, then the head itself, does not fit.
  std::mutex caseLock;
  std::string field, body;  // of the case under way
  start([&](ResponseWriter& writer, Request&) -> awaitable<void> {
    std::string answer;
    {
      // The handler copies what it needs and gives up the lock before the co_await, so that the
      // mutex is not held while the coroutine is suspended.
      std::lock_guard lock(caseLock);
      writer.header().set("X-Big", field);
      answer = body;
    }
    (void)co_await writer.write(std::span<const char>(answer.data(), answer.size()));
  });
  struct Case {
    size_t fieldSize, bodySize;
  };
  // In the first case 3000 and 1500 bytes fit one by one but not together (4500 > 4096). In the
  // other two the field alone is over 4096, once followed by a small body and once by none.
  for (Case c : {Case{3000, 1500}, Case{5000, 10}, Case{5000, 0}}) {
    {
      std::lock_guard lock(caseLock);
      field.assign(c.fieldSize, 'h');
      body.assign(c.bodySize, 'b');
    }
    std::string answer = roundTrip("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.fieldSize;
    std::string head = answer.substr(0, headEnd + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.fieldSize;
    EXPECT_NE(head.find("\r\nX-Big: " + field + "\r\n"), std::string::npos) << c.fieldSize;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.bodySize) + "\r\n"),
              std::string::npos)
        << head.substr(0, 200);
    // Comparing the whole rest, not just its beginning, catches bytes that were lost, repeated or
    // sent before the head.
    EXPECT_EQ(answer.substr(headEnd + 4), body) << c.fieldSize << " " << c.bodySize;
  }
}

// Interim answers and the automatic 100 Continue come from two tasks of one request; whenever a
// write has to wait for the client, the other task's write must wait its turn, so that every
// answer reaches the client once, whole and in order.
awaitable<void> sendInterims(ResponseWriter& writer, int count) {
  // Each answer carries its index, so the client can check order and completeness; set() replaces
  // the previous Link, and the 1000 bytes of padding fill the sockets.
  for (int i = 0; i < count; ++i) {
    writer.header().set("Link", "</" + std::to_string(i) + ">; " + std::string(1000, 'p'));
    co_await writer.writeStatus(103, std::source_location::current());
  }
  // Otherwise the last Link would also go out with the final answer.
  writer.header().del("Link");
}

awaitable<void> readWholeBody(Request& request, std::string& body) {
  char buf[64];
  while (true) {
    auto got = co_await request.body->read(buf);
    if (!got || *got == 0) break;
    body.append(buf, *got);
  }
}

TEST_F(EndpointFixture, WritesFromTwoTasksTakeTurns) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kInterims = 10000;  // about 10 MB: more than the sockets hold
  start([](ResponseWriter& writer, Request& request) -> awaitable<void> {
    std::string body;
    // The && waits for both tasks. The reading task cannot finish until the client has seen the
    // 100 Continue and sent its five bytes, so the handler goes on only after the client has
    // worked through the backlog that far.
    co_await (sendInterims(writer, kInterims) && readWholeBody(request, body));
    writer.header().set("Content-Type", "text/plain");
    (void)co_await writer.write(std::span<const char>(body.data(), body.size()));
  });
  // roundTrip() does not fit here: this client has to hold back its reading at first and send the
  // body in the middle of the answers.
  auto client = connectTls();
  auto& stream = client->stream;
  std::string head =
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\n";
  asio::write(stream, asio::buffer(head));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's writes back up

  std::vector<int> links;
  int continues = 0;
  std::string finalAnswer;
  std::string pending;
  char buf[65536];
  boost::system::error_code ec;
  // Cuts one head at a time off the front of pending and reads more only when no complete head is
  // left. A failed read leaves finalAnswer empty, which the last check reports.
  while (finalAnswer.empty()) {
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      size_t n = stream.read_some(asio::buffer(buf), ec);
      if (ec) break;
      pending.append(buf, n);
      continue;
    }
    std::string answer = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    if (answer.starts_with("HTTP/1.1 103 Early Hints\r\nLink: </")) {
      // stoi stops at the first character that is not a digit: "</12>; ppp" gives 12.
      links.push_back(std::stoi(answer.substr(answer.find("</") + 2)));
    } else if (answer == "HTTP/1.1 100 Continue\r\n\r\n") {
      ++continues;
      // The body is held back until the server asks for it, as the Expect header promises.
      asio::write(stream, asio::buffer(std::string_view("hello")));
    } else {
      // Part of the final body may still be on its way, so only the status line is checked below.
      finalAnswer = answer + pending;
    }
  }
  EXPECT_EQ(continues, 1);
  // ASSERT rather than EXPECT, because the loop below indexes links up to this count.
  ASSERT_EQ(links.size(), size_t{kInterims});
  for (int i = 0; i < kInterims; ++i) ASSERT_EQ(links[i], i);
  EXPECT_TRUE(finalAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << finalAnswer;
}

// Small answers must not wait for the client's delayed acknowledgement of earlier segments (the
// session tickets sent after the handshake), which costs 40 ms on the first answer of a connection.
TEST_F(EndpointFixture, AcceptedConnectionsRunWithNoDelay) {
  start([](ResponseWriter& writer, Request&) -> awaitable<void> {
    co_await writer.writeStatus(204, std::source_location::current());
  });
  auto client = connectTls();
  auto clientEnd = client->stream.next_layer().local_endpoint();

  // The server's end of this connection is a descriptor of this process: its peer is the client.
  int serverFd = -1;
  // Descriptors that are closed, are not sockets or have no peer make getpeername fail and are
  // passed over.
  for (int fd = 0; fd < 4096 && serverFd < 0; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // The client's own socket cannot match: its peer port is the server's, while the accepted
    // socket's peer port is the client's.
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == clientEnd.port()) serverFd = fd;
  }
  ASSERT_GE(serverFd, 0);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(::getsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);
}

}  // namespace
