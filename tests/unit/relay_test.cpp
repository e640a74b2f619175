/*
 * Checks how a client request is rewritten for an upstream server, and how reply headers and
 * protocol switches are treated on the way back. The tests are tables: the small builders below
 * turn a case into a Request or HeaderMap, which goes to prepareOutgoing or to a narrower function
 * such as directRequest, and the result is compared field by field or as text. Nothing here opens
 * a socket, and the tests share no state, so their order doesn't matter.
 */
#include "forwarding/relay.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/url.h"
#include "forwarding/relay_rules.h"

using namespace vyx;

namespace {

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

HeaderMap headerOf(const Fields& fields) {
  HeaderMap h;
  for (const auto& [name, values] : fields)
    for (const auto& v : values) h.add(name, v);
  return h;
}

// Flattens a map to one line of text per value, so a failed comparison prints readable fields. A
// name with an empty value list leaves no trace.
std::string show(const HeaderMap& h) {
  std::string out;
  for (const auto& [name, values] : h)
    for (const auto& v : values) out += name + ": " + v + "\n";
  return out;
}

// The check is non-fatal because gtest's ASSERT macros need a function returning void. A text that
// fails to parse is reported, and the test goes on with an empty Url.
Url upstreamUrl(const char* text) {
  Result<Url> url = parseUrl(text);
  EXPECT_TRUE(url.ok()) << text;
  return url.ok() ? url.value() : Url{};
}

// The host differs from the upstream hosts used in this file, so a result that still carried it
// would fail. The default remote address has a port, which the X-Forwarded-For rule needs.
Request incomingRequest(std::string target, const Fields& fields,
                        std::string remoteAddr = "127.0.0.1:50123") {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.host = "127.0.0.1:8443";
  r.header = headerOf(fields);
  r.remoteAddr = std::move(remoteAddr);
  return r;
}

}  // namespace

// The path comes from the upstream and the query from the client. With upstream /p?launch=1#frag
// and target /q? the result keeps /p, loses launch=1 and the fragment, and records the bare
// question mark as forceQuery. Target /q?a?b#c is split at its first question mark, giving a?b#c.
TEST(DirectRequest, PointsAtTheUpstream) {
  struct Case {
    const char* upstream;
    const char* target;
    const char* path;      // decoded, as it leaves directRequest
    const char* wirePath;  // what the request line carries ("" is written as "/")
    const char* rawQuery;
    bool forceQuery;
    const char* host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/rpc", "/a/b?x=1", "/rpc", "/rpc", "x=1", false, "127.0.0.1:9000"},
      {"https://example.test", "/a/b?x=1&y=%20", "", "", "x=1&y=%20", false, "example.test"},
      {"http://h/a%2Fb", "/c", "/a/b", "/a/b", "", false, "h"},
      {"http://h/p?launch=1#frag", "/q?", "/p", "/p", "", true, "h"},
      {"http://h/p", "/q?a?b#c", "/p", "/p", "a?b#c", false, "h"},
      {"http://h/p", "*", "/p", "/p", "", false, "h"},
      {"http://h/p", "http://other:1/x?y=2", "/p", "/p", "y=2", false, "h"},
      {"http://h/with space", "/", "/with space", "/with%20space", "", false, "h"},
  };
  for (const Case& c : cases) {
    Url url = upstreamUrl(c.upstream);
    Result<OutgoingRequest> out = prepareOutgoing(incomingRequest(c.target, {}), url);
    ASSERT_TRUE(out.ok()) << c.upstream;
    EXPECT_EQ(out->scheme, url.scheme) << c.upstream;
    EXPECT_EQ(out->host, c.host) << c.upstream;
    EXPECT_EQ(out->hostHeader, c.host) << c.upstream;
    EXPECT_EQ(out->path, c.path) << c.upstream;
    // The upstream path /a%2Fb is decoded to /a/b and rawPath stays empty, so the escaped slash
    // goes out as a plain one.
    EXPECT_EQ(out->rawPath, "") << c.upstream;
    EXPECT_EQ(escapePath(out->path), c.wirePath) << c.upstream;
    EXPECT_EQ(out->rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(out->forceQuery, c.forceQuery) << c.target;
  }
}

// Userinfo is percent-decoded before the base64 step: us%3Aer:p%40ss is encoded as us:er:p@ss. A
// missing password keeps the colon, and an upstream without credentials still gets the field,
// holding the encoding of a lone colon, Og==.
TEST(DirectRequest, CredentialsReplaceTheClientsAndOriginGoes) {
  struct Case {
    const char* upstream;
    Fields in;
    const char* authorization;
  };
  const Case cases[] = {
      {"http://user:pass@h/",
       {{"Authorization", {"Bearer client", "Basic b3RoZXI="}}},
       "Basic dXNlcjpwYXNz"},
      {"http://h/", {}, "Basic Og=="},
      {"http://user@h/", {}, "Basic dXNlcjo="},
      {"http://us%3Aer:p%40ss@h/", {}, "Basic dXM6ZXI6cEBzcw=="},
  };
  for (const Case& c : cases) {
    OutgoingRequest out;
    out.header = headerOf(c.in);
    out.header.add("Origin", "https://a.test");
    out.header.add("origin", "https://b.test");
    out.header.add("X-Asset-Tag", "token");
    directRequest(upstreamUrl(c.upstream), out);
    ASSERT_NE(out.header.values("Authorization"), nullptr);
    EXPECT_EQ(*out.header.values("Authorization"), HeaderMap::Values{c.authorization})
        << c.upstream;
    EXPECT_FALSE(out.header.has("Origin"));
    EXPECT_EQ(out.header.get("X-Asset-Tag"), "token");
  }
}

// The cases pin an order of steps as well as a result. Authorization named in Connection is absent
// from the output although the upstream has credentials, so these must be set before hop-by-hop
// removal. Te and Upgrade have to be read before that removal and put back after it: "gzip,
// Trailers" shrinks to trailers, and of websocket and h2c just the first is sent on.
TEST(RelayRequest, HeaderRules) {
  struct Case {
    const char* name;
    Fields in;
    Fields out;
  };
  // Every case goes to http://u:p@h/ from 127.0.0.1; Authorization and User-Agent are listed.
  const Case cases[] = {
      {"plain",
       {{"Accept", {"*/*"}}},
       {{"Accept", {"*/*"}},
        {"Authorization", {"Basic dTpw"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"connection names authorization",
       {{"Connection", {"Authorization"}}, {"User-Agent", {"curl/8"}}},
       {{"User-Agent", {"curl/8"}}, {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"connection list",
       {{"Connection", {"keep-alive, X-Foo ,\t", " x-bar\r\n"}},
        {"X-Foo", {"1"}},
        {"X-Bar", {"2"}},
        {"X-Baz", {"3"}},
        {"Keep-Alive", {"timeout=5"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"User-Agent", {""}},
        {"X-Baz", {"3"}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"fixed hop-by-hop set",
       {{"Proxy-Connection", {"keep-alive"}},
        {"Proxy-Authenticate", {"Basic"}},
        {"Proxy-Authorization", {"Basic eDp5"}},
        {"Trailer", {"X-T"}},
        {"Transfer-Encoding", {"chunked"}},
        {"Upgrade", {"websocket"}},
        {"Connection", {"close"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"te with trailers",
       {{"Te", {"gzip, Trailers"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"Te", {"trailers"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"te without trailers",
       {{"Te", {"gzip"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"te named in connection still asks for trailers",
       {{"Te", {"trailers"}}, {"Connection", {"TE"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"Te", {"trailers"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"forwarded for appended",
       {{"X-Forwarded-For", {"10.0.0.1"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"10.0.0.1, 127.0.0.1"}}}},
      {"forwarded for joined",
       {{"X-Forwarded-For", {"10.0.0.1, 10.0.0.2", "10.0.0.3"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"}}}},
      {"upgrade kept",
       {{"Connection", {"keep-alive, Upgrade"}},
        {"Upgrade", {"websocket", "h2c"}},
        {"Sec-Websocket-Key", {"k"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"Connection", {"Upgrade"}},
        {"Sec-Websocket-Key", {"k"}},
        {"Upgrade", {"websocket"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
      {"upgrade without connection token",
       {{"Upgrade", {"websocket"}}},
       {{"Authorization", {"Basic dTpw"}},
        {"User-Agent", {""}},
        {"X-Forwarded-For", {"127.0.0.1"}}}},
  };
  Url url = upstreamUrl("http://u:p@h/");
  for (const Case& c : cases) {
    Request in = incomingRequest("/", c.in);
    // The client's wish to close concerns its own connection, so it must not reach close on the
    // outgoing request.
    in.closeAfterReply = true;
    HeaderMap before = in.header;
    Result<OutgoingRequest> out = prepareOutgoing(in, url);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(show(out->header), show(headerOf(c.out))) << c.name;
    EXPECT_FALSE(out->close) << c.name;
    EXPECT_EQ(in.header, before) << c.name << ": the incoming header must not change";

    // The form that takes the incoming map over instead of copying it.
    Request taking = incomingRequest("/", c.in);
    // The call still reads the other fields of taking. It gets a request of its own because a
    // moved-from header can't be relied on afterwards.
    Result<OutgoingRequest> taken = prepareOutgoing(taking, std::move(taking.header), url);
    ASSERT_TRUE(taken.ok()) << c.name;
    EXPECT_EQ(show(taken->header), show(headerOf(c.out))) << c.name << " (map moved in)";
  }
}

// Without a port the remote address can't be split, and no field is added. The brackets of [::1]:5
// are dropped, giving ::1.
TEST(RelayRequest, ForwardedForNeedsAPort) {
  Url url = upstreamUrl("http://h/");
  struct Case {
    const char* remote;
    const char* expected;  // nullptr: no field
  };
  for (const Case& c : {Case{"127.0.0.1:5", "127.0.0.1"}, Case{"[::1]:5", "::1"},
                        Case{"127.0.0.1", nullptr}, Case{"", nullptr}}) {
    Result<OutgoingRequest> out = prepareOutgoing(incomingRequest("/", {}, c.remote), url);
    ASSERT_TRUE(out.ok());
    if (c.expected)
      EXPECT_EQ(out->header.get("X-Forwarded-For"), c.expected) << c.remote;
    else
      EXPECT_FALSE(out->header.has("X-Forwarded-For")) << c.remote;
  }
}

// Printable ASCII is accepted, space and tilde included. Control bytes, DEL and non-ASCII bytes
// are refused; the message escapes the first two but leaves a valid UTF-8 letter as it is.
TEST(RelayRequest, InvalidProtocolIsRefused) {
  struct Case {
    const char* upgrade;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"websocket", nullptr},
      {"web socket/13 ~", nullptr},
      {"web\x01socket", "client tried to switch to invalid protocol \"web\\x01socket\""},
      {"caf\xc3\xa9", "client tried to switch to invalid protocol \"caf\xc3\xa9\""},
      {"x\x7f", "client tried to switch to invalid protocol \"x\\x7f\""},
  };
  for (const Case& c : cases) {
    Result<OutgoingRequest> out = prepareOutgoing(
        incomingRequest("/", {{"Connection", {"upgrade"}}, {"Upgrade", {c.upgrade}}}),
        upstreamUrl("http://h/"));
    if (!c.error) {
      EXPECT_TRUE(out.ok()) << c.upgrade;
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.upgrade;
    EXPECT_EQ(out.error().text, c.error);
  }
}

// The second Connection value names Connection itself before x-other and ends in a comma. Dropping
// Connection at that point must not lose the name after it, and the empty last token must do no
// harm.
TEST(RelayResponse, HopByHopRemoval) {
  HeaderMap h = headerOf({{"Connection", {"close, X-Private", "Connection, x-other ,"}},
                          {"X-Private", {"a"}},
                          {"X-Other", {"b"}},
                          {"Keep-Alive", {"timeout=5"}},
                          {"Transfer-Encoding", {"chunked"}},
                          {"Trailer", {"X-Sum"}},
                          {"Location", {"/elsewhere"}},
                          {"Content-Length", {"3"}}});
  removeHopByHopHeaders(h);
  EXPECT_EQ(show(h), "Content-Length: 3\nLocation: /elsewhere\n");
}

// Length -1 means unknown and asks for immediate flushing even for text/html, while 0 is a known
// length. Junk or an unclosed quote in the parameters doesn't stop an event stream from being
// recognised, nor does a repeated equal parameter, but a=1 with A=2 is a conflict and does.
TEST(RelayResponse, FlushMode) {
  struct Case {
    const char* contentType;  // nullptr: no field
    int64_t length;
    bool immediate;
  };
  const Case cases[] = {
      {"text/event-stream", 100, true},
      {"Text/Event-Stream; charset=utf-8", 100, true},
      {"  text/event-stream ;retry=\"1\" ; ", 100, true},
      {"text/event-stream; a=1; a=1", 100, true},
      {"text/event-stream; a=1; A=2", 100, false},
      {"text/event-stream; junk", 100, true},
      {"text/event-stream; a=\"open", 100, true},
      {"text/event-stream/x", 100, false},
      {"text /event-stream", 100, false},
      {"text/html", 100, false},
      {"text/html", -1, true},
      {"text/html", 0, false},
      {nullptr, -1, true},
      {nullptr, 5, false},
  };
  for (const Case& c : cases) {
    HeaderMap h;
    if (c.contentType) h.set("Content-Type", c.contentType);
    EXPECT_EQ(flushImmediately(h, c.length), c.immediate)
        << (c.contentType ? c.contentType : "(none)") << " " << c.length;
  }
}

// Names are compared without regard to case. A response lacking the upgrade token in Connection
// counts as offering no protocol, hence the empty name in that message. The name with a line feed
// also differs from websocket, yet is reported as invalid, so validity is checked before equality.
TEST(RelaySwitch, ProtocolChecks) {
  struct Case {
    Fields response;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{{"Connection", {"Upgrade"}}, {"Upgrade", {"WebSocket"}}}, nullptr},
      {{{"Connection", {"upgrade"}}, {"Upgrade", {"h2c"}}},
       "backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
      {{{"Upgrade", {"websocket"}}},
       "backend tried to switch protocol \"\" when \"websocket\" was requested"},
      {{{"Connection", {"Upgrade"}}, {"Upgrade", {"web\nsocket"}}},
       "backend tried to switch to invalid protocol \"web\\nsocket\""},
  };
  HeaderMap request = headerOf({{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}});
  for (const Case& c : cases) {
    Status checked = checkProtocolSwitch(request, headerOf(c.response));
    if (!c.error) {
      EXPECT_TRUE(checked.ok()) << show(headerOf(c.response));
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().text, c.error);
  }
}

// A line break inside a value would end the field early, so CR and LF each become a space, which
// leaves two between abc and def; outer blanks are trimmed. Fields describing a body are left out,
// as a 101 answer has none, and so is the name containing a space.
TEST(RelaySwitch, HeadOnTheTakenOverConnection) {
  HeaderMap h = headerOf({{"Upgrade", {"websocket"}},
                          {"Connection", {"Upgrade"}},
                          {"Sec-Websocket-Accept", {" abc\r\ndef "}},
                          {"Content-Length", {"0"}},
                          {"Transfer-Encoding", {"chunked"}},
                          {"Trailer", {"X"}},
                          {"X-Two", {"1", "2"}}});
  h.addRaw("Bad Name", "x");
  EXPECT_EQ(switchingProtocolsHead(h),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Accept: abc  def\r\n"
            "Upgrade: websocket\r\n"
            "X-Two: 1\r\n"
            "X-Two: 2\r\n"
            "\r\n");
}
