#pragma once
// Reusable fixed-size buffers: a connection takes a 4,096-byte read or write buffer while bytes
// wait in it, every response a 2,048-byte buffer and every relayed body a 32 KiB copy buffer, and
// gives them back when done.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vyx {

template <size_t Size>
class BufferPool {
 public:
  struct Deleter {
    void operator()(char* p) const { BufferPool::instance().give(p); }
  };
  using Buffer = std::unique_ptr<char[], Deleter>;

  static BufferPool& instance() {
    static BufferPool pool;
    return pool;
  }

  Buffer take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        char* p = free_.back();
        free_.pop_back();
        return Buffer(p);
      }
    }
    return Buffer(new char[Size]);
  }

  static constexpr size_t size() { return Size; }

 private:
  void give(char* p) {
    std::lock_guard lock(mutex_);
    if (free_.size() < maxKept) {
      free_.push_back(p);
      return;
    }
    delete[] p;
  }
  ~BufferPool() {
    for (char* p : free_) delete[] p;
  }

  // What a burst leaves behind is bounded: at most 4,096 buffers, and 16 MiB of them.
  static constexpr size_t maxKept = std::min<size_t>(4096, (size_t{16} << 20) / Size);
  std::mutex mutex_;
  std::vector<char*> free_;
};

}  // namespace vyx
