// Bounds for a test's child process that exercises a call which, when broken,
// blocks for ever or reads without end: an alarm ends the child, and its
// address space is capped so that an endless read fails instead of filling
// the machine. Under AddressSanitizer or ThreadSanitizer the cap is left out:
// their shadow memory reserves far more address space than any cap allows.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace qn::testfs {

inline void bound_child_process(unsigned seconds, rlim_t address_space_bytes) {
  ::alarm(seconds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit memory{address_space_bytes, address_space_bytes};
  ::setrlimit(RLIMIT_AS, &memory);
#else
  (void)address_space_bytes;
#endif
}

}  // namespace qn::testfs
