#include "util/interrupt.h"

#include <atomic>

namespace qn::util {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook, std::memory_order_release); }

InterruptAnswer answer_interrupt() {
  const InterruptHook hook = g_hook.load(std::memory_order_acquire);
  return hook ? hook() : InterruptAnswer::NoHandlers;
}

}  // namespace qn::util
