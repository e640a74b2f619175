/*
 * Turns arriving bytes into a checked request head, and composes the heads a client sends. On the
 * reading side, feed cuts the bytes into lines; takeLine sends the first one to readRequestLine
 * and the rest to the field reader, whose end outcome runs finishHead. The first failure is stored
 * in error_ and ends the reading, and ownAnswerFor turns it into a complete response. The writing
 * side keeps no state: writeRequestHead puts Host and the framing line first and then copies the
 * caller's other fields.
 */
#include "http1/request_head.h"

#include <algorithm>

#include "common/idna.h"
#include "common/url.h"
#include "http1/status.h"

namespace vyx {

namespace {

// The decoded host of a request target, checked the way URL parsing checks it, so that the same
// requests pass here as through any server that parses its targets as URLs.
bool parseRequestTarget(std::string_view raw, std::string& host) {
  // A path with no escapes and no control bytes always parses, to no host: the common target
  // skips building a URL.
  if (!raw.empty() && raw.front() == '/' &&
      std::none_of(raw.begin(), raw.end(),
                   [](unsigned char c) { return c == '%' || c < 0x20 || c == 0x7f; })) {
    // An empty host makes finishHead fall back on the Host field.
    host.clear();
    return true;
  }
  auto url = parseRequestUri(raw);
  if (!url) return false;
  host = std::move(url->host);
  return true;
}

// The leading CRLF ends the status line and the last one is the empty line, so the body can follow
// directly. Without a Content-Length, the close marks where the body ends.
constexpr std::string_view kErrorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string errorAnswer(std::string_view status, std::string_view body) {
  std::string out;
  // 9 is the length of "HTTP/1.1 ".
  out.reserve(9 + status.size() + kErrorFields.size() + body.size());
  out.append("HTTP/1.1 ").append(status).append(kErrorFields).append(body);
  return out;
}

// "400 Bad Request"
std::string codeAndPhrase(int code) {
  return std::to_string(code) + " " + std::string(reasonPhrase(code));
}

// The status line's text is repeated as the body.
std::string plainAnswer(int code) {
  std::string status = codeAndPhrase(code);
  return errorAnswer(status, status);
}

// The detail goes into the status line as well as the body, so "400 Bad Request: invalid header
// name" appears twice.
std::string detailAnswer(int code, std::string_view detail) {
  std::string status = codeAndPhrase(code);
  status.append(": ").append(detail);
  return errorAnswer(status, status);
}

}  // namespace

RequestHeadReader::RequestHeadReader(bool previousWasPost)
    : skippableCrLf_(previousWasPost ? 4 : 0) {}

RequestHeadReader::Step RequestHeadReader::feed(std::string_view bytes) {
  if (finished_) return {error_ == HeadError::none ? HeadStatus::complete : HeadStatus::failed, 0};
  size_t pos = 0;
  while (pos < bytes.size()) {
    // The allowance is a member, so it also holds when the CR and LF bytes arrive in separate
    // pieces. A fifth one is no longer skipped: it starts the request, is read as an empty request
    // line and fails as malformed.
    if (!started_) {
      char c = bytes[pos];
      if (skippableCrLf_ > 0 && (c == '\r' || c == '\n')) {
        --skippableCrLf_;
        ++pos;
        continue;
      }
      started_ = true;
    }
    std::optional<std::string_view> line = lines_.next(bytes, pos);
    if (!line) break;
    // At the end of the piece the following byte is unknown, and the field reader then holds the
    // field until the next line shows whether it is continued.
    const int next =
        pos < bytes.size() ? static_cast<unsigned char>(bytes[pos]) : FieldLineReader::kNextUnknown;
    if (takeLine(*line, next)) {
      finished_ = true;
      return {error_ == HeadError::none ? HeadStatus::complete : HeadStatus::failed, pos};
    }
  }
  return {HeadStatus::needMore, pos};
}

HeadError RequestHeadReader::endOfInput() {
  if (!finished_ && started_) {
    finished_ = true;
    error_ = HeadError::malformed;
  }
  return error_;
}

// The two results run opposite ways: a request line that parses gives true from readRequestLine
// but false here, because the fields are still to come.
bool RequestHeadReader::takeLine(std::string_view line, int next) {
  if (!sawRequestLine_) {
    sawRequestLine_ = true;
    if (readRequestLine(line)) return false;
    error_ = HeadError::malformed;
    return true;
  }
  switch (fields_.line(line, next)) {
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

// Splits at the first two spaces only, so a further space ends up in the version: "GET /a b
// HTTP/1.1" gives the ten-byte version "b HTTP/1.1" and is refused. head_ is filled only after all
// checks have passed.
bool RequestHeadReader::readRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return false;
  // The length is tested first to keep the indexes in range. Any two digits pass, so "HTTP/3.0"
  // gets as far as finishHead and is answered with 505 instead of 400.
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

// The order of the checks decides the answer when several things are wrong: an HTTP/3.0 head with
// two Host fields is malformed, not an unsupported version.
void RequestHeadReader::finishHead() {
  RequestHead& h = head_;
  h.header = std::move(fields_.fields());
  HeaderMap& header = h.header;

  const HeaderMap::Values* hosts = header.values("Host");
  if (hosts && hosts->size() > 1) {
    error_ = HeadError::malformed;
    return;
  }
  // The host named by the target wins: target host "a" with Host "b" gives "a".
  h.host = !targetHost_.empty() ? targetHost_ : hosts ? hosts->front() : std::string();

  bool http11 = h.versionMajor > 1 || (h.versionMajor == 1 && h.versionMinor >= 1);
  IncomingBody body;
  switch (frameIncomingBody(http11, header, body)) {
    case IncomingBodyError::none:
      break;
    case IncomingBodyError::malformed:
      error_ = HeadError::malformed;
      return;
    case IncomingBodyError::unsupportedTransferEncoding:
      error_ = HeadError::unsupportedTransferEncoding;
      return;
  }
  h.contentLength = body.contentLength;
  h.chunked = body.chunked;

  if (h.versionMajor != 1 && !h.http2Preface) {
    error_ = HeadError::unsupportedVersion;
    return;
  }
  // Only a missing field fails here; a Host field with an empty value passes this check and the
  // byte check below.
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
  // kRequestFieldRules lets names with a space through the field reader, and this loop is where
  // they are refused under their own error.
  for (const auto& field : header) {
    if (!isToken(field.first)) {
      error_ = HeadError::invalidHeaderName;
      return;
    }
  }
  // Deleted only after the last use of hosts, which points into this map.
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
      return plainAnswer(400);
    case HeadError::missingHost:
      return detailAnswer(400, "missing required Host header");
    case HeadError::malformedHost:
      return detailAnswer(400, "malformed Host header");
    case HeadError::invalidHeaderName:
      return detailAnswer(400, "invalid header name");
    case HeadError::unsupportedVersion:
      return detailAnswer(505, "unsupported protocol version");
    case HeadError::unsupportedTransferEncoding:
      return errorAnswer(codeAndPhrase(501), "Unsupported transfer encoding");
  }
  return {};
}

std::string requestHeaderFieldsTooLargeAnswer() {
  return plainAnswer(431);
}

// ---- writing ----

std::string hostLineValue(std::string_view host) {
  std::string out(host);
  // A name outside ASCII goes in its "xn--" form.
  if (std::any_of(out.begin(), out.end(), [](unsigned char c) { return c >= 0x80; })) {
    // Only the name is converted; the port is set aside and joined on again. If the split fails,
    // the whole text is taken as the name.
    std::string_view name = host, port;
    if (!splitHostPort(host, name, port)) {
      name = host;
      port = {};
    }
    auto ascii = asciiHostName(name);
    // The caller still writes the Host line, with an empty value.
    if (!ascii) return std::string();
    out = port.empty() ? *ascii : *ascii + ":" + std::string(port);
  }
  for (unsigned char c : out)
    if (!isHostValueByte(c)) return std::string();
  // An IPv6 zone never leaves this machine.
  if (!out.empty() && out.front() == '[') {
    // The search for the zone runs backwards from the bracket and the bracket stays: "[a%b]:80"
    // has close 4 and zone 2, two bytes go, and "[a]:80" is left.
    size_t close = out.rfind(']');
    if (close != std::string::npos) {
      size_t zone = out.rfind('%', close);
      if (zone != std::string::npos) out.erase(zone, close - zone);
    }
  }
  return out;
}

std::string writeRequestHead(const OutgoingHead& head) {
  static const HeaderMap kNone;
  const HeaderMap& header = head.header ? *head.header : kNone;
  std::string out;
  out.reserve(256);
  out.append(head.method.empty() ? std::string_view("GET") : head.method);
  out += ' ';
  out.append(head.target);
  out += " HTTP/1.1\r\nHost: ";
  out += hostLineValue(head.host);
  out += "\r\n";

  std::string_view userAgent = trimWhitespace(firstValue(header, "User-Agent"));
  if (!userAgent.empty()) {
    out.append("User-Agent: ");
    appendCleanFieldValue(out, userAgent);
    out.append("\r\n");
  }
  // The request's own Connection field is copied further down, so a "close" in its first value is
  // not announced twice.
  if (head.close && !listHasToken(firstValue(header, "Connection"), "close"))
    out += "Connection: close\r\n";
  const RequestFraming& framing = head.framing;
  if (framing.writeContentLength) {
    out += "Content-Length: ";
    // A body framed as none gives "Content-Length: 0" here.
    out += std::to_string(framing.body == BodyFraming::contentLength ? framing.contentLength : 0);
    out += "\r\n";
  } else if (framing.body == BodyFraming::chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // Host, User-Agent and the framing were settled above; copying them from the map could repeat or
  // contradict those lines.
  appendFieldLines(out, header,
                   {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  // Nothing is skipped here, so a Host or framing field in extra would go out beside the one
  // already written.
  if (head.extra) appendFieldLines(out, *head.extra);
  out += "\r\n";
  return out;
}

}  // namespace vyx
