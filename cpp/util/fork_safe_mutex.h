// A mutex that a fork waits for. Before the process is copied, the forking
// thread takes every ForkSafeMutex (in the order they were made), and the
// parent and the child release them afterwards: a child never inherits one
// held by a thread it does not have, which it would wait for for ever.
//
// Only for locks held briefly, never while user code runs and never while
// another ForkSafeMutex is taken or made: a fork waits for every holder.
//
// Thread safety: as std::mutex; making and destroying one may happen on any
// thread.
#pragma once

#include <mutex>

namespace qn::util {

class ForkSafeMutex {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  friend struct ForkSafeMutexes;
  std::mutex m_;
};

}  // namespace qn::util
