// Content-Length and the framing decisions for request bodies (response bodies are with the
// response head reader's tests).
#include "http1/body_framing.h"

#include <gtest/gtest.h>

#include <string>

using namespace vyx;

TEST(ContentLength, DigitsOnlyBelowTwoToTheSixtyThree) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"12", 12},
      {"9223372036854775807", INT64_MAX},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},   // 2^63
      {"18446744073709551615", std::nullopt},  // 2^64 - 1
      {"18446744073709551616", std::nullopt},  // 2^64: wraps to 0 if the check comes too late
      {"18446744073709551617", std::nullopt},  // 2^64 + 1
      {"36893488147419103232", std::nullopt},  // 2^65
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1,1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentLength(c.text), c.want) << c.text;
}

TEST(RequestBodyFraming, FollowsMethodLengthAndProbe) {
  struct Case {
    const char* method;
    int64_t length;  // 0: no body, -1: unknown
    ProbeOutcome probe;
    bool wantsProbe;
    BodyFraming framing;
    bool contentLengthLine;
  };
  const Case cases[] = {
      {"GET", 0, ProbeOutcome::notRun, false, BodyFraming::none, false},
      {"POST", 0, ProbeOutcome::notRun, false, BodyFraming::none, true},
      {"PUT", 0, ProbeOutcome::notRun, false, BodyFraming::none, true},
      {"PATCH", 0, ProbeOutcome::notRun, false, BodyFraming::none, true},
      {"DELETE", 0, ProbeOutcome::notRun, false, BodyFraming::none, false},
      {"POST", 12, ProbeOutcome::notRun, false, BodyFraming::contentLength, true},
      {"GET", 12, ProbeOutcome::notRun, false, BodyFraming::contentLength, true},
      {"POST", -1, ProbeOutcome::notRun, false, BodyFraming::chunked, false},
      {"FROB", -1, ProbeOutcome::notRun, false, BodyFraming::chunked, false},
      {"CONNECT", -1, ProbeOutcome::notRun, false, BodyFraming::raw, false},
      {"GET", -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"GET", -1, ProbeOutcome::data, true, BodyFraming::chunked, false},
      {"GET", -1, ProbeOutcome::timedOut, true, BodyFraming::chunked, false},
      {"", -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"OPTIONS", -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"PROPFIND", -1, ProbeOutcome::data, true, BodyFraming::chunked, false},
      {"SEARCH", -1, ProbeOutcome::timedOut, true, BodyFraming::chunked, false},
      {"HEAD", -1, ProbeOutcome::empty, true, BodyFraming::none, false},
      {"DELETE", -1, ProbeOutcome::empty, true, BodyFraming::none, false},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.method) + " " + std::to_string(c.length);
    EXPECT_EQ(needsBodyProbe(c.method, c.length), c.wantsProbe) << name;
    RequestFraming f = decideRequestFraming(c.method, c.length, c.probe);
    EXPECT_EQ(f.body, c.framing) << name;
    EXPECT_EQ(f.writeContentLength, c.contentLengthLine) << name;
    if (c.framing == BodyFraming::contentLength) {
      EXPECT_EQ(f.contentLength, c.length) << name;
    }
  }
}
