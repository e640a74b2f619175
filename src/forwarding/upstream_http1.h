#pragma once
// HTTP/1.1 on an upstream connection, without I/O: the request head the client writes, how its
// body is framed, and the incremental reading of response heads with the body framing they imply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/header_map.h"
#include "forwarding/upstream_client.h"

namespace vyx {

// Names the HTTP client in front of some of its error texts.
inline constexpr std::string_view kClientErrorTag = "net/http: ";
inline constexpr size_t kMaxResponseHeadBytes = 10485760;

Error taggedError(std::string_view text);

// The checks made before any connection is chosen: header names and values (only for http and
// https), the scheme, the method and the host, in that order.
Status checkOutgoingRequest(const OutgoingRequest& request);

// GET, HEAD, DELETE, OPTIONS, PROPFIND and SEARCH.
bool methodUsuallyLacksBody(std::string_view method);

// Whether the request goes only over HTTP/1.1: a Connection value with the token "upgrade" and a
// first Upgrade value of "websocket".
bool requiresHttp1(const HeaderMap& header);

// The request may be sent again after a connection loss: no body, and an idempotent method or an
// idempotency key.
bool isReplayable(const OutgoingRequest& request);

bool hasRequestBody(const OutgoingRequest& request);

// Whether the client asks the upstream for gzip itself (HTTP/1.1 rule).
bool shouldRequestGzip(const OutgoingRequest& request);

// The first Expect value holds "100-continue" and the request has a body and is HTTP/1.1 or later.
bool expectsContinue(const OutgoingRequest& request);

// How the request body goes on the wire.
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
  timedOut,  // nothing within 200 ms
};

// Whether the framing decision needs the probe first.
bool needsBodyProbe(const OutgoingRequest& request);

struct RequestFraming {
  BodyFraming body = BodyFraming::none;
  int64_t contentLength = 0;        // for BodyFraming::contentLength
  bool writeContentLength = false;  // a Content-Length line (a value of 0 for POST, PUT, PATCH)
};

RequestFraming decideRequestFraming(const OutgoingRequest& request, ProbeOutcome probe);

// Path and query of the request line: the path escaped afresh ("" -> "/"), then "?" and the raw
// query when there is one. The absolute form (for an HTTP proxy) puts scheme "://" host in front.
std::string requestTarget(const OutgoingRequest& request, bool absoluteForm = false);

// The Host line's value: the request's Host value without an IPv6 zone; a value that is not a valid
// host gives "" (on a direct route).
std::string hostLineValue(std::string_view host);

// The whole request head, up to and including the empty line. `extra` holds fields the client adds
// itself (Accept-Encoding, Proxy-Authorization), written after the request's own.
std::string composeRequestHead(const OutgoingRequest& request, const RequestFraming& framing,
                               const HeaderMap& extra, bool absoluteForm = false);

// A response head as read from the upstream.
struct ParsedResponseHead {
  int status = 0;
  std::string reason;
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap header;
};

// Reads one response head from bytes as they arrive; `limit` bytes at most before it is complete.
class ResponseHeadReader {
 public:
  enum class State { needMore, complete, failed };
  struct Step {
    State state = State::needMore;
    size_t used = 0;  // bytes of the input that belong to the head
  };

  explicit ResponseHeadReader(size_t limit = kMaxResponseHeadBytes) : limit_(limit) {}

  // Feed bytes that follow those fed before. Do not feed again after complete or failed.
  Step feed(std::string_view bytes);
  // The connection ended before the head was complete: the error to report.
  Error endOfInput() const;
  // Ready for the next head on the same connection (after an interim response).
  void reset();

  bool started() const { return total_ > 0; }
  const ParsedResponseHead& head() const { return head_; }
  ParsedResponseHead& head() { return head_; }
  const Error& error() const { return error_; }

 private:
  bool takeLine(std::string_view line);
  bool parseStatusLine(std::string_view line);
  bool addField(std::string_view line);
  bool fail(Error error);

  size_t limit_;
  size_t total_ = 0;   // bytes of this head taken so far
  std::string line_;   // the line being assembled
  std::string field_;  // the last field line, kept while continuation lines may follow
  bool sawStatus_ = false;
  ParsedResponseHead head_;
  Error error_;
};

enum class ResponseBodyKind { none, chunked, length, untilClose };

struct ResponseFramingResult {
  ResponseBodyKind kind = ResponseBodyKind::none;
  int64_t length = 0;          // for ResponseBodyKind::length
  int64_t contentLength = -1;  // the length reported with the head (-1: unknown)
  bool close = false;          // the connection cannot carry another exchange after this one
  std::vector<std::string> trailerNames;  // announced by Trailer (canonical), chunked bodies only
};

// Decides the framing of a final response's body (RFC 9112) and tidies the head the way the client
// hands it back: Transfer-Encoding, Trailer and a duplicated or overridden Content-Length removed,
// Pragma: no-cache mirrored into Cache-Control.
Result<ResponseFramingResult> frameResponse(std::string_view requestMethod, bool requestClose,
                                            ParsedResponseHead& head);

// `Pragma: no-cache` without Cache-Control gains `Cache-Control: no-cache`.
void fixPragmaCacheControl(HeaderMap& header);

// Bytes that arrived on an idle connection: a 408 status line is expected noise, anything else is
// logged.
bool is408Message(std::string_view bytes);

}  // namespace vyx
