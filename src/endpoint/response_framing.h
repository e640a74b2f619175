#pragma once
// Composing a response head from what the handler set and what the request asked for: length,
// closing, content type, Date, framing and the Connection field. No I/O: the response writer does
// the draining of an unread request body first and passes the outcome.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/header_map.h"

namespace vyx {

// IMF-fixdate: "Tue, 15 Dec 2026 04:38:09 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);

// What the request contributes to the head.
struct RequestFacts {
  std::string_view method;
  int versionMajor = 1;
  int versionMinor = 1;
  bool wantsClose = false;            // a request Connection value holds "close"
  bool wantsHttp10KeepAlive = false;  // HTTP/1.0 asking for keep-alive
  bool expectContinueUnread = false;  // 100-continue expected and the body not read to its end
};

struct ResponseHeadInput {
  RequestFacts request;
  const HeaderMap* header = nullptr;  // the handler's map as it stood at the final status
  int status = 200;
  int64_t declaredLength = -1;  // the handler's valid Content-Length, -1 when none
  bool handlerDone = false;
  std::string_view firstBlock;  // body bytes leaving the response buffer with the head
  // Already decided to close: the HTTP/2 preface, or draining the unread request body failed or
  // found the body closed early.
  bool closeAfterReply = false;
  // Draining found more than 262,144 unread body bytes: Connection "close", half-close later.
  bool requestTooLarge = false;
  std::chrono::system_clock::time_point now;
};

struct ResponseHead {
  std::string bytes;             // status line, fields, empty line
  bool chunked = false;          // the body goes out chunked
  bool closeAfterReply = false;  // the connection closes after this response
  bool bodyAllowed = true;       // false for HEAD and for statuses without a body
  // The Content-Length the head carries (the handler's or the automatic one; also for HEAD),
  // -1 when it carries none.
  int64_t contentLength = -1;
  // Names listed by Trailer (canonical), without those no trailer may carry (Content-Length,
  // Transfer-Encoding, Authorization, ...).
  std::vector<std::string> declaredTrailers;
};

ResponseHead composeResponseHead(const ResponseHeadInput& input);

// Whether the closing rules that come before draining the unread request body already close the
// connection (then the writer does not drain). Same rules as in composeResponseHead.
bool closesBeforeDrain(const ResponseHeadInput& input);

// The interim head for 100..199 (not 101): status line, the map's fields except Content-Length
// and Transfer-Encoding, empty line.
std::string interimHead(bool http11, int code, const HeaderMap& header);

}  // namespace vyx
