#include "endpoint/request_head.h"

#include <cstring>

namespace vyx {

namespace {

// Request targets are checked the way Go's url.ParseRequestURI checks them, so that the same
// requests pass here as through a Go server.
enum class Escaping { path, host, zone, userPassword };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte cannot stand unescaped in a host (which also carries ":port" and "[v6]").
bool needsEscapeInHost(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

// Checks the percent escapes of one URL part and decodes it into `out` (when given). Hosts may
// escape only non-ASCII bytes and "%25"; zone identifiers only bytes a host may hold.
bool unescape(std::string_view s, Escaping mode, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      bool percent25 = s.substr(i, 3) == "%25";
      if (mode == Escaping::host && unhex(s[i + 1]) < 8 && !percent25) return false;
      if (mode == Escaping::zone && !percent25 && v != ' ' && needsEscapeInHost(v)) return false;
      if (out) out->push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Escaping::host || mode == Escaping::zone) && c < 0x80 && needsEscapeInHost(c))
      return false;
    if (out) out->push_back(static_cast<char>(c));
    ++i;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool parseHost(std::string_view host, std::string& out) {
  out.clear();
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return unescape(host.substr(0, zone), Escaping::host, &out) &&
             unescape(host.substr(zone, close - zone), Escaping::zone, &out) &&
             unescape(host.substr(close), Escaping::host, &out);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return unescape(host, Escaping::host, &out);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool parseAuthority(std::string_view authority, std::string& host) {
  size_t at = authority.rfind('@');
  if (!parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), host))
    return false;
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return false;
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return unescape(userinfo, Escaping::userPassword, nullptr);
  return unescape(userinfo.substr(0, colon), Escaping::userPassword, nullptr) &&
         unescape(userinfo.substr(colon + 1), Escaping::userPassword, nullptr);
}

// Origin form, absolute form (any scheme, an opaque rest included) or "*". `host` receives the
// decoded host of an absolute target with an authority, else stays empty.
bool parseRequestTarget(std::string_view raw, std::string& host) {
  host.clear();
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return false;
  if (raw.empty()) return false;
  if (raw == "*") return true;

  std::string_view scheme, rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) rest = rest.substr(0, question);

  if (rest.empty() || rest.front() != '/') return !scheme.empty();  // opaque, or a bare path

  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (!parseAuthority(authority.substr(0, slash), host)) return false;
  }
  return unescape(rest, Escaping::path, nullptr);
}

bool validHostByte(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '=':
    case '[':
    case ']':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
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

constexpr std::string_view kErrorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string errorAnswer(std::string_view status, std::string_view body) {
  std::string out;
  out.reserve(9 + status.size() + kErrorFields.size() + body.size());
  out.append("HTTP/1.1 ").append(status).append(kErrorFields).append(body);
  return out;
}

std::string detailAnswer(std::string_view code, std::string_view reason, std::string_view detail) {
  std::string status;
  status.append(code).append(" ").append(reason).append(": ").append(detail);
  return errorAnswer(status, status);
}

}  // namespace

RequestHeadReader::RequestHeadReader(bool previousWasPost)
    : skippableCrLf_(previousWasPost ? 4 : 0) {}

bool RequestHeadReader::started() const {
  return started_;
}

RequestHeadReader::Step RequestHeadReader::feed(std::string_view bytes) {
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
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool done = takeLine(line);
    pendingLine_.clear();
    if (done) {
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
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return false;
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

void RequestHeadReader::finishHead() {
  RequestHead& h = head_;
  h.header = std::move(fields_.fields());
  HeaderMap& header = h.header;

  const HeaderMap::Values* hosts = header.values("Host");
  if (hosts && hosts->size() > 1) {
    error_ = HeadError::malformed;
    return;
  }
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
    h.chunked = http11;
    header.del("Transfer-Encoding");
  }
  if (h.chunked) {
    header.del("Content-Length");
    h.contentLength = -1;
  } else if (HeaderMap::Values* lengths = header.values("Content-Length")) {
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
      if (!validHostByte(c)) {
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
