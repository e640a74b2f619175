// The CONNECT and SOCKS5 wire formats, as tables of bytes.
#include "forwarding/proxy_handshake.h"

#include <gtest/gtest.h>

#include "forwarding/upstream_client.h"

using namespace vyx;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string stateName(socks5::Step::State state) {
  switch (state) {
    case socks5::Step::State::needMore:
      return "needMore";
    case socks5::Step::State::done:
      return "done";
    case socks5::Step::State::failed:
      return "failed";
  }
  return "?";
}

// "needMore 4", "done 10" or "failed <cause>".
std::string describe(const socks5::Step& step) {
  if (step.state == socks5::Step::State::failed) return "failed " + step.cause;
  return stateName(step.state) + " " + std::to_string(step.need);
}

}  // namespace

TEST(ConnectRequest, Composition) {
  EXPECT_EQ(composeConnectRequest("api.example:443", ""),
            "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\n\r\n");
  EXPECT_EQ(composeConnectRequest("[2001:db8::1]:8443", "Basic dTpw"),
            "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(ConnectAnswer, OutcomeAndBytesUsed) {
  struct Case {
    const char* answer;
    const char* outcome;  // "ok", the error text, or "incomplete"
    size_t used;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "ok", 39},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n", "ok", 70},
      {"HTTP/1.1 200\r\n\r\n", "ok", 16},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "Proxy Authentication Required", 73},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", "Forbidden", 45},
      {"HTTP/1.1 502\r\n\r\n", "unknown status code", 16},
      {"HTTP/1.1 502 \r\n\r\n", "unknown status code", 17},
      {"HTTP/1.1  503  Busy now\r\n\r\n", " Busy now", 27},
      {"HTTP/1.1 200 OK\r\n", "incomplete", 17},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\"", 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\"", 0},
  };
  for (const Case& c : cases) {
    std::string answer = c.answer;
    // Fed whole, and byte by byte: the same outcome.
    for (size_t piece : {answer.size(), size_t{1}}) {
      ConnectAnswerReader reader;
      size_t used = 0;
      ResponseHeadReader::State state = ResponseHeadReader::State::needMore;
      std::string rest = answer;
      while (!rest.empty() && state == ResponseHeadReader::State::needMore) {
        std::string_view part = std::string_view(rest).substr(0, piece);
        auto step = reader.feed(part);
        used += step.used;
        state = step.state;
        rest.erase(0, step.used);
      }
      std::string outcome;
      if (state == ResponseHeadReader::State::failed)
        outcome = reader.error().text;
      else if (state == ResponseHeadReader::State::needMore)
        outcome = "incomplete";
      else if (auto status = reader.outcome(); status)
        outcome = "ok";
      else
        outcome = status.error().text;
      EXPECT_EQ(outcome, c.outcome) << c.answer << " in pieces of " << piece;
      if (state != ResponseHeadReader::State::failed) {
        EXPECT_EQ(used, c.used) << c.answer << " in pieces of " << piece;
      }
    }
  }
  ConnectAnswerReader cut;
  (void)cut.feed("HTTP/1.1 20");
  EXPECT_EQ(cut.endOfInput().text, "unexpected EOF");
  EXPECT_EQ(ConnectAnswerReader().endOfInput().text, "EOF");

  // An answer whose head never ends stops at the size limit, with the client's tag.
  ConnectAnswerReader endless;
  std::string flood = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kMaxResponseHeadBytes, 'a');
  EXPECT_EQ(endless.feed(flood).state, ResponseHeadReader::State::failed);
  std::string want(kClientErrorTag);
  want += "server response headers exceeded 10485760 bytes; aborted";
  EXPECT_EQ(endless.error().text, want);
}

TEST(Socks5, Greeting) {
  EXPECT_EQ(socks5::greeting(false), bytes({5, 1, 0}));
  EXPECT_EQ(socks5::greeting(true), bytes({5, 2, 0, 2}));
}

TEST(Socks5, MethodChoice) {
  struct Case {
    std::string reply;
    bool offeredPassword;
    const char* step;
    int method;
  };
  const Case cases[] = {
      {"", false, "needMore 2", -1},
      {bytes({5}), false, "needMore 2", -1},
      {bytes({5, 0}), false, "done 2", 0},
      {bytes({5, 0}), true, "done 2", 0},
      {bytes({5, 2}), true, "done 2", 2},
      {bytes({5, 2}), false, "failed unsupported authentication method 2", -1},
      {bytes({5, 1}), true, "failed unsupported authentication method 1", -1},
      {bytes({5, 0xff}), true, "failed no acceptable authentication methods", -1},
      {bytes({4, 0}), false, "failed unexpected protocol version 4", -1},
  };
  for (const Case& c : cases) {
    uint8_t method = 0xee;
    auto step = socks5::readMethodChoice(c.reply, c.offeredPassword, method);
    EXPECT_EQ(describe(step), c.step) << testing::PrintToString(c.reply);
    if (c.method >= 0) {
      EXPECT_EQ(method, c.method);
    }
  }
}

TEST(Socks5, UserAndPassword) {
  auto request = socks5::passwordRequest("user", "pw");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, bytes({1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'}));
  request = socks5::passwordRequest("u", "");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, bytes({1, 1, 'u', 0}));
  EXPECT_FALSE(socks5::passwordRequest(std::string(256, 'u'), "pw"));
  EXPECT_FALSE(socks5::passwordRequest("user", std::string(256, 'p')));
  EXPECT_TRUE(socks5::passwordRequest(std::string(255, 'u'), std::string(255, 'p')));

  struct Case {
    std::string reply;
    const char* step;
  };
  const Case cases[] = {
      {bytes({1}), "needMore 2"},
      {bytes({1, 0}), "done 2"},
      {bytes({1, 1}), "failed username/password authentication failed"},
      {bytes({5, 0}), "failed invalid username/password version"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(socks5::readPasswordReply(c.reply)), c.step)
        << testing::PrintToString(c.reply);
}

TEST(Socks5, ConnectRequest) {
  struct Case {
    const char* host;
    const char* port;
    std::string request;  // empty: refused
  };
  const Case cases[] = {
      {"10.1.2.3", "443", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xbb})},
      {"2001:db8::1", "80",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"api.example", "8443",
       bytes({5, 1, 0, 3, 11, 'a', 'p', 'i', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x20, 0xfb})},
      // Not an address: goes as a name for the proxy to resolve.
      {"010.1.2.3", "1", bytes({5, 1, 0, 3, 9, '0', '1', '0', '.', '1', '.', '2', '.', '3', 0, 1})},
      {"api.example", "65536", ""},
      {"api.example", "", ""},
      {"", "80", ""},
  };
  for (const Case& c : cases) {
    auto request = socks5::connectRequest(c.host, c.port);
    if (c.request.empty()) {
      EXPECT_FALSE(request) << c.host << " " << c.port;
      continue;
    }
    ASSERT_TRUE(request) << c.host << " " << c.port << ": " << request.error().text;
    EXPECT_EQ(*request, c.request) << c.host;
  }
  EXPECT_TRUE(socks5::connectRequest(std::string(255, 'a'), "80"));
  EXPECT_FALSE(socks5::connectRequest(std::string(256, 'a'), "80"));
}

TEST(Socks5, ConnectReply) {
  struct Case {
    std::string reply;
    const char* step;
  };
  const Case cases[] = {
      {bytes({5, 0, 0}), "needMore 4"},
      {bytes({5, 0, 0, 1}), "needMore 10"},
      {bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04}), "needMore 10"},
      {bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}), "done 10"},
      {bytes({5, 0, 0, 4}), "needMore 22"},
      {bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "done 22"},
      {bytes({5, 0, 0, 3}), "needMore 5"},
      {bytes({5, 0, 0, 3, 4}), "needMore 11"},
      {bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}), "done 11"},
      {bytes({5, 1, 0, 1}), "failed general SOCKS server failure"},
      {bytes({5, 2, 0, 1}), "failed connection not allowed by ruleset"},
      {bytes({5, 3, 0, 1}), "failed network unreachable"},
      {bytes({5, 4, 0, 1}), "failed host unreachable"},
      {bytes({5, 5, 0, 1}), "failed connection refused"},
      {bytes({5, 6, 0, 1}), "failed TTL expired"},
      {bytes({5, 7, 0, 1}), "failed command not supported"},
      {bytes({5, 8, 0, 1}), "failed address type not supported"},
      {bytes({5, 9, 0, 1}), "failed unknown code: 9"},
      {bytes({5, 0, 1, 1}), "failed non-zero reserved field"},
      {bytes({5, 0, 0, 2}), "failed unknown address type 2"},
      {bytes({0, 0x5a, 0, 1}), "failed unexpected protocol version 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(socks5::readConnectReply(c.reply)), c.step)
        << testing::PrintToString(c.reply);
}
