#pragma once
// A task that runs beside the coroutine that started it and is joined by its owner, never detached:
// what it references outlives it.
#include <boost/asio/experimental/promise.hpp>
#include <boost/asio/experimental/use_promise.hpp>
#include <exception>
#include <optional>

#include "common/asio.h"

namespace vyx {

// Destroying it asks the task to stop (cancellation) but does not wait for it; join it first.
using OwnedTask = asio::experimental::promise<void(std::exception_ptr), asio::any_io_executor>;

inline OwnedTask startOwnedTask(asio::any_io_executor executor, awaitable<void> task) {
  return asio::co_spawn(std::move(executor), std::move(task), asio::experimental::use_promise);
}

// Waits until the task has ended, then forgets it; what it threw is thrown here.
inline awaitable<void> joinOwnedTask(std::optional<OwnedTask>& task) {
  if (!task) co_return;
  auto [thrown] = co_await (*task)(asio::as_tuple(use_awaitable));
  task.reset();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vyx
