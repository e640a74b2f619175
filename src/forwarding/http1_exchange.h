#pragma once
// One exchange on one HTTP/1.1 connection to the upstream: the request head written, the body
// sent as it is read (held back for 100-continue, framed by length or in chunks), the response head
// read with interim responses passed on, and a body that reads the response straight from the
// connection and gives the connection back to the pool at its end.
#include <memory>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/cancel_signal.h"
#include "common/error.h"
#include "common/header_map.h"
#include "forwarding/upstream_client.h"
#include "forwarding/upstream_conn.h"
#include "forwarding/upstream_pool.h"
#include "http1/body_framing.h"

namespace vyx {

// The request head for the request, framed as decided; `extra` fields go after its own. The
// absolute form is for an HTTP proxy.
std::string requestHeadFor(const OutgoingRequest& request, const RequestFraming& framing,
                           const HeaderMap& extra, bool absoluteForm = false);

struct Http1Failure {
  Error error;
  bool nothingWritten = false;    // no byte of this request reached the connection
  bool beforeResponse = false;    // the read failed before any byte of a response
  bool serverClosedIdle = false;  // the upstream had closed the connection while it lay idle
  bool bodyRead = false;          // something was taken from the request body
};

struct Http1Outcome {
  std::optional<UpstreamResponse> response;
  Http1Failure failure;  // when there is no response
};

// Runs the exchange on `conn`. `extra` holds fields the client adds itself (Accept-Encoding,
// Proxy-Authorization), written after the request's own; `addedGzip` says that the client asked
// for gzip itself, so that a gzip body is handed on decoded.
//
// The response comes back as soon as its head is in. When the connection stays open, the request
// body goes on being sent meanwhile; the response body then owns that sending, stops it when it
// reaches its own end, and its closeAndWait() returns once the sending has ended. On every other
// way out nothing of the exchange runs any more when this returns.
awaitable<Http1Outcome> runHttp1Exchange(std::shared_ptr<UpstreamConn> conn,
                                         std::shared_ptr<ConnPool> pool, OutgoingRequest& request,
                                         const HeaderMap& extra, bool addedGzip,
                                         CancelSignal& cancel, const InterimCallback& onInterim);

}  // namespace vyx
