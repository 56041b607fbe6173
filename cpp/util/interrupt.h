// The answer to a blocking system call that a signal interrupted (EINTR):
// retry, or give up so that the signal's handler can end the call. Opening a
// FIFO waits for its other end for as long as it takes; a caller that runs
// signal handlers (the Python binding) installs the hook that runs them and
// says whether one of them asked to end the call.
//
// Thread safety: the hook is set once while the process starts (before any
// call that may ask it) and read from any thread.
#pragma once

namespace qn::util {

// True: the interrupted call gives up with EINTR. Called on the thread of the
// interrupted call; it must not throw.
using InterruptHook = bool (*)();

void set_interrupt_hook(InterruptHook hook);

// Whether an interrupted call gives up: the hook's answer, false without one.
bool give_up_on_interrupt();

}  // namespace qn::util
