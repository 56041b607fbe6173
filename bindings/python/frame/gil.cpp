#include "python/frame/gil.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace qn::py {
namespace {

// Released calls running now, over all threads, and on this thread.
std::atomic<std::size_t> g_running{0};
thread_local std::size_t t_running = 0;

constexpr auto kExitWait = std::chrono::seconds(5);

void wait_for_released_calls() {
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_running.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

namespace detail {

void enter_released_call() noexcept {
  ++t_running;
  g_running.fetch_add(1, std::memory_order_acq_rel);
}

void leave_released_call() noexcept {
  --t_running;
  g_running.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace detail

void park_until_exit() noexcept {
  // A thread ended inside a released call (a callback taking the lock back)
  // no longer runs it.
  g_running.fetch_sub(t_running, std::memory_order_acq_rel);
  t_running = 0;
  for (;;) pause();
}

void wait_for_released_calls_at_exit() {
  // Runs at the end of the interpreter's finalization, before the process's
  // own exit handlers and static destructors.
  static const bool registered = Py_AtExit(wait_for_released_calls) == 0;
  (void)registered;
  // A child made by fork has none of the parent's other threads.
  static const bool at_fork = pthread_atfork(nullptr, nullptr, [] { g_running.store(0); }) == 0;
  (void)at_fork;
}

}  // namespace qn::py
