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

// Writes all of `buffers`. The socket must be in non-blocking mode. A signal on `stop` abandons
// the part that had to wait, with operation_aborted.
template <class Buffers>
awaitable<std::tuple<boost::system::error_code, size_t>> writeAllSoon(
    tcp::socket& socket, const Buffers& buffers, asio::cancellation_slot stop = {}) {
  const size_t total = asio::buffer_size(buffers);
  boost::system::error_code ec;
  size_t done = 0;
  if (detail::movedWithoutYield < detail::yieldAllowance) {
    done = total == 0 ? 0 : socket.write_some(buffers, ec);
    detail::movedWithoutYield += done;
    if (done == total && !ec) co_return std::tuple(ec, done);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      co_return std::tuple(ec, done);
  }
  detail::movedWithoutYield = 0;

  // What is left, as a buffer list starting after the bytes that went out.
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

// Reads some bytes into `buffer`. `likelyReady`: the caller's last read filled its buffer.
inline awaitable<std::tuple<boost::system::error_code, size_t>> readSomeSoon(
    tcp::socket& socket, asio::mutable_buffer buffer, bool likelyReady) {
  if (likelyReady && detail::movedWithoutYield < detail::yieldAllowance) {
    boost::system::error_code ec;
    size_t n = socket.read_some(buffer, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      detail::movedWithoutYield += n;
      co_return std::tuple(ec, n);
    }
  }
  detail::movedWithoutYield = 0;
  co_return co_await socket.async_read_some(buffer, asio::as_tuple(use_awaitable));
}

}  // namespace vyx
