/*
 * Checks the building blocks of an HTTP/1 upstream client with in-memory strings and literal
 * expected results. Request tests start from one valid base request, change a detail, and pass the
 * framing decision on to the code that writes the request head. Response tests push bytes through
 * a head reader and hand its parsed head to the framing step, which both reads that head and
 * strips fields from it. The rest covers certificate error texts and a streaming gzip decoder fed
 * in steps of varying size. Error messages are compared literally, so a change of wording in the
 * client breaks these tests.
 */
#include "forwarding/upstream_http1.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <zlib.h>

#include "forwarding/upstream_conn.h"
#include "forwarding/upstream_gzip.h"
#include "forwarding/upstream_tls_errors.h"

using namespace vyx;

namespace {

// A valid GET without a body, from which the request tests depart by one or two changes. The
// User-Agent entry is present but empty, which makes the composed head carry no User-Agent line.
// hostHeader stays unset, so the Host line comes from host.
OutgoingRequest baseRequest() {
  OutgoingRequest r;
  r.method = "GET";
  r.scheme = "http";
  r.host = "up.example:8080";
  r.path = "/rpc";
  r.header.set("User-Agent", "");
  return r;
}

// Folds success into the text "ok", so a table can keep good and bad outcomes in a single column.
std::string errorOf(const Status& s) {
  return s ? std::string("ok") : s.error().text;
}

}  // namespace

// The scheme is judged before the header fields, and the header fields before the host. Rows with
// two faults pin that order by expecting the message of the earlier check.
TEST(UpstreamRequestChecks, ReportTheFirstProblemInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(OutgoingRequest&);
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](OutgoingRequest&) {}, "ok"},
      {"other scheme", [](OutgoingRequest& r) { r.scheme = "ftp"; },
       "unsupported protocol scheme \"ftp\""},
      {"empty scheme", [](OutgoingRequest& r) { r.scheme = ""; },
       "unsupported protocol scheme \"\""},
      {"host-like scheme", [](OutgoingRequest& r) { r.scheme = "localhost"; },
       "unsupported protocol scheme \"localhost\""},
      {"bad name", [](OutgoingRequest& r) { r.header.addRaw("Bad Name", "x"); },
       "net/http: invalid header field name \"Bad Name\""},
      {"line break in value", [](OutgoingRequest& r) { r.header.set("X-A", "a\r\nInjected: 1"); },
       "net/http: invalid header field value for \"X-A\""},
      {"DEL in value", [](OutgoingRequest& r) { r.header.set("X-A", "a\x7f"); },
       "net/http: invalid header field value for \"X-A\""},
      {"tab is fine", [](OutgoingRequest& r) { r.header.set("X-A", "a\tb"); }, "ok"},
      {"headers unchecked for other schemes",
       [](OutgoingRequest& r) {
         // Both the scheme and a field name are wrong here; the scheme message has to win.
         r.scheme = "ws";
         r.header.addRaw("Bad Name", "x");
       },
       "unsupported protocol scheme \"ws\""},
      {"bad method", [](OutgoingRequest& r) { r.method = "GE T"; },
       "net/http: invalid method \"GE T\""},
      {"empty method is GET", [](OutgoingRequest& r) { r.method = ""; }, "ok"},
      {"no host", [](OutgoingRequest& r) { r.host = ""; }, "http: no Host in request URL"},
      {"header before host",
       [](OutgoingRequest& r) {
         // Host and field value are both bad, and the expected text is the one for the field.
         r.host = "";
         r.header.set("X-A", "\x01");
       },
       "net/http: invalid header field value for \"X-A\""},
  };
  for (const auto& c : cases) {
    OutgoingRequest r = baseRequest();
    c.change(r);
    EXPECT_EQ(errorOf(checkOutgoingRequest(r)), c.want) << c.name;
  }
}

// A probe is wanted when a body is present, its length is unknown, and the method is not one such
// as POST, FROB or CONNECT in the table. An empty probe result drops the body; data or a timeout
// leads to chunked, because after a timeout the body may still produce bytes.
TEST(UpstreamRequestFraming, FollowsMethodLengthAndProbe) {
  // One body object serves all rows that have a body. The probe outcome is passed in as a value,
  // so the test does not have to run a probe.
  EmptyBody body;
  struct Case {
    const char* method;
    bool hasBody;
    // -1 means a body of unknown length; rows without a body use 0.
    int64_t length;
    ProbeOutcome probe;
    bool wantsProbe;
    BodyFraming framing;
    // Separate from the framing, since POST, PUT and PATCH without a body still announce a length
    // of 0, while GET and DELETE without one write no such line.
    bool contentLengthLine;
  };
  const Case cases[] = {
      {"GET", false, 0, ProbeOutcome::notRun, false, BodyFraming::none, false},
      {"POST", false, 0, ProbeOutcome::notRun, false, BodyFraming::none, true},
      {"PUT", false, 0, ProbeOutcome::notRun, false, BodyFraming::none, true},
      {"PATCH", false, 0, ProbeOutcome::notRun, false, BodyFraming::none, true},
      {"DELETE", false, 0, ProbeOutcome::notRun, false, BodyFraming::none, false},
      {"POST", true, 12, ProbeOutcome::notRun, false, BodyFraming::contentLength, true},
      {"GET", true, 12, ProbeOutcome::notRun, false, BodyFraming::contentLength, true},
      {"POST", true, -1, ProbeOutcome::notRun, false, BodyFraming::chunked, false},
      {"FROB", true, -1, ProbeOutcome::notRun, false, BodyFraming::chunked, false},
      {"CONNECT", true, -1, ProbeOutcome::notRun, false, BodyFraming::raw, false},
      {"GET", true, -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"GET", true, -1, ProbeOutcome::data, true, BodyFraming::chunked, false},
      {"GET", true, -1, ProbeOutcome::timedOut, true, BodyFraming::chunked, false},
      {"", true, -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"OPTIONS", true, -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"PROPFIND", true, -1, ProbeOutcome::data, true, BodyFraming::chunked, false},
      {"SEARCH", true, -1, ProbeOutcome::timedOut, true, BodyFraming::chunked, false},
      {"HEAD", true, -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"DELETE", true, -1, ProbeOutcome::empty, true, BodyFraming::none, false},
  };
  for (const auto& c : cases) {
    OutgoingRequest r = baseRequest();
    r.method = c.method;
    r.body = c.hasBody ? &body : nullptr;
    r.contentLength = c.length;
    std::string name = std::string(c.method) + " " + std::to_string(c.length);
    EXPECT_EQ(needsBodyProbe(r), c.wantsProbe) << name;
    RequestFraming f = decideRequestFraming(r, c.probe);
    EXPECT_EQ(f.body, c.framing) << name;
    EXPECT_EQ(f.writeContentLength, c.contentLengthLine) << name;
  }
}

// Compares the whole head as one string, so the order of lines is fixed too: request line, Host,
// User-Agent, framing, the request's own fields sorted by name, then the extra fields.
TEST(UpstreamRequestHead, WritesLineHostAgentFramingAndSortedFields) {
  EmptyBody body;
  OutgoingRequest r = baseRequest();
  r.method = "POST";
  // The path is taken as unescaped text, so the percent sign is itself escaped and "%2F" goes out
  // as "%252F". The query on the next line is already escaped and passes through unchanged.
  r.path = "/a b/%2F";
  r.rawQuery = "x=1&y=%20";
  r.hostHeader = "up.example:8080";
  r.body = &body;
  // A POST of unknown length becomes chunked without a probe, which is why notRun is a valid
  // outcome below.
  r.contentLength = -1;
  // Outer blanks are trimmed, and CR and LF each turn into a space. With the space already there,
  // three spaces separate "curl/8" and "x", and the value cannot start a new header line.
  r.header.set("User-Agent", "  curl/8\r\n x ");
  r.header.add("Zeta", "z1");
  r.header.add("Zeta", " two\nlines ");
  r.header.set("Accept", "*/*");
  // These four entries must not be copied to the output. The length and transfer coding come from
  // the framing decision and the Host line from hostHeader; a copied entry would contradict them.
  r.header.set("Content-Length", "99");
  r.header.set("Transfer-Encoding", "gzip");
  r.header.set("Trailer", "X");
  r.header.set("Host", "other");
  // Extra fields follow the sorted ones instead of being merged, so Accept-Encoding ends up after
  // Zeta.
  HeaderMap extra;
  extra.set("Accept-Encoding", "gzip");
  std::string head = composeRequestHead(r, decideRequestFraming(r, ProbeOutcome::notRun), extra);
  EXPECT_EQ(head,
            "POST /a%20b/%252F?x=1&y=%20 HTTP/1.1\r\n"
            "Host: up.example:8080\r\n"
            "User-Agent: curl/8   x\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Accept: */*\r\n"
            "Zeta: z1\r\n"
            "Zeta: two lines\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

TEST(UpstreamRequestHead, SmallCases) {
  struct Case {
    const char* name;
    void (*change)(OutgoingRequest&);
    const char* want;
  };
  // An empty path is sent as "/" and an empty method as GET. A Host value with a space is sent as
  // an empty value rather than failing the request, and an IPv6 zone is cut from the percent sign
  // up to the closing bracket.
  const Case cases[] = {
      {"empty path and no agent", [](OutgoingRequest& r) { r.path = ""; },
       "GET / HTTP/1.1\r\nHost: up.example:8080\r\n\r\n"},
      {"bare question mark kept", [](OutgoingRequest& r) { r.forceQuery = true; },
       "GET /rpc? HTTP/1.1\r\nHost: up.example:8080\r\n\r\n"},
      {"empty method", [](OutgoingRequest& r) { r.method = ""; },
       "GET /rpc HTTP/1.1\r\nHost: up.example:8080\r\n\r\n"},
      {"POST without body", [](OutgoingRequest& r) { r.method = "POST"; },
       "POST /rpc HTTP/1.1\r\nHost: up.example:8080\r\nContent-Length: 0\r\n\r\n"},
      {"close asked", [](OutgoingRequest& r) { r.close = true; },
       "GET /rpc HTTP/1.1\r\nHost: up.example:8080\r\nConnection: close\r\n\r\n"},
      {"invalid host sent empty", [](OutgoingRequest& r) { r.hostHeader = "a b"; },
       "GET /rpc HTTP/1.1\r\nHost: \r\n\r\n"},
      {"zone removed", [](OutgoingRequest& r) { r.hostHeader = "[fe80::1%25en0]:80"; },
       "GET /rpc HTTP/1.1\r\nHost: [fe80::1]:80\r\n\r\n"},
      {"no User-Agent entry", [](OutgoingRequest& r) { r.header.del("User-Agent"); },
       "GET /rpc HTTP/1.1\r\nHost: up.example:8080\r\n\r\n"},
  };
  for (const auto& c : cases) {
    OutgoingRequest r = baseRequest();
    c.change(r);
    EXPECT_EQ(composeRequestHead(r, decideRequestFraming(r, ProbeOutcome::notRun), {}), c.want)
        << c.name;
  }
}

// Each group changes one thing at a time, so the flipped answer can be put down to that change.
TEST(UpstreamRequestRules, RetryGzipContinueAndHttp1Only) {
  EmptyBody body;
  OutgoingRequest r = baseRequest();
  EXPECT_TRUE(isReplayable(r));
  r.method = "POST";
  EXPECT_FALSE(isReplayable(r));
  // The key makes even a POST repeatable. It stays set when the body is added below, which shows
  // that the body alone turns the answer back to false.
  r.header.set("Idempotency-Key", "k");
  EXPECT_TRUE(isReplayable(r));
  r.body = &body;
  r.contentLength = 5;
  EXPECT_FALSE(isReplayable(r));

  OutgoingRequest g = baseRequest();
  EXPECT_TRUE(shouldRequestGzip(g));
  // Part of a compressed stream cannot be decoded on its own, so a Range request must not ask for
  // gzip behind the caller's back.
  g.header.set("Range", "bytes=0-1");
  EXPECT_FALSE(shouldRequestGzip(g));
  // Starts again from the base request; otherwise the Range field would still decide the result.
  g = baseRequest();
  g.header.set("Accept-Encoding", "br");
  EXPECT_FALSE(shouldRequestGzip(g));
  g = baseRequest();
  g.header.set("Accept-Encoding", "");  // an empty value counts as none over HTTP/1.1
  EXPECT_TRUE(shouldRequestGzip(g));
  // The request was acceptable a line earlier, so the refusal comes from HEAD, whose response has
  // no body to compress.
  g.method = "HEAD";
  EXPECT_FALSE(shouldRequestGzip(g));

  OutgoingRequest e = baseRequest();
  e.method = "PUT";
  // The mixed case shows that the value is matched without regard to case.
  e.header.set("Expect", "100-Continue");
  EXPECT_FALSE(expectsContinue(e));  // no body
  e.body = &body;
  e.contentLength = 3;
  EXPECT_TRUE(expectsContinue(e));
  // Version 1.0 has no interim 100 response to wait for.
  e.versionMinor = 0;
  EXPECT_FALSE(expectsContinue(e));

  HeaderMap h;
  // Upgrade has to be found as one token within a comma-separated list, and "WebSocket" has to
  // match in any case.
  h.set("Connection", "keep-alive, Upgrade");
  h.set("Upgrade", "WebSocket");
  EXPECT_TRUE(requiresHttp1(h));
  // Connection still names Upgrade, so the protocol value is what makes the difference.
  h.set("Upgrade", "h2c");
  EXPECT_FALSE(requiresHttp1(h));
}

// A missing port is filled in from the scheme, 80 for http and 443 for https, while an explicit
// port is kept. Colons inside IPv6 brackets must not be mistaken for the port separator.
TEST(UpstreamConnKey, CanonicalAddress) {
  EXPECT_EQ(canonicalAddr("http", "example.com"), "example.com:80");
  EXPECT_EQ(canonicalAddr("https", "example.com"), "example.com:443");
  EXPECT_EQ(canonicalAddr("https", "example.com:8443"), "example.com:8443");
  EXPECT_EQ(canonicalAddr("http", "[::1]"), "[::1]:80");
  EXPECT_EQ(canonicalAddr("http", "[::1]:81"), "[::1]:81");
  EXPECT_EQ(canonicalAddr("http", "127.0.0.1:9"), "127.0.0.1:9");
  std::string host, port;
  // The brackets belong to the address form and are dropped from the host part; the port stays
  // text.
  splitAddr("[::1]:81", host, port);
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "81");
}

// ---- response heads ----

namespace {

// What is left after feeding: the last state, the bytes consumed over all calls, and a copy of the
// reader's error text.
struct Fed {
  ResponseHeadReader::State state;
  size_t used;
  std::string error;
};

// Feeds the bytes in one call or one at a time, so a test can show that the result does not depend
// on how reads are split.
Fed feedAll(ResponseHeadReader& reader, std::string_view bytes, bool byteByByte = false) {
  size_t total = 0;
  ResponseHeadReader::Step step;
  if (!byteByByte) {
    step = reader.feed(bytes);
    total = step.used;
  } else {
    for (size_t i = 0; i < bytes.size(); ++i) {
      step = reader.feed(bytes.substr(i, 1));
      total += step.used;
      // Stops once the head is complete or has failed, so later bytes are neither handed to a
      // finished reader nor counted as used.
      if (step.state != ResponseHeadReader::State::needMore) break;
    }
  }
  return {step.state, total, reader.error().text};
}

}  // namespace

TEST(UpstreamResponseHead, StatusLines) {
  struct Case {
    // The status line without its line ending; the test appends that along with one field and the
    // blank line.
    std::string line;
    std::string error;  // "" when valid
    int status;
    std::string reason;
  };
  // The reason may be missing and extra spaces before the code are accepted, but the code must be
  // three digits: "-12" has three characters and still fails. Unprintable bytes appear escaped in
  // the message, so the byte 0x01 is shown as \x01.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "", 200, "OK"},
      {"HTTP/1.0 404 Not Found", "", 404, "Not Found"},
      {"HTTP/1.1 204", "", 204, ""},
      {"HTTP/1.1  302 Moved", "", 302, "Moved"},
      {"HTTP/1.1 599 custom words here", "", 599, "custom words here"},
      {"HTTP/1.1", "malformed HTTP response \"HTTP/1.1\"", 0, ""},
      {"", "malformed HTTP response \"\"", 0, ""},
      {"garbage\x01", "malformed HTTP response \"garbage\\x01\"", 0, ""},
      {"HTTP/1.1 20 OK", "malformed HTTP status code \"20\"", 0, ""},
      {"HTTP/1.1 2000 OK", "malformed HTTP status code \"2000\"", 0, ""},
      {"HTTP/1.1 abc OK", "malformed HTTP status code \"abc\"", 0, ""},
      {"HTTP/1.1 -12 OK", "malformed HTTP status code \"-12\"", 0, ""},
      {"HTTP/x 200 OK", "malformed HTTP version \"HTTP/x\"", 0, ""},
      {"HTTP/1.12 200 OK", "malformed HTTP version \"HTTP/1.12\"", 0, ""},
      {"ICY 200 OK", "malformed HTTP version \"ICY\"", 0, ""},
  };
  for (const auto& c : cases) {
    // A line ending or number cut across two reads must give the same outcome as a single read.
    for (bool byteByByte : {false, true}) {
      ResponseHeadReader reader;
      Fed fed = feedAll(reader, c.line + "\r\nA: b\r\n\r\n", byteByByte);
      if (c.error.empty()) {
        EXPECT_EQ(fed.state, ResponseHeadReader::State::complete) << c.line;
        EXPECT_EQ(reader.head().status, c.status) << c.line;
        EXPECT_EQ(reader.head().reason, c.reason) << c.line;
      } else {
        EXPECT_EQ(fed.state, ResponseHeadReader::State::failed) << c.line;
        EXPECT_EQ(fed.error, c.error) << c.line;
      }
    }
  }
}

TEST(UpstreamResponseHead, FieldsFoldingAndLeftover) {
  ResponseHeadReader reader;
  // Mixes lower-case names, a line ended by LF alone, a folded value, a line with an empty name
  // and bytes after the head. Folding trims both parts and joins them with one space, so "one  "
  // and "\t two" give "one two".
  std::string bytes =
      "HTTP/1.1 200 OK\r\n"
      "content-type:  text/plain \r\n"
      "X-Multi: a\r\n"
      "x-multi: b\n"
      "X-Folded: one  \r\n"
      "\t two\r\n"
      ": skipped\r\n"
      "Pragma: no-cache\r\n"
      "\r\n"
      "BODY";
  Fed fed = feedAll(reader, bytes);
  ASSERT_EQ(fed.state, ResponseHeadReader::State::complete) << fed.error;
  // The four bytes of "BODY" stay unconsumed, because they belong to whoever reads the body.
  EXPECT_EQ(fed.used, bytes.size() - 4);
  const HeaderMap& h = reader.head().header;
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  ASSERT_NE(h.values("X-Multi"), nullptr);
  EXPECT_EQ(*h.values("X-Multi"), (HeaderMap::Values{"a", "b"}));
  EXPECT_EQ(h.get("X-Folded"), "one two");
  EXPECT_EQ(h.get("Cache-Control"), "no-cache");
  EXPECT_EQ(h.size(), 5u);
}

TEST(UpstreamResponseHead, MalformedFieldLines) {
  struct Case {
    std::string fields;
    std::string error;
  };
  // A leading blank normally continues the previous field. On the first field line there is
  // nothing to continue, hence the separate "initial line" message, whose second space is the one
  // from the input.
  const Case cases[] = {
      {"No colon here\r\n", "malformed MIME header line: No colon here"},
      {"Bad Name: x\r\n", "malformed MIME header line: Bad Name: x"},
      {" leading: space\r\n", "malformed MIME header initial line:  leading: space"},
  };
  for (const auto& c : cases) {
    ResponseHeadReader reader;
    Fed fed = feedAll(reader, "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n");
    EXPECT_EQ(fed.state, ResponseHeadReader::State::failed) << c.fields;
    EXPECT_EQ(fed.error, c.error);
  }
}

TEST(UpstreamResponseHead, SizeLimitEndOfInputAndReset) {
  // The head built below is 129 bytes long, well past this limit. The message names the limit, not
  // the size received.
  ResponseHeadReader small(64);
  std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n";
  Fed fed = feedAll(small, head);
  EXPECT_EQ(fed.state, ResponseHeadReader::State::failed);
  EXPECT_EQ(fed.error, "net/http: server response headers exceeded 64 bytes; aborted");

  // Exactly at the limit passes.
  std::string exact = "HTTP/1.1 200 OK\r\n\r\n";
  // The head is 19 bytes including the blank line: a limit of 19 passes and 18 fails.
  ResponseHeadReader tight(exact.size());
  EXPECT_EQ(feedAll(tight, exact).state, ResponseHeadReader::State::complete);
  ResponseHeadReader tighter(exact.size() - 1);
  EXPECT_EQ(feedAll(tighter, exact).state, ResponseHeadReader::State::failed);

  ResponseHeadReader reader;
  // End of input before the first byte is a plain "EOF". Once part of a head has arrived it
  // becomes "unexpected EOF", which lets a caller tell an idle close from a cut-off response.
  EXPECT_EQ(reader.endOfInput().text, "EOF");
  feedAll(reader, "HTTP/1.1 2");
  EXPECT_EQ(reader.endOfInput().text, "unexpected EOF");

  // After an interim response the next head starts afresh, limit included.
  ResponseHeadReader interim(40);
  // This head fills the limit of 40 bytes exactly. The next one adds 25, so it can only pass if
  // reset also clears the byte count.
  std::string first = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  ASSERT_LE(first.size(), 40u);
  ASSERT_EQ(feedAll(interim, first).state, ResponseHeadReader::State::complete);
  EXPECT_EQ(interim.head().status, 103);
  interim.reset();
  Fed second = feedAll(interim, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
  EXPECT_EQ(second.state, ResponseHeadReader::State::complete);
  EXPECT_EQ(interim.head().status, 200);
  // Fields of the interim response must not leak into the final one.
  EXPECT_FALSE(interim.head().header.has("Link"));
}

TEST(UpstreamResponseFraming, ByRfc9112) {
  struct Case {
    const char* name;
    const char* method;
    // Lacks the closing blank line, which is added when the head is fed.
    std::string head;
    std::string error;
    ResponseBodyKind kind;
    // Body bytes to read from the connection, as opposed to contentLength, the size reported for
    // the response, with -1 for unknown. For the HEAD row they are 0 and 1234.
    int64_t length;
    int64_t contentLength;
    // True when the connection cannot carry another response, as with a body that runs until close
    // or a 1.0 response without keep-alive.
    bool close;
  };
  using K = ResponseBodyKind;
  // Chunked coding overrides a Content-Length, but a 1.0 response ignores Transfer-Encoding and
  // its body runs until close. HEAD, 204 and 304 carry no body whatever their fields say. Repeated
  // equal lengths count as one, while differing ones are an error, since the end of the body would
  // be ambiguous.
  const Case cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "", K::length, 5, 5, false},
      {"zero length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "", K::none, 0, 0, false},
      {"chunked wins", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "", K::chunked, 0,
       -1, false},
      {"no length: until close", "GET", "HTTP/1.1 200 OK\r\n", "", K::untilClose, 0, -1, true},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n", "", K::none, 0, 1234, false},
      {"HEAD chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "", K::none, 0,
       -1, false},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n", "", K::none, 0, 0, false},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\n", "", K::none, 0, 0, false},
      {"close asked", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n", "",
       K::length, 2, 2, true},
      {"1.0 default close", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n", "", K::length, 2, 2,
       true},
      {"1.0 keep-alive", "GET",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n", "", K::length, 2, 2,
       false},
      {"1.0 ignores TE", "GET", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n", "",
       K::untilClose, 0, -1, true},
      {"same lengths collapse", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  3\r\n", "", K::length, 3, 3,
       false},
      {"different lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"3\" \"4\"]", K::none,
       0, 0, false},
      {"bad length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n",
       "bad Content-Length \"-1\"", K::none, 0, 0, false},
      {"gzip coding", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n",
       "unsupported transfer encoding: \"gzip\"", K::none, 0, 0, false},
      {"two codings", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "too many transfer encodings: [\"gzip\" \"chunked\"]", K::none, 0, 0, false},
  };
  for (const auto& c : cases) {
    ResponseHeadReader reader;
    // The head itself must parse, so that an error expected below can be put down to the framing
    // step.
    ASSERT_EQ(feedAll(reader, c.head + "\r\n").state, ResponseHeadReader::State::complete)
        << c.name;
    auto framed = frameResponse(c.method, false, reader.head());
    if (!c.error.empty()) {
      ASSERT_FALSE(framed) << c.name;
      EXPECT_EQ(framed.error().text, c.error) << c.name;
      // The remaining columns of an error row are filler and are not compared.
      continue;
    }
    ASSERT_TRUE(framed) << c.name << ": " << framed.error().text;
    EXPECT_EQ(framed->kind, c.kind) << c.name;
    EXPECT_EQ(framed->length, c.length) << c.name;
    EXPECT_EQ(framed->contentLength, c.contentLength) << c.name;
    EXPECT_EQ(framed->close, c.close) << c.name;
    // Framing removes the field from the head even where it plays no part, as in the HEAD and 1.0
    // rows.
    EXPECT_FALSE(reader.head().header.has("Transfer-Encoding")) << c.name;
  }
}

TEST(UpstreamResponseFraming, TrailerNamesAndTidiedHead) {
  ResponseHeadReader reader;
  feedAll(reader,
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, X-Time\r\n"
          "Trailer: x-sum\r\nConnection: close\r\n\r\n");
  auto framed = frameResponse("GET", false, reader.head());
  ASSERT_TRUE(framed);
  // Names are brought to canonical case and repeats dropped, in order of first appearance: x-sum,
  // X-Time, x-sum gives two names.
  EXPECT_EQ(framed->trailerNames, (std::vector<std::string>{"X-Sum", "X-Time"}));
  EXPECT_FALSE(reader.head().header.has("Trailer"));
  // The field is gone, yet its meaning survives in the close flag checked below.
  EXPECT_FALSE(reader.head().header.has("Connection"));
  EXPECT_TRUE(framed->close);

  ResponseHeadReader plain;
  // Trailers come after the last chunk, so a body with a plain length cannot have them and the
  // announced name is ignored.
  feedAll(plain, "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nContent-Length: 1\r\n\r\n");
  auto notChunked = frameResponse("GET", true, plain.head());
  ASSERT_TRUE(notChunked);
  EXPECT_TRUE(notChunked->trailerNames.empty());
  EXPECT_TRUE(notChunked->close);  // the request asked for it

  ResponseHeadReader bad;
  // A length that arrives after the body could no longer frame it, so announcing one as a trailer
  // is an error.
  feedAll(bad, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n");
  auto refused = frameResponse("GET", false, bad.head());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "bad trailer key \"Content-Length\"");
}

TEST(UpstreamResponseHead, PragmaAndUnsolicited) {
  HeaderMap h;
  h.add("Pragma", "no-cache");
  fixPragmaCacheControl(h);
  EXPECT_EQ(h.get("Cache-Control"), "no-cache");
  HeaderMap kept;
  kept.add("Pragma", "no-cache");
  kept.add("Cache-Control", "max-age=5");
  fixPragmaCacheControl(kept);
  EXPECT_EQ(kept.get("Cache-Control"), "max-age=5");
  HeaderMap other;
  other.add("Pragma", "No-Cache");
  fixPragmaCacheControl(other);
  EXPECT_FALSE(other.has("Cache-Control"));

  // Servers may send a 408 on an idle connection before closing it. Twelve bytes, up to the end of
  // the code, are enough to recognise it for versions 1.0 and 1.1; a shorter prefix is not.
  EXPECT_TRUE(is408Message("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(is408Message("HTTP/1.0 408"));
  EXPECT_FALSE(is408Message("HTTP/1.1 40"));
  EXPECT_FALSE(is408Message("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(is408Message("HTTP/2.0 408 x"));
}

// ---- certificate verification texts ----

TEST(UpstreamTlsErrors, GoLikeX509Texts) {
  // The host matches neither DNS name, and the clock is past notAfter, so this one record fits the
  // expiry, name and authority rows. The problems are filled in per case.
  VerifyRecord base;
  base.host = "up.example";
  base.now = 1700000000;  // 2023-11-14T22:13:20Z
  base.leaf.hasSanExtension = true;
  base.leaf.dnsNames = {"a.example", "b.example"};
  base.leaf.notBefore = 1600000000;
  base.leaf.notAfter = 1650000000;  // 2022-04-15T05:20:00Z

  struct Case {
    const char* name;
    // Pairs of an OpenSSL verify code and a chain depth, where 0 is the server's own certificate
    // and 1 its issuer.
    std::vector<VerifyProblem> problems;
    void (*change)(VerifyRecord&);
    std::string want;
  };
  auto none = [](VerifyRecord&) {};
  // Expiry of the server's certificate outranks a name mismatch, which outranks an unknown
  // authority, whatever order the problems are listed in. An expired issuer at depth 1 is reported
  // as an unknown authority instead.
  const Case cases[] = {
      {"unknown authority",
       {{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0}},
       none,
       "x509: certificate signed by unknown authority"},
      {"self-signed",
       {{X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0}},
       none,
       "x509: certificate signed by unknown authority"},
      {"name mismatch",
       {{X509_V_ERR_HOSTNAME_MISMATCH, 0}},
       none,
       "x509: certificate is valid for a.example, b.example, not up.example"},
      {"expiry first, then name, then authority",
       {{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
        {X509_V_ERR_HOSTNAME_MISMATCH, 0},
        {X509_V_ERR_CERT_HAS_EXPIRED, 0}},
       none,
       "x509: certificate has expired or is not yet valid: current time "},
      {"name before authority",
       {{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0}, {X509_V_ERR_HOSTNAME_MISMATCH, 0}},
       none,
       "x509: certificate is valid for a.example, b.example, not up.example"},
      {"IP without IP names",
       {{X509_V_ERR_IP_ADDRESS_MISMATCH, 0}},
       [](VerifyRecord& r) { r.host = "127.0.0.1"; },
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"IP names",
       {{X509_V_ERR_IP_ADDRESS_MISMATCH, 0}},
       [](VerifyRecord& r) {
         r.host = "127.0.0.2";
         r.leaf.ipAddresses = {"127.0.0.1", "::1"};
       },
       "x509: certificate is valid for 127.0.0.1, ::1, not 127.0.0.2"},
      {"no names",
       {{X509_V_ERR_HOSTNAME_MISMATCH, 0}},
       [](VerifyRecord& r) { r.leaf.dnsNames.clear(); },
       "x509: certificate is not valid for any names, but wanted to match up.example"},
      {"common name only",
       {{X509_V_ERR_HOSTNAME_MISMATCH, 0}},
       [](VerifyRecord& r) {
         // With no SAN extension but a common name, the text points to the legacy field. The row
         // before keeps the extension and has no names, which gives a different message.
         r.leaf.hasSanExtension = false;
         r.leaf.dnsNames.clear();
         r.leaf.commonName = "UP.example";
       },
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {"expired authority counts as unknown",
       {{X509_V_ERR_CERT_HAS_EXPIRED, 1}},
       none,
       "x509: certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    VerifyRecord record = base;
    record.problems = c.problems;
    c.change(record);
    std::string text = chooseVerifyProblem(record).text;
    // Compares just the leading part, because the expiry text goes on with the current time. The
    // full texts are checked after the loop.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name;
  }

  VerifyRecord expired = base;
  // The current time is formatted through the same function with its flag set, while the limit is
  // a literal in UTC, here the text for notAfter.
  expired.problems = {{X509_V_ERR_CERT_HAS_EXPIRED, 0}};
  EXPECT_EQ(chooseVerifyProblem(expired).text,
            "x509: certificate has expired or is not yet valid: current time " +
                formatRfc3339(base.now, true) + " is after 2022-04-15T05:20:00Z");
  VerifyRecord early = base;
  // Earlier than notBefore, 1600000000, so the message switches to "is before" and quotes that
  // limit.
  early.now = 1500000000;
  early.problems = {{X509_V_ERR_CERT_NOT_YET_VALID, 0}};
  EXPECT_EQ(chooseVerifyProblem(early).text,
            "x509: certificate has expired or is not yet valid: current time " +
                formatRfc3339(early.now, true) + " is before 2020-09-13T12:26:40Z");
  EXPECT_EQ(formatRfc3339(1650000000, false), "2022-04-15T05:20:00Z");
}

// ---- gzip ----

namespace {

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper limit for the compressed size, so a single deflate call with
  // Z_FINISH can write everything.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  // next_in may be declared without const, hence the cast; deflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(static_cast<size_t>(z.total_out));
  deflateEnd(&z);
  return out;
}

// Decodes in small input and output steps.
Result<std::string> gunzip(std::string_view input, size_t inStep, size_t outStep) {
  GzipInflater inflater;
  std::string out;
  // outStep bounds what one call can produce. Both steps must be at least 1, as an inStep of 0
  // would never move pos forward.
  std::vector<char> buffer(outStep);
  size_t pos = 0;
  while (pos < input.size()) {
    std::string_view piece = input.substr(pos, inStep);
    size_t used = 0;
    // One piece may need many calls, since each stops when the small output buffer is full. The
    // unused rest of the piece is then offered again.
    while (used < piece.size()) {
      auto step = inflater.inflate(piece.substr(used), buffer);
      if (!step) return step.takeError();
      used += step->consumed;
      out.append(buffer.data(), step->produced);
      // Without progress on either side another call would repeat the same state, so the loop has
      // to end here.
      if (step->consumed == 0 && step->produced == 0) break;
    }
    pos += piece.size();
  }
  // Inflating alone cannot tell that more input was due. Asking at the end is what turns a cut-off
  // stream into "unexpected EOF" instead of a short result.
  if (auto end = inflater.finish(); !end) return end.takeError();
  return out;
}

}  // namespace

TEST(UpstreamGzip, DecodesMembersAndReportsDamage) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string packed = gzip(text);
  // The pairs cover single-byte input, large blocks, and output of one byte at a time, which
  // forces many calls for each input piece.
  for (auto [inStep, outStep] : {std::pair<size_t, size_t>{1, 7}, {4096, 4096}, {100, 1}}) {
    auto plain = gunzip(packed, inStep, outStep);
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(*plain, text);
  }
  // Gzip allows members to follow one another, and their contents decode as one continuous text.
  auto two = gunzip(gzip("first,") + gzip("second"), 5, 3);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "first,second");

  // No bytes at all count as an empty result, not as a truncated stream.
  auto empty = gunzip("", 1, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  struct Damage {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::string badSum = packed;
  // The trailer is eight bytes, a four-byte CRC followed by a four-byte length, so the sixth byte
  // from the end lies in the CRC. XOR with a non-zero value is sure to change it.
  badSum[badSum.size() - 6] ^= 0x55;
  // Bytes after a complete member are read as the header of another one, which is why trailing
  // junk gives the same message as input that was never gzip.
  const Damage cases[] = {
      {"cut short", packed.substr(0, packed.size() / 2), "unexpected EOF"},
      {"not gzip", "plain text, not compressed", "gzip: invalid header"},
      {"checksum", badSum, "gzip: invalid checksum"},
      {"junk after member", gzip("x") + "junk!", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto result = gunzip(c.bytes, 64, 64);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
  }
}
