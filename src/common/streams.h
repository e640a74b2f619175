#pragma once
// Byte streams handed between layers: request bodies, upstream response bodies, and the two-way
// streams of a protocol switch.
#include <cstddef>
#include <optional>
#include <span>

#include "common/asio.h"
#include "common/error.h"

namespace vyx {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the body. A body that cannot be read any
  // more (cancelled, connection broken, malformed framing) gives an error.
  virtual awaitable<Result<size_t>> read(std::span<char> buffer) = 0;
  // What read() does, when that needs no waiting; nullopt, with nothing read, when read() has to
  // be awaited. Spares the usual read of a buffered body a coroutine.
  virtual std::optional<Result<size_t>> readAtOnce(std::span<char>) { return std::nullopt; }
  // Gives up the rest of the body; reads after this fail.
  virtual void close() {}
  // close(), then returns once nothing started for this body still runs. For the body of an
  // upstream response that is the rest of the request still being sent; whoever holds such a body
  // awaits this before the request goes away.
  virtual awaitable<void> closeAndWait() {
    close();
    co_return;
  }
  // What closeAndWait() does, when that needs no waiting: true when the body is closed and nothing
  // started for it still runs; false when closeAndWait() must still be awaited. Spares the common
  // end of a body a coroutine.
  virtual bool closeWithoutWaiting() { return false; }
};

// A body with nothing in it.
class EmptyBody final : public BodyReader {
 public:
  awaitable<Result<size_t>> read(std::span<char>) override { co_return size_t{0}; }
  bool closeWithoutWaiting() override { return true; }
};

class DuplexStream : public BodyReader {
 public:
  // Writes every byte or fails.
  virtual awaitable<Status> writeAll(std::span<const char> bytes) = 0;
  // Sends what a buffered writer holds; streams without a buffer have nothing to do.
  virtual awaitable<Status> flush() { co_return Status{}; }
  // Half-close: no more writes from this side (for TLS, the close alert).
  virtual bool canCloseWrite() const { return true; }
  virtual awaitable<Status> closeWrite() = 0;
};

}  // namespace vyx
