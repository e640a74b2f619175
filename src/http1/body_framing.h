#pragma once
// How message bodies are framed (RFC 9112 section 6): Content-Length, the decisions a server makes
// for the request bodies it reads, and those a client makes for the request bodies it sends and the
// response bodies it reads. (A server's framing of its responses is the endpoint's head composer.)
// No I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/header_map.h"
#include "http1/response_head.h"

namespace vyx {

// A Content-Length value: decimal digits only, below 2^63. Anything else (empty, a sign, spaces, a
// list, a value too large) is none.
std::optional<int64_t> parseContentLength(std::string_view text);

// ---- request bodies, as a server reads them ----

struct IncomingBody {
  int64_t contentLength = 0;  // -1 when chunked
  bool chunked = false;
};
enum class IncomingBodyError { none, malformed, unsupportedTransferEncoding };

// HTTP/1.0 ignores Transfer-Encoding; from HTTP/1.1 on only one "chunked" coding is understood, and
// it wins over Content-Length; several Content-Length fields must agree. The map is tidied:
// Transfer-Encoding removed, Content-Length removed under chunking or collapsed into one.
IncomingBodyError frameIncomingBody(bool http11, HeaderMap& header, IncomingBody& body);

// ---- request bodies, as a client sends them ----

// GET, HEAD, DELETE, OPTIONS, PROPFIND and SEARCH.
bool methodUsuallyLacksBody(std::string_view method);

enum class BodyFraming {
  none,           // no body bytes at all
  contentLength,  // exactly `contentLength` bytes
  chunked,        // Transfer-Encoding: chunked
  raw,            // unknown length without chunking (CONNECT): copied until the body ends
};

// Outcome of reading ahead up to one byte of a body of unknown length (GET-like methods).
enum class ProbeOutcome {
  notRun,    // no probe was needed
  empty,     // the body ended within the wait: sent as no body
  data,      // a byte (or a read error) arrived within the wait
  timedOut,  // nothing within the wait
};

// Whether the framing of a body of `bodyLength` (0 none, -1 unknown) needs the probe first.
bool needsBodyProbe(std::string_view method, int64_t bodyLength);

struct RequestFraming {
  BodyFraming body = BodyFraming::none;
  int64_t contentLength = 0;        // for BodyFraming::contentLength
  bool writeContentLength = false;  // a Content-Length line (a value of 0 for POST, PUT, PATCH)
};

// `method` "" counts as GET; `bodyLength` 0 means no body, -1 unknown.
RequestFraming decideRequestFraming(std::string_view method, int64_t bodyLength,
                                    ProbeOutcome probe);

// ---- response bodies, as a client reads them ----

enum class ResponseBodyKind { none, chunked, length, untilClose };

struct ResponseFraming {
  ResponseBodyKind kind = ResponseBodyKind::none;
  int64_t length = 0;          // for ResponseBodyKind::length
  int64_t contentLength = -1;  // the length reported with the head (-1: unknown)
  bool close = false;          // the connection cannot carry another exchange after this one
  std::vector<std::string> trailerNames;  // announced by Trailer (canonical), chunked bodies only
};

// Decides the framing of a final response's body and tidies the head the way a client hands it
// on: Transfer-Encoding, Trailer and a duplicated or overridden Content-Length removed.
Result<ResponseFraming> frameResponse(std::string_view requestMethod, bool requestClose,
                                      ParsedResponseHead& head);

}  // namespace vyx
