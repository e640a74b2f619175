#pragma once
// What the endpoint hands a request handler, and what a handler answers through.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "common/asio.h"
#include "common/cancel_signal.h"
#include "common/error.h"
#include "common/header_map.h"
#include "common/streams.h"

namespace vyx {

struct Request {
  std::string method;
  std::string target;  // as received: path and raw query (or "*", or an absolute URL)
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap header;        // without Host
  std::string host;        // host of an absolute target, else the Host value
  std::string remoteAddr;  // the client's end: "127.0.0.1:54321"
  std::string localAddr;   // this listener's end of the connection: "127.0.0.1:8443"
  // Kept by the endpoint for the life of the connection: which socket the client's end is, once
  // the peer check has found it (0 until then).
  uint64_t* clientSocket = nullptr;
  int64_t contentLength = 0;       // -1: unknown (chunked)
  bool chunked = false;            // the body arrives with the chunked coding (already removed)
  bool closeAfterReply = false;    // the client asked for the connection to close
  BodyReader* body = nullptr;      // never null
  CancelSignal* cancel = nullptr;  // never null

  bool atLeast(int major, int minor) const {
    return versionMajor > major || (versionMajor == major && versionMinor >= minor);
  }
};

// The connection after a handler took it over: reads return client bytes that were already read
// first; writes go through a 4,096-byte buffer until flushed.
struct TakenOverConnection {
  std::unique_ptr<DuplexStream> stream;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Changeable until the final status is written. Changes after it reach only the trailers, and
  // go through a reference taken after the status: one taken before it may still reach the head.
  virtual HeaderMap& header() = 0;

  // 100..199 other than 101 are sent at once as interim answers; any other code becomes the final
  // status. `where` names the caller in the log entry for a status written after a takeover.
  virtual awaitable<void> writeStatus(
      int code, std::source_location where = std::source_location::current()) = 0;

  // Writes status 200 first when no final status was written. Fails for statuses without a body.
  virtual awaitable<Result<size_t>> write(std::span<const char> bytes) = 0;
  // What write() does, when that needs no waiting; nullopt, with nothing written, when write() has
  // to be awaited.
  virtual std::optional<Result<size_t>> writeAtOnce(std::span<const char>) { return std::nullopt; }

  // Sends the head if not yet sent, and every body byte written so far.
  virtual awaitable<Status> flush() = 0;

  // Ends the endpoint's use of the connection and hands it to the handler.
  virtual awaitable<Result<TakenOverConnection>> takeOver() = 0;

  // The handler goes on reading the request body while it writes the response (the relay sends the
  // body upstream while the answer streams back). The endpoint then leaves the unread body alone
  // when it sends the head, instead of dropping it to keep the connection, and decides about the
  // connection when the response is finished.
  virtual void enableFullDuplex() {}
};

using RequestHandler = std::function<awaitable<void>(ResponseWriter&, Request&)>;

// The abort signal: a handler throws it to end its request abnormally. The endpoint closes the
// connection without completing the response and without logging.
struct AbortRequest {};

}  // namespace vyx
