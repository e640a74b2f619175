/*
 * Checks response heads byte for byte, together with the connection decisions that come with them.
 * Table rows are turned into a ResponseHeadInput, run through composeResponseHead, and compared as
 * text and as flags for chunking, closing, length, trailers and body. A second table checks that
 * closesBeforeDrain agrees with the close decision made when the same input is composed. The
 * remaining tests cover interim 1xx heads and HTTP date text. A fixed clock value lets the Date
 * line be compared literally.
 */
#include "endpoint/response_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http1/status.h"

using namespace vyx;

namespace {

using namespace std::chrono;

// The 250 ms must be cut off in the output, where the seconds read 09. kDate and the HttpDate test
// spell out this same instant, so change them together.
const system_clock::time_point kNow = sys_days{2026y / 12 / 15} + 4h + 38min + 9s + 250ms;
// Written out instead of built with httpDate, so a formatting error can't cancel itself out in the
// expected bytes.
const std::string kDate = "Date: Tue, 15 Dec 2026 04:38:09 GMT\r\n";

RequestFacts get11() {
  return {.method = "GET"};
}
RequestFacts get10() {
  return {.method = "GET", .versionMinor = 0};
}
// Asking for keep-alive isn't enough to stay open: the client must also be able to find the end of
// the body. HTTP/1.0 has no chunked coding, so a body of unknown length still closes.
RequestFacts get10KeepAlive() {
  return {.method = "GET", .versionMinor = 0, .wantsHttp10KeepAlive = true};
}
RequestFacts head11() {
  return {.method = "HEAD"};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields kRefusalFields = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}};
// Must match kRefusalFields in the order the head prints them, which is sorted by name.
const std::string kRefusalFieldLines =
    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";

// One table row: inputs first, expected results from bytes on. Rows use designated initializers,
// which C++ requires in declaration order, so moving a member can stop rows from compiling. The
// defaults describe a finished 200 reply with an empty body.
struct HeadCase {
  const char* name;
  RequestFacts request;
  Fields fields;
  int status = 200;
  // -1 means no usable declared length. Nothing here derives it from fields, so a row sets both:
  // the row with Content-Length 5 also sets 5 here, while the one with 12abc leaves -1 and expects
  // the field dropped and the body chunked.
  int64_t declaredLength = -1;
  // Body bytes at hand when the head is composed. Their count can become the Content-Length, and
  // their content picks a Content-Type if the handler set none: "  <html><body>" gives text/html
  // despite the leading spaces. With no bytes, no type is added.
  std::string firstBlock;
  // True means firstBlock is the whole body, so "Forbidden\n" gives length 10. False leaves an
  // undeclared length unknown; a reply with a body is then chunked on HTTP/1.1 and ended by
  // closing on HTTP/1.0.
  bool handlerDone = true;
  // An input; the expected outcome is close, further down. On HTTP/1.1 it adds Connection: close,
  // while on HTTP/1.0 it just withholds the keep-alive, since closing is that version's default.
  bool closeAfterReply = false;
  // Forces a close and, unlike closeAfterReply, writes Connection: close even to an HTTP/1.0
  // client.
  bool requestTooLarge = false;
  // expected
  std::string bytes;
  bool chunked = false;
  // Compared with head.closeAfterReply. It can be true without Connection: close in bytes: a plain
  // HTTP/1.0 reply omits the field, and a 101 reply keeps its Connection: Upgrade.
  bool close = false;
  // -1 when the head carries no length. A HEAD reply still reports the size of the body it leaves
  // out, so the 403 row expects 10.
  int64_t contentLength = -1;
  // Names in canonical case, in declaration order. "x-checksum, content-length,," followed by
  // "X-Count" yields X-Checksum and X-Count: a framing field can't be a trailer, and empty items
  // are skipped.
  std::vector<std::string> trailers = {};
};

// The input holds a pointer to header, so the caller owns the map and must pass an empty one that
// outlives the call.
ResponseHead compose(const HeadCase& c, HeaderMap& header) {
  // Rows may repeat a name, so fields are added one by one: x-multi and X-Multi must come out as
  // two X-Multi lines.
  for (const auto& [name, value] : c.fields) header.add(name, value);
  ResponseHeadInput in;
  in.request = c.request;
  in.header = &header;
  in.status = c.status;
  in.declaredLength = c.declaredLength;
  in.handlerDone = c.handlerDone;
  in.firstBlock = c.firstBlock;
  in.closeAfterReply = c.closeAfterReply;
  in.requestTooLarge = c.requestTooLarge;
  in.now = kNow;
  return composeResponseHead(in);
}

}  // namespace

TEST(ResponseFraming, ComposesHeadAndDecisions) {
  // Expected bytes follow a fixed layout: status line, the handler's fields sorted by name, then
  // added fields in the order Date, Content-Length, Content-Type, and Connection or
  // Transfer-Encoding, then a blank line. A Content-Type from the handler therefore stands before
  // the added Date, a sniffed one after it. In the 304 row the handler's own Date takes the place
  // of the generated one.
  const HeadCase cases[] = {
      {.name = "refusal",
       .request = get11(),
       .fields = kRefusalFields,
       .status = 403,
       .firstBlock = "Forbidden\n",
       .bytes =
           "HTTP/1.1 403 Forbidden\r\n" + kRefusalFieldLines + kDate + "Content-Length: 10\r\n\r\n",
       .contentLength = 10},
      {.name = "refusal to HTTP/1.0 closes without a Connection field",
       .request = get10(),
       .fields = kRefusalFields,
       .status = 403,
       .firstBlock = "Forbidden\n",
       .bytes =
           "HTTP/1.0 403 Forbidden\r\n" + kRefusalFieldLines + kDate + "Content-Length: 10\r\n\r\n",
       .close = true,
       .contentLength = 10},
      {.name = "refusal to HTTP/1.0 keep-alive stays open",
       .request = get10KeepAlive(),
       .fields = kRefusalFields,
       .status = 403,
       .firstBlock = "Forbidden\n",
       .bytes = "HTTP/1.0 403 Forbidden\r\n" + kRefusalFieldLines + kDate +
                "Content-Length: 10\r\nConnection: keep-alive\r\n\r\n",
       .contentLength = 10},
      {.name = "refusal to HEAD keeps the length of the dropped body",
       .request = head11(),
       .fields = kRefusalFields,
       .status = 403,
       .firstBlock = "Forbidden\n",
       .bytes =
           "HTTP/1.1 403 Forbidden\r\n" + kRefusalFieldLines + kDate + "Content-Length: 10\r\n\r\n",
       .contentLength = 10},
      {.name = "HEAD with nothing written gets no length and no framing",
       .request = head11(),
       .bytes = "HTTP/1.1 200 OK\r\n" + kDate + "\r\n"},
      {.name = "HTTP/1.0 keep-alive HEAD of unknown length stays open",
       .request = {.method = "HEAD", .versionMinor = 0, .wantsHttp10KeepAlive = true},
       .handlerDone = false,
       .bytes = "HTTP/1.0 200 OK\r\n" + kDate + "Connection: keep-alive\r\n\r\n"},
      {.name = "empty body when done gets Content-Length 0 and no sniffed type",
       .request = get11(),
       .bytes = "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n",
       .contentLength = 0},
      {.name = "unknown length over HTTP/1.1 is chunked with a sniffed type",
       .request = get11(),
       .fields = {{"Cache-Control", "no-store"}},
       .firstBlock = "  <html><body>",
       .handlerDone = false,
       .bytes = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n" + kDate +
                "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n",
       .chunked = true},
      {.name = "unknown length over HTTP/1.0 keep-alive ends with the connection",
       .request = get10KeepAlive(),
       .firstBlock = "abc",
       .handlerDone = false,
       .bytes = "HTTP/1.0 200 OK\r\n" + kDate + "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       .close = true},
      {.name = "handler length frames the body among the handler's fields",
       .request = get11(),
       .fields = {{"Content-Type", "application/json"}, {"Content-Length", "5"}},
       .declaredLength = 5,
       .firstBlock = "{}",
       .handlerDone = false,
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: application/json\r\n" +
                kDate + "\r\n",
       .contentLength = 5},
      {.name = "invalid handler length is dropped",
       .request = get11(),
       .fields = {{"Content-Length", "12abc"}, {"Content-Type", "a/b"}},
       .firstBlock = "x",
       .handlerDone = false,
       .bytes = "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n" + kDate +
                "Transfer-Encoding: chunked\r\n\r\n",
       .chunked = true},
      {.name = "client close replaces the handler's Connection",
       .request = {.method = "GET", .wantsClose = true},
       .fields = {{"Connection", "keep-alive"}},
       .firstBlock = "hi",
       .bytes = "HTTP/1.1 200 OK\r\n" + kDate +
                "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n",
       .close = true,
       .contentLength = 2},
      {.name = "handler Connection close is kept and closes",
       .request = get11(),
       .fields = {{"Connection", "close"}},
       .bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + kDate + "Content-Length: 0\r\n\r\n",
       .close = true,
       .contentLength = 0},
      {.name = "handler Connection must be exactly close to close",
       .request = get11(),
       .fields = {{"Connection", "Close"}},
       .bytes = "HTTP/1.1 200 OK\r\nConnection: Close\r\n" + kDate + "Content-Length: 0\r\n\r\n",
       .contentLength = 0},
      {.name = "handler Connection with a close token is kept when closing",
       .request = {.method = "GET", .wantsClose = true},
       .fields = {{"Connection", "x-hop, close"}},
       .bytes =
           "HTTP/1.1 200 OK\r\nConnection: x-hop, close\r\n" + kDate + "Content-Length: 0\r\n\r\n",
       .close = true,
       .contentLength = 0},
      {.name = "unread 100-continue body closes",
       .request = {.method = "POST", .expectContinueUnread = true},
       .fields = kRefusalFields,
       .status = 403,
       .firstBlock = "Forbidden\n",
       .bytes = "HTTP/1.1 403 Forbidden\r\n" + kRefusalFieldLines + kDate +
                "Content-Length: 10\r\nConnection: close\r\n\r\n",
       .close = true,
       .contentLength = 10},
      {.name = "too large request body replaces Connection with close",
       .request = {.method = "POST"},
       .fields = {{"Connection", "keep-alive"}, {"Content-Type", "text/plain; charset=utf-8"}},
       .status = 403,
       .firstBlock = "Forbidden\n",
       .requestTooLarge = true,
       .bytes = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n" + kDate +
                "Content-Length: 10\r\nConnection: close\r\n\r\n",
       .close = true,
       .contentLength = 10},
      {.name = "too large request body over HTTP/1.0 still says close",
       .request = {.method = "POST", .versionMinor = 0, .wantsHttp10KeepAlive = true},
       .firstBlock = "ok",
       .requestTooLarge = true,
       .bytes = "HTTP/1.0 200 OK\r\n" + kDate +
                "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n",
       .close = true,
       .contentLength = 2},
      {.name = "failed drain over HTTP/1.0 keep-alive promises no keep-alive",
       .request = get10KeepAlive(),
       .firstBlock = "ok",
       .closeAfterReply = true,
       .bytes = "HTTP/1.0 200 OK\r\n" + kDate +
                "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       .close = true,
       .contentLength = 2},
      {.name = "HTTP/1.0 keep-alive with the handler's own Connection",
       .request = get10KeepAlive(),
       .fields = {{"Connection", "keep-alive"}},
       .bytes =
           "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + kDate + "Content-Length: 0\r\n\r\n",
       .contentLength = 0},
      {.name = "HTTP/2 preface reply closes",
       .request = {.method = "PRI", .versionMajor = 2, .versionMinor = 0},
       .closeAfterReply = true,
       .bytes = "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       .close = true,
       .contentLength = 0},
      {.name = "HTTP/1.2 is served as HTTP/1.1",
       .request = {.method = "GET", .versionMinor = 2},
       .handlerDone = false,
       .bytes = "HTTP/1.1 200 OK\r\n" + kDate + "Transfer-Encoding: chunked\r\n\r\n",
       .chunked = true},
      {.name = "304 drops type and length",
       .request = get11(),
       .fields = {{"Content-Type", "text/css"},
                  {"Content-Length", "100"},
                  {"Etag", "\"v1\""},
                  {"Date", "Mon, 14 Dec 2026 00:00:00 GMT"}},
       .status = 304,
       .declaredLength = 100,
       .bytes = "HTTP/1.1 304 Not Modified\r\nDate: Mon, 14 Dec 2026 00:00:00 GMT\r\n"
                "Etag: \"v1\"\r\n\r\n"},
      {.name = "204 drops length but keeps type",
       .request = get11(),
       .fields = {{"Content-Type", "text/css"}, {"Content-Length", "0"}},
       .status = 204,
       .declaredLength = 0,
       .bytes = "HTTP/1.1 204 No Content\r\nContent-Type: text/css\r\n" + kDate + "\r\n"},
      {.name = "status without phrase",
       .request = get11(),
       .status = 599,
       .bytes = "HTTP/1.1 599 status code 599\r\n" + kDate + "Content-Length: 0\r\n\r\n",
       .contentLength = 0},
      {.name = "trailers prevent the automatic length",
       .request = get11(),
       .fields = {{"Trailer", "x-checksum, content-length,,"},
                  {"Trailer", "X-Count"},
                  {"Trailer:X-Extra", "1"},
                  {"Content-Type", "a/b"}},
       .firstBlock = "abc",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTrailer: x-checksum, content-length,,\r\n"
                "Trailer: X-Count\r\n" +
                kDate + "Transfer-Encoding: chunked\r\n\r\n",
       .chunked = true,
       .trailers = {"X-Checksum", "X-Count"}},
      {.name = "no sniffing under a Content-Encoding",
       .request = get11(),
       .fields = {{"Content-Encoding", "gzip"}},
       .firstBlock = "<html>",
       .bytes =
           "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + kDate + "Content-Length: 6\r\n\r\n",
       .contentLength = 6},
      {.name = "an empty Content-Type counts as set",
       .request = get11(),
       .fields = {{"Content-Type", ""}},
       .firstBlock = "<html>",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Type: \r\n" + kDate + "Content-Length: 6\r\n\r\n",
       .contentLength = 6},
      {.name = "field hygiene: order, values, bad names",
       .request = get11(),
       .fields = {{"x-multi", "one"},
                  {"X-Multi", " two\r\n  "},
                  {"Bad Name", "x"},
                  {"X-Split", "a\r\nInjected: 1"},
                  {"Accept-Ranges", "bytes"}},
       .bytes = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nX-Multi: one\r\nX-Multi: two\r\n"
                "X-Split: a  Injected: 1\r\n" +
                kDate + "Content-Length: 0\r\n\r\n",
       .contentLength = 0},
      {.name = "protocol switch keeps its Connection even when closing",
       .request = {.method = "GET", .wantsClose = true},
       .fields = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       .status = 101,
       .handlerDone = false,
       .bytes =
           "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
           kDate + "\r\n",
       .close = true},
  };
  for (const auto& c : cases) {
    // A new map per row keeps one row's fields out of the next head.
    HeaderMap header;
    ResponseHead head = compose(c, header);
    EXPECT_EQ(head.bytes, c.bytes) << c.name;
    EXPECT_EQ(head.chunked, c.chunked) << c.name;
    EXPECT_EQ(head.closeAfterReply, c.close) << c.name;
    EXPECT_EQ(head.contentLength, c.contentLength) << c.name;
    EXPECT_EQ(head.declaredTrailers, c.trailers) << c.name;
    // Computed from the row instead of listed in it. It is independent of contentLength: a 403 to
    // HEAD allows no body yet has length 10.
    EXPECT_EQ(head.bodyAllowed, c.request.method != "HEAD" && bodyAllowedForStatus(c.status))
        << c.name;
  }
}

// Guards against the early answer drifting from the one in the composed head. closeAfterReply and
// requestTooLarge keep their defaults here, so the reasons to close come from the request, the
// handler's Connection field and an unknown length.
TEST(ResponseFraming, ClosesBeforeDrain) {
  struct Case {
    const char* name;
    RequestFacts request;
    Fields fields;
    bool handlerDone;
    bool closes;
  };
  // The two keep-alive rows differ only in handlerDone. When done, the one-byte block "x" gives
  // length 1 and the connection can stay open; otherwise closing has to mark the end of the body.
  const Case cases[] = {
      {"plain HTTP/1.1", get11(), {}, true, false},
      {"HTTP/1.0", get10(), {}, true, true},
      {"HTTP/1.0 keep-alive with known length", get10KeepAlive(), {}, true, false},
      {"HTTP/1.0 keep-alive with unknown length", get10KeepAlive(), {}, false, true},
      {"client asks to close", {.method = "POST", .wantsClose = true}, {}, true, true},
      {"handler says close", get11(), {{"Connection", "close"}}, true, true},
      {"100-continue unread", {.method = "POST", .expectContinueUnread = true}, {}, true, true},
  };
  for (const auto& c : cases) {
    HeaderMap header;
    for (const auto& [name, value] : c.fields) header.add(name, value);
    ResponseHeadInput in;
    in.request = c.request;
    in.header = &header;
    in.handlerDone = c.handlerDone;
    in.firstBlock = "x";
    in.now = kNow;
    EXPECT_EQ(closesBeforeDrain(in), c.closes) << c.name;
    EXPECT_EQ(composeResponseHead(in).closeAfterReply, c.closes) << c.name;
  }
}

// A 1xx reply has no body, so the final reply's length and transfer coding must not appear in it.
// Link passes through, and no Date is added.
TEST(ResponseFraming, InterimHeadLeavesOutFraming) {
  HeaderMap header;
  header.add("Link", "</style.css>; rel=preload");
  header.add("Content-Length", "10");
  header.add("Transfer-Encoding", "chunked");
  EXPECT_EQ(interimHead(true, 103, header),
            "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
  // The first argument picks the version, true for HTTP/1.1 and false for HTTP/1.0. Even without
  // fields the blank line must follow, as it ends the head.
  EXPECT_EQ(interimHead(false, 100, HeaderMap{}), "HTTP/1.0 100 Continue\r\n\r\n");
}

TEST(ResponseFraming, HttpDate) {
  // A default time_point is the clock's epoch, midnight UTC on 1 January 1970; this also covers
  // zero padding.
  EXPECT_EQ(httpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(kNow), "Tue, 15 Dec 2026 04:38:09 GMT");
  // One millisecond before midnight on a leap day: rounding up would give Fri, 01 Mar 2024
  // 00:00:00 GMT.
  EXPECT_EQ(httpDate(sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms),
            "Thu, 29 Feb 2024 23:59:59 GMT");
}
