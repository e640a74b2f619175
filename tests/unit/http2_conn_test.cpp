// HTTP/2 connections against a real HTTP/2 server (nghttpd) on loopback: the idle limit, trailers,
// connections kept apart by route, cancellation while the body is read, and a connection that dies
// under a running stream.
#include "forwarding/http2_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "forwarding/http2_pool.h"
#include "loopback_socket.h"

// POSIX leaves this declaration to the program; the children are started with the test's own
// environment.
extern char** environ;

using namespace vyx;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Runs a command with its output thrown away; in the background when `background` is given.
int runCommand(const std::vector<std::string>& args, pid_t* background = nullptr) {
  // The pointers borrow from args, which outlives the spawn call. The const_cast is there only
  // because the interface takes char* pointers.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH for the program and returns the error number instead of setting errno.
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // The caller takes over the process and has to reap it, as Nghttpd::kill() does.
  if (background) {
    *background = pid;
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command ended by a signal has no exit code and counts as a failure, like one that could not
  // be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tells whether something listens on the loopback port by connecting once and closing again.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nghttpd over TLS with a self-signed certificate for 127.0.0.1, serving a directory, echoing
// uploads and adding a trailer to every response.
class Nghttpd {
 public:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  Nghttpd() : dir_(fs::path(::testing::TempDir()) / ("nghttpd-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_ / "htdocs");
    std::ofstream(dir_ / "htdocs" / "small") << "hello over h2";
    std::ofstream big(dir_ / "htdocs" / "big", std::ios::binary);
    std::string block(1 << 20, 'b');
    // 32 blocks of 1 MiB make 33,554,432 bytes, the size the tests below expect for /big.
    for (int i = 0; i < 32; ++i) big << block;
    // Closed here so that the whole file is on disk before the server can serve it; small is a
    // temporary and closes at the end of its statement.
    big.close();
    cert_ = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", key, "-out", cert_, "-days", "1", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=IP:127.0.0.1"});
    sockaddr_in addr;
    // nghttpd has to be told its port, so a free one is learned by binding a socket, which is
    // closed again to let nghttpd take it.
    int fd = bindLoopback(addr);
    port_ = ntohs(addr.sin_port);
    ::close(fd);
    runCommand({"nghttpd", "-a", "127.0.0.1", "-d", (dir_ / "htdocs").string(), "--echo-upload",
                "--trailer=x-sum: abc", std::to_string(port_), key, cert_},
               &pid_);
    // The background start returns before nghttpd listens. This waits up to about two seconds (200
    // pauses of 10 ms) and then goes on regardless; a server that did not come up shows in the
    // test as a failed connect.
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Nghttpd() {
    // The server goes first, because it serves files from the directory removed next.
    kill();
    fs::remove_all(dir_);
  }
  // SIGKILL gives nghttpd no chance to say goodbye, so its clients simply lose the connection.
  // Clearing pid_ makes a second call do nothing, which lets a test kill the server before the
  // destructor does.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }

 private:
  fs::path dir_;
  std::string cert_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// A body that hands out a piece every 20 ms and never ends.
class EndlessBody final : public BodyReader {
 public:
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    // as_tuple hands a timer error back as a value, ignored here, instead of throwing it.
    co_await pause.async_wait(asio::as_tuple(use_awaitable));
    // Zero would mean the end of the body, so it must not be returned for a buffer that has room.
    size_t n = std::min<size_t>(buffer.size(), 100);
    std::fill_n(buffer.data(), n, 'u');
    co_return n;
  }
};

// Reads until a read returns 0. On an error only the error comes back, and what was read so far is
// dropped.
awaitable<Result<std::string>> readAll(BodyReader& body) {
  std::string out;
  std::vector<char> buffer(65536);
  while (true) {
    auto n = co_await body.read(buffer);
    if (!n) co_return n.takeError();
    if (*n == 0) co_return out;
    out.append(buffer.data(), *n);
  }
}

// The event loop runs on a thread of its own, and the test's thread hands it coroutines through
// run() and waits for their results. Each test gets a fresh server and loop.
class Http2ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a connection whose server is gone can raise SIGPIPE, which by default ends the
    // whole process.
    std::signal(SIGPIPE, SIG_IGN);
    tls = makeUpstreamTlsContext();
    // The server's certificate is self-signed, so it is itself loaded as a trusted one.
    tls->load_verify_file(server.cert());
    // Keeps ioc.run() from returning while no coroutine is pending, as before the first run() and
    // between two of them.
    work.emplace(ioc.get_executor());
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    // stop() is still needed after the guard is released, since open connections may keep the loop
    // busy. The thread must be joined before the members it uses are destroyed.
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  template <class F>
  auto run(F scenario) {
    // get() blocks the calling thread and rethrows what the coroutine threw, so this must not be
    // called on the loop's own thread. The scenario is a parameter held by value, so a lambda's
    // captures stay alive until its coroutine has finished.
    return asio::co_spawn(ioc, scenario(), asio::use_future).get();
  }

  // Opens a TLS connection that agreed on h2 and hands it to the map.
  awaitable<std::string> connect(Http2ConnMap& map) {
    auto executor = co_await asio::this_coro::executor;
    DialLimits limits;
    auto socket = co_await dialTcp("127.0.0.1", std::to_string(server.port()), limits);
    if (!socket) co_return socket.error().text;
    auto conn = std::make_shared<UpstreamConn>(route(), executor, std::move(*socket));
    std::vector<std::string> alpn{"h2", "http/1.1"};
    auto status = co_await tlsHandshake(*conn, *tls, "127.0.0.1", alpn, limits);
    if (!status) co_return status.error().text;
    // http/1.1 is offered too, so the handshake can succeed without h2; such a connection must not
    // reach the map.
    if (conn->alpnProtocol() != "h2") co_return "no h2";
    map.adopt(conn, executor);
    co_return "ok";
  }

  // GET /small on the route: its body, "no connection", or the error's text.
  awaitable<std::string> fetchSmall(Http2ConnMap& map, const ConnKey& on) {
    OutgoingRequest r = request("/small");
    CancelSignal cancel;
    auto outcome = co_await map.roundTrip(on, r, cancel, {});
    // "No connection" is an outcome of its own, apart from an error, and is looked at before the
    // result.
    if (outcome.noConnection) co_return "no connection";
    if (!outcome.result) co_return outcome.result.error().text;
    auto body = co_await readAll(*outcome.result->body);
    co_return body ? *body : body.error().text;
  }

  // The direct route to the server, as the connections' key.
  ConnKey route() const { return ConnKey{"", "https", server.addr(), false}; }

  OutgoingRequest request(std::string path, std::string method = "GET") {
    OutgoingRequest r;
    r.method = std::move(method);
    r.scheme = "https";
    r.host = server.addr();
    r.path = std::move(path);
    r.header.set("User-Agent", "");
    return r;
  }

  // Declared first, so nghttpd is up before SetUp() asks for its certificate and is stopped only
  // after the loop has been destroyed.
  Nghttpd server;
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context ioc;
  // Optional so that SetUp() can create the guard and TearDown() can release it before the fixture
  // ends.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

}  // namespace

TEST_F(Http2ConnTest, IdleConnectionClosesAfterTheIdleLimitButNotWhileInUse) {
  Http2Limits limits;
  limits.idleTimeout = 300ms;
  auto map = std::make_shared<Http2ConnMap>(limits);
  std::string out = run([&]() -> awaitable<std::string> {
    if (auto connected = co_await connect(*map); connected != "ok") co_return connected;
    OutgoingRequest r = request("/big");
    CancelSignal cancel;
    auto outcome = co_await map->roundTrip(route(), r, cancel, {});
    if (outcome.noConnection) co_return "no connection";
    if (!outcome.result) co_return outcome.result.error().text;
    // The stream stays open longer than the idle limit while its body is read slowly.
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    // Five pauses of 100 ms add up to 500 ms, well past the limit of 300 ms. An idle clock that
    // ignored open streams would close the connection here and fail the rest of the read.
    for (int i = 0; i < 5; ++i) {
      auto n = co_await outcome.result->body->read(buffer);
      if (!n) co_return n.error().text;
      total += *n;
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(use_awaitable);
    }
    auto rest = co_await readAll(*outcome.result->body);
    if (!rest) co_return rest.error().text;
    total += rest->size();
    co_return std::to_string(outcome.result->status) + " " + std::to_string(total);
  });
  EXPECT_EQ(out, "200 " + std::to_string(32 << 20));
  // Checked right after the stream ended, when the idle time has only begun to run.
  EXPECT_EQ(map->connectionCount(route()), 1u);
  // Polls for up to about two seconds, so the test does not hang on the exact moment of the close.
  for (int i = 0; i < 100 && map->connectionCount(route()) > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(map->connectionCount(route()), 0u);
}

TEST_F(Http2ConnTest, ExchangesOnSeveralLoopsShareOneConnection) {
  // The service runs an event loop per core; exchanges from all of them share the route's
  // connection, whose reader and writer run on the loop that opened it.
  asio::io_context otherLoop;
  // Keeps the second loop running until it is stopped below, even when nothing has been spawned on
  // it yet.
  auto otherWork = asio::make_work_guard(otherLoop);
  std::thread otherThread([&] { otherLoop.run(); });
  auto map = std::make_shared<Http2ConnMap>();
  ASSERT_EQ(run([&] { return connect(*map); }), "ok");
  auto several = [&](int count) -> awaitable<std::string> {
    std::string out;
    for (int i = 0; i < count; ++i) {
      // The second of each loop's exchanges is the large one, so small and large bodies can
      // overlap on the connection.
      OutgoingRequest r = request(i == 1 ? "/big" : "/small");
      CancelSignal cancel;
      auto outcome = co_await map->roundTrip(route(), r, cancel, {});
      if (outcome.noConnection) co_return "no connection";
      if (!outcome.result) co_return outcome.result.error().text;
      auto body = co_await readAll(*outcome.result->body);
      if (!body) co_return body.error().text;
      // "hello over h2" is 13 bytes long and is noted as "s"; other bodies are noted by their
      // size. Six exchanges with /big as the second give "s33554432;ssss".
      out += body->size() == 13 ? "s" : std::to_string(body->size()) + ";";
    }
    co_return out;
  };
  // Both are started before either is waited for, so the two loops use the connection at the same
  // time.
  auto here = asio::co_spawn(ioc, several(6), asio::use_future);
  auto there = asio::co_spawn(otherLoop, several(6), asio::use_future);
  const std::string expected = "s33554432;ssss";
  EXPECT_EQ(here.get(), expected);
  EXPECT_EQ(there.get(), expected);
  EXPECT_EQ(map->connectionCount(route()), 1u);
  // The loop and its thread are locals, so the thread has to be stopped and joined before the
  // function returns.
  otherLoop.stop();
  otherThread.join();
}

TEST_F(Http2ConnTest, TrailersArriveWithTheEndOfTheBody) {
  auto map = std::make_shared<Http2ConnMap>();
  auto [announced, body,
        trailers] = run([&]() -> awaitable<std::tuple<std::string, std::string, std::string>> {
    if (auto connected = co_await connect(*map); connected != "ok")
      co_return std::tuple{connected, "", ""};
    OutgoingRequest r = request("/small");
    CancelSignal cancel;
    auto outcome = co_await map->roundTrip(route(), r, cancel, {});
    if (!outcome.result) co_return std::tuple{outcome.result.error().text, "", ""};
    UpstreamResponse& response = *outcome.result;
    // Looked at before the body is read: the name is already there, while the value is fetched
    // only after the body has been read to its end.
    std::string before = response.trailers->has("X-Sum") ? "announced" : "not announced";
    auto text = co_await readAll(*response.body);
    co_return std::tuple{before, text ? *text : text.error().text, response.trailers->get("X-Sum")};
  });
  EXPECT_EQ(announced, "announced");
  EXPECT_EQ(body, "hello over h2");
  EXPECT_EQ(trailers, "abc");
}

TEST_F(Http2ConnTest, ARouteThroughAProxyNeverTakesADirectConnection) {
  auto map = std::make_shared<Http2ConnMap>();
  std::string out = run([&]() -> awaitable<std::string> {
    if (auto connected = co_await connect(*map); connected != "ok") co_return connected;
    // Differs from the direct key in the proxy alone. The map holds just the direct connection, so
    // "no connection" shows that the proxy is part of the match; the direct fetch afterwards shows
    // that the connection was usable all along.
    ConnKey proxied = route();
    proxied.proxy = "http://127.0.0.1:3128";
    std::string viaProxy = co_await fetchSmall(*map, proxied);
    co_return viaProxy + "|" + co_await fetchSmall(*map, route());
  });
  EXPECT_EQ(out, "no connection|hello over h2");
  EXPECT_EQ(map->connectionCount(route()), 1u);
}

TEST_F(Http2ConnTest, CancellationWhileTheBodyIsReadResetsOnlyThatStream) {
  auto map = std::make_shared<Http2ConnMap>();
  std::string out = run([&]() -> awaitable<std::string> {
    if (auto connected = co_await connect(*map); connected != "ok") co_return connected;
    OutgoingRequest r = request("/big");
    CancelSignal cancel;
    auto outcome = co_await map->roundTrip(route(), r, cancel, {});
    if (!outcome.result) co_return outcome.result.error().text;
    // 4096 bytes are a tiny part of the 32 MiB, so the stream is still running when the signal is
    // raised.
    std::vector<char> buffer(4096);
    auto first = co_await outcome.result->body->read(buffer);
    cancel.raise();
    auto second = co_await outcome.result->body->read(buffer);
    // A third read checks that the error stays, rather than turning into an end of body or more
    // data.
    auto third = co_await outcome.result->body->read(buffer);
    std::string text = (first ? "read" : first.error().text) + "|" +
                       (second ? "read" : second.error().text) + "|" +
                       (third ? "read" : third.error().text);
    // The connection carries the next request.
    co_return text + "|" + co_await fetchSmall(*map, route());
  });
  EXPECT_EQ(out, "read|context canceled|context canceled|hello over h2");
  EXPECT_EQ(map->connectionCount(route()), 1u);
}

TEST_F(Http2ConnTest, ConnectionLossFailsTheRunningStreamAndStopsItsBody) {
  auto map = std::make_shared<Http2ConnMap>();
  std::string out = run([&]() -> awaitable<std::string> {
    if (auto connected = co_await connect(*map); connected != "ok") co_return connected;
    OutgoingRequest r = request("/echo", "POST");
    // Lives in this coroutine's frame, and the request holds only a pointer to it, so roundTrip()
    // must have stopped reading it by the time it returns.
    EndlessBody body;
    r.body = &body;
    r.contentLength = -1;
    CancelSignal cancel;
    // A separate thread, so that the server can die while roundTrip() is suspended. The 300 ms
    // leave time for the upload to get going; as the body never ends, it is still running then.
    std::thread killer([&] {
      std::this_thread::sleep_for(300ms);
      server.kill();
    });
    auto outcome = co_await map->roundTrip(route(), r, cancel, {});
    // Destroying a thread that was not joined would end the process, so this comes before the
    // co_return.
    killer.join();
    co_return outcome.noConnection ? "no connection" : outcome.result ? "answered" : "failed";
  });
  // "failed" rather than "no connection" shows that the request was given a connection and then
  // lost it.
  EXPECT_EQ(out, "failed");
  // The map may drop the dead connection a little after the stream fails, so this allows it about
  // a second.
  for (int i = 0; i < 100 && map->connectionCount(route()) > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(map->connectionCount(route()), 0u);
}
