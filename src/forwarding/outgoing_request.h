#pragma once
// What the upstream client checks and decides about a request before and while it runs it,
// whichever protocol carries it. No I/O.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/header_map.h"
#include "forwarding/upstream_client.h"

namespace vyx {

// The checks made before any connection is chosen: header names and values (only for http and
// https), the scheme, the method and the host, in that order.
Status checkOutgoingRequest(const OutgoingRequest& request);

// The method, an empty one being GET.
std::string_view methodOf(const OutgoingRequest& request);

// Whether the request goes only over HTTP/1.1: a Connection value with the token "upgrade" and a
// first Upgrade value of "websocket".
bool requiresHttp1(const HeaderMap& header);

bool hasRequestBody(const OutgoingRequest& request);

// The length the body goes with: 0 without a body, -1 when unknown.
int64_t bodyLengthOf(const OutgoingRequest& request);

// The request may be sent again after a connection loss: no body, and an idempotent method or an
// idempotency key.
bool isReplayable(const OutgoingRequest& request);

// Whether the client asks the upstream for gzip itself (HTTP/1.1 rule).
bool shouldRequestGzip(const OutgoingRequest& request);

// The first Expect value holds "100-continue" and the request has a body and is HTTP/1.1 or later.
bool expectsContinue(const OutgoingRequest& request);

// Path and query of the request line: the path escaped afresh ("" -> "/"), then "?" and the raw
// query when there is one. The absolute form (for an HTTP proxy) puts scheme "://" host in front.
std::string requestTarget(const OutgoingRequest& request, bool absoluteForm = false);

}  // namespace vyx
