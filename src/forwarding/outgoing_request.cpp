/*
 * Answers questions about a request from its fields alone, without changing it: whether it is
 * acceptable, which protocol it needs, whether it may be repeated and what its target looks like.
 * The answers on body length, replay and "100-continue" all rest on hasRequestBody, so a change
 * there shifts them together.
 */
#include "forwarding/outgoing_request.h"

#include "common/text.h"
#include "common/url.h"
#include "http1/field_lines.h"
#include "http1/request_head.h"

namespace vyx {

Status checkOutgoingRequest(const OutgoingRequest& request) {
  bool isHttp = request.scheme == "http" || request.scheme == "https";
  if (isHttp) {
    for (const auto& [name, values] : request.header) {
      if (!isToken(name)) return taggedError("invalid header field name " + quote(name));
      for (const auto& value : values)
        if (!allFieldValueBytes(value))
          return taggedError("invalid header field value for " + quote(name));
    }
  }
  // For other schemes the header loop is skipped, so this error is reported even if the header is
  // bad too.
  if (!isHttp) return makeError("unsupported protocol scheme " + quote(request.scheme));
  if (!request.method.empty() && !isToken(request.method))
    return taggedError("invalid method " + quote(request.method));
  if (request.host.empty()) return makeError("http: no Host in request URL");
  return {};
}

std::string_view methodOf(const OutgoingRequest& request) {
  return request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
}

bool requiresHttp1(const HeaderMap& header) {
  return header.hasToken("Connection", "upgrade") &&
         equalsIgnoreCase(firstValue(header, "Upgrade"), "websocket");
}

bool hasRequestBody(const OutgoingRequest& request) {
  // An unknown length of -1 counts as a body, while a body object with length 0 counts as none.
  return request.body != nullptr && request.contentLength != 0;
}

int64_t bodyLengthOf(const OutgoingRequest& request) {
  return hasRequestBody(request) ? request.contentLength : 0;
}

bool isReplayable(const OutgoingRequest& request) {
  // A body rules out a replay even for a GET or a request with an idempotency key.
  if (hasRequestBody(request)) return false;
  std::string_view method = methodOf(request);
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE") return true;
  return request.header.has("Idempotency-Key") || request.header.has("X-Idempotency-Key");
}

bool shouldRequestGzip(const OutgoingRequest& request) {
  return firstValue(request.header, "Accept-Encoding").empty() &&
         firstValue(request.header, "Range").empty() && request.method != "HEAD";
}

bool expectsContinue(const OutgoingRequest& request) {
  // 1.1 and 2.0 pass, 1.0 does not.
  bool atLeast11 =
      request.versionMajor > 1 || (request.versionMajor == 1 && request.versionMinor >= 1);
  return atLeast11 && hasRequestBody(request) &&
         listHasToken(firstValue(request.header, "Expect"), "100-continue");
}

std::string requestTarget(const OutgoingRequest& request, bool absoluteForm) {
  std::string target = escapePath(request.path);
  if (target.empty()) target = "/";
  // forceQuery keeps a bare question mark: path "/a" with an empty query becomes "/a?".
  if (request.forceQuery || !request.rawQuery.empty()) {
    target += '?';
    target += request.rawQuery;
  }
  if (absoluteForm)
    target = request.scheme + "://" +
             hostLineValue(request.hostHeader.empty() ? request.host : request.hostHeader) + target;
  return target;
}

}  // namespace vyx
