#pragma once
// A request as the relay hands it to the upstream client, for the rule tables to vary, and the
// outcome of a check as text.
#include <string>

#include "common/error.h"
#include "forwarding/upstream_client.h"

namespace vyx {

inline OutgoingRequest sampleRequest(std::string scheme, std::string host) {
  OutgoingRequest r;
  r.method = "GET";
  r.scheme = std::move(scheme);
  r.host = std::move(host);
  r.path = "/rpc";
  r.header.set("User-Agent", "");
  return r;
}

// "ok", or the error's text.
inline std::string errorOf(const Status& s) {
  return s ? std::string("ok") : s.error().text;
}

}  // namespace vyx
