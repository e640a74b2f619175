#pragma once
// A TCP socket bound to a free port on 127.0.0.1, for tests that need a listener of their own or
// a port nothing listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyx {

// Returns the socket; `address` gets the bound address and port. `reuseAddress` is set before the
// bind, as a listener that is restarted on the same port needs it.
inline int bindLoopback(sockaddr_in& address, bool reuseAddress = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (reuseAddress) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return fd;
}

// A loopback port nothing listens on (bound a moment, then released).
inline int unusedLoopbackPort() {
  sockaddr_in address;
  int fd = bindLoopback(address);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vyx
