/*
 * Turns the bytes of a request head, fed in pieces of any size, into a RequestHead. feed cuts out
 * lines and keeps an unfinished one in pendingLine_; takeLine gives the first line to
 * readRequestLine and the rest to the field reader. The empty line that ends the fields runs
 * finishHead, which checks the head as a whole and settles the body framing. The first problem
 * found is kept in error_ and ends the reading, and ownAnswerFor turns it into the complete
 * response to send.
 */
#include "endpoint/request_head.h"

#include <cstring>

#include "common/url.h"

namespace vyx {

namespace {

// The decoded host of a request target, checked the way URL parsing checks it, so that the same
// requests pass here as through any server that parses its targets as URLs.
bool parseRequestTarget(std::string_view raw, std::string& host) {
  auto url = parseRequestUri(raw);
  if (!url) return false;
  host = std::move(url->host);
  return true;
}

// Digits only, below 2^63.
bool parseContentLength(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
  }
  out = static_cast<int64_t>(value);
  return true;
}

// No Content-Length is sent: the body of such an answer ends with the connection, which
// Connection: close announces.
constexpr std::string_view kErrorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string errorAnswer(std::string_view status, std::string_view body) {
  std::string out;
  // 9 is the length of "HTTP/1.1 ".
  out.reserve(9 + status.size() + kErrorFields.size() + body.size());
  out.append("HTTP/1.1 ").append(status).append(kErrorFields).append(body);
  return out;
}

// The detail appears in both the status line and the body, as in "400 Bad Request: malformed Host
// header".
std::string detailAnswer(std::string_view code, std::string_view reason, std::string_view detail) {
  std::string status;
  status.append(code).append(" ").append(reason).append(": ").append(detail);
  return errorAnswer(status, status);
}

}  // namespace

// After a POST up to four stray CR or LF bytes, such as two CRLF pairs, are skipped before the
// request line. They do not count as the start of a request.
RequestHeadReader::RequestHeadReader(bool previousWasPost)
    : skippableCrLf_(previousWasPost ? 4 : 0) {}

bool RequestHeadReader::started() const {
  return started_;
}

RequestHeadReader::Step RequestHeadReader::feed(std::string_view bytes) {
  // Once the head is over, further calls repeat the result and consume 0 bytes, so body bytes stay
  // with the caller.
  if (finished_) return {error_ == HeadError::none ? HeadStatus::complete : HeadStatus::failed, 0};
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (!started_) {
      char c = bytes[pos];
      if (skippableCrLf_ > 0 && (c == '\r' || c == '\n')) {
        --skippableCrLf_;
        ++pos;
        continue;
      }
      started_ = true;
    }
    // Only the new bytes are searched, so a long line fed in pieces costs linear time.
    const char* nl =
        static_cast<const char*>(std::memchr(bytes.data() + pos, '\n', bytes.size() - pos));
    if (!nl) {
      pendingLine_.append(bytes.substr(pos));
      pos = bytes.size();
      break;
    }
    size_t end = static_cast<size_t>(nl - bytes.data());
    std::string_view line = bytes.substr(pos, end - pos);
    if (!pendingLine_.empty()) {
      pendingLine_.append(line);
      line = pendingLine_;
    }
    pos = end + 1;
    // Stripped after joining, because the CR may have come in an earlier piece than its LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool done = takeLine(line);
    // Only now, since line may be a view into pendingLine_.
    pendingLine_.clear();
    if (done) {
      finished_ = true;
      return {error_ == HeadError::none ? HeadStatus::complete : HeadStatus::failed, pos};
    }
  }
  return {HeadStatus::needMore, pos};
}

// Input that stops inside a head makes it malformed. If no request had begun, the result stays
// HeadError::none, so a connection closed between requests is no error.
HeadError RequestHeadReader::endOfInput() {
  if (!finished_ && started_) {
    finished_ = true;
    error_ = HeadError::malformed;
  }
  return error_;
}

// Returns true when the head is over, whether complete or refused; error_ tells which.
bool RequestHeadReader::takeLine(std::string_view line) {
  if (!sawRequestLine_) {
    sawRequestLine_ = true;
    if (readRequestLine(line)) return false;
    error_ = HeadError::malformed;
    return true;
  }
  switch (fields_.line(line)) {
    case FieldLineReader::Outcome::more:
      return false;
    case FieldLineReader::Outcome::malformed:
      error_ = HeadError::malformed;
      return true;
    case FieldLineReader::Outcome::end:
      finishHead();
      return true;
  }
  return true;
}

bool RequestHeadReader::readRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The version takes everything after the second space, so "GET /a b HTTP/1.1" yields "b
  // HTTP/1.1", which fails the length check of 8.
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return false;
  // Other single-digit versions pass here, so HTTP/3.0 gets as far as finishHead and is refused
  // there as unsupported, not as malformed.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return false;
  // An authority-form CONNECT target is read as the authority of an http URL.
  bool ok = method == "CONNECT" && !target.starts_with("/")
                ? parseRequestTarget("http://" + std::string(target), targetHost_)
                : parseRequestTarget(target, targetHost_);
  if (!ok) return false;
  head_.method = method;
  head_.target = target;
  head_.versionMajor = version[5] - '0';
  head_.versionMinor = version[7] - '0';
  head_.http2Preface = method == "PRI" && target == "*" && version == "HTTP/2.0";
  return true;
}

// The order of the checks picks the answer when several fail: an HTTP/2.0 request with
// Transfer-Encoding: gzip, for example, is refused for the coding, not the version.
void RequestHeadReader::finishHead() {
  RequestHead& h = head_;
  h.header = std::move(fields_.fields());
  HeaderMap& header = h.header;

  const HeaderMap::Values* hosts = header.values("Host");
  if (hosts && hosts->size() > 1) {
    error_ = HeadError::malformed;
    return;
  }
  // The host in the target wins over the Host field: an absolute target naming host a, sent with
  // "Host: b", gives a.
  h.host = !targetHost_.empty() ? targetHost_ : hosts ? hosts->front() : std::string();

  // Body framing. Only one plain "chunked" coding is understood; anything else could be read
  // differently by another hop, so it is refused rather than guessed at.
  bool http11 = h.versionMajor > 1 || (h.versionMajor == 1 && h.versionMinor >= 1);
  if (const HeaderMap::Values* te = header.values("Transfer-Encoding")) {
    bool chunked = te->size() == 1 && equalsIgnoreCase(te->front(), "chunked");
    if (http11 && !chunked) {
      error_ = HeadError::unsupportedTransferEncoding;
      return;
    }
    // Below HTTP/1.1 the field has no effect: it is removed, and Content-Length decides.
    h.chunked = http11;
    header.del("Transfer-Encoding");
  }
  if (h.chunked) {
    header.del("Content-Length");
    h.contentLength = -1;
  } else if (HeaderMap::Values* lengths = header.values("Content-Length")) {
    // Repeated lengths pass if they agree after trimming: "5" and " 5" become one field, "5" and
    // "6" are malformed.
    std::string_view first = trimWhitespace(lengths->front());
    for (const std::string& other : *lengths) {
      if (trimWhitespace(other) != first) {
        error_ = HeadError::malformed;
        return;
      }
    }
    if (!parseContentLength(first, h.contentLength)) {
      error_ = HeadError::malformed;
      return;
    }
    // first views the stored value that set replaces, so a copy is passed.
    if (lengths->size() > 1) header.set("Content-Length", std::string(first));
  } else {
    h.contentLength = 0;
  }

  if (h.versionMajor != 1 && !h.http2Preface) {
    error_ = HeadError::unsupportedVersion;
    return;
  }
  if (http11 && !hosts && h.method != "CONNECT" && !h.http2Preface) {
    error_ = HeadError::missingHost;
    return;
  }
  if (hosts) {
    for (unsigned char c : hosts->front()) {
      if (!isHostValueByte(c)) {
        error_ = HeadError::malformedHost;
        return;
      }
    }
  }
  for (const auto& field : header) {
    if (!isToken(field.first)) {
      error_ = HeadError::invalidHeaderName;
      return;
    }
  }
  // Removed last, because the checks above read the value through hosts; h.host keeps the
  // effective host.
  header.del("Host");

  h.wantsClose = header.hasToken("Connection", "close");
  h.wantsHttp10KeepAlive = h.versionMajor == 1 && h.versionMinor == 0 &&
                           listHasToken(header.get("Connection"), "keep-alive");
  if (h.http2Preface) {
    // The preface carries no body; whatever follows is HTTP/2 framing the handler may take over.
    h.chunked = false;
    h.contentLength = 0;
    h.wantsClose = true;
  }
}

std::string ownAnswerFor(HeadError error) {
  switch (error) {
    case HeadError::none:
      return {};
    case HeadError::malformed:
      return errorAnswer("400 Bad Request", "400 Bad Request");
    case HeadError::missingHost:
      return detailAnswer("400", "Bad Request", "missing required Host header");
    case HeadError::malformedHost:
      return detailAnswer("400", "Bad Request", "malformed Host header");
    case HeadError::invalidHeaderName:
      return detailAnswer("400", "Bad Request", "invalid header name");
    case HeadError::unsupportedVersion:
      return detailAnswer("505", "HTTP Version Not Supported", "unsupported protocol version");
    case HeadError::unsupportedTransferEncoding:
      return errorAnswer("501 Not Implemented", "Unsupported transfer encoding");
  }
  return {};
}

std::string requestHeaderFieldsTooLargeAnswer() {
  return errorAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
}

}  // namespace vyx
