#include "util/fork_safe_mutex.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace qn::util {

// The mutexes locked so far, guarded by a lock of their own that a fork also
// holds (none joins or is destroyed while the process is copied). Never destroyed:
// static mutexes of other files may outlive any static here.
struct ForkSafeMutexes {
  std::mutex lock;
  std::vector<ForkSafeMutex*> live;

  static ForkSafeMutexes& get() {
    static ForkSafeMutexes* all = [] {
      auto* p = new ForkSafeMutexes;
      pthread_atfork(&ForkSafeMutexes::before_fork, &ForkSafeMutexes::after_fork, &ForkSafeMutexes::after_fork);
      return p;
    }();
    return *all;
  }

  static void before_fork() {
    ForkSafeMutexes& all = get();
    all.lock.lock();
    for (ForkSafeMutex* m : all.live) m->m_.lock();
  }

  static void after_fork() {
    ForkSafeMutexes& all = get();
    for (auto it = all.live.rbegin(); it != all.live.rend(); ++it) (*it)->m_.unlock();
    all.lock.unlock();
  }
};

namespace {
// The fork handlers are registered while the library loads, before any
// thread can take a ForkSafeMutex: a fork runs only the handlers registered
// before it started, so handlers registered by a thread's first lock while
// another thread forked were skipped in that child, which inherited the lock
// held by a thread it does not have.
[[maybe_unused]] const bool kHandlersAtLoad = (ForkSafeMutexes::get(), true);
}  // namespace

// Joins the list before the first lock: a fork then waits for any holder.
// A thread waiting here while a fork holds the list is only absent from the
// child, whose copy of this mutex is unlocked and joins at its own first lock.
void ForkSafeMutex::enlist_slow() {
  ForkSafeMutexes& all = ForkSafeMutexes::get();
  std::lock_guard guard(all.lock);
  if (listed_.load(std::memory_order_relaxed)) return;
  all.live.push_back(this);
  listed_.store(true, std::memory_order_release);
}

ForkSafeMutex::~ForkSafeMutex() {
  if (!listed_.load(std::memory_order_acquire)) return;
  ForkSafeMutexes& all = ForkSafeMutexes::get();
  std::lock_guard guard(all.lock);
  all.live.erase(std::find(all.live.begin(), all.live.end(), this));
}

}  // namespace qn::util
