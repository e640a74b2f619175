#pragma once
// The one process-wide HTTP client through which every admitted request reaches the upstream.
// Safe for concurrent use; never shut down.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/cancel_signal.h"
#include "common/error.h"
#include "common/header_map.h"
#include "common/streams.h"

namespace vyx {

// Names the HTTP client in front of some of its error texts.
inline constexpr std::string_view kClientErrorTag = "net/http: ";
// kClientErrorTag + text.
Error taggedError(std::string_view text);

// A request as the relay prepared it for the upstream.
struct OutgoingRequest {
  std::string method;
  std::string scheme;       // "http" or "https" (anything else fails the exchange)
  std::string host;         // URL host, with ":port" when the URL names one
  std::string path;         // decoded; escaped afresh when the request line is written, "" -> "/"
  std::string rawPath;      // escaped form of path when it differs from the default escaping
  std::string rawQuery;     // exactly as the client sent it (without "?")
  bool forceQuery = false;  // the client's target ended in a bare "?"
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap header;
  std::string hostHeader;      // the Host value to send
  int64_t contentLength = 0;   // 0: no body; -1: unknown length
  BodyReader* body = nullptr;  // null when there is no body
  bool close = false;          // ask the upstream to close after this exchange
};

// Trailers of a response: the names announced in the head (with no values) until the body has been
// read to its end, then the received values and any unannounced trailer fields too.
using TrailerMap = std::shared_ptr<HeaderMap>;

struct UpstreamResponse {
  int status = 0;
  std::string reason;
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap header;
  int64_t contentLength = -1;              // -1: unknown
  std::unique_ptr<BodyReader> body;        // never null; for status 101 it is `switched`
  std::unique_ptr<DuplexStream> switched;  // status 101 on HTTP/1.1: the connection itself
  TrailerMap trailers = std::make_shared<HeaderMap>();
};

// Called once per informational response (100..199 except 101) that arrives before the final one.
using InterimCallback = std::function<awaitable<void>(int status, const HeaderMap& header)>;

class UpstreamClient {
 public:
  UpstreamClient();
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Runs one exchange. When `cancel` fires the exchange ends with "context canceled" and the
  // connection in use is closed; a body read after that returns that error.
  awaitable<Result<UpstreamResponse>> exchange(OutgoingRequest& request, CancelSignal& cancel,
                                               InterimCallback onInterim);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyx
