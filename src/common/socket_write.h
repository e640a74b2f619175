#pragma once
// Writing to a non-blocking socket: what the socket takes at once goes out right here; only the
// rest waits for the event loop. Most writes of a request's cycle are small and go out whole, so
// they cost one system call and no trip through the loop.
#include <tuple>
#include <vector>

#include "common/asio.h"

namespace vyx {

namespace detail {
// Bytes written without a trip through the event loop since a write last took one. Past the
// allowance a write goes through the loop even when the socket would take it, so that a long
// stream of writes (a body the socket keeps swallowing) cannot keep the thread's other tasks
// waiting.
inline thread_local size_t writtenWithoutYield = 0;
constexpr size_t yieldAllowance = 64 * 1024;
}  // namespace detail

// Writes all of `buffers`. The socket must be in non-blocking mode. A signal on `stop` abandons
// the part that had to wait, with operation_aborted.
template <class Buffers>
awaitable<std::tuple<boost::system::error_code, size_t>> writeAllSoon(
    tcp::socket& socket, const Buffers& buffers, asio::cancellation_slot stop = {}) {
  const size_t total = asio::buffer_size(buffers);
  boost::system::error_code ec;
  size_t done = 0;
  if (detail::writtenWithoutYield < detail::yieldAllowance) {
    done = total == 0 ? 0 : socket.write_some(buffers, ec);
    detail::writtenWithoutYield += done;
    if (done == total && !ec) co_return std::tuple(ec, done);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      co_return std::tuple(ec, done);
  }
  detail::writtenWithoutYield = 0;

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

}  // namespace vyx
