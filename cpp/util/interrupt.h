// The answer to a blocking system call that a signal interrupted (EINTR).
// Opening a FIFO waits for its other end for as long as it takes; a caller
// that runs signal handlers (the Python binding) installs the hook that runs
// them and says whether one of them asked to end the call.
//
// Thread safety: the hook is set once while the process starts (before any
// call that may ask it) and read from any thread.
#pragma once

#include <cstdint>

namespace qn::util {

enum class InterruptAnswer : std::uint8_t {
  NoHandlers,  // nothing ran the signal's handler here: the call does what it did before hooks
  Retry,       // the handlers ran and none asked to end the call
  GiveUp,      // a handler asked to end the call: it fails with EINTR
};

// Called on the thread of the interrupted call; it must not throw.
using InterruptHook = InterruptAnswer (*)();

void set_interrupt_hook(InterruptHook hook);

// The hook's answer; NoHandlers without one.
InterruptAnswer answer_interrupt();

// After a failed system call: whether it failed with EINTR and is to be made
// again, which it is unless the hook gives up (without handlers, as before
// hooks). errno is left as the call set it, for the caller's error.
bool retry_after_interrupt();

}  // namespace qn::util
