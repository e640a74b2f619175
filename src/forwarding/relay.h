#pragma once
// Turns each admitted request into a request for the one upstream URL, runs it through the
// UpstreamClient and streams the answer back.
#include "common/http.h"
#include "common/url.h"
#include "forwarding/upstream_client.h"

namespace vyx {

class Relay {
 public:
  Relay(Url upstream, UpstreamClient& client);

  // Handles one admitted request to the end: a complete answer, the 502 error answer, a protocol
  // switch on the taken-over connection, or the abort signal.
  awaitable<void> serve(ResponseWriter& writer, Request& request) const;

 private:
  Url upstream_;
  UpstreamClient& client_;
};

}  // namespace vyx
