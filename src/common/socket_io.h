#pragma once
// Reading and writing a non-blocking socket without a trip through the event loop when the socket
// is ready: a write goes out right here as far as the socket takes it, and a read that follows a
// full one (more is probably waiting) is tried right here. Only what has to wait goes through the
// loop. Most writes of a request's cycle are small and go out whole, and a large body streams
// with one system call per buffer.
#include <tuple>
#include <vector>

#include "common/asio.h"

namespace vyx {

namespace detail {
// Bytes moved without a trip through the event loop since an operation last took one. Past the
// allowance an operation goes through the loop even when the socket is ready, so that a long
// stream (a body the sockets keep taking and giving) cannot keep the thread's other tasks waiting.
inline thread_local size_t movedWithoutYield = 0;
constexpr size_t yieldAllowance = 256 * 1024;
}  // namespace detail

// The part of a write that needs no wait: as much of `buffers` as the socket takes now (nothing
// once the stream has gone past its allowance). Gives true when nothing is left to wait for: all
// written, or a failure in `ec`. `done` counts the bytes that went out.
template <class Buffers>
bool writeWithoutWait(tcp::socket& socket, const Buffers& buffers, boost::system::error_code& ec,
                      size_t& done) {
  const size_t total = asio::buffer_size(buffers);
  done = 0;
  if (detail::movedWithoutYield >= detail::yieldAllowance) return false;
  done = total == 0 ? 0 : socket.write_some(buffers, ec);
  detail::movedWithoutYield += done;
  if (done == total && !ec) return true;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    return false;
  }
  return static_cast<bool>(ec);
}

// Writes what is left of `buffers` after the first `done` bytes, through the loop. A signal on
// `stop` abandons it with operation_aborted. The result counts `done` in. The socket must be in
// non-blocking mode; callers try writeWithoutWait first, so a write the socket takes at once costs
// no coroutine.
template <class Buffers>
awaitable<std::tuple<boost::system::error_code, size_t>> writeRestThroughLoop(
    tcp::socket& socket, const Buffers& buffers, size_t done, asio::cancellation_slot stop = {}) {
  detail::movedWithoutYield = 0;
  std::vector<asio::const_buffer> rest;
  size_t skip = done;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer piece(*it);
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    rest.push_back(piece + skip);
    skip = 0;
  }
  auto [waitError, more] = co_await asio::async_write(
      socket, rest, asio::bind_cancellation_slot(stop, asio::as_tuple(use_awaitable)));
  co_return std::tuple(waitError, done + more);
}

// The part of a read that needs no wait: tried only when the caller's last read filled its buffer
// (more is probably waiting) and the stream is within its allowance. Gives true when it has an
// outcome in `ec` and `n`; false when the read has to wait.
inline bool readWithoutWait(tcp::socket& socket, asio::mutable_buffer buffer, bool likelyReady,
                            boost::system::error_code& ec, size_t& n) {
  n = 0;
  if (!likelyReady || detail::movedWithoutYield >= detail::yieldAllowance) return false;
  n = socket.read_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    return false;
  }
  detail::movedWithoutYield += n;
  return true;
}

}  // namespace vyx
