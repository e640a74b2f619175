// The server side of one TLS connection over a real loopback socket, against Asio's TLS client.
#include "endpoint/tls_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/asio.h"
#include "endpoint/certificate.h"
#include "endpoint/tls_server.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {

TEST(TlsStream, WritesThatOutrunTheSocketFinishThroughTheLoopInOrder) {
  auto credential = generateTLSCert();
  ASSERT_TRUE(credential.ok());
  auto context = makeServerTlsContext(*credential);
  ASSERT_TRUE(context.ok());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto address = acceptor.local_endpoint();

  // The client reads nothing until told to, so that the server's socket fills up.
  std::atomic<bool> startReading{false};
  std::string received;
  std::thread client([&] {
    asio::io_context clientIo;
    asio::ssl::context clientContext(asio::ssl::context::tls_client);
    clientContext.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(clientIo, clientContext);
    stream.next_layer().open(asio::ip::tcp::v4());
    stream.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    stream.next_layer().connect(address);
    stream.handshake(asio::ssl::stream_base::client);
    while (!startReading) std::this_thread::sleep_for(1ms);
    char buffer[16384];
    boost::system::error_code ec;
    while (true) {
      size_t n = stream.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      received.append(buffer, n);
    }
  });

  tcp::socket accepted = acceptor.accept();
  accepted.set_option(asio::socket_base::send_buffer_size(4096));
  TlsStream stream(std::move(accepted), (*context)->native_handle());
  auto handshake = asio::co_spawn(io, stream.handshake({}), asio::use_future);
  io.run();
  ASSERT_TRUE(handshake.get().ok());

  // Writes go out at once until one leaves records the socket did not take.
  std::string sent;
  TlsStream::WriteAtOnce written;
  for (int i = 0; i < 2000; ++i) {
    std::string piece(4000, static_cast<char>('a' + i % 26));
    written = stream.writeAtOnce(piece);
    ASSERT_TRUE(written.taken);
    sent += piece;
    if (!written.outcome) break;
    ASSERT_TRUE(written.outcome->ok()) << written.outcome->error().text;
  }
  ASSERT_FALSE(written.outcome.has_value()) << "the socket never filled up";
  EXPECT_TRUE(stream.outputQueued());

  // What waits goes out through the loop once the client reads, ahead of what is written next.
  startReading = true;
  auto rest = asio::co_spawn(
      io,
      [&]() -> awaitable<Status> {
        Status flushed = co_await stream.flushQueued();
        if (!flushed) co_return flushed;
        Status tail = co_await stream.writeAll(std::span<const char>("tail", 4));
        stream.closeNow();
        co_return tail;
      },
      asio::use_future);
  io.restart();
  io.run();
  EXPECT_TRUE(rest.get().ok());
  client.join();
  EXPECT_FALSE(stream.outputQueued());
  ASSERT_EQ(received.size(), sent.size() + 4);
  EXPECT_TRUE(received == sent + "tail");
}

}  // namespace
