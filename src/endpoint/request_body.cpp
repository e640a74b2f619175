/*
 * Hands out the bytes of one request body with the framing removed. read and discard both go
 * through readFraming, which counts down a declared length or runs the chunk decoder over the
 * connection's buffered bytes. Reaching the end in either mode sets sawEof_ and starts the
 * connection's watch, and later readFraming calls return 0 without touching the connection.
 * discard skips the closed check and the 100 Continue answer, so draining asks the client for
 * nothing.
 */
#include "endpoint/request_body.h"

#include <cstring>

#include "endpoint/response_writer.h"

namespace vyx {
namespace {
constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
}

RequestBody::RequestBody(ClientConnection& conn, int64_t contentLength, bool chunked,
                         bool expectContinue)
    : conn_(conn),
      remaining_(chunked ? -1 : contentLength),
      chunked_(chunked),
      expectContinue_(expectContinue),
      sawEof_(!chunked && contentLength == 0) {}

awaitable<Result<size_t>> RequestBody::read(std::span<char> buffer) {
  if (closed_) co_return makeError("http: invalid Read on closed Body");
  if (expectContinue_ && !continueSent_ && response_ && response_->canWriteContinue() && !sawEof_) {
    // Set before the write suspends, so a failed or cancelled write is not followed by a second
    // answer.
    continueSent_ = true;
    response_->continueWritten();
    Status sent = co_await conn_.write(continueAnswer, true);
    if (!sent) co_return sent.takeError();
    // The answer goes out whole even when the read is cancelled meanwhile; the read itself then
    // does not start.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return Error{ErrorKind::canceled, "read canceled"};
  }
  // Past this point a result of 0 from a length-framed read means the client went away, so an
  // empty buffer must not get that far.
  if (buffer.empty()) co_return size_t{0};
  co_return co_await readFraming(buffer);
}

awaitable<Result<size_t>> RequestBody::readFraming(std::span<char> buffer) {
  if (sawEof_) co_return size_t{0};
  if (!chunked_) {
    // With 10 bytes remaining and a 4,096-byte buffer this asks for 10: what follows belongs to
    // the next request.
    size_t want =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buffer.size())));
    auto got = co_await conn_.readSome(buffer.first(want));
    if (!got) co_return got.takeError();
    if (*got == 0) co_return unexpectedEofError();
    remaining_ -= static_cast<int64_t>(*got);
    if (remaining_ == 0) {
      sawEof_ = true;
      conn_.startWatch();
    }
    co_return *got;
  }
  while (true) {
    auto step = decoder_.decode(conn_.buffered(), buffer.size());
    switch (step.state) {
      case ChunkedDecoder::State::data:
        std::memcpy(buffer.data(), step.data.data(), step.data.size());
        conn_.consume(step.consumed);
        co_return step.data.size();
      case ChunkedDecoder::State::done:
        conn_.consume(step.consumed);
        sawEof_ = true;
        conn_.startWatch();
        co_return size_t{0};
      case ChunkedDecoder::State::failed:
        co_return makeError(decoder_.errorText());
      case ChunkedDecoder::State::needMore: {
        conn_.consume(step.consumed);
        auto more = co_await conn_.fill();
        if (!more) co_return more.takeError();
        if (*more == 0) co_return unexpectedEofError();
        break;
      }
    }
  }
}

awaitable<Result<int64_t>> RequestBody::discard(int64_t limit) {
  char scratch[connectionBufferSize];
  int64_t dropped = 0;
  // Stopping at the limit can leave sawEof_ unset: a chunked body of exactly `limit` bytes still
  // has its final chunk unread here.
  while (dropped < limit && !sawEof_) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - dropped, sizeof scratch));
    auto got = co_await readFraming(std::span<char>(scratch, want));
    if (!got) co_return got.takeError();
    dropped += static_cast<int64_t>(*got);
  }
  co_return dropped;
}

}  // namespace vyx
