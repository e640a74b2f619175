// Streams a large body through the upstream client in both directions against a loopback server in
// this process, and reports throughput and how much the peak memory grew meanwhile. Memory that
// grows with the body (a buffered body) shows up as growth near the body size.
//
//   upstream_stream_bench [MiB]   (default 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/asio.h"
#include "forwarding/upstream_client.h"

using namespace vyx;

namespace {

// The kernel keeps this as a high-water mark (in KiB on Linux) that never falls, so the difference
// between two calls shows only growth beyond the earlier peak.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a closed peer into an error return instead of SIGPIPE.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Reads the request head, discards a chunked upload of any size, then answers with `size` bytes.
void serveOnce(int listenFd, uint64_t size) {
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return;
  std::string pending;
  std::vector<char> buffer(1 << 16);
  // Appends whatever one recv returns; false covers both an orderly close and an error.
  auto fill = [&] {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    pending.append(buffer.data(), static_cast<size_t>(n));
    return true;
  };
  while (pending.find("\r\n\r\n") == std::string::npos)
    if (!fill()) return;
  // The read that completed the head may also have brought the first body bytes, so only the head
  // is cut off.
  pending.erase(0, pending.find("\r\n\r\n") + 4);
  // Chunked upload: size line, data, CRLF ... until the last chunk.
  while (true) {
    while (pending.find("\r\n") == std::string::npos)
      if (!fill()) return;
    // The size is hexadecimal: "10000" means 65536 bytes. Parsing stops at the first character
    // that is not a hex digit.
    size_t chunk = std::stoul(pending.substr(0, pending.find("\r\n")), nullptr, 16);
    pending.erase(0, pending.find("\r\n") + 2);
    if (chunk == 0) break;
    // The 2 is the CRLF after the data. A chunk is held whole before it is dropped, and this
    // server shares the measured process, so the peak includes the client's largest chunk but not
    // the whole upload.
    while (pending.size() < chunk + 2)
      if (!fill()) return;
    pending.erase(0, chunk + 2);
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  if (!sendAll(fd, head.data(), head.size())) return;
  std::vector<char> block(1 << 16, 'x');
  for (uint64_t sent = 0; sent < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
    if (!sendAll(fd, block.data(), n)) break;
    sent += n;
  }
  ::close(fd);
}

// Makes the upload on demand, so the source itself holds no body memory. With 100000 bytes left
// and a 32768-byte buffer, reads return 32768 three times, then 1696, then 0, which marks the end.
class PatternBody final : public BodyReader {
 public:
  explicit PatternBody(uint64_t size) : left_(size) {}
  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buffer.size()));
    std::memset(buffer.data(), 'y', n);
    left_ -= n;
    co_return n;
  }

 private:
  uint64_t left_;
};

// Returns an empty string on success and the error text otherwise. Response bytes are only
// counted, and each read overwrites the same buffer, so this side adds no growth either.
awaitable<std::string> transfer(UpstreamClient& client, int port, uint64_t size,
                                uint64_t& received) {
  OutgoingRequest request;
  request.method = "POST";
  request.scheme = "http";
  request.host = "127.0.0.1:" + std::to_string(port);
  request.path = "/";
  request.header.set("User-Agent", "");
  PatternBody body(size);
  request.body = &body;
  // -1 stands for an unknown length, which makes the upload chunked, the only body framing
  // serveOnce can read.
  request.contentLength = -1;
  CancelSignal cancel;
  InterimCallback noInterim;
  auto response = co_await client.exchange(request, cancel, noInterim);
  if (!response) co_return response.error().text;
  std::vector<char> buffer(32768);
  while (true) {
    auto n = co_await response->body->read(buffer);
    if (!n) co_return n.error().text;
    if (*n == 0) break;
    received += *n;
  }
  co_return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t size = mib << 20;

  int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd, 4);
  // Binding to port 0 lets the kernel pick a free port; it is read back here because the client
  // needs the number.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([&] { serveOnce(listenFd, size); });

  asio::io_context io;
  UpstreamClient client;
  long rssBefore = peakRssKiB();
  uint64_t received = 0;
  auto start = std::chrono::steady_clock::now();
  // Stays in place if the loop ends without the completion handler having run, so that case counts
  // as a failure.
  std::string error = "did not finish";
  asio::co_spawn(asio::make_strand(io), transfer(client, ntohs(addr.sin_port), size, received),
                 [&](std::exception_ptr e, std::string result) {
                   error = e ? "exception" : result;
                   io.stop();  // idle connections would keep the loop alive
                 });
  io.run();
  // The server answers only after the whole upload, so this time covers both directions one after
  // the other. The rate printed below is one body over the total: 1024 MiB in 2 s gives about 537
  // MB/s.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long growthKiB = peakRssKiB() - rssBefore;
  server.join();
  ::close(listenFd);

  if (!error.empty() || received != size) {
    std::printf("FAILED: %s (received %llu of %llu bytes)\n", error.c_str(),
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(size));
    return 1;
  }
  std::printf(
      "upstream client, %llu MiB up and %llu MiB down: %.2f s, %.0f MB/s each way, "
      "peak memory growth %ld KiB\n",
      static_cast<unsigned long long>(mib), static_cast<unsigned long long>(mib), seconds,
      static_cast<double>(size) / 1e6 / seconds, growthKiB);
  // A buffered body would grow memory by about its own size.
  if (static_cast<uint64_t>(growthKiB) * 1024 > size / 8 && growthKiB > 64 * 1024) {
    // Reached only when growth exceeds both an eighth of the body and 64 MiB. At the default size
    // the eighth, 128 MiB, decides; below 512 MiB the fixed floor does, so ordinary allocations
    // don't fail a small run.
    std::printf("FAILED: memory grew with the body\n");
    return 1;
  }
  return 0;
}
