// One process-wide record of which thread waits for which lock, shared by the
// locks around Python callbacks (custom-operator callables, search loops, the
// trainer's epoch capture). A callback run under one of them can take another
// kind, so a cycle of waiting threads may run through locks of several kinds;
// each kind's own check would miss it, and every thread would wait for ever.
//
// A lock taking part publishes its holder in a WaitTarget. Before a thread
// blocks on a held lock it calls begin_wait: the wait is refused when the
// holder waits, directly or through a chain of other threads each waiting for
// a lock the next one holds, for a lock this thread holds. A waiting thread
// keeps the locks it holds, so such a chain is a real cycle.
//
// In a child forked while another thread held such a lock, that lock is
// never released: held_before_fork tells a caller not to wait for it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

namespace qn::util {

struct WaitTarget {
  // What this lock is, as the end of "... waits for <held> ": "a callback
  // running on this thread", "a SearchLoop held by this thread".
  std::string_view held;
  // The thread holding the lock, or the default id (set by hold and release).
  std::atomic<std::thread::id> owner{};
  // The process's fork count when the lock was taken.
  std::atomic<unsigned> forks{0};
};

// Marks `target` as held by this thread; called right after its lock is taken.
void hold(WaitTarget& target);
// Marks `target` free; called right before its lock is released.
void release(WaitTarget& target);
// Whether `target` is held by a thread of the parent process that forked this
// one: no thread here will ever release it.
bool held_before_fork(const WaitTarget& target);

// Records that this thread is about to wait for `target`; returns null then.
// When the wait would close a cycle, records nothing and returns the lock of
// this thread that the cycle reaches.
const WaitTarget* begin_wait(const WaitTarget& target);
// Ends the wait that begin_wait recorded for this thread.
void end_wait();

// Why acquire did not take a lock.
enum class Refusal {
  None,            // taken
  ThisThread,      // this thread holds it already
  HeldBeforeFork,  // held by a thread of the parent process (held_before_fork)
  Cycle,           // waiting would close a cycle of waiting threads (begin_wait)
};
struct Acquired {
  Refusal refusal = Refusal::None;
  const WaitTarget* held = nullptr;  // with Cycle: the lock of this thread the cycle reaches
};

// Takes `mutex`, the lock `target` stands for, and marks it held by this
// thread, unless waiting for it would never end (see Refusal; nothing is then
// taken). When another thread holds it, block(), which must lock `mutex`
// (releasing the interpreter lock while it waits, say), runs as a recorded
// wait. The owner is compared before the mutex is tried: a std::mutex must
// not be tried by the thread that holds it.
template <class Block>
Acquired acquire(std::mutex& mutex, WaitTarget& target, Block&& block) {
  if (target.owner.load() == std::this_thread::get_id()) return {Refusal::ThisThread};
  if (!mutex.try_lock()) {
    if (held_before_fork(target)) return {Refusal::HeldBeforeFork};
    if (const WaitTarget* held = begin_wait(target)) return {Refusal::Cycle, held};
    block();
    end_wait();
  }
  hold(target);
  return {};
}

// Marks `target` free and unlocks `mutex` (taken by acquire).
inline void release(std::mutex& mutex, WaitTarget& target) {
  release(target);
  mutex.unlock();
}

}  // namespace qn::util
