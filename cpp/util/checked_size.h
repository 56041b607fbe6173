// Element counts computed from caller-given sizes. A count whose product
// overflows 64 bits, or that no container of T could hold, throws
// std::bad_alloc before anything is allocated; the Python layer raises it as
// MemoryError, like any other allocation that cannot be made.
// Also the machine's physical memory, which such storage must fit.
#pragma once

#include <unistd.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace qn::util {

// The product of `sizes`, checked against what an array of T can address.
template <class T, std::unsigned_integral... Sizes>
std::size_t checked_count(Sizes... sizes) {
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
  std::size_t n = 1;
  for (const std::uint64_t s : {static_cast<std::uint64_t>(sizes)...}) {
    if (__builtin_mul_overflow(n, s, &n)) throw std::bad_alloc();
  }
  if (n > kMax) throw std::bad_alloc();
  return n;
}

// The machine's physical memory in bytes, 0 where the system does not tell:
// storage beyond it cannot be held (an over-committing allocator would hand it
// out and fail later, when it is written).
inline std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace qn::util
