#pragma once
// HTTP/2 on an upstream connection, without I/O: the fields a request is sent with, the fields it
// may not carry, the response head built from the fields that arrive, and the error texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/header_map.h"
#include "forwarding/upstream_client.h"

namespace vyx {

struct Http2Field {
  std::string name;
  std::string value;
  bool operator==(const Http2Field&) const = default;
};

// The connection-level fields HTTP/2 has no place for: an Upgrade (other than "chunked"), a
// Transfer-Encoding other than one empty or "chunked" value, a Connection other than one empty,
// "close" or "keep-alive" value.
Status checkHttp2ConnectionFields(const HeaderMap& header);

// Over HTTP/2 gzip is asked for unless the request has any Accept-Encoding or Range value (an empty
// one counts) or is a HEAD.
bool shouldRequestGzipOverHttp2(const OutgoingRequest& request);

// The request's header block: the pseudo-fields first, then the request's fields in lower case
// without the connection-level ones, then content-length and the added accept-encoding.
Result<std::vector<Http2Field>> http2RequestFields(const OutgoingRequest& request, bool addGzip);

// The size of a field as a header list limit counts it.
inline size_t headerListEntrySize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

// A response head (final or informational) as it arrived.
struct Http2ResponseHead {
  int status = 0;
  HeaderMap header;            // canonical names, pseudo-fields left out
  int64_t contentLength = -1;  // -1: unknown
  std::vector<std::string> trailerNames;
};

// `streamEnded`: the head closed the stream (no body follows).
Result<Http2ResponseHead> http2ResponseHead(const std::vector<Http2Field>& fields,
                                            bool isHeadRequest, bool streamEnded);

// "stream error: stream ID 3; REFUSED_STREAM; received from peer"
std::string http2StreamErrorText(int32_t streamId, uint32_t code, bool fromPeer);

// "http2: server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=NO_ERROR,
// debug=\"\""
std::string http2GoAwayText(int32_t lastStreamId, uint32_t code, std::string_view debug);

}  // namespace vyx
