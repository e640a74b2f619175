#pragma once
// A request's cancellation: raised once, never lowered. Everything that touches one connection runs
// on that connection's event loop, one thread, so the signal needs no lock; observers that live
// elsewhere post to their own executor from their callback.
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vyx {

class CancelSignal {
 public:
  // Unregisters its callback when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(CancelSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept {
      reset();
      signal_ = other.signal_;
      id_ = other.id_;
      other.signal_ = nullptr;
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (signal_) signal_->unsubscribe(id_);
      signal_ = nullptr;
    }

   private:
    CancelSignal* signal_ = nullptr;
    uint64_t id_ = 0;
  };

  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  bool raised() const { return raised_; }

  void raise() {
    if (raised_) return;
    raised_ = true;
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& [id, callback] : callbacks) callback();
  }

  // Runs the callback when the signal is raised; at once if it already was.
  [[nodiscard]] Subscription onRaise(std::function<void()> callback) {
    if (raised_) {
      callback();
      return {};
    }
    uint64_t id = nextId_++;
    callbacks_.emplace_back(id, std::move(callback));
    return Subscription(this, id);
  }

 private:
  void unsubscribe(uint64_t id) {
    auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it != callbacks_.end()) callbacks_.erase(it);
  }

  bool raised_ = false;
  uint64_t nextId_ = 1;
  // In the order of subscription, which is the order they run in. A request has one or two at a
  // time, so they are kept in place instead of in nodes of their own.
  boost::container::small_vector<std::pair<uint64_t, std::function<void()>>, 2> callbacks_;
};

}  // namespace vyx
