#pragma once
// The body of one request as the handler reads it: the framing removed, the automatic
// 100 Continue sent on the first read, the disconnect watch started at its end.
#include <cstdint>
#include <span>

#include "common/asio.h"
#include "common/error.h"
#include "common/streams.h"
#include "endpoint/client_connection.h"
#include "http1/chunked.h"

namespace vyx {

class Http1ResponseWriter;

class RequestBody final : public BodyReader {
 public:
  RequestBody(ClientConnection& conn, int64_t contentLength, bool chunked, bool expectContinue);

  // A read cancelled while it waits for the client ends with a cancellation error and takes no
  // byte of the body.
  awaitable<Result<size_t>> read(std::span<char> buffer) override;
  void close() override { closed_ = true; }

  // The response whose state decides whether the automatic 100 Continue may still go out.
  void attach(Http1ResponseWriter* response) { response_ = response; }
  bool sawEof() const { return sawEof_; }
  bool closed() const { return closed_; }
  bool expectsContinue() const { return expectContinue_; }
  // The client is still waiting for 100 Continue before it sends the body.
  bool clientHoldsBody() const { return expectContinue_ && !continueSent_ && !sawEof_; }
  // Remaining declared bytes, -1 when unknown (chunked).
  int64_t knownRemaining() const { return chunked_ ? -1 : remaining_; }

  // Reads and drops up to `limit` bytes. Returns the bytes dropped, or an error; reaching the end
  // is reported through sawEof().
  awaitable<Result<int64_t>> discard(int64_t limit);

 private:
  awaitable<Result<size_t>> readFraming(std::span<char> buffer);

  ClientConnection& conn_;
  Http1ResponseWriter* response_ = nullptr;
  int64_t remaining_;
  bool chunked_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool sawEof_ = false;
  bool closed_ = false;
  ChunkedDecoder decoder_;
};

}  // namespace vyx
