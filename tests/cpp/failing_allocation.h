// Allocation failure on demand for a test executable: replaces the unaligned
// operator new family (and its deletes) so that the n-th allocation of the
// calling thread after fail_allocation(n) throws std::bad_alloc (the nothrow
// forms return null). Include it from one source of an executable only (the
// replacements are its definitions); another source of the same executable
// defines QN_FAILING_ALLOCATION_ELSEWHERE before including it, for the
// controls alone.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qn::test_support {

// Allocations of this thread left until the failing one; 0 fails none.
inline thread_local std::size_t t_allocations_until_failure = 0;
// Whether the armed allocation has failed since the last fail_allocation.
inline thread_local bool t_allocation_failed = false;

// The n-th allocation of this thread from now throws (n >= 1).
inline void fail_allocation(std::size_t n) {
  t_allocations_until_failure = n;
  t_allocation_failed = false;
}
// Stops failing; true when the armed allocation failed.
inline bool stop_failing_allocations() {
  t_allocations_until_failure = 0;
  return t_allocation_failed;
}

}  // namespace qn::test_support

#ifndef QN_FAILING_ALLOCATION_ELSEWHERE
void* operator new(std::size_t n) {
  using namespace qn::test_support;
  if (t_allocations_until_failure != 0 && --t_allocations_until_failure == 0) {
    t_allocation_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The rest of the unaligned family, so that every such allocation of the
// executable is made and freed by the pair above (a sanitizer's own nothrow
// or array form freed here would be a mismatch).
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif  // QN_FAILING_ALLOCATION_ELSEWHERE
