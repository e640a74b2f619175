#pragma once
// The response writer of one request on a client connection, and the framing of what it writes:
// the 2,048-byte response buffer, the head composed when the first bytes leave it, chunking and
// trailers, and what is left of the request body when the response ends.
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/buffer_pool.h"
#include "common/http.h"
#include "endpoint/client_connection.h"
#include "endpoint/request_body.h"
#include "endpoint/response_framing.h"
#include "http1/request_head.h"

namespace vyx {

inline constexpr size_t responseBufferSize = 2048;
inline constexpr int64_t maxPostHandlerReadBytes = 256 << 10;  // 262,144

class Http1ResponseWriter final : public ResponseWriter {
 public:
  Http1ResponseWriter(ClientConnection& conn, const RequestHead& head, Request& request,
                      RequestBody& body, bool presetClose);

  HeaderMap& header() override;
  awaitable<void> writeStatus(int code, std::source_location where) override;
  awaitable<Result<size_t>> write(std::span<const char> bytes) override;
  std::optional<Result<size_t>> writeAtOnce(std::span<const char> bytes) override;
  awaitable<Status> flush() override;
  awaitable<Result<TakenOverConnection>> takeOver() override;
  void enableFullDuplex() override { fullDuplex_ = true; }

  // After the handler returns (unless it took the connection over).
  awaitable<void> finish();
  bool shouldReuseConnection() const;
  bool needsHalfClose() const { return requestTooLarge_ || bodyClosedEarly_; }
  // The body went over a limit the endpoint itself set (OPTIONS *).
  void markRequestTooLarge();

  // The automatic 100 Continue may go out until the handler writes status 100 or a final status.
  bool canWriteContinue() const { return canWriteContinue_ && !conn_.takenOver(); }
  void continueWritten() { canWriteContinue_ = false; }

 private:
  awaitable<Status> bufferedWrite(std::span<const char> bytes);
  awaitable<Status> flushResponseBuffer();
  awaitable<Status> chunkWrite(std::span<const char> bytes);
  awaitable<Status> sendHead(std::span<const char> firstBlock);
  // What flushResponseBuffer and chunkWrite do, done at once when none of it has to wait;
  // nullopt when some has to, and the coroutine of the same name then does the rest (a head
  // already composed waits for it in unsentHead_).
  std::optional<Status> flushResponseBufferAtOnce();
  std::optional<Status> chunkWriteAtOnce(std::span<const char> bytes);
  // The head's input for the response as it stands, with `firstBlock` as the first body bytes.
  ResponseHeadInput headInput(std::span<const char> firstBlock) const;
  // Whether the unread rest of the request body has to be drained before the head is composed.
  bool drainsBeforeHead(const ResponseHeadInput& input) const;
  // The head for `input`; the response takes its framing.
  std::string composeHead(const ResponseHeadInput& input);
  awaitable<void> drainBeforeHead(bool& closeAfterReply);
  awaitable<void> closeBody();

  ClientConnection& conn_;
  const RequestHead& head_;
  Request& request_;
  RequestBody& body_;
  bool isHead_;

  HeaderMap handlerHeader_;
  // The map as it stood at the final status. It is copied only when the handler asks for its map
  // again before the head has gone out; until then the head reads the handler's map itself.
  HeaderMap frozenHeader_;
  bool headReadsHandlerHeader_ = false;
  bool wroteStatus_ = false;
  int status_ = 0;
  bool headSent_ = false;
  std::string unsentHead_;  // composed, and not yet in the connection's buffer
  bool chunking_ = false;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  bool handlerDone_ = false;
  bool closeAfterReply_ = false;
  bool requestTooLarge_ = false;
  bool bodyClosedEarly_ = false;
  bool canWriteContinue_ = true;
  bool fullDuplex_ = false;
  std::optional<Error> responseError_;
  std::vector<std::string> declaredTrailers_;

  BufferPool<responseBufferSize>::Buffer responseBuf_;
  size_t responseLen_ = 0;
};

}  // namespace vyx
