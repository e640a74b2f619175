/*
 * Splits URL text into decoded parts and builds text from such parts again. Parsing takes off the
 * scheme, the query and the authority in turn and decodes what is left as the path; a step that
 * fails records a reason, which becomes an error with the authority's password masked. When
 * encoding a decoded path or fragment again would not give the text that was read, the raw form is
 * kept beside it, and printing uses it only while it still decodes to the same value. The host and
 * port splitters work on plain text and need no parsed Url.
 */
#include "common/url.h"

#include <optional>

#include "common/header_map.h"
#include "common/text.h"

namespace vyx {
namespace {

enum class Encoding { path, host, zone, userPassword, fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Tells whether `c` must be written as %XX in the given part. What no case lets through, such as a
// space, '%' or a non-ASCII byte, is escaped in every mode.
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  if (mode == Encoding::host || mode == Encoding::zone) {
    // Sub-delims, the port colon, IPv6 brackets, and the few bytes hosts cannot %-encode.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::path:
          return c == '?';
        case Encoding::userPassword:
          // Left bare, these would end the user name, the password or the whole authority when the
          // text is parsed again.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Encoding mode) {
  static const char upperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += upperHex[c >> 4];
      out += upperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Carries the reason out of the parse steps, which themselves return only false or nullopt;
// parseError puts the masked URL in front of it.
struct Failure {
  std::string reason;
};

// Decodes %XX escapes after checking them; hosts and zones only allow the bytes they may hold.
std::optional<std::string> unescape(std::string_view s, Encoding mode, Failure& failure) {
  // The first pass only checks. The second can then read two digits after each '%' without testing
  // bounds or digits again.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        failure.reason = "invalid URL escape " + quote(s.substr(i, 3));
        return std::nullopt;
      }
      std::string_view escaped = s.substr(i, 3);
      unsigned char high = unhex(static_cast<unsigned char>(s[i + 1]));
      unsigned char value =
          static_cast<unsigned char>((high << 4) | unhex(static_cast<unsigned char>(s[i + 2])));
      // A host may %-encode only non-ASCII bytes (and %25 for an IPv6 zone).
      if (mode == Encoding::host && high < 8 && escaped != "%25") {
        // A high digit below 8 means an ASCII byte: "%41" is refused here, "%C3" is not.
        failure.reason = "invalid URL escape " + quote(escaped);
        return std::nullopt;
      }
      // Escapes in a zone may only stand for bytes a host could hold unescaped (or a space).
      if (mode == Encoding::zone && escaped != "%25" && value != ' ' &&
          shouldEscape(value, Encoding::host)) {
        // In a zone "%2F" is refused here, while "%41" and "%20" pass.
        failure.reason = "invalid URL escape " + quote(escaped);
        return std::nullopt;
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::host || mode == Encoding::zone) && c < 0x80 && shouldEscape(c, mode)) {
      failure.reason = "invalid character " + quote(s.substr(i, 1)) + " in host name";
      return std::nullopt;
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>((unhex(static_cast<unsigned char>(s[i + 1])) << 4) |
                               unhex(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Tells whether a raw path or fragment may be printed as it stands. It is looser than escape():
// '[' and ']' pass although escape() would encode them, and '%' passes without a look at its
// digits, which the callers check by decoding the text afterwards.
bool validEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts nothing at all, or ':' and digits. A lone ":" passes, and the number is not held against
// a range.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs before decoding, so '%' passes here and unescape checks its digits. '@' passes because the
// authority is split at its last one: "a@b@host" has the userinfo "a@b".
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool containsControlByte(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits off a leading "scheme:". A text that does not start like a scheme has none.
bool getScheme(std::string_view text, std::string_view& scheme, std::string_view& rest,
               Failure& failure) {
  // These values mean "no scheme"; the early returns below rely on them.
  scheme = {};
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        failure.reason = "missing protocol scheme";
        return false;
      }
      scheme = text.substr(0, i);
      rest = text.substr(i + 1);
    }
    // Reached after a scheme was taken, or at a byte no scheme can hold: "a/b:c" stops at '/' and
    // has none.
    return true;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host, Failure& failure) {
  // Brackets hold an IPv6 address, whose own colons must not be taken for the port's, so the port
  // is looked for only after the last ']'.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      failure.reason = "missing ']' in host";
      return std::nullopt;
    }
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      failure.reason = "invalid port " + quote(colonPort) + " after host";
      return std::nullopt;
    }
    // "%25" starts an IPv6 zone, which may use escapes the address itself may not.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces follow different rules. "[fe80::1%25en0]:80" is cut into "[fe80::1",
      // "%25en0" and "]:80", and the result is "[fe80::1%en0]:80".
      auto address = unescape(host.substr(0, zone), Encoding::host, failure);
      if (!address) return std::nullopt;
      auto zoneText = unescape(host.substr(zone, close - zone), Encoding::zone, failure);
      if (!zoneText) return std::nullopt;
      auto tail = unescape(host.substr(close), Encoding::host, failure);
      if (!tail) return std::nullopt;
      return *address + *zoneText + *tail;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      failure.reason = "invalid port " + quote(colonPort) + " after host";
      return std::nullopt;
    }
  }
  // The port stays in the result: Url::host holds "example.com:8080", and hostname() and port()
  // split it on each call.
  return unescape(host, Encoding::host, failure);
}

bool parseAuthority(std::string_view authority, Url& url, Failure& failure) {
  size_t at = authority.rfind('@');
  auto host =
      parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), failure);
  if (!host) return false;
  url.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    failure.reason = "net/url: invalid userinfo";
    return false;
  }
  // The first ':' divides, so "u:a:b" gives the user "u" and the password "a:b". hasPassword tells
  // "u:", with an empty password, from "u", with none.
  size_t colon = userinfo.find(':');
  auto username = unescape(userinfo.substr(0, colon), Encoding::userPassword, failure);
  if (!username) return false;
  url.hasUser = true;
  url.username = std::move(*username);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Encoding::userPassword, failure);
    if (!password) {
      // The bad escape would show part of the password.
      failure.reason = "invalid URL escape " + quote("xxxxx");
      return false;
    }
    url.hasPassword = true;
    url.password = std::move(*password);
  }
  return true;
}

// `viaRequest`: the text is a request target, which must not be empty and must be absolute or
// begin with "/"; "//" then starts a path, not an authority.
bool parseWithoutFragment(std::string_view rawUrl, Url& url, Failure& failure,
                          bool viaRequest = false) {
  if (containsControlByte(rawUrl)) {
    failure.reason = "net/url: invalid control character in URL";
    return false;
  }
  if (viaRequest && rawUrl.empty()) {
    failure.reason = "empty url";
    return false;
  }
  if (rawUrl == "*") {
    url.path = "*";
    return true;
  }
  std::string_view scheme, rest;
  if (!getScheme(rawUrl, scheme, rest, failure)) return false;
  url.scheme = toLowerAscii(scheme);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      url.opaque = std::string(rest);
      return true;
    }
    if (viaRequest) {
      failure.reason = "invalid URI for request";
      return false;
    }
    // A colon in the first segment of a relative path would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      failure.reason = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  // After a scheme "//" always opens an authority. Without one it does so only outside request
  // targets and when no third slash follows: "//h/p" has the host "h", while "///p" is all path.
  bool hasAuthority =
      rest.starts_with("//") && (!url.scheme.empty() || (!viaRequest && !rest.starts_with("///")));
  if (hasAuthority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, url, failure)) return false;
  } else if (!url.scheme.empty() && rest.starts_with("/")) {
    url.omitHost = true;
  }

  auto path = unescape(rest, Encoding::path, failure);
  if (!path) return false;
  url.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which would be encoded as "/a/b", so the raw text is kept.
  // "/a%20b" comes back unchanged and needs no rawPath.
  if (escape(url.path, Encoding::path) != rest) url.rawPath = std::string(rest);
  return true;
}

// The text as a parse error shows it: whatever stands as a password in the authority is hidden.
std::string maskPassword(std::string_view text) {
  // Works on the raw text, because a failed parse leaves no complete Url to print. Without a
  // scheme the search for "//" starts at 0 again.
  size_t start = 0;
  while (start < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[start]);
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') break;
    ++start;
  }
  start = start < text.size() && text[start] == ':' ? start + 1 : 0;
  if (text.substr(start, 2) != "//") return std::string(text);
  size_t authorityStart = start + 2;
  size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, authorityStart + colon + 1));
  out += "xxxxx";
  out += text.substr(authorityStart + at);
  return out;
}

Error parseError(std::string_view text, const Failure& failure) {
  return makeError("parse " + quote(maskPassword(text)) + ": " + failure.reason);
}

std::string userinfoString(const Url& url, bool redact) {
  std::string out = escape(url.username, Encoding::userPassword);
  // Goes by the flag, not the text, so an empty password still prints its ':'.
  if (url.hasPassword) {
    out += ':';
    out += redact ? std::string("xxxxx") : escape(url.password, Encoding::userPassword);
  }
  return out;
}

std::string escapedFragment(const Url& url) {
  if (!url.rawFragment.empty() && validEncoded(url.rawFragment, Encoding::fragment)) {
    // A failure here is not reported: the fragment is then encoded afresh from its decoded form.
    Failure ignored;
    auto decoded = unescape(url.rawFragment, Encoding::fragment, ignored);
    if (decoded && *decoded == url.fragment) return url.rawFragment;
  }
  return escape(url.fragment, Encoding::fragment);
}

std::string toText(const Url& url, bool redact) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    // The second condition leaves the "//" out for a URL read without it, but only while no host
    // or user has been set since; those cannot be printed without it.
    if ((!url.scheme.empty() || !url.host.empty() || url.hasUser) &&
        !(url.omitHost && url.host.empty() && !url.hasUser)) {
      if (!url.host.empty() || !url.path.empty() || url.hasUser) out += "//";
      if (url.hasUser) {
        out += userinfoString(url, redact);
        out += '@';
      }
      out += escape(url.host, Encoding::host);
    }
    std::string path = escapedPath(url);
    // Keeps a rootless path from running into the host: host "h" and path "a" give "//h/a".
    if (!path.empty() && path.front() != '/' && !url.host.empty()) out += '/';
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      // "./" keeps a colon in the first segment from reading as a scheme.
      out += "./";
    }
    out += path;
  }
  if (url.forceQuery || !url.rawQuery.empty()) {
    out += '?';
    out += url.rawQuery;
  }
  if (!url.fragment.empty()) {
    out += '#';
    out += escapedFragment(url);
  }
  return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view withoutFragment = text.substr(0, hash);
  Url url;
  Failure failure;
  if (!parseWithoutFragment(withoutFragment, url, failure)) {
    return parseError(withoutFragment, failure);
  }
  if (hash == std::string_view::npos) return url;
  std::string_view rawFragment = text.substr(hash + 1);
  auto fragment = unescape(rawFragment, Encoding::fragment, failure);
  if (!fragment) return parseError(text, failure);
  url.fragment = std::move(*fragment);
  if (escape(url.fragment, Encoding::fragment) != rawFragment) {
    url.rawFragment = std::string(rawFragment);
  }
  return url;
}

// No fragment is split off here: a '#' stays in the path or the query, so "/a#b" has the path
// "/a#b".
Result<Url> parseRequestUri(std::string_view text) {
  Url url;
  Failure failure;
  if (!parseWithoutFragment(text, url, failure, true)) return parseError(text, failure);
  return url;
}

std::string urlString(const Url& url) {
  return toText(url, false);
}

std::string redactedUrl(const Url& url) {
  return toText(url, true);
}

// With the path "/a/b" and the rawPath "/a%2Fb" the raw text is returned. Once path is set to
// something else, rawPath no longer matches and is passed over.
std::string escapedPath(const Url& url) {
  if (!url.rawPath.empty() && validEncoded(url.rawPath, Encoding::path)) {
    Failure ignored;
    auto decoded = unescape(url.rawPath, Encoding::path, ignored);
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  // escape() would turn this into "%2A".
  if (url.path == "*") return "*";
  return escape(url.path, Encoding::path);
}

std::string escapePath(std::string_view decodedPath) {
  return escape(decodedPath, Encoding::path);
}

// Cannot fail: a text without a valid port goes to `host` whole, so "h:http" gives the host
// "h:http" and an empty port. "[::1]:80" gives "::1" and "80". Both results are views into
// hostPort and must not outlive its text.
void splitUrlHost(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  size_t colon = host.rfind(':');
  // A last colon before the ']' belongs to the address, as in "[::1]". With no ']' find gives
  // npos, which is greater than the colon's position, so no port is split off either.
  bool insideBrackets = !host.empty() && host.front() == '[' && host.find(']') > colon;
  if (colon != std::string_view::npos && !insideBrackets &&
      validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

std::string Url::hostname() const {
  std::string_view h, p;
  splitUrlHost(host, h, p);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h, p;
  splitUrlHost(host, h, p);
  return std::string(p);
}

// Stricter than splitUrlHost: the colon before the port is required, though the port may be empty
// and is not checked for digits. `host` and `port` are set only on success, as views into
// hostPort; `reason` may be null and is written only on failure.
bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port,
                   std::string* reason) {
  auto fail = [&](const char* why) {
    if (reason) {
      *reason =
          hostPort.empty() ? std::string(why) : "address " + std::string(hostPort) + ": " + why;
    }
    return false;
  };
  size_t lastColon = hostPort.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  std::string_view hostPart;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostPort.size()) return fail("missing port in address");
    // The last colon must follow the ']' directly. "[::1]:8:0" has too many colons, and
    // "[::1]x:80" counts as having no port.
    if (close + 1 != lastColon) {
      return fail(hostPort[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    hostPart = hostPort.substr(1, close - 1);
    // The searches below start past the brackets accepted here, so a further one is refused:
    // "[a[b]:1" fails at its second '['.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    hostPart = hostPort.substr(0, lastColon);
    if (hostPart.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostPort.find('[', noOpenFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostPort.find(']', noCloseFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  host = hostPart;
  port = hostPort.substr(lastColon + 1);
  return true;
}

}  // namespace vyx
