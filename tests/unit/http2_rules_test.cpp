// The HTTP/2 request and response rules, and when a failed exchange is sent again.
#include "forwarding/http2_rules.h"

#include <gtest/gtest.h>

#include "forwarding/exchange_retry.h"
#include "outgoing_request_fixture.h"

using namespace vyx;

namespace {

OutgoingRequest baseRequest() {
  OutgoingRequest r = sampleRequest("https", "up.example:8443");
  r.hostHeader = r.host;
  return r;
}

std::string join(const std::vector<Http2Field>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += name + "=" + value + ";";
  return out;
}

}  // namespace

TEST(Http2ConnectionFields, RefusedWithTheirValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::vector<std::string>>> fields;
    const char* want;
  };
  const Case cases[] = {
      {"none", {}, "ok"},
      {"upgrade", {{"Upgrade", {"h2c"}}}, "http2: invalid Upgrade request header: [\"h2c\"]"},
      {"upgrade chunked passes", {{"Upgrade", {"chunked"}}}, "ok"},
      {"empty upgrade passes", {{"Upgrade", {""}}}, "ok"},
      {"upgrade checked first",
       {{"Upgrade", {"websocket", "x"}}, {"Connection", {"upgrade"}}},
       "http2: invalid Upgrade request header: [\"websocket\" \"x\"]"},
      {"chunked", {{"Transfer-Encoding", {"chunked"}}}, "ok"},
      {"chunked in capitals", {{"Transfer-Encoding", {"Chunked"}}}, "ok"},
      {"gzip coding",
       {{"Transfer-Encoding", {"gzip"}}},
       "http2: invalid Transfer-Encoding request header: [\"gzip\"]"},
      {"two codings",
       {{"Transfer-Encoding", {"chunked", ""}}},
       "http2: invalid Transfer-Encoding request header: [\"chunked\" \"\"]"},
      {"keep-alive", {{"Connection", {"Keep-Alive"}}}, "ok"},
      {"close", {{"Connection", {"close"}}}, "ok"},
      {"connection upgrade",
       {{"Connection", {"Upgrade"}}},
       "http2: invalid Connection request header: [\"Upgrade\"]"},
      {"two connection values",
       {{"Connection", {"close", "close"}}},
       "http2: invalid Connection request header: [\"close\" \"close\"]"},
  };
  for (const auto& c : cases) {
    HeaderMap header;
    for (const auto& [name, values] : c.fields)
      header.setValues(name, HeaderMap::Values(values.begin(), values.end()));
    EXPECT_EQ(errorOf(checkHttp2ConnectionFields(header)), c.want) << c.name;
  }
}

TEST(Http2RequestFields, PseudoFieldsFirstLowerCaseNamesNoConnectionFields) {
  OutgoingRequest r = baseRequest();
  r.method = "";
  r.path = "/a b";
  r.rawQuery = "x=1";
  r.header.set("User-Agent", "  desk/1 ");
  r.header.add("User-Agent", "second");
  r.header.set("X-Asset-Tag", "t");
  r.header.add("X-Multi", "1");
  r.header.add("X-Multi", "2");
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Transfer-Encoding",
                           "Upgrade", "Host", "Content-Length"})
    r.header.set(name, "dropped");
  auto fields = http2RequestFields(r, true);
  ASSERT_TRUE(fields);
  EXPECT_EQ(join(*fields),
            ":authority=up.example:8443;:method=GET;:path=/a%20b?x=1;:scheme=https;"
            "user-agent=desk/1;x-asset-tag=t;x-multi=1;x-multi=2;accept-encoding=gzip;");
}

TEST(Http2RequestFields, LengthUserAgentAndAuthority) {
  EmptyBody body;
  struct Case {
    const char* name;
    void (*change)(OutgoingRequest&, BodyReader*);
    const char* want;  // the fields after the pseudo-fields, or the error
  };
  const Case cases[] = {
      {"no user agent for an empty value", [](OutgoingRequest&, BodyReader*) {}, ""},
      {"known length",
       [](OutgoingRequest& r, BodyReader* b) {
         r.method = "POST";
         r.body = b;
         r.contentLength = 12;
       },
       "content-length=12;"},
      {"unknown length sends none",
       [](OutgoingRequest& r, BodyReader* b) {
         r.method = "POST";
         r.body = b;
         r.contentLength = -1;
       },
       ""},
      {"empty POST says 0", [](OutgoingRequest& r, BodyReader*) { r.method = "POST"; },
       "content-length=0;"},
      {"empty PATCH says 0", [](OutgoingRequest& r, BodyReader*) { r.method = "PATCH"; },
       "content-length=0;"},
      {"empty DELETE says nothing", [](OutgoingRequest& r, BodyReader*) { r.method = "DELETE"; },
       ""},
      {"host header wins", [](OutgoingRequest& r, BodyReader*) { r.hostHeader = "other:1"; },
       "@other:1"},
      {"URL host when no Host value", [](OutgoingRequest& r, BodyReader*) { r.hostHeader = ""; },
       "@up.example:8443"},
      {"zone dropped", [](OutgoingRequest& r, BodyReader*) { r.hostHeader = "[fe80::1%25en0]:1"; },
       "@[fe80::1]:1"},
      {"invalid host", [](OutgoingRequest& r, BodyReader*) { r.hostHeader = "a b"; },
       "error http2: invalid Host header"},
  };
  for (const auto& c : cases) {
    OutgoingRequest r = baseRequest();
    c.change(r, &body);
    auto fields = http2RequestFields(r, false);
    std::string got;
    if (!fields) {
      got = "error " + fields.error().text;
    } else if (std::string_view(c.want).starts_with("@")) {
      got = "@" + fields->front().value;
    } else {
      got = join(std::vector<Http2Field>(fields->begin() + 4, fields->end()));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Http2Gzip, AskedForUnlessAnyValueIsPresent) {
  struct Case {
    const char* name;
    void (*change)(OutgoingRequest&);
    bool want;
  };
  const Case cases[] = {
      {"plain GET", [](OutgoingRequest&) {}, true},
      {"empty method", [](OutgoingRequest& r) { r.method = ""; }, true},
      {"HEAD", [](OutgoingRequest& r) { r.method = "HEAD"; }, false},
      {"own value", [](OutgoingRequest& r) { r.header.set("Accept-Encoding", "br"); }, false},
      {"empty value counts", [](OutgoingRequest& r) { r.header.set("Accept-Encoding", ""); },
       false},
      {"entry without values",
       [](OutgoingRequest& r) { r.header.setValues("Accept-Encoding", {}); }, true},
      {"empty range counts", [](OutgoingRequest& r) { r.header.set("Range", ""); }, false},
  };
  for (const auto& c : cases) {
    OutgoingRequest r = baseRequest();
    c.change(r);
    EXPECT_EQ(shouldRequestGzipOverHttp2(r), c.want) << c.name;
  }
}

TEST(Http2ResponseHead, StatusFieldsLengthAndTrailers) {
  struct Case {
    const char* name;
    std::vector<Http2Field> fields;
    bool head;
    bool ended;
    const char* want;  // status|length|trailer names|X-A values, or the error
  };
  const Case cases[] = {
      {"plain", {{":status", "200"}, {"x-a", "1"}, {"x-a", "2"}}, false, false, "200|-1||1,2"},
      {"length", {{":status", "200"}, {"content-length", "42"}}, false, false, "200|42||"},
      {"two lengths are ignored",
       {{":status", "200"}, {"content-length", "1"}, {"content-length", "1"}},
       false,
       false,
       "200|-1||"},
      {"signed length ignored",
       {{":status", "200"}, {"content-length", "+5"}},
       false,
       false,
       "200|-1||"},
      {"ended without a length is empty", {{":status", "204"}}, false, true, "204|0||"},
      {"HEAD keeps the announced length",
       {{":status", "200"}, {"content-length", "9"}},
       true,
       true,
       "200|9||"},
      {"HEAD without a length", {{":status", "200"}}, true, true, "200|-1||"},
      {"trailers announced",
       {{":status", "200"}, {"trailer", "x-sum, X-Other"}, {"trailer", "x-sum"}},
       false,
       false,
       "200|-1|X-Sum,X-Other,|"},
      {"no status",
       {{"x-a", "1"}},
       false,
       false,
       "malformed response from server: missing status pseudo header"},
      {"bad status",
       {{":status", "2x0"}},
       false,
       false,
       "malformed response from server: invalid status \"2x0\""},
  };
  for (const auto& c : cases) {
    auto head = http2ResponseHead(c.fields, c.head, c.ended);
    std::string got;
    if (!head) {
      got = head.error().text;
    } else {
      std::string trailers, values;
      for (const auto& name : head->trailerNames) trailers += name + ",";
      if (const auto* xa = head->header.values("X-A"))
        for (size_t i = 0; i < xa->size(); ++i) values += (i ? "," : "") + (*xa)[i];
      got = std::to_string(head->status) + "|" + std::to_string(head->contentLength) + "|" +
            trailers + "|" + values;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Http2ErrorTexts, NameTheCodeAndTheSide) {
  EXPECT_EQ(http2StreamErrorText(3, 7, true),
            "stream error: stream ID 3; REFUSED_STREAM; received from peer");
  EXPECT_EQ(http2StreamErrorText(5, 2, false), "stream error: stream ID 5; INTERNAL_ERROR");
  EXPECT_EQ(http2StreamErrorText(1, 0x42, true),
            "stream error: stream ID 1; unknown error code 0x42; received from peer");
  EXPECT_EQ(http2GoAwayText(1, 0, "bye\n"),
            "http2: server sent GOAWAY and closed the connection; LastStreamID=1, "
            "ErrCode=NO_ERROR, debug=\"bye\\n\"");
}

TEST(Http1Retry, OnlyWhatAStaleConnectionCanExplain) {
  struct Case {
    const char* name;
    Http1RetryFacts failure;
    RetryRequestFacts request;
    RetryDecision want;
  };
  const Http1RetryFacts nothingWritten{true, true, false, false};
  const Http1RetryFacts readBeforeResponse{true, false, true, false};
  const Http1RetryFacts closedIdle{true, false, false, true};
  const Http1RetryFacts midResponse{true, false, false, false};
  const RetryRequestFacts get{false, true, false};
  const RetryRequestFacts plainPost{false, false, false};
  const RetryRequestFacts postWithBody{true, false, false};
  const RetryRequestFacts postBodyRead{true, false, true};
  const Case cases[] = {
      {"new connection never", {false, true, true, true}, get, RetryDecision::fail},
      {"nothing written, no body", nothingWritten, plainPost, RetryDecision::repeat},
      {"nothing written, body", nothingWritten, postWithBody, RetryDecision::fail},
      {"read failed first, GET", readBeforeResponse, get, RetryDecision::repeat},
      {"read failed first, POST", readBeforeResponse, plainPost, RetryDecision::fail},
      {"closed while idle, GET", closedIdle, get, RetryDecision::repeat},
      {"closed while idle, POST without body", closedIdle, plainPost, RetryDecision::fail},
      {"after response bytes", midResponse, get, RetryDecision::fail},
      {"body partly read", nothingWritten, postBodyRead, RetryDecision::fail},
      {"replayable with a read body cannot rewind", readBeforeResponse,
       RetryRequestFacts{true, true, true}, RetryDecision::cannotRewind},
  };
  for (const auto& c : cases) EXPECT_EQ(decideHttp1Retry(c.failure, c.request), c.want) << c.name;
  EXPECT_EQ(cannotRewindError().text, "net/http: cannot rewind body after connection loss");
}

TEST(Http2Retry, CausesAndBodies) {
  struct Case {
    Http2FailureKind kind;
    bool withoutBody;
    bool withBody;
  };
  const Case cases[] = {
      {Http2FailureKind::connUnusable, true, true},
      {Http2FailureKind::goAwayUntaken, true, false},
      {Http2FailureKind::refusedStream, true, false},
      {Http2FailureKind::peerProtocolError, true, false},
      {Http2FailureKind::other, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http2ShouldRetry(c.kind, false), c.withoutBody) << static_cast<int>(c.kind);
    EXPECT_EQ(http2ShouldRetry(c.kind, true), c.withBody) << static_cast<int>(c.kind);
  }
}

TEST(Http2Retry, WaitsDoubleWithJitterCutToWholeSeconds) {
  using std::chrono::seconds;
  struct Case {
    int failedAttempt;
    double jitter;
    seconds want;
  };
  const Case cases[] = {
      {0, 0.99, seconds(0)}, {1, 0.0, seconds(1)},   {1, 0.99, seconds(1)}, {2, 0.99, seconds(2)},
      {3, 0.5, seconds(4)},  {4, 0.99, seconds(8)},  {5, 0.0, seconds(16)}, {5, 0.7, seconds(17)},
      {6, 0.0, seconds(32)}, {6, 0.99, seconds(35)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http2RetryWait(c.failedAttempt, c.jitter), c.want)
        << c.failedAttempt << " " << c.jitter;
  EXPECT_EQ(kMaxHttp2Attempts, 8);
}
