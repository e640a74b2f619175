#pragma once
// When a failed exchange is sent again: the HTTP/1.1 rules for a connection lost under a request,
// and the HTTP/2 rules for streams the upstream turned away, with the waits between attempts.
#include <chrono>

#include "common/error.h"

namespace vyx {

// What is known about a failed HTTP/1.1 attempt.
struct Http1RetryFacts {
  bool connReused = false;        // the connection carried an exchange before this one
  bool nothingWritten = false;    // no byte of the request reached the connection
  bool beforeResponse = false;    // a read failed before the first byte of a response
  bool serverClosedIdle = false;  // the upstream had closed the connection while it lay idle
};

// What is known about the request at that moment.
struct RetryRequestFacts {
  bool hasBody = false;
  bool replayable = false;  // no body, and an idempotent method or an idempotency key
  bool bodyRead = false;    // some of the body was already taken from its stream
};

enum class RetryDecision {
  fail,          // hand the attempt's error back
  repeat,        // send the request again on another connection
  cannotRewind,  // it would be repeated, but its body is partly gone
};

RetryDecision decideHttp1Retry(const Http1RetryFacts& failure, const RetryRequestFacts& request);

// The request could not be repeated because its body was already read.
Error cannotRewindError();

// Why an HTTP/2 attempt failed, as far as retrying cares.
enum class Http2FailureKind {
  other,
  connUnusable,       // the connection could not start the stream; the request is untouched
  goAwayUntaken,      // the upstream sent GOAWAY without taking the stream
  refusedStream,      // RST_STREAM REFUSED_STREAM from the upstream
  peerProtocolError,  // RST_STREAM PROTOCOL_ERROR from the upstream
};

inline constexpr int kMaxHttp2Attempts = 8;

// Whether an attempt that failed this way is tried again. A request with a body only when the
// body is still untouched (connUnusable).
bool http2ShouldRetry(Http2FailureKind kind, bool hasBody);

// The wait after the attempt with the given index (0-based) failed: none after the first, then
// 1, 2, 4, 8, 16 and 32 s, each lengthened by `jitter` (0 <= jitter < 1) times 10 % and cut to
// whole seconds.
std::chrono::seconds http2RetryWait(int failedAttempt, double jitter);

}  // namespace vyx
