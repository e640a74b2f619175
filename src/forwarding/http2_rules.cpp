/*
 * Translates between the program's requests and responses and HTTP/2 field lists, and words the
 * stream and GOAWAY errors. Checking the connection-level fields is separate from building the
 * request's list, which drops them silently, so a caller that wants bad values refused has to run
 * the check as well. On the way back, the arrived fields become a head with a status, a length
 * where one can be believed, and the announced trailer names. The functions keep no state between
 * calls.
 */
#include "forwarding/http2_rules.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "forwarding/outgoing_request.h"
#include "http1/request_head.h"

namespace vyx {

namespace {

// Whether the field holds exactly one value and that value is one of `allowed` (letter case
// ignored); an absent field passes.
bool singleAllowedValue(const HeaderMap::Values* values,
                        std::initializer_list<std::string_view> allowed) {
  if (!values || values->empty()) return true;
  if (values->size() > 1) return false;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](std::string_view a) { return equalsIgnoreCase(values->front(), a); });
}

// A value that is the empty string still counts as present.
bool hasAnyValue(const HeaderMap& header, std::string_view name) {
  const HeaderMap::Values* values = header.values(name);
  return values && !values->empty();
}

// Fields that belong to one HTTP/1 connection, or that the pseudo-fields and the framing replace.
bool leftOutOfHttp2(std::string_view name) {
  // The comparison is exact, so it relies on names arriving in this capitalisation; lower-casing
  // happens only after this filter.
  return name == "Host" || name == "Content-Length" || name == "Connection" ||
         name == "Proxy-Connection" || name == "Transfer-Encoding" || name == "Upgrade" ||
         name == "Keep-Alive";
}

std::string_view errorCodeName(uint32_t code) {
  // The error code is the index, so the order must stay as it is: 7 gives REFUSED_STREAM, 13 is
  // the last entry, and 14 or more gives an empty name.
  static constexpr std::string_view names[] = {"NO_ERROR",
                                               "PROTOCOL_ERROR",
                                               "INTERNAL_ERROR",
                                               "FLOW_CONTROL_ERROR",
                                               "SETTINGS_TIMEOUT",
                                               "STREAM_CLOSED",
                                               "FRAME_SIZE_ERROR",
                                               "REFUSED_STREAM",
                                               "CANCEL",
                                               "COMPRESSION_ERROR",
                                               "CONNECT_ERROR",
                                               "ENHANCE_YOUR_CALM",
                                               "INADEQUATE_SECURITY",
                                               "HTTP_1_1_REQUIRED"};
  if (code < std::size(names)) return names[code];
  return {};
}

std::string errorCodeText(uint32_t code) {
  std::string_view name = errorCodeName(code);
  if (!name.empty()) return std::string(name);
  // The longest text is 21 characters plus 8 hex digits and the terminator, 30 bytes in all.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "unknown error code 0x%x", code);
  return buffer;
}

}  // namespace

Status checkHttp2ConnectionFields(const HeaderMap& header) {
  // Only the first Upgrade value is judged, though the error quotes them all. The two checks below
  // differ: they refuse a second value even if each one would be allowed alone, such as "close"
  // given twice.
  if (const HeaderMap::Values* upgrade = header.values("Upgrade");
      upgrade && !upgrade->empty() && !upgrade->front().empty() &&
      !equalsIgnoreCase(upgrade->front(), "chunked"))
    return makeError("http2: invalid Upgrade request header: " + quoteList(*upgrade));
  if (const HeaderMap::Values* te = header.values("Transfer-Encoding");
      !singleAllowedValue(te, {"", "chunked"}))
    return makeError("http2: invalid Transfer-Encoding request header: " + quoteList(*te));
  if (const HeaderMap::Values* connection = header.values("Connection");
      !singleAllowedValue(connection, {"", "close", "keep-alive"}))
    return makeError("http2: invalid Connection request header: " + quoteList(*connection));
  return {};
}

bool shouldRequestGzipOverHttp2(const OutgoingRequest& request) {
  // An Accept-Encoding that is present but empty stops the gzip request here, whereas
  // shouldRequestGzip, which looks at the first value's text, would still ask.
  return !hasAnyValue(request.header, "Accept-Encoding") && !hasAnyValue(request.header, "Range") &&
         request.method != "HEAD";
}

Result<std::vector<Http2Field>> http2RequestFields(const OutgoingRequest& request, bool addGzip) {
  std::string authority =
      hostLineValue(request.hostHeader.empty() ? request.host : request.hostHeader);
  if (authority.empty()) return makeError("http2: invalid Host header");

  std::vector<Http2Field> fields;
  // Six extra places: four pseudo-fields, content-length and accept-encoding.
  fields.reserve(request.header.size() + 6);
  // HTTP/2 requires the pseudo-fields before all regular ones. The method must also stay at index
  // 1, where it is read back below.
  fields.push_back({":authority", std::move(authority)});
  fields.push_back({":method", request.method.empty() ? "GET" : request.method});
  fields.push_back({":path", requestTarget(request)});
  fields.push_back({":scheme", request.scheme});

  for (const auto& [name, values] : request.header) {
    if (leftOutOfHttp2(name)) continue;
    std::string lower = toLowerAscii(name);
    if (name == "User-Agent") {
      // Only the first value goes, and an empty one means no user agent at all.
      std::string value(trimWhitespace(values.empty() ? std::string_view() : values.front()));
      if (!value.empty()) fields.push_back({std::move(lower), std::move(value)});
      continue;
    }
    // Each value becomes a field of its own; repeated values are not joined.
    for (const auto& value : values) fields.push_back({lower, std::string(trimWhitespace(value))});
  }

  // An unknown length is negative and passes neither condition below, so no content-length is
  // sent. Without a body the length is 0, which a POST, PUT or PATCH states and a GET leaves out.
  int64_t length = hasRequestBody(request) ? request.contentLength : 0;
  // Read from the list because an empty method has already become GET there. The view points into
  // the vector, so it must not be used after another push_back.
  std::string_view method = fields[1].value;
  if (length > 0 || (length == 0 && (method == "POST" || method == "PUT" || method == "PATCH")))
    fields.push_back({"content-length", std::to_string(length)});
  if (addGzip) fields.push_back({"accept-encoding", "gzip"});
  return fields;
}

Result<Http2ResponseHead> http2ResponseHead(const std::vector<Http2Field>& fields,
                                            bool isHeadRequest, bool streamEnded) {
  Http2ResponseHead head;
  bool sawStatus = false;
  for (const auto& [name, value] : fields) {
    if (name == ":status") {
      long long code = 0;
      // Three characters and a value of at least 100 leave 100 to 999; a sign would use up one
      // place and leave at most 99.
      if (value.size() != 3 || !parseInt64(value, code) || code < 100)
        return makeError("malformed response from server: invalid status " + quote(value));
      head.status = static_cast<int>(code);
      sawStatus = true;
      continue;
    }
    // Other pseudo-fields are skipped, so they never show up among the header fields.
    if (!name.empty() && name.front() == ':') continue;
    head.header.add(canonicalHeaderKey(name), value);
  }
  if (!sawStatus) return makeError("malformed response from server: missing status pseudo header");

  // Unlike HTTP/1 the length does not frame the body here, so a doubtful one is only not reported.
  if (const HeaderMap::Values* lengths = head.header.values("Content-Length");
      lengths && lengths->size() == 1) {
    // Text such as "+5", "-1" or "abc" leaves the length at -1 and does not fail the response.
    // Several Content-Length values do the same.
    const std::string& text = lengths->front();
    long long n = 0;
    if (!text.empty() && text.front() != '+' && text.front() != '-' && parseInt64(text, n) &&
        n >= 0)
      head.contentLength = n;
  } else if (!lengths && streamEnded && !isHeadRequest) {
    // No body can follow, so the length is known to be 0. A HEAD answer is left out because it
    // ends without a body whatever the length of the resource.
    head.contentLength = 0;
  }

  if (const HeaderMap::Values* trailer = head.header.values("Trailer")) {
    for (const auto& value : *trailer) {
      for (std::string_view element : listElements(value)) {
        std::string name = canonicalHeaderKey(element);
        // Names are compared in canonical form, so "x-sum" and "X-Sum" are kept once, in order of
        // first appearance.
        if (std::find(head.trailerNames.begin(), head.trailerNames.end(), name) ==
            head.trailerNames.end())
          head.trailerNames.push_back(std::move(name));
      }
    }
  }
  return head;
}

// Both error texts put the code through errorCodeText, so a code outside the table appears in hex.
std::string http2StreamErrorText(int32_t streamId, uint32_t code, bool fromPeer) {
  std::string text =
      "stream error: stream ID " + std::to_string(streamId) + "; " + errorCodeText(code);
  if (fromPeer) text += "; received from peer";
  return text;
}

std::string http2GoAwayText(int32_t lastStreamId, uint32_t code, std::string_view debug) {
  return "http2: server sent GOAWAY and closed the connection; LastStreamID=" +
         std::to_string(lastStreamId) + ", ErrCode=" + errorCodeText(code) +
         ", debug=" + quote(debug);
}

}  // namespace vyx
