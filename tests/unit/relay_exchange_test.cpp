// The relay over the real UpstreamClient against plain HTTP upstreams on loopback, with a response
// writer that records what the relay asked of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/url.h"
#include "forwarding/relay.h"
#include "loopback_socket.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {

// ---- upstream side: blocking sockets, one thread per connection ----

struct Peer {
  int fd = -1;
  std::string pending;

  bool fill() {
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> readHead() {
    while (pending.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return std::nullopt;
    size_t end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    return head;
  }
  std::string readUntil(std::string_view marker) {
    while (pending.find(marker) == std::string::npos)
      if (!fill()) break;
    size_t end = pending.find(marker);
    end = end == std::string::npos ? pending.size() : end + marker.size();
    std::string out = pending.substr(0, end);
    pending.erase(0, end);
    return out;
  }
  std::string readToEnd() {
    while (fill()) {
    }
    return std::exchange(pending, {});
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

void setReceiveTimeout(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class Upstream {
 public:
  explicit Upstream(std::function<void(Peer&)> handler) : handler_(std::move(handler)) {
    sockaddr_in addr;
    listenFd_ = bindLoopback(addr);
    ::listen(listenFd_, 16);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        setReceiveTimeout(fd);
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
          Peer peer{fd};
          handler_(peer);
          ::shutdown(fd, SHUT_RDWR);
        });
      }
    });
  }
  ~Upstream() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(Peer&)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// ---- client side: what the endpoint would give the relay ----

class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    if (next_ == pieces_.size()) co_return size_t{0};
    const std::string& piece = pieces_[next_++];
    std::memcpy(buffer.data(), piece.data(), piece.size());
    co_return piece.size();
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

// One end of a socket pair stands in for the client's connection after a takeover.
class PairStream final : public DuplexStream {
 public:
  explicit PairStream(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(use_awaitable));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return makeError(ec.message());
    co_return n;
  }
  awaitable<Status> writeAll(std::span<const char> bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(use_awaitable));
    if (ec) co_return makeError(ec.message());
    co_return Status{};
  }
  awaitable<Status> closeWrite() override {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return makeError(ec.message());
    co_return Status{};
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

class RecordingWriter final : public ResponseWriter {
 public:
  HeaderMap& header() override { return header_; }

  awaitable<void> writeStatus(int code, std::source_location) override {
    if (takenOver) {
      events.push_back("status after takeover " + std::to_string(code));
      co_return;
    }
    if (code >= 100 && code <= 199 && code != 101) {
      events.push_back("interim " + std::to_string(code));
      interimHeaders.push_back(header_);
      co_return;
    }
    if (status) co_return;
    status = code;
    headAtStatus = header_;
    events.push_back("status " + std::to_string(code));
  }

  awaitable<Result<size_t>> write(std::span<const char> bytes) override {
    if (!status) co_await writeStatus(200, std::source_location::current());
    body.append(bytes.data(), bytes.size());
    events.push_back("write " + std::to_string(bytes.size()));
    if (onWrite) onWrite();
    co_return bytes.size();
  }

  awaitable<Status> flush() override {
    events.push_back("flush");
    co_return Status{};
  }

  awaitable<Result<TakenOverConnection>> takeOver() override {
    if (!takeOverStream) co_return makeError("not supported here");
    takenOver = true;
    events.push_back("takeover");
    co_return TakenOverConnection{std::move(takeOverStream)};
  }

  HeaderMap header_;
  std::optional<int> status;
  HeaderMap headAtStatus;
  std::vector<HeaderMap> interimHeaders;
  std::string body;
  std::vector<std::string> events;
  std::function<void()> onWrite;
  std::unique_ptr<DuplexStream> takeOverStream;
  bool takenOver = false;
};

std::string headerLine(const std::string& head, const std::string& name) {
  std::string needle = "\r\n" + name + ": ";
  size_t at = head.find(needle);
  if (at == std::string::npos) return "(none)";
  size_t start = at + needle.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

class RelayExchange : public ::testing::Test {
 protected:
  struct Outcome {
    bool finished = false;
    bool aborted = false;
    std::string log;
  };

  Request request(std::string method, std::string target, HeaderMap header = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = "127.0.0.1:8443";
    r.header = std::move(header);
    r.remoteAddr = "127.0.0.1:50000";
    r.body = &emptyBody_;
    r.cancel = &cancel_;
    return r;
  }

  Url upstream(const std::string& text) {
    Result<Url> url = parseUrl(text);
    EXPECT_TRUE(url.ok()) << text;
    return url.ok() ? url.value() : Url{};
  }

  // Runs one serve to its end on a strand, as the endpoint would.
  Outcome serve(const Url& url, RecordingWriter& writer, Request& r,
                std::function<void()> whileRunning = {}) {
    Outcome out;
    Relay relay(url, client_);
    testing::internal::CaptureStderr();
    io_.restart();  // an earlier serve may have left it without work, and so stopped
    asio::co_spawn(
        strand_,
        [&]() -> awaitable<void> {
          try {
            co_await relay.serve(writer, r);
          } catch (const AbortRequest&) {
            out.aborted = true;
          }
        },
        [&](std::exception_ptr e) {
          out.finished = true;
          if (e) std::rethrow_exception(e);
        });
    if (whileRunning) asio::post(strand_, whileRunning);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!out.finished && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    out.log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.finished) << "serve did not return";
    return out;
  }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  UpstreamClient client_;
  EmptyBody emptyBody_;
  CancelSignal cancel_;
};

}  // namespace

TEST_F(RelayExchange, RewritesOnTheWireAndRelaysTheAnswer) {
  std::promise<std::string> seen;
  Upstream server([&](Peer& peer) {
    auto head = peer.readHead();
    seen.set_value(head.value_or(""));
    peer.send(
        "HTTP/1.1 302 Moved Elsewhere\r\nLocation: /next\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
        "Keep-Alive: timeout=5\r\nContent-Length: 0\r\n\r\n");
  });
  HeaderMap h;
  h.add("Origin", "https://site.test");
  h.add("Authorization", "Bearer client");
  h.add("X-Forwarded-For", "10.0.0.1");
  h.add("X-Asset-Tag", "token");
  h.add("Connection", "keep-alive");
  h.add("Te", "gzip, trailers");
  Request r = request("GET", "/a/b?x=1", h);
  RecordingWriter writer;
  Outcome out = serve(upstream("http://u:p@" + server.address() + "/rpc"), writer, r);

  std::string head = seen.get_future().get();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /rpc?x=1 HTTP/1.1");
  EXPECT_EQ(headerLine(head, "Host"), server.address());
  EXPECT_EQ(headerLine(head, "Authorization"), "Basic dTpw");
  EXPECT_EQ(headerLine(head, "X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(headerLine(head, "X-Asset-Tag"), "token");
  EXPECT_EQ(headerLine(head, "Te"), "trailers");
  EXPECT_EQ(headerLine(head, "Origin"), "(none)");
  EXPECT_EQ(headerLine(head, "User-Agent"), "(none)");
  EXPECT_EQ(headerLine(head, "Connection"), "(none)");

  EXPECT_FALSE(out.aborted);
  EXPECT_EQ(out.log, "");
  EXPECT_EQ(writer.status, 302);
  EXPECT_EQ(writer.headAtStatus.get("Location"), "/next");
  EXPECT_FALSE(writer.headAtStatus.has("X-Hop"));
  EXPECT_FALSE(writer.headAtStatus.has("Keep-Alive"));
  EXPECT_FALSE(writer.headAtStatus.has("Connection"));
  EXPECT_EQ(writer.body, "");
}

TEST_F(RelayExchange, RequestLine) {
  struct Case {
    const char* upstreamPath;  // appended to http://127.0.0.1:port
    const char* target;
    const char* line;
  };
  const Case cases[] = {
      {"", "/a/b?x=1", "GET /?x=1 HTTP/1.1"},
      {"/a%2Fb", "/c", "GET /a/b HTTP/1.1"},
      {"/rpc?launch=1#f", "/q?", "GET /rpc? HTTP/1.1"},
      {"/a b", "/?y=%20", "GET /a%20b?y=%20 HTTP/1.1"},
  };
  for (const Case& c : cases) {
    std::promise<std::string> seen;
    Upstream server([&](Peer& peer) {
      std::string head = peer.readHead().value_or("");
      seen.set_value(head.substr(0, head.find("\r\n")));
      peer.send("HTTP/1.1 204 No Content\r\n\r\n");
    });
    Request r = request("GET", c.target);
    RecordingWriter writer;
    serve(upstream("http://" + server.address() + c.upstreamPath), writer, r);
    EXPECT_EQ(seen.get_future().get(), c.line) << c.upstreamPath << " " << c.target;
  }
}

TEST_F(RelayExchange, RequestBodies) {
  struct Case {
    const char* name;
    int64_t declared;
    std::vector<std::string> pieces;
    const char* contentLength;
    const char* transferEncoding;
    const char* received;
    bool bodyClosed;
  };
  const Case cases[] = {
      {"declared empty", 0, {"never read"}, "0", "(none)", "", false},
      {"chunked",
       -1,
       {"hello ", "world"},
       "(none)",
       "chunked",
       "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n",
       true},
      {"sized", 5, {"abcde"}, "5", "(none)", "abcde", true},
  };
  for (const Case& c : cases) {
    std::promise<std::pair<std::string, std::string>> seen;
    Upstream server([&](Peer& peer) {
      std::string head = peer.readHead().value_or("");
      std::string body;
      std::string length = headerLine(head, "Content-Length");
      if (headerLine(head, "Transfer-Encoding") == "chunked") {
        body = peer.readUntil("0\r\n\r\n");
      } else if (length != "(none)") {
        size_t n = std::stoul(length);
        while (peer.pending.size() < n && peer.fill()) {
        }
        body = peer.pending.substr(0, n);
      }
      seen.set_value({head, body});
      peer.send("HTTP/1.1 204 No Content\r\n\r\n");
    });
    StringBody body(c.pieces);
    Request r = request("POST", "/in");
    r.contentLength = c.declared;
    r.chunked = c.declared == -1;
    r.body = &body;
    RecordingWriter writer;
    Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r);
    auto [head, received] = seen.get_future().get();
    EXPECT_EQ(headerLine(head, "Content-Length"), c.contentLength) << c.name;
    EXPECT_EQ(headerLine(head, "Transfer-Encoding"), c.transferEncoding) << c.name;
    EXPECT_EQ(received, c.received) << c.name;
    EXPECT_EQ(body.closed, c.bodyClosed) << c.name;
    EXPECT_EQ(writer.status, 204) << c.name;
  }
}

TEST_F(RelayExchange, FlushModes) {
  struct Case {
    const char* name;
    const char* head;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"sized body buffers as usual",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n",
       {"status 200", "write 6", "write 6"}},
      {"event stream flushes write by write",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nContent-Length: "
       "12\r\n\r\n",
       {"status 200", "flush", "write 6", "flush", "write 6", "flush"}},
      {"unknown length flushes write by write",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       {"status 200", "flush", "write 6", "flush", "write 6", "flush"}},
  };
  for (const Case& c : cases) {
    std::promise<void> firstWritten;
    Upstream server([&](Peer& peer) {
      peer.readHead();
      peer.send(c.head);
      peer.send("data1\n");
      // The second event waits until the first has reached the client side.
      firstWritten.get_future().wait_for(10s);
      peer.send("data2\n");
    });
    Request r = request("GET", "/events");
    RecordingWriter writer;
    bool signalled = false;
    writer.onWrite = [&] {
      if (!std::exchange(signalled, true)) firstWritten.set_value();
    };
    Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r);
    EXPECT_FALSE(out.aborted) << c.name;
    EXPECT_EQ(writer.events, c.events) << c.name;
    EXPECT_EQ(writer.body, "data1\ndata2\n") << c.name;
  }
}

TEST_F(RelayExchange, Trailers) {
  struct Case {
    const char* name;
    const char* response;
    const char* announced;  // the Trailer field when the status was written
    std::vector<std::pair<std::string, std::string>> after;  // header entries after serve
  };
  const Case cases[] = {
      {"announced",
       "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-Sum: 42\r\n\r\n",
       "X-Sum",
       {{"X-Sum", "42"}}},
      {"one more than announced",
       "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-Sum: 42\r\nX-Extra: 1\r\n\r\n",
       "X-Sum",
       {{"Trailer:X-Sum", "42"}, {"Trailer:X-Extra", "1"}}},
  };
  for (const Case& c : cases) {
    Upstream server([&](Peer& peer) {
      peer.readHead();
      peer.send(c.response);
    });
    Request r = request("GET", "/t", [] {
      HeaderMap h;
      h.set("Te", "trailers");
      return h;
    }());
    RecordingWriter writer;
    Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r);
    EXPECT_FALSE(out.aborted) << c.name;
    EXPECT_EQ(writer.headAtStatus.get("Trailer"), c.announced) << c.name;
    EXPECT_EQ(writer.body, "ok") << c.name;
    // Unknown length flushes write by write; the last flush is the one that forces chunking.
    EXPECT_EQ(writer.events,
              (std::vector<std::string>{"status 200", "flush", "write 2", "flush", "flush"}))
        << c.name;
    for (const auto& [name, value] : c.after) {
      const HeaderMap::Values* values = writer.header_.values(name);
      ASSERT_NE(values, nullptr) << c.name << " " << name;
      EXPECT_EQ(*values, HeaderMap::Values{value}) << c.name << " " << name;
    }
  }
}

TEST_F(RelayExchange, InterimResponsesReachTheClientFirst) {
  Upstream server([&](Peer& peer) {
    peer.readHead();
    peer.send(
        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Request r = request("GET", "/");
  RecordingWriter writer;
  writer.header_.set("X-Before", "kept");
  Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r);
  EXPECT_EQ(writer.events, (std::vector<std::string>{"interim 103", "status 200", "write 2"}));
  ASSERT_EQ(writer.interimHeaders.size(), 1u);
  EXPECT_EQ(writer.interimHeaders[0].get("Link"), "</s.css>; rel=preload");
  EXPECT_EQ(writer.interimHeaders[0].get("X-Before"), "kept");
  // The map is emptied after each interim answer.
  EXPECT_FALSE(writer.headAtStatus.has("Link"));
  EXPECT_FALSE(writer.headAtStatus.has("X-Before"));
}

TEST_F(RelayExchange, ErrorAnswers) {
  // A port nothing listens on.
  sockaddr_in addr;
  int probe = bindLoopback(addr);
  std::string closedAddress = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(probe);

  {
    Request r = request("GET", "/");
    RecordingWriter writer;
    Outcome out = serve(upstream("http://" + closedAddress + "/"), writer, r);
    EXPECT_EQ(writer.status, 502);
    EXPECT_EQ(writer.body, "");
    EXPECT_NE(out.log.find(" http: proxy error: dial tcp " + closedAddress + ": "),
              std::string::npos)
        << out.log;
  }
  {
    HeaderMap h;
    h.set("Connection", "Upgrade");
    h.set("Upgrade", "bad\x01");
    Request r = request("GET", "/", h);
    RecordingWriter writer;
    Outcome out = serve(upstream("http://" + closedAddress + "/"), writer, r);
    EXPECT_EQ(writer.status, 502);
    EXPECT_NE(out.log.find(" http: proxy error: client tried to switch to invalid protocol "
                           "\"bad\\x01\"\n"),
              std::string::npos)
        << out.log;
  }
}

TEST_F(RelayExchange, ClientGoingAwayCancelsTheExchange) {
  Upstream server([&](Peer& peer) {
    peer.readHead();
    peer.readToEnd();  // never answers; ends when the relay closes the connection
  });
  Request r = request("GET", "/slow");
  RecordingWriter writer;
  asio::steady_timer later(strand_);
  Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r, [&] {
    later.expires_after(200ms);
    later.async_wait([&](boost::system::error_code) { cancel_.raise(); });
  });
  EXPECT_EQ(writer.status, 502);
  EXPECT_NE(out.log.find(" http: proxy error: context canceled\n"), std::string::npos) << out.log;
}

TEST_F(RelayExchange, BodyReadErrorAborts) {
  Upstream server([&](Peer& peer) {
    peer.readHead();
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  Request r = request("GET", "/");
  RecordingWriter writer;
  Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r);
  EXPECT_TRUE(out.aborted);
  EXPECT_EQ(writer.body, "0123456789");
  EXPECT_NE(out.log.find(" httputil: ReverseProxy read error during body copy: unexpected EOF\n"),
            std::string::npos)
      << out.log;
}

TEST_F(RelayExchange, ProtocolSwitchRelaysBothWays) {
  Upstream server([&](Peer& peer) {
    std::string head = peer.readHead().value_or("");
    if (headerLine(head, "Upgrade") != "websocket") return;
    peer.send(
        "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-Websocket-Accept: abc\r\n\r\n");
    std::string got = peer.readToEnd();  // until the relay half-closes
    peer.send("echo:" + got + "|bye");
  });
  asio::local::stream_protocol::socket ours(io_), theirs(io_);
  asio::local::connect_pair(ours, theirs);
  setReceiveTimeout(theirs.native_handle());

  std::promise<std::string> clientSaw;
  std::thread clientSide([&] {
    Peer client{theirs.native_handle()};
    client.send("ping");
    ::shutdown(client.fd, SHUT_WR);
    clientSaw.set_value(client.readToEnd());
  });

  HeaderMap h;
  h.set("Connection", "Upgrade");
  h.set("Upgrade", "websocket");
  Request r = request("GET", "/ws", h);
  RecordingWriter writer;
  writer.takeOverStream = std::make_unique<PairStream>(std::move(ours));
  Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r);
  clientSide.join();

  EXPECT_EQ(out.log, "");
  EXPECT_EQ(writer.events, std::vector<std::string>{"takeover"});
  EXPECT_EQ(clientSaw.get_future().get(),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Accept: abc\r\nUpgrade: websocket\r\n\r\necho:ping|bye");
}

TEST_F(RelayExchange, ProtocolSwitchRefusals) {
  Upstream server([&](Peer& peer) {
    peer.readHead();
    peer.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n");
    peer.readToEnd();
  });
  HeaderMap h;
  h.set("Connection", "Upgrade");
  h.set("Upgrade", "websocket");
  Request r = request("GET", "/ws", h);
  RecordingWriter writer;
  Outcome out = serve(upstream("http://" + server.address() + "/"), writer, r);
  EXPECT_EQ(writer.status, 502);
  EXPECT_FALSE(writer.takenOver);
  EXPECT_NE(out.log.find(" http: proxy error: backend tried to switch protocol \"h2c\" when "
                         "\"websocket\" was requested\n"),
            std::string::npos)
      << out.log;
}
