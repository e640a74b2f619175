/*
 * Tests the incremental parser for the head of an HTTP/1 request, which takes bytes in pieces and
 * reports whether it needs more, is complete or has failed. The helper parse feeds a text to a
 * fresh RequestHeadReader, stops at the first final status and gathers status, error, consumed
 * bytes and head into a Parsed. The tests then check verdicts, delivered fields, body framing and
 * where the head ends. Several repeat the same input in different piece sizes, since the outcome
 * must not depend on how the bytes arrive. The last test covers the ready-made answers for failed
 * heads.
 */
#include "http1/request_head.h"

#include <gtest/gtest.h>

#include <string>

using namespace vyx;

namespace {

// The defaults describe a reader that was fed nothing. The count in used starts at the beginning
// of the text, not at the last piece.
struct Parsed {
  HeadStatus status = HeadStatus::needMore;
  HeadError error = HeadError::none;
  size_t used = 0;
  RequestHead head;
};

// Feeds `text` whole, or in pieces of `piece` bytes, as a connection would.
Parsed parse(std::string_view text, size_t piece = 0, bool previousWasPost = false) {
  RequestHeadReader reader(previousWasPost);
  Parsed out;
  if (piece == 0) piece = text.size() ? text.size() : 1;
  // The next piece starts right after this one whatever step.used says, so needMore has to mean
  // that the reader kept the entire chunk. For the last piece substr cuts the length to what is
  // left.
  for (size_t at = 0; at < text.size(); at += piece) {
    std::string_view chunk = text.substr(at, piece);
    auto step = reader.feed(chunk);
    // The step counts within its chunk. For a 47-byte head in pieces of 7, the final chunk starts
    // at 42 and uses 5 bytes, so 42 + 5 = 47.
    out.used = at + step.used;
    out.status = step.status;
    // After a final status the remaining bytes belong to the body or the next request, and the
    // reader must not see them.
    if (step.status != HeadStatus::needMore) break;
  }
  out.error = reader.error();
  out.head = reader.head();
  return out;
}

// Gives failed checks a readable name. There is no default label, so compilers that warn about
// unhandled enumerators can point out a new one.
const char* errorName(HeadError e) {
  switch (e) {
    case HeadError::none:
      return "none";
    case HeadError::malformed:
      return "malformed";
    case HeadError::missingHost:
      return "missingHost";
    case HeadError::malformedHost:
      return "malformedHost";
    case HeadError::invalidHeaderName:
      return "invalidHeaderName";
    case HeadError::unsupportedVersion:
      return "unsupportedVersion";
    case HeadError::unsupportedTransferEncoding:
      return "unsupportedTransferEncoding";
  }
  return "?";
}

struct VerdictCase {
  const char* name;
  std::string head;  // request line and fields; the terminating empty line is added
  // The value none also means that the status must be complete; other values go with failed.
  HeadError want;
};

}  // namespace

// The last group holds heads with two faults and so fixes the order of the checks: a second Host
// field, then transfer encoding, version, Host, and field names at the end. A space in a name
// belongs to that late check and gives invalidHeaderName, whereas a tab, slash or control byte
// gives malformed. "Host : a" doesn't count as a Host field, so it ends as missingHost.
TEST(RequestHead, Verdicts) {
  // Some neighbouring cases differ in one detail. Bad escapes fail in a path (/a%zz) but pass in a
  // query (/a?%zz%4). In a host, %20 fails because it stands for ASCII, while %C3%A9 passes.
  // HTTP/2.0 is well formed but unsupported; HTTP/10.0 is malformed because a version part is a
  // single digit. Content-Length goes up to 2^63 - 1, and 2^64 + 5 must not wrap around to 5.
  const VerdictCase cases[] = {
      // Request line.
      {"plain GET", "GET / HTTP/1.1\r\nHost: a", HeadError::none},
      {"LF-only lines", "GET / HTTP/1.1\nHost: a\n", HeadError::none},
      {"one space", "GET /", HeadError::malformed},
      {"no spaces", "GET", HeadError::malformed},
      {"empty method", " / HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"method with a separator", "G(T / HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"extension method", "M-SEARCH * HTTP/1.1\r\nHost: a", HeadError::none},
      {"empty target", "GET  HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"third space", "GET / HTTP/1.1 \r\nHost: a", HeadError::malformed},
      {"CR before CRLF", "GET / HTTP/1.1\r\r\nHost: a", HeadError::malformed},
      // Versions.
      {"HTTP/1.0 without Host", "GET / HTTP/1.0", HeadError::none},
      {"HTTP/1.2 is served", "GET / HTTP/1.2\r\nHost: a", HeadError::none},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a", HeadError::unsupportedVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a", HeadError::unsupportedVersion},
      {"HTTP/10.0", "GET / HTTP/10.0\r\nHost: a", HeadError::malformed},
      {"lower-case http", "GET / http/1.1\r\nHost: a", HeadError::malformed},
      {"letter minor", "GET / HTTP/1.x\r\nHost: a", HeadError::malformed},
      {"HTTP/1", "GET / HTTP/1\r\nHost: a", HeadError::malformed},
      {"preface", "PRI * HTTP/2.0", HeadError::none},
      {"PRI with a path", "PRI / HTTP/2.0", HeadError::unsupportedVersion},
      // Targets.
      {"query", "GET /a/b?x=1&y=%zz HTTP/1.1\r\nHost: a", HeadError::none},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"cut escape in path", "GET /a%4 HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"relative path", "GET foo HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"two leading slashes", "GET //h/p HTTP/1.1\r\nHost: a", HeadError::none},
      {"escape after a query", "GET /a?%zz%4 HTTP/1.1\r\nHost: a", HeadError::none},
      {"good escape in path", "GET /a%2Fb HTTP/1.1\r\nHost: a", HeadError::none},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a", HeadError::none},
      {"control byte in target", "GET /a\x7f HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"non-ASCII path", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a", HeadError::none},
      {"absolute", "GET http://h.example:80/p HTTP/1.1\r\nHost: a", HeadError::none},
      {"absolute IPv6", "GET http://[::1]:80/p HTTP/1.1\r\nHost: a", HeadError::none},
      {"absolute IPv6 zone", "GET http://[fe80::1%25en0]/ HTTP/1.1\r\nHost: a", HeadError::none},
      {"missing bracket", "GET http://[::1/ HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"bad port", "GET http://h:8x/ HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"escaped ASCII in host", "GET http://a%20b/ HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"escaped non-ASCII in host", "GET http://a%C3%A9/ HTTP/1.1\r\nHost: a", HeadError::none},
      {"host with a brace", "GET http://a{b/ HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"userinfo", "GET http://u:p@h/ HTTP/1.1\r\nHost: a", HeadError::none},
      {"bad userinfo", "GET http://u{@h/ HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"missing scheme", "GET :foo HTTP/1.1\r\nHost: a", HeadError::malformed},
      {"opaque absolute form", "GET mailto:x HTTP/1.1\r\nHost: a", HeadError::none},
      {"CONNECT authority", "CONNECT h.example:443 HTTP/1.1", HeadError::none},
      {"CONNECT IPv6", "CONNECT [::1]:443 HTTP/1.1", HeadError::none},
      {"CONNECT bad port", "CONNECT h:44x HTTP/1.1", HeadError::malformed},
      {"CONNECT path", "CONNECT /x HTTP/1.1", HeadError::none},
      {"CONNECT empty target", "CONNECT  HTTP/1.1", HeadError::none},
      {"bare host for GET", "GET h.example HTTP/1.1\r\nHost: a", HeadError::malformed},
      // Field lines.
      {"first field starts with space", "GET / HTTP/1.1\r\n Host: a", HeadError::malformed},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon", HeadError::malformed},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: v", HeadError::malformed},
      {"name with a control byte", "GET / HTTP/1.1\r\nHost: a\r\nX\x01: v", HeadError::malformed},
      {"name with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX\tY: v", HeadError::malformed},
      {"name with a slash", "GET / HTTP/1.1\r\nHost: a\r\nX/Y: v", HeadError::malformed},
      {"value with a control byte", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01", HeadError::malformed},
      {"value with DEL", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f", HeadError::malformed},
      {"value with bare CR", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb", HeadError::malformed},
      {"value with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb", HeadError::none},
      {"value with UTF-8", "GET / HTTP/1.1\r\nHost: a\r\nX: caf\xc3\xa9", HeadError::none},
      // Host.
      {"missing Host", "GET / HTTP/1.1", HeadError::missingHost},
      {"missing Host on HTTP/1.2", "GET / HTTP/1.2", HeadError::missingHost},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a", HeadError::malformed},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b", HeadError::malformedHost},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b", HeadError::malformedHost},
      {"Host IPv6 and port", "GET / HTTP/1.1\r\nHost: [::1]:8080", HeadError::none},
      {"empty Host", "GET / HTTP/1.1\r\nHost:", HeadError::none},
      {"name with a space", "GET / HTTP/1.1\r\nHost: a\r\nX Y: v", HeadError::invalidHeaderName},
      {"space before colon", "GET / HTTP/1.1\r\nHost: a\r\nX : v", HeadError::invalidHeaderName},
      {"Host before the colon space", "GET / HTTP/1.1\r\nHost : a", HeadError::missingHost},
      // Framing.
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked",
       HeadError::unsupportedTransferEncoding},
      {"two TE fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked",
       HeadError::unsupportedTransferEncoding},
      {"empty TE",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:", HeadError::unsupportedTransferEncoding},
      {"TE on HTTP/1.0 is ignored", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip", HeadError::none},
      {"Chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked", HeadError::none},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12", HeadError::none},
      {"equal lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nContent-Length: 12",
       HeadError::none},
      {"different lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2",
       HeadError::malformed},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1", HeadError::malformed},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ", HeadError::malformed},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1", HeadError::malformed},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1", HeadError::malformed},
      {"hex length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10", HeadError::malformed},
      {"largest length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807",
       HeadError::none},
      {"length 2^63", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808",
       HeadError::malformed},
      {"huge length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999",
       HeadError::malformed},
      // 2^64 wraps around to 0 in 64 bits: the bytes after the head would be a second request.
      {"length 2^64", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616",
       HeadError::malformed},
      {"length 2^64 + 5", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551621",
       HeadError::malformed},
      // Which check wins when several apply.
      {"framing before version", "GET / HTTP/2.0\r\nHost: a\r\nTransfer-Encoding: x",
       HeadError::unsupportedTransferEncoding},
      {"two Hosts before framing", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: x",
       HeadError::malformed},
      {"version before Host", "GET / HTTP/2.0", HeadError::unsupportedVersion},
      {"missing Host before bad name", "GET / HTTP/1.1\r\nX Y: v", HeadError::missingHost},
      {"bad Host before bad name", "GET / HTTP/1.1\r\nHost: a b\r\nX Y: v",
       HeadError::malformedHost},
  };
  for (const auto& c : cases) {
    std::string text = c.head + "\r\n\r\n";
    // A line feed found before the first CRLF marks a head with LF-only lines, which then gets an
    // LF-only ending. In a CRLF head the pair starts one position before its own line feed, so the
    // test is false.
    if (text.find("\r\n") > text.find('\n')) text = c.head + "\n\n";
    Parsed whole = parse(text);
    // One side is made a std::string so that the texts are compared and not two pointers.
    EXPECT_EQ(errorName(whole.error), std::string(errorName(c.want))) << c.name;
    EXPECT_EQ(whole.status, c.want == HeadError::none ? HeadStatus::complete : HeadStatus::failed)
        << c.name;
    // Pieces of one byte put a boundary at each position, including between CR and LF and inside
    // names, escapes and numbers.
    Parsed bytewise = parse(text, 1);
    EXPECT_EQ(bytewise.error, whole.error) << c.name << " (fed byte by byte)";
    EXPECT_EQ(bytewise.status, whole.status) << c.name << " (fed byte by byte)";
    // This holds for refused heads too: a fault must be reported at the same byte whether or not
    // later bytes were already at hand. The partly filled header and host must agree as well.
    EXPECT_EQ(bytewise.used, whole.used) << c.name << " (fed byte by byte)";
    EXPECT_TRUE(bytewise.head.header == whole.head.header) << c.name << " (fed byte by byte)";
    EXPECT_EQ(bytewise.head.host, whole.head.host) << c.name << " (fed byte by byte)";
  }
}

// Follows one accepted request through to the delivered fields, with lower-case names, padding, a
// repeated field and folded lines.
TEST(RequestHead, DeliveredRequest) {
  Parsed p = parse(
      "POST /upload?x=1 HTTP/1.1\r\n"
      "host: api.example:8443\r\n"
      "x-asset-tag:   secret \t\r\n"
      "Accept: a\r\n"
      "ACCEPT: b\r\n"
      "X-Folded: one\r\n"
      "   two  \r\n"
      "\tthree\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello");
  ASSERT_EQ(p.status, HeadStatus::complete);
  EXPECT_EQ(p.used, 152u);  // up to the body
  const RequestHead& h = p.head;
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/upload?x=1");
  EXPECT_EQ(h.versionMajor, 1);
  EXPECT_EQ(h.versionMinor, 1);
  EXPECT_EQ(h.host, "api.example:8443");
  // Host is moved out of the map into head.host, so code that walks the header won't meet it.
  EXPECT_FALSE(h.header.has("Host"));
  EXPECT_EQ(h.header.get("X-Asset-Tag"), "secret");
  ASSERT_NE(h.header.values("Accept"), nullptr);
  // Accept and ACCEPT are one field, with the values in order of arrival.
  EXPECT_EQ(*h.header.values("Accept"), (HeaderMap::Values{"a", "b"}));
  // A line starting with a space or tab continues the value before it. The parts are trimmed and
  // joined with one space, whatever the original padding.
  EXPECT_EQ(h.header.get("X-Folded"), "one two three");
  EXPECT_EQ(h.contentLength, 5);
  EXPECT_FALSE(h.chunked);
  EXPECT_FALSE(h.wantsClose);
  EXPECT_FALSE(h.http2Preface);
}

// The body BODY runs straight into a second request line. Consuming even one byte past the empty
// line would damage the body, so used must equal the head size for the piece sizes tried.
TEST(RequestHead, UsedStopsAtTheEndOfTheHead) {
  std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    Parsed p = parse(head + "BODYGET / HTTP/1.1\r\n", piece);
    EXPECT_EQ(p.status, HeadStatus::complete);
    EXPECT_EQ(p.used, head.size()) << piece;
  }
}

TEST(RequestHead, HostAndFraming) {
  struct Case {
    const char* text;
    const char* host;
    int64_t length;
    bool chunked;
    // An empty string means that the field must be absent. Two equal lengths collapse into one
    // value, and 007 counts as 7 but keeps its spelling.
    const char* contentLengthField;  // as left in the map
  };
  const Case cases[] = {
      {"GET http://Up.example:81/p HTTP/1.1\r\nHost: other\r\n\r\n", "Up.example:81", 0, false, ""},
      {"GET http://a%C3%A9/ HTTP/1.1\r\nHost: other\r\n\r\n", "a\xc3\xa9", 0, false, ""},
      {"GET http:///p HTTP/1.1\r\nHost: other\r\n\r\n", "other", 0, false, ""},
      {"CONNECT h.example:443 HTTP/1.1\r\n\r\n", "h.example:443", 0, false, ""},
      {"CONNECT h.example:443 HTTP/1.1\r\nHost: other\r\n\r\n", "h.example:443", 0, false, ""},
      {"GET / HTTP/1.0\r\n\r\n", "", 0, false, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nContent-Length: 9\r\n\r\n", "a",
       -1, true, ""},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n", "", 9, false,
       "9"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "", 0, false, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\nContent-Length:  7\r\n\r\n", "a", 7,
       false, "7"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n", "a", 7, false, "007"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.text);
    ASSERT_EQ(p.status, HeadStatus::complete) << c.text;
    EXPECT_EQ(p.head.host, c.host) << c.text;
    EXPECT_EQ(p.head.contentLength, c.length) << c.text;
    EXPECT_EQ(p.head.chunked, c.chunked) << c.text;
    EXPECT_FALSE(p.head.header.has("Transfer-Encoding")) << c.text;
    const HeaderMap::Values* cl = p.head.header.values("Content-Length");
    if (*c.contentLengthField) {
      // Stops the test before the null pointer would be dereferenced.
      ASSERT_NE(cl, nullptr) << c.text;
      EXPECT_EQ(*cl, HeaderMap::Values{c.contentLengthField}) << c.text;
    } else {
      EXPECT_EQ(cl, nullptr) << c.text;
    }
  }
}

// Tokens are split at commas and matched whole in either letter case, so "Close" counts and
// "closed" doesn't. The two wishes are searched differently: close is found in a second Connection
// field, but keep-alive on HTTP/1.0 isn't when the first field holds te. A plain HTTP/1.0 request
// leaves both flags false, so wantsClose alone doesn't tell whether the connection persists.
TEST(RequestHead, ConnectionTokens) {
  struct Case {
    const char* text;
    bool close;
    bool keepAlive10;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: te\r\nConnection: close\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, true},
      {"GET / HTTP/1.0\r\nConnection: te\r\nConnection: keep-alive\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.text);
    ASSERT_EQ(p.status, HeadStatus::complete) << c.text;
    EXPECT_EQ(p.head.wantsClose, c.close) << c.text;
    EXPECT_EQ(p.head.wantsHttp10KeepAlive, c.keepAlive10) << c.text;
  }
}

// The first 18 bytes look like a request head: 14 for the line and 4 for the two line ends. The
// rest, from SM on, is left for whoever takes over the connection. No Host is needed here.
TEST(RequestHead, Http2Preface) {
  Parsed p = parse("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ASSERT_EQ(p.status, HeadStatus::complete);
  EXPECT_TRUE(p.head.http2Preface);
  EXPECT_TRUE(p.head.wantsClose);
  EXPECT_EQ(p.head.contentLength, 0);
  EXPECT_EQ(p.used, 18u);
  EXPECT_EQ(p.head.versionMajor, 2);
}

// The input has no empty line, so the fault must be found as soon as the request line ends. The
// count stops there: GET, a space, a slash and CRLF make 7 bytes.
TEST(RequestHead, MalformedRequestLineIsReportedAtOnce) {
  RequestHeadReader reader;
  auto step = reader.feed("GET /\r\nHost: a\r\n");
  EXPECT_EQ(step.status, HeadStatus::failed);
  EXPECT_EQ(step.used, 7u);
  EXPECT_EQ(reader.error(), HeadError::malformed);
}

// Blank lines are tolerated when the previous request was a POST, up to a limit that follows bytes
// and not lines: three bare line feeds (3 bytes) pass, three CRLF pairs (6 bytes) don't. Without a
// preceding POST a single CRLF is already malformed.
TEST(RequestHead, BlankLinesAfterPost) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string text;
    bool afterPost;
    HeadError want;
  };
  const Case cases[] = {
      {"\r\n" + get, true, HeadError::none},
      {"\r\n\r\n" + get, true, HeadError::none},
      {"\n\n\n" + get, true, HeadError::none},
      {"\r\n\r\n\r\n" + get, true, HeadError::malformed},
      {"\r\n" + get, false, HeadError::malformed},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      Parsed p = parse(c.text, piece, c.afterPost);
      EXPECT_EQ(p.error, c.want) << c.text << " piece " << piece;
      if (c.want == HeadError::none) {
        // The skipped blank lines count as used; otherwise the caller would take its next bytes
        // from the wrong place.
        EXPECT_EQ(p.used, c.text.size());
      }
    }
  }
}

// Closing between requests is normal, so the end of input is no error while started() is false.
// Tolerated blank lines don't start a request.
TEST(RequestHead, EndOfInput) {
  {
    RequestHeadReader reader(true);
    reader.feed("\r\n");
    EXPECT_FALSE(reader.started());
    EXPECT_EQ(reader.endOfInput(), HeadError::none);
  }
  {
    RequestHeadReader reader;
    EXPECT_EQ(reader.endOfInput(), HeadError::none);
  }
  // The last text lacks just the final empty line, and even that makes the head incomplete. Once a
  // request has begun, the end of input turns needMore into malformed.
  for (const char* cut : {"G", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
    RequestHeadReader reader;
    EXPECT_EQ(reader.feed(cut).status, HeadStatus::needMore);
    EXPECT_TRUE(reader.started());
    EXPECT_EQ(reader.endOfInput(), HeadError::malformed) << cut;
  }
}

TEST(RequestHead, LargeHeadFedInPieces) {
  // About 1,000,000 bytes: one long value and many short fields, in socket-sized pieces.
  std::string text = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(600000, 'v') + "\r\n";
  size_t fields = 0;
  // Names repeat after 50, so the map ends up with a few names holding long value lists.
  for (; text.size() < 999000; ++fields)
    text += "X-F" + std::to_string(fields % 50) + ": value\r\n";
  text += "\r\n";
  // The long value alone spans more than 146 of these pieces, so it has to be gathered across many
  // calls.
  Parsed p = parse(text, 4096);
  ASSERT_EQ(p.status, HeadStatus::complete);
  EXPECT_EQ(p.used, text.size());
  EXPECT_EQ(p.head.header.get("X-Long").size(), 600000u);
  // X-F0 is written for the counts 0, 50, 100 and so on, so the division rounds up: 51 fields give
  // it (51 + 49) / 50 = 2 values.
  EXPECT_EQ(p.head.header.values("X-F0")->size(), (fields + 49) / 50);
}

TEST(RequestHead, OwnAnswers) {
  // Begins with the CRLF that ends the status line and ends with the empty line before the body.
  // There is no Content-Length, so the closing connection marks the end of the body.
  const std::string fields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(requestHeaderFieldsTooLargeAnswer(), "HTTP/1.1 431 Request Header Fields Too Large" +
                                                     fields +
                                                     "431 Request Header Fields Too Large");
  // The status line has 44 bytes, the shared fields 64 and the body 35.
  EXPECT_EQ(requestHeaderFieldsTooLargeAnswer().size(), 143u);
  EXPECT_EQ(ownAnswerFor(HeadError::malformed),
            "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request");
  EXPECT_EQ(ownAnswerFor(HeadError::malformed).size(), 103u);
  // Here the body isn't a repeat of the status text, unlike the other answers in this test.
  EXPECT_EQ(ownAnswerFor(HeadError::unsupportedTransferEncoding),
            "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding");
  EXPECT_EQ(ownAnswerFor(HeadError::missingHost),
            "HTTP/1.1 400 Bad Request: missing required Host header" + fields +
                "400 Bad Request: missing required Host header");
  EXPECT_EQ(ownAnswerFor(HeadError::malformedHost),
            "HTTP/1.1 400 Bad Request: malformed Host header" + fields +
                "400 Bad Request: malformed Host header");
  EXPECT_EQ(ownAnswerFor(HeadError::invalidHeaderName),
            "HTTP/1.1 400 Bad Request: invalid header name" + fields +
                "400 Bad Request: invalid header name");
  EXPECT_EQ(ownAnswerFor(HeadError::unsupportedVersion),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
                "505 HTTP Version Not Supported: unsupported protocol version");
  // Without an error there is nothing to send, so the answer is empty.
  EXPECT_EQ(ownAnswerFor(HeadError::none), "");
}
