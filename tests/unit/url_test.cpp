#include "common/url.h"

#include <gtest/gtest.h>

using namespace vyx;

namespace {

struct Parsed {
  const char* text;
  const char* scheme;
  const char* opaque;
  const char* user;      // nullptr: no user information
  const char* password;  // nullptr: no password
  const char* host;
  const char* path;
  const char* rawPath;
  const char* rawQuery;
  bool forceQuery;
  const char* fragment;
  const char* hostname;
  const char* port;
  const char* redacted;
};

}  // namespace

TEST(UrlParse, Components) {
  const Parsed cases[] = {
      {"http://user:pa%20ss@127.0.0.1:8080/a%2Fb?x=1#f", "http", "", "user", "pa ss",
       "127.0.0.1:8080", "/a/b", "/a%2Fb", "x=1", false, "f", "127.0.0.1", "8080",
       "http://user:xxxxx@127.0.0.1:8080/a%2Fb?x=1#f"},
      {"", "", "", nullptr, nullptr, "", "", "", "", false, "", "", "", ""},
      {"localhost:8080", "localhost", "8080", nullptr, nullptr, "", "", "", "", false, "", "", "",
       "localhost:8080"},
      {"HTTPS://Example.COM", "https", "", nullptr, nullptr, "Example.COM", "", "", "", false, "",
       "Example.COM", "", "https://Example.COM"},
      {"http://[::1]:443/p", "http", "", nullptr, nullptr, "[::1]:443", "/p", "", "", false, "",
       "::1", "443", "http://[::1]:443/p"},
      {"http://[fe80::1%25en0]/", "http", "", nullptr, nullptr, "[fe80::1%en0]", "/", "", "", false,
       "", "fe80::1%en0", "", "http://[fe80::1%25en0]/"},
      {"http://h/p?", "http", "", nullptr, nullptr, "h", "/p", "", "", true, "", "h", "",
       "http://h/p?"},
      {"http://h?a?b", "http", "", nullptr, nullptr, "h", "", "", "a?b", false, "", "h", "",
       "http://h?a?b"},
      {"http:/p", "http", "", nullptr, nullptr, "", "/p", "", "", false, "", "", "", "http:/p"},
      {"//u@h/p", "", "", "u", nullptr, "h", "/p", "", "", false, "", "h", "", "//u@h/p"},
      {"http://a@b@c/", "http", "", "a@b", nullptr, "c", "/", "", "", false, "", "c", "",
       "http://a%40b@c/"},
      {"http://u:@h:/", "http", "", "u", "", "h:", "/", "", "", false, "", "h", "",
       "http://u:xxxxx@h:/"},
      {"http://h/a%20b", "http", "", nullptr, nullptr, "h", "/a b", "", "", false, "", "h", "",
       "http://h/a%20b"},
      {"/a b", "", "", nullptr, nullptr, "", "/a b", "/a b", "", false, "", "", "", "/a%20b"},
      {"mailto:a@b", "mailto", "a@b", nullptr, nullptr, "", "", "", "", false, "", "", "",
       "mailto:a@b"},
      {"*", "", "", nullptr, nullptr, "", "*", "", "", false, "", "", "", "*"},
      {"http://h/#a%20b", "http", "", nullptr, nullptr, "h", "/", "", "", false, "a b", "h", "",
       "http://h/#a%20b"},
      {"example.com:8443/x", "example.com", "8443/x", nullptr, nullptr, "", "", "", "", false, "",
       "", "", "example.com:8443/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseUrl(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    const Url& u = parsed.value();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.opaque, c.opaque);
    EXPECT_EQ(u.hasUser, c.user != nullptr);
    EXPECT_EQ(u.username, c.user ? c.user : "");
    EXPECT_EQ(u.hasPassword, c.password != nullptr);
    EXPECT_EQ(u.password, c.password ? c.password : "");
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
    EXPECT_EQ(u.forceQuery, c.forceQuery);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(redactedUrl(u), c.redacted);
  }
}

TEST(UrlParse, StringRoundTrips) {
  for (const char* text : {"http://user:pa%20ss@127.0.0.1:8080/a%2Fb?x=1#f", "http:/p",
                           "https://h/a%20b?q#frag%21", "//h", "rel/a:b"}) {
    auto parsed = parseUrl(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(urlString(parsed.value()), text);
  }
}

TEST(UrlParse, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080",
       R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://u:secret@h:x/", R"(parse "http://u:xxxxx@h:x/": invalid port ":x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://u:p@h/\n",
       R"(parse "http://u:xxxxx@h/\n": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://u{:p@h/", R"(parse "http://u{:xxxxx@h/": net/url: invalid userinfo)"},
      {"http://u%zz:p@h/", R"(parse "http://u%zz:xxxxx@h/": invalid URL escape "%zz")"},
      // The escape in a password would show part of it.
      {"http://u:ab%zz@h/", R"(parse "http://u:xxxxx@h/": invalid URL escape "xxxxx")"},
      // A fragment error names the whole text.
      {"http://u:p@h/#%zz", R"(parse "http://u:xxxxx@h/#%zz": invalid URL escape "%zz")"},
      {"http://a:b@c@h:bad/", R"(parse "http://a:xxxxx@h:bad/": invalid port ":bad" after host)"},
      {"http://[fe80::1%25%0a]/", R"(parse "http://[fe80::1%25%0a]/": invalid URL escape "%0a")"},
  };
  for (const auto& c : cases) {
    auto parsed = parseUrl(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

TEST(UrlEscape, Path) {
  EXPECT_EQ(escapePath("/a b/c?d%e"), "/a%20b/c%3Fd%25e");
  EXPECT_EQ(escapePath("-._~$&+,/:;=@AZaz09"), "-._~$&+,/:;=@AZaz09");
  EXPECT_EQ(escapePath("!*'()\"<>\\^`{|}#[]"),
            "%21%2A%27%28%29%22%3C%3E%5C%5E%60%7B%7C%7D%23%5B%5D");
  EXPECT_EQ(escapePath("\xc3\xa9\x01"), "%C3%A9%01");

  // The wire form keeps a valid raw escaping and re-escapes otherwise.
  Url u;
  u.path = "/a/b";
  u.rawPath = "/a%2Fb";
  EXPECT_EQ(escapedPath(u), "/a%2Fb");
  u.rawPath = "/a%2Fc";
  EXPECT_EQ(escapedPath(u), "/a/b");
}

TEST(UrlSplitHostPort, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
    const char* reason;
  };
  const Case cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80", ""},
      {"[::1]:443", true, "::1", "443", ""},
      {"h:", true, "h", "", ""},
      {":80", true, "", "80", ""},
      {"example.com", false, "", "", "address example.com: missing port in address"},
      {"[::1]", false, "", "", "address [::1]: missing port in address"},
      {"::1:80", false, "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", false, "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", false, "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:1", false, "", "", "address [::1]:80:1: too many colons in address"},
      {"a]:80", false, "", "", "address a]:80: unexpected ']' in address"},
      {"a[b:80", false, "", "", "address a[b:80: unexpected '[' in address"},
      {"", false, "", "", "missing port in address"},
  };
  for (const auto& c : cases) {
    std::string_view host, port;
    std::string reason;
    EXPECT_EQ(splitHostPort(c.in, host, port, &reason), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

TEST(UrlSplitUrlHost, PortOnlyWhenDigitsFollowTheLastColon) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"example.com", "example.com", ""},    {"example.com:8080", "example.com", "8080"},
      {"example.com:", "example.com", ""},   {"[::1]", "::1", ""},
      {"[::1]:8443", "::1", "8443"},         {"[fe80::1%25en0]:80", "fe80::1%25en0", "80"},
      {"[::1", "[::1", ""},                  {"host:http", "host:http", ""},
  };
  for (const auto& c : cases) {
    std::string_view host, port;
    splitUrlHost(c.in, host, port);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(UrlParse, RequestTargets) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"/a%20b#x?q=1", nullptr, "", "/a b#x"},  // "#" belongs to the path
      {"//not-a-host/p", nullptr, "", "//not-a-host/p"},
      {"http://h:80/p", nullptr, "h:80", "/p"},
      {"*", nullptr, "", "*"},
      {"mailto:x@y", nullptr, "", ""},  // opaque
      {"", "parse \"\": empty url", "", ""},
      {"rel/path", "parse \"rel/path\": invalid URI for request", "", ""},
      {"/%zz", "parse \"/%zz\": invalid URL escape \"%zz\"", "", ""},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host", "", ""},
  };
  for (const Case& c : cases) {
    auto url = parseRequestUri(c.text);
    if (c.error) {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(url) << c.text << ": " << url.error().text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
}
