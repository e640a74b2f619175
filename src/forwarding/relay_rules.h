#pragma once
// The relay's header and framing rules, free of I/O: what the outgoing request looks like, which
// fields are hop-by-hop, how a protocol switch is checked and announced, and when a response body
// is flushed write by write.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/header_map.h"
#include "common/http.h"
#include "common/url.h"
#include "forwarding/upstream_client.h"

namespace vyx {

// Points the outgoing request at the upstream URL, puts the URL's Basic credentials on it and
// removes every Origin.
void directRequest(const Url& upstream, OutgoingRequest& request);

// Fields named in any Connection value, then the fixed hop-by-hop set.
void removeHopByHopHeaders(HeaderMap& header);

// The protocol asked for by `Connection: upgrade` (first Upgrade value), or "" when none is.
std::string upgradeType(const HeaderMap& header);

// Every byte in 0x20..0x7E.
bool isPrintableAscii(std::string_view text);

// X-Forwarded-For: earlier values joined with ", ", then the client's host. Nothing changes when
// the remote address has no port to split off.
void appendForwardedFor(HeaderMap& header, std::string_view remoteAddr);

// The media type of a Content-Type value, lower-cased, or "" when it is not a valid one (a
// parameter repeated with a different value also makes it invalid).
std::string parseMediaType(std::string_view contentType);

// Event streams and bodies of unknown length are flushed write by write.
bool flushImmediately(const HeaderMap& responseHeader, int64_t contentLength);

// The query part of a request target, as it was received.
void splitTargetQuery(std::string_view target, std::string& rawQuery, bool& forceQuery);

// The outgoing request for an incoming one (every rewriting rule except the body, which the caller
// attaches): a copy with its own header map, pointed at the upstream, hop-by-hop fields removed,
// Te, Connection/Upgrade, X-Forwarded-For and User-Agent as the upstream should see them. Fails
// when the client asks to switch to a protocol that is not printable text.
Result<OutgoingRequest> prepareOutgoing(const Request& incoming, const Url& upstream);
// The same with the incoming request's fields given separately, so that a caller done with the
// incoming map can move it in instead of having it copied; incoming.header is not looked at.
Result<OutgoingRequest> prepareOutgoing(const Request& incoming, HeaderMap header,
                                        const Url& upstream);

// Whether a 101 answer may be relayed for what the outgoing request asked for.
Status checkProtocolSwitch(const HeaderMap& requestHeader, const HeaderMap& responseHeader);

// The 101 head sent on a taken-over connection: status line, the fields (sorted, framing fields
// left out, line breaks in values turned into spaces), empty line.
std::string switchingProtocolsHead(const HeaderMap& header);

}  // namespace vyx
