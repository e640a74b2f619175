// Proxy selection from the environment and the NO_PROXY rules, as tables.
#include "forwarding/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "common/idna.h"

using namespace vyx;

namespace {

ProxySettings fromEnvironment(const std::map<std::string, std::string>& environment) {
  return proxySettingsFromEnvironment([&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
}

// "direct", "proxy <url>" or the error text.
std::string route(const ProxySettings& settings, const char* scheme, const char* host,
                  const char* port) {
  auto proxy = chooseProxy(settings, scheme, host, port);
  if (!proxy) return proxy.error().text;
  return *proxy ? "proxy " + urlString(**proxy) : "direct";
}

}  // namespace

TEST(NoProxyRules, Matching) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      // Always direct, whatever the list says.
      {"", "localhost", "443", true},
      {"", "127.0.0.1", "80", true},
      {"", "127.9.8.7", "80", true},
      {"", "::1", "80", true},
      {"", "::ffff:127.0.0.1", "80", true},
      {"", "LOCALHOST", "80", false},  // only the lower-case name
      {"", "localhost.example", "80", false},
      {"", "example.com", "80", false},
      // Match-all, and entries around it ignored.
      {"*", "example.com", "80", true},
      {"*", "10.1.2.3", "80", true},
      {"a.test, * ,b.test", "example.com", "80", true},
      {"*.*", "example.com", "80", false},
      // Domains: with a leading dot only subdomains, without one the domain itself too.
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {".example.com", "a.b.example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"*.example.com", "example.com", "443", false},
      {"*.example.com", "api.example.com", "443", true},
      {" Example.COM ", "example.com", "443", true},
      {"example.com", "EXAMPLE.com", "443", true},
      {"example.com", "example.com.", "443", false},
      // Ports.
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {".example.com:8443", "api.example.com", "8443", true},
      {"10.0.0.1:8080", "10.0.0.1", "8080", true},
      {"10.0.0.1:8080", "10.0.0.1", "80", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"example.com:", "example.com", "80", true},  // an empty port is no port
      {":80", "example.com", "80", false},          // an empty host names nothing
      // Addresses, and the same address in another spelling.
      {"10.0.0.1", "10.0.0.1", "80", true},
      {"10.0.0.1", "10.0.0.2", "80", false},
      {"2001:db8::1", "2001:DB8:0::1", "443", true},
      {"10.0.0.1", "::ffff:10.0.0.1", "80", true},
      // Networks.
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.77/24", "192.168.1.5", "80", true},  // host bits in the rule are ignored
      {"2001:db8::/32", "2001:db8:ffff::1", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      {"0.0.0.0/0", "203.0.113.9", "80", true},
      {"0.0.0.0/0", "2001:db8::1", "80", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", "80", true},
      {"10.0.0.0/33", "10.0.0.1", "80", false},  // not a network: a domain that names nothing
      // Names are never resolved, and domain rules do not apply to addresses.
      {"example.com", "93.184.216.34", "80", false},
      {".0.0.1", "10.0.0.1", "80", false},
      // A bracketed address without a port is taken as a name.
      {"[2001:db8::1]", "2001:db8::1", "443", false},
      // Names in their ASCII form.
      {"bücher.example", "xn--bcher-kva.example", "443", true},
      {".BÜCHER.example", "www.xn--bcher-kva.example", "443", true},
      // Empty entries and white space.
      {" , ,example.com,, ", "example.com", "80", true},
      {"a.test,\texample.org ,b.test", "www.example.org", "80", true},
  };
  for (const Case& c : cases) {
    NoProxyRules rules = parseNoProxy(c.list);
    EXPECT_EQ(bypassesProxy(rules, c.host, c.port), c.direct)
        << "NO_PROXY=\"" << c.list << "\" host " << c.host << " port " << c.port;
  }
}

TEST(ProxyValue, ParsedOrRetriedWithHttpInFront) {
  struct Case {
    const char* value;
    const char* url;  // nullptr: ignored
  };
  const Case cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example", "http://proxy.example"},
      {"user:secret@proxy.example:3128", "http://user:secret@proxy.example:3128"},
      {"https://proxy.example", "https://proxy.example"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://u:p@[::1]:1080", "socks5h://u:p@[::1]:1080"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      // No host even with "http://" in front: the first parse stands.
      {"socks5:opaque", "socks5:opaque"},
      {"pro xy", "pro%20xy"},
      // The first parse fails and the second finds a host ("http:") in the doubled scheme.
      {"http://proxy.example:port", "http://http://proxy.example:port"},
      // Neither parses.
      {"pro xy:3128", nullptr},
      {"%zz", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto url = parseProxyValue(c.value);
    if (!c.url) {
      EXPECT_FALSE(url) << c.value << " gave " << urlString(*url);
      continue;
    }
    ASSERT_TRUE(url) << c.value;
    EXPECT_EQ(urlString(*url), c.url) << c.value;
  }
}

TEST(ProxySettings, ReadFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* http;   // "" for none
    const char* https;  // "" for none
    bool cgi;
  };
  const Case cases[] = {
      {{}, "", "", false},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       "http://upper:1",
       "",
       false},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, "http://lower:1", "", false},
      {{{"https_proxy", "lower:2"}}, "", "http://lower:2", false},
      {{{"HTTPS_PROXY", "https://upper:2"}, {"https_proxy", "lower:2"}},
       "",
       "https://upper:2",
       false},
      {{{"HTTP_PROXY", "pro xy:3128"}, {"http_proxy", "http://lower:1"}}, "", "", false},
      {{{"REQUEST_METHOD", "GET"}}, "", "", true},
      {{{"REQUEST_METHOD", ""}}, "", "", false},
  };
  for (const Case& c : cases) {
    ProxySettings settings = fromEnvironment(c.environment);
    EXPECT_EQ(settings.httpProxy ? urlString(*settings.httpProxy) : "", c.http);
    EXPECT_EQ(settings.httpsProxy ? urlString(*settings.httpsProxy) : "", c.https);
    EXPECT_EQ(settings.cgi, c.cgi);
  }

  ProxySettings noProxy = fromEnvironment({{"NO_PROXY", ""}, {"no_proxy", ".lower.test"}});
  EXPECT_TRUE(bypassesProxy(noProxy.noProxy, "a.lower.test", "80"));
  noProxy = fromEnvironment({{"NO_PROXY", ".upper.test"}, {"no_proxy", ".lower.test"}});
  EXPECT_TRUE(bypassesProxy(noProxy.noProxy, "a.upper.test", "80"));
  EXPECT_FALSE(bypassesProxy(noProxy.noProxy, "a.lower.test", "80"));
}

TEST(ProxySettings, RouteOfARequest) {
  const std::string refusal =
      "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org";
  struct Case {
    std::map<std::string, std::string> environment;
    const char* scheme;
    const char* host;
    const char* port;
    std::string route;
  };
  const std::map<std::string, std::string> both = {{"HTTP_PROXY", "http://plain:3128"},
                                                   {"HTTPS_PROXY", "http://secure:3128"},
                                                   {"NO_PROXY", ".internal.test"}};
  auto with = [&](std::map<std::string, std::string> more) {
    auto environment = both;
    for (auto& [name, value] : more) environment[name] = value;
    return environment;
  };
  const Case cases[] = {
      {both, "http", "api.example", "80", "proxy http://plain:3128"},
      {both, "https", "api.example", "443", "proxy http://secure:3128"},
      {both, "https", "a.internal.test", "443", "direct"},
      {both, "https", "127.0.0.1", "8443", "direct"},
      {both, "https", "localhost", "8443", "direct"},
      {{{"HTTP_PROXY", "http://plain:3128"}}, "https", "api.example", "443", "direct"},
      {{{"HTTPS_PROXY", "http://secure:3128"}}, "http", "api.example", "80", "direct"},
      // CGI: refused for http upstreams before NO_PROXY is asked, https unaffected.
      {with({{"REQUEST_METHOD", "POST"}}), "http", "api.example", "80", refusal},
      {with({{"REQUEST_METHOD", "POST"}}), "http", "a.internal.test", "80", refusal},
      {with({{"REQUEST_METHOD", "POST"}}), "http", "localhost", "80", refusal},
      {with({{"REQUEST_METHOD", "POST"}}), "https", "api.example", "443",
       "proxy http://secure:3128"},
      {{{"REQUEST_METHOD", "POST"}}, "http", "api.example", "80", "direct"},
      // An unparsable value is no proxy.
      {{{"HTTPS_PROXY", "pro xy:3128"}}, "https", "api.example", "443", "direct"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route(fromEnvironment(c.environment), c.scheme, c.host, c.port), c.route)
        << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(ProxySettings, KindsAndCredentials) {
  struct Case {
    const char* url;
    ProxyKind kind;
    bool absoluteFormForHttp;
    const char* authorization;
    const char* addr;
  };
  const Case cases[] = {
      {"http://proxy.example", ProxyKind::http, true, "", "proxy.example:80"},
      {"https://u:p@proxy.example", ProxyKind::https, true, "Basic dTpw", "proxy.example:443"},
      {"socks5://proxy.example", ProxyKind::socks5, false, "", "proxy.example:1080"},
      {"socks5h://u@proxy.example:9050", ProxyKind::socks5, false,
       "Basic dTo=", "proxy.example:9050"},
      {"ftp://proxy.example:21", ProxyKind::http, true, "", "proxy.example:21"},
      {"http://Aladdin:open%20sesame@[::1]:3128", ProxyKind::http, true,
       "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "[::1]:3128"},
      {"http://@proxy.example", ProxyKind::http, true, "Basic Og==", "proxy.example:80"},
      {"http://bücher.example:3128", ProxyKind::http, true, "", "xn--bcher-kva.example:3128"},
  };
  for (const Case& c : cases) {
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(proxyKindOf(*url), c.kind) << c.url;
    EXPECT_EQ(sendsAbsoluteForm(*url, "http"), c.absoluteFormForHttp) << c.url;
    EXPECT_FALSE(sendsAbsoluteForm(*url, "https")) << c.url;
    EXPECT_EQ(proxyAuthorization(*url), c.authorization) << c.url;
    EXPECT_EQ(proxyAddr(*url), c.addr) << c.url;
  }
}

TEST(AsciiHostName, Conversions) {
  struct Case {
    const char* host;
    const char* ascii;  // nullptr: no ASCII form
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Example.COM", "Example.COM"},  // ASCII stays as it is
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"faß.de", "xn--fa-hia.de"},  // non-transitional: ß stays
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"\xff\xfe", nullptr},
  };
  for (const Case& c : cases) {
    auto ascii = asciiHostName(c.host);
    if (!c.ascii) {
      EXPECT_FALSE(ascii) << c.host;
      continue;
    }
    ASSERT_TRUE(ascii) << c.host;
    EXPECT_EQ(*ascii, c.ascii) << c.host;
  }
}
