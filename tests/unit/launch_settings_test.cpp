#include "launch/launch_settings.h"

#include <gtest/gtest.h>

using namespace vyx;

TEST(LaunchSettings, UsageTextIsExact) {
  EXPECT_EQ(std::string(usageText).size(), 56u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"http://h/", "tok", "8080"}}) {
    auto parsed = parseCommandLine(args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, R"(Usage: ./proxy.exe "<url>" "<token>" <port> <target_pid>)");
  }
}

TEST(LaunchSettings, Accepts) {
  struct Case {
    std::vector<std::string> args;
    int64_t pid;
    const char* host;
  };
  const Case cases[] = {
      {{"https://u:p@example.com:8443/rpc", "tok", "8080", "42"}, 42, "example.com:8443"},
      {{"https://h/", "", "0", "+42"}, 42, "h"},
      {{"https://h/", "t", "x", "-1"}, -1, "h"},
      {{"", "t", "1", "9223372036854775807"}, INT64_MAX, ""},
      {{"h:80", "t", "1", "-9223372036854775808"}, INT64_MIN, ""},
      {{"https://h/", "t", "1", "007", "extra", "more"}, 7, "h"},
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed->targetPid, c.pid);
    EXPECT_EQ(parsed->upstream.host, c.host);
    EXPECT_EQ(parsed->token, c.args[1]);
    EXPECT_EQ(parsed->port, c.args[2]);
  }
  auto parsed = parseCommandLine({"https://u:p%40ss@example.com:8443/rpc", "tok", "8080", "1"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->upstream.scheme, "https");
  EXPECT_EQ(parsed->upstream.username, "u");
  EXPECT_EQ(parsed->upstream.password, "p@ss");
  EXPECT_EQ(parsed->upstream.path, "/rpc");
}

TEST(LaunchSettings, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"https://h/", "t", "1", "abc"},
       R"(Invalid target PID: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"https://h/", "t", "1", ""},
       R"(Invalid target PID: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"https://h/", "t", "1", "-"},
       R"(Invalid target PID: strconv.ParseInt: parsing "-": invalid syntax)"},
      {{"https://h/", "t", "1", " 1"},
       R"(Invalid target PID: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {{"https://h/", "t", "1", "0x10"},
       R"(Invalid target PID: strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {{"https://h/", "t", "1", "99999999999999999999"},
       R"(Invalid target PID: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"https://h/", "t", "1", "9223372036854775808"},
       R"(Invalid target PID: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"https://h/", "t", "1", "-9223372036854775809"},
       R"(Invalid target PID: strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // The digits overflow before the bad character is reached.
      {{"https://h/", "t", "1", "99999999999999999999x"},
       R"(Invalid target PID: strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      // The PID is checked before the URL.
      {{"http://u:p@h:x/", "t", "1", "abc"},
       R"(Invalid target PID: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"http://u:secret@h:x/", "t", "1", "1"},
       R"(Parse error: parse "http://u:xxxxx@h:x/": invalid port ":x" after host)"},
      {{"127.0.0.1:8080", "t", "1", "1"},
       R"(Parse error: parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.args);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}
