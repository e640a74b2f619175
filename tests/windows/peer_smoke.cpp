// Links the peer logic with the Windows platform calls: asks who owns the connection named on the
// command line and where the process's executable is.
#include <cstdio>

#include "admission/peer.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: peer_smoke <client-ip> <client-port> <server-ip> <server-port>\n");
    return 2;
  }
  vyx::ConnectionEnds ends{argv[1], argv[2], argv[3], argv[4]};
  long long pid = vyx::getPIDFromClientPort(ends);
  std::printf("pid %lld\n", pid);
  if (pid != -1) std::printf("path %s\n", vyx::getProcessPath(pid).c_str());
  return pid == -1 ? 1 : 0;
}
