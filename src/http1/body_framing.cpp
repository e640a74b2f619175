/*
 * Works out how an HTTP/1 body is delimited, for incoming messages, for requests to be written and
 * for response heads. The functions that read headers also rewrite the map they are given,
 * dropping Transfer-Encoding once it is accepted or ignored and merging equal Content-Length
 * values, so that later readers find one consistent framing. For requests, needsBodyProbe comes
 * before decideRequestFraming: it tells when the probe's outcome can change the decision. A
 * negative length stands for an unknown one throughout.
 */
#include "http1/body_framing.h"

#include <algorithm>
#include <limits>

#include "common/text.h"
#include "http1/status.h"

namespace vyx {

// Takes digits only, so a sign, a space or a list such as "5, 5" gives nullopt, and callers trim
// first. Leading zeros are accepted: "007" is 7.
std::optional<int64_t> parseContentLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int64_t digit = c - '0';
    // Checked before the step, so that no value can wrap around into a small one.
    if (value > (kMax - digit) / 10) return std::nullopt;
    // The maximum itself is still reached: after 922337203685477580 a 7 fits, while an 8 has been
    // refused above.
    value = value * 10 + digit;
  }
  return value;
}

IncomingBodyError frameIncomingBody(bool http11, HeaderMap& header, IncomingBody& body) {
  body = IncomingBody{};
  // Only one plain "chunked" coding is understood; anything else could be read differently by
  // another hop, so it is refused rather than guessed at.
  if (const HeaderMap::Values* te = header.values("Transfer-Encoding")) {
    // A single value "gzip, chunked" fails this too, as the whole value is compared.
    bool chunked = te->size() == 1 && equalsIgnoreCase(te->front(), "chunked");
    if (http11 && !chunked) return IncomingBodyError::unsupportedTransferEncoding;
    // Before HTTP/1.1 the coding is ignored whatever it says, and Content-Length decides below.
    body.chunked = http11;
    header.del("Transfer-Encoding");
  }
  if (body.chunked) {
    // Chunked framing wins over a length, which is removed so that the two cannot contradict each
    // other further on.
    header.del("Content-Length");
    body.contentLength = -1;
    return IncomingBodyError::none;
  }
  HeaderMap::Values* lengths = header.values("Content-Length");
  if (!lengths) return IncomingBodyError::none;
  std::string_view first = trimWhitespace(lengths->front());
  // Values are compared as text after trimming: "5" and " 5" agree, "5" and "05" do not.
  for (const std::string& other : *lengths)
    if (trimWhitespace(other) != first) return IncomingBodyError::malformed;
  std::optional<int64_t> length = parseContentLength(first);
  if (!length) return IncomingBodyError::malformed;
  body.contentLength = *length;
  // The view points into the stored values, so it is copied before set() replaces them.
  if (lengths->size() > 1) header.set("Content-Length", std::string(first));
  return IncomingBodyError::none;
}

bool methodUsuallyLacksBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

// True only where the probe matters: a GET of unknown length may turn out to have no body, while a
// POST of unknown length is chunked either way.
bool needsBodyProbe(std::string_view method, int64_t bodyLength) {
  if (method.empty()) method = "GET";
  return bodyLength < 0 && method != "CONNECT" && methodUsuallyLacksBody(method);
}

RequestFraming decideRequestFraming(std::string_view method, int64_t bodyLength,
                                    ProbeOutcome probe) {
  if (method.empty()) method = "GET";
  RequestFraming framing;
  if (bodyLength < 0) {
    if (method == "CONNECT") {
      framing.body = BodyFraming::raw;
      return framing;
    }
    // Only a probe that found the body empty avoids chunking here; any other outcome keeps the
    // body, so no bytes are lost.
    if (!methodUsuallyLacksBody(method) || probe != ProbeOutcome::empty) {
      framing.body = BodyFraming::chunked;
      return framing;
    }
    // From here on the empty body is treated like a known length of zero.
    bodyLength = 0;
  }
  if (bodyLength > 0) {
    framing.body = BodyFraming::contentLength;
    framing.contentLength = bodyLength;
    framing.writeContentLength = true;
    return framing;
  }
  // With nothing to send, these methods still state a zero length; a GET or DELETE goes out
  // without the header.
  framing.writeContentLength = method == "POST" || method == "PUT" || method == "PATCH";
  return framing;
}

namespace {

// A blank value means unknown, -1, and is no error; anything else must parse.
Result<int64_t> responseContentLength(std::string_view raw) {
  std::string_view text = trimWhitespace(raw);
  if (text.empty()) return int64_t{-1};
  std::optional<int64_t> length = parseContentLength(text);
  if (!length) return makeError("bad Content-Length " + quote(text));
  return *length;
}

}  // namespace

// The order matters: the transfer coding is settled before the length, because chunked discards
// Content-Length, and the close flag is completed last, once it is known whether the body has an
// end of its own.
Result<ResponseFraming> frameResponse(std::string_view requestMethod, bool requestClose,
                                      ParsedResponseHead& head) {
  HeaderMap& header = head.header;
  ResponseFraming out;
  bool http11 = head.versionMajor > 1 || (head.versionMajor == 1 && head.versionMinor >= 1);
  bool isHead = requestMethod == "HEAD";
  bool bodyAllowed = bodyAllowedForStatus(head.status);

  // Transfer-Encoding: only "chunked" is understood, and only from HTTP/1.1 on.
  bool chunked = false;
  if (HeaderMap::Values* te = header.values("Transfer-Encoding")) {
    // Moved out before del() removes the entry, since the checks and error texts below still need
    // the values.
    HeaderMap::Values values = std::move(*te);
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
  // HTTP/1.0 closes unless keep-alive is given, and "close" wins if both appear. From 1.1 on the
  // connection stays open unless "close" is given.
  if (head.versionMajor < 1) {
    out.close = true;
  } else if (head.versionMajor == 1 && head.versionMinor == 0) {
    out.close = hasClose || !header.hasToken("Connection", "keep-alive");
  } else {
    out.close = hasClose;
    if (hasClose) header.del("Connection");
  }
  out.close = out.close || requestClose;

  // Several Content-Length values must agree; they collapse into one.
  if (const HeaderMap::Values* lengths = header.values("Content-Length");
      lengths && lengths->size() > 1) {
    std::string first(trimWhitespace(lengths->front()));
    for (const auto& other : *lengths)
      if (trimWhitespace(other) != first)
        return makeError("http: message cannot contain multiple Content-Length headers; got " +
                         quoteList(*lengths));
    header.set("Content-Length", first);
  }

  int64_t realLength = -1;
  // Such a response carries no body bytes, whatever its headers announce.
  if (isHead || !bodyAllowed) {
    realLength = 0;
  } else if (chunked) {
    header.del("Content-Length");
  } else {
    std::string raw = header.get("Content-Length");
    if (!trimWhitespace(raw).empty()) {
      auto parsed = responseContentLength(raw);
      if (!parsed) return parsed.takeError();
      realLength = *parsed;
    } else {
      header.del("Content-Length");
    }
  }

  // A HEAD response reports the length its headers announce though no body follows:
  // "Content-Length: 500" gives contentLength 500 with kind none.
  if (isHead) {
    auto parsed = responseContentLength(header.get("Content-Length"));
    if (!parsed) return parsed.takeError();
    out.contentLength = *parsed;
  } else {
    out.contentLength = realLength;
  }

  // Announced trailers count only for a chunked body.
  if (HeaderMap::Values* trailer = header.values("Trailer"); trailer && chunked) {
    HeaderMap::Values values = std::move(*trailer);
    header.del("Trailer");
    for (const auto& value : values) {
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = trimSpaceTab(rest.substr(0, comma));
        if (!piece.empty()) {
          std::string name = canonicalHeaderKey(piece);
          // These fields decide framing or the trailer list itself, so they cannot be accepted
          // after the body has been read.
          if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length")
            return makeError("bad trailer key " + quote(name));
          if (std::find(out.trailerNames.begin(), out.trailerNames.end(), name) ==
              out.trailerNames.end())
            out.trailerNames.push_back(std::move(name));
        }
        // Must come before the prefix is removed: npos + 1 wraps to 0, and the last name would be
        // read forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }

  // Without a length or chunking, a body that may exist runs to the end of the connection.
  if (realLength == -1 && !chunked && bodyAllowed) out.close = true;

  if (chunked) {
    // A HEAD response may announce chunked, yet there are no chunks to read.
    out.kind = isHead || !bodyAllowed ? ResponseBodyKind::none : ResponseBodyKind::chunked;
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

}  // namespace vyx
