// Reading response heads as a client does, and the framing of the bodies that follow them.
#include "http1/response_head.h"

#include <gtest/gtest.h>

#include "http1/body_framing.h"

using namespace vyx;

namespace {

// Outcome of feeding one reader: the state after the last step, the bytes taken over all steps,
// and the error text, which the tests compare only where they expect a failure.
struct Fed {
  ResponseHeadReader::State state;
  size_t used;
  std::string error;
};

// Feeds the bytes in one call, or as one-byte slices whose used counts are added up, so both ways
// give a comparable total. With empty input the byte-wise loop never runs and the state is that of
// a fresh Step.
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
      // Stopping at the first complete or failed keeps later bytes away from a finished reader,
      // and leaves the deciding step as the one returned.
      if (step.state != ResponseHeadReader::State::needMore) break;
    }
  }
  return {step.state, total, reader.error().text};
}

}  // namespace

TEST(ResponseHead, StatusLines) {
  struct Case {
    std::string line;
    std::string error;  // "" when valid
    int status;
    std::string reason;
  };
  // The status must be exactly three digits and at least 100, so 099 and 000 are refused while 100
  // and 999 pass. A second space before the status is skipped, and the reason may be missing
  // altogether. Rows with a bad version carry a good status and the other way round, so nothing
  // here depends on which is checked first. The unprintable byte in the garbage row comes back in
  // the message as an escape.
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
      {"HTTP/1.1 +12 OK", "malformed HTTP status code \"+12\"", 0, ""},
      {"HTTP/1.1 099 Odd", "malformed HTTP status code \"099\"", 0, ""},
      {"HTTP/1.1 000", "malformed HTTP status code \"000\"", 0, ""},
      {"HTTP/1.1 100 Continue", "", 100, "Continue"},
      {"HTTP/1.1 999 Last", "", 999, "Last"},
      {"HTTP/x 200 OK", "malformed HTTP version \"HTTP/x\"", 0, ""},
      {"HTTP/1.12 200 OK", "malformed HTTP version \"HTTP/1.12\"", 0, ""},
      {"ICY 200 OK", "malformed HTTP version \"ICY\"", 0, ""},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      ResponseHeadReader reader;
      // The added field and blank line finish the head, so a good status line must reach complete
      // and not stay at needMore. For the empty row the input begins with CRLF, which is read as
      // an empty status line.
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

TEST(ResponseHead, FieldsFoldingAndLeftover) {
  // One line ends in a bare LF among CRLF lines, and one has no name before its colon. Both are
  // tolerated: the first is stored like its neighbours, the second is dropped without failing the
  // head.
  const std::string bytes =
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
  // Whole, a line's next byte is at hand; byte by byte, it never is.
  for (bool byteByByte : {false, true}) {
    ResponseHeadReader reader;
    Fed fed = feedAll(reader, bytes, byteByByte);
    ASSERT_EQ(fed.state, ResponseHeadReader::State::complete) << fed.error;
    // The 4 is the length of "BODY": the reader stops right after the blank line, and the caller
    // still owns what follows.
    EXPECT_EQ(fed.used, bytes.size() - 4);
    const HeaderMap& h = reader.head().header;
    EXPECT_EQ(h.get("Content-Type"), "text/plain");
    ASSERT_NE(h.values("X-Multi"), nullptr);
    // Names that differ only in case share one entry, with the values in order of arrival.
    EXPECT_EQ(*h.values("X-Multi"), (HeaderMap::Values{"a", "b"}));
    // The blanks ending the first line and the tab and space opening the second shrink to a single
    // space.
    EXPECT_EQ(h.get("X-Folded"), "one two");
    EXPECT_EQ(h.get("Cache-Control"), "no-cache");
    EXPECT_EQ(h.size(), 5u);
  }
}

TEST(ResponseHead, MalformedFieldLines) {
  struct Case {
    std::string fields;
    std::string error;
  };
  // The missing-colon message quotes its line, while the other messages append theirs raw, control
  // byte included. A blank at the start of a line normally continues the field before it; on the
  // first field line there is nothing to continue, hence the separate "initial line" error.
  const Case cases[] = {
      {"No colon here\r\n", "malformed MIME header: missing colon: \"No colon here\""},
      {"X-Control: a\x01b\r\n", "malformed MIME header line: X-Control: a\x01b"},
      {"Bad Name: x\r\n", "malformed MIME header line: Bad Name: x"},
      {" leading: space\r\n", "malformed MIME header initial line:  leading: space"},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      ResponseHeadReader reader;
      Fed fed = feedAll(reader, "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n", byteByByte);
      EXPECT_EQ(fed.state, ResponseHeadReader::State::failed) << c.fields;
      // The whole line is expected in the message even when it came one byte at a time, so the
      // reader has to hold on to the earlier pieces of a line.
      EXPECT_EQ(fed.error, c.error);
    }
  }
}

TEST(ResponseHead, SizeLimitEndOfInputAndReset) {
  ResponseHeadReader small(64);
  // This head is 17 + 8 + 100 + 4 = 129 bytes, about twice the limit of 64.
  std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n";
  Fed fed = feedAll(small, head);
  EXPECT_EQ(fed.state, ResponseHeadReader::State::failed);
  EXPECT_EQ(fed.error, "server response headers exceeded 64 bytes; aborted");
  EXPECT_TRUE(small.exceededLimit());

  // Exactly at the limit passes.
  std::string exact = "HTTP/1.1 200 OK\r\n\r\n";
  // The head is 19 bytes with its blank line, and the blank line counts: a limit of 19 passes and
  // 18 fails.
  ResponseHeadReader tight(exact.size());
  EXPECT_EQ(feedAll(tight, exact).state, ResponseHeadReader::State::complete);
  ResponseHeadReader tighter(exact.size() - 1);
  EXPECT_EQ(feedAll(tighter, exact).state, ResponseHeadReader::State::failed);

  ResponseHeadReader reader;
  // Input that ends before the first byte is a plain "EOF"; once part of a head has been read, the
  // same call reports "unexpected EOF".
  EXPECT_EQ(reader.endOfInput().text, "EOF");
  feedAll(reader, "HTTP/1.1 2");
  EXPECT_EQ(reader.endOfInput().text, "unexpected EOF");

  // After an interim response the next head starts afresh, limit included.
  ResponseHeadReader interim(40);
  // This head is 26 + 12 + 2 = 40 bytes, exactly the limit. The next one adds 25, so it can only
  // pass if reset() also restarts the byte count.
  std::string first = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  ASSERT_LE(first.size(), 40u);
  // An interim 103 completes like any other head. The reader does not skip it; the caller has to
  // reset and read on.
  ASSERT_EQ(feedAll(interim, first).state, ResponseHeadReader::State::complete);
  EXPECT_EQ(interim.head().status, 103);
  interim.reset();
  Fed second = feedAll(interim, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
  EXPECT_EQ(second.state, ResponseHeadReader::State::complete);
  EXPECT_EQ(interim.head().status, 200);
  EXPECT_FALSE(interim.head().header.has("Link"));
}

TEST(ResponseFraming, ByRfc9112) {
  struct Case {
    const char* name;
    const char* method;
    std::string head;
    std::string error;
    ResponseBodyKind kind;
    // Number of body bytes to read, nonzero only for K::length. It differs from contentLength,
    // which is what the response declares: a HEAD answer can declare 1234 and still have nothing
    // to read.
    int64_t length;
    // -1 means the length is unknown, as with chunked bodies and bodies that run until close.
    int64_t contentLength;
    bool close;
  };
  using K = ResponseBodyKind;
  // Chunked beats Content-Length on HTTP/1.1, while HTTP/1.0 ignores Transfer-Encoding and reads
  // until close. A 204 counts as length 0 whatever it declares. Repeated lengths are compared
  // after trimming, so "3" and " 3" collapse to one and "3" and "4" are refused. The last numeric
  // row is 2^64, one more than 64 bits can hold.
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
      {"length 2^64", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n",
       "bad Content-Length \"18446744073709551616\"", K::none, 0, 0, false},
      {"gzip coding", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n",
       "unsupported transfer encoding: \"gzip\"", K::none, 0, 0, false},
      {"two codings", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "too many transfer encodings: [\"gzip\" \"chunked\"]", K::none, 0, 0, false},
  };
  for (const auto& c : cases) {
    ResponseHeadReader reader;
    // The rows leave out the blank line that ends a head; it is added here.
    ASSERT_EQ(feedAll(reader, c.head + "\r\n").state, ResponseHeadReader::State::complete)
        << c.name;
    // The false says that the request did not ask for the connection to close, so close in the
    // result comes from the response alone.
    auto framed = frameResponse(c.method, false, reader.head());
    if (!c.error.empty()) {
      ASSERT_FALSE(framed) << c.name;
      EXPECT_EQ(framed.error().text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(framed) << c.name << ": " << framed.error().text;
    EXPECT_EQ(framed->kind, c.kind) << c.name;
    EXPECT_EQ(framed->length, c.length) << c.name;
    EXPECT_EQ(framed->contentLength, c.contentLength) << c.name;
    EXPECT_EQ(framed->close, c.close) << c.name;
    // The field is removed from the head even where it had no effect, as for HEAD or HTTP/1.0.
    EXPECT_FALSE(reader.head().header.has("Transfer-Encoding")) << c.name;
  }
}

TEST(ResponseFraming, TrailerNamesAndTidiedHead) {
  ResponseHeadReader reader;
  feedAll(reader,
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, X-Time\r\n"
          "Trailer: x-sum\r\nConnection: close\r\n\r\n");
  auto framed = frameResponse("GET", false, reader.head());
  ASSERT_TRUE(framed);
  // Trailer names from both lines are merged, put in canonical case and stripped of duplicates.
  EXPECT_EQ(framed->trailerNames, (std::vector<std::string>{"X-Sum", "X-Time"}));
  EXPECT_FALSE(reader.head().header.has("Trailer"));
  // Framing takes Connection out of the head, so afterwards the wish to close can be read only
  // from framed->close.
  EXPECT_FALSE(reader.head().header.has("Connection"));
  EXPECT_TRUE(framed->close);

  ResponseHeadReader plain;
  feedAll(plain, "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nContent-Length: 1\r\n\r\n");
  auto notChunked = frameResponse("GET", true, plain.head());
  ASSERT_TRUE(notChunked);
  // Trailers can follow only a chunked body, so with a Content-Length the announced name is
  // ignored and is no error.
  EXPECT_TRUE(notChunked->trailerNames.empty());
  EXPECT_TRUE(notChunked->close);  // the request asked for it

  ResponseHeadReader bad;
  // A field that decides the framing cannot arrive after the body it frames, so announcing it as a
  // trailer fails the whole response.
  feedAll(bad, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n");
  auto refused = frameResponse("GET", false, bad.head());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "bad trailer key \"Content-Length\"");
}

TEST(ResponseHead, PragmaAndUnsolicited) {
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
  // The value is matched by exact case, so "No-Cache" adds nothing.
  other.add("Pragma", "No-Cache");
  fixPragmaCacheControl(other);
  EXPECT_FALSE(other.has("Cache-Control"));

  EXPECT_TRUE(is408Message("HTTP/1.1 408 Request Timeout\r\n"));
  // The twelve bytes up to the last status digit are enough, with no line end needed. One byte
  // fewer, as in the next check, is not a match.
  EXPECT_TRUE(is408Message("HTTP/1.0 408"));
  EXPECT_FALSE(is408Message("HTTP/1.1 40"));
  EXPECT_FALSE(is408Message("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(is408Message("HTTP/2.0 408 x"));
}
