/*
 * Builds HTTP/1.1 request heads and interprets response heads, without any I/O of its own. For a
 * request, the framing decision, which may first need a probe of the body, is passed to
 * composeRequestHead, so the length or chunked line matches how the body is to be sent. For a
 * response, ResponseHeadReader gathers lines across arbitrary splits of the input, and
 * frameResponse then uses the finished head to decide where the body ends and whether the
 * connection can be used again. frameResponse also edits the head it is given.
 */
#include "forwarding/upstream_http1.h"

#include <algorithm>

#include "common/text.h"
#include "common/url.h"

namespace vyx {

namespace {

bool validFieldValue(std::string_view value) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the control character test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The method, with an empty one meaning GET.
std::string_view methodOf(const OutgoingRequest& request) {
  return request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
}

// Line breaks in a value become spaces, surrounding white space goes.
std::string cleanFieldValue(std::string_view value) {
  std::string out(trimWhitespace(value));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(trimWhitespace(out));
}

void appendFields(std::string& out, const HeaderMap& header,
                  std::initializer_list<std::string_view> skip) {
  for (const auto& [name, values] : header) {
    // The comparison is exact, so a skipped name must be spelled in the header map just as in the
    // list.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    for (const auto& value : values) {
      out += name;
      out += ": ";
      out += cleanFieldValue(value);
      out += "\r\n";
    }
  }
}

bool parseHttpVersion(std::string_view text, int& major, int& minor) {
  if (text == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (text == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  // The general form is one digit on each side of the dot: "HTTP/2.0" gives 2 and 0, while
  // "HTTP/1.10" fails on its size.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[5]) || !digit(text[7])) return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Digits only, within 63 bits; "" means none (-1).
Result<int64_t> parseContentLength(std::string_view raw) {
  std::string_view text = trimWhitespace(raw);
  if (text.empty()) return int64_t{-1};
  // Nineteen digits reach at most 9999999999999999999, which fits in uint64_t, so the loop cannot
  // overflow. The check after it refuses values above INT64_MAX, such as 9223372036854775808.
  // Leading zeros count towards the 19.
  if (text.size() > 19) return makeError("bad Content-Length " + quote(text));
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return makeError("bad Content-Length " + quote(text));
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return makeError("bad Content-Length " + quote(text));
  return static_cast<int64_t>(n);
}

}  // namespace

Error taggedError(std::string_view text) {
  return makeError(std::string(kClientErrorTag) + std::string(text));
}

// The order of the checks decides which error is reported when several apply. For a scheme other
// than http and https the header is not looked at, so the scheme error comes first.
Status checkOutgoingRequest(const OutgoingRequest& request) {
  bool isHttp = request.scheme == "http" || request.scheme == "https";
  if (isHttp) {
    for (const auto& [name, values] : request.header) {
      if (!isToken(name)) return taggedError("invalid header field name " + quote(name));
      for (const auto& value : values)
        if (!validFieldValue(value))
          return taggedError("invalid header field value for " + quote(name));
    }
  }
  if (!isHttp) return makeError("unsupported protocol scheme " + quote(request.scheme));
  if (!request.method.empty() && !isToken(request.method))
    return taggedError("invalid method " + quote(request.method));
  if (request.host.empty()) return makeError("http: no Host in request URL");
  return {};
}

bool methodUsuallyLacksBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

bool requiresHttp1(const HeaderMap& header) {
  return header.hasToken("Connection", "upgrade") &&
         equalsIgnoreCase(header.get("Upgrade"), "websocket");
}

// A negative contentLength means unknown, so it counts as a body; a length of 0 means none even
// when a reader is set.
bool hasRequestBody(const OutgoingRequest& request) {
  return request.body != nullptr && request.contentLength != 0;
}

bool isReplayable(const OutgoingRequest& request) {
  if (hasRequestBody(request)) return false;
  std::string_view method = methodOf(request);
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE") return true;
  return request.header.has("Idempotency-Key") || request.header.has("X-Idempotency-Key");
}

// A caller that chose its own encoding gets the answer as sent. With Range, the bytes returned
// could be a slice of the compressed form, which cannot be decoded alone.
bool shouldRequestGzip(const OutgoingRequest& request) {
  return request.header.get("Accept-Encoding").empty() && request.header.get("Range").empty() &&
         request.method != "HEAD";
}

bool expectsContinue(const OutgoingRequest& request) {
  bool atLeast11 =
      request.versionMajor > 1 || (request.versionMajor == 1 && request.versionMinor >= 1);
  return atLeast11 && hasRequestBody(request) &&
         listHasToken(request.header.get("Expect"), "100-continue");
}

// A GET with a body of length -1 needs the probe, since chunked framing would announce a body that
// may turn out empty. A POST of unknown length goes straight to chunked.
bool needsBodyProbe(const OutgoingRequest& request) {
  std::string_view method = methodOf(request);
  return hasRequestBody(request) && request.contentLength < 0 && method != "CONNECT" &&
         methodUsuallyLacksBody(method);
}

// Turns length and method into framing. A length of 12 gives contentLength with 12. Length -1
// gives raw for CONNECT and chunked otherwise, unless a GET-like method's probe came back empty,
// which is then treated as length 0. With the probe result data or timedOut, the body is still
// sent chunked.
RequestFraming decideRequestFraming(const OutgoingRequest& request, ProbeOutcome probe) {
  std::string_view method = methodOf(request);
  int64_t length = hasRequestBody(request) ? request.contentLength : 0;
  RequestFraming framing;
  if (length < 0) {
    if (method == "CONNECT") {
      framing.body = BodyFraming::raw;
      return framing;
    }
    if (methodUsuallyLacksBody(method) && probe == ProbeOutcome::empty) {
      length = 0;
    } else {
      framing.body = BodyFraming::chunked;
      return framing;
    }
  }
  if (length > 0) {
    framing.body = BodyFraming::contentLength;
    framing.contentLength = length;
    framing.writeContentLength = true;
    return framing;
  }
  // No body: POST, PUT and PATCH still state a length of 0, while other methods send no framing
  // line.
  framing.writeContentLength = method == "POST" || method == "PUT" || method == "PATCH";
  return framing;
}

std::string requestTarget(const OutgoingRequest& request) {
  std::string target = escapePath(request.path);
  if (target.empty()) target = "/";
  // forceQuery keeps a bare "?" at the end when the query is empty.
  if (request.forceQuery || !request.rawQuery.empty()) {
    target += '?';
    target += request.rawQuery;
  }
  return target;
}

std::string hostLineValue(std::string_view host) {
  for (unsigned char c : host)
    if (!isHostValueByte(c)) return std::string();
  std::string out(host);
  // An IPv6 zone never leaves this machine.
  if (!out.empty() && out.front() == '[') {
    size_t close = out.rfind(']');
    if (close != std::string::npos) {
      // Searching backwards from the bracket finds the last '%' in front of it. In
      // "[fe80::1%eth0]:8080" zone is 8 and close is 13, so five bytes go and "[fe80::1]:8080"
      // remains.
      size_t zone = out.rfind('%', close);
      if (zone != std::string::npos) out.erase(zone, close - zone);
    }
  }
  return out;
}

std::string composeRequestHead(const OutgoingRequest& request, const RequestFraming& framing,
                               const HeaderMap& extra) {
  std::string out;
  out.reserve(256);
  out += methodOf(request);
  out += ' ';
  out += requestTarget(request);
  out += " HTTP/1.1\r\nHost: ";
  out += hostLineValue(request.hostHeader.empty() ? request.host : request.hostHeader);
  out += "\r\n";

  // The value is cleaned before the test, so one made only of white space produces no line.
  std::string userAgent = cleanFieldValue(request.header.get("User-Agent"));
  if (!userAgent.empty()) {
    out += "User-Agent: ";
    out += userAgent;
    out += "\r\n";
  }
  // The request's own Connection field is written further down, so a "close" already in it must
  // not be added twice.
  if (request.close && !listHasToken(request.header.get("Connection"), "close"))
    out += "Connection: close\r\n";
  if (framing.writeContentLength) {
    out += "Content-Length: ";
    // A length line without a contentLength body is the bodyless POST, PUT or PATCH case, which
    // writes 0.
    out += std::to_string(framing.body == BodyFraming::contentLength ? framing.contentLength : 0);
    out += "\r\n";
  } else if (framing.body == BodyFraming::chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // The first four names are skipped because their lines are decided above from the request and
  // the framing; copying them too could send duplicates or contradict the framing. Trailer is
  // dropped altogether.
  appendFields(out, request.header,
               {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  appendFields(out, extra, {});
  out += "\r\n";
  return out;
}

// ---- response heads ----

ResponseHeadReader::Step ResponseHeadReader::feed(std::string_view bytes) {
  Step step;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // The bytes are counted before they are stored, line ends included, so an endless line cannot
    // grow line_ past the limit. A head of exactly limit_ bytes still passes.
    if (total_ + (end - pos) > limit_) {
      step.used = pos;
      fail(taggedError("server response headers exceeded " + std::to_string(limit_) +
                       " bytes; aborted"));
      step.state = State::failed;
      return step;
    }
    total_ += end - pos;
    if (nl == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      pos = end;
      break;
    }
    std::string_view line;
    if (line_.empty()) {
      line = bytes.substr(pos, nl - pos);
    } else {
      line_.append(bytes.substr(pos, nl - pos));
      // The view points into line_, which is why line_ is cleared only after takeLine has
      // returned.
      line = line_;
    }
    pos = end;
    // Stripped only now, when the line is whole, so a '\r' and '\n' that arrive in separate calls
    // are handled as well. A bare '\n' also ends a line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool done = takeLine(line);
    line_.clear();
    // takeLine returns false both for "more lines needed" and for failure; a non-empty error text
    // is what tells them apart.
    if (!error_.text.empty()) {
      step.used = pos;
      step.state = State::failed;
      return step;
    }
    if (done) {
      step.used = pos;
      step.state = State::complete;
      return step;
    }
  }
  step.used = pos;
  return step;
}

// Returns false so that the parsing methods can record an error and leave in one statement.
bool ResponseHeadReader::fail(Error error) {
  error_ = std::move(error);
  return false;
}

// True when the head is complete.
bool ResponseHeadReader::takeLine(std::string_view line) {
  if (!sawStatus_) {
    sawStatus_ = true;
    parseStatusLine(line);
    return false;
  }
  bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  if (continuation) {
    // A folded line straight after the status line has nothing to continue.
    if (field_.empty())
      return fail(makeError("malformed MIME header initial line: " + std::string(line)));
    // Obsolete line folding: the pieces join with one space.
    while (!field_.empty() && (field_.back() == ' ' || field_.back() == '\t')) field_.pop_back();
    field_ += ' ';
    field_ += trimSpaceTab(line);
    return false;
  }
  if (!field_.empty()) {
    std::string field = std::move(field_);
    field_.clear();
    // A false return means fail() has recorded the error, which feed() then picks up.
    if (!addField(field)) return false;
  }
  if (line.empty()) {
    fixPragmaCacheControl(head_.header);
    return true;
  }
  field_.assign(line);
  return false;
}

bool ResponseHeadReader::parseStatusLine(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos)
    return fail(makeError("malformed HTTP response " + quote(line)));
  std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  size_t codeEnd = status.find(' ');
  std::string_view code = status.substr(0, codeEnd);
  long long value = 0;
  // The sign test is needed because "-12" also has three characters.
  if (code.size() != 3 || !parseInt64(code, value) || value < 0)
    return fail(makeError("malformed HTTP status code " + quote(code)));
  if (!parseHttpVersion(proto, head_.versionMajor, head_.versionMinor))
    return fail(makeError("malformed HTTP version " + quote(proto)));
  head_.status = static_cast<int>(value);
  head_.reason =
      codeEnd == std::string_view::npos ? std::string() : std::string(status.substr(codeEnd + 1));
  return true;
}

bool ResponseHeadReader::addField(std::string_view line) {
  // Only the first colon separates, so a value may contain more of them. White space before the
  // colon stays in the name and fails the token check.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return fail(makeError("malformed MIME header line: " + std::string(line)));
  std::string_view name = line.substr(0, colon);
  if (name.empty()) return true;  // tolerated and skipped
  if (!isToken(name)) return fail(makeError("malformed MIME header line: " + std::string(line)));
  head_.header.add(name, std::string(trimSpaceTab(line.substr(colon + 1))));
  return true;
}

Error ResponseHeadReader::endOfInput() const {
  // Separates a connection closed before any byte of this head from one that broke off inside it.
  if (!started()) return makeError("EOF");
  return unexpectedEofError();
}

// Clears the byte count as well, so each head on the connection gets the full limit.
void ResponseHeadReader::reset() {
  total_ = 0;
  line_.clear();
  field_.clear();
  sawStatus_ = false;
  head_ = ParsedResponseHead{};
  error_ = Error{};
}

void fixPragmaCacheControl(HeaderMap& header) {
  const HeaderMap::Values* pragma = header.values("Pragma");
  if (pragma && !pragma->empty() && pragma->front() == "no-cache" && !header.has("Cache-Control"))
    header.set("Cache-Control", "no-cache");
}

// The steps depend on their order: transfer coding is settled before the length, because chunked
// overrides it, and duplicate lengths are merged before the single value is parsed. Any error
// leaves the head partly edited.
Result<ResponseFramingResult> frameResponse(std::string_view requestMethod, bool requestClose,
                                            ParsedResponseHead& head) {
  HeaderMap& header = head.header;
  ResponseFramingResult out;
  bool http11 = head.versionMajor > 1 || (head.versionMajor == 1 && head.versionMinor >= 1);
  bool isHead = requestMethod == "HEAD";

  // Transfer-Encoding: only "chunked" is understood, and only from HTTP/1.1 on.
  bool chunked = false;
  if (const HeaderMap::Values* te = header.values("Transfer-Encoding")) {
    // Copied because the entry is deleted on the next line while its values are still needed.
    // Below HTTP/1.1 the field is removed and otherwise ignored.
    HeaderMap::Values values = *te;
    header.del("Transfer-Encoding");
    if (http11) {
      if (values.size() != 1) return makeError("too many transfer encodings: " + quoteList(values));
      if (!equalsIgnoreCase(values.front(), "chunked"))
        return makeError("unsupported transfer encoding: " + quote(values.front()));
      chunked = true;
    }
  }

  // Whether this response ends the connection.
  bool hasClose = header.hasToken("Connection", "close");
  if (head.versionMajor < 1) {
    out.close = true;
  } else if (head.versionMajor == 1 && head.versionMinor == 0) {
    // HTTP/1.0 closes unless the peer asks for keep-alive; from 1.1 on the connection stays open
    // unless "close" is given.
    out.close = hasClose || !header.hasToken("Connection", "keep-alive");
  } else {
    out.close = hasClose;
    if (hasClose) header.del("Connection");
  }
  out.close = out.close || requestClose;

  // Several Content-Length values must agree; they collapse into one.
  if (const HeaderMap::Values* lengths = header.values("Content-Length");
      lengths && lengths->size() > 1) {
    // A copy, since header.set below replaces the entry that lengths points to. The values "5" and
    // " 5" agree after trimming and become a single "5".
    std::string first(trimWhitespace(lengths->front()));
    for (const auto& other : *lengths)
      if (trimWhitespace(other) != first)
        return makeError("http: message cannot contain multiple Content-Length headers; got " +
                         quoteList(*lengths));
    header.set("Content-Length", first);
  }

  int64_t realLength = -1;
  bool decided = false;
  // These responses have no body whatever their headers say, so this comes before both chunked and
  // Content-Length.
  if (isHead || !bodyAllowedForStatus(head.status)) {
    realLength = 0;
    decided = true;
  }
  if (!decided && chunked) {
    // Chunk sizes delimit the body, so a length sent beside them is discarded.
    header.del("Content-Length");
    decided = true;
  }
  if (!decided) {
    const HeaderMap::Values* lengths = header.values("Content-Length");
    std::string raw = lengths && lengths->size() == 1 ? lengths->front() : std::string();
    if (!trimWhitespace(raw).empty()) {
      auto parsed = parseContentLength(raw);
      if (!parsed) return parsed.takeError();
      realLength = *parsed;
    } else {
      header.del("Content-Length");
    }
  }

  // For HEAD the reported length and the body differ: with "Content-Length: 500" contentLength is
  // 500, while realLength stays 0 and no body is read. Without the field it is -1.
  if (isHead) {
    const HeaderMap::Values* lengths = header.values("Content-Length");
    std::string raw = lengths && !lengths->empty() ? lengths->front() : std::string();
    auto parsed = parseContentLength(raw);
    if (!parsed) return parsed.takeError();
    out.contentLength = *parsed;
  } else {
    out.contentLength = realLength;
  }

  // Announced trailers count only for a chunked body.
  if (const HeaderMap::Values* trailer = header.values("Trailer"); trailer && chunked) {
    HeaderMap::Values values = *trailer;
    header.del("Trailer");
    // Each value is a comma list. "Expires, X-Sum" yields "Expires" and then "X-Sum"; empty pieces
    // are passed over and repeated names are kept once. Names that govern framing are refused, as
    // they would arrive too late to act on.
    for (const auto& value : values) {
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = trimSpaceTab(rest.substr(0, comma));
        if (!piece.empty()) {
          std::string name = canonicalHeaderKey(piece);
          if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length")
            return makeError("bad trailer key " + quote(name));
          if (std::find(out.trailerNames.begin(), out.trailerNames.end(), name) ==
              out.trailerNames.end())
            out.trailerNames.push_back(std::move(name));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }

  // Without a length or chunking, a body that may exist runs to the end of the connection.
  if (realLength == -1 && !chunked && bodyAllowedForStatus(head.status)) out.close = true;

  if (chunked) {
    // A HEAD answer may announce chunked without sending any chunks; waiting for them would stall.
    out.kind = isHead || !bodyAllowedForStatus(head.status) ? ResponseBodyKind::none
                                                            : ResponseBodyKind::chunked;
  } else if (realLength == 0) {
    out.kind = ResponseBodyKind::none;
  } else if (realLength > 0) {
    out.kind = ResponseBodyKind::length;
    out.length = realLength;
  } else {
    out.kind = out.close ? ResponseBodyKind::untilClose : ResponseBodyKind::none;
  }
  return out;
}

// Compares fixed positions: seven bytes of "HTTP/1.", any byte for the minor version, then " 408"
// from index 8. "HTTP/1.1 408" is exactly the 12 bytes required, and shorter input is not a match.
bool is408Message(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  return bytes.substr(0, 7) == "HTTP/1." && bytes.substr(8, 4) == " 408";
}

}  // namespace vyx
