// A mutex that a fork waits for. Before the process is copied, the forking
// thread takes every ForkSafeMutex that has been locked (in the order of
// their first locks), and the parent and the child release them afterwards:
// a child never inherits one held by a thread it does not have, which it
// would wait for for ever.
//
// Making one does nothing but initialise it (it joins the fork's list at its
// first lock), so a function-local static one is constant-initialised: no
// thread can be inside its initialisation, holding the static's guard, while
// a fork holds the list, which would leave the child waiting for that guard.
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

// Registers the fork handlers now; otherwise the first lock of any
// ForkSafeMutex does. A fork racing that registration copies the process
// without them (and so possibly with a lock held by another thread): a
// program that may fork while its threads make their first calls registers
// them first, as the Python module does at import.
void install_fork_handlers();

}  // namespace qn::util
