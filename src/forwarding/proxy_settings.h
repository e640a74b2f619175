#pragma once
// The route of an upstream request: direct, or through the proxy the environment names. Read once;
// the rules themselves are plain functions.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/url.h"

namespace vyx {

// Hosts that skip the proxy, from NO_PROXY.
struct NoProxyRules {
  struct Address {
    asio::ip::address ip;
    std::string port;  // "" matches every port
  };
  struct Network {
    asio::ip::address base;  // masked to `bits`
    unsigned bits = 0;
  };
  struct Domain {
    std::string suffix;        // begins with "."
    std::string port;          // "" matches every port
    bool matchesBare = false;  // the suffix without its dot matches too
  };
  bool matchAll = false;
  std::vector<Address> addresses;
  std::vector<Network> networks;
  std::vector<Domain> domains;
};

// Entries separated by ",": "*", a CIDR network, an IP address or a domain ("example.com",
// ".example.com", "*.example.com"), each but a network with an optional ":port".
NoProxyRules parseNoProxy(std::string_view list);

// Whether the request address (host in ASCII form without brackets, and port) goes direct.
// "localhost" and loopback addresses always do; names are never resolved.
bool bypassesProxy(const NoProxyRules& rules, std::string_view host, std::string_view port);

// A proxy variable's value as a URL: as written, or with "http://" in front when that is what it
// takes to give it a scheme and a host. Nothing when neither parses.
std::optional<Url> parseProxyValue(std::string_view value);

struct ProxySettings {
  std::optional<Url> httpProxy;
  std::optional<Url> httpsProxy;
  bool cgi = false;  // REQUEST_METHOD is set: an HTTP_PROXY value may come from a request header
  NoProxyRules noProxy;
};

// Looks up one environment variable; null when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// HTTP_PROXY (else http_proxy), HTTPS_PROXY (else https_proxy), NO_PROXY (else no_proxy) and
// REQUEST_METHOD. An empty upper-case value counts as unset.
ProxySettings proxySettingsFromEnvironment(const EnvironmentLookup& lookup);
ProxySettings proxySettingsFromEnvironment();

// The proxy for a request to scheme://host:port, null for the direct route. Fails for an "http"
// upstream when an HTTP proxy is set in a CGI environment, whatever NO_PROXY says.
Result<const Url*> chooseProxy(const ProxySettings& settings, std::string_view scheme,
                               std::string_view host, std::string_view port);

enum class ProxyKind {
  http,    // plain HTTP proxy ("http" and any scheme not named below)
  https,   // HTTP proxy reached over TLS
  socks5,  // "socks5" and "socks5h": the proxy resolves names
};
ProxyKind proxyKindOf(const Url& proxy);

// Requests to an "http" upstream through an HTTP proxy go to the proxy in absolute form.
bool sendsAbsoluteForm(const Url& proxy, std::string_view upstreamScheme);

// The Proxy-Authorization value for the proxy's user information, "" when the URL has none.
std::string proxyAuthorization(const Url& proxy);

// host:port of the proxy itself, default port by its scheme, host in ASCII form.
std::string proxyAddr(const Url& proxy);

}  // namespace vyx
