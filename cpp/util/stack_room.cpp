#include "util/stack_room.h"

#include <pthread.h>

#include <cstdint>
#include <limits>

namespace qn::util {
namespace {

// The low end of this thread's stack, 0 when unknown; read on first use. For
// the main thread the C library derives it from the stack size limit.
std::uintptr_t read_stack_low() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  const bool ok = ::pthread_attr_getstack(&attr, &addr, &size) == 0;
  ::pthread_attr_destroy(&attr);
  return ok ? reinterpret_cast<std::uintptr_t>(addr) : 0;
}

}  // namespace

std::size_t stack_room() {
  thread_local const std::uintptr_t low = read_stack_low();
  if (low == 0) return std::numeric_limits<std::size_t>::max();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

}  // namespace qn::util
