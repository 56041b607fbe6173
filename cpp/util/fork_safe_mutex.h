// A mutex that a fork waits for. Before the process is copied, the forking
// thread takes every ForkSafeMutex that has been locked (in the order of
// their first locks), and the parent and the child release them afterwards:
// a child never inherits one held by a thread it does not have, which it
// would wait for for ever. The fork handlers are registered while the library
// loads: a fork runs only the handlers registered before it started.
//
// Making one does nothing but initialise it (it joins the fork's list at its
// first lock). Static ones are still made while the library loads (a
// function-local static is touched by a namespace-scope initializer, and so
// are the singletons that own one): made at a thread's first use, a static
// is made under its guard, and a child forked meanwhile (the guard's holder
// waiting for the allocator a fork holds) inherits that guard taken and waits
// for it for ever.
//
// Only for locks held briefly, never while user code runs and never while
// another ForkSafeMutex is taken or made: a fork waits for every holder.
//
// Thread safety: as std::mutex; making and destroying one may happen on any
// thread.
#pragma once

#include <atomic>
#include <mutex>

namespace qn::util {

class ForkSafeMutex {
 public:
  constexpr ForkSafeMutex() = default;
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    enlist();
    m_.lock();
  }
  bool try_lock() {
    enlist();
    return m_.try_lock();
  }
  void unlock() { m_.unlock(); }

 private:
  friend struct ForkSafeMutexes;
  void enlist() {
    if (!listed_.load(std::memory_order_acquire)) enlist_slow();
  }
  void enlist_slow();
  std::mutex m_;
  std::atomic<bool> listed_{false};
};

}  // namespace qn::util
