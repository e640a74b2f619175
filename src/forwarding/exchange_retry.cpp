/*
 * Turns facts the caller gathered about a failed attempt into a verdict or a wait time; nothing
 * here sends, sleeps or counts attempts.
 */
#include "forwarding/exchange_retry.h"

#include <cmath>

#include "forwarding/upstream_client.h"

namespace vyx {

RetryDecision decideHttp1Retry(const Http1RetryFacts& failure, const RetryRequestFacts& request) {
  // A new connection that fails says something about the upstream, not about a stale connection.
  if (!failure.connReused) return RetryDecision::fail;
  bool repeat;
  // Checked before the other flags: the upstream saw nothing, so even a request that isn't
  // replayable may go again if it has no body.
  if (failure.nothingWritten) {
    repeat = !request.hasBody;
  } else {
    // Bytes may have gone out and been acted on, so only a replayable request repeats, and not
    // once response bytes arrived, unless the connection was closed idle.
    repeat = request.replayable && (failure.beforeResponse || failure.serverClosedIdle);
  }
  if (!repeat) return RetryDecision::fail;
  if (request.hasBody && request.bodyRead) return RetryDecision::cannotRewind;
  return RetryDecision::repeat;
}

Error cannotRewindError() {
  return taggedError("cannot rewind body after connection loss");
}

bool http2ShouldRetry(Http2FailureKind kind, bool hasBody) {
  switch (kind) {
    case Http2FailureKind::connUnusable:
      return true;
    case Http2FailureKind::goAwayUntaken:
    case Http2FailureKind::refusedStream:
    case Http2FailureKind::peerProtocolError:
      return !hasBody;
    case Http2FailureKind::other:
      break;
  }
  return false;
}

std::chrono::seconds http2RetryWait(int failedAttempt, double jitter) {
  if (failedAttempt <= 0) return std::chrono::seconds(0);
  double base = std::ldexp(1.0, failedAttempt - 1);
  // The cast truncates, so jitter shows only from base 16: index 5 with jitter 0.9 gives 16 +
  // 1.44, hence 17 s.
  return std::chrono::seconds(static_cast<long long>(base + base * 0.1 * jitter));
}

}  // namespace vyx
