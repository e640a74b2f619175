#include "forwarding/relay_rules.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/text.h"
#include "forwarding/relay.h"
#include "http1/field_lines.h"
#include "http1/status.h"

namespace vyx {

namespace {

constexpr std::string_view kHopHeaders[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = trimLeftSpace(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Token characters of MIME (RFC 2045): printable ASCII except space and tspecials.
bool isMimeTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !isTSpecial(static_cast<char>(c));
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isMimeTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& s, std::string& value) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view rest = s;
    std::string_view token = consumeToken(rest);
    if (token.empty()) return false;
    value.assign(token);
    s = rest;
    return true;
  }
  value.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash before anything but a special is taken literally, as sloppy senders mean it.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      value += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value += c;
  }
  return false;
}

bool validMediaType(std::string_view s) {
  if (consumeToken(s).empty()) return false;
  if (s.empty()) return true;
  if (s.front() != '/') return false;
  s.remove_prefix(1);
  return !consumeToken(s).empty() && s.empty();
}

}  // namespace

void removeHopByHopHeaders(HeaderMap& header) {
  // One pass over the fields rather than a lookup per name: this runs twice for every request.
  // Usually "keep-alive" or "close" alone: a name or two, kept without a heap block.
  boost::container::small_vector<std::string, 2> named;
  if (const HeaderMap::Values* connection = header.values("Connection")) {
    for (std::string_view value : *connection) {
      while (true) {
        size_t comma = value.find(',');
        std::string_view name = trimWhitespace(value.substr(0, comma));
        if (!name.empty()) named.push_back(canonicalHeaderKey(name));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  header.eraseIf([&named](const std::string& key) {
    return std::find(std::begin(kHopHeaders), std::end(kHopHeaders), key) !=
               std::end(kHopHeaders) ||
           std::find(named.begin(), named.end(), key) != named.end();
  });
}

std::string upgradeType(const HeaderMap& header) {
  if (!header.hasToken("Connection", "Upgrade")) return {};
  return header.get("Upgrade");
}

bool isPrintableAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void appendForwardedFor(HeaderMap& header, std::string_view remoteAddr) {
  std::string_view host, port;
  if (!splitHostPort(remoteAddr, host, port)) return;
  std::string value;
  if (const HeaderMap::Values* prior = header.values("X-Forwarded-For")) {
    for (const std::string& v : *prior) {
      value += v;
      value += ", ";
    }
  }
  value += host;
  header.set("X-Forwarded-For", std::move(value));
}

std::string parseMediaType(std::string_view contentType) {
  size_t semicolon = contentType.find(';');
  std::string mediaType = toLowerAscii(trimSpace(contentType.substr(0, semicolon)));
  if (!validMediaType(mediaType)) return {};
  if (semicolon == std::string_view::npos) return mediaType;

  // Parameters matter only in that a name given twice with different values spoils the type; other
  // malformed parameters leave the type as it is.
  std::map<std::string, std::string, std::less<>> params;
  std::string_view rest = contentType.substr(semicolon);
  while (true) {
    rest = trimLeftSpace(rest);
    if (rest.empty()) break;
    std::string_view p = rest;
    if (p.front() != ';') break;
    p = trimLeftSpace(p.substr(1));
    std::string name = toLowerAscii(consumeToken(p));
    if (name.empty()) break;
    p = trimLeftSpace(p);
    if (p.empty() || p.front() != '=') break;
    p = trimLeftSpace(p.substr(1));
    std::string value;
    if (!consumeValue(p, value)) break;
    auto [it, inserted] = params.emplace(name, value);
    if (!inserted && it->second != value) return {};
    rest = p;
  }
  return mediaType;
}

bool flushImmediately(const HeaderMap& responseHeader, int64_t contentLength) {
  if (contentLength == -1) return true;
  std::string_view contentType = firstValue(responseHeader, "Content-Type");
  // Only a type that reads text/event-stream before its parameters can be one: the full parse,
  // which its parameters can still spoil, runs for that type alone.
  if (!equalsIgnoreCase(trimSpace(contentType.substr(0, contentType.find(';'))),
                        "text/event-stream"))
    return false;
  return parseMediaType(contentType) == "text/event-stream";
}

void splitTargetQuery(std::string_view target, std::string& rawQuery, bool& forceQuery) {
  rawQuery.clear();
  forceQuery = false;
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return;
  if (mark + 1 == target.size()) {
    forceQuery = true;
    return;
  }
  rawQuery.assign(target.substr(mark + 1));
}

namespace {

// "Basic " and the URL's credentials in base64. Every request of a run carries the same ones, so
// the value last built on this thread is kept and built again only when they differ.
const std::string& basicAuthorization(const Url& upstream) {
  thread_local std::string username, password, value;
  if (value.empty() || username != upstream.username || password != upstream.password) {
    username = upstream.username;
    password = upstream.password;
    value = "Basic " + base64Encode(upstream.username + ":" + upstream.password);
  }
  return value;
}

}  // namespace

void directRequest(const Url& upstream, OutgoingRequest& request) {
  request.scheme = upstream.scheme;
  request.host = upstream.host;
  // Every request goes to the one upstream path; it is escaped afresh from its decoded form.
  request.path = upstream.path;
  request.rawPath.clear();
  request.hostHeader = upstream.host;
  request.header.set("Authorization", basicAuthorization(upstream));
  request.header.del("Origin");
}

Result<OutgoingRequest> prepareOutgoing(const Request& incoming, const Url& upstream) {
  return prepareOutgoing(incoming, incoming.header, upstream);
}

Result<OutgoingRequest> prepareOutgoing(const Request& incoming, HeaderMap header,
                                        const Url& upstream) {
  // Looked at before the rewriting below changes the map.
  bool wantsTrailers = header.hasToken("Te", "trailers");
  OutgoingRequest out;
  out.method = incoming.method;
  out.versionMajor = incoming.versionMajor;
  out.versionMinor = incoming.versionMinor;
  out.host = incoming.host;
  out.hostHeader = incoming.host;
  splitTargetQuery(incoming.target, out.rawQuery, out.forceQuery);
  out.header = std::move(header);
  out.contentLength = incoming.contentLength;
  out.close = incoming.closeAfterReply;

  directRequest(upstream, out);
  out.close = false;

  std::string wanted = upgradeType(out.header);
  if (!isPrintableAscii(wanted))
    return makeError("client tried to switch to invalid protocol " + quote(wanted));
  removeHopByHopHeaders(out.header);

  if (wantsTrailers) out.header.set("Te", "trailers");
  if (!wanted.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", wanted);
  }
  appendForwardedFor(out.header, incoming.remoteAddr);
  if (!out.header.has("User-Agent")) out.header.set("User-Agent", "");
  return out;
}

Status checkProtocolSwitch(const HeaderMap& requestHeader, const HeaderMap& responseHeader) {
  std::string requested = upgradeType(requestHeader);
  std::string granted = upgradeType(responseHeader);
  if (!isPrintableAscii(granted))
    return makeError("backend tried to switch to invalid protocol " + quote(granted));
  if (!equalsIgnoreCase(requested, granted)) {
    return makeError("backend tried to switch protocol " + quote(granted) + " when " +
                     quote(requested) + " was requested");
  }
  return {};
}

std::string switchingProtocolsHead(const HeaderMap& header) {
  std::string head = statusLine(true, 101);
  appendFieldLines(head, header, {"Content-Length", "Transfer-Encoding", "Trailer"});
  head += "\r\n";
  return head;
}

}  // namespace vyx
