// The service's entry: command line, then the relay, the request handler and the throw-away
// certificate in that order, then the loopback listener and the event loops; serving runs until
// accepting fails.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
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

  // One event loop per core but one, each run by its own thread; new connections go to them in
  // turn and stay where they start. The first loop also accepts. The core left over is the client
  // program's: the requests we serve come from it, and a loop on every core only makes the loops
  // hand connections to each other while they compete with it. A desktop client's few connections
  // gain nothing from more loops than kMaxLoops.
  constexpr unsigned kMaxLoops = 4;
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned loopCount = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxLoops);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> loopExecutors;
  for (unsigned i = 0; i < loopCount; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    loopExecutors.push_back(loops.back()->get_executor());
  }
  auto listener = listenTcp(*loops.front(), address);
  if (!listener) logFatal("Listen error: " + listener.error().text);

  asio::co_spawn(*loops.front(), serveListener(*listener, *tls, handler, loopExecutors),
                 [](std::exception_ptr failure, Error error) {
                   if (failure) logFatal("http: serving failed");
                   logFatal(error.text);
                 });

  // The other loops run until the process ends (serving ends only with a fatal error).
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loopCount; ++i)
    threads.emplace_back([&io = *loops[i]] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  for (auto& thread : threads) thread.detach();
  loops.front()->run();
  logFatal("http: Server closed");
}
