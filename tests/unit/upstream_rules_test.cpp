// What the upstream client decides about a request, and the texts and decoding around an exchange:
// request checks, the HTTP/1.1 request head, connection keys, certificate error texts, gzip.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <zlib.h>

#include "common/url.h"
#include "forwarding/http1_exchange.h"
#include "forwarding/outgoing_request.h"
#include "forwarding/upstream_conn.h"
#include "forwarding/upstream_gzip.h"
#include "forwarding/upstream_tls_errors.h"
#include "outgoing_request_fixture.h"

using namespace vyx;

namespace {

// Returns a fresh request on each call, so a change made for one case does not carry over to the
// next. The heads expected in SmallCases show its defaults: a GET for /rpc with no body.
OutgoingRequest baseRequest() {
  return sampleRequest("http", "up.example:8080");
}

}  // namespace

// Where a request has two faults, the expected text shows which check runs first: the scheme comes
// before the header fields, and the header fields before the host. No case pairs a bad method with
// another fault, so its place in the order is not pinned here.
TEST(UpstreamRequestChecks, ReportTheFirstProblemInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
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
         // Both the scheme and a header name are bad here, and the scheme error wins.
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
         // Two faults again: with the host gone, a control character in a header value is still
         // what gets reported.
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

// Builds one request that exercises the head writer's rules together. The path is taken as
// unescaped text, so the space becomes %20 and the literal % becomes %25, turning %2F into %252F,
// while the raw query is copied unchanged.
TEST(UpstreamRequestHead, WritesLineHostAgentFramingAndSortedFields) {
  EmptyBody body;
  OutgoingRequest r = baseRequest();
  r.method = "POST";
  r.path = "/a b/%2F";
  r.rawQuery = "x=1&y=%20";
  r.hostHeader = "up.example:8080";
  r.body = &body;
  // A body with length -1 has no known size, which is why chunked framing is expected instead of a
  // Content-Length.
  r.contentLength = -1;
  // The outer spaces are trimmed, and CR and LF each become a space. Together with the space
  // before x that makes the three spaces in the expected line, and no line break from a value
  // reaches the head.
  r.header.set("User-Agent", "  curl/8\r\n x ");
  r.header.add("Zeta", "z1");
  // Repeated fields stay on separate lines in the order they were added, with the same trimming
  // and line break replacement: " two\nlines " becomes "two lines".
  r.header.add("Zeta", " two\nlines ");
  // Set after Zeta but expected before it, since the request's own fields are written sorted by
  // name.
  r.header.set("Accept", "*/*");
  // This field and the next three must not be copied from the header map. Host comes from
  // hostHeader and the framing line from the framing decision; a second, conflicting copy would
  // make the message ambiguous to the server.
  r.header.set("Content-Length", "99");
  r.header.set("Transfer-Encoding", "gzip");
  r.header.set("Trailer", "X");
  r.header.set("Host", "other");
  // Extra fields go after the request's own and are not merged into the sort, so Accept-Encoding
  // ends up below Zeta.
  HeaderMap extra;
  extra.set("Accept-Encoding", "gzip");
  std::string head = requestHeadFor(
      r, decideRequestFraming(r.method, bodyLengthOf(r), ProbeOutcome::notRun), extra);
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

// Each case changes one thing in the base request and compares the whole head. An invalid host is
// sent as an empty Host value, an IPv6 zone is cut while the port stays, and a POST without a body
// states Content-Length: 0 where a GET states no length.
TEST(UpstreamRequestHead, SmallCases) {
  struct Case {
    const char* name;
    void (*change)(OutgoingRequest&);
    const char* want;
  };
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
    // Decided after the change, because the method and body length feed the framing; the POST case
    // depends on it.
    RequestFraming framing = decideRequestFraming(r.method, bodyLengthOf(r), ProbeOutcome::notRun);
    EXPECT_EQ(requestHeadFor(r, framing, {}), c.want) << c.name;
  }
}

// The steps build on one another: a request keeps its earlier changes until it is assigned afresh,
// so each expectation tests the last change on top of those before it.
TEST(UpstreamRequestRules, RetryGzipContinueAndHttp1Only) {
  EmptyBody body;
  OutgoingRequest r = baseRequest();
  EXPECT_TRUE(isReplayable(r));
  r.method = "POST";
  EXPECT_FALSE(isReplayable(r));
  // The key makes a POST without a body replayable.
  r.header.set("Idempotency-Key", "k");
  EXPECT_TRUE(isReplayable(r));
  // Once a body is attached, the idempotency key no longer makes the request replayable.
  r.body = &body;
  r.contentLength = 5;
  EXPECT_FALSE(isReplayable(r));

  OutgoingRequest g = baseRequest();
  EXPECT_TRUE(shouldRequestGzip(g));
  // A byte range of a gzip stream generally cannot be decoded by itself, so a range request must
  // not ask for compression.
  g.header.set("Range", "bytes=0-1");
  EXPECT_FALSE(shouldRequestGzip(g));
  g = baseRequest();
  // The caller has chosen an encoding, so gzip is not requested on its behalf.
  g.header.set("Accept-Encoding", "br");
  EXPECT_FALSE(shouldRequestGzip(g));
  g = baseRequest();
  g.header.set("Accept-Encoding", "");  // an empty value counts as none over HTTP/1.1
  EXPECT_TRUE(shouldRequestGzip(g));
  // The empty Accept-Encoding is still set and has just been accepted, so the method alone turns
  // the answer to false.
  g.method = "HEAD";
  EXPECT_FALSE(shouldRequestGzip(g));

  OutgoingRequest e = baseRequest();
  e.method = "PUT";
  // The capital C checks that the value is compared without regard to case.
  e.header.set("Expect", "100-Continue");
  EXPECT_FALSE(expectsContinue(e));  // no body
  e.body = &body;
  e.contentLength = 3;
  EXPECT_TRUE(expectsContinue(e));
  // Interim 100 responses belong to HTTP/1.1, so a 1.0 request does not wait for one even with the
  // header and a body.
  e.versionMinor = 0;
  EXPECT_FALSE(expectsContinue(e));

  HeaderMap h;
  // Upgrade is one token in a list here, so the Connection value has to be searched by token, not
  // compared as a whole.
  h.set("Connection", "keep-alive, Upgrade");
  h.set("Upgrade", "WebSocket");
  EXPECT_TRUE(requiresHttp1(h));
  // Replaces the WebSocket value while Connection still names Upgrade, so the upgrade's target
  // decides the answer.
  h.set("Upgrade", "h2c");
  EXPECT_FALSE(requiresHttp1(h));
}

// A missing port is filled in from the scheme, 80 or 443, and a given port is kept. Colons inside
// brackets belong to the IPv6 address, so [::1] still counts as having no port.
TEST(UpstreamConnKey, CanonicalAddress) {
  EXPECT_EQ(canonicalAddr("http", "example.com"), "example.com:80");
  EXPECT_EQ(canonicalAddr("https", "example.com"), "example.com:443");
  EXPECT_EQ(canonicalAddr("https", "example.com:8443"), "example.com:8443");
  EXPECT_EQ(canonicalAddr("http", "[::1]"), "[::1]:80");
  EXPECT_EQ(canonicalAddr("http", "[::1]:81"), "[::1]:81");
  EXPECT_EQ(canonicalAddr("http", "127.0.0.1:9"), "127.0.0.1:9");
  // host and port are views that own no text, so the address is held in a named string that
  // outlives them.
  std::string addr = canonicalAddr("http", "[::1]:81");
  std::string_view host, port;
  ASSERT_TRUE(splitHostPort(addr, host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "81");
}

// Keys that differ in any one field, in any length, are different keys; the order is total.
TEST(UpstreamConnKey, OrderTellsEveryFieldApart) {
  // Three proxies, two schemes, four addresses and two flags give 48 distinct keys. Several values
  // are prefixes of others, such as http and https or a:80 and a:8080, so a comparison that
  // stopped at the shorter length would fail.
  std::vector<ConnKey> keys;
  for (std::string proxy : {"", "http://p:3128", "http://q:3128"})
    for (std::string scheme : {"http", "https"})
      for (std::string addr : {"a:80", "b:80", "a:8080", "example.com:443"})
        for (bool http1Only : {false, true})
          keys.push_back(ConnKey{proxy, scheme, addr, http1Only});
  for (const ConnKey& a : keys) {
    for (const ConnKey& b : keys) {
      // Identity by address stands for expected equality. This holds because the list has no
      // duplicates and does not change during the loops.
      const bool same = &a == &b;
      EXPECT_EQ(a == b, same);
      EXPECT_EQ((a <=> b) == 0, same);
      EXPECT_EQ(a<b, b> a);
      // Checks that the order is transitive, which sorted containers rely on.
      for (const ConnKey& c : keys)
        if (a < b && b < c) {
          EXPECT_LT(a, c);
        }
    }
  }
}

// ---- certificate verification texts ----

TEST(UpstreamTlsErrors, GoLikeX509Texts) {
  // The current time lies past notAfter, yet cases that do not list an expiry problem expect other
  // texts: the listed problems pick the message, not the dates. Their order in the list does not
  // matter either, as expiry wins even when listed last.
  VerifyRecord base;
  base.host = "up.example";
  base.now = 1700000000;  // 2023-11-14T22:13:20Z
  base.leaf.hasSanExtension = true;
  base.leaf.dnsNames = {"a.example", "b.example"};
  base.leaf.notBefore = 1600000000;
  base.leaf.notAfter = 1650000000;  // 2022-04-15T05:20:00Z

  struct Case {
    const char* name;
    // Each entry pairs an OpenSSL error code with a chain depth, where 0 is the server's own
    // certificate. Expiry at depth 1 concerns an issuer and is reported as an unknown authority.
    std::vector<VerifyProblem> problems;
    void (*change)(VerifyRecord&);
    std::string want;
  };
  auto none = [](VerifyRecord&) {};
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
         // The DNS names from the base record are still present, but the message for an IP host
         // lists the IP names alone.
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
         // Unlike the case above, the certificate has no SAN extension at all and its common name
         // would have matched, which selects the legacy Common Name text.
         r.leaf.hasSanExtension = false;
         r.leaf.dnsNames.clear();
         r.leaf.commonNameMatchesHost = true;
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
    // Compares just the length of the expected text, because the expiry message goes on with
    // times. The full expiry messages are checked after the loop.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name;
  }

  VerifyRecord expired = base;
  expired.problems = {{X509_V_ERR_CERT_HAS_EXPIRED, 0}};
  EXPECT_EQ(chooseVerifyProblem(expired).text,
            "x509: certificate has expired or is not yet valid: current time " +
                formatRfc3339(base.now, true) + " is after 2022-04-15T05:20:00Z");
  // With the clock at 1500000000, before notBefore at 1600000000, the message must quote the start
  // of validity and say "before" instead of "after".
  VerifyRecord early = base;
  early.now = 1500000000;
  early.problems = {{X509_V_ERR_CERT_NOT_YET_VALID, 0}};
  EXPECT_EQ(chooseVerifyProblem(early).text,
            "x509: certificate has expired or is not yet valid: current time " +
                formatRfc3339(early.now, true) + " is before 2020-09-13T12:26:40Z");
  EXPECT_EQ(formatRfc3339(1650000000, false), "2022-04-15T05:20:00Z");
}

// ---- gzip ----

namespace {

// Packs data into a single gzip member in one deflate call, as input for the decoder.
std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // format.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Z_FINISH can complete in one call only if the output has room for everything, hence the
  // worst-case bound plus a margin. The string is cut to the real size afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  // zlib's input pointer is not const by default, but deflate does not write through it.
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
  // The buffer's size caps the output of one inflate step.
  std::vector<char> buffer(outStep);
  size_t pos = 0;
  while (pos < input.size()) {
    std::string_view piece = input.substr(pos, inStep);
    size_t used = 0;
    // A small output buffer can fill before the piece is used up, so the rest is offered again
    // until it has been consumed.
    while (used < piece.size()) {
      auto step = inflater.inflate(piece.substr(used), buffer);
      if (!step) return step.takeError();
      used += step->consumed;
      out.append(buffer.data(), step->produced);
      // A step that neither reads nor writes would repeat forever, so the loop leaves the piece.
      if (step->consumed == 0 && step->produced == 0) break;
    }
    pos += piece.size();
  }
  // The inflater cannot tell a pause from the end of input, so a stream cut mid-member is reported
  // here. Empty input skips the loop and passes this call, giving an empty result.
  if (auto end = inflater.finish(); !end) return end.takeError();
  return out;
}

}  // namespace

TEST(UpstreamGzip, DecodesMembersAndReportsDamage) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string packed = gzip(text);
  // The text is 48,890 bytes, so even 4096-byte steps need many rounds. The other pairs starve the
  // decoder of input, one byte at a time, or of output space, one byte per step.
  for (auto [inStep, outStep] : {std::pair<size_t, size_t>{1, 7}, {4096, 4096}, {100, 1}}) {
    auto plain = gunzip(packed, inStep, outStep);
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(*plain, text);
  }
  // Gzip allows members to follow one another, and their contents must come out joined.
  auto two = gunzip(gzip("first,") + gzip("second"), 5, 3);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "first,second");

  auto empty = gunzip("", 1, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  struct Damage {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::string badSum = packed;
  // A gzip member ends with a four-byte CRC and a four-byte length, so the sixth byte from the end
  // is within the CRC. XOR with a nonzero value is certain to change it, while the compressed data
  // stays intact.
  badSum[badSum.size() - 6] ^= 0x55;
  // Bytes after a complete member are read as the header of another one, so trailing junk gives
  // the same error as input that was never gzip.
  const Damage cases[] = {
      {"cut short", packed.substr(0, packed.size() / 2), "unexpected EOF"},
      {"not gzip", "plain text, not compressed", "gzip: invalid header"},
      {"checksum", badSum, "gzip: invalid checksum"},
      {"junk after member", gzip("x") + "junk!", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto result = gunzip(c.bytes, 64, 64);
    // Stops the test if decoding succeeded, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
  }
}
