#pragma once
// A reader-writer lock that excludes from its first use on every system.
#include <shared_mutex>

namespace vyx {

// std::shared_mutex, ready before it is shared. mingw-w64's threads library sets a read-write lock
// up at its first lock, and threads that race to that first lock may each set up a lock of their
// own and then exclude nothing; taking it once here, before any other thread can see it, avoids
// that race.
class SharedMutex : public std::shared_mutex {
 public:
  SharedMutex() {
#ifdef __MINGW32__
    lock();
    unlock();
#endif
  }
};

}  // namespace vyx
