// The admitted client for the tests under wine: a Windows process, named with the allowed
// fragment, that sends one request to the service over TLS and prints the answer.
//
// It prints "pid <its process ID>" first, so that the service can be started with that PID, then
// reads one line "<port> <request bytes in hex>" from standard input, connects to
// 127.0.0.1:<port>, sends the request and copies everything the service answers, up to the close
// of the connection, to standard output. The request should ask for the connection to close.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock headers, which must come first.
#include <fcntl.h>
#include <io.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "hex.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "asset client: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  std::printf("pid %lu\n", GetCurrentProcessId());
  std::fflush(stdout);

  std::string port, hex;
  if (!(std::cin >> port >> hex)) return fail("expected a line \"<port> <request in hex>\"");
  auto request = bytesFromHex(hex);
  if (!request) return fail("the request is not hexadecimal");

  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return fail("no Winsock");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* address = nullptr;
  if (getaddrinfo("127.0.0.1", port.c_str(), &hints, &address) != 0) return fail("bad port");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET ||
      connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0)
    return fail("cannot connect");
  freeaddrinfo(address);

  // The service's certificate is made at its start; there is nothing to check it against.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, static_cast<int>(s));
  if (SSL_connect(ssl) != 1) return fail("TLS handshake failed");
  size_t written = 0;
  if (SSL_write_ex(ssl, request->data(), request->size(), &written) != 1)
    return fail("cannot send the request");

  char buffer[16384];
  size_t n = 0;
  while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) std::fwrite(buffer, 1, n, stdout);
  std::fflush(stdout);
  SSL_free(ssl);
  SSL_CTX_free(context);
  closesocket(s);
  WSACleanup();
  return 0;
}
