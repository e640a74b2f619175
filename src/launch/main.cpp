// The service's entry: command line, then the relay, the request handler and the throw-away
// certificate in that order, then the loopback listener; serving runs until accepting fails.
#include <cstdint>
#include <vector>

#include "admission/handle_request.h"
#include "admission/platform/platform.h"
#include "common/log.h"
#include "common/system.h"
#include "endpoint/certificate.h"
#include "endpoint/server.h"
#include "endpoint/tls_server.h"
#include "forwarding/relay.h"
#include "launch/launch_settings.h"

using namespace vyx;

int main(int argc, char** argv) {
  prepareProcess();

  auto parsed = parseCommandLine(commandLineArguments(argc, argv));
  if (!parsed) logFatal(parsed.error().text);
  const LaunchSettings settings = std::move(parsed).value();

  // One client for the life of the process, never shut down.
  static UpstreamClient upstreamClient;
  static const Relay relay(settings.upstream, upstreamClient);
  static const AdmissionSettings admission{settings.token, settings.targetPid};
  // The launch process's own descriptors are searched first for the owner of a new connection.
  if (settings.targetPid > 0 && settings.targetPid <= UINT32_MAX)
    platform::systemPeerPlatform().preferOwner(static_cast<uint32_t>(settings.targetPid));
  static const RequestHandler relayHandler = [](ResponseWriter& w, Request& r) {
    return relay.serve(w, r);
  };
  auto handler = std::make_shared<const RequestHandler>(
      [](ResponseWriter& w, Request& r) { return handleRequest(admission, relayHandler, w, r); });

  auto credential = generateTLSCert();
  if (!credential) logFatal("Cert error: " + credential.error().text);

  const std::string address = "127.0.0.1:" + settings.port;
  auto tls = makeServerTlsContext(*credential);
  if (!tls) logFatal("Cert error: " + tls.error().text);

  // One thread serves every connection: a request costs a handful of system calls, and handing
  // work between threads (wake-ups, lock traffic) would cost more than the second core gives.
  asio::io_context io(1);
  auto listener = listenTcp(io, address);
  if (!listener) logFatal("Listen error: " + listener.error().text);

  asio::co_spawn(io, serveListener(*listener, *tls, handler),
                 [](std::exception_ptr failure, Error error) {
                   if (failure) logFatal("http: serving failed");
                   logFatal(error.text);
                 });

  io.run();
  logFatal("http: Server closed");
}
