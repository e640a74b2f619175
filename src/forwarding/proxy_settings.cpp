/*
 * Turns the proxy variables of the environment into settings, and picks from them the route of
 * each upstream request. The bypass list is parsed once into address, network and domain rules;
 * chooseProxy then takes the proxy for the upstream's scheme and drops it when bypassesProxy finds
 * a match. Both sides of that match are normalised alike, with ASCII letters in lower case and
 * IPv4-mapped addresses as IPv4, so a change to one side needs the same change on the other. The
 * last functions derive from the chosen proxy URL how to talk to it.
 */
#include "forwarding/proxy_settings.h"

#include <map>

#include "common/idna.h"
#include "common/ip_address.h"
#include "common/system.h"
#include "common/text.h"
#include "forwarding/upstream_conn.h"

namespace vyx {

namespace {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t start = text.find_first_not_of(space);
  if (start == std::string_view::npos) return {};
  // A first non-space character exists here, so find_last_not_of cannot return npos.
  return text.substr(start, text.find_last_not_of(space) - start + 1);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An IPv4 or IPv6 address written out in full (no zone); an IPv4-mapped IPv6 address becomes the
// IPv4 address it maps, so both spellings compare equal.
std::optional<asio::ip::address> parseIp(std::string_view text) {
  auto address = parseIpAddress(text);
  if (!address) return std::nullopt;
  if (address->is_v6() && address->to_v6().is_v4_mapped())
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address->to_v6()));
  return address;
}

bool isLoopback(const asio::ip::address& ip) {
  return ip.is_v4() ? (ip.to_v4().to_bytes()[0] == 127) : ip.is_loopback();
}

// The address's bytes with everything past the first `bits` bits cleared.
std::vector<unsigned char> prefixBytes(const asio::ip::address& ip, unsigned bits) {
  std::vector<unsigned char> bytes;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // `keep` is how many leading bits of byte i survive. With bits = 12 the bytes keep 8, 4, 0 and
    // 0; for keep = 4 the shift gives 0x0ff0, whose low byte 0xf0 is the mask.
    unsigned keep =
        bits >= 8 * (i + 1) ? 8 : (bits > 8 * i ? bits - 8 * static_cast<unsigned>(i) : 0);
    bytes[i] = static_cast<unsigned char>(bytes[i] & (0xff00u >> keep));
  }
  return bytes;
}

// "10.0.0.0/8", "fe80::/10". The address part may have host bits set.
std::optional<NoProxyRules::Network> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  // Digits only, and at most three of them, so stoul below can neither throw nor overflow, and a
  // sign or space is rejected.
  if (bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned bits = static_cast<unsigned>(std::stoul(std::string(bitsText)));
  std::string_view addressText = text.substr(0, slash);
  auto parsed = parseIpAddress(addressText);
  if (!parsed) return std::nullopt;
  asio::ip::address address = *parsed;
  if (bits > (address.is_v4() ? 32u : 128u)) return std::nullopt;
  // An IPv4-mapped network is the IPv4 network it maps.
  if (address.is_v6() && address.to_v6().is_v4_mapped() && bits >= 96) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    bits -= 96;
  }
  return NoProxyRules::Network{address, bits};
}

bool networkContains(const NoProxyRules::Network& network, const asio::ip::address& ip) {
  if (network.base.is_v4() != ip.is_v4()) return false;
  return prefixBytes(network.base, network.bits) == prefixBytes(ip, network.bits);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

NoProxyRules parseNoProxy(std::string_view list) {
  NoProxyRules rules;
  while (true) {
    size_t comma = list.find(',');
    std::string entry = lowerAscii(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty()) {
      // One "*" replaces whatever was collected so far and ends the parsing, as no other entry
      // could add to it.
      if (entry == "*") return NoProxyRules{true, {}, {}, {}};
      // Whatever parseCidr rejects, a malformed network included, goes on to be read as an address
      // or a domain.
      if (auto network = parseCidr(entry)) {
        rules.networks.push_back(*network);
      } else {
        std::string host, port;
        std::string_view hostPart, portPart;
        if (splitHostPort(entry, hostPart, portPart)) {
          host = hostPart;
          port = portPart;
          if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        } else {
          host = entry;
        }
        // Entries with an empty host (":80") name nothing.
        if (!host.empty()) {
          if (auto ip = parseIp(host)) {
            rules.addresses.push_back({*ip, port});
          } else {
            // "*.example.com" becomes ".example.com", which matches subdomains only; "example.com"
            // also matches the bare name. The erase leaves at least the dot, so front() below has
            // a character to read.
            if (host.starts_with("*.")) host.erase(0, 1);
            bool bare = host.front() != '.';
            std::string name = bare ? host : host.substr(1);
            // A name that cannot be converted is kept as written instead of being dropped.
            name = asciiHostName(name).value_or(name);
            rules.domains.push_back({"." + name, port, bare});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  return rules;
}

bool bypassesProxy(const NoProxyRules& rules, std::string_view host, std::string_view port) {
  if (host == "localhost") return true;
  auto ip = parseIp(host);
  // Tested before the rules, so loopback goes direct even with an empty list.
  if (ip && isLoopback(*ip)) return true;
  if (rules.matchAll) return true;
  if (ip) {
    for (const auto& network : rules.networks)
      if (networkContains(network, *ip)) return true;
    for (const auto& address : rules.addresses)
      if (address.ip == *ip && (address.port.empty() || address.port == port)) return true;
    // An address is never compared with the domain rules.
    return false;
  }
  std::string name = lowerAscii(trimSpace(host));
  for (const auto& domain : rules.domains) {
    bool named =
        endsWith(name, domain.suffix) ||
        (domain.matchesBare && std::string_view(name) == std::string_view(domain.suffix).substr(1));
    if (named && (domain.port.empty() || domain.port == port)) return true;
  }
  return false;
}

std::optional<Url> parseProxyValue(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto parsed = parseUrl(value);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    // "proxy.example:3128" parses with "proxy.example" as its scheme.
    auto withScheme = parseUrl("http://" + std::string(value));
    if (withScheme) return std::move(*withScheme);
  }
  // When the prefixed form fails too, a first parse that lacks a scheme or host is still returned.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

ProxySettings proxySettingsFromEnvironment(const EnvironmentLookup& lookup) {
  // Copies the value into a string at once, so nothing here depends on how long the looked-up
  // pointer lasts. With both names unset the result is "", which means no proxy or no rules.
  auto either = [&](const char* upper, const char* lower) -> std::string {
    const char* value = lookup(upper);
    if (!value || !*value) value = lookup(lower);
    return value ? value : "";
  };
  ProxySettings settings;
  settings.httpProxy = parseProxyValue(either("HTTP_PROXY", "http_proxy"));
  settings.httpsProxy = parseProxyValue(either("HTTPS_PROXY", "https_proxy"));
  settings.noProxy = parseNoProxy(either("NO_PROXY", "no_proxy"));
  const char* method = lookup("REQUEST_METHOD");
  settings.cgi = method && *method;
  return settings;
}

ProxySettings proxySettingsFromEnvironment() {
  // Holds the strings behind the returned pointers until the settings are built, and the settings
  // keep copies.
  std::map<std::string, std::optional<std::string>> values;  // nodes stay put: pointers hold
  return proxySettingsFromEnvironment([&values](const char* name) -> const char* {
    const auto& value = values[name] = environmentVariable(name);
    return value ? value->c_str() : nullptr;
  });
}

// The returned pointer refers into `settings`, which must outlive its use and stay unchanged
// meanwhile. A scheme other than "http" and "https" goes direct.
Result<const Url*> chooseProxy(const ProxySettings& settings, std::string_view scheme,
                               std::string_view host, std::string_view port) {
  const Url* proxy = nullptr;
  if (scheme == "https") {
    if (settings.httpsProxy) proxy = &*settings.httpsProxy;
  } else if (scheme == "http") {
    if (settings.httpProxy) proxy = &*settings.httpProxy;
    // In CGI, HTTP_PROXY can come from the client's "Proxy:" request header.
    if (proxy && settings.cgi)
      return makeError(
          "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org");
  }
  if (!proxy || bypassesProxy(settings.noProxy, host, port))
    return static_cast<const Url*>(nullptr);
  return proxy;
}

ProxyKind proxyKindOf(const Url& proxy) {
  if (proxy.scheme == "https") return ProxyKind::https;
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") return ProxyKind::socks5;
  return ProxyKind::http;
}

bool sendsAbsoluteForm(const Url& proxy, std::string_view upstreamScheme) {
  return upstreamScheme == "http" && proxyKindOf(proxy) != ProxyKind::socks5;
}

std::string proxyAuthorization(const Url& proxy) {
  // Tests hasUser, not the name's length, so an empty user name that is present still yields a
  // value.
  if (!proxy.hasUser) return {};
  return "Basic " + base64Encode(proxy.username + ":" + proxy.password);
}

std::string proxyAddr(const Url& proxy) {
  return canonicalAddr(proxy.scheme, proxy.host);
}

}  // namespace vyx
