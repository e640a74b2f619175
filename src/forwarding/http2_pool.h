#pragma once
// The HTTP/2 connections to the upstream, by route (proxy, host and port: the connection key of the
// dial that opened them): requests on one route share a connection while it has room for another
// stream. Safe for use from several threads.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/cancel_signal.h"
#include "forwarding/http2_conn.h"
#include "forwarding/upstream_client.h"
#include "forwarding/upstream_conn.h"

namespace vyx {

struct Http2Outcome {
  bool noConnection = false;  // no connection on the route could take the request
  Result<UpstreamResponse> result;
};

class Http2ConnMap : public std::enable_shared_from_this<Http2ConnMap> {
 public:
  explicit Http2ConnMap(Http2Limits limits = {});
  ~Http2ConnMap();

  // Takes over a connection on which TLS agreed on "h2", under its own key. When a connection on
  // the same route can take new requests already, the new one is closed instead.
  void adopt(std::shared_ptr<UpstreamConn> conn, const asio::any_io_executor& executor);

  // A connection on the route with a stream reserved on it, or null when none has room.
  std::shared_ptr<Http2Conn> reserve(const ConnKey& route);

  // Runs the exchange on the route's connections, repeating a request the upstream turned away
  // (up to 8 attempts, waiting longer each time). Reports noConnection when no connection can take
  // it; the request is then still untouched.
  awaitable<Http2Outcome> roundTrip(const ConnKey& route, OutgoingRequest& request,
                                    CancelSignal& cancel, const InterimCallback& onInterim);

  size_t connectionCount(const ConnKey& route) const;

 private:
  void remove(const std::shared_ptr<Http2Conn>& conn);

  Http2Limits limits_;
  mutable std::mutex mutex_;
  std::map<ConnKey, std::vector<std::shared_ptr<Http2Conn>>> conns_;
};

}  // namespace vyx
