// How much of the calling thread's stack is left: recursive code (parsers,
// evaluators) checks it at each level, so that a thread with a small stack (a
// low `ulimit -s`, a thread made with a small stack size) gets the code's own
// depth error instead of overflowing its stack.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>

namespace qn::util {

// The bytes between the caller's frame and the low end of the calling
// thread's stack (stacks grow down on the targets we build for); SIZE_MAX
// when the system does not tell the thread's stack bounds. The bounds are
// read once per thread.
std::size_t stack_room();

// The room a recursive step keeps free below itself: more than any one level
// of our recursive code takes between two checks, with what the error's
// unwinding needs.
inline constexpr std::size_t kStackReserve = std::size_t{64} << 10;

}  // namespace qn::util
