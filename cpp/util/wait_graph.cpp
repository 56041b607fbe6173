#include "util/wait_graph.h"

#include <cstddef>
#include <pthread.h>

#include <mutex>
#include <unordered_map>

namespace qn::util {

namespace {

std::mutex& waits_mutex() {
  static std::mutex m;
  return m;
}
// The lock each waiting thread waits for (under waits_mutex()).
std::unordered_map<std::thread::id, const WaitTarget*>& waits() {
  static std::unordered_map<std::thread::id, const WaitTarget*> w;
  return w;
}

// Forks of this process line (counted in each child).
std::atomic<unsigned> g_forks{0};
void count_fork_in_child() { g_forks.fetch_add(1); }
// Registered while the library loads: one registered at the first hold could
// miss a fork that had begun (the C library runs its prepare handlers without
// holding its handler list), and that child would count no fork while it
// inherits the holds of threads it does not have.
[[maybe_unused]] const bool kForkCounter = (pthread_atfork(nullptr, nullptr, count_fork_in_child), true);

}  // namespace

void hold(WaitTarget& target) {
  target.forks.store(g_forks.load());
  target.owner.store(std::this_thread::get_id());
}

void release(WaitTarget& target) { target.owner.store(std::thread::id()); }

bool held_before_fork(const WaitTarget& target) {
  const std::thread::id owner = target.owner.load();
  return owner != std::thread::id() && owner != std::this_thread::get_id() && target.forks.load() != g_forks.load();
}

const WaitTarget* begin_wait(const WaitTarget& target) {
  const std::thread::id me = std::this_thread::get_id();
  // The check and the record of this wait are one step under the waits'
  // lock, so of the threads closing a cycle the last one sees it.
  std::lock_guard<std::mutex> lock(waits_mutex());
  const WaitTarget* held = &target;
  for (std::size_t steps = 0; steps <= waits().size(); ++steps) {
    const std::thread::id holder = held->owner.load();
    if (holder == std::thread::id()) break;
    if (holder == me) return held;
    const auto next = waits().find(holder);
    if (next == waits().end()) break;
    held = next->second;
  }
  waits()[me] = &target;
  return nullptr;
}

void end_wait() {
  std::lock_guard<std::mutex> lock(waits_mutex());
  waits().erase(std::this_thread::get_id());
}

}  // namespace qn::util
