#pragma once
// Reusable fixed-size buffers: a connection takes a 4,096-byte read or write buffer while bytes
// wait in it and every response a 2,048-byte buffer, and gives them back when done.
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

  static constexpr size_t maxKept = 4096;
  std::mutex mutex_;
  std::vector<char*> free_;
};

}  // namespace vyx
