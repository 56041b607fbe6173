/*
 * Keeps one process-wide hook in an atomic pointer and turns its answer into a retry decision for
 * failed system calls.
 */
#include "util/interrupt.h"

#include <atomic>
#include <cerrno>

namespace qn::util {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook, std::memory_order_release); }

InterruptAnswer answer_interrupt() {
  const InterruptHook hook = g_hook.load(std::memory_order_acquire);
  return hook ? hook() : InterruptAnswer::NoHandlers;
}

bool retry_after_interrupt() {
  // Saved first because the hook may run code that changes errno.
  const int err = errno;
  if (err != EINTR) return false;
  const bool retry = answer_interrupt() != InterruptAnswer::GiveUp;
  errno = err;
  return retry;
}

}  // namespace qn::util
